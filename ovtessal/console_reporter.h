// What the console mode prints on standard output, whatever the log levels: each account going
// online or offline and why, one short line per item uploaded, downloaded, moved or deleted,
// the progress of large transfers, conflicts and errors with what the user can do about them,
// and one summary line when a synchronization cycle ends. In a synchronize-and-quit run it ends
// with a closing summary that says what could not be synchronized, and makes the exit code
// non-zero then.
//
// It lives on the main thread and only listens: the engines' signals reach it queued, carrying
// what the processors already know, so that a synchronized file costs no database read here.
// The database is read only for a conflict and once per cycle.
#pragma once

#include "ovtessal/console_application.h"
#include "ovtessal/engine/sync_activity.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <vector>

namespace ovtessal {

class Engine;
class EngineInterface;
class Manager;

class ConsoleReporter : public QObject, public ConsoleReport {
  Q_OBJECT

public:
  // Files at least this large show their progress while they move.
  static constexpr qint64 PROGRESS_MIN_SIZE = 8 * 1024 * 1024;
  // A progress line at each further tenth, or after this long when the transfer moved on.
  static constexpr qint64 PROGRESS_INTERVAL_MS = 5000;
  // An account whose server has not answered this long after the start is said to be offline.
  static constexpr int WAITING_NOTICE_MS = 10000;

  // `out` receives the lines (standard output by default); it stays open beyond the reporter.
  explicit ConsoleReporter(Manager &manager, std::FILE *out = stdout, QObject *parent = nullptr);
  ~ConsoleReporter() override;

  void finish() override;
  int exit_code(int loop_code) const override;

  // "12 B", "3.4 KiB", "1.2 MiB", "2.0 GiB".
  static QString format_size(qint64 size);
  // The user's words for an error code recorded on a pair.
  static QString describe_error(const QString &code);

private:
  struct Account;

  void watch(const std::shared_ptr<EngineInterface> &engine);
  Account *account_by_uid(const QString &uid);

  void on_started(Account &account);
  void on_activity(Account &account, const SyncActivity &activity);
  // Delivers the lines still on their way here from the engine's threads, so that a summary
  // comes after the items it counts; false when already doing so.
  bool catch_up(Account &account);
  void on_sync_started(Account &account);
  void on_sync_completed(Account &account);
  void on_sync_partial(Account &account);
  void on_remote_poll(Account &account);
  void on_conflict(Account &account, qint64 row_id);
  void on_error(Account &account, qint64 row_id, const QString &local_path, const QString &code,
                const QString &details, int error_count);
  void show_progress();

  // Why an account's credentials cannot be used, and what to do.
  static QString credentials_problem(const Account &account);
  // The summary of a synchronize-and-quit run for one account: the reasons it is incomplete.
  QStringList problems(Account &account) const;

  // A line about one account.
  void account_line(const Account &account, const QString &text);
  // A line about one item of an account (prefixed with the account when several are bound).
  void item_line(const Account &account, const QString &text);
  void write(const QString &line);
  void flush();

  Manager &manager_;
  std::FILE *out_;
  std::vector<std::unique_ptr<Account>> accounts_;
  QTimer flush_timer_;
  QTimer progress_timer_;
  bool finished_ = false;
  bool failed_ = false;
};

} // namespace ovtessal
