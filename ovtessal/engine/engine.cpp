/*
 * Runs one account that ties a local folder to a server user. Construction opens the database,
 * binds or loads the account and wires the workers. A start launches the local watcher; its
 * finished scan starts the remote watcher, whose first poll opens the queue that processors work
 * through. Clients call back into suspend_client() while they work, and it turns a pause, a stop
 * or a folder lock into an exception on the working thread. Account fields are read and written
 * under mutex_ and the processor list under workers_mutex_, while the state flags are atomics.
 */
#include "ovtessal/engine/engine.h"

#include "orvane/errors.h"
#include "ovtessal/auth/authentication.h"
#include "ovtessal/client/engine_transfer_store.h"
#include "ovtessal/client/local/local_client.h"
#include "ovtessal/client/remote_client.h"
#include "ovtessal/core/activity.h"
#include "ovtessal/core/constants.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/local_path.h"
#include "ovtessal/core/options.h"
#include "ovtessal/core/utils_paths.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/dao/sqlite.h"
#include "ovtessal/engine/engine_deletion.h"
#include "ovtessal/engine/tracker.h"
#include "ovtessal/engine/watcher/local_watcher.h"
#include "ovtessal/engine/watcher/remote_watcher.h"
#include "ovtessal/metrics/custom_poll_metrics.h"

#include "orvane/client.h"
#include "orvane/documents.h"
#include "orvane/http.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHostInfo>
#include <QLoggingCategory>
#include <QMetaMethod>
#include <QThread>
#include <QUrl>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.engine.engine")

// Seconds the HTTPS probe of a loaded account may take before the engine keeps HTTP.
constexpr int HTTPS_PROBE_TIMEOUT = 10;

// Free bytes the databases' and the local folder's disks need before an engine suspended for a
// full disk resumes: enough for the write-ahead log and a backup to go through again.
constexpr quint64 NO_SPACE_RESUME_MARGIN = 4 * 1024 * 1024;

// The activity records cross threads in queued signals.
const int sync_activity_type = qRegisterMetaType<ovtessal::SyncActivity>("ovtessal::SyncActivity");
} // namespace

// What the processors see of the engine.
class Engine::ProcessorSide : public ProcessorEngine {
public:
  // Passes each call on to the engine, so processors depend on the ProcessorEngine interface
  // instead of on Engine itself. It holds a plain reference: the engine owns this object and ends
  // its processors before its members go.
  explicit ProcessorSide(Engine &engine) : engine_(engine) {}
  QString local_folder() const override { return engine_.local_folder(); }
  QString uid() const override { return engine_.uid(); }
  QueueManagerInterface *queue_manager() const override { return engine_.queue_manager(); }
  void send_tracker_event(const QString &c, const QString &a, const QString &l) override {
    engine_.send_tracker_event(c, a, l);
  }
  void send_metric(const QVariantMap &metrics) override { engine_.send_metric(metrics); }
  LocalClientMixin *local() const override { return &engine_.local(); }
  Remote *remote() const override { return engine_.remote(); }
  QString download_dir() const override { return engine_.download_dir(); }
  bool use_trash() const override { return engine_.local().can_use_trash(); }
  bool local_rollback() const override { return false; }
  // Called from a processor's thread, this is posted to the engine's thread and returns at once.
  // Engine::suspend() then touches the timers, queue and workers from one place.
  void suspend() override {
    QMetaObject::invokeMethod(&engine_, [e = &engine_] { e->suspend(); });
  }
  QString hostname() const override { return engine_.hostname(); }
  QString remote_user() const override { return engine_.remote_user(); }
  void set_folder_lock(const QString &path) override { engine_.set_folder_lock(path); }
  void release_folder_lock() override { engine_.release_folder_lock(); }
  void remove_filter(const QString &path) override { engine_.remove_filter(path); }
  void direct_transfer_error(const QString &path) override { Q_EMIT engine_.directTranferError(path); }
  void handle_session_status(const std::optional<Session> &session) override {
    engine_.handle_session_status(session);
  }
  void direct_transfer_stats(bool folderish, qint64 size) override {
    engine_.manager_.direct_transfer_stats(folderish, size);
  }
  void send_sync_status(const DocPair &pair, const QString &abs_path) override {
    engine_.send_sync_status(pair, abs_path);
  }
  // No value means there is no local watcher, or that the watcher reports no thread.
  std::optional<quint64> local_watcher_thread() const override {
    const LocalWatcher *watcher = engine_.local_watcher();
    return watcher ? watcher->thread_id() : std::nullopt;
  }

private:
  Engine &engine_;
};

// With a binder a new account is bound and written to the database; without one the stored account
// is loaded. The steps depend on each other: the download folder's path goes into the local client
// and the database object, and both are needed by bind() and load_config().
Engine::Engine(EngineHost &manager, const EngineDef &definition, const std::optional<Binder> &binder,
               int processors, QObject *parent)
    : EngineInterface(parent), manager_(manager), definition_(definition), processors_(processors),
      sync_statuses_(std::make_unique<SyncStatusQueue>(manager.osi())) {
  // Queued because the signal can be emitted in the middle of this constructor (load_config()
  // without a token) or of start() (check_root() refused by the server). stop() then runs from the
  // event loop, after those calls have returned, and the started state is tested at that moment.
  connect(
      this, &Engine::invalidAuthentication, this,
      [this] {
        if (is_started())
          stop();
      },
      Qt::QueuedConnection);
  // In debug mode the engine begins paused. start() does not clear the flag, so suspend_client()
  // goes on interrupting client work until resume() is called.
  pause_ = Options::debug();
  compute_download_dir();
  // The callback ignores the path it gets; what matters is that suspend_client() may throw through
  // the local client and so end the operation under way.
  local_ = get_local_client(
      definition_.local_folder, [this](const QString &) { suspend_client(); }, download_dir_);
  dao_ = std::make_unique<EngineDAO>(manager_.get_engine_db(uid()), download_dir_);
  store_ = std::make_unique<EngineTransferStore>(*dao_);
  try {
    // bind() writes the account to the database and load_config() reads it back, so a new account
    // and a stored one reach the same state by the same route.
    if (binder)
      bind(*binder);
    load_config();
    if (!binder) {
      // Before the folder's check: a database that lost its account (damaged, no backup) says so,
      // instead of finding the folder bound to an account it no longer knows.
      if (server_url().isEmpty())
        throw EngineInitError(definition_.name);
      if (Feature::synchronization && !Options::nofscheck())
        setup_local_folder();
      if (Options::is_frozen())
        try_https_upgrade();
      // Without a token there is no client: remote_ stays null, which is why the methods that talk
      // to the server test it first.
      if (!token().empty())
        init_remote();
    }
  } catch (...) {
    // A failed bind leaves nothing: a token obtained for it is given back, its download folder
    // goes (a loaded account keeps the one holding its partial downloads).
    if (binder && remote_ && !token().empty())
      remote_->revoke_token();
    // Released before the database, since the client holds a pointer to the transfer store over it
    // and a token listener that writes to it.
    remote_.reset();
    dao_->dispose();
    if (binder && !download_dir_.isEmpty())
      QDir(download_dir_).removeRecursively();
    throw;
  }
  const QString csv_dir = QDir(manager_.home()).filePath("csv");
  if (QFileInfo(csv_dir).isDir()) {
    qCDebug(lc).noquote() << QString("Cleaning CSV folder %1").arg(csv_dir);
    // The *.tmp files are leftovers of exports that were not finished; hidden ones are listed too.
    // Files with another suffix stay.
    for (const QString &name : QDir(csv_dir).entryList({"*.tmp"}, QDir::Files | QDir::Hidden))
      QFile::remove(QDir(csv_dir).filePath(name));
  } else {
    qCDebug(lc).noquote() << QString("Creating CSV folder %1").arg(csv_dir);
    utils::make_private_folder(csv_dir);
  }

  // Has to exist before the queue manager asks for a processor, because create_processor() hands
  // this pointer to each one.
  processor_side_ = std::make_unique<ProcessorSide>(*this);
  queue_manager_ = new QueueManager(this, dao_.get(), Options::debug() ? 2 : processors_, this);
  connect(queue_manager_, &QueueManager::newItem, this, &Engine::check_sync_start);
  connect(queue_manager_, &QueueManager::newItem, this, &Engine::newQueueItem);
  connect(queue_manager_, &QueueManager::newErrorGiveUp, this, &Engine::newError);
  // Two ways to open the queue. Without synchronization the processors start with the engine; with
  // it, they wait for the remote watcher's first poll. The connection is kept so that
  // start_synchronization() can undo it when the feature is turned on later.
  if (!Feature::synchronization)
    processors_on_start_ =
        connect(this, &EngineInterface::started, queue_manager_, &QueueManager::init_processors);
  else
    create_watchers();
  connect(dao_.get(), &EngineDAO::newConflict, this, [this](qint64 id) { conflict_resolver(id); });
  // Processors forward this signal from their own threads, and no_space_left() emits it too. The
  // queued connection makes the suspension run on the engine's thread, after the emitter has moved
  // on.
  connect(this, &Engine::noSpaceLeftOnDevice, this, &Engine::suspend_for_no_space, Qt::QueuedConnection);
  no_space_timer_ = new QTimer(this);
  // Each tick tests both disks and resumes when neither is short. The holds are released before
  // the engine resumes; if that throws, the timer has not been stopped yet and the next tick tries
  // again.
  connect(no_space_timer_, &QTimer::timeout, this, [this] {
    try {
      const QStringList folders{local_folder(), manager_.home()};
      for (const QString &folder : folders) {
        const auto [used, free] = utils::disk_space(folder);
        // A result of 0 used and 0 free is read as an unknown disk and does not block the resume.
        // With 3 MiB free, 3145728 is below the margin of 4194304, so the tick ends and the engine
        // stays suspended.
        if ((used || free) && free < NO_SPACE_RESUME_MARGIN)
          return;
      }
      dao_->release_failed_holds();
      no_space_timer_->stop();
      no_space_ = false;
      qCInfo(lc).noquote() << QString("Engine %1: disk space is free again, resuming").arg(uid());
      resume();
      Q_EMIT diskSpaceBack();
    } catch (const std::exception &error) {
      qCWarning(lc).noquote() << "Cannot resume after a full disk:" << error.what();
    }
  });
  set_root_icon();
}

