/*
 * Guards a bind against unusable folders and undoes its traces when it fails.
 * check_local_folder_usable() only reads and reports by exception. A LocalFolderSnapshot has to be
 * constructed before the bind touches the folder, because restore() compares the folder with what
 * the constructor recorded: existence, permissions and marks.
 */
#include "ovtessal/local_folder_snapshot.h"

#include "ovtessal/client/local/local_client.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/engine/engine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace ovtessal {
namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.local_folder")

// The marks a bind writes on the local root.
QStringList mark_names() {
  // The constructor records exactly these names, and restore() goes through the recorded ones, so
  // a new mark written by a bind has to be added here to be undone.
  return {ROOT_ID_NAME, REMOTE_ID_NAME, Engine::FS_TEST_NAME};
}

QByteArray native(const QString &path) {
  return QFile::encodeName(path);
}

// "" when the current user may write into `folder`, else the system's reason.
QString write_refusal(const QString &folder) {
  // Creating an entry in a folder takes search permission as well as write permission, hence both
  // flags.
  if (::access(native(folder).constData(), W_OK | X_OK) == 0)
    return QString();
  return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

// The checks go from the plainest obstacle to the finest, so the user reads the most basic reason:
// wrong kind of file, missing parent, no write access, then foreign owner.
void check_local_folder_usable(const QString &folder, bool owner_check) {
  const QFileInfo info(folder);
  if (info.exists() && !info.isDir())
    throw LocalFolderUnusable(folder, QString("%1 is a file, not a folder").arg(folder));
  if (!info.exists()) {
    // cleanPath() drops a trailing slash. Without it, "/a/b/" would give "/a/b" as its own parent
    // instead of "/a".
    const QString parent = QFileInfo(QDir::cleanPath(folder)).absolutePath();
    if (!QFileInfo(parent).isDir())
      throw LocalFolderUnusable(
          folder, QString("The folder %1 does not exist, nor does its parent %2").arg(folder, parent));
    const QString refusal = write_refusal(parent);
    if (!refusal.isEmpty())
      throw LocalFolderUnusable(
          folder,
          QString("The folder %1 cannot be created: %2 is not writable (%3)").arg(folder, parent, refusal));
    // A folder still to be created has no owner to compare, so the remaining checks do not apply.
    return;
  }
  const QString refusal = write_refusal(folder);
  if (!refusal.isEmpty())
    throw LocalFolderUnusable(folder, QString("The folder %1 is not writable (%2)").arg(folder, refusal));
  struct stat st;
  // The account makes its root read-only and back: only the owner (or the administrator) may.
  if (owner_check && ::stat(native(folder).constData(), &st) == 0 && st.st_uid != ::geteuid() &&
      ::geteuid() != 0)
    throw LocalFolderUnusable(folder, QString("The folder %1 belongs to another user").arg(folder));
}

LocalFolderSnapshot::LocalFolderSnapshot(const QString &folder) : folder_(folder) {
  struct stat st;
  // Something at the path that is not a folder counts as not existing.
  existed_ = ::stat(native(folder).constData(), &st) == 0 && S_ISDIR(st.st_mode);
  if (!existed_)
    return;
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type: 040755 is
  // recorded as 0755.
  mode_ = st.st_mode & 07777;
  for (const QString &name : mark_names())
    marks_[name] = LocalClient::get_path_remote_id(folder, name);
}

// Meant for the failure path of a bind, where a second exception would hide the first; noexcept
// would even end the process, so standard exceptions are caught and logged here.
void LocalFolderSnapshot::restore() const noexcept {
  try {
    struct stat st;
    // Nothing to put back when the folder is gone or is no longer a folder.
    if (::stat(native(folder_).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
      return;
    if (!existed_) {
      // Made by this bind a moment ago: everything in it is the bind's.
      ::chmod(native(folder_).constData(), S_IRWXU);
      // The chmod above comes first because entries cannot be removed from a folder without write
      // permission, and the bind may have left it read-only.
      if (!QDir(folder_).removeRecursively())
        qCWarning(lc).noquote()
            << QString("Cannot remove the folder %1 made by the failed bind").arg(folder_);
      return;
    }
    const auto local = get_local_client(folder_);
    for (auto it = marks_.begin(); it != marks_.end(); ++it) {
      // Each mark has its own try, so one that fails does not keep the others or the permissions
      // from being restored.
      try {
        // A mark that still has its recorded value is left alone, which avoids needless writes to
        // the folder.
        if (local->get_remote_id(QString(), it.key()) == it.value())
          continue;
        // An empty recorded value means the mark was absent, so it is removed rather than set to
        // an empty text.
        if (it.value().isEmpty())
          local->remove_remote_id(QString(), it.key(), true);
        else
          local->set_remote_id(QString(), it.value(), it.key());
      } catch (const std::exception &error) {
        qCWarning(lc).noquote()
            << QString("Cannot restore the mark %1 of %2: %3").arg(it.key(), folder_, error.what());
      }
    }
    // The marks were written and removed with the folder unlocked for the time: read it again.
    if (::stat(native(folder_).constData(), &st) == 0 && (st.st_mode & 07777) != mode_ &&
        ::chmod(native(folder_).constData(), mode_) != 0)
      qCWarning(lc).noquote() << QString("Cannot restore the permissions of %1: %2")
                                     .arg(folder_, QString::fromLocal8Bit(std::strerror(errno)));
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << QString("Cannot restore the folder %1: %2").arg(folder_, error.what());
  }
}

} // namespace ovtessal
