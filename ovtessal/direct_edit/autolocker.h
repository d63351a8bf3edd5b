// The auto-locker: finds which Direct Edit files a desktop application holds open, so that
// Direct Edit locks the server document while it is open and unlocks it once it is let go. It
// polls the open files of every process the user may inspect, and keeps the locks it took in the
// application database, so that those left by a crash are released at the next start.
#pragma once

#include "ovtessal/core/workers.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace ovtessal {

class DirectEdit;
class ManagerDAO;

// One source of (process id, path) pairs of open documents.
class OpenFilesSource {
public:
  virtual ~OpenFilesSource() = default;
  // Calls `visit` for every open file; a process or file that cannot be read is skipped.
  virtual void list(const std::function<void(qint64 pid, const QString &path)> &visit) = 0;
};

// Every process's open files, from /proc/<pid>/fd (Linux).
class ProcOpenFiles : public OpenFilesSource {
public:
  void list(const std::function<void(qint64 pid, const QString &path)> &visit) override;
};

class ProcessAutoLockerWorker : public PollWorker {
  Q_OBJECT

public:
  // `documents`: the platform's sources of documents open in applications that keep no file
  // open (none on Linux).
  ProcessAutoLockerWorker(int check_interval, ManagerDAO &dao, const QString &folder,
                          QList<std::shared_ptr<OpenFilesSource>> documents = {});
  ~ProcessAutoLockerWorker() override;

  QString folder() const { return folder_; }
  void set_direct_edit(DirectEdit *direct_edit) { direct_edit_ = direct_edit; }
  // Schedules a path: ignored when it is already locked by a known process; else recorded with
  // process id 0, and a poll is forced 2 seconds later.
  void set_autolock(const QString &path, DirectEdit *locker);
  // Direct Edit unlocked an orphan: its row goes.
  void orphan_unlocked(const QString &path);
  // The paths of the auto-lock rows.
  QStringList locked_paths() const;
  // The auto-locked map (path -> process id, 0 while not seen open yet), for the tests.
  QHash<QString, qint64> autolocked() const;

Q_SIGNALS:
  void orphanLocks(const QStringList &paths);
  void documentLocked(const QString &file_name);
  void documentUnlocked(const QString &file_name);

protected:
  bool _poll() override;

private:
  void poll_once();

  ManagerDAO &dao_;
  QString folder_;
  QList<std::shared_ptr<OpenFilesSource>> sources_;
  DirectEdit *direct_edit_ = nullptr;
  mutable QMutex mutex_;
  QHash<QString, qint64> autolocked_;
  QHash<QString, DirectEdit *> lockers_;
  QList<QPair<qint64, QString>> to_lock_;
  bool first_poll_ = true;
};

} // namespace ovtessal
