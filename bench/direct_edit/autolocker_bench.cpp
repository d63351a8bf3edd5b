// Auto-locker figures, each beside a baseline measured in the same run:
//   - one listing of every process's open files (what a poll reads) with extra processes holding
//     many descriptors, beside `find /proc/[0-9]*/fd -type l -printf '%l\n'` (ratio = our time /
//     find time; the target is at most 1.5);
//   - the processor time of the auto-locker at rest over some seconds (target: under 1 % of a core).
// Usage: bench_direct_edit [--processes N] [--descriptors N] [--rest-seconds N]
//        bench_direct_edit --link ... (see link_bench.cpp)
#include "ovtessal/dao/manager_dao.h"
#include "ovtessal/direct_edit/autolocker.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

using namespace ovtessal;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <typename F> double median_of(int runs, F f) {
  std::vector<double> figures;
  for (int i = 0; i < runs; ++i)
    figures.push_back(f());
  std::sort(figures.begin(), figures.end());
  return figures[figures.size() / 2];
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

} // namespace

int link_bench_main(const QStringList &args);

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  QLoggingCategory::setFilterRules("*.debug=false\n*.info=false");
  if (app.arguments().contains("--link"))
    return link_bench_main(app.arguments());
  int processes = 500;
  int descriptors = 80;
  int rest_seconds = 10;
  const QStringList args = app.arguments();
  for (int i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--processes")
      processes = args[i + 1].toInt();
    else if (args[i] == "--descriptors")
      descriptors = args[i + 1].toInt();
    else if (args[i] == "--rest-seconds")
      rest_seconds = args[i + 1].toInt();
  }

  QTemporaryDir tmp;
  const QString held = tmp.filePath("held.txt");
  QFile(held).open(QIODevice::WriteOnly);
  // Each extra process opens `descriptors` descriptors on one file, then sleeps; all are killed at
  // the end (and sleep at most five minutes on their own).
  std::vector<std::unique_ptr<QProcess>> holders;
  QString opens;
  for (int fd = 3; fd < 3 + descriptors; ++fd)
    opens += QString("exec %1<\"$0\"; ").arg(fd);
  for (int i = 0; i < processes; ++i) {
    auto process = std::make_unique<QProcess>();
    process->start("bash", {"-c", opens + "sleep 300", held});
    holders.push_back(std::move(process));
  }
  for (auto &process : holders)
    process->waitForStarted();
  QThread::msleep(1000);

  ProcOpenFiles source;
  long seen = 0;
  const double ours = median_of(9, [&] {
    seen = 0;
    const auto start = Clock::now();
    source.list([&](qint64, const QString &) { ++seen; });
    return seconds_since(start);
  });
  const double baseline = median_of(9, [&] {
    QProcess find;
    find.setStandardOutputFile(QProcess::nullDevice());
    const auto start = Clock::now();
    find.start("bash", {"-c", "find /proc/[0-9]*/fd -type l -printf '%l\\n' 2>/dev/null; true"});
    find.waitForFinished(-1);
    return seconds_since(start);
  });
  std::printf(
      "open files listing: %ld descriptors, %.1f ms; find baseline %.1f ms; ratio %.2f (target <= 1.5)\n",
      seen, ours * 1000, baseline * 1000, ours / baseline);

  for (auto &process : holders)
    process->kill();
  for (auto &process : holders)
    process->waitForFinished();

  {
    ManagerDAO dao(tmp.filePath("manager.db"));
    QDir().mkpath(tmp.filePath("edit"));
    ProcessAutoLockerWorker worker(30, dao, tmp.filePath("edit"));
    worker.start();
    QThread::msleep(500);
    const double cpu_start = thread_cpu_seconds();
    const auto start = Clock::now();
    QThread::sleep(static_cast<unsigned long>(rest_seconds));
    const double share = (thread_cpu_seconds() - cpu_start) / seconds_since(start);
    worker.stop();
    std::printf("at rest: %.3f %% of a core over %d s (whole process; target < 1 %%)\n", share * 100,
                rest_seconds);
  }
  return 0;
}