// Tears down in dependency order: the engine is stopped, then processors, watchers, queue manager
// and client go, and the database they use is closed last.
Engine::~Engine() {
  // Nothing is torn down while plannings_ is above zero. The wait has no time limit, so a count
  // that does not come back down would hold the destructor here.
  while (plannings_.load() > 0)
    QThread::msleep(5);
  if (!stopped_.load()) {
    // An exception leaving a destructor would terminate the program, so a failing stop is logged
    // and the teardown goes on.
    try {
      stop();
    } catch (const std::exception &error) {
      qCCritical(lc).noquote() << QString("Engine %1 did not stop cleanly: %2").arg(uid(), error.what());
    }
  }
  for (const auto &processor : processors())
    processor->stop(STOP_WAIT_MS);
  // The list is swapped out under the lock and emptied outside it. The destructors wait for their
  // threads, and such a thread may be in suspend_client() asking for workers_mutex_; holding it
  // here would block both.
  std::vector<std::shared_ptr<Worker>> ending;
  {
    QMutexLocker locker(&workers_mutex_);
    ending.swap(processors_list_);
  }
  // Each worker's destructor waits until its thread is over.
  ending.clear();
  local_watcher_.reset();
  remote_watcher_.reset();
  // The queue manager is a child of this object, but QObject would delete its children only after
  // the engine's own members were gone. Deleting it here puts it ahead of the database it uses.
  delete queue_manager_;
  queue_manager_ = nullptr;
  remote_.reset();
  if (dao_)
    dao_->dispose();
}

// Returns a copy made under the lock, since set_local_folder() can replace the path while workers
// read it.
QString Engine::local_folder() const {
  QMutexLocker locker(&mutex_);
  return definition_.local_folder;
}

void Engine::create_watchers() {
  // QThread::started is emitted in the new thread, and the direct connection makes run() execute
  // there. A queued one would run it in the thread the watcher object belongs to.
  remote_watcher_ = std::make_unique<RemoteWatcher>(this, dao_.get());
  connect(remote_watcher_->worker_thread(), &QThread::started, remote_watcher_.get(), &Worker::run,
          Qt::DirectConnection);
  // A first poll that ends as the engine stops must not open the queues again.
  connect(
      remote_watcher_.get(), &RemoteWatcher::initiate, queue_manager_,
      [this] {
        if (!stopped_.load())
          queue_manager_->init_processors();
      },
      Qt::QueuedConnection);
  // Queued, so the queue is shut down on the queue manager's thread, in turn with the initiate
  // handler above, instead of on the watcher's thread.
  connect(remote_watcher_.get(), &RemoteWatcher::remoteWatcherStopped, queue_manager_,
          &QueueManager::shutdown_processors, Qt::QueuedConnection);
  connect(remote_watcher_.get(), &RemoteWatcher::updated, this, &Engine::check_sync_end,
          Qt::QueuedConnection);
  // Direct, so scan_pair() runs in the thread that emits scanPair and has returned before the
  // emission does.
  connect(this, &Engine::scanPair, remote_watcher_.get(), &RemoteWatcher::scan_pair, Qt::DirectConnection);
  connect_local_watcher();
}

// Kept apart from create_watchers() because a change of local folder replaces just this watcher
// and leaves the remote one with its scan position.
void Engine::connect_local_watcher() {
  local_watcher_ = std::make_unique<LocalWatcher>(this, dao_.get());
  connect(local_watcher_->worker_thread(), &QThread::started, local_watcher_.get(), &Worker::run,
          Qt::DirectConnection);
  // The remote watcher polls only once the first local scan is done.
  connect(
      local_watcher_.get(), &LocalWatcher::localScanFinished, this,
      [this] {
        // The signal is queued, so the engine may have been stopped since it was sent, and a later
        // scan can send it again while the remote watcher already runs. Both cases are dropped
        // here.
        if (remote_watcher_ && !stopped_.load() && !remote_watcher_->worker_thread()->isRunning())
          remote_watcher_->start();
      },
      Qt::QueuedConnection);
  connect(local_watcher_.get(), &LocalWatcher::rootDeleted, this, &Engine::rootDeleted);
  connect(local_watcher_.get(), &LocalWatcher::rootMoved, this, &Engine::rootMoved);
  connect(local_watcher_.get(), &LocalWatcher::docDeleted, this, &Engine::docDeleted);
  connect(local_watcher_.get(), &LocalWatcher::fileAlreadyExists, this, &Engine::fileAlreadyExists);
}

// Binding and account configuration

void Engine::bind(const Binder &binder) {
  // Goes through fields, folder check, token, database and root in that order. The account is
  // written to the database after the folder and credentials have passed, so a throw from either
  // leaves no stored account behind.
  const bool check_credentials = !binder.no_check;
  const bool check_fs = !(Options::nofscheck() || binder.no_fscheck);
  QString url = binder.url;
  if (url.isEmpty())
    throw ValueError(QString("Invalid url: %1").arg(url));
  // The slash lets other code append paths directly, as get_metadata_url() does. It also gives the
  // URL one spelling: check_fs() compares it as plain text with the one stored on the folder.
  if (!url.endsWith('/'))
    url += '/';
  // A token arrives as a map of fields or as a plain string. An invalid or null value leaves it
  // empty, which makes the code below ask the server for one.
  Token given;
  if (binder.token.type() == QVariant::Map)
    given = Token(QJsonObject::fromVariantMap(binder.token.toMap()));
  else if (binder.token.isValid() && !binder.token.isNull())
    given = Token(binder.token.toString());
  {
    QMutexLocker locker(&mutex_);
    server_url_ = url;
    hostname_ = QUrl(url).host();
    remote_user_ = binder.username;
    if (!given.empty())
      token_ = given;
    // Decided before a token is requested, so it tells a bind that came with a token from one made
    // with a password, even though both end up holding a token.
    web_authentication_ = !token_.empty();
  }

  if (check_fs && Feature::synchronization)
    setup_local_folder();
  // When the check is skipped no client is created here, so check_root() at the end prepares the
  // folder but records no root.
  if (check_credentials) {
    init_remote(binder.password);
    if (token().empty()) {
      const Token obtained = remote_->request_token();
      {
        QMutexLocker locker(&mutex_);
        token_ = obtained;
      }
      // A password that yields no token was not checked: an answer but not a token's.
      if (obtained.empty() && !binder.password.isEmpty())
        throw orvane::BadResponse("The server answered the token request without a token");
      // No password and no token: the client could not log in, so it is dropped and the account is
      // stored without one.
      if (obtained.empty())
        remote_.reset();
      else
        remote_->update_token(obtained);
    }
  }
  dao_->update_config("web_authentication", web_authentication_ ? 1 : 0);
  dao_->update_config("server_url", url);
  dao_->update_config("remote_user", binder.username);
  save_token(token());
  check_root();
}

void Engine::load_config() {
  // Read first, then published at once: worker threads never see a half-loaded account.
  const bool web_authentication = dao_->get_config("web_authentication", 0).toInt() != 0;
  const QString url = dao_->get_config("server_url").toString();
  const QString wui = dao_->get_config("ui", "web").toString();
  const QString force_ui = dao_->get_config("force_ui").toString();
  const QString user = dao_->get_config("remote_user").toString();
  // User and URL are read before the token because the key it was stored under derives from both.
  const Token stored = load_token(*dao_, user, url, manager_.home());
  {
    QMutexLocker locker(&mutex_);
    web_authentication_ = web_authentication;
    server_url_ = url;
    hostname_ = QUrl(url).host();
    wui_ = wui;
    force_ui_ = force_ui;
    remote_user_ = user;
    token_ = stored;
  }
  // Logged as expected, at information level. The signal it raises is handled later from the event
  // loop, so loading goes on and the account can be given a new token.
  if (stored.empty())
    set_invalid_credentials(true, "found no token in engine configuration", true);
}

