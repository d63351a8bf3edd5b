// Files per second through the queue manager and its processors against the development server:
// an initial upload of a tree of small files and its initial download into a fresh local folder,
// beside a baseline in the same run: one thread making the same remote-client calls in a row.
// Sizes: BENCH_FILES (default 2000) files of 4 KiB in BENCH_FOLDERS (default 20) folders.
#include "ovtessal/client/engine_transfer_store.h"
#include "ovtessal/client/local/local_client.h"
#include "ovtessal/client/remote_client.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/engine/processor.h"
#include "ovtessal/engine/queue_manager.h"
#include "ovtessal/options.h"
#include "tests/support/devserver_harness.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QThread>

#include <cstdio>
#include <memory>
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
  Worker *create_processor(QueueGetter getter, const QString &role) override {
    auto processor = std::make_unique<Processor>(this, dao, std::move(getter), role);
    QObject::connect(processor->worker_thread(), &QThread::started, processor.get(), &Worker::run);
    workers.push_back(std::move(processor));
    return workers.back().get();
  }
  void cancel_action_on(qint64) override {}
  bool is_paused() const override { return false; }
  bool is_stopped() const override { return false; }

  QString folder, downloads;
  QueueManager *queue = nullptr;
  LocalClientMixin *local_client = nullptr;
  Remote *remote_client = nullptr;
  EngineDAO *dao = nullptr;
  std::vector<std::unique_ptr<Worker>> workers;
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
    dao->update_remote_state(root, item, "/top", true, false);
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
  bool run_until_idle() {
    queue->init_processors();
    QDeadlineTimer deadline(600000);
    while (!(queue->get_overall_size() == 0 && !queue->active() && queue->get_errors_count() == 0)) {
      if (deadline.hasExpired())
        return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      QThread::msleep(5);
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

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  QLoggingCategory::setFilterRules(qEnvironmentVariableIsSet("BENCH_LOG") ? "" : "*.debug=false\n*.info=false\novtessal.*.warning=false");
  Options::reset();
  const int files = env_int("BENCH_FILES", 2000);
  const int folders = std::max(1, env_int("BENCH_FOLDERS", 20));
  const int processors = env_int("BENCH_PROCESSORS", 12);
  const QByteArray block(4096, 'x');

  test_support::DevServerHarness server;
  const QString token = server.token("alice", "alice-password", ENGINE_UID);
  QTemporaryDir home;

  auto workspace = [&](const QString &title) {
    const QJsonObject doc = server.control(
        "documents/create",
        {{"as", "alice"}, {"parent", "/default-domain/workspaces"}, {"type", "Workspace"}, {"title", title}});
    return doc.value("uid").toString();
  };

  // Upload through the processors.
  const QString up_uid = workspace("Upload");
  double upload_fps = 0, download_fps = 0, baseline_up_fps = 0, baseline_down_fps = 0;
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
    QElapsedTimer timer;
    timer.start();
    for (int f = 0; f < folders; ++f)
      side.dao->insert_local_state(side.local->get_info(QString("folder %1").arg(f)), QStringLiteral("/"));
    for (int f = 0; f < folders; ++f)
      for (int i = f; i < files; i += folders)
        side.dao->insert_local_state(side.local->get_info(QString("folder %1/file %2.bin").arg(f).arg(i)),
                                     QString("folder %1").arg(f));
    if (!side.run_until_idle()) {
      std::fprintf(stderr, "upload did not finish\n");
      return 1;
    }
    upload_fps = files / (timer.nsecsElapsed() / 1e9);
    const qint64 synced = side.dao->get_sync_count();
    std::printf("upload: %d files in %.2f s, %lld pairs synchronized\n", files, timer.nsecsElapsed() / 1e9,
                static_cast<long long>(synced));

    // Baseline: the same number of new documents created by one thread in a row.
    const RemoteFileInfo target = side.remote->make_folder(ROOT_PREFIX + up_uid, "baseline");
    const QString path = side.engine.folder + "/folder 0/file 0.bin";
    timer.restart();
    for (int i = 0; i < files; ++i)
      side.remote->stream_file(target.uid, path, QString("b%1.bin").arg(i));
    baseline_up_fps = files / (timer.nsecsElapsed() / 1e9);
  }

  // Download of the same tree into a fresh folder through the processors.
  {
    Side side(server, token, home.filePath("down"), up_uid, processors);
    QElapsedTimer timer;
    timer.start();
    // What the remote watcher's first scan records, level by level.
    QList<RemoteFileInfo> level = side.remote->get_fs_children(ROOT_PREFIX + up_uid);
    const std::optional<DocPair> root = side.dao->get_state_from_local("");
    int downloaded = 0;
    for (const RemoteFileInfo &folder : level) {
      if (folder.name == "baseline")
        continue;
      side.dao->insert_remote_state(folder, root->remote_parent_path + "/" + root->remote_ref, folder.name,
                                    "");
      for (const RemoteFileInfo &child : side.remote->get_fs_children(folder.uid)) {
        side.dao->insert_remote_state(child,
                                      root->remote_parent_path + "/" + root->remote_ref + "/" + folder.uid,
                                      folder.name + "/" + child.name, folder.name);
        ++downloaded;
      }
    }
    if (!side.run_until_idle()) {
      std::fprintf(stderr, "download did not finish\n");
      return 1;
    }
    download_fps = downloaded / (timer.nsecsElapsed() / 1e9);
    std::printf("download: %d files in %.2f s\n", downloaded, timer.nsecsElapsed() / 1e9);

    // Baseline: the same files fetched by one thread in a row.
    QList<RemoteFileInfo> items;
    for (const RemoteFileInfo &folder : side.remote->get_fs_children(ROOT_PREFIX + up_uid))
      if (folder.name != "baseline")
        items += side.remote->get_fs_children(folder.uid);
    timer.restart();
    int n = 0;
    for (const RemoteFileInfo &item : items) {
      side.remote->stream_content(item.uid, home.filePath(QString("base_%1").arg(n)),
                                  home.filePath(QString("base_%1.tmp").arg(n)), item.parent_uid, item);
      ++n;
    }
    baseline_down_fps = items.size() / (timer.nsecsElapsed() / 1e9);
  }

  std::printf("%-30s %12s %12s %8s\n", "", "processors", "one thread", "ratio");
  std::printf("%-30s %12.1f %12.1f %8.2f\n", "initial upload (files/s)", upload_fps, baseline_up_fps,
              upload_fps / baseline_up_fps);
  std::printf("%-30s %12.1f %12.1f %8.2f\n", "initial download (files/s)", download_fps, baseline_down_fps,
              download_fps / baseline_down_fps);
  return 0;
}
