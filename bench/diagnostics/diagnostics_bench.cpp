// The figures of the diagnostics: analytics tracker, crash reports and the debug report.
//
// With a local endpoint that never answers:
//   - the tracker's construction and start (beside starting a bare worker thread);
//   - send_metric on the main thread: 50th and 99th percentile of 10,000 calls (beside a locked
//     push onto a deque);
//   - one crash capture (beside formatting the same error as a log line);
//   - the exit flush with 32 events unsent (its bound is 2 s).
// The debug report of a home with an engine database of BENCH_REPORT_MIB MiB (500 by default)
// and 30 zipped log days, beside `zip -6 -n .zip` of the same files in the same run, with the
// peak memory above idle and the largest gap of a 1 ms timer on the main event loop meanwhile.
//   bench_diagnostics [--skip-report]
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/logging_config.h"
#include "ovtessal/core/options.h"
#include "ovtessal/crash_reporter.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/dao/manager_dao.h"
#include "ovtessal/dao/sqlite.h"
#include "ovtessal/engine/tracker.h"
#include "ovtessal/report.h"
#include "tests/support/capture_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

using namespace ovtessal;

namespace {

double ms(qint64 ns) {
  return double(ns) / 1e6;
}

// Takes the list by value so that sorting leaves the caller's figures in measured order. The list
// must hold at least one value: size() - 1 wraps around on an empty one.
double percentile(std::vector<qint64> values, double p) {
  std::sort(values.begin(), values.end());
  // Rounds size * p down to an index and caps it at the last one. With 10,000 values, p = 0.99
  // reads index 9900, and p = 1.0 gives 10000, capped to 9999, which is the maximum.
  return ms(values[std::min(values.size() - 1, size_t(double(values.size()) * p))]);
}

// Returns a figure of this process in KiB, or -1 when the status file can't be opened or has no
// such line. The label must include its colon, because it is cut off by its length.
qint64 status_kib(const char *field) {
  QFile file("/proc/self/status");
  if (!file.open(QIODevice::ReadOnly))
    return -1;
  // A line such as "VmRSS:   5120 kB" loses its label, is trimmed to "5120 kB" and gives 5120.
  for (const QByteArray &line : file.readAll().split('\n'))
    if (line.startsWith(field))
      return line.mid(int(qstrlen(field))).trimmed().split(' ').first().toLongLong();
  return -1;
}

void tracker_figures(test_support::CaptureServer &server) {
  Options::set("is_frozen", true, Setter::MANUAL);
  Options::set("use_analytics", true, Setter::MANUAL);
  const Tracker::Settings settings{server.url(), "TID-BENCH"};

  std::vector<qint64> starts, bare;
  // Each round times a construction with its start, then a bare QThread start. The stops fall
  // outside both timings. With 20 rounds the median is the value at index 10.
  for (int i = 0; i < 20; ++i) {
    QElapsedTimer timer;
    timer.start();
    auto tracker = std::make_unique<Tracker>("device", settings);
    tracker->start();
    starts.push_back(timer.nsecsElapsed());
    tracker->stop(5000);

    timer.restart();
    QThread thread;
    thread.start();
    bare.push_back(timer.nsecsElapsed());
    thread.quit();
    // A QThread must have finished before its object is destroyed, so the wait comes before the
    // end of the round.
    thread.wait();
  }
  std::printf(
      "tracker start:             median %.3f ms, max %.3f ms   (bare thread start: median %.3f ms)\n",
      percentile(starts, 0.5), percentile(starts, 1.0), percentile(bare, 0.5));

  Tracker tracker("device", settings);
  tracker.start();
  std::vector<qint64> calls;
  calls.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    // The clock also covers formatting the number. The baseline loop formats it inside its timing
    // too, so the two figures differ by the queueing alone.
    QElapsedTimer timer;
    timer.start();
    tracker.send_metric("sync", "error", QString::number(i));
    calls.push_back(timer.nsecsElapsed());
  }
  std::mutex lock;
  std::deque<Tracker::Event> plain;
  std::vector<qint64> pushes;
  for (int i = 0; i < 10000; ++i) {
    QElapsedTimer timer;
    timer.start();
    {
      // No other thread takes this lock, so the baseline is the cost of an uncontended lock,
      // building the event and the push.
      std::lock_guard guard(lock);
      plain.push_back({"sync", "error", QString::number(i), 1});
    }
    // The elapsed time is read before push_back runs, so growth of the result vector is not
    // counted.
    pushes.push_back(timer.nsecsElapsed());
  }
  std::printf(
      "send_metric (10,000):      p50 %.4f ms, p99 %.4f ms, max %.3f ms; %lld dropped   (locked deque push: "
      "p99 %.4f ms)\n",
      percentile(calls, 0.5), percentile(calls, 0.99), percentile(calls, 1.0), qlonglong(tracker.dropped()),
      percentile(pushes, 0.99));
  QElapsedTimer stop;
  stop.start();
  tracker.stop(5000);
  std::printf("tracker stop with a request in flight: %.1f ms\n", ms(stop.nsecsElapsed()));
}