void Engine::save_token(const Token &token) {
  // Called from worker threads too (a renewed OAuth2 token).
  QString user;
  QString url;
  {
    // The lock covers just the copy of two fields; the database write below runs without it, so
    // other threads are not held up by disk access.
    QMutexLocker locker(&mutex_);
    user = remote_user_;
    url = server_url_;
  }
  ::ovtessal::save_token(*dao_, token, user, url, manager_.home());
}

QString Engine::server_url() const {
  QMutexLocker locker(&mutex_);
  return server_url_;
}

QString Engine::remote_user() const {
  QMutexLocker locker(&mutex_);
  return remote_user_;
}

QString Engine::hostname() const {
  QMutexLocker locker(&mutex_);
  return hostname_;
}

Token Engine::token() const {
  QMutexLocker locker(&mutex_);
  return token_;
}

// Builds a new client from the current account fields. They are copied, so later changes must be
// passed on, as update_token() and set_proxy() do. The old client is released once the new one has
// been made.
void Engine::init_remote(const QString &password) {
  Remote::Settings s;
  s.url = server_url();
  s.user_id = remote_user();
  s.device_id = manager_.device_id();
  s.version = QStringLiteral(OVTESSAL_VERSION);
  s.password = password;
  s.timeout = static_cast<int>(Options::handshake_timeout());
  s.token = token();
  // Every token obtained or renewed (a refreshed OAuth2 map) is kept, so a restart keeps the session.
  s.token_listener = [this](const Token &renewed) {
    {
      // The lock ends with this block because save_token() takes the same mutex to read the user
      // and URL.
      QMutexLocker locker(&mutex_);
      token_ = renewed;
    }
    save_token(renewed);
  };
  // These carry the engine's state into transfers: suspend_client() throws when a transfer must
  // not go on, on the thread that runs it.
  s.download_callback = [this] { suspend_client(); };
  s.upload_callback = [this] { suspend_client(); };
  s.dao = store_.get();
  const std::shared_ptr<ManagerProxy> proxy = manager_.proxy();
  // The lambda shares ownership of the proxy object, so it stays valid for as long as the client
  // keeps the settings.
  if (proxy)
    s.proxy = [proxy](const QString &url) { return proxy->settings(url); };
  const AuthContext context = AuthContext::from_options();
  s.verify = context.verify;
  s.cert = context.cert;
  remote_ = std::make_unique<Remote>(s);
}

// Makes sure the folder exists and can carry the engine's markers. If it cannot, a folder created
// by this call is removed again, while one that was already there is left untouched.
void Engine::setup_local_folder() {
  const QString folder = local_folder();
  bool created = false;
  if (!QFileInfo(folder).isDir()) {
    if (!QDir().mkpath(folder))
      throw OSError(QString("Cannot create the local folder %1").arg(folder));
    created = true;
  }
  try {
    check_fs(created);
  } catch (const MissingXattrSupport &) {
    if (created) {
      // Full owner rights are set first, since a directory without write permission would refuse
      // the removal of its entries.
      QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
      QDir(folder).removeRecursively();
    }
    throw;
  }
}

// Tries a full round trip of a custom attribute on the root: write, read back, remove, read as
// empty. The result is true when each step gave what was expected; an exception on the way counts
// as no support. A missing folder is also announced with rootDeleted.
bool Engine::check_fs_marker() {
  const QString folder = local_folder();
  if (!QFileInfo(folder).isDir()) {
    Q_EMIT rootDeleted();
    return false;
  }
  try {
    local_->set_remote_id(QString(), QString::fromLatin1(FS_TEST_VALUE), FS_TEST_NAME);
    if (local_->get_remote_id(QString(), FS_TEST_NAME) != QString::fromLatin1(FS_TEST_VALUE))
      return false;
    local_->remove_remote_id(QString(), FS_TEST_NAME);
    return local_->get_remote_id(QString(), FS_TEST_NAME).isEmpty();
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << QString("File-system check failed on %1: %2").arg(folder, error.what());
    return false;
  }
}

void Engine::check_fs(bool) {
  if (!check_fs_marker())
    throw MissingXattrSupport(local_folder());
  // The identity is written by check_root() as URL, user, device and engine uid joined by '|'.
  // Just the first two are compared: with "U|ann|dev1|e1" stored, the same URL and user pass from
  // device dev2, while user "bob" is refused. An empty identity means the folder is not bound yet.
  const QString root_id = local_->get_root_id();
  if (root_id.isEmpty())
    return;
  const QStringList fields = root_id.split('|');
  const QString url = fields.value(0);
  const QString user = fields.value(1);
  if (url != server_url() || user != remote_user())
    throw RootAlreadyBindWithDifferentAccount(user, url);
}

// Records the pair for the local root and marks the folder as belonging to this account. Once the
// database has a state for "/" it returns at once, so start() can call it each time.
void Engine::check_root() {
  if (!Feature::synchronization)
    return;
  if (dao_->get_state_from_local("/"))
    return;
  const QString folder = local_folder();
  // The root is left read-only at the end of this method, so a folder that was bound before has to
  // be opened before its identity can be written.
  if (QFileInfo(folder).isDir())
    local_->unset_readonly(QString());
  else
    QDir().mkpath(folder);
  if (!remote_)
    return;
  try {
    bool usable = false;
    try {
      // Tells two failures apart: a user who may not call the operations at all, and a server that
      // does not offer them. Each has its own exception, so the caller can say which one it is.
      usable = remote_->client().can_use("OrvaneTessal.GetTopLevelFolder");
    } catch (const orvane::Forbidden &) {
      qCWarning(lc).noquote() << "Current user was not allowed to access 'OrvaneTessal.*' operations";
      throw AddonForbiddenError();
    }
    if (!usable)
      throw AddonNotInstalledError();
    // The local side is inserted first to get a row id, then the remote side is added to that row.
    // The row is read again before synchronize_state(), because the copy in hand predates
    // update_remote_state().
    const qint64 id = dao_->insert_local_state(local_->get_info(QString()), std::nullopt);
    DocPair root = dao_->get_state_from_id(id).value();
    QJsonObject top_item = remote_->get_filesystem_root_info();
    top_item.insert("parentId", QString());
    const RemoteFileInfo top = RemoteFileInfo::from_dict(top_item);
    dao_->update_remote_state(root, top, QString(), {.versioned = false});
    // The order of these fields is a stored format: check_fs() reads the first two and
    // try_https_upgrade() rewrites the first. Changing it would make folders already bound look
    // like another account's.
    local_->set_root_id(QStringList{server_url(), remote_user(), manager_.device_id(), uid()}.join('|'));
    local_->set_remote_id(QString(), top.uid);
    root = dao_->get_state_from_id(id).value();
    dao_->synchronize_state(root);
  } catch (const orvane::Unauthorized &) {
    // Refused credentials do not fail the caller: the engine is flagged and the method ends before
    // the folder is registered.
    set_invalid_credentials(true, "the server refused the credentials");
    return;
  }
  set_root_icon();
  manager_.osi().register_folder_link(folder);
  // Comes last, because the identity and the icon above have to be written while the folder is
  // writable.
  local_->set_readonly(QString());
}

void Engine::set_root_icon() {
  if (!Options::is_frozen())
    return;
  try {
    // An icon already in place is kept, which also saves opening and closing the read-only root at
    // each construction.
    if (local_->has_folder_icon(QString()))
      return;
#if defined(Q_OS_WIN)
    const QString name = QStringLiteral("folder_windows.ico");
#elif defined(Q_OS_MACOS)
    const QString name = QStringLiteral("folder_mac.dat");
#else
    const QString name = QStringLiteral("emblem.svg");
#endif
    const QString icon = utils::find_icon(name);
    if (!QFileInfo(icon).isFile()) {
      qCCritical(lc).noquote() << QString("Missing icon from the package: %1").arg(icon);
      return;
    }
    local_->unset_readonly(QString());
    // The inner try keeps a failing icon from skipping the line that makes the root read-only
    // again.
    try {
      local_->set_folder_icon(QString(), icon);
    } catch (const std::exception &error) {
      qCWarning(lc).noquote() << "Icon folder cannot be set" << error.what();
    }
    local_->set_readonly(QString());
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << "Icon folder cannot be set" << error.what();
  }
}

