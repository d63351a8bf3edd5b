// The engine at rest: a generated tree recorded by a first local scan, every pair then marked
// synchronized (as the processors would have left it) and the remote side polled on the
// development server. Both watchers run again as after a restart (local events, remote polls
// every 30 seconds) while nothing changes, and the process CPU time is measured over a minute.
// The baseline is the target itself: 1 % of one core.
#include "bench/engine/bench_common.h"

#include "ovtessal/dao/sqlite.h"
#include "ovtessal/engine/watcher/local_watcher.h"
#include "ovtessal/engine/watcher/remote_watcher.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <sys/resource.h>

using namespace ovtessal;

namespace bench {

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void make_tree(const QString &root, int files, int folders) {
  const int per_folder = std::max(1, files / std::max(1, folders));
  int made = 0;
  for (int f = 0; f < folders && made < files; ++f) {
    const QString folder = QString("%1/d%2/f%3").arg(root).arg(f / 100).arg(f);
    QDir().mkpath(folder);
    for (int i = 0; i < per_folder && made < files; ++i, ++made) {
      QFile file(QString("%1/file%2.txt").arg(folder).arg(i));
      if (file.open(QIODevice::WriteOnly))
        file.write(QByteArray::number(made));
    }
  }
}

} // namespace

int run_idle(const QStringList &args) {
  const int files = argument(args, "--files", "100000").toInt();
  const int folders = argument(args, "--folders", "10000").toInt();
  const int seconds = argument(args, "--seconds", "60").toInt();
  QTemporaryDir tmp(QDir::tempPath() + "/bench_idle-XXXXXX");
  // A server without any document below the synchronization root: the polls find no change.
  BenchServer server(tmp.path() + "/server", 0, 0, 0);
  const QString root = tmp.path() + "/root";
  BenchEngine bench(server, root, tmp.path() + "/home");
  std::printf("Creating %d files in %d folders below %s\n", files, folders, qPrintable(root));
  make_tree(root, files, folders);

  // The first scan records the tree; then every pair is what a finished synchronization leaves.
  {
    LocalWatcher first(bench.engine.get(), bench.dao.get());
    QObject::connect(first.worker_thread(), &QThread::started, &first, &Worker::run, Qt::DirectConnection);
    std::atomic<bool> scanned{false};
    QObject::connect(
        &first, &LocalWatcher::localScanFinished, &first, [&scanned] { scanned = true; },
        Qt::DirectConnection);
    first.start();
    loop_until([&scanned] { return scanned.load(); });
    first.stop();
  }
  {
    sqlite::Connection c(bench.dao->db());
    const QString root_ref = bench.dao->get_state_from_local(QString())->remote_ref;
    c.execute("UPDATE States SET remote_ref = 'bench#' || id, remote_name = local_name, "
              "remote_digest = local_digest, local_state = ?, remote_state = ?, pair_state = ? "
              "WHERE local_path != '/'",
              {QString(to_text(LocalState::Synchronized)), QString(to_text(RemoteState::Synchronized)),
               QString(to_text(PairState::Synchronized))});
    c.execute("UPDATE States SET remote_parent_ref = coalesce((SELECT p.remote_ref FROM States p WHERE "
              "p.local_path = States.local_parent_path), ?) WHERE local_path != '/'",
              {root_ref});
  }
  const qint64 synchronized =
      bench.dao->get_count() - bench.dao->get_count(EngineDAO::CountCondition::ToSynchronize);
  // The server tree counts as scanned: the remote watcher only polls.
  bench.dao->update_config("remote_last_full_scan",
                           QDateTime::currentDateTimeUtc().toString("yyyy-MM-dd HH:mm:ss"));

  LocalWatcher local(bench.engine.get(), bench.dao.get());
  RemoteWatcher remote(bench.engine.get(), bench.dao.get(), 30);
  QObject::connect(local.worker_thread(), &QThread::started, &local, &Worker::run, Qt::DirectConnection);
  QObject::connect(remote.worker_thread(), &QThread::started, &remote, &Worker::run, Qt::DirectConnection);
  std::atomic<bool> local_ready{false};
  std::atomic<int> polls{0};
  QObject::connect(
      &local, &LocalWatcher::localScanFinished, &local, [&local_ready] { local_ready = true; },
      Qt::DirectConnection);
  QObject::connect(
      &remote, &RemoteWatcher::initiate, &remote, [&polls] { ++polls; }, Qt::DirectConnection);
  QObject::connect(
      &remote, &RemoteWatcher::updated, &remote, [&polls] { ++polls; }, Qt::DirectConnection);
  const auto start = Clock::now();
  local.start();
  loop_until([&local_ready] { return local_ready.load(); });
  const double local_scan = seconds_since(start);
  remote.start();
  loop_until([&polls] { return polls.load() > 0; });
  std::printf("%lld synchronized pairs; watchers ready: local scan %.2f s, first remote poll after %.2f s\n",
              static_cast<long long>(synchronized), local_scan, seconds_since(start));
  // The watcher's own work after its scan (file-manager states) is over before the minute starts.
  QThread::sleep(2);

  // At rest: the main loop waits for events, the watchers do what they do when nothing happens.
  // The server's synchronization root comes with the first poll, as a creation no processor
  // takes here (the bench runs none): it is what the rest starts from, not a change of it.
  const qint64 pending_before = bench.dao->get_count(EngineDAO::CountCondition::ToSynchronize);
  const int polls_before = polls.load();
  const double cpu_before = cpu_seconds();
  const auto rest = Clock::now();
  std::atomic<bool> over{false};
  QTimer::singleShot(seconds * 1000, [&over] { over = true; });
  while (!over.load())
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  const double wall = seconds_since(rest);
  const double cpu = cpu_seconds() - cpu_before;
  local.stop();
  remote.stop();
  const qint64 changed = bench.dao->get_count(EngineDAO::CountCondition::ToSynchronize);
  std::printf("idle over %.1f s: %.3f s of CPU, %.2f %% of a core (target under 1 %%), %d remote polls, "
              "%lld pairs to synchronize afterwards (%lld before the rest)\n",
              wall, cpu, 100.0 * cpu / wall, polls.load() - polls_before, static_cast<long long>(changed),
              static_cast<long long>(pending_before));
  // Which pairs: beyond the server's root, each one is a fault to look at.
  sqlite::Connection c(bench.dao->db());
  for (const sqlite::Row &row :
       c.query("SELECT id, local_path, local_state, remote_state, pair_state, remote_ref FROM States WHERE "
               "pair_state NOT IN ('synchronized', 'unsynchronized') LIMIT 5"))
    std::printf("  pair %s '%s': local %s, remote %s, pair %s, remote ref '%s'\n",
                qPrintable(row.value(0).toString()), qPrintable(row.value(1).toString()),
                qPrintable(row.value(2).toString()), qPrintable(row.value(3).toString()),
                qPrintable(row.value(4).toString()), qPrintable(row.value(5).toString()));
  return 0;
}

} // namespace bench
