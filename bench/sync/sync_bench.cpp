// Synchronization figures against the development server on loopback, each beside a baseline
// measured in the same run:
//   - throughput: an initial upload of a tree of small files through the queue manager and its
//     processors, and its initial download into a fresh local folder; baselines: the same
//     remote-client calls made by as many plain threads as there are processors (what the
//     server allows), and by one thread in a row; HTTP requests per file from the server's log;
//   - big: one large file uploaded and downloaded by the processors, beside curl moving the same
//     bytes to and from the same server;
//   - latency: the real client in console mode: a local save until the server holds the new
//     content, and a server change until the local file has it (remote polling every second);
//   - memory: the real client in console mode at rest over a synchronized tree (VmRSS, VmHWM),
//     and again after a restart over that tree.
// Environment: BENCH_PHASES (default "throughput,big,latency,memory"), BENCH_FILES (10000) files
// of 4 KiB in BENCH_FOLDERS (100) folders, BENCH_PROCESSORS (12), BENCH_BIG_MIB (1024),
// BENCH_LATENCY_SAMPLES (9), BENCH_MEMORY_FILES (100000), BENCH_MEMORY_REST (10 seconds at rest before
// the memory is read), BENCH_LOG (any value: engine logs on).
#include "ovtessal/client/engine_transfer_store.h"
#include "ovtessal/client/local/local_client.h"
#include "ovtessal/client/remote_client.h"
#include "ovtessal/core/options.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/engine/processor.h"
#include "ovtessal/engine/queue_manager.h"
#include "ovtessal/engine/queue_manager_interface.h"
#include "tests/support/console_client.h"
#include "tests/support/devserver_harness.h"

#include <QCryptographicHash>
#include <QDirIterator>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

using namespace ovtessal;

namespace {

const QString ENGINE_UID = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString ROOT_PREFIX = QStringLiteral("defaultSyncRootFolderItemFactory#default#");

class BenchEngine : public ProcessorEngine, public QueueEngine {
public:
  QString local_folder() const override { return folder; }
  QString uid() const override { return ENGINE_UID; }
  QueueManagerInterface *queue_manager() const override { return queue; }
  void send_tracker_event(const QString &, const QString &, const QString &) override {}
  void send_metric(const QVariantMap &) override {}
  LocalClientMixin *local() const override { return local_client; }
  Remote *remote() const override { return remote_client; }
  QString download_dir() const override { return downloads; }
  bool use_trash() const override { return false; }
  bool local_rollback() const override { return false; }
  void suspend() override {}
  QString hostname() const override { return "127.0.0.1"; }
  QString remote_user() const override { return "alice"; }
  void set_folder_lock(const QString &) override {}
  void release_folder_lock() override {}
  void remove_filter(const QString &path) override { dao->remove_filter(path); }
  std::shared_ptr<Worker> create_processor(QueueGetter getter, const QString &role) override {
    auto processor = std::make_shared<Processor>(this, dao, std::move(getter), role);
    QObject::connect(processor->worker_thread(), &QThread::started, processor.get(), &Worker::run);
    workers.push_back(processor);
    ++processors_started;
    return processor;
  }
  void cancel_action_on(qint64) override {}
  bool is_paused() const override { return false; }
  bool is_stopped() const override { return false; }