// Moves an account stored with another scheme to HTTPS if the server answers there. The
// constructor runs it before init_remote(), so the client is built with the new URL. A failed
// probe changes nothing.
void Engine::try_https_upgrade() {
  const QString previous = server_url();
  const QUrl url(previous);
  if (url.scheme() == "https") {
    send_tracker_event("server", "protocol", "https");
    return;
  }
  QUrl secure(url);
  // Only the scheme changes: a path or an explicit port in the URL is kept, so the probe goes to
  // that same port.
  secure.setScheme("https");
  const QString probe = secure.toString();
  try {
    orvane::HttpSession session;
    orvane::Request request;
    request.url = probe;
    request.timeout = HTTPS_PROBE_TIMEOUT;
    const AuthContext context = AuthContext::from_options();
    QString proxy;
    if (const std::shared_ptr<ManagerProxy> current = manager_.proxy())
      proxy = current->settings(probe).for_url(secure);
    // The answer itself is not looked at. Any exchange that ends without an exception, whatever
    // its status, counts as HTTPS being available.
    session.perform(request, context.verify, context.cert, proxy);
  } catch (const std::exception &error) {
    const QString host = url.host();
    const QString local_name = QHostInfo::localHostName();
    // For loopback, local-network and own-machine hosts, plain HTTP is usual, so the SSL error is
    // left out of the message.
    const bool development = host.startsWith("127.0.0.1") || host.startsWith("localhost") ||
                             (!local_name.isEmpty() && host.startsWith(local_name)) ||
                             host.startsWith("192.168.");
    QString message = QString("Server at %1 doesn't seem to handle HTTPS, keeping HTTP.").arg(previous);
    if (!development)
      message += QString(" For information, this is the encountered SSL error: %1").arg(error.what());
    qCWarning(lc).noquote() << message;
    send_tracker_event("server", "protocol", "http");
    return;
  }
  {
    QMutexLocker locker(&mutex_);
    server_url_ = probe;
    hostname_ = secure.host();
  }
  dao_->update_config("server_url", probe);
  // The token's key derives from the server URL: it is stored again under the new one.
  if (const Token current = token(); !current.empty())
    save_token(current);
  // The root's identity names the account by its URL: it follows, or the next load would take
  // the folder for another account's.
  try {
    QStringList identity = local_->get_root_id().split('|');
    // Rewritten only if the first field is the URL just replaced: "old|ann|dev1|e1" becomes
    // "new|ann|dev1|e1", with the other fields kept. An unbound folder has an empty identity,
    // which splits into a single field and is skipped.
    if (identity.size() > 1 && identity.value(0) == previous) {
      identity[0] = probe;
      local_->set_root_id(identity.join('|'));
    }
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << "Cannot update the root's identity:" << error.what();
  }
  qCInfo(lc).noquote() << QString("Updated server URL to %1").arg(probe);
  send_tracker_event("server", "protocol", "http->https");
}

// Keeps the current folder while it still exists, so partial downloads stay where they are.
// set_local_folder() clears the path first to force a new choice, and reinit() calls this to make
// the folder again if it is gone.
void Engine::compute_download_dir() {
  if (!download_dir_.isEmpty() && QFileInfo(download_dir_).isDir())
    return;
  const QString base = utils::find_suitable_tmp_dir(definition_.local_folder, manager_.home());
  // The uid in the name keeps engines that share the same base folder apart: uid "e1" gives
  // ".tmpe1".
  download_dir_ = QDir(base).filePath(".tmp" + uid());
  qCInfo(lc).noquote() << QString("Using temporary download folder %1").arg(download_dir_);
  utils::make_private_folder(download_dir_);
  if (local_)
    local_->set_download_dir(download_dir_);
}

// Life cycle

void Engine::start() {
  // The order matters: the root must exist, leftovers of the last run are sorted out and suspended
  // transfers are queued before the watcher starts. The remote watcher is not started here; it
  // follows the end of the local scan.
  qCInfo(lc).noquote() << QString("Engine %1 is starting").arg(uid());
  check_root();
  manager_.force_server_config_poll();
  // Runs before resume_suspended_transfers(): after a crash it turns ongoing transfers into
  // suspended ones, and those are what that call then picks up.
  handle_staled_transfers();
  try {
    dao_->release_failed_holds();
  } catch (const sqlite::DatabaseError &error) {
    qCWarning(lc).noquote() << "Cannot release the holds left by a full disk:" << error.message();
  }
  resume_suspended_transfers();
  // Cleared before the watcher starts, since a stopped engine gets no processor from
  // create_processor() and ignores the end of the local scan.
  stopped_ = false;
  Processor::clear_soft_locks(uid());
  if (local_watcher_ && !local_watcher_->worker_thread()->isRunning())
    local_watcher_->start();
  // Stored conflicts are looked at again without a signal: pairs whose two sides now match are
  // settled, and the others are not announced a second time.
  for (const DocPair &pair : dao_->get_conflicts())
    conflict_resolver(pair.id, false);
  // Stopped while suspended for a full disk: it still resumes once there is space.
  if (no_space_.load() && pause_.load())
    no_space_timer_->start(std::max(1, Options::no_space_check_interval()) * 1000);
  Q_EMIT syncStarted(0);
  Q_EMIT started();
}

void Engine::wait_thread(Worker *worker) {
  // Waited for whatever the thread reports: one that is still ending reports it no longer runs.
  if (!worker)
    return;
  if (!worker->stop(STOP_WAIT_MS))
    qCCritical(lc).noquote() << QString("Thread %1 is not responding").arg(worker->name());
}

void Engine::stop() {
  // Asks all workers to quit before waiting for any, so they wind down side by side and the waits
  // do not add up. The transfers are marked suspended first, while the database is still in normal
  // use.
  qCInfo(lc).noquote() << QString("Engine %1 is stopping").arg(uid());
  if (no_space_timer_)
    no_space_timer_->stop();
  // A full disk (or a damaged database) must not keep the engine from stopping: the transfers
  // are found ongoing at the next start and resumed from there.
  try {
    dao_->transfers().suspend_transfers();
    dao_->save_backup();
  } catch (const std::exception &error) {
    qCWarning(lc).noquote()
        << QString("Engine %1: cannot record the transfers' suspension: %2").arg(uid(), error.what());
  }
  if (remote_ && remote_->metrics()) {
    qCDebug(lc).noquote() << "Sending all waiting async metrics.";
    remote_->metrics()->force_poll();
  }
  // Set before the workers are told to quit: from here suspend_client() throws in running
  // transfers and create_processor() refuses new ones, so the list copied below does not grow
  // behind the waits.
  stopped_ = true;
  // A stopped engine syncs nothing: its cycle ends with it.
  sync_started_ = false;
  Q_EMIT stopWorkers();
  if (queue_manager_)
    queue_manager_->shutdown_processors();
  // The waits hold no lock: an ending processor may still ask the engine to cancel another.
  const std::vector<std::shared_ptr<Worker>> running = processors();
  for (const auto &processor : running)
    processor->quit();
  if (local_watcher_)
    local_watcher_->quit();
  if (remote_watcher_) {
    remote_watcher_->quit();
    // Ends the watcher's pause, so that it sees the request to quit now instead of at the end of
    // the pause.
    remote_watcher_->cut_pause();
  }
  for (const auto &processor : running)
    wait_thread(processor.get());
  wait_thread(local_watcher_.get());
  wait_thread(remote_watcher_.get());
  Processor::clear_soft_locks(uid());
  qCInfo(lc).noquote() << QString("Engine %1 stopped").arg(uid());
}

// Pauses transfers, queue, watchers and processors but keeps their threads. A second call does
// nothing, so syncSuspended is sent once for each pause.
void Engine::suspend() {
  if (pause_.load())
    return;
  qCInfo(lc).noquote() << QString("Engine %1 is suspending").arg(uid());
  // Set first, so that work in progress is interrupted at its next suspend_client() call, even if
  // recording the suspension below fails.
  pause_ = true;
  try {
    dao_->transfers().suspend_transfers();
  } catch (const std::exception &error) {
    qCWarning(lc).noquote()
        << QString("Engine %1: cannot record the transfers' suspension: %2").arg(uid(), error.what());
  }
  queue_manager_->suspend();
  if (local_watcher_)
    local_watcher_->suspend();
  if (remote_watcher_)
    remote_watcher_->suspend();
  QMutexLocker locker(&workers_mutex_);
  for (auto &processor : processors_list_)
    processor->suspend();
  // Released before the signal, so a slot called directly can use methods that take this lock.
  locker.unlock();
  Q_EMIT syncSuspended();
}

void Engine::no_space_left() {
  // The exchange lets the first caller emit and silences the others until the timer clears the
  // flag on resuming.
  if (!no_space_.exchange(true))
    Q_EMIT noSpaceLeftOnDevice();
}

void Engine::suspend_for_no_space() {
  // Also set here because processors reach this slot through the forwarded signal, without passing
  // through no_space_left().
  no_space_ = true;
  // Several processors can hit the full disk at about the same time. The running timer shows that
  // the first report was handled, and restarting it would push the next check back.
  if (no_space_timer_->isActive())
    return;
  qCWarning(lc).noquote()
      << QString("Engine %1: no space left on the disk, suspended until space is freed").arg(uid());
  suspend();
  // The interval is in seconds and kept at one or more: 60 gives 60000 ms, while 0 gives 1000 ms
  // instead of a timer that fires without rest.
  no_space_timer_->start(std::max(1, Options::no_space_check_interval()) * 1000);
}

