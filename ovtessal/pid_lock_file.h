// Single-instance lock: a file holding the running instance's process id. The lock is
// advisory; a file left by a stopped instance (or naming a process id that the system has
// since given to another process) is recognised as stale and replaced.
#pragma once

#include <QString>
#include <optional>

namespace ovtessal {

class PidLockFile {
public:
  // The file is "ovtessal_<key>.pid" in `folder`.
  PidLockFile(const QString &folder, const QString &key);
  // Releases the lock like unlock().
  ~PidLockFile();
  PidLockFile(const PidLockFile &) = delete;
  PidLockFile &operator=(const PidLockFile &) = delete;

  // Returns the process id of another running instance, or nothing once the own process
  // id is written into the file.
  std::optional<qint64> lock();
  // Removes the file when this object took the lock.
  void unlock();
  // Returns the process id of a running instance, or nothing after removing a stale file
  // (this object then holds the lock).
  std::optional<qint64> check_running();

  QString path() const { return path_; }
  bool locked() const { return locked_; }

private:
  QString path_;
  QString key_;
  bool locked_ = false;
};

// Creation time of a running process in milliseconds since the epoch, or nothing when no
// process has that id.
std::optional<qint64> process_creation_time_ms(qint64 pid);

} // namespace ovtessal
