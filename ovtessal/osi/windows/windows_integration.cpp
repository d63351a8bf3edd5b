/*
 * Carries out the desktop integration on Windows through the facilities in os_: registry entries
 * for overlays, login start and the context menu, shortcut files for favourites, and direct calls
 * to the launcher, clipboard, shell and automation. Changes to overlays, login start, menu and
 * favourites are made only when packaged() holds, so other runs leave the user's settings alone.
 * Registry writes and deletions go through small helpers that log a failure and return false, and
 * the overlay, startup and menu methods carry on regardless. The overlay filter is rebuilt from
 * the host's folder list, not edited in place.
 */
#include "ovtessal/osi/windows/windows_integration.h"

#include "ovtessal/core/constants.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/options.h"
#include "ovtessal/core/utils_text.h"
#include "ovtessal/osi/extension_listener.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.osi.windows")

QString folder_name(const QString &folder) {
  // A path ending in a separator, such as the drive root D:\, has an empty file name; without the
  // fallback its favourite would be called just ".lnk".
  const QString name = QFileInfo(QDir::fromNativeSeparators(folder)).fileName();
  return name.isEmpty() ? APP_NAME : name;
}

QString parent_of(const QString &folder) {
  return QFileInfo(QDir::fromNativeSeparators(folder)).path();
}
} // namespace

WindowsIntegration::WindowsIntegration(WindowsFacilities facilities, QObject *parent)
    : AbstractOSIntegration(parent), os_(std::move(facilities)) {}

// Registry helpers

bool WindowsIntegration::create(const QString &key) {
  if (os_.registry->create_key(key) != Registry::Result::Ok) {
    qCWarning(lc).noquote() << QString("Couldn't create %1").arg(key);
    return false;
  }
  qCDebug(lc).noquote() << QString("Created %1").arg(key);
  return true;
}

// Works depth first, because delete_key takes only keys without sub-keys. The first child that
// fails ends the walk, but siblings deleted before it stay deleted, and each level above logs its
// own warning.
bool WindowsIntegration::remove(const QString &key) {
  const std::optional<QStringList> children = os_.registry->sub_keys(key);
  if (!children)
    return true; // already gone
  for (const QString &child : *children)
    if (!remove(key + '\\' + child)) {
      qCWarning(lc).noquote() << QString("Couldn't delete %1").arg(key);
      return false;
    }
  const Registry::Result result = os_.registry->delete_key(key);
  // NotFound passes as success, since the key is gone either way.
  if (result == Registry::Result::Failed) {
    qCWarning(lc).noquote() << QString("Couldn't delete %1").arg(key);
    return false;
  }
  qCDebug(lc).noquote() << QString("Deleted %1").arg(key);
  return true;
}

bool WindowsIntegration::delete_value(const QString &key, const QString &name) {
  // An absent key or value counts as deleted; only Failed is reported.
  if (os_.registry->delete_value(key, name) == Registry::Result::Failed) {
    qCWarning(lc).noquote() << QString("Couldn't delete %1 value from %2").arg(name, key);
    return false;
  }
  qCDebug(lc).noquote() << QString("Deleted %1 value from %2").arg(name, key);
  return true;
}

bool WindowsIntegration::exists(const QString &key) {
  // Silent where read warns, which makes it fit for probing a key that may be absent.
  return os_.registry->values(key).has_value();
}

std::optional<QMap<QString, QString>> WindowsIntegration::read(const QString &key) {
  std::optional<QMap<QString, QString>> values = os_.registry->values(key);
  if (!values)
    qCWarning(lc).noquote() << QString("Couldn't read %1 values: not readable").arg(key);
  return values;
}

bool WindowsIntegration::write(const QString &key, const QString &default_value) {
  // The empty name stands for the key's default value.
  return write(key, QMap<QString, QString>{{QString(), default_value}});
}

bool WindowsIntegration::write(const QString &key, const QMap<QString, QString> &values) {
  // The key is created first, since set_value gives NotFound on a missing one. The first failure
  // stops the loop and leaves the values already written in place. Values not named in the map are
  // not touched, so the overlay filter and its switch can be written separately under one key.
  bool ok = os_.registry->create_key(key) == Registry::Result::Ok;
  for (auto it = values.constBegin(); ok && it != values.constEnd(); ++it)
    ok = os_.registry->set_value(key, it.key(), it.value()) == Registry::Result::Ok;
  if (!ok) {
    qCWarning(lc).noquote() << QString("Couldn't write %1").arg(key);
    return false;
  }
  QStringList content;
  for (auto it = values.constBegin(); it != values.constEnd(); ++it)
    content << QString("%1=%2").arg(it.key().isEmpty() ? "(default)" : it.key(), it.value());
  qCDebug(lc).noquote() << QString("Wrote %1: %2").arg(key, content.join(", "));
  return true;
}

// Overlays