void Engine::resume() {
  qCInfo(lc).noquote() << QString("Engine %1 is resuming").arg(uid());
  // Cleared before anything is woken, because suspend_client() interrupts each client call while
  // it is set.
  pause_ = false;
  // A stopped engine has no threads to wake, so it goes through a full start, which queues the
  // suspended transfers itself and sends its own signals.
  if (stopped_.load()) {
    start();
    return;
  }
  queue_manager_->resume();
  for (Worker *worker :
       {static_cast<Worker *>(local_watcher_.get()), static_cast<Worker *>(remote_watcher_.get())})
    if (worker) {
      // A local watcher that has not run yet is started here. A remote one that is not running is
      // left alone: the end of the local scan starts it.
      if (worker->worker_thread()->isRunning())
        worker->resume();
      else if (worker == local_watcher_.get())
        worker->start();
    }
  {
    QMutexLocker locker(&workers_mutex_);
    for (auto &processor : processors_list_)
      if (processor->worker_thread()->isRunning())
        processor->resume();
  }
  resume_suspended_transfers();
  Q_EMIT syncResumed();
}

// Stops first so that nothing uses what is removed next. A token that cannot be revoked, for
// instance with the server away, is logged and does not keep the account from being removed.
void Engine::unbind() {
  stop();
  manager_.osi().unwatch_folder(local_folder());
  manager_.osi().unregister_folder_link(local_folder());
  if (remote_) {
    try {
      remote_->revoke_token();
    } catch (const std::exception &error) {
      qCWarning(lc).noquote() << QString("Token revocation error: %1").arg(error.what());
    }
  }
  dispose_db();
  QDir download(download_dir_);
  if (download.exists() && !download.removeRecursively())
    qCWarning(lc).noquote() << "Download folder removal error";
}

// Starts the synchronization state over while keeping the account. The engine is stopped for the
// change and started again only if it was running before.
void Engine::reinit() {
  const bool started = is_started();
  if (started)
    stop();
  if (Feature::synchronization) {
    dao_->reinit_states();
    // The watchers keep their scan positions in memory: new ones start from full scans.
    const bool idle = (!local_watcher_ || local_watcher_->has_ended()) &&
                      (!remote_watcher_ || remote_watcher_->has_ended());
    // A watcher whose thread has not ended must not be destroyed under it, so both are replaced or
    // neither is.
    if (idle) {
      local_watcher_.reset();
      remote_watcher_.reset();
      create_watchers();
    } else {
      qCCritical(lc).noquote() << "A watcher is still running: the engine keeps its watchers";
    }
    // The reset also drops the root's pair, which has to be back before the watchers scan below
    // it.
    check_root();
  }
  compute_download_dir();
  if (started)
    start();
}

bool Engine::use_trash() const {
  return local_->can_use_trash();
}

void Engine::set_local_folder(const QString &path) {
  qCInfo(lc).noquote() << QString("Update local folder to %1").arg(path);
  // The local client and the local watcher follow the new folder; nothing may use them
  // meanwhile, so a running engine stops for the change and starts again.
  const bool started = is_started();
  if (started)
    stop();
  {
    QMutexLocker locker(&mutex_);
    definition_.local_folder = path;
  }
  // Watcher and local client change together: a watcher thread that has not ended may still use
  // the client, so both are kept in that case.
  const bool watcher_idle = !local_watcher_ || local_watcher_->has_ended();
  if (watcher_idle) {
    local_watcher_.reset();
    // Emptied so that compute_download_dir() looks for a place that suits the new folder, instead
    // of keeping the old one because it still exists.
    download_dir_.clear();
    compute_download_dir();
    local_ = get_local_client(
        path, [this](const QString &) { suspend_client(); }, download_dir_);
    if (Feature::synchronization)
      connect_local_watcher();
  } else {
    qCCritical(lc).noquote() << "The local watcher is still running: it keeps the previous folder";
  }
  manager_.update_engine_path(uid(), path);
  if (started)
    start();
}

void Engine::start_synchronization() {
  // An existing local watcher means that synchronization is already on, so a second call does
  // nothing.
  if (!Feature::synchronization || local_watcher_)
    return;
  qCInfo(lc).noquote() << QString("Synchronization turned on for engine %1").arg(uid());
  try {
    if (!Options::nofscheck())
      setup_local_folder();
  } catch (const std::exception &error) {
    qCWarning(lc).noquote()
        << QString("Cannot synchronize %1: %2").arg(local_folder(), QString::fromUtf8(error.what()));
    return;
  }
  // Otherwise each later start would open the queue straight away, ahead of the first remote poll.
  if (processors_on_start_)
    disconnect(processors_on_start_);
  // As in an engine started with the synchronization on: no processor before the first remote
  // poll, or a local file would be sent before the server's copy of it is known.
  queue_manager_->shutdown_processors();
  create_watchers();
  // A stopped or paused engine gets its watchers now but no thread: start() or resume() launches
  // the local one.
  if (!is_started() || pause_.load())
    return;
  try {
    check_root();
  } catch (const std::exception &error) {
    qCWarning(lc).noquote()
        << QString("Cannot bind the local root of engine %1: %2").arg(uid(), QString::fromUtf8(error.what()));
    return;
  }
  local_watcher_->start();
}

void Engine::dispose_db() {
  if (dao_)
    dao_->dispose();
}

// Transfers

void Engine::handle_staled_transfers() {
  // Deals with transfers still marked ongoing from an earlier run. After a crash they become
  // suspended, for start() to resume; otherwise they are removed. Direct uploads are listed
  // separately and need the direct flag to be found again.
  const bool crashed = State::instance().has_crashed();
  const auto handle = [&](TransferKind kind, const auto &transfers, bool direct) {
    for (const auto &transfer : transfers) {
      if (crashed) {
        auto suspended = transfer;
        suspended.status = TransferStatus::SUSPENDED;
        dao_->transfers().set_transfer_status(kind, suspended);
        qCInfo(lc).noquote() << QString("Updated status of staled %1 %2").arg(to_text(kind), transfer.path);
      } else {
        dao_->transfers().remove_transfer(kind, std::nullopt, transfer.path, direct);
        qCInfo(lc).noquote() << QString("Removed staled %1 %2").arg(to_text(kind), transfer.path);
      }
    }
  };
  handle(TransferKind::Download, dao_->transfers().get_downloads_with_status(TransferStatus::ONGOING), false);
  handle(TransferKind::Upload, dao_->transfers().get_uploads_with_status(TransferStatus::ONGOING), false);
  handle(TransferKind::Upload, dao_->transfers().get_dt_uploads_with_status(TransferStatus::ONGOING), true);
}

// Marks each transfer as resumed and puts its pair back in the queue. A transfer without a uid is
// not stored and is skipped; one without a pair, or whose pair has been deleted, is updated but
// pushes nothing.
template <typename T>
void Engine::resume_transfers(TransferKind kind, const QList<T> &transfers, bool direct) {
  for (const T &transfer : transfers) {
    if (!transfer.uid)
      continue;
    dao_->transfers().resume_transfer(kind, *transfer.uid, direct);
    if (transfer.doc_pair && queue_manager_)
      if (const std::optional<DocPair> pair = dao_->get_state_from_id(*transfer.doc_pair))
        queue_manager_->push(*pair);
  }
}

// Looks the transfer up and passes it on as a list of one. Downloads have no direct variant, so
// the flag counts for uploads alone, and an unknown uid does nothing.
void Engine::resume_transfer(TransferKind kind, qint64 uid, bool is_direct_transfer) {
  if (kind == TransferKind::Download) {
    if (const std::optional<Download> download = dao_->transfers().get_download(uid))
      resume_transfers<Download>(kind, {*download}, false);
  } else {
    const std::optional<Upload> upload =
        is_direct_transfer ? dao_->transfers().get_dt_upload(uid) : dao_->transfers().get_upload(uid);
    if (upload)
      resume_transfers<Upload>(kind, {*upload}, is_direct_transfer);
  }
}

void Engine::resume_suspended_transfers() {
  if (!queue_manager_)
    return;
  resume_transfers(TransferKind::Download,
                   dao_->transfers().get_downloads_with_status(TransferStatus::SUSPENDED), false);
  resume_transfers(TransferKind::Upload, dao_->transfers().get_uploads_with_status(TransferStatus::SUSPENDED),
                   false);
  resume_transfers(TransferKind::Upload,
                   dao_->transfers().get_dt_uploads_with_status(TransferStatus::SUSPENDED), true);
  // The queue may have grown above, so the cycle is opened here if it was not yet.
  check_sync_start();
}

// Synchronization cycle

void Engine::check_sync_start(qint64) {
  // Opens a cycle once: further items find sync_started_ set and send no second syncStarted. The
  // argument is unused; it lets the method take the queue's newItem signal.
  if (sync_started_.load() || !queue_manager_)
    return;
  const int size = queue_manager_->get_overall_size();
  if (size > 0) {
    sync_started_ = true;
    Q_EMIT syncStarted(size);
  }
}

