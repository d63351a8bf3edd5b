/*
 * Compares, at each poll, the files that processes hold open with the paths recorded as
 * auto-locked, and turns the differences into lock and unlock requests. A path in the watched
 * folder is first recorded with process id 0; a later poll that finds it open queues its lock, and
 * the first poll that no longer finds it unlocks it. The requests go to the DirectEdit object
 * recorded for the path, while the application database keeps a row per lock. The maps are shared
 * with callers on other threads, so mutex_ guards them and is released before a DirectEdit or
 * database call.
 */
#include "ovtessal/direct_edit/autolocker.h"

#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/options.h"
#include "ovtessal/core/utils_paths.h"
#include "ovtessal/dao/manager_dao.h"
#include "ovtessal/direct_edit/direct_edit.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSet>
#include <QTimer>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.autolocker")

bool all_digits(const char *name) {
  // An empty name would pass the loop below without a single test, so it is refused first.
  if (!*name)
    return false;
  for (const char *c = name; *c; ++c)
    if (*c < '0' || *c > '9')
      return false;
  return true;
}
} // namespace

void ProcOpenFiles::list(const std::function<void(qint64 pid, const QString &path)> &visit) {
#if defined(Q_OS_LINUX)
  DIR *proc = ::opendir("/proc");
  if (!proc)
    throw OSError("Cannot list /proc", errno);
  char link[4096];
  while (const dirent *entry = ::readdir(proc)) {
    // /proc also holds entries such as "meminfo"; the numeric names are the processes.
    if (!all_digits(entry->d_name))
      continue;
    const qint64 pid = QByteArray(entry->d_name).toLongLong();
    const QByteArray fd_path = QByteArray("/proc/") + entry->d_name + "/fd";
    DIR *fds = ::opendir(fd_path.constData());
    if (!fds)
      continue; // another user's process, or gone
    // Lets readlinkat() resolve each name relative to the open directory. The descriptor belongs
    // to fds, so closedir() closes it and it must not be closed separately.
    const int dir_fd = ::dirfd(fds);
    while (const dirent *fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.')
        continue;
      const ssize_t size = ::readlinkat(dir_fd, fd->d_name, link, sizeof(link) - 1);
      // Sockets and pipes read as texts like "socket:[123]", which do not start with a slash.
      // readlinkat() adds no terminating zero, so the path below is built from the returned size.
      if (size <= 0 || link[0] != '/')
        continue;
      visit(pid, QFile::decodeName(QByteArray(link, int(size))));
    }
    ::closedir(fds);
  }
  ::closedir(proc);
#else
  Q_UNUSED(visit)
#endif
}

ProcessAutoLockerWorker::ProcessAutoLockerWorker(int check_interval, ManagerDAO &dao, const QString &folder,
                                                 QList<std::shared_ptr<OpenFilesSource>> documents)
    : PollWorker(check_interval, QStringLiteral("AutoLocker")), dao_(dao),
      folder_(utils::normalized_path(folder)) {
  sources_ << std::make_shared<ProcOpenFiles>();
  sources_ << documents;
}

ProcessAutoLockerWorker::~ProcessAutoLockerWorker() {
  // The thread has to end before this class's members are destroyed, since a running poll uses
  // them.
  end_thread();
}

void ProcessAutoLockerWorker::set_autolock(const QString &path, DirectEdit *locker) {
  {
    QMutexLocker locker_guard(&mutex_);
    // A process id other than 0 means that the path was already seen open and its lock queued. A
    // path still at 0 is recorded again, and one more poll is scheduled.
    if (autolocked_.value(path, 0) != 0)
      return;
    autolocked_.insert(path, 0);
    lockers_.insert(path, locker);
  }
  // On this worker's thread, so that its loop fires it.
  QMetaObject::invokeMethod(
      this, [this] { QTimer::singleShot(2000, this, &PollWorker::force_poll); }, Qt::QueuedConnection);
}

void ProcessAutoLockerWorker::orphan_unlocked(const QString &path) {
  dao_.unlock_path(path);
}

QStringList ProcessAutoLockerWorker::locked_paths() const {
  return dao_.get_locked_paths();
}

QHash<QString, qint64> ProcessAutoLockerWorker::autolocked() const {
  QMutexLocker locker(&mutex_);
  return autolocked_;
}