void WindowsIntegration::write_filter(const QStringList &folders) {
  // The folders are stored as one compact JSON text, such as ["C:/a","C:/b"]; an empty list is
  // written as [] and does not remove the value.
  QJsonArray array;
  for (const QString &folder : folders)
    array.append(folder);
  write(OVERLAY_KEY,
        {{"FilterFolders", QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact))}});
}

void WindowsIntegration::init() {
  if (!packaged() || !host())
    return;
  const QStringList folders = host()->local_folders();
  if (folders.isEmpty())
    return;
  // The filter goes in before the switch, so that overlays are not turned on with an outdated
  // filter.
  write_filter(folders);
  write(OVERLAY_KEY, QMap<QString, QString>{{"EnableOverlay", "1"}});
}

void WindowsIntegration::cleanup() {
  // Only the switch is cleared; the stored filter stays as it was.
  if (packaged())
    write(OVERLAY_KEY, QMap<QString, QString>{{"EnableOverlay", "0"}});
}

void WindowsIntegration::update_filter(const QString &folder, bool watch) {
  if (!packaged() || !host())
    return;
  const QString action = watch ? "watch" : "ignore";
  qCDebug(lc).noquote() << QString("Making Explorer %1 %2").arg(action, folder);
  // Takes the host's folders without repeats and without this one, which is appended again only
  // when watched. The result holds whether or not the host already lists it: with a and b listed,
  // watching b gives a, b and ignoring b gives a.
  QStringList folders;
  for (const QString &one : host()->local_folders())
    if (!folders.contains(one) && one != folder)
      folders << one;
  if (watch)
    folders << folder;
  write_filter(folders);
  qCInfo(lc).noquote() << QString("%1 is now in Explorer %2 list").arg(folder, action);
}

void WindowsIntegration::watch_folder(const QString &folder) {
  update_filter(folder, true);
}

void WindowsIntegration::unwatch_folder(const QString &folder) {
  update_filter(folder, false);
}

void WindowsIntegration::send_sync_status(const DocPair &, const QString &path) {
  // The pair is not used: the shell is told only that the item changed, not its status.
  if (packaged())
    os_.shell->update_item(path);
}

std::unique_ptr<ExtensionListener> WindowsIntegration::get_extension_listener() {
  if (!host())
    return nullptr;
  return std::make_unique<WindowsExtensionListener>(*host(), *this);
}

// Opening, clipboard

void WindowsIntegration::open_url(const QString &url) {
  // A failure raises here, whereas open_local_file only logs it.
  if (!os_.launcher->shell_open(url, QString()))
    throw OSError(QString("Cannot open %1").arg(url));
}

void WindowsIntegration::open_local_file(const QString &path, bool select) {
  // With select, Explorer shows the containing folder with the item highlighted; otherwise the
  // shell opens the path itself.
  const bool started = select ? os_.launcher->shell_open("explorer.exe", "/select," + path)
                              : os_.launcher->shell_open(path, QString());
  if (!started)
    qCWarning(lc).noquote() << QString("Cannot open %1").arg(path);
}

void WindowsIntegration::cb_set(const QString &text) {
  os_.clipboard->set_text(text);
}

QString WindowsIntegration::cb_get() {
  return os_.clipboard->text();
}

// Start at login

bool WindowsIntegration::startup_enabled() {
  if (!packaged())
    return false;
  const std::optional<QMap<QString, QString>> values = os_.registry->values(RUN_KEY);
  // The presence of the value decides, whatever command it holds; an unreadable key counts as
  // disabled.
  return values && values->contains(RUN_VALUE);
}

void WindowsIntegration::register_startup() {
  if (!packaged() || startup_enabled())
    return;
  write(RUN_KEY, QMap<QString, QString>{{RUN_VALUE, QDir::toNativeSeparators(os_.executable)}});
}

void WindowsIntegration::unregister_startup() {
  if (packaged() && startup_enabled())
    delete_value(RUN_KEY, RUN_VALUE);
}

// Add-ons

bool WindowsIntegration::addons_installed() {
  // A system-wide installation counts as having the add-ons without a look at the marker beside
  // the executable.
  return Options::get_bool("system_wide") ||
         QFileInfo::exists(QFileInfo(os_.executable).dir().filePath(ADDONS_MARKER));
}

bool WindowsIntegration::install_addons() {
  const QString installer = QFileInfo(os_.executable).dir().filePath(ADDONS_INSTALLER);
  if (!QFileInfo::exists(installer)) {
    qCWarning(lc).noquote() << QString("Addons installer %1 not found.").arg(installer);
    return false;
  }
  qCInfo(lc).noquote() << QString("Installing addons from %1 ...").arg(installer);
  // This tests whether there is an exit code, not what it is: 0 and 1 both pass. The marker
  // checked at the end decides whether the installation worked.
  if (!os_.launcher->run_and_wait(installer)) {
    qCWarning(lc).noquote() << "Unknown error while trying to install addons";
    return false;
  }
  return addons_installed();
}

// Context menu