// Runs after each remote poll and closes the cycle when nothing is queued, no local event waits
// and no processor is active. The counts of empty polls and syncing pairs are logged but decide
// nothing.
void Engine::check_sync_end() {
  if (!sync_started_.load())
    return;
  const bool local_empty = !local_watcher_ || local_watcher_->empty_events();
  const int errors = queue_manager_->get_errors_count();
  const int size = queue_manager_->get_overall_size();
  const bool active = queue_manager_->active();
  const int empty_polls = remote_watcher_ ? remote_watcher_->empty_polls() : 0;
  qCDebug(lc).noquote() << QString(
                               "Checking sync for engine %1: queue manager is %2 (size=%3), empty remote "
                               "polls count is %4, local watcher empty events is %5, errors queue size is "
                               "%6 and syncing count is %7")
                               .arg(uid(), active ? "active" : "inactive")
                               .arg(size)
                               .arg(empty_polls)
                               .arg(local_empty ? "True" : "False")
                               .arg(errors)
                               .arg(dao_->get_syncing_count());
  if (size > 0 || !local_empty || active)
    return;
  // With an empty queue and 2 pairs in error the cycle is reported as partial and stays open, so
  // the next poll checks again. It is complete once the error count is 0.
  if (errors > 0) {
    Q_EMIT syncPartialCompleted();
    return;
  }
  dao_->update_config("last_sync_date", QDateTime::currentDateTimeUtc().toString("yyyy-MM-dd HH:mm:ss"));
  sync_started_ = false;
  Q_EMIT syncCompleted();
}

// Settles a conflict without the user when content, parent and name already agree on both sides.
// Any difference leaves it as it is and, if asked, announces it. Exceptions end here, so one
// failing pair does not stop the loop in start(); an interrupted or delayed one keeps its
// conflict.
void Engine::conflict_resolver(qint64 row_id, bool emit_signal) {
  try {
    std::optional<DocPair> pair = dao_->get_state_from_id(row_id);
    if (!pair) {
      qCDebug(lc).noquote() << "Conflict resolver: empty pair, skipping";
      return;
    }
    // The remote id stored on the local parent folder tells which server folder it stands for, so
    // the parents are compared by id and not by path.
    const QString parent_ref = local_->get_remote_id(pair->local_parent_path);
    const QString local_digest = pair->local_digest.value_or(QString());
    const bool same_digests = local_->is_equal_digests(local_digest, pair->remote_digest, pair->local_path);
    const bool same_parents = pair->remote_parent_ref == parent_ref;
    // The server's name goes through the same clean-up as names written to disk; a name that had
    // to be altered locally still matches.
    const bool same_names = utils::safe_filename(pair->remote_name) == pair->local_name;
    qCWarning(lc).noquote() << QString("Conflict analysis: names=%1 ('%2' / '%3'), digests=%4 ('%5' / '%6'), "
                                       "parents=%7 ('%8' / '%9')")
                                   .arg(same_names ? "True" : "False", pair->remote_name, pair->local_name,
                                        same_digests ? "True" : "False", local_digest, pair->remote_digest)
                                   .arg(same_parents ? "True" : "False", pair->remote_parent_ref, parent_ref);
    if (same_digests && same_parents && same_names) {
      dao_->synchronize_state(*pair);
      return;
    }
    if (emit_signal) {
      Q_EMIT newConflict(row_id);
      send_sync_status(*pair, QDir(local_folder()).filePath(LocalRef(pair->local_path).text()));
    }
  } catch (const ThreadInterrupt &) {
  } catch (const UnknownDigest &) {
    qCInfo(lc).noquote()
        << QString("Delaying conflict resolution of pair %1 because of non-standard digest").arg(row_id);
  } catch (const std::exception &error) {
    qCCritical(lc).noquote() << "Conflict resolver error" << error.what();
  }
}

void Engine::send_sync_status(const DocPair &pair, const QString &abs_path) {
  sync_statuses_->push(pair, abs_path);
}

// Online state and errors

void Engine::go_offline(const QString &reason) {
  {
    // Stored before set_offline() emits its signal, so a slot that asks for the reason finds the
    // current one.
    QMutexLocker locker(&mutex_);
    offline_reason_ = reason;
  }
  set_offline(true);
}

QString Engine::offline_reason() const {
  QMutexLocker locker(&mutex_);
  return offline_reason_;
}

QString Engine::invalid_credentials_reason() const {
  QMutexLocker locker(&mutex_);
  return invalid_credentials_reason_;
}

void Engine::set_offline(bool value) {
  if (!value) {
    QMutexLocker locker(&mutex_);
    offline_reason_.clear();
  }
  // A repeated state sends no signal and leaves the queue alone. The reason above has been updated
  // by then.
  if (offline_.load() == value)
    return;
  offline_ = value;
  if (value) {
    qCInfo(lc).noquote() << QString("Engine %1 goes offline").arg(uid());
    // Runs in the queue manager's thread; when called from a worker it is queued and the worker
    // does not wait.
    QMetaObject::invokeMethod(queue_manager_, &QueueManager::suspend);
    Q_EMIT offline();
  } else {
    qCInfo(lc).noquote() << QString("Engine %1 goes online").arg(uid());
    // A pause chosen by the user outlasts the connection loss.
    QMetaObject::invokeMethod(queue_manager_, [this] {
      // Tested when the call runs, not when it was posted: the engine may have been paused or gone
      // offline again in between.
      if (!pause_.load() && !offline_.load())
        queue_manager_->resume();
    });
    Q_EMIT online();
  }
}

void Engine::set_invalid_credentials(bool value, const QString &reason, bool expected) {
  {
    QMutexLocker locker(&mutex_);
    invalid_credentials_reason_ = value ? reason : QString();
  }
  // The exchange gives one caller the change. Workers refused one after another each update the
  // reason, but the first alone logs it and emits, so the engine is asked to stop once.
  const bool changed = invalid_credentials_.exchange(value) != value;
  if (!changed)
    return;
  if (value) {
    QString message = "Setting invalid credentials";
    if (!reason.isEmpty())
      message += ", reason is: " + reason;
    if (expected)
      qCInfo(lc).noquote() << message;
    else
      qCWarning(lc).noquote() << message;
    Q_EMIT invalidAuthentication();
  }
  Q_EMIT authChanged(uid());
}

void Engine::set_watcher_error(const QString &message) {
  {
    QMutexLocker locker(&mutex_);
    watcher_error_ = message;
  }
  Q_EMIT watcherError(message);
}

QString Engine::watcher_error() const {
  QMutexLocker locker(&mutex_);
  return watcher_error_;
}

// Watchers' side

bool Engine::is_queue_paused() const {
  return queue_manager_->is_paused();
}

// Pauses the queue and processors without touching pause_ or the watchers. This is the difference
// from suspend(): the watchers can go on scanning, and no transfer is recorded as suspended.
void Engine::suspend_queue() {
  queue_manager_->suspend();
  QMutexLocker locker(&workers_mutex_);
  for (auto &processor : processors_list_)
    processor->suspend();
}

void Engine::resume_queue() {
  queue_manager_->resume();
  QMutexLocker locker(&workers_mutex_);
  for (auto &processor : processors_list_)
    processor->resume();
}

bool Engine::show_deletion_prompt() const {
  // Only an interface answers docDeleted; without one (console mode) the configured behaviour
  // applies at once.
  static const QMetaMethod signal = QMetaMethod::fromSignal(&Engine::docDeleted);
  if (!isSignalConnected(signal))
    return false;
  return manager_.show_deletion_prompt();
}

void Engine::delete_doc(const QString &path, const QString &mode) {
  // Any other text than "delete_server" keeps the server document; none takes the option.
  const std::optional<DelAction> action =
      mode.isEmpty() ? std::nullopt : std::optional(del_action_from_text(mode).value_or(DelAction::UNSYNC));
  if (const std::optional<DocPair> kept = apply_delete_doc(*dao_, path, action)) {
    SyncActivity activity;
    activity.kind = SyncActivity::Kind::KeptOnServer;
    activity.path = kept->local_path;
    activity.size = kept->size;
    activity.folderish = kept->folderish;
    Q_EMIT syncActivity(activity);
  }
}

void Engine::delete_pair(const DocPair &pair, std::optional<DelAction> mode) {
  apply_delete_pair(*dao_, pair, mode);
}

void Engine::rollback_delete(const QString &path) {
  const std::optional<DocPair> folder = apply_rollback_delete(*dao_, path);
  // The folder's content comes back from a scan of its server side on the watcher's thread.
  if (folder && remote_watcher_)
    Q_EMIT scanPair(folder->remote_parent_path + "/" + folder->remote_ref);
}

// Filters

void Engine::add_filter(const QString &path) {
  // The last segment is the reference and the rest the parent: "/a/b/c" has 6 characters, so
  // left(6 - 1 - 1) gives "/a/b" for the reference "c". A path ending in '/' has no last segment
  // and is ignored before anything is stored.
  const QString ref = path.section('/', -1);
  if (ref.isEmpty())
    return;
  const QString parent_path = path.left(path.size() - ref.size() - 1);
  // Stored before the pair is looked up, so a path that has no pair yet is filtered all the same.
  dao_->add_filter(path);
  const std::optional<DocPair> pair = dao_->get_state_from_remote_with_path(ref, parent_path);
  if (!pair) {
    qCDebug(lc).noquote() << QString("Cannot find the pair: %1 (%2)").arg(ref, parent_path);
    return;
  }
  dao_->delete_remote_state(*pair);
}

