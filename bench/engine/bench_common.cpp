/*
 * Gives the engine benchmarks their measuring helpers and their test setup. A BenchServer starts
 * the development server and fills it with a tree, parents before children because each creation
 * needs the uid returned for its parent. A BenchEngine then takes a token from that running server
 * and ties a local database and remote client to it, so the server object has to be built first
 * and outlive it.
 */
#include "bench/engine/bench_common.h"

#include "ovtessal/core/options.h"
#include "ovtessal/dao/sqlite.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace ovtessal;

namespace bench {

QString argument(const QStringList &args, const QString &name, const QString &fallback) {
  const int at = args.indexOf(name);
  // A name given as the last argument has no value after it and yields the fallback.
  return at >= 0 && at + 1 < args.size() ? args.at(at + 1) : fallback;
}

qint64 status_kib(const char *field) {
  QFile status("/proc/self/status");
  if (!status.open(QIODevice::ReadOnly))
    return -1;
  for (const QByteArray &line : status.readAll().split('\n'))
    if (line.startsWith(field))
      return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
  return -1;
}

void reset_peak() {
  QFile refs("/proc/self/clear_refs");
  if (refs.open(QIODevice::WriteOnly))
    refs.write("5");
}

qint64 loop_until(const std::function<bool()> &done) {
  QElapsedTimer gap;
  qint64 max_gap = 0;
  QTimer tick;
  // The tick also wakes the waiting loop, so a flag set by another thread that posts no event is
  // still noticed at the next timeout.
  tick.setInterval(1);
  QObject::connect(&tick, &QTimer::timeout, [&] { max_gap = std::max(max_gap, gap.restart()); });
  gap.start();
  tick.start();
  // Waits for each tick as an application's loop waits for its events. (The overload with a
  // time limit never waits: it would spin a whole core beside what is measured.)
  while (!done())
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  tick.stop();
  return max_gap;
}

namespace {

constexpr int CREATORS = 12;

// Runs `make(i)` for i in [0, count) on several threads; raises when one failed.
void in_parallel(int count, const std::function<void(int)> &make) {
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < CREATORS; ++t) {
    threads.emplace_back([&] {
      // The shared counter hands each index to one thread only; after a failure the remaining
      // indexes are never started.
      for (int i = next++; i < count && !failed; i = next++) {
        // An exception leaving a thread's function would terminate the process, so it becomes a
        // flag that the calling thread raises after the joins.
        try {
          make(i);
        } catch (const std::exception &error) {
          std::fprintf(stderr, "creation failed: %s\n", error.what());
          failed = true;
        }
      }
    });
  }
  for (std::thread &thread : threads)
    thread.join();
  if (failed)
    throw std::runtime_error("the tree could not be created");
}

} // namespace

BenchServer::BenchServer(const QString &data_dir, int tops, int subs, int files) {
  QDir().mkpath(data_dir);
  test_support::DevServerHarness::Options options;
  options.data_dir = data_dir;
  server_ = std::make_unique<test_support::DevServerHarness>(options);
  // The workspace itself is not counted: 100 tops, 100 subs and 9 files give 100 * (1 + 100 * 10)
  // = 100100.
  items_ = qint64(tops) * (1 + qint64(subs) * (1 + files));
  const QString marker = data_dir + "/bench-tree.json";
  const QByteArray shape =
      QByteArray::number(tops) + " " + QByteArray::number(subs) + " " + QByteArray::number(files);
  QFile existing(marker);
  // Only an identical shape skips the creation, and creation_seconds_ then stays 0.
  if (existing.open(QIODevice::ReadOnly) && existing.readAll() == shape)
    return;

  const auto create = [this](const QString &parent, const QString &type, const QString &title,
                             const QString &content = QString()) {
    QJsonObject body{{"as", "bob"}, {"parent", parent}, {"type", type}, {"title", title}};
    if (!content.isNull())
      body.insert("content", content);
    const QJsonObject doc = server_->control("documents/create", body);
    const QString uid = doc.value("uid").toString();
    if (uid.isEmpty())
      throw std::runtime_error(QJsonDocument(doc).toJson(QJsonDocument::Compact).toStdString());
    return uid;
  };
  std::printf("Creating %lld items on the development server\n", static_cast<long long>(items_));
  std::fflush(stdout);
  const auto start = Clock::now();
  const QString ws = create("/default-domain/workspaces", "Workspace", "Bench");
  server_->control("sync-roots", {{"as", "alice"}, {"doc", ws}});
  std::vector<QString> top_uids(static_cast<size_t>(tops));
  for (int t = 0; t < tops; ++t)
    top_uids[size_t(t)] = create(ws, "Folder", QString("d%1").arg(t));
  // Sized beforehand so that each thread writes its own slot and the vector never reallocates.
  std::vector<QString> sub_uids(static_cast<size_t>(tops) * static_cast<size_t>(subs));
  in_parallel(tops * subs, [&](int i) {
    sub_uids[size_t(i)] = create(top_uids[size_t(i / subs)], "Folder", QString("f%1").arg(i));
  });
  in_parallel(tops * subs * files, [&](int i) {
    // With 9 files per folder, i = 20 goes to sub folder 2 as file2.txt with the content "20".
    create(sub_uids[size_t(i / files)], "File", QString("file%1.txt").arg(i % files), QString::number(i));
  });
  creation_seconds_ = seconds_since(start);
  std::printf("created in %.1f s\n", creation_seconds_);
  // Written last, so a creation that threw leaves no marker for its shape.
  QFile out(marker);
  if (out.open(QIODevice::WriteOnly))
    out.write(shape);
}

BenchEngine::BenchEngine(BenchServer &server, const QString &root, const QString &home) {
  const QString token = server.harness().token("alice", "alice-password", engine_test::UID);
  if (token.isEmpty())
    throw std::runtime_error("no token for alice");
  engine_test::open_test_engine(root, home, dao, engine);
  store = std::make_unique<EngineTransferStore>(*dao);
  remote = engine_test::make_remote(server.harness().baseUrl(), token, store.get());
  // The engine gets a plain pointer; it is declared after the client in BenchEngine and so is
  // destroyed before it.
  engine->remote_client = remote.get();
  // A database that already has its root pair keeps its binding.
  if (dao->get_state_from_local(QString()))
    return;
  // The root pair, bound to the server's top-level folder.
  engine_test::bind_root_to_server(*dao, *engine, *remote);
}

} // namespace bench
