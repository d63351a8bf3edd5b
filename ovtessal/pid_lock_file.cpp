#include "ovtessal/pid_lock_file.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSaveFile>

#include <unistd.h>

namespace ovtessal {
namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.pid_lock_file")

std::optional<QByteArray> read_small_file(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return std::nullopt;
  return file.readAll();
}

// Boot time of the system in seconds since the epoch ("btime" of /proc/stat).
std::optional<qint64> boot_time_s() {
  const auto stat = read_small_file("/proc/stat");
  if (!stat)
    return std::nullopt;
  for (const QByteArray &line : stat->split('\n')) {
    if (line.startsWith("btime ")) {
      bool ok = false;
      const qint64 value = line.mid(6).trimmed().toLongLong(&ok);
      if (ok)
        return value;
    }
  }
  return std::nullopt;
}
} // namespace

std::optional<qint64> process_creation_time_ms(qint64 pid) {
  if (pid <= 0)
    return std::nullopt;
  const auto stat = read_small_file(QString("/proc/%1/stat").arg(pid));
  if (!stat || stat->isEmpty())
    return std::nullopt;
  // The command name (field 2) may hold spaces and parentheses: fields are counted after
  // the last ')'. The start time is field 22, in clock ticks since boot.
  const int close = stat->lastIndexOf(')');
  if (close < 0)
    return std::nullopt;
  const QList<QByteArray> fields = stat->mid(close + 2).split(' ');
  constexpr int start_time_index = 22 - 3;
  if (fields.size() <= start_time_index)
    return std::nullopt;
  // A process that has ended but is not yet reaped (zombie, dead) runs no more.
  if (fields[0] == "Z" || fields[0] == "X" || fields[0] == "x")
    return std::nullopt;
  bool ok = false;
  const qint64 ticks = fields[start_time_index].toLongLong(&ok);
  const auto boot = boot_time_s();
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  if (!ok || !boot || ticks_per_second <= 0)
    return std::nullopt;
  return *boot * 1000 + ticks * 1000 / ticks_per_second;
}

PidLockFile::PidLockFile(const QString &folder, const QString &key)
    : path_(QDir(folder).filePath(QString("ovtessal_%1.pid").arg(key))), key_(key) {}

PidLockFile::~PidLockFile() {
  unlock();
}

std::optional<qint64> PidLockFile::check_running() {
  std::optional<qint64> pid;
  const QFileInfo info(path_);
  if (info.exists()) {
    const auto data = read_small_file(path_);
    bool ok = false;
    const qint64 value = data ? QString::fromUtf8(*data).trimmed().toLongLong(&ok) : 0;
    if (ok)
      pid = value;
    else
      qCWarning(lc).noquote() << "The PID file has invalid data";

    if (pid) {
      const auto created = process_creation_time_ms(*pid);
      // Boot time and ticks are both rounded down, so the creation time is never later
      // than the real one: the instance that wrote the file always passes.
      if (created && *created <= info.lastModified().toMSecsSinceEpoch())
        return pid;
    }

    if (!QFile::remove(path_)) {
      if (pid) {
        qCWarning(lc).noquote()
            << QString("Failed to remove stalled PID file: %1 for stopped process %2").arg(path_).arg(*pid);
        return pid;
      }
      qCWarning(lc).noquote() << QString("Failed to remove empty stalled PID file %1").arg(path_);
    } else if (pid) {
      qCInfo(lc).noquote() << QString("Removed old PID file %1 for stopped process %2").arg(path_).arg(*pid);
    } else {
      qCInfo(lc).noquote() << QString("Removed old empty PID file %1").arg(path_);
    }
  }
  locked_ = true;
  return std::nullopt;
}

std::optional<qint64> PidLockFile::lock() {
  if (const auto pid = check_running()) {
    qCWarning(lc).noquote() << QString("%1 process with PID %2 already running").arg(key_).arg(*pid);
    return pid;
  }
  QDir().mkpath(QFileInfo(path_).absolutePath());
  QSaveFile file(path_);
  if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray::number(qint64(getpid()))) < 0 ||
      !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || !file.commit())
    qCWarning(lc).noquote() << QString("Cannot write the PID file %1: %2").arg(path_, file.errorString());
  return std::nullopt;
}

void PidLockFile::unlock() {
  if (!locked_)
    return;
  if (QFileInfo::exists(path_) && !QFile::remove(path_))
    qCWarning(lc).noquote() << QString("Failed to remove stalled PID file: %1 for stopped process %2")
                                   .arg(path_)
                                   .arg(qint64(getpid()));
  locked_ = false;
}

} // namespace ovtessal