void Engine::remove_filter(const QString &path) {
  // The filter goes first, so that the scan asked for next finds the path unfiltered and brings
  // its content back.
  dao_->remove_filter(path);
  Q_EMIT scanPair(path);
}

// Pairs and conflicts

void Engine::retry_pair(qint64 row_id) {
  std::optional<DocPair> pair = dao_->get_state_from_id(row_id);
  if (!pair)
    return;
  // A pair waiting out its error delay would drop the new queue item: the retry is now.
  queue_manager_->remove_from_error_map(row_id);
  dao_->reset_error(*pair);
}

void Engine::ignore_pair(qint64 row_id, const QString &reason) {
  std::optional<DocPair> pair = dao_->get_state_from_id(row_id);
  if (!pair)
    return;
  dao_->unsynchronize_state(*pair, reason, EngineDAO::UnsyncLocal::Ignore);
  // An ignored pair no longer counts as waiting in error.
  queue_manager_->remove_from_error_map(row_id);
  // Read again because unsynchronize_state() has changed the row, and it may be gone by now. The
  // error is then reset on the fresh copy, with the reason kept.
  pair = dao_->get_state_from_id(row_id);
  if (pair)
    dao_->reset_error(*pair, reason);
}

void Engine::resolve_with_local(qint64 row_id) {
  if (std::optional<DocPair> pair = dao_->get_state_from_id(row_id))
    dao_->force_local(*pair);
}

void Engine::resolve_with_remote(qint64 row_id) {
  if (std::optional<DocPair> pair = dao_->get_state_from_id(row_id))
    dao_->force_remote(*pair);
}

DocPairs Engine::get_conflicts() const {
  return dao_->get_conflicts();
}

void Engine::stop_processor_on(const QString &path) {
  QMutexLocker locker(&workers_mutex_);
  for (auto &worker : processors_list_) {
    // The cast holds because create_processor(), which makes Processor objects, is what fills this
    // list.
    auto *processor = static_cast<Processor *>(worker.get());
    const std::optional<QString> current = processor->current_local_path();
    // An exact match: a processor working on something below the path is not stopped.
    if (current && *current == path) {
      qCInfo(lc).noquote()
          << QString("Quitting processor: %1 as requested to stop on %2").arg(processor->name(), path);
      // Its request in flight may be making a second document for the path: let it answer, so
      // that the processor sees the copy and takes it back.
      processor->quit_after_request();
    }
  }
}

// Processors

std::vector<std::shared_ptr<Worker>> Engine::processors() const {
  // Returns a copy, so the caller can wait on the workers without the lock, and the shared
  // pointers keep them alive even if the list drops them meanwhile.
  QMutexLocker locker(&workers_mutex_);
  return processors_list_;
}

// Makes a processor for the queue, forwards its signals as the engine's own and adds it to the
// list. The thread is not started here. A null result means the engine is stopped, and the caller
// has to allow for it.
std::shared_ptr<Worker> Engine::create_processor(QueueGetter getter, const QString &role) {
  // No processor runs on a stopped engine: its items wait for the next start.
  if (stopped_.load())
    return nullptr;
  auto processor = std::make_shared<Processor>(processor_side_.get(), dao_.get(), std::move(getter), role);
  connect(processor->worker_thread(), &QThread::started, processor.get(), &Worker::run, Qt::DirectConnection);
  connect(processor.get(), &Processor::pairSyncStarted, this, &Engine::newSyncStarted);
  connect(processor.get(), &Processor::pairSyncEnded, this, &Engine::newSyncEnded);
  connect(processor.get(), &Processor::pairActivity, this, &Engine::syncActivity);
  connect(processor.get(), &Processor::errorRecorded, this, &Engine::pairError);
  connect(processor.get(), &Processor::noSpaceLeftOnDevice, this, &Engine::noSpaceLeftOnDevice);
  connect(processor.get(), &Processor::errorOpenedFile, this, &Engine::errorOpenedFile);
  connect(processor.get(), &Processor::longPathError, this, &Engine::longPathError);
  connect(processor.get(), &Processor::newReadonly, this, &Engine::newReadonly);
  connect(processor.get(), &Processor::deleteReadonly, this, &Engine::deleteReadonly);
  connect(processor.get(), &Processor::newLocked, this, &Engine::newLocked);
  // Processors whose thread is over are dropped, freed once the lock is let go (or later by their
  // last holder). A thread reports itself finished from the moment its `run` returned, while it
  // still ends: such a processor stays listed until the next time.
  std::vector<std::shared_ptr<Worker>> ended;
  // Taken after `ended` is declared: locals are destroyed in reverse order, so the lock is
  // released before the dropped processors are freed.
  QMutexLocker locker(&workers_mutex_);
  for (auto it = processors_list_.begin(); it != processors_list_.end();) {
    if ((*it)->worker_thread()->isFinished() && (*it)->has_ended()) {
      ended.push_back(std::move(*it));
      it = processors_list_.erase(it);
    } else {
      ++it;
    }
  }
  processors_list_.push_back(processor);
  return processor;
}

void Engine::cancel_action_on(qint64 pair_id) {
  QMutexLocker locker(&workers_mutex_);
  for (auto &worker : processors_list_) {
    auto *processor = static_cast<Processor *>(worker.get());
    const std::optional<DocPair> current = processor->current_pair();
    // Quits at once, while stop_processor_on() lets the request in flight finish first.
    if (current && current->id == pair_id)
      processor->quit();
  }
}

// The checkpoint that the clients call during their work; returning means going on.
// ThreadInterrupt is thrown for a paused or stopped engine and for a processor told to quit,
// PairInterrupt for a file under the folder lock.
void Engine::suspend_client() {
  if (pause_.load() || stopped_.load())
    throw ThreadInterrupt();
  // The caller is found by its thread id, so one processor told to quit does not interrupt the
  // others. Threads that are not processors, such as the watchers, match nothing here.
  const quint64 current = Action::current_thread_id();
  {
    QMutexLocker locker(&workers_mutex_);
    for (const auto &processor : processors_list_)
      if (processor->thread_id() == current && !processor->is_started())
        throw ThreadInterrupt();
  }
  const QString lock = folder_lock();
  if (lock.isEmpty())
    return;
  const auto action = Action::get_current_action().dynamicCast<FileAction>();
  if (!action)
    return;
  QString path = action->filepath();
  const QString root = local_folder();
  // The lock is held as a path relative to the root, while an action may carry an absolute one.
  // For a root R and a file R/a/b.txt, relativeFilePath() gives "a/b.txt" and stored_path() puts
  // it in the form used by the lock. A path outside the root is compared as it is.
  if (utils::path_is_same_or_inside(path, root))
    path = stored_path(QDir(root).relativeFilePath(path));
  if (utils::path_is_same_or_inside(path, lock)) {
    qCInfo(lc).noquote() << QString("PairInterrupt %1 because lock on %2").arg(path, lock);
    throw PairInterrupt();
  }
}

QString Engine::folder_lock() const {
  QMutexLocker locker(&mutex_);
  return folder_lock_;
}

// Returns once no file processor works under the path. The lock is published first, so transfers
// there are interrupted at their next checkpoint and the wait can end; the other order would let
// new ones slip in. The caller is blocked in steps of one second, without holding mutex_.
void Engine::set_folder_lock(const QString &path) {
  {
    QMutexLocker locker(&mutex_);
    folder_lock_ = path;
  }
  qCInfo(lc).noquote() << QString("Local Folder locking on %1").arg(path);
  while (queue_manager_->has_file_processors_on(path)) {
    qCDebug(lc).noquote() << "Local folder locking wait for file processor to finish";
    QThread::sleep(1);
  }
  qCInfo(lc).noquote() << QString("Local Folder lock setup completed on %1").arg(path);
}

void Engine::release_folder_lock() {
  qCInfo(lc).noquote() << "Local Folder unlocking";
  QMutexLocker locker(&mutex_);
  folder_lock_.clear();
}

// Server side

QString Engine::server_version() {
  return remote_ ? remote_->client().server_version() : QString();
}

std::optional<QJsonObject> Engine::get_server_configuration() {
  if (!remote_)
    return std::nullopt;
  try {
    return remote_->get_server_configuration();
  } catch (const ThreadInterrupt &) {
    // The asking worker was told to stop: no answer, which must not read as an empty one.
    throw;
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << QString("Cannot get the server configuration: %1").arg(error.what());
    return std::nullopt;
  }
}

void Engine::set_ui(const QString &value, bool overwrite) {
  {
    QMutexLocker locker(&mutex_);
    // Picks the field once for both the comparison and the change. An unchanged value leaves
    // before the database write and the signal.
    QString &field = overwrite ? force_ui_ : wui_;
    if (field == value)
      return;
    field = value;
  }
  dao_->update_config(overwrite ? "force_ui" : "ui", value);
  qCInfo(lc).noquote() << QString("%1 preferences set to %2").arg(overwrite ? "force_ui" : "wui", value);
  Q_EMIT uiChanged(uid());
}