  QString folder, downloads;
  QueueManager *queue = nullptr;
  LocalClientMixin *local_client = nullptr;
  Remote *remote_client = nullptr;
  EngineDAO *dao = nullptr;
  std::vector<std::shared_ptr<Worker>> workers;
  int processors_started = 0;
};

// One engine: database, local folder, remote client and queue manager, with its root bound.
struct Side {
  Side(test_support::DevServerHarness &server, const QString &token, const QString &home,
       const QString &workspace_uid, int processors) {
    QDir().mkpath(home + "/root/.partials");
    engine.folder = home + "/root";
    engine.downloads = home + "/root/.partials";
    dao = std::make_unique<EngineDAO>(home + "/otessal_" + ENGINE_UID + ".db", engine.downloads);
    store = std::make_unique<EngineTransferStore>(*dao);
    Remote::Settings s;
    s.url = server.baseUrl();
    s.user_id = "alice";
    s.device_id = ENGINE_UID;
    s.version = OVTESSAL_VERSION;
    s.token = token;
    s.dao = store.get();
    s.start_metrics = false;
    remote = std::make_unique<Remote>(s);
    local = get_local_client(engine.folder, {}, engine.downloads);
    engine.local_client = local.get();
    engine.remote_client = remote.get();
    engine.dao = dao.get();
    queue = std::make_unique<QueueManager>(&engine, dao.get(), processors);
    engine.queue = queue.get();
    const qint64 id = dao->insert_local_state(local->get_info(""), std::nullopt);
    DocPair root = *dao->get_state_from_id(id);
    remote->register_as_root(workspace_uid);
    const RemoteFileInfo item = remote->get_fs_info(ROOT_PREFIX + workspace_uid);
    dao->update_remote_state(root, item, "/top", {.queue = false});
    root = *dao->get_state_from_id(id);
    dao->synchronize_state(root);
    local->set_remote_id("", item.uid);
  }
  ~Side() {
    queue->shutdown_processors();
    for (auto &worker : engine.workers)
      worker->stop();
    engine.workers.clear();
    queue.reset();
  }
  // Runs the processors until the queues, the processors and the error map are all empty.
  bool run_until_idle() {
    queue->init_processors();
    QDeadlineTimer deadline(1800000);
    while (!(queue->get_overall_size() == 0 && !queue->active() && queue->get_errors_count() == 0)) {
      if (deadline.hasExpired())
        return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      QThread::msleep(2);
    }
    return true;
  }

  BenchEngine engine;
  std::unique_ptr<EngineDAO> dao;
  std::unique_ptr<EngineTransferStore> store;
  std::unique_ptr<Remote> remote;
  std::unique_ptr<LocalClientMixin> local;
  std::unique_ptr<QueueManager> queue;
};

int env_int(const char *name, int fallback) {
  const QByteArray value = qgetenv(name);
  return value.isEmpty() ? fallback : value.toInt();
}

double seconds(const QElapsedTimer &timer) {
  return timer.nsecsElapsed() / 1e9;
}

// The id of the last request the server logged.
qint64 last_request(test_support::DevServerHarness &server) {
  return server.request("GET", "__test__/requests?since=999999999999")
      .json()
      .value("last")
      .toVariant()
      .toLongLong();
}

// The requests logged after `since`, by kind (method and path without identifiers); the server
// keeps the last 20,000 only, so the kinds are the shares of what it still holds.
QMap<QString, int> request_kinds(test_support::DevServerHarness &server, qint64 since) {
  static const QRegularExpression ids("(batchId-[0-9a-f-]+|[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-["
                                      "0-9a-f]{12}|/[0-9]+(?=/|$)|/tessalfiles/.*)");
  QMap<QString, int> kinds;
  for (const QJsonValue &entry : server.requestLog(since)) {
    const QJsonObject e = entry.toObject();
    QString path = e.value("path").toString();
    path.replace(ids, "*");
    kinds[e.value("method").toString() + " " + path] += 1;
  }
  return kinds;
}

void print_requests(test_support::DevServerHarness &server, qint64 since, int files, double secs) {
  const qint64 total = last_request(server) - since;
  std::printf("  %lld requests, %.2f per file, server answered %.0f requests/s\n",
              static_cast<long long>(total), double(total) / files, total / secs);
  const QMap<QString, int> kinds = request_kinds(server, since);
  int seen = 0;
  for (int n : kinds)
    seen += n;
  for (auto it = kinds.cbegin(); it != kinds.cend(); ++it)
    if (it.value() * 100 >= seen)
      std::printf("    %5.1f%%  %s\n", 100.0 * it.value() / std::max(seen, 1), qPrintable(it.key()));
}

// Runs `work(i)` for i in [0, count) on `threads` plain threads; the seconds it took.
double in_parallel(int threads, int count, const std::function<void(int)> &work) {
  std::atomic<int> next{0};
  QElapsedTimer timer;
  timer.start();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (int i = next++; i < count; i = next++)
        work(i);
    });
  for (auto &thread : pool)
    thread.join();
  return seconds(timer);
}