bool ProcessAutoLockerWorker::_poll() {
  try {
    poll_once();
    return true;
  } catch (const ThreadInterrupt &) {
    // The interrupt must go on up to end the thread, whereas other errors are logged and make this
    // poll count as failed.
    throw;
  } catch (const std::exception &error) {
    qCCritical(lc).noquote() << QString("Unhandled error: %1").arg(error.what());
    return false;
  }
}

void ProcessAutoLockerWorker::poll_once() {
  if (first_poll_) {
    // Cleared before the database is read, so locks taken by this run are not mistaken later for
    // orphans of an earlier one.
    first_poll_ = false;
    const QStringList orphans = dao_.get_locked_paths();
    if (!orphans.isEmpty())
      Q_EMIT orphanLocks(orphans);
  }
  QHash<QString, qint64> known;
  {
    QMutexLocker locker(&mutex_);
    // A copy, so that the mutex is not held during the slow scan of the sources.
    known = autolocked_;
  }
  // Starts as the whole set of known paths. Each one found open is taken out, and what remains at
  // the end has been closed and gets unlocked.
  QSet<QString> not_seen;
  for (auto it = known.cbegin(); it != known.cend(); ++it)
    not_seen.insert(it.key());

  const QStringList prefixes = Options::get_list("ignored_prefixes");
  const QStringList suffixes = Options::get_list("ignored_suffixes");
  QList<QPair<qint64, QString>> found;
  for (const auto &source : sources_) {
    try {
      source->list([&](qint64 pid, const QString &path) {
        const bool inside = utils::path_is_same_or_inside(path, folder_) && path != folder_;
        // A known path is followed even outside the folder; other outside paths are dropped.
        if (!inside && !known.contains(path))
          return;
        const QString name = QFileInfo(path).fileName();
        for (const QString &prefix : prefixes)
          if (name.startsWith(prefix, Qt::CaseInsensitive))
            return;
        for (const QString &suffix : suffixes)
          if (name.endsWith(suffix, Qt::CaseInsensitive))
            return;
        found.append({pid, path});
      });
    } catch (const ThreadInterrupt &) {
      throw;
    } catch (const std::exception &error) {
      qCWarning(lc).noquote() << QString("Cannot get opened files: %1").arg(error.what());
    }
    _interact();
  }

  for (const auto &[pid, path] : found) {
    const bool inside = utils::path_is_same_or_inside(path, folder_);
    if (inside)
      qCDebug(lc).noquote() << QString("Found in watched folder: %1 (PID=%2)").arg(path).arg(pid);
    else
      qCDebug(lc).noquote() << QString("Found in auto-locked: %1 (PID=%2)").arg(path).arg(pid);
    QMutexLocker locker(&mutex_);
    if (autolocked_.contains(path)) {
      if (!not_seen.contains(path))
        continue; // a second opener in this poll
      // For example, one poll finds a.odt open in process 42 and records it with 0. The next finds
      // it again, queues the lock and stores 42. Later polls see 42 and queue nothing.
      if (autolocked_.value(path) == 0)
        to_lock_.append({pid, path});
      autolocked_.insert(path, pid);
      not_seen.remove(path);
    } else if (inside) {
      // set_autolock() takes the same mutex, which is not recursive, so it must be released first.
      locker.unlock();
      set_autolock(path, direct_edit_);
    }
  }

  QList<QPair<qint64, QString>> locking;
  {
    QMutexLocker locker(&mutex_);
    // The swap empties the shared list in one step, so the calls below run without the mutex.
    locking.swap(to_lock_);
  }
  for (const auto &[pid, path] : locking) {
    qCInfo(lc).noquote() << QString("Locking file %1 (PID=%2)").arg(path).arg(pid);
    DirectEdit *locker = nullptr;
    {
      QMutexLocker guard(&mutex_);
      locker = lockers_.value(path);
    }
    if (locker)
      locker->autolock_lock(path);
    // This row outlives a crash; the first poll of the next run reads it and reports the path as
    // an orphan.
    dao_.lock_path(path, pid, QString());
  }

  for (const QString &path : not_seen) {
    qCInfo(lc).noquote() << QString("Unlocking file %1").arg(path);
    DirectEdit *locker = nullptr;
    {
      QMutexLocker guard(&mutex_);
      locker = lockers_.take(path);
      autolocked_.remove(path);
    }
    if (locker)
      locker->autolock_unlock(path);
    dao_.unlock_path(path);
  }
}

} // namespace ovtessal
