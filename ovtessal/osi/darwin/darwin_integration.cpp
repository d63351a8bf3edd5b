#include "ovtessal/osi/darwin/darwin_integration.h"

#include "ovtessal/core/constants.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/options.h"
#include "ovtessal/core/utils_text.h"
#include "ovtessal/osi/extension_listener.h"
#include "ovtessal/osi/file_status.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QUrl>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.osi.darwin")

QString xml_escaped(const QString &text) {
  return text.toHtmlEscaped();
}

bool has_control_character(const QString &text) {
  for (const QChar c : text)
    if (c.category() == QChar::Other_Control)
      return true;
  return false;
}

QString folder_name(const QString &folder) {
  return QFileInfo(folder).fileName();
}
} // namespace

DarwinIntegration::DarwinIntegration(DarwinFacilities facilities, QObject *parent)
    : AbstractOSIntegration(parent), os_(std::move(facilities)) {}

void DarwinIntegration::post(const QString &name, const QVariantMap &user_info) {
  os_.notifier->post(name, user_info);
}

// Finder extension

QString DarwinIntegration::finder_extension_location() const {
  const int app = os_.executable.indexOf(".app");
  const QString bundle = app < 0 ? os_.executable : os_.executable.left(app + 4);
  return bundle + "/Contents/PlugIns/OrvaneFinderSync.appex/";
}

void DarwinIntegration::init() {
  if (!packaged() || extension_enabled_)
    return;
  qCInfo(lc).noquote() << "Telling plugInKit to use the FinderSync";
  try {
    const ToolResult use = os_.tools->run("pluginkit", {"-e", "use", "-i", FINDER_EXTENSION});
    const ToolResult add = use.ok() ? os_.tools->run("pluginkit", {"-a", finder_extension_location()}) : use;
    if (!use.ok() || !add.ok())
      throw OSError(QString("pluginkit failed: %1").arg(use.ok() ? add.reason() : use.reason()));
    extension_enabled_ = true;
  } catch (const OSError &error) {
    qCWarning(lc).noquote() << "Error while starting FinderSync:" << error.message();
  }
}

void DarwinIntegration::cleanup() {
  if (!packaged() || !extension_enabled_)
    return;
  qCInfo(lc).noquote() << "Telling plugInKit to ignore the FinderSync";
  try {
    const ToolResult result = os_.tools->run("pluginkit", {"-e", "ignore", "-i", FINDER_EXTENSION});
    if (!result.ok())
      throw OSError(result.reason());
    extension_enabled_ = false;
  } catch (const OSError &error) {
    qCWarning(lc).noquote() << "Error while stopping FinderSync:" << error.message();
  }
}

std::unique_ptr<ExtensionListener> DarwinIntegration::get_extension_listener() {
  if (!host())
    return nullptr;
  return std::make_unique<DarwinExtensionListener>(*host(), *this);
}

// Opening, clipboard, appearance

void DarwinIntegration::open_url(const QString &url) {
  os_.tools->start("open", {url});
}

void DarwinIntegration::open_local_file(const QString &path, bool select) {
  try {
    os_.tools->start("open", select ? QStringList{"-R", path} : QStringList{path});
  } catch (const OSError &error) {
    qCWarning(lc).noquote() << QString("Cannot open %1: %2").arg(path, error.message());
  }
}

void DarwinIntegration::cb_set(const QString &text) {
  const ToolResult result = os_.tools->run("pbcopy", {"w"}, text.toUtf8());
  if (!result.ok())
    throw OSError(QString("pbcopy failed: %1").arg(result.reason()));
}

QString DarwinIntegration::cb_get() {
  const ToolResult result = os_.tools->run("pbpaste", {"r"});
  if (!result.ok())
    throw OSError(QString("pbpaste failed: %1").arg(result.reason()));
  return QString::fromUtf8(result.output);
}

bool DarwinIntegration::dark_mode_in_use() {
  try {
    return os_.defaults->value("AppleInterfaceStyle").value_or(QString()).toLower() == "dark";
  } catch (const std::exception &) {
    return false;
  }
}

// Start at login