struct Bench {
  test_support::DevServerHarness &server;
  QString token;
  QTemporaryDir &home;
  int processors;
  bool baselines = true;

  QStringList roots; // the workspaces the phases registered as synchronization roots

  QString workspace(const QString &title) {
    const QJsonObject doc = server.control(
        "documents/create",
        {{"as", "alice"}, {"parent", "/default-domain/workspaces"}, {"type", "Workspace"}, {"title", title}});
    roots.append(doc.value("uid").toString());
    return doc.value("uid").toString();
  }

  void throughput(int files, int folders) {
    const QByteArray block(4096, 'x');
    const QString up_uid = workspace("Upload");
    double upload_fps = 0, download_fps = 0;
    double par_up_fps = 0, par_down_fps = 0, one_up_fps = 0, one_down_fps = 0;
    std::printf("throughput: %d files of 4 KiB in %d folders, %d processors\n", files, folders, processors);
    {
      Side side(server, token, home.filePath("up"), up_uid, processors);
      for (int f = 0; f < folders; ++f) {
        const QString folder = QString("folder %1").arg(f);
        QDir().mkpath(side.engine.folder + "/" + folder);
        for (int i = f; i < files; i += folders) {
          QFile file(side.engine.folder + "/" + folder + QString("/file %1.bin").arg(i));
          file.open(QIODevice::WriteOnly);
          QByteArray content = block;
          content.replace(0, 8, QByteArray::number(i).rightJustified(8, '0'));
          file.write(content);
        }
      }
      // What the local watcher's first scan records (not timed: that is the scan's own figure).
      for (int f = 0; f < folders; ++f)
        side.dao->insert_local_state(side.local->get_info(QString("folder %1").arg(f)), QStringLiteral("/"));
      for (int f = 0; f < folders; ++f)
        for (int i = f; i < files; i += folders)
          side.dao->insert_local_state(side.local->get_info(QString("folder %1/file %2.bin").arg(f).arg(i)),
                                       QString("folder %1").arg(f));
      const qint64 since = last_request(server);
      QElapsedTimer timer;
      timer.start();
      if (!side.run_until_idle())
        throw std::runtime_error("upload did not finish");
      const double secs = seconds(timer);
      upload_fps = files / secs;
      std::printf("upload by the processors: %d files in %.2f s (%d processors started), %lld pairs "
                  "synchronized\n",
                  files, secs, side.engine.processors_started,
                  static_cast<long long>(side.dao->get_sync_count()));
      print_requests(server, since, files + folders, secs);

      // Baselines: the same creations by plain threads, then by one thread.
      if (baselines) {
        const RemoteFileInfo target = side.remote->make_folder(ROOT_PREFIX + up_uid, "baseline");
        // Each call sends its own file: uploads in progress are known by their path.
        auto path = [&](int i) {
          return side.engine.folder + QString("/folder %1/file %2.bin").arg(i % folders).arg(i);
        };
        const qint64 base_since = last_request(server);
        const double par = in_parallel(processors, files, [&](int i) {
          side.remote->stream_file(target.uid, path(i), QString("p%1.bin").arg(i));
        });
        par_up_fps = files / par;
        std::printf("upload by %d plain threads: %.2f s\n", processors, par);
        print_requests(server, base_since, files, par);
        const int one = std::max(1, files / 10);
        const double one_secs = in_parallel(
            1, one, [&](int i) { side.remote->stream_file(target.uid, path(i), QString("o%1.bin").arg(i)); });
        one_up_fps = one / one_secs;
      }
    }
    {
      Side side(server, token, home.filePath("down"), up_uid, processors);
      // What the remote watcher's first scan records, level by level (not timed).
      const std::optional<DocPair> root = side.dao->get_state_from_local("");
      const QString root_path = root->remote_parent_path + "/" + root->remote_ref;
      QList<RemoteFileInfo> items;
      int downloaded = 0;
      for (const RemoteFileInfo &folder : side.remote->get_fs_children(ROOT_PREFIX + up_uid)) {
        const QList<RemoteFileInfo> children = side.remote->get_fs_children(folder.uid);
        if (folder.name == "baseline") {
          items = children;
          continue;
        }
        side.dao->insert_remote_state(folder, root_path, folder.name, "");
        for (const RemoteFileInfo &child : children) {
          side.dao->insert_remote_state(child, root_path + "/" + folder.uid, folder.name + "/" + child.name,
                                        folder.name);
          ++downloaded;
        }
      }
      const qint64 since = last_request(server);
      QElapsedTimer timer;
      timer.start();
      if (!side.run_until_idle())
        throw std::runtime_error("download did not finish");
      const double secs = seconds(timer);
      download_fps = downloaded / secs;
      std::printf("download by the processors: %d files in %.2f s (%d processors started)\n", downloaded,
                  secs, side.engine.processors_started);
      print_requests(server, since, downloaded + folders, secs);

      if (baselines) {
        const int count = std::min<int>(files, items.size());
        QDir().mkpath(home.filePath("base"));
        const qint64 base_since = last_request(server);
        // The processors ask for the item before its content (it may have changed since the scan):
        // the same two requests here.
        const double par = in_parallel(processors, count, [&](int i) {
          const RemoteFileInfo &item = items[i];
          side.remote->stream_content(item.uid, home.filePath(QString("base/%1").arg(i)),
                                      home.filePath(QString("base/%1.tmp").arg(i)), item.parent_uid);
        });
        par_down_fps = count / par;
        std::printf("download by %d plain threads: %.2f s\n", processors, par);
        print_requests(server, base_since, count, par);
        const int one = std::max(1, count / 10);
        const double one_secs = in_parallel(1, one, [&](int i) {
          const RemoteFileInfo &item = items[i];
          side.remote->stream_content(item.uid, home.filePath(QString("base/o%1").arg(i)),
                                      home.filePath(QString("base/o%1.tmp").arg(i)), item.parent_uid, item);
        });
        one_down_fps = one / one_secs;
      }
    }
    std::printf("%-28s %11s %14s %11s %10s\n", "", "processors", "plain threads", "one thread", "ratio");
    std::printf("%-28s %11.1f %14.1f %11.1f %10.2f\n", "initial upload (files/s)", upload_fps, par_up_fps,
                one_up_fps, upload_fps / par_up_fps);
    std::printf("%-28s %11.1f %14.1f %11.1f %10.2f\n", "initial download (files/s)", download_fps,
                par_down_fps, one_down_fps, download_fps / par_down_fps);
  }

