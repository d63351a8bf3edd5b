// The notification service: a burst of conflict signals from another thread while a 1 ms timer
// runs on the main loop (its largest gap, beside the same timer on an idle loop); persistent
// sends beside bare inserts with commit into the same table through the SQLite C API; loading
// stored rows beside a plain select of them; reading the notifications back; the heap taken by
// many (glibc's count of allocated bytes).
//
//   bench_notifications [folder]   (the databases go into a new temporary folder inside
//                                   `folder`, the system's temporary folder by default)
//
// Every conflict of the burst names its own second, so each one writes a new row (the worst
// case: conflicts of one second would merge into one row).
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/dao/manager_dao.h"
#include "ovtessal/notification_service.h"
#include "tests/support/manager_fakes.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTimer>

#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

using namespace ovtessal;

namespace {

constexpr int BURST = 1000;
constexpr int SENDS = 1000;
constexpr int STORED = 10000;
constexpr int LISTED = 1000;
constexpr int HELD = 10000;
const QString ENGINE = "0123456789abcdef0123456789abcdef";

// Joins values behind the label, so "CONFLICT" with "conflicted.txt" gives "CONFLICT:
// conflicted.txt", the same form as the literal texts of the bare inserts below.
QString translate(const QString &label, const QStringList &values) {
  return values.isEmpty() ? label : label + ": " + values.join(" | ");
}

// Conflicts come from the engine's threads: the signal is sent from another thread.
class BurstEngine : public test_support::FakeEngine {
  Q_OBJECT

public:
  // The engine owns its database; dao() lends a pointer that is valid only while the engine lives.
  BurstEngine(const EngineDef &definition, const QString &db)
      : FakeEngine(definition, "http://127.0.0.1:1/"), dao_(new EngineDAO(db)) {}
  EngineDAO *dao() const override { return dao_.get(); }

Q_SIGNALS:
  void newConflict(qint64 row_id);

private:
  std::unique_ptr<EngineDAO> dao_;
};

// The largest interval between two timeouts of a 1 ms timer while `until` is false.
double largest_gap_ms(const std::function<bool()> &until, const std::function<void()> &start = {}) {
  QTimer timer;
  // A coarse timer may shift its timeouts to save wake-ups, and that shift would be taken for a
  // gap.
  timer.setTimerType(Qt::PreciseTimer);
  QElapsedTimer clock;
  double largest = 0;
  // -1 means that no timeout has been seen yet: the first one only sets the reference. Timeouts at
  // 1.0, 2.1 and 7.6 ms give gaps of 1.1 and 5.5 ms, so the answer is 5.5.
  qint64 last = -1;
  QEventLoop loop;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    if (last >= 0)
      largest = std::max(largest, (now - last) / 1e6);
    last = now;
    // Evaluated exactly once per timeout, which lets the idle run count its ticks inside the
    // condition itself.
    if (until())
      loop.quit();
  });
  clock.start();
  timer.start(1);
  // Runs with the timer already started but before the loop turns. The time it takes itself is not
  // counted as a gap, since no timeout has been recorded yet.
  if (start)
    start();
  loop.exec();
  return largest;
}

