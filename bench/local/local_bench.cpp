// Local client and event watcher figures, each beside a baseline measured in the same run:
//   - compute_digest of a 1 GiB file beside md5sum and sha256sum (ratio = tool time / our time);
//   - get_children_info of a folder of 100,000 entries beside `find DIR -maxdepth 1 -printf`
//     (ratio = our time / find time);
//   - the event watcher seeing 10,000 files created in a watched tree: all reported, none twice.
// Usage: bench_local [--size-mib N] [--entries N] [--files N] [--dir FOLDER]
#include "ovtessal/client/local/fs_watcher.h"
#include "ovtessal/client/local/local_client.h"
#include "ovtessal/core/utils_digest.h"
#include "ovtessal/core/utils_paths.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <set>
#include <unistd.h>

using namespace ovtessal;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs a tool, its output discarded; answers the seconds it took, or -1 when it failed.
double time_tool(const QString &program, const QStringList &arguments, QByteArray *output = nullptr) {
  QProcess process;
  if (!output)
    process.setStandardOutputFile(QProcess::nullDevice());
  const auto start = Clock::now();
  process.start(program, arguments);
  if (!process.waitForFinished(-1) || process.exitCode() != 0)
    return -1;
  const double took = seconds_since(start);
  if (output)
    *output = process.readAllStandardOutput();
  return took;
}

// Best of `runs`: the figure least disturbed by the other work on the machine.
template <typename F> double best_of(int runs, F f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i)
    best = std::min(best, f());
  return best;
}

void bench_digest(const QString &folder, qint64 size_mib) {
  const QString path = folder + "/big.bin";
  {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
      std::printf("digest: cannot create %s\n", qPrintable(path));
      return;
    }
    std::mt19937_64 random(42);
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 i = 0; i < size_mib; ++i) {
      auto *words = reinterpret_cast<quint64 *>(block.data());
      for (int w = 0; w < block.size() / 8; ++w)
        words[w] = random();
      file.write(block);
    }
  }
  // Both sides read from the page cache: one warm-up read first.
  time_tool("cat", {path});
  std::printf("compute_digest on %lld MiB (best of 3)\n", static_cast<long long>(size_mib));
  for (const auto &[algorithm, tool] :
       {std::pair<QString, QString>{"md5", "md5sum"}, {"sha256", "sha256sum"}}) {
    QString ours;
    const double our_time = best_of(3, [&] {
      const auto start = Clock::now();
      ours = utils::compute_digest(path, algorithm);
      return seconds_since(start);
    });
    QByteArray output;
    const double tool_time = best_of(3, [&] { return time_tool(tool, {path}, &output); });
    const bool same = output.startsWith(ours.toLatin1());
    std::printf("  %-7s ours %.3f s (%.0f MiB/s), %s %.3f s: ratio %.2f (target >= 0.9)%s\n",
                qPrintable(algorithm), our_time, size_mib / our_time, qPrintable(tool), tool_time,
                tool_time / our_time, same ? "" : "  DIGESTS DIFFER");
  }
  QFile::remove(path);
}

void bench_listing(const QString &folder, int entries) {
  const QString dir = folder + "/many";
  QDir().mkpath(dir);
  const QByteArray base = QFile::encodeName(dir);
  for (int i = 0; i < entries; ++i) {
    const QByteArray name = base + "/entry-" + QByteArray::number(i) + ".txt";
    const int fd = ::open(name.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (::write(fd, "x", 1) < 0)
        std::printf("write failed\n");
      ::close(fd);
    }
  }
  auto client = get_local_client(folder);
  // Every tenth entry carries a server id, as a synchronized tree would.
  for (int i = 0; i < entries; i += 10)
    client->set_remote_id(QString("many/entry-%1.txt").arg(i),
                          QString("defaultFileSystemItemFactory#default#%1").arg(i));
  size_t listed = 0;
  client->get_children_info("many"); // warm-up
  const double our_time = best_of(3, [&] {
    const auto start = Clock::now();
    listed = client->get_children_info("many").size();
    return seconds_since(start);
  });
  const double find_time = best_of(3, [&] {
    return time_tool("find", {dir, "-maxdepth", "1", "-printf", "%f %s %T@ %y\\n"});
  });
  std::printf("get_children_info on %d entries (best of 3): ours %.3f s (%zu listed), find -maxdepth 1 "
              "-printf %.3f s: "
              "ratio %.2f (target <= 3)\n",
              entries, our_time, listed, find_time, our_time / find_time);
  QDir(dir).removeRecursively();
}

void bench_watcher(const QString &folder, int files) {
  const QString root = folder + "/watched";
  QDir().mkpath(root);
  FsWatcher watcher;
  std::multiset<QString> created;
  QObject receiver;
  QObject::connect(
      &watcher, &FsWatcher::fileSystemEvent, &receiver,
      [&](const FsEvent &event) {
        if (event.type == FsEvent::Type::Created && !event.is_folder)
          created.insert(event.src_path);
      },
      Qt::QueuedConnection);
  int overflows = 0;
  QObject::connect(
      &watcher, &FsWatcher::overflowed, &receiver, [&](const QString &) { ++overflows; },
      Qt::QueuedConnection);
  watcher.watch(root);
  watcher.start();
  const auto start = Clock::now();
  // Spread over a few folders made on the way, so that new folders race their first files.
  for (int i = 0; i < files; ++i) {
    const QString sub = QString("%1/d%2").arg(root).arg(i / 1000);
    if (i % 1000 == 0)
      QDir().mkpath(sub);
    const QByteArray name = QFile::encodeName(QString("%1/f%2").arg(sub).arg(i));
    const int fd = ::open(name.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0)
      ::close(fd);
  }
  QDeadlineTimer deadline(120000);
  auto distinct = [&] { return std::set<QString>(created.begin(), created.end()).size(); };
  while (distinct() < static_cast<size_t>(files) && !deadline.hasExpired() && !overflows)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  const double took = seconds_since(start);
  // Late duplicates would arrive now.
  for (int i = 0; i < 20; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  }
  watcher.stop();
  const size_t unique = distinct();
  std::printf(
      "event watcher: %d files created, %zu reported, %zu reported twice or more, %d overflows, %.3f s: %s\n",
      files, unique, created.size() - unique, overflows, took,
      unique == static_cast<size_t>(files) && created.size() == unique ? "all reported, none twice"
                                                                       : "FAILED");
  QDir(root).removeRecursively();
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  // Released builds log from INFO on; debug lines (one per attribute read) would measure the console.
  if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
    QLoggingCategory::setFilterRules(QStringLiteral("ovtessal.*.debug=false"));
  qint64 size_mib = 1024;
  int entries = 100000;
  int files = 10000;
  QString where;
  const QStringList args = app.arguments();
  for (int i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--size-mib")
      size_mib = args[i + 1].toLongLong();
    else if (args[i] == "--entries")
      entries = args[i + 1].toInt();
    else if (args[i] == "--files")
      files = args[i + 1].toInt();
    else if (args[i] == "--dir")
      where = args[i + 1];
  }
  QTemporaryDir tmp(where.isEmpty() ? QDir::tempPath() + "/bench_local-XXXXXX"
                                    : where + "/bench_local-XXXXXX");
  if (!tmp.isValid()) {
    std::printf("cannot create a temporary folder\n");
    return 1;
  }
  bench_digest(tmp.path(), size_mib);
  bench_listing(tmp.path(), entries);
  bench_watcher(tmp.path(), files);
  return 0;
}
