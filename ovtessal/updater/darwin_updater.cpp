/*
 * Replaces the application bundle with the one in a downloaded disk image. The install step first
 * moves a bundle found in the system applications folder to the user's, then mounts the image
 * through the command runner and reads the mount point from the plist answer. The old bundle is
 * set aside as a backup while the new one is copied in. A copy error is held until the image has
 * been unmounted and the leftovers removed, and only then raised; on success the new bundle is
 * opened after a delay.
 */
#include "ovtessal/updater/darwin_updater.h"

#include "ovtessal/core/constants.h"
#include "ovtessal/updater/update_errors.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QVariant>
#include <QXmlStreamReader>

#include <filesystem>

namespace ovtessal {
namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.updater")

namespace fs = std::filesystem;

// Uses Qt's own file name encoding, so that std::filesystem gets the same bytes as Qt's file
// classes.
fs::path path_of(const QString &path) {
  return fs::path(QFile::encodeName(path).toStdString());
}

// Moves a file or a tree, across file systems too.
void move_tree(const QString &source, const QString &target) {
  std::error_code error;
  fs::rename(path_of(source), path_of(target), error);
  if (!error)
    return;
  // A rename cannot cross file systems. Only that error goes on to copy and delete; others are
  // thrown with both paths.
  if (error != std::errc::cross_device_link)
    throw fs::filesystem_error("Cannot move", path_of(source), path_of(target), error);
  // Symbolic links are copied as links, not as the files they point to. A failing copy throws, so
  // the source is removed only after a complete one.
  fs::copy(path_of(source), path_of(target), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove_all(path_of(source));
}

void remove_logged(const QString &path) {
  std::error_code error;
  if (fs::remove_all(path_of(path), error) > 0 && !error)
    qCInfo(lc).noquote() << QString("Deleted %1").arg(path);
}

// A plist value: dict (QVariantMap), array (QVariantList), string, integer, true or false.
QVariant read_value(QXmlStreamReader &xml) {
  // The reader must stand on a start element. Each branch consumes it up to its matching end
  // element, so the caller's next readNextStartElement moves to the following sibling; nested
  // values rely on this through the recursion.
  const QString tag = xml.name().toString();
  if (tag == QLatin1String("dict")) {
    QVariantMap map;
    QString key;
    while (xml.readNextStartElement()) {
      // In a dict, keys and values are alternating siblings, so the key is held until the value
      // element after it arrives.
      if (xml.name() == QLatin1String("key"))
        key = xml.readElementText();
      else
        map.insert(key, read_value(xml));
    }
    return map;
  }
  if (tag == QLatin1String("array")) {
    QVariantList list;
    while (xml.readNextStartElement())
      list << read_value(xml);
    return list;
  }
  if (tag == QLatin1String("true") || tag == QLatin1String("false")) {
    xml.skipCurrentElement();
    return tag == QLatin1String("true");
  }
  // Integers and other scalar types come back as their text, without conversion.
  return xml.readElementText(QXmlStreamReader::SkipChildElements);
}

} // namespace

DarwinUpdater::DarwinUpdater(UpdaterHost &host, std::shared_ptr<CommandRunner> runner, DarwinPaths paths,
                             UpdateSiteLimits limits)
    : BaseUpdater(host, limits), runner_(std::move(runner)), paths_(std::move(paths)) {}

QString DarwinUpdater::installer_file(const QString &version) const {
  return QString("orvane-tessal-%1.dmg").arg(version);
}

QString DarwinUpdater::bundle_of(const QString &executable) {
  // For "/Applications/X.app/Contents/MacOS/x" the match is at 15, so the first 19 characters
  // remain: "/Applications/X.app".
  const int at = executable.indexOf(QLatin1String(".app"));
  return at < 0 ? executable : executable.left(at + 4);
}

std::optional<std::pair<QString, QString>> DarwinUpdater::mount_point_of(const QByteArray &plist) {
  QXmlStreamReader xml(plist);
  QVariant root;
  while (xml.readNextStartElement()) {
    // The plist element is only a wrapper; after continue, the next read descends into it and
    // finds the root value.
    if (xml.name() == QLatin1String("plist"))
      continue;
    root = read_value(xml);
    break;
  }
  // Output without the expected keys turns into an empty map or list, so the loop has nothing to
  // visit and the result is nullopt.
  for (const QVariant &entity : root.toMap().value("system-entities").toList()) {
    const QVariantMap map = entity.toMap();
    if (map.value("potentially-mountable").toBool())
      return std::pair{map.value("dev-entry").toString(), map.value("mount-point").toString()};
  }
  return std::nullopt;
}

bool DarwinUpdater::install(const QString &file, const QString &) {
  host().os_cleanup();
  QString bundle = bundle_of(paths_.executable);
  if (QFileInfo(bundle).absolutePath() == QDir::cleanPath(paths_.system_applications)) {
    const QString relocated = QDir(paths_.user_applications).filePath(QFileInfo(bundle).fileName());
    std::error_code ignored;
    // An earlier copy is cleared first, because a directory cannot be renamed onto one that has
    // content.
    fs::remove_all(path_of(relocated), ignored);
    QDir().mkpath(paths_.user_applications);
    qCInfo(lc).noquote() << QString("Relocating %1 -> %2").arg(bundle, relocated);
    move_tree(bundle, relocated);
    bundle = relocated;
  }

  runner_->run(QStringLiteral("xattr"), {"-d", "com.apple.quarantine", file});
  qCInfo(lc).noquote() << QString("Fixed the notarization on %1").arg(file);

  qCInfo(lc).noquote() << QString("Mounting file %1").arg(file);
  const CommandRunner::Result mounted = runner_->run(QStringLiteral("hdiutil"), {"mount", "-plist", file});
  // A failing exit code and an answer without a mountable entity both count as a failed mount,
  // raised before the backup is made.
  const auto mount = mounted.exit_code == 0 ? mount_point_of(mounted.output) : std::nullopt;
  if (!mount)
    throw UpdateError(QString("Cannot mount %1: %2").arg(file, QString::fromUtf8(mounted.output.left(500))));
  qCInfo(lc).noquote() << QString("Mounted %1 into %2").arg(mount->first, mount->second);

  const QString backup = bundle + ".old";
  // Carries the outcome past the unmount and cleanup, which have to run after a failed copy too.
  bool copied = false;
  try {
    std::error_code ignored;
    fs::remove_all(path_of(backup), ignored);
    qCInfo(lc).noquote() << QString("Moving %1 -> %2").arg(bundle, backup);
    move_tree(bundle, backup);
    set_progress(70);
    const QString source = QDir(mount->second).filePath(APP_NAME + ".app");
    qCInfo(lc).noquote() << QString("Copying %1 -> %2").arg(source, bundle);
    fs::copy(path_of(source), path_of(bundle), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    copied = true;
    set_progress(80);
  } catch (const std::exception &error) {
    qCCritical(lc).noquote() << "Content copy error" << error.what();
    std::error_code ignored;
    // Without a backup the old bundle was never moved away, so it must not be deleted. With one,
    // the partial copy is removed first to free the name for the rename back.
    if (fs::exists(path_of(backup), ignored)) {
      fs::remove_all(path_of(bundle), ignored);
      fs::rename(path_of(backup), path_of(bundle), ignored);
      if (ignored)
        qCCritical(lc).noquote()
            << QString("Cannot put %1 back: %2").arg(backup, QString::fromStdString(ignored.message()));
    }
  }

  if (runner_->run(QStringLiteral("hdiutil"), {"unmount", "-force", mount->second}).exit_code != 0)
    qCWarning(lc).noquote() << "Unmount failed, you will have to do it manually.";
  remove_logged(backup);
  remove_logged(file);
  set_progress(90);

  if (!copied)
    throw UpdateError(QString("The new bundle could not be copied to %1").arg(bundle));
  if (!QFileInfo::exists(bundle)) {
    qCCritical(lc).noquote() << QString("%1 does not exist, auto-update failed").arg(bundle);
    return false;
  }
  set_progress(100);
  qCInfo(lc).noquote() << QString("Launching the new %1 version in 5 seconds ...").arg(APP_NAME);
  // The wait happens in the detached process, so this call returns without delay.
  runner_->start_detached(QStringLiteral("open"), {bundle}, 5);
  return true;
}

} // namespace ovtessal
