// The engine's scan and idle figures, each beside a baseline measured in the same run.
//
// Local (default), on a generated tree beside `find DIR -printf '%s %T@\n'` on the same tree:
//   - the first full local scan into a new engine database (server ids read on every entry);
//   - the scan of the unchanged tree by a new watcher on the same database (a restart);
//   - the largest gap of a 1 ms timer on the main event loop during each scan.
//   bench_engine [--files N] [--folders N] [--dir FOLDER] [--keep FOLDER]
//   --keep: build the tree and database in FOLDER and leave them there; when FOLDER already
//           holds them, only the rescan runs (for profiling it alone).
// Remote (--remote): the first full remote scan of a tree on the development server, beside
//   one plain scroll through the same tree (remote_scan_bench.cpp).
//   bench_engine --remote [--tops N --subs N --files-per-folder N] [--server-data FOLDER]
// Idle (--idle): the process CPU time over a minute with both watchers running on a
//   synchronized tree where nothing changes (idle_bench.cpp).
//   bench_engine --idle [--seconds N] [--files N] [--folders N]
#include "bench/engine/bench_common.h"
#include "ovtessal/client/local/fs_watcher.h"
#include "ovtessal/core/options.h"
#include "ovtessal/engine/watcher/local_watcher.h"
#include "tests/unit/engine/test_engine.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <unistd.h>

using namespace ovtessal;
using bench::Clock;
using bench::seconds_since;

namespace {

double time_find(const QString &dir) {
  QProcess process;
  process.setStandardOutputFile(QProcess::nullDevice());
  const auto start = Clock::now();
  process.start("find", {dir, "-printf", "%s %T@\\n"});
  if (!process.waitForFinished(-1) || process.exitCode() != 0)
    return -1;
  return seconds_since(start);
}

struct ScanFigures {
  double seconds = 0;
  qint64 max_gap_ms = 0;
};

// One watcher from start to its first `localScanFinished`, with the main loop's timer running.
ScanFigures run_scan(engine_test::TestEngine &engine, EngineDAO &dao) {
  LocalWatcher watcher(&engine, &dao);
  QObject::connect(watcher.worker_thread(), &QThread::started, &watcher, &Worker::run, Qt::DirectConnection);
  std::atomic<bool> done{false};
  QObject::connect(
      &watcher, &LocalWatcher::localScanFinished, &watcher, [&done] { done = true; }, Qt::DirectConnection);
  QElapsedTimer gap;
  qint64 max_gap = 0;
  QTimer tick;
  tick.setInterval(1);
  QObject::connect(&tick, &QTimer::timeout, [&] { max_gap = std::max(max_gap, gap.restart()); });
  const auto start = Clock::now();
  gap.start();
  tick.start();
  watcher.start();
  while (!done.load())
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  const double took = seconds_since(start);
  tick.stop();
  watcher.stop();
  return {took, max_gap};
}

} // namespace

int bench::run_local_scans(const QStringList &args) {
  int files = 100000;
  int folders = 10000;
  QString base;
  QString keep;
  for (int i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--files")
      files = args[i + 1].toInt();
    else if (args[i] == "--folders")
      folders = args[i + 1].toInt();
    else if (args[i] == "--dir")
      base = args[i + 1];
    else if (args[i] == "--keep")
      keep = args[i + 1];
  }
  QTemporaryDir tmp(base.isEmpty() ? QDir::tempPath() + "/bench_engine-XXXXXX"
                                   : base + "/bench_engine-XXXXXX");
  const QString top = keep.isEmpty() ? tmp.path() : keep;
  const QString root = top + "/root";
  const QString home = top + "/home";
  const bool reuse = !keep.isEmpty() && QDir(root).exists();
  QDir().mkpath(home + "/tmp");
  if (!reuse)
    std::printf("Creating %d files in %d folders below %s\n", files, folders, qPrintable(root));
  const int per_folder = std::max(1, files / std::max(1, folders));
  int made = reuse ? files : 0;
  for (int f = 0; f < folders && made < files; ++f) {
    const QString folder = QString("%1/d%2/f%3").arg(root).arg(f / 100).arg(f);
    QDir().mkpath(folder);
    for (int i = 0; i < per_folder && made < files; ++i, ++made) {
      QFile file(QString("%1/file%2.txt").arg(folder).arg(i));
      if (!file.open(QIODevice::WriteOnly))
        return 1;
      file.write(QByteArray::number(made));
    }
  }
  // The tree's own write-back must not be counted in the scan's database commits.
  ::sync();
  const double find_seconds = time_find(root);
  std::printf("find: %.3f s (%.0f entries/s)\n", find_seconds, files / find_seconds);

  ScanFigures first, again;
  if (!reuse) {
    std::unique_ptr<EngineDAO> dao;
    std::unique_ptr<engine_test::TestEngine> engine;
    engine_test::open_test_engine(root, home, dao, engine);
    first = run_scan(*engine, *dao);
    std::printf("first full scan: %.3f s, %.0f files/s, largest main-loop gap %lld ms, %lld pairs\n",
                first.seconds, files / first.seconds, static_cast<long long>(first.max_gap_ms),
                static_cast<long long>(dao->get_count()));
  }
  {
    // The event source's share of a watcher's start: one watch per folder.
    const auto start = Clock::now();
    FsWatcher source;
    source.watch(root);
    std::printf("event source set up on %d folders: %.3f s\n", source.watch_count(), seconds_since(start));
  }
  {
    std::unique_ptr<EngineDAO> dao;
    std::unique_ptr<engine_test::TestEngine> engine;
    engine_test::open_test_engine(root, home, dao, engine);
    again = run_scan(*engine, *dao);
    std::printf("rescan after restart: %.3f s, %.0f files/s, %.2f x find, largest main-loop gap %lld ms\n",
                again.seconds, files / again.seconds, again.seconds / find_seconds,
                static_cast<long long>(again.max_gap_ms));
  }
  const double find_again = time_find(root);
  std::printf("find again: %.3f s\n", find_again);
  return 0;
}

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  QLoggingCategory::setFilterRules(
      "*.debug=false\n*.info=false\novtessal.engine.watcher.local_watcher.info=true\n"
      "ovtessal.engine.watcher.remote_watcher.info=true");
  const QStringList args = app.arguments();
  if (args.contains("--remote"))
    return bench::run_remote_scan(args);
  if (args.contains("--idle"))
    return bench::run_idle(args);
  return bench::run_local_scans(args);
}