void crash_figures(test_support::CaptureServer &server) {
  Options::set("use_sentry", true, Setter::MANUAL);
  CrashReporter::Config config;
  // The address points at the capture server's own port, so events go to the endpoint that holds
  // its answers.
  config.dsn = *CrashReporter::parse_dsn(QString("http://k@127.0.0.1:%1/1").arg(server.port()));
  config.release = "bench";
  // The option is read at each call of the callback, not when the configuration is built.
  config.allowed = [] { return Options::use_sentry(); };
  std::vector<qint64> captures, baseline;
  {
    CrashReporter reporter(config);
    for (int i = 0; i < 1000; ++i) {
      // Built before the clock starts, so neither figure includes it. The number makes each
      // message different.
      const TessalError error(QString("Cannot read /some/path/number/%1 of the tree").arg(i));
      QElapsedTimer timer;
      timer.start();
      reporter.capture(error, std::source_location::current());
      captures.push_back(timer.nsecsElapsed());
      // The same error object is measured again as a log line, so both figures of a round cover
      // the same text.
      timer.restart();
      const QString line = mask_secrets(logging::format_exception(error));
      baseline.push_back(timer.nsecsElapsed());
      Q_UNUSED(line);
    }
    std::printf("crash capture (1,000):     p50 %.4f ms, p99 %.4f ms   (the error masked as a log line: p99 "
                "%.4f ms)\n",
                percentile(captures, 0.5), percentile(captures, 0.99), percentile(baseline, 0.99));
    QElapsedTimer timer;
    timer.start();
    reporter.flush(2000);
    // The number printed is the queue's constant limit, not a count taken at the time of the
    // flush.
    std::printf("exit with %d unsent events: %.1f ms   (bound: 2000 ms)\n", int(CrashReporter::MAX_QUEUED),
                ms(timer.nsecsElapsed()));
  }
}

// Text that compresses about as well as a database of paths and identifiers.
QString filler(int i) {
  // For i = 100 the path has project 3 (100 % 97), quarter 9 (100 % 13) and file 100. The small
  // cycles and the fourfold hash give the compressor repeats. The same i gives the same text, so
  // the log days differ only in their dates.
  return QString("/Documents/Projects/%1/Reports/quarter-%2/file-%3.docx|%4")
      .arg(i % 97)
      .arg(i % 13)
      .arg(i)
      .arg(QString::number(qHash(i) * 2654435761u, 16).repeated(4));
}