void WindowsIntegration::register_contextual_menu() {
  if (!packaged())
    return;
  qCInfo(lc).noquote() << "Registering contextual menu";
  // The quotes keep a path with spaces together as one program name in the command lines below.
  const QString executable = '"' + QDir::toNativeSeparators(os_.executable) + '"';
  // Both keys point to the same sub-command key, relative to the classes root, which is the files
  // key. The items are therefore written once, below it, and serve folders too.
  for (const QString &key : {FILES_MENU_KEY, FOLDERS_MENU_KEY})
    write(key, QMap<QString, QString>{{"Icon", executable + ",0"},
                                      {"MUIVerb", APP_NAME},
                                      {"ExtendedSubCommandsKey", "*\\shell\\Orvane Tessal\\"}});
  struct Entry {
    const char *command, *icon;
  };
  const Entry entries[] = {{"access-online", "shell32.dll,17"},
                           {"copy-share-link", "shell32.dll,134"},
                           {"edit-metadata", "imageres.dll,289"},
                           {"direct-transfer", "imageres.dll,277"}};
  int n = 0;
  // The position ties an entry to its label and key: access-online comes first, so it takes
  // CONTEXT_MENU_1 and shell\item1. Reordering the entries would pair them with the wrong labels.
  // Without a host the command itself is the label.
  for (const Entry &entry : entries) {
    ++n;
    const QString label = host() ? host()->menu_label(QString("CONTEXT_MENU_%1").arg(n)) : entry.command;
    const QString item = QString("%1\\shell\\item%2").arg(FILES_MENU_KEY).arg(n);
    write(item, QMap<QString, QString>{{"MUIVerb", label}, {"Icon", entry.icon}});
    // "%1" is Explorer's placeholder of the item's path.
    write(item + "\\command", executable + ' ' + entry.command + QStringLiteral(" --file \"%1\""));
  }
}

void WindowsIntegration::unregister_contextual_menu() {
  if (!packaged())
    return;
  qCInfo(lc).noquote() << "Unregistering contextual menu";
  // The item keys and their commands lie below the files key and go with it.
  remove(FILES_MENU_KEY);
  remove(FOLDERS_MENU_KEY);
}

// Favourites

QString WindowsIntegration::favorite_link(const QString &folder) const {
  // With the home C:/Users/me, the folder D:\Work\Docs gives C:/Users/me/Links/Docs.lnk. Only the
  // last component counts, so folders of the same name share one link.
  return QDir(Options::user_home()).filePath("Links/" + folder_name(folder) + ".lnk");
}

void WindowsIntegration::register_folder_link(const QString &folder) {
  if (!packaged())
    return;
  const QString link = favorite_link(folder);
  // An existing link is left as it is, which makes repeated registration harmless.
  if (QFileInfo::exists(link))
    return;
  if (os_.shortcuts->create(link, folder, parent_of(folder), folder))
    qCInfo(lc).noquote() << QString("Registered new favorite in Explorer for %1").arg(folder);
  else
    qCWarning(lc).noquote() << QString("Could not create the favorite for %1").arg(folder);
}

void WindowsIntegration::unregister_folder_link(const QString &folder) {
  if (!packaged())
    return;
  const QString link = favorite_link(folder);
  if (QFileInfo::exists(link) && !QFile::remove(link))
    qCWarning(lc).noquote() << QString("Could not remove the favorite for %1").arg(folder);
}

// System configuration, open documents

QVariantMap WindowsIntegration::get_system_configuration() {
  QVariantMap configuration;
  // Probed first so that an absent key gives an empty configuration without the warning read would
  // log.
  if (!exists(CONFIG_KEY))
    return configuration;
  const std::optional<QMap<QString, QString>> values = read(CONFIG_KEY);
  if (!values)
    return configuration;
  // Names are turned into option style, so Log-Level becomes log_level, and the unnamed default
  // value is skipped. When two names end up equal, the later one in the map's order wins.
  for (auto it = values->constBegin(); it != values->constEnd(); ++it)
    if (!it.key().isEmpty())
      configuration.insert(it.key().toLower().replace('-', '_'), utils::get_value(it.value()));
  return configuration;
}

QList<QPair<qint64, QString>> WindowsIntegration::get_opened_files() {
  QList<QPair<qint64, QString>> files;
  for (const QString prog_id : {"Photoshop.Application", "Illustrator.Application"}) {
    // The try sits inside the loop, so a failure in one application does not lose the documents of
    // the other.
    try {
      const std::optional<QStringList> documents = os_.automation->open_documents(prog_id);
      // An application that is not running gives no list, which is read as an empty one. The
      // number paired with each document is computed from its path, as automation returns paths
      // alone.
      for (const QString &path : documents.value_or(QStringList()))
        files.append({static_cast<qint64>(utils::compute_fake_pid_from_path(path)), path});
    } catch (const std::exception &) {
      // An application that does not answer gives nothing more.
    }
  }
  return files;
}

} // namespace ovtessal