  // curl with the given arguments; the seconds it ran, negative when it failed.
  double run_curl(const QStringList &arguments, QByteArray *output = nullptr) {
    QProcess curl;
    curl.setProcessChannelMode(QProcess::SeparateChannels);
    QElapsedTimer timer;
    timer.start();
    curl.start("curl",
               QStringList{"-s", "-S", "-f", "-H", "Expect:", "-H", "X-Authentication-Token: " + token} +
                   arguments);
    if (!curl.waitForFinished(-1) || curl.exitCode() != 0) {
      std::fprintf(stderr, "curl: %s\n", curl.readAllStandardError().constData());
      return -1;
    }
    const double secs = seconds(timer);
    if (output)
      *output = curl.readAllStandardOutput();
    return secs;
  }

  // The server's digest of a document's content, empty when there is none (yet).
  QString server_digest(const QString &path) {
    try {
      return server.control("documents/get", {{"doc", path}})
          .value("properties")
          .toObject()
          .value("file:content")
          .toObject()
          .value("digest")
          .toString();
    } catch (const std::exception &) {
      return QString();
    }
  }

  static double median(std::vector<double> values) {
    if (values.empty())
      return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }

  // A workspace registered as the user's synchronization root, and the real client in console
  // mode bound to the server; the local folder of the root once it is there.
  QString start_console(test_support::ConsoleClient &client, const QString &title, const QString &ws_uid,
                        int timeout_ms = 120000) {
    test_support::write_client_configuration(server, 1);
    // Only this phase's root: the client does not synchronize what the other phases left.
    for (const QString &root : roots)
      server.control("sync-roots", {{"as", "alice"}, {"doc", root}, {"enable", false}});
    roots = QStringList{ws_uid};
    server.control("sync-roots", {{"as", "alice"}, {"doc", ws_uid}});
    const auto bind = client.bindServer(server, "alice", "alice-password");
    if (bind.exit_code != 0)
      throw std::runtime_error("bind-server failed: " + bind.output.toStdString());
    client.startConsole({"--delay", "1"});
    // The root's folder is named after its place on the server, ending with its title.
    QString local;
    const bool found = test_support::wait_until(
        [&] {
          for (const QString &name : QDir(client.localFolder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            if (name.endsWith(title))
              local = client.localFolder() + "/" + name;
          return !local.isEmpty();
        },
        timeout_ms);
    if (!found)
      throw std::runtime_error("the root did not reach the local folder: " + client.logTail());
    return local;
  }

  void latency(int samples) {
    std::printf("latency: the client in console mode, remote polling every second, %d samples\n", samples);
    const QJsonObject ws = server.control("documents/create", {{"as", "alice"},
                                                               {"parent", "/default-domain/workspaces"},
                                                               {"type", "Workspace"},
                                                               {"title", "Latency"}});
    const QString ws_path = ws.value("path").toString();
    test_support::ConsoleClient client;
    const QString local = start_console(client, "Latency", ws.value("uid").toString());
    const QString file_path = local + "/saved.txt";
    const QString server_path = ws_path + "/saved.txt";
    auto write_local = [&](const QByteArray &content) {
      QFile file(file_path);
      file.open(QIODevice::WriteOnly | QIODevice::Truncate);
      file.write(content);
    };
    auto md5 = [](const QByteArray &content) {
      return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex());
    };
    write_local("first");
    if (!test_support::wait_until([&] { return server_digest(server_path) == md5("first"); }, 120000))
      throw std::runtime_error("the first file did not reach the server: " + client.logTail());
    std::vector<double> up, down;
    for (int i = 0; i < samples; ++i) {
      const QByteArray content = "local save " + QByteArray::number(i);
      QElapsedTimer timer;
      timer.start();
      write_local(content);
      if (!test_support::wait_until([&] { return server_digest(server_path) == md5(content); }, 60000))
        throw std::runtime_error("a local save did not reach the server: " + client.logTail());
      up.push_back(seconds(timer));
      // Let the client see its own upload come back before the server side changes.
      QThread::msleep(1500);
      const QByteArray remote = "server change " + QByteArray::number(i);
      timer.restart();
      server.control("documents/modify",
                     {{"as", "alice"}, {"doc", server_path}, {"content", QString(remote)}});
      if (!test_support::wait_until(
              [&] {
                QFile file(file_path);
                return file.open(QIODevice::ReadOnly) && file.readAll() == remote;
              },
              60000))
        throw std::runtime_error("a server change did not reach the local file: " + client.logTail());
      down.push_back(seconds(timer));
      QThread::msleep(1500);
    }
    client.stopConsole();
    std::printf("%-40s %8s %8s %8s\n", "", "median", "min", "max");
    std::printf("%-40s %8.2f %8.2f %8.2f\n", "local save -> server content (s)", median(up),
                *std::min_element(up.begin(), up.end()), *std::max_element(up.begin(), up.end()));
    std::printf("%-40s %8.2f %8.2f %8.2f\n", "server change -> local file (s)", median(down),
                *std::min_element(down.begin(), down.end()), *std::max_element(down.begin(), down.end()));
  }

  // VmRSS and VmHWM of a process, in MiB.
  static std::pair<double, double> memory_of(qint64 pid) {
    QFile status(QString("/proc/%1/status").arg(pid));
    double rss = -1, hwm = -1;
    if (status.open(QIODevice::ReadOnly))
      for (const QByteArray &line : status.readAll().split('\n')) {
        const QList<QByteArray> parts = line.simplified().split(' ');
        if (parts.size() >= 2 && parts[0] == "VmRSS:")
          rss = parts[1].toDouble() / 1024;
        if (parts.size() >= 2 && parts[0] == "VmHWM:")
          hwm = parts[1].toDouble() / 1024;
      }
    return {rss, hwm};
  }

  // The console process of a client: the otessal process whose HOME is the client's user home.
  static qint64 console_pid(const test_support::ConsoleClient &client) {
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs)) {
      bool numeric = false;
      const qint64 pid = entry.toLongLong(&numeric);
      if (!numeric)
        continue;
      QFile environ(QString("/proc/%1/environ").arg(pid));
      QFile cmdline(QString("/proc/%1/cmdline").arg(pid));
      if (!environ.open(QIODevice::ReadOnly) || !cmdline.open(QIODevice::ReadOnly))
        continue;
      if (!cmdline.readAll().contains("console"))
        continue;
      if (environ.readAll().split('\0').contains("HOME=" + client.userHome().toUtf8()))
        return pid;
    }
    return -1;
  }

  // Memory of the client at rest over a synchronized tree of `files` files, beside the same
  // client at rest over an empty root.
  void memory(int files) {
    const int folders = std::max(1, files / 1000);
    std::printf("memory: the client in console mode over %d synchronized files in %d folders\n", files,
                folders);
    auto measure = [&](const QString &title, int count) {
      const QJsonObject ws = server.control("documents/create", {{"as", "alice"},
                                                                 {"parent", "/default-domain/workspaces"},
                                                                 {"type", "Workspace"},
                                                                 {"title", title}});
      const QString ws_path = ws.value("path").toString();
      std::vector<QString> folder_paths;
      for (int f = 0; f < (count ? folders : 0); ++f)
        folder_paths.push_back(server
                                   .control("documents/create", {{"as", "alice"},
                                                                 {"parent", ws_path},
                                                                 {"type", "Folder"},
                                                                 {"title", QString("folder %1").arg(f)}})
                                   .value("path")
                                   .toString());
      QElapsedTimer timer;
      timer.start();
      in_parallel(processors, count, [&](int i) {
        server.control("documents/create", {{"as", "alice"},
                                            {"parent", folder_paths[i % folders]},
                                            {"title", QString("file %1.txt").arg(i)},
                                            {"content", QString("content %1").arg(i)}});
      });
      if (count)
        std::printf("  %d documents created on the server in %.1f s\n", count, seconds(timer));
      test_support::ConsoleClient client;
      timer.restart();
      // The first remote scan reads the whole tree before the root's folder appears.
      const QString local = start_console(client, title, ws.value("uid").toString(), 3600000);
      const qint64 pid = console_pid(client);
      auto local_count = [&] {
        int n = 0;
        QDirIterator it(local, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
          it.next();
          ++n;
        }
        return n;
      };
      // Walking the whole tree is not free at 100,000 files and competes with the client for the
      // processors: once a second is enough (the peak is the kernel's own high-water mark).
      QDeadlineTimer deadline(3600000);
      bool done = false;
      int ticks = 0;
      for (int n = 0; !(done = (n = local_count()) >= count) && !deadline.hasExpired(); ++ticks) {
        // Progress, so that a slowing rate shows while it runs.
        if (count && ticks % 60 == 59)
          std::printf("    %6.0f s: %d files, VmRSS %.1f MiB\n", seconds(timer), n, memory_of(pid).first);
        QThread::sleep(1);
      }
      if (!done)
        throw std::runtime_error("the tree did not reach the local folder: " + client.logTail());
      const double secs = seconds(timer);
      // At rest: a few polls of the server with nothing to do.
      QThread::sleep(std::max(1, env_int("BENCH_MEMORY_REST", 10)));
      const auto [rss, hwm] = memory_of(pid);
      client.stopConsole();
      std::printf("  %-10s %7d files synchronized in %6.1f s (%.0f files/s): VmRSS at rest %.1f MiB, VmHWM "
                  "%.1f MiB\n",
                  qPrintable(title), count, secs, count / secs, rss, hwm);
      if (!count)
        return;
      // A restart over the synchronized tree: the local scan reads it all again, the remote side
      // has nothing new.
      QFile log(client.appHome() + "/logs/ovtessal.log");
      const qint64 log_start = log.size();
      timer.restart();
      client.startConsole({"--delay", "1"});
      // Read as it grows, once a second; the marker may straddle two reads.
      qint64 read_to = log_start;
      QByteArray tail;
      const bool scanned = test_support::wait_until(
          [&] {
            QThread::sleep(1);
            if (!log.isOpen() && !log.open(QIODevice::ReadOnly))
              return false;
            log.seek(read_to);
            tail = tail.right(64) + log.readAll();
            read_to = log.pos();
            return tail.contains("Full scan finished");
          },
          3600000);
      if (!scanned)
        throw std::runtime_error("the restarted client did not scan: " + client.logTail());
      const double scan_secs = seconds(timer);
      const qint64 restarted = console_pid(client);
      QThread::sleep(std::max(1, env_int("BENCH_MEMORY_REST", 10)));
      const auto [rss2, hwm2] = memory_of(restarted);
      client.stopConsole();
      std::printf("  %-10s restarted, local scan done in %.1f s: VmRSS at rest %.1f MiB, VmHWM %.1f MiB\n",
                  qPrintable(title), scan_secs, rss2, hwm2);
    };
    measure("Empty", 0);
    measure("Many", files);
  }

  void big(int mib) {
    const qint64 size = qint64(mib) * 1024 * 1024;
    std::printf("big: one file of %d MiB\n", mib);
    const QString uid = workspace("Big");
    double up = 0, down = 0, curl_up = 0, curl_down = 0, curl_md5_down = 0;
    {
      Side side(server, token, home.filePath("big-up"), uid, processors);
      const QString path = side.engine.folder + "/big.bin";
      {
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        QByteArray block(1024 * 1024, 'b');
        for (int i = 0; i < mib; ++i) {
          block.replace(0, 8, QByteArray::number(i).rightJustified(8, '0'));
          file.write(block);
        }
      }
      side.dao->insert_local_state(side.local->get_info("big.bin"), QStringLiteral("/"));
      QElapsedTimer timer;
      timer.start();
      if (!side.run_until_idle() || side.dao->get_sync_count() < 2)
        throw std::runtime_error("big upload did not finish");
      up = seconds(timer);

      QByteArray answer;
      if (run_curl({"-X", "POST", "--data", "", server.apiUrl() + "upload/new/default"}, &answer) < 0)
        throw std::runtime_error("curl could not create a batch");
      const QString batch = QJsonDocument::fromJson(answer).object().value("batchId").toString();
      curl_up = run_curl({"-o", "/dev/null", "-X", "POST", "-H", "Content-Type: application/octet-stream",
                          "-H", "X-File-Name: big.bin", "-H", QString("X-File-Size: %1").arg(size), "-T",
                          path, server.apiUrl() + "upload/" + batch + "/0"});
      if (curl_up < 0)
        throw std::runtime_error("curl could not upload");
    }
    {
      Side side(server, token, home.filePath("big-down"), uid, processors);
      const std::optional<DocPair> root = side.dao->get_state_from_local("");
      RemoteFileInfo item;
      for (const RemoteFileInfo &child : side.remote->get_fs_children(ROOT_PREFIX + uid))
        if (child.name == "big.bin")
          item = child;
      if (!item.download_url)
        throw std::runtime_error("the big file is not on the server");
      side.dao->insert_remote_state(item, root->remote_parent_path + "/" + root->remote_ref, item.name, "");
      QElapsedTimer timer;
      timer.start();
      if (!side.run_until_idle() || QFileInfo(side.engine.folder + "/big.bin").size() != size)
        throw std::runtime_error("big download did not finish");
      down = seconds(timer);
      curl_down = run_curl({"-o", home.filePath("big-curl.bin"), server.baseUrl() + *item.download_url});
      if (curl_down < 0)
        throw std::runtime_error("curl could not download");
      QFile::remove(home.filePath("big-curl.bin"));
      curl_md5_down = curl_into_md5sum(server.baseUrl() + *item.download_url, *item.digest);
      if (curl_md5_down < 0)
        throw std::runtime_error("curl | md5sum could not download");
    }
    const double mb = size / 1e6;
    std::printf("%-28s %11s %14s %10s\n", "", "processors", "curl", "ratio");
    std::printf("%-28s %11.1f %14.1f %10.2f\n", "big upload (MB/s)", mb / up, mb / curl_up, curl_up / up);
    std::printf("%-28s %11.1f %14.1f %10.2f\n", "big download (MB/s)", mb / down, mb / curl_down,
                curl_down / down);
    std::printf("%-28s %11.1f %14.1f %10.2f\n", "  beside curl | md5sum", mb / down, mb / curl_md5_down,
                curl_md5_down / down);
  }

  // curl writing the body into md5sum, as a download checked while it arrives; the seconds it
  // ran, negative when it failed or the digest differs.
  double curl_into_md5sum(const QString &url, const QString &digest) {
    QProcess curl, md5sum;
    curl.setStandardOutputProcess(&md5sum);
    QElapsedTimer timer;
    timer.start();
    md5sum.start("md5sum", QStringList{});
    curl.start("curl", QStringList{"-s", "-S", "-f", "-H", "X-Authentication-Token: " + token, url});
    const bool ran = curl.waitForFinished(-1) && curl.exitCode() == 0 && md5sum.waitForFinished(-1) &&
                     md5sum.exitCode() == 0;
    const double secs = seconds(timer);
    const QByteArray out = md5sum.readAllStandardOutput();
    if (!ran || out.left(32) != digest.toLatin1()) {
      std::fprintf(stderr, "curl | md5sum: %s %s\n", curl.readAllStandardError().constData(),
                   out.constData());
      return -1;
    }
    return secs;
  }
};

} // namespace

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  QCoreApplication app(argc, argv);
  QLoggingCategory::setFilterRules(
      qEnvironmentVariableIsSet("BENCH_LOG") ? "" : "*.debug=false\n*.info=false\novtessal.*.warning=false");
  Options::reset();
  const QStringList phases =
      QString::fromUtf8(qgetenv("BENCH_PHASES").isEmpty() ? "throughput,big,latency,memory"
                                                          : qgetenv("BENCH_PHASES"))
          .split(',');
  test_support::DevServerHarness server;
  QTemporaryDir home;
  Bench bench{server, server.token("alice", "alice-password", ENGINE_UID),
              home,   env_int("BENCH_PROCESSORS", 12),
              true,   {}};
  bench.baselines = env_int("BENCH_BASELINES", 1) != 0;
  try {
    if (phases.contains("throughput"))
      bench.throughput(env_int("BENCH_FILES", 10000), std::max(1, env_int("BENCH_FOLDERS", 100)));
    if (phases.contains("big"))
      bench.big(env_int("BENCH_BIG_MIB", 1024));
    if (phases.contains("latency"))
      bench.latency(env_int("BENCH_LATENCY_SAMPLES", 9));
    if (phases.contains("memory"))
      bench.memory(env_int("BENCH_MEMORY_FILES", 100000));
  } catch (const std::exception &error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
