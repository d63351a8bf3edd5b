/*
 * Builds a working sync setup around one development server and drives it from a test. SetUp fills
 * the raw pointers of the engine from objects the fixture owns, binds the local root to a new
 * workspace, and leaves the queue idle. A test then changes either side, inserts the matching
 * pair, and calls run_until_idle, which starts the processors that the queue obtains through
 * create_processor. TearDown stops those workers before it destroys what they use.
 */
#include "tests/integration/sync/sync_fixture.h"

#include "ovtessal/core/options.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QThread>

namespace ovtessal::sync_test {

namespace {
// The token, the remote client's device id, the database file name and the soft lock cleanup share
// this value, so they refer to the same engine.
const QString ENGINE_UID = QStringLiteral("0123456789abcdef0123456789abcdef");
}

void TestEngine::set_folder_lock(const QString &path) {
  // Waits until no file processor works below the folder.
  QDeadlineTimer deadline(20000);
  // Without a queue manager this returns at once. After 20 seconds it returns even if a processor
  // is still busy, and the caller isn't told.
  while (queue_manager_ && queue_manager_->has_file_processors_on(path) && !deadline.hasExpired())
    QThread::msleep(20);
}

// The worker thread isn't started here; its started signal is only wired to run. The returned
// pointer is also kept in workers_, so stop_all can reach each processor later.
std::shared_ptr<Worker> TestEngine::create_processor(QueueGetter getter, const QString &role) {
  auto processor = std::make_shared<Processor>(this, dao_, std::move(getter), role);
  QObject::connect(processor->worker_thread(), &QThread::started, processor.get(), &Worker::run);
  // A direct connection runs the lambda in the emitting thread, so the name is recorded before the
  // emit returns, with no event loop needed.
  QObject::connect(
      processor.get(), &Processor::newReadonly, processor.get(),
      [this](const QString &name, const QString &) { readonly_names.append(name); }, Qt::DirectConnection);
  QObject::connect(
      processor.get(), &Processor::newLocked, processor.get(),
      [this](const QString &name, const QString &, const QString &) { locked_names.append(name); },
      Qt::DirectConnection);
  QMutexLocker locker(&workers_mutex_);
  workers_.push_back(processor);
  return processor;
}

void TestEngine::stop_all() {
  QMutexLocker locker(&workers_mutex_);
  for (auto &worker : workers_)
    worker->stop();
  workers_.clear();
}

void SyncFixture::SetUp() {
  Options::reset();
  Behavior::reset();
  ASSERT_TRUE(home.isValid());
  server = std::make_unique<test_support::DevServerHarness>();
  token = server->token("alice", "alice-password", ENGINE_UID);
  ASSERT_FALSE(token.isEmpty());
  root_folder = home.filePath("Orvane Tessal");
  ASSERT_TRUE(QDir().mkpath(root_folder));
  engine.download_dir_ = root_folder + "/.partials";
  ASSERT_TRUE(QDir().mkpath(engine.download_dir_));
  dao = std::make_unique<EngineDAO>(home.filePath("otessal_" + ENGINE_UID + ".db"), engine.download_dir_);
  store = std::make_unique<EngineTransferStore>(*dao);
  Remote::Settings s;
  s.url = server->baseUrl();
  s.user_id = "alice";
  s.device_id = ENGINE_UID;
  s.version = OVTESSAL_VERSION;
  s.token = token;
  s.dao = store.get();
  s.timeout = 20;
  s.start_metrics = false;
  // The callback looks up on_download_chunk at each call, so a test can set it after SetUp has
  // built the client.
  s.download_callback = [this] {
    if (on_download_chunk)
      on_download_chunk();
  };
  remote = std::make_unique<Remote>(s);
  local = get_local_client(root_folder, {}, engine.download_dir_);
  engine.local_folder_ = root_folder;
  engine.uid_ = ENGINE_UID;
  engine.local_ = local.get();
  engine.remote_ = remote.get();
  engine.dao_ = dao.get();
  queue = std::make_unique<QueueManager>(&engine, dao.get(), 4);
  engine.queue_manager_ = queue.get();

  const QJsonObject workspace = create_folder("/default-domain/workspaces", "Sync Root");
  workspace_uid = workspace.value("uid").toString();
  workspace_path = workspace.value("path").toString();
  ASSERT_FALSE(workspace_uid.isEmpty());

  // The local root bound to the workspace, as the watchers leave it after their first scan.
  const qint64 id = dao->insert_local_state(local->get_info(""), std::nullopt);
  root = pair(id);
  ASSERT_TRUE(remote->register_as_root(workspace_uid));
  // The root item has its own id prefix, different from the one fs_id() builds for ordinary
  // documents.
  const RemoteFileInfo item =
      remote->get_fs_info("defaultSyncRootFolderItemFactory#default#" + workspace_uid);
  dao->update_remote_state(root, item, QStringLiteral("/top"), {.queue = false});
  // Pairs are held by value, so the row is read again after a database update; synchronize_state
  // then gets the current row.
  root = pair(id);
  ASSERT_TRUE(dao->synchronize_state(root));
  local->set_remote_id("", item.uid);
  root = pair(id);
  ASSERT_EQ(root.remote_ref, item.uid);
}

// GoogleTest also calls this when an ASSERT ends SetUp early, so the queue may be null. Owners go
// in reverse order of construction: the queue and remote client hold pointers into the store and
// database, and the store refers to the database.
void SyncFixture::TearDown() {
  if (queue)
    queue->shutdown_processors();
  engine.stop_all();
  Processor::clear_soft_locks(ENGINE_UID);
  queue.reset();
  engine.queue_manager_ = nullptr;
  remote.reset();
  store.reset();
  dao.reset();
  server.reset();
  Options::reset();
  Behavior::reset();
}

// The condition is tested before the deadline, so one that already holds succeeds even with a zero
// timeout. Processing events here lets queued signals reach the test thread.
bool SyncFixture::wait_for(const std::function<bool()> &condition, int timeout_ms) {
  QDeadlineTimer deadline(timeout_ms);
  while (!condition()) {
    if (deadline.hasExpired())
      return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  }
  return true;
}

// A pair that stays in error keeps the error count above zero, so the result is false after the
// timeout.
bool SyncFixture::run_until_idle(int timeout_ms) {
  queue->init_processors();
  QCoreApplication::processEvents();
  // Short postponements (a pair in use, a path held by another processor) are waited out too.
  return wait_for(
      [&] { return queue->get_overall_size() == 0 && !queue->active() && queue->get_errors_count() == 0; },
      timeout_ms);
}

QJsonObject SyncFixture::control(const QString &path, const QJsonObject &body) {
  // Works on a copy, and a caller that supplies "as" keeps its own user.
  QJsonObject with_user = body;
  if (!with_user.contains("as"))
    with_user["as"] = "alice";
  return server->control(path, with_user);
}

QJsonObject SyncFixture::create_doc(const QString &parent_path, const QString &title,
                                    const QByteArray &content) {
  // JSON strings can't carry arbitrary bytes, hence base64: "abc" is sent as "YWJj".
  return control("documents/create", {{"parent", parent_path},
                                      {"title", title},
                                      {"contentBase64", QString::fromLatin1(content.toBase64())}});
}

QJsonObject SyncFixture::create_folder(const QString &parent_path, const QString &title) {
  // The type depends on an exact path match: SetUp's "Sync Root" becomes a Workspace, while a
  // child of that workspace becomes a Folder.
  return control("documents/create",
                 {{"parent", parent_path},
                  {"type", parent_path == "/default-domain/workspaces" ? "Workspace" : "Folder"},
                  {"title", title}});
}

QJsonObject SyncFixture::server_doc(const QString &uid_or_path) {
  return control("documents/get", {{"doc", uid_or_path}});
}

QByteArray SyncFixture::server_content(const QString &uid) {
  return remote->get_blob(uid);
}

// Creates missing parent folders and replaces existing content. The file is closed on return, so
// the data is flushed by then.
QString SyncFixture::write_local(const QString &ref, const QByteArray &content) {
  const QString path = local->abspath(ref);
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(content);
  return path;
}

// An unreadable or missing file gives the same empty result as an empty file.
QByteArray SyncFixture::read_local(const QString &ref) const {
  QFile file(local->abspath(ref));
  if (!file.open(QIODevice::ReadOnly))
    return {};
  return file.readAll();
}

qint64 SyncFixture::new_local_pair(const QString &ref) {
  const FileInfo info = local->get_info(ref);
  const QString parent = parent_ref(ref);
  return dao->insert_local_state(info, parent.isEmpty() ? QStringLiteral("/") : parent);
}

// The parent's row must exist already, so insert pairs from the top down. Its local path wins over
// parent_local_path, which serves only after the check has failed. A parent with remote path
// "/top" and ref "R" gives "/top/R".
qint64 SyncFixture::new_remote_pair(const QString &uid, const QString &parent_local_path) {
  const RemoteFileInfo info = remote->get_fs_info(fs_id(uid));
  const std::optional<DocPair> parent = dao->get_normal_state_from_remote(info.parent_uid);
  EXPECT_TRUE(parent.has_value()) << "no parent pair for " << uid.toStdString();
  const QString parent_path = parent ? parent->local_path : parent_local_path;
  const QString remote_parent_path =
      parent ? parent->remote_parent_path + "/" + parent->remote_ref : QString();
  return dao->insert_remote_state(info, remote_parent_path, join_ref(parent_path, info.name), parent_path);
}

// A missing row records a failure but doesn't stop the test, since ASSERT macros can't be used in
// a function that returns a value; the caller gets a default pair.
DocPair SyncFixture::pair(qint64 id) const {
  std::optional<DocPair> found = dao->get_state_from_id(id);
  EXPECT_TRUE(found.has_value()) << "no pair " << id;
  return found.value_or(DocPair{});
}

// Unlike pair(), absence is a normal answer here, so tests can check that a row is gone.
std::optional<DocPair> SyncFixture::pair_at(const QString &ref) const {
  return dao->get_state_from_local(ref);
}

QString SyncFixture::md5(const QByteArray &bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

} // namespace ovtessal::sync_test
