// The "status" command: every bound account of a home folder with its local folder, its server,
// its state, its last synchronization and the items that are pending, conflicted or failed.
// It starts no engine and only reads: the databases are opened read-only (and, when no process
// has them open, as immutable files), so that nothing is created, migrated or written, not even
// a write-ahead log beside them.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <ostream>

namespace ovtessal {

struct AccountStatus {
  QString uid;
  QString name;
  QString local_folder;
  QString server_url;
  QString user;
  bool has_credentials = false;
  // UTC, "yyyy-MM-dd HH:mm:ss"; empty when never.
  QString last_sync_date;
  qint64 pending = 0;
  qint64 conflicted = 0;
  qint64 failed = 0;
  qint64 unsynchronized = 0;
  qint64 synchronized_files = 0;
  // The first few local paths of the conflicted and the failed items.
  QStringList conflicted_paths;
  QStringList failed_paths;
  // Why the account's database could not be read, empty when it was.
  QString error;
};

struct HomeStatus {
  QString home;
  // The process running Orvane Tessal on this home, if any.
  std::optional<qint64> running_pid;
  QList<AccountStatus> accounts;
};

// Reads the state of every account bound in `home`; `max_errors` is the number of failures
// after which an item is given up.
HomeStatus read_home_status(const QString &home, int max_errors);

// Prints the status as the command shows it.
void print_home_status(const HomeStatus &status, std::ostream &out);

// The command: reads and prints; returns the exit code (0; 1 when manager.db cannot be read).
int run_status_command(const QString &home, int max_errors, std::ostream &out);

} // namespace ovtessal