QString DarwinIntegration::launch_agent_file() {
  return QDir::home().filePath("Library/LaunchAgents/" + BUNDLE_IDENTIFIER + ".plist");
}

bool DarwinIntegration::startup_enabled() {
  return packaged() && QFileInfo::exists(launch_agent_file());
}

void DarwinIntegration::register_startup() {
  if (!packaged() || startup_enabled())
    return;
  const QString file = launch_agent_file();
  const QString folder = QFileInfo(file).absolutePath();
  if (!QFileInfo::exists(folder)) {
    qCInfo(lc).noquote() << QString("Making launch agent folder %1").arg(folder);
    if (!QDir().mkpath(folder))
      throw OSError(QString("Cannot create %1").arg(folder));
  }
  const QFileInfo info(os_.executable);
  const QString program = info.exists() ? info.canonicalFilePath() : os_.executable;
  if (has_control_character(program))
    throw OSError(QString("Cannot start %1 at login: its path holds a control character").arg(program));
  qCInfo(lc).noquote() << QString("Registering %1 for startup in %2").arg(program, file);
  const QString content = QString("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                  "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                  "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                                  "<plist version=\"1.0\">\n<dict>\n"
                                  "\t<key>Label</key>\n\t<string>%1</string>\n"
                                  "\t<key>RunAtLoad</key>\n\t<true/>\n"
                                  "\t<key>Program</key>\n\t<string>%2</string>\n"
                                  "</dict>\n</plist>\n")
                              .arg(AGENT_LABEL, xml_escaped(program));
  QSaveFile out(file);
  if (!out.open(QIODevice::WriteOnly) || out.write(content.toUtf8()) < 0 || !out.commit())
    throw OSError(QString("Cannot write %1").arg(file));
}

void DarwinIntegration::unregister_startup() {
  if (!packaged() || !startup_enabled())
    return;
  const QString file = launch_agent_file();
  qCInfo(lc).noquote() << QString("Unregistering startup agent %1").arg(file);
  if (!QFile::remove(file))
    throw OSError(QString("Cannot remove %1").arg(file));
}

// URL scheme

void DarwinIntegration::register_protocol_handlers() {
  if (!packaged())
    return;
  const QString identifier = os_.launch_services->main_bundle_identifier();
  if (identifier.isEmpty()) {
    qCInfo(lc).noquote() << "Skipping the URL scheme registration: not an application bundle";
    return;
  }
  if (os_.launch_services->set_default_handler("ovtessal", identifier))
    qCInfo(lc).noquote() << QString("Registered bundle %1 for URL scheme ovtessal").arg(identifier);
  else
    qCWarning(lc).noquote() << "Error while registering the URL scheme";
}

// Finder statuses, folders and menu

void DarwinIntegration::watch_folder(const QString &folder) {
  if (!packaged())
    return;
  qCInfo(lc).noquote() << QString("FinderSync now watching %1").arg(folder);
  try {
    post(WATCH_FOLDER, {{"operation", "watch"}, {"path", folder}});
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << "Error while telling FinderSync to watch" << folder << error.what();
  }
}

void DarwinIntegration::unwatch_folder(const QString &folder) {
  if (!packaged())
    return;
  qCInfo(lc).noquote() << QString("FinderSync now ignoring %1").arg(folder);
  try {
    post(WATCH_FOLDER, {{"operation", "unwatch"}, {"path", folder}});
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << "Error while telling FinderSync to ignore" << folder << error.what();
  }
}

void DarwinIntegration::send_sync_status(const DocPair &pair, const QString &path) {
  if (!packaged())
    return;
  try {
    const std::optional<QJsonObject> status = get_formatted_status(&pair, path);
    if (!status)
      return;
    qCDebug(lc).noquote()
        << QString("Sending status to FinderSync for %1: %2").arg(path, status->value("value").toString());
    post(SYNC_STATUS, {{"statuses", QVariantList{status->toVariantMap()}}});
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << "Error while trying to send status to FinderSync:" << error.what();
  }
}