// A failing statement is reported and the run goes on. SQLite allocates the message, so it must be
// released with sqlite3_free.
void exec(sqlite3 *db, const char *sql) {
  char *error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, error);
    sqlite3_free(error);
  }
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  // Only critical messages remain, so that console output does not weigh on the timings.
  QLoggingCategory::setFilterRules("*.debug=false\n*.info=false\n*.warning=false");
  // The XXXXXX becomes a unique suffix. The folder is removed when `dir` goes, after the databases
  // of the inner blocks have been closed.
  QTemporaryDir dir(QDir(argc > 1 ? argv[1] : QDir::tempPath()).filePath("bench_notifications-XXXXXX"));
  qint64 second = 1700000000;
  // Notifications read their time from `second`, which moves only when the bench increments it, so
  // the wall clock has no part in which of them share a second.
  Notification::set_clock([&second] { return second; });

  // 1. Burst of conflicts.
  {
    ManagerDAO dao(dir.filePath("burst_manager.db"));
    DefaultNotificationService service(dao, translate);
    EngineDef def;
    def.uid = ENGINE;
    def.engine = "BENCH";
    def.local_folder = dir.filePath("root");
    BurstEngine engine(def, dir.filePath("otessal_" + ENGINE + ".db"));
    FileInfo info;
    info.path = "conflicted.txt";
    info.filepath = dir.filePath("root/conflicted.txt");
    // One stored pair is enough: all signals of the burst carry this same row id.
    const qint64 pair = engine.dao()->insert_local_state(info, QString());
    service.connect_engine(&engine);
    int received = 0;
    // Counts towards the end of the burst and moves the clock on for the next conflict: after 1000
    // notifications `second` has gone from 1700000000 to 1700001000.
    QObject::connect(&service, &NotificationService::newNotification, [&] { ++second, ++received; });

    int idle_ticks = 0;
    // 500 timeouts give 499 gaps, measured before any signal is sent.
    const double idle_gap = largest_gap_ms([&] { return ++idle_ticks >= 500; });
    std::thread sender;
    QElapsedTimer took;
    took.start();
    const double burst_gap = largest_gap_ms([&] { return received >= BURST; },
                                            [&] {
                                              // The thread starts from the callback so that the 1
                                              // ms timer is already running when the first signal
                                              // leaves. It is kept in the outer variable because
                                              // it must outlive the callback and be joined later.
                                              sender = std::thread([&] {
                                                for (int i = 0; i < BURST; ++i)
                                                  Q_EMIT engine.newConflict(pair);
                                              });
                                            });
    // Destroying a thread that is still joinable would end the program through std::terminate.
    sender.join();
    std::printf("burst of %d conflicts: %.0f ms in all, largest main-loop gap %.2f ms (idle loop: %.2f ms), "
                "%d rows\n",
                BURST, took.nsecsElapsed() / 1e6, burst_gap, idle_gap, int(dao.get_notifications().size()));
  }

  // 2. Persistent sends beside bare inserts, one of each in turn so that both meet the same
  // disk; medians of each.
  {
    ManagerDAO dao(dir.filePath("send_manager.db"));
    DefaultNotificationService service(dao, translate);
    DocPair pair;
    pair.local_name = "conflicted.txt";
    // Creates the file with its Notifications table, which the raw connection below then fills.
    ManagerDAO bare_dao(dir.filePath("bare_manager.db"));
    sqlite3 *db = nullptr;
    sqlite3_open(dir.filePath("bare_manager.db").toUtf8().constData(), &db);
    // With a rollback journal and full synchronization, each commit waits for the disk. The
    // inserts run outside BEGIN, so every one of them is a transaction of its own and pays that
    // price.
    exec(db, "PRAGMA journal_mode=DELETE");
    exec(db, "PRAGMA synchronous=FULL");
    sqlite3_stmt *insert = nullptr;
    sqlite3_prepare_v2(
        db,
        "INSERT INTO Notifications (uid, engine, level, title, description, action, flags) "
        "VALUES (?, ?, 'warning', 'CONFLICT: conflicted.txt', 'CONFLICT_ON_FILE: conflicted.txt', "
        "'show_conflicts_resolution', 920)",
        -1, &insert, nullptr);
    const QByteArray engine_uid = ENGINE.toUtf8();
    std::vector<double> sends, bares;
    QElapsedTimer timer;
    for (int i = 0; i < SENDS; ++i) {
      // Done before the timer restarts; it gives each conflict a second of its own.
      ++second;
      timer.restart();
      // Building the notification is part of the measured time, since the argument is evaluated
      // after the restart.
      service.send_notification(notifications::conflict(translate, ENGINE, pair));
      sends.push_back(timer.nsecsElapsed() / 1e3);
      // Formatted before the second restart, so that the bare figure holds only binding, stepping
      // and resetting.
      const QByteArray uid = QString("CONFLICT_FILE_%1_%2").arg(ENGINE).arg(i).toUtf8();
      timer.restart();
      // Parameters count from 1, a length of -1 means up to the terminating zero, and
      // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
      sqlite3_bind_text(insert, 1, uid.constData(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, engine_uid.constData(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      // A statement that has been stepped must be reset before new values can be bound for the
      // next round.
      sqlite3_reset(insert);
      bares.push_back(timer.nsecsElapsed() / 1e3);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
    std::sort(sends.begin(), sends.end());
    std::sort(bares.begin(), bares.end());
    // The element at index 500 of the 1000 sorted times. A few slow disk flushes would pull a mean
    // upwards but hardly move this.
    const double send = sends[sends.size() / 2], bare = bares[bares.size() / 2];
    std::printf("persistent send: median %.1f us, bare insert and commit: median %.1f us, ratio %.2f\n", send,
                bare, send / bare);
  }

  // 3. Loading stored rows, 4. reading them back.
  {
    const QString path = dir.filePath("load_manager.db");
    { ManagerDAO create(path); }
    sqlite3 *db = nullptr;
    sqlite3_open(path.toUtf8().constData(), &db);
    // One transaction around all the inserts: without it each of the 10000 rows would be committed
    // separately. This preparation is not timed.
    exec(db, "BEGIN");
    sqlite3_stmt *insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO Notifications (uid, engine, level, title, description, action, flags) "
                       "VALUES (?, NULL, 'warning', 'READONLY: some document name.odt', "
                       "'READONLY_FILE: some document name.odt', '', 48)",
                       -1, &insert, nullptr);
    for (int i = 0; i < STORED; ++i) {
      // The running number keeps the uids distinct, so that no row stands in for another.
      const QByteArray uid = QString("READONLY_%1_%2").arg(ENGINE).arg(i).toUtf8();
      sqlite3_bind_text(insert, 1, uid.constData(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec(db, "COMMIT");

    QElapsedTimer timer;
    timer.start();
    sqlite3_stmt *select = nullptr;
    // The plain figure covers preparing, stepping, finalizing and also closing the connection,
    // because the timer is read after sqlite3_close.
    sqlite3_prepare_v2(db, "SELECT * FROM Notifications", -1, &select, nullptr);
    int rows = 0;
    qint64 bytes = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      ++rows;
      // Asks for the size of seven columns, as many as the insert names, so that the values are
      // visited and not just the rows.
      for (int c = 0; c < 7; ++c)
        bytes += sqlite3_column_bytes(select, c);
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    const double plain = timer.nsecsElapsed() / 1e6;

    // Opened before the timer restarts: the load figure covers only the constructor of the
    // service, where the stored rows are read.
    ManagerDAO dao(path);
    timer.restart();
    DefaultNotificationService service(dao, translate);
    const double load = timer.nsecsElapsed() / 1e6;
    std::printf(
        "load_notifications of %d rows: %.1f ms, plain select: %.1f ms (%d rows, %lld bytes), ratio %.1f\n",
        int(service.get_notifications().size()), load, plain, rows, (long long)bytes, load / plain);
  }
  {
    ManagerDAO dao(dir.filePath("list_manager.db"));
    DefaultNotificationService service(dao, translate);
    // Even numbers send a lock notification naming ENGINE, odd ones a direct edit notification
    // built without an engine. The timed reads then ask for ENGINE.
    for (int i = 0; i < LISTED; ++i) {
      ++second;
      service.send_notification(
          i % 2 ? notifications::direct_edit_updated(translate, "file.odt")
                : notifications::locked(translate, ENGINE, "file.odt", "bob", "2026-01-01"));
    }
    QElapsedTimer timer;
    timer.start();
    constexpr int READS = 100;
    // Nothing is sent between the reads, so the total divided by READS is the size of one answer.
    qsizetype total = 0;
    for (int i = 0; i < READS; ++i)
      total += service.get_notifications(ENGINE).size();
    std::printf("get_notifications of %d: %.3f ms per call (%lld listed)\n", LISTED,
                timer.nsecsElapsed() / 1e6 / READS, (long long)(total / READS));
  }

  // 5. Memory.
  {
    ManagerDAO dao(dir.filePath("memory_manager.db"));
    DefaultNotificationService service(dao, translate);
    // Taken once the database and the service exist, so their own fixed cost stays out of the
    // difference.
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < HELD; ++i) {
      ++second;
      service.send_notification(notifications::locked(translate, ENGINE,
                                                      QString("document number %1.odt").arg(i),
                                                      "someone@example.com", "2026-01-01T10:00:00"));
    }
    const size_t after = mallinfo2().uordblks;
    // Both counts are unsigned; converting them before subtracting lets a shrinking heap show as a
    // negative figure instead of wrapping round.
    std::printf("memory of %d notifications: %.2f MiB allocated (%d held)\n", HELD,
                (double(after) - double(before)) / 1048576.0, int(service.get_notifications().size()));
  }
  return 0;
}

#include "notifications_bench.moc"