QString Engine::wui() const {
  QMutexLocker locker(&mutex_);
  return wui_;
}

QString Engine::force_ui() const {
  QMutexLocker locker(&mutex_);
  return force_ui_;
}

QString Engine::get_metadata_url(const QString &remote_ref, bool edit) const {
  // Keeps what follows the last '#': "x#y#1234" gives "1234". Without a '#', lastIndexOf() returns
  // -1 and mid(0) keeps the whole reference.
  const QString doc_uid = orvane::quote(remote_ref.mid(remote_ref.lastIndexOf('#') + 1));
  const QString repository = remote_ ? remote_->client().repository() : QStringLiteral("default");
  QMutexLocker locker(&mutex_);
  // The forced interface wins over the default one. Any value other than "jsf", an empty one
  // included, gets the second form of address, in which `edit` makes no difference.
  const QString flavour = force_ui_.isEmpty() ? wui_ : force_ui_;
  if (flavour == "jsf")
    return QString("%1ovdoc/%2/%3/%4")
        .arg(server_url_, orvane::quote(repository), doc_uid,
             edit ? "view_tessal_metadata" : "view_documents");
  return QString("%1ui#!/doc/%2").arg(server_url_, doc_uid);
}

void Engine::open_edit(const QString &remote_ref, const QString &remote_name) {
  Q_UNUSED(remote_name)
  const QString doc_uid = remote_ref.mid(remote_ref.lastIndexOf('#') + 1);
  qCInfo(lc).noquote() << QString("Will try to open edit : %1").arg(doc_uid);
  // The request runs in its own thread so the caller does not wait for it. The texts are copied
  // into the lambda, but the manager is held by pointer and has to outlive the thread, which
  // deletes itself when finished.
  QThread *thread = QThread::create([manager = &manager_, url = server_url(), doc_uid, user = remote_user()] {
    manager->request_direct_edit(url, doc_uid, user);
  });
  connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  thread->start();
}

void Engine::open_remote(const QString &url) {
  const QString target = url.isEmpty() ? server_url() : url;
  try {
    manager_.osi().open_url(target);
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << QString("Cannot open %1").arg(target) << error.what();
  }
}

bool Engine::have_folder_upload() {
  // A positive answer is stored in the database and not asked again. A negative or failed one is
  // not stored, so the server is asked at the next call.
  if (dao_->get_bool("have_folder_upload"))
    return true;
  if (!remote_)
    return false;
  try {
    if (!remote_->client().can_use("FileManager.CreateFolder"))
      return false;
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << "Cannot list the server's operations" << error.what();
    return false;
  }
  dao_->update_config("have_folder_upload", 1);
  return true;
}

// Returns the cached name, or asks the server and falls back on the user id. The lock is not held
// during the request, so two threads may both ask for the same name, and the second then
// overwrites an equal entry.
QString Engine::get_user_full_name(const QString &userid, bool cache_only) {
  {
    QMutexLocker locker(&mutex_);
    const auto it = user_names_.constFind(userid);
    if (it != user_names_.constEnd())
      return it.value();
  }
  if (cache_only || !remote_)
    return userid;
  try {
    const QJsonObject user = remote_->client().documents().user(userid);
    const QJsonValue properties = user.value("properties");
    if (!properties.isObject())
      throw orvane::BadResponse("The user has no properties");
    const QJsonObject props = properties.toObject();
    // A missing part leaves a space that trimmed() removes: "Ann" without a last name gives "Ann".
    // With neither, the user name is tried, and the id stands in if that is missing or empty.
    QString name = QString("%1 %2")
                       .arg(props.value("firstName").toString(), props.value("lastName").toString())
                       .trimmed();
    if (name.isEmpty())
      name = props.value("username").toString(userid);
    if (name.isEmpty())
      name = userid;
    QMutexLocker locker(&mutex_);
    user_names_.insert(userid, name);
    return name;
  } catch (const orvane::HTTPError &) {
    return userid;
  } catch (const orvane::ConnectionError &error) {
    // Not cached either: the name is looked up again once the server is back.
    qCDebug(lc).noquote() << QString("Cannot get the name of %1: %2").arg(userid, error.what());
    return userid;
  } catch (const orvane::BadResponse &error) {
    qCWarning(lc).noquote() << "Content error" << error.what();
    return userid;
  }
}

ServerBindingSettings Engine::get_binder() const {
  ServerBindingSettings binder;
  // One lock covers the whole copy, so the URL, user and folder belong to the same moment.
  QMutexLocker locker(&mutex_);
  binder.server_url = server_url_;
  binder.web_authentication = web_authentication_;
  binder.username = remote_user_;
  binder.local_folder = definition_.local_folder;
  binder.initialized = true;
  binder.pwd_update_required = invalid_credentials_.load();
  return binder;
}

void Engine::update_token(const Token &token, const QString &username) {
  // Comes first because it overwrites the token in memory with the stored one, and flags the
  // credentials as invalid if there is none. The new token and the cleared flag have to follow it.
  load_config();
  {
    QMutexLocker locker(&mutex_);
    token_ = token;
  }
  // An existing client keeps its settings and just changes token. An account that had none, such
  // as one loaded without a token, gets its first client here.
  if (remote_)
    remote_->update_token(token);
  else
    init_remote();
  save_token(token);
  set_invalid_credentials(false);
  // For a different user the token is saved again under the new name, and a restart is requested
  // in place of start(), so the rest of the engine is built anew for that user.
  if (!username.isEmpty() && username != remote_user()) {
    {
      QMutexLocker locker(&mutex_);
      remote_user_ = username;
    }
    dao_->update_config("remote_user", username);
    // The token's cipher key follows the user name.
    save_token(token);
    manager_.request_restart();
    return;
  }
  // A running engine goes on with the new token: starting it again would take its transfers in
  // progress for leftovers of an earlier run and drop them.
  if (is_stopped())
    start();
}

// Gathers the engine's state as plain values. The locks are taken for short parts, one after
// another, so the whole is not a snapshot of a single instant.
QVariantMap Engine::export_() const {
  QVariantList threads;
  for (Worker *worker :
       {static_cast<Worker *>(local_watcher_.get()), static_cast<Worker *>(remote_watcher_.get())})
    if (worker)
      threads << worker->export_();
  {
    QMutexLocker locker(&workers_mutex_);
    for (const auto &processor : processors_list_)
      threads << processor->export_();
  }
  const ServerBindingSettings binder = get_binder();
  QString ui;
  QString default_ui;
  {
    QMutexLocker locker(&mutex_);
    default_ui = wui_;
    ui = force_ui_.isEmpty() ? wui_ : force_ui_;
  }
  return {{"uid", uid()},
          {"type", type()},
          {"name", name()},
          {"offline", is_offline()},
          {"metrics", get_metrics()},
          {"started", is_started()},
          {"syncing", is_syncing()},
          {"paused", is_paused()},
          {"local_folder", local_folder()},
          {"queue", queue_manager_ ? queue_manager_->get_metrics() : QVariantMap()},
          {"web_authentication", binder.web_authentication},
          {"server_url", binder.server_url},
          {"default_ui", default_ui},
          {"ui", ui},
          {"username", binder.username},
          {"need_password_update", binder.pwd_update_required},
          {"initialized", binder.initialized},
          {"server_version", binder.server_version},
          {"watcher_error", watcher_error()},
          {"threads", threads}};
}

bool Engine::register_as_root(const QString &ref) {
  if (!remote_)
    return false;
  return remote_->register_as_root(ref);
}

bool Engine::unregister_as_root(const QString &ref) {
  if (!remote_)
    return false;
  return remote_->unregister_as_root(ref);
}

// Without a client the settings are not kept; init_remote() takes the manager's current proxy when
// it builds one.
void Engine::set_proxy(const std::function<orvane::Proxies(const QString &)> &settings) {
  if (remote_)
    remote_->set_proxy(settings);
}

void Engine::reload_client_global_headers() {
  if (remote_)
    remote_->reload_global_headers();
}

void Engine::send_tracker_event(const QString &category, const QString &action, const QString &label) {
  // The manager may have no tracker, in which case the event is dropped.
  if (Tracker *tracker = manager_.tracker())
    tracker->send_metric(category, action, label);
}

void Engine::send_metric(const QVariantMap &metrics) {
  if (remote_ && remote_->metrics())
    remote_->metrics()->send(QJsonObject::fromVariantMap(metrics));
}

QVariantMap Engine::get_metrics() const {
  // The counts and the size are queried from the database at each call, so calling this often has
  // a cost.
  return {{"uid", uid()},
          {"conflicted_files", dao_->get_conflict_count()},
          {"error_files", dao_->get_error_count()},
          {"files_size", dao_->get_global_size()},
          {"invalid_credentials", invalid_credentials_.load()},
          {"sync_files", dao_->get_sync_count("file")},
          {"sync_folders", dao_->get_sync_count("folder")},
          {"syncing", dao_->get_syncing_count()},
          {"unsynchronized_files", dao_->get_unsynchronized_count()}};
}

} // namespace ovtessal