void DarwinIntegration::send_content_sync_status(const QList<DocPair> &pairs, const QString &folder) {
  if (!packaged())
    return;
  const int batch_size = std::max<int>(1, static_cast<int>(Options::get_int("findersync_batch_size")));
  try {
    for (int start = 0; start < pairs.size(); start += batch_size) {
      QVariantList statuses;
      for (int i = start; i < std::min<int>(start + batch_size, static_cast<int>(pairs.size())); ++i) {
        const QString path = QDir(folder).filePath(pairs[i].local_name);
        // A child without a status (gone meanwhile) is left out.
        if (const std::optional<QJsonObject> status = get_formatted_status(&pairs[i], path))
          statuses.append(status->toVariantMap());
      }
      if (!statuses.isEmpty())
        post(SYNC_STATUS, {{"statuses", statuses}});
    }
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << "Error while trying to send status to FinderSync:" << error.what();
  }
}

void DarwinIntegration::register_contextual_menu() {
  if (!packaged())
    return;
  QVariantList entries;
  for (int n = 1; n <= 4; ++n) {
    const QString key = QString("CONTEXT_MENU_%1").arg(n);
    entries.append(host() ? host()->menu_label(key) : key);
  }
  qCInfo(lc).noquote() << "Sending menu to FinderSync:" << QVariant(entries).toStringList().join(", ");
  try {
    post(SET_CONFIG, {{"entries", entries}});
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << "Error while sending the menu to FinderSync:" << error.what();
  }
}

// Favourites

void DarwinIntegration::register_folder_link(const QString &folder) {
  if (!packaged())
    return;
  const std::optional<QList<FinderFavorite>> items = os_.favorites->items();
  if (!items || items->isEmpty()) {
    qCWarning(lc).noquote() << "Could not fetch the Finder favorite list.";
    return;
  }
  const QString name = folder_name(folder);
  for (const FinderFavorite &item : *items)
    if (item.name == name)
      return;
  const QUrl url = QUrl::fromLocalFile(folder);
  if (!url.isValid() || folder.isEmpty()) {
    qCWarning(lc).noquote() << QString("Could not generate valid favorite URL for: %1").arg(folder);
    return;
  }
  if (os_.favorites->insert_first({name, url.toString(QUrl::FullyEncoded)}))
    qCInfo(lc).noquote() << QString("Registered new favorite in Finder for: %1").arg(folder);
}

void DarwinIntegration::unregister_folder_link(const QString &folder) {
  if (!packaged())
    return;
  const std::optional<QList<FinderFavorite>> items = os_.favorites->items();
  if (!items) {
    qCWarning(lc).noquote() << "Could not fetch Finder favorites";
    return;
  }
  const QString name = folder_name(folder);
  bool found = false;
  for (const FinderFavorite &item : *items)
    found = found || item.name == name;
  if (!found) {
    qCInfo(lc).noquote() << QString("Favorite %1 not found in Finder favorites").arg(folder);
    return;
  }
  if (os_.favorites->remove(name))
    qCInfo(lc).noquote() << QString("Favorite %1 removed from Finder favorites").arg(folder);
  else
    qCWarning(lc).noquote() << QString("Cannot remove %1 from Finder favorites").arg(folder);
}

QList<QPair<qint64, QString>> DarwinIntegration::get_opened_files() {
  QList<QPair<qint64, QString>> files;
  for (const QString bundle : {"com.adobe.Photoshop", "com.adobe.Illustrator"}) {
    try {
      for (const QString &path : os_.scripting->open_documents(bundle).value_or(QStringList()))
        if (!path.isEmpty())
          files.append({static_cast<qint64>(utils::compute_fake_pid_from_path(path)), path});
    } catch (const std::exception &) {
      // An application that cannot list its documents gives nothing.
    }
  }
  return files;
}

// User notifications

void NotificationDelegator::notify(const QString &title, const QString &subtitle, const QString &text,
                                   bool sound, const QVariantMap &user_info) {
  center_.deliver({title, subtitle, text, sound, user_info});
}

void NotificationDelegator::activated(const QVariantMap &user_info) {
  if (!user_info.contains("uuid"))
    return;
  const QString uid = user_info.value("uuid").toString();
  if (!service_.knows(uid) || service_.discard_on_trigger(uid))
    center_.remove_delivered(user_info);
  service_.trigger(uid);
}

} // namespace ovtessal