void report_figures() {
  // A variable that is set but isn't a number gives 0, and the filling loop below then adds no
  // rows.
  const int mib =
      qEnvironmentVariableIsSet("BENCH_REPORT_MIB") ? qEnvironmentVariableIntValue("BENCH_REPORT_MIB") : 500;
  QTemporaryDir tmp;
  const QString home = tmp.path();
  QElapsedTimer setup;
  setup.start();
  ManagerDAO manager(QDir(home).filePath("manager.db"));
  EngineDAO engine(QDir(home).filePath("otessal_bench.db"));
  {
    sqlite::Connection raw(engine.db());
    raw.execute_script("CREATE TABLE IF NOT EXISTS Bulk (id INTEGER PRIMARY KEY, data TEXT)");
    const qint64 target = qint64(mib) * 1024 * 1024;
    int i = 0;
    // New rows may still sit in the write-ahead log, so both files count towards the target. The
    // size is checked once per batch, so the result can pass the target by up to one batch.
    while (QFileInfo(engine.db()).size() + QFileInfo(engine.db() + "-wal").size() < target) {
      // One transaction for 20,000 rows spares a commit for each insert.
      sqlite::Transaction tx(raw);
      for (int k = 0; k < 20000; ++k, ++i)
        raw.execute("INSERT INTO Bulk (data) VALUES (?)", {filler(i)});
      tx.commit();
      // Moves the committed pages into the main file and empties the log, so that the next size
      // check doesn't count them twice.
      raw.query("PRAGMA wal_checkpoint(TRUNCATE)");
    }
  }
  QDir().mkpath(QDir(home).filePath("logs"));
  for (int day = 1; day <= 30; ++day) {
    const QString name =
        QDir(home).filePath(QString("logs/ovtessal.log.2026-11-%1").arg(day, 2, 10, QChar('0')));
    QFile log(name);
    log.open(QIODevice::WriteOnly);
    for (int line = 0; line < 20000; ++line)
      log.write(QString("2026-11-%1 10:00:00 4242 4250 INFO     ovtessal.engine   Processed %2\n")
                    .arg(day)
                    .arg(filler(line))
                    .toUtf8());
    // Closing writes out what QFile still buffers, so the compression reads the whole log.
    log.close();
    logging::RotatingFileOutput::compress(name);
  }
  {
    QFile current(QDir(home).filePath("logs/ovtessal.log"));
    current.open(QIODevice::WriteOnly);
    current.write(QByteArray(1 << 20, 'x'));
  }
  std::printf("report home: engine database %lld MiB, 30 zipped log days (made in %.1f s)\n",
              qlonglong(QFileInfo(engine.db()).size() >> 20), double(setup.elapsed()) / 1000);

  // The baseline: zip -6 of the same files, the log archives stored as the report does.
  QStringList files{"manager.db", "otessal_bench.db", "logs/ovtessal.log"};
  for (const QString &name : QDir(QDir(home).filePath("logs")).entryList({"*.zip"}))
    files << "logs/" + name;
  QElapsedTimer timer;
  timer.start();
  QProcess zip;
  zip.setWorkingDirectory(home);
  // The names are relative to the working directory set above. The archive itself is not in the
  // list.
  zip.start("zip", QStringList{"-6", "-q", "-n", ".zip", QDir(home).filePath("baseline.zip")} + files);
  zip.waitForFinished(-1);
  const qint64 zip_ms = timer.elapsed();

  // The report on a pool thread while the main loop runs a 1 ms timer.
  const qint64 idle_kib = status_kib("VmRSS:");
  {
    QFile clear("/proc/self/clear_refs");
    if (clear.open(QIODevice::WriteOnly))
      clear.write("5"); // resets the peak
  }
  qint64 gap_max = 0;
  QElapsedTimer last;
  last.start();
  QTimer tick;
  // The timer lives on the main thread, so the callback runs there and gap_max needs no lock. A
  // long event handler delays the tick and shows up as a larger interval.
  QObject::connect(&tick, &QTimer::timeout, [&] {
    gap_max = std::max(gap_max, last.nsecsElapsed());
    last.restart();
  });
  tick.start(1);
  std::atomic<bool> done{false};
  qint64 report_ms = 0;
  std::thread worker([&] {
    QElapsedTimer t;
    t.start();
    // The report holds pointers to both DAOs, which must outlive the worker. The join below
    // ensures that.
    Report report(home, {{"manager.db", &manager}, {"otessal_bench.db", &engine}},
                  QDir(home).filePath("reports/bench.zip"));
    report.generate();
    report_ms = t.elapsed();
    done = true;
  });
  // The 5 ms is an upper limit: processEvents returns as soon as nothing is pending, so this loop
  // spins rather than sleeps.
  while (!done.load())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  // After the join, the plain report_ms written by the worker can be read here.
  worker.join();
  tick.stop();
  const qint64 peak_kib = status_kib("VmHWM:");
  std::printf("report: %lld ms   zip -6: %lld ms   ratio %.2f\n", qlonglong(report_ms), qlonglong(zip_ms),
              zip_ms > 0 ? double(report_ms) / double(zip_ms) : 0.0);
  std::printf("report sizes: %lld MiB   zip -6: %lld MiB\n",
              qlonglong(QFileInfo(QDir(home).filePath("reports/bench.zip")).size() >> 20),
              qlonglong(QFileInfo(QDir(home).filePath("baseline.zip")).size() >> 20));
  std::printf("peak memory above idle: %lld MiB   largest main-loop gap: %.1f ms\n",
              qlonglong((peak_kib - idle_kib) / 1024), ms(gap_max));
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  Options::reset();
  logging::configure(QString(), "INFO", "ERROR", "bench", true);
  {
    test_support::CaptureServer server;
    // Set before any figure is taken, so that no request is answered while the tracker and the
    // crash reporter are measured.
    server.hold = true; // an endpoint that never answers
    tracker_figures(server);
    crash_figures(server);
    server.release();
  }
  if (!app.arguments().contains("--skip-report"))
    report_figures();
  logging::shutdown();
  return 0;
}
