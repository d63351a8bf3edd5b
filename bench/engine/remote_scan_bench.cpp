// The remote watcher's first full scan of a tree on the development server into a new engine
// database, with the largest gap of a 1 ms timer on the main event loop meanwhile. The baseline
// beside it: one scroll through the same tree with the same client, nothing recorded.
#include "bench/engine/bench_common.h"

#include "ovtessal/engine/watcher/remote_watcher.h"

#include <QDir>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <ctime>

using namespace ovtessal;

namespace bench {

int run_remote_scan(const QStringList &args) {
  const int tops = argument(args, "--tops", "100").toInt();
  const int subs = argument(args, "--subs", "100").toInt();
  const int files = argument(args, "--files-per-folder", "9").toInt();
  const QString server_data = argument(args, "--server-data");
  const bool baseline_only = args.contains("--baseline-only");
  // The baseline's page size (the watcher asks 500 items a page).
  const int page = argument(args, "--page", "500").toInt();
  QTemporaryDir tmp(QDir::tempPath() + "/bench_remote-XXXXXX");
  BenchServer server(server_data.isEmpty() ? tmp.path() + "/server" : server_data, tops, subs, files);
  BenchEngine bench(server, tmp.path() + "/root", tmp.path() + "/home");

  // Baseline: the same descendants scrolled by the same client, in batches of 500.
  const QString ws_ref = [&] {
    for (const RemoteFileInfo &child :
         bench.remote->get_fs_children(bench.dao->get_state_from_local(QString())->remote_ref))
      if (child.name.endsWith("Bench"))
        return child.uid;
    return QString();
  }();
  if (ws_ref.isEmpty()) {
    std::fprintf(stderr, "the workspace is not a synchronization root of alice\n");
    return 1;
  }
  const auto scroll_start = Clock::now();
  qint64 scrolled = 0;
  QString scroll_id;
  for (;;) {
    Remote::Descendants batch = bench.remote->scroll_descendants(ws_ref, scroll_id, page);
    scroll_id = batch.scroll_id;
    if (batch.descendants.isEmpty())
      break;
    scrolled += batch.descendants.size();
  }
  const double scroll_seconds = seconds_since(scroll_start);
  std::printf("scroll of %lld descendants alone, %d a page: %.3f s (%.0f items/s)\n",
              static_cast<long long>(scrolled), page, scroll_seconds, scrolled / scroll_seconds);

  if (baseline_only)
    return 0;
  RemoteWatcher watcher(bench.engine.get(), bench.dao.get(), 30);
  QObject::connect(watcher.worker_thread(), &QThread::started, &watcher, &Worker::run, Qt::DirectConnection);
  std::atomic<bool> done{false};
  // Processor time of the watcher's thread at the end of the scan: a figure that the other work
  // on a shared machine disturbs less than the elapsed time.
  std::atomic<double> watcher_cpu{0};
  QObject::connect(
      &watcher, &RemoteWatcher::remoteScanFinished, &watcher,
      [&done, &watcher_cpu] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        watcher_cpu = double(now.tv_sec) + double(now.tv_nsec) / 1e9;
        done = true;
      },
      Qt::DirectConnection);
  const qint64 rss_before = status_kib("VmRSS:");
  reset_peak();
  const auto start = Clock::now();
  watcher.start();
  const qint64 gap = loop_until([&done] { return done.load(); });
  const double took = seconds_since(start);
  // The peak while the scan ran, above the process before it (the page cache of the scan, the
  // pages fetched ahead, the log's memory buffer).
  const qint64 peak_above = status_kib("VmHWM:") - rss_before;
  watcher.stop();
  const qint64 pairs = bench.dao->get_count();
  std::printf(
      "remote full scan: %.3f s, %.0f items/s, %lld pairs, %.2f x the scroll alone, largest main-loop "
      "gap %lld ms, processor time of the watcher's thread %.2f s, peak memory +%.1f MiB\n",
      took, scrolled / took, static_cast<long long>(pairs), took / scroll_seconds,
      static_cast<long long>(gap), watcher_cpu.load(), peak_above / 1024.0);
  return pairs >= scrolled ? 0 : 1;
}

} // namespace bench
