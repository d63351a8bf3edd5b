// The synchronization engine of one bound account: its database, its local client on the local
// root, its server client, and the workers that keep both sides in step (local watcher, remote
// watcher, and the processors the queue manager starts on demand). It starts, suspends, resumes
// and stops them as one unit and reports the synchronization state through signals. Binding an
// account (server URL, token, the local root's markers and checks) happens at construction when
// a binder is given.
#pragma once

#include "ovtessal/auth/token.h"
#include "ovtessal/engine/engine_host.h"
#include "ovtessal/engine/engine_interface.h"
#include "ovtessal/engine/processor.h"
#include "ovtessal/engine/queue_manager.h"
#include "ovtessal/engine/sync_activity.h"
#include "ovtessal/engine/watcher/watcher_engine.h"
#include "ovtessal/osi/sync_status_queue.h"

#include <QList>
#include <QMap>
#include <QMutex>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <atomic>
#include <memory>
#include <optional>

namespace ovtessal {

class EngineTransferStore;
class LocalWatcher;
class RemoteWatcher;

// A Direct Transfer asked by the user: the local paths with their sizes (0 for a folder), the
// target folder on the server, the chosen types ("" or "Automatic": the server decides) and
// duplicate behaviour, the choices to remember, and a new folder to create in the target first.
struct DirectTransferRequest {
  QMap<QString, qint64> selection;
  // Picked folders, walked into the selection by the planning (so off the main thread with
  // `direct_transfer_async`): the folder, its sub-folders and files, ignored names and links left out.
  QStringList folders;
  QString remote_parent_path;
  QString remote_parent_ref;
  QString remote_parent_title;
  QString document_type;
  QString container_type;
  QString duplicate_behavior = QStringLiteral("create");
  QString last_local_selected_location;
  QString last_local_selected_doc_type;
  QString new_folder;
  QString new_folder_type;
};

// The binding settings of an account, as the interface shows them.
struct ServerBindingSettings {
  QString server_url;
  bool web_authentication = false;
  QString username;
  QString local_folder;
  bool initialized = true;
  QString server_version;
  QString password;
  bool pwd_update_required = false;
};

class Engine : public EngineInterface, public WatcherEngine, public QueueEngine {
  Q_OBJECT

public:
  static constexpr int STOP_WAIT_MS = 5000;
  inline static const QString FS_TEST_NAME = QStringLiteral("tessal-fs-test");
  inline static const QByteArray FS_TEST_VALUE = QByteArrayLiteral("OVTESSAL_VERIFICATION");
  inline static const QString ROOT_REMOTE_PARENT =
      QStringLiteral("/org.orvane.tessal.service.impl.DefaultTopLevelFolderItemFactory#");

  Engine(EngineHost &manager, const EngineDef &definition, const std::optional<Binder> &binder = std::nullopt,
         int processors = 10, QObject *parent = nullptr);
  ~Engine() override;

  // EngineInterface / EngineContext
  QString uid() const override { return definition_.uid; }
  QString name() const override { return definition_.name; }
  QString type() const override { return definition_.engine; }
  QString local_folder() const override;
  // The account's fields are read by every worker thread while the main thread may load them
  // again (a new token): each read takes a copy under the lock.
  QString server_url() const override;
  QString remote_user() const override;
  QString hostname() const;

  void start() override;
  void stop() override;
  void suspend() override;
  void resume() override;
  void unbind() override;
  // Forgets every pair and starts again from full scans of both sides.
  Q_INVOKABLE void reinit();
  void set_local_folder(const QString &path) override;
  void start_synchronization() override;
  // Whether local deletions go to the trash.
  bool use_trash() const;

  bool is_started() const override { return !stopped_.load(); }
  bool is_stopped() const override { return stopped_.load(); }
  bool is_paused() const override { return pause_.load(); }
  bool is_syncing() const override { return sync_started_.load(); }
  bool has_invalid_credentials() const { return invalid_credentials_.load(); }

  EngineDAO *dao() const override { return dao_.get(); }
  void dispose_db() override;

  bool has_remote() const override { return remote_ != nullptr; }
  std::optional<QJsonObject> get_server_configuration() override;
  QString server_version() override;
  void set_ui(const QString &value, bool overwrite = true) override;
  QString wui() const override;
  QString force_ui() const override;
  QString get_metadata_url(const QString &remote_ref, bool edit = false) const override;
  bool register_as_root(const QString &ref) override;
  bool unregister_as_root(const QString &ref) override;
  void set_proxy(const std::function<orvane::Proxies(const QString &)> &settings) override;
  void reload_client_global_headers() override;
  QVariantMap get_metrics() const override;

  QueueManagerInterface *queue_manager() const override { return queue_manager_; }
  QueueManager *queue() const { return queue_manager_; }
  // An analytics event through the application's tracker (queued: never waits on the network).
  void send_tracker_event(const QString &category, const QString &action, const QString &label) override;
  // Custom metrics queued for the remote client's metrics worker.
  void send_metric(const QVariantMap &metrics) override;
  // The engine's state for the interface and the debug report.
  QVariantMap export_() const;
  // Whether a refused local change is undone locally (only where a caller forces it).
  static bool local_rollback(bool force = false) { return force; }

  // WatcherEngine
  LocalClientMixin &local() const override { return *local_; }
  bool is_queue_paused() const override;
  void suspend_queue() override;
  void resume_queue() override;
  bool show_deletion_prompt() const override;
  Q_INVOKABLE void delete_doc(const QString &path, const QString &mode = QString());
  void delete_pair(const DocPair &pair, std::optional<DelAction> mode = std::nullopt) override;
  Remote *remote() const override { return remote_.get(); }
  bool is_offline() const override { return offline_.load(); }
  void set_offline(bool value = true) override;
  void go_offline(const QString &reason) override;
  // Why the engine is offline, or why its credentials are not usable (empty when unknown).
  QString offline_reason() const;
  QString invalid_credentials_reason() const;
  // The watchers' report: the server refused the credentials.
  void set_invalid_credentials(bool value = true) override {
    set_invalid_credentials(value, value ? QStringLiteral("the server refused the credentials") : QString());
  }
  // `expected`: an account bound without credentials waits for them; it is no failure to warn of.
  void set_invalid_credentials(bool value, const QString &reason, bool expected = false);
  void set_watcher_error(const QString &message) override;
  void no_space_left() override;
  QString watcher_error() const;
  // Queued for the OS integration, coalesced per path, sent off the engine's threads.
  void send_sync_status(const DocPair &pair, const QString &abs_path) override;
  SyncStatusQueue &sync_status_queue() { return *sync_statuses_; }

  // QueueEngine
  std::shared_ptr<Worker> create_processor(QueueGetter getter, const QString &role) override;
  void cancel_action_on(qint64 pair_id) override;

  // Account
  // Whether the local root can hold the identifier attributes; emits rootDeleted when it is gone.
  bool check_fs_marker();
  // The pair of the local root, created and bound to the server's top-level folder when missing.
  void check_root();
  Token token() const;
  ServerBindingSettings get_binder() const;
  // A new token for the account (after a new login): stored, and the engine starts again; a
  // different user name asks the Manager for a restart instead.
  void update_token(const Token &token, const QString &username);
  // Whether the server can create folders for Direct Transfer (remembered once true).
  bool have_folder_upload();
  // The user's display name from the server, cached; the user id when unknown.
  QString get_user_full_name(const QString &userid, bool cache_only = false);
  // Asks the Manager for a Direct Edit of the document, from a short-lived thread.
  void open_edit(const QString &remote_ref, const QString &remote_name);
  // Opens a URL (the server's by default) in the browser.
  void open_remote(const QString &url = QString());
  QString download_dir() const { return download_dir_; }
  LocalWatcher *local_watcher() const { return local_watcher_.get(); }
  RemoteWatcher *remote_watcher() const { return remote_watcher_.get(); }

  // The interruption callback of digests and transfers (on the working thread): raises
  // ThreadInterrupt when the engine is paused or stopped or the calling processor was told to
  // quit, and PairInterrupt when the file being transferred lies below the folder lock.
  void suspend_client();
  // Held by a processor about to move, rename or delete a local folder: waits until no file
  // processor works below `path`; transfers below it are interrupted meanwhile.
  void set_folder_lock(const QString &path);
  void release_folder_lock();
  QString folder_lock() const;
  void set_local_folder_lock(const QString &path) { set_folder_lock(path); }

  // Pairs and conflicts (the interface's actions).
  DocPairs get_conflicts() const;
  // Quits every processor working on exactly that local path.
  void stop_processor_on(const QString &path);

  // Transfers.
  // Resumes one transfer (a Direct Transfer upload with the flag).
  void resume_transfer(TransferKind kind, qint64 uid, bool is_direct_transfer = false);
  void resume_suspended_transfers();
  // Suspends for a full disk (the databases' or the local folder's), then resumes by itself once
  // both have space again.
  void suspend_for_no_space();

  // Direct Transfer.
  // Plans the transfer on the global thread pool; the interface does not wait.
  void direct_transfer_async(const DirectTransferRequest &request);
  // Plans it on the calling thread, with the server choosing the types.
  void direct_transfer(DirectTransferRequest request);
  void resume_session(qint64 uid);
  void cancel_session(qint64 uid);
  // Cancels one Direct Transfer upload: a running one at its next chunk.
  void cancel_upload(qint64 transfer_uid);
  // Announces a session that is done (signal, server metric, usage event).
  void handle_session_status(const std::optional<Session> &session);

Q_SIGNALS:
  // Direct Transfer ("Tranfer" is the signal's established name).
  void directTranferError(const QString &local_path);
  void directTransferNewFolderError();
  void directTransferNewFolderSuccess(const QString &remote_path);
  void directTransferSessionFinished(const QString &engine_uid, const QString &remote_ref,
                                     const QString &remote_path);
  void syncPartialCompleted();
  void syncSuspended();
  void syncResumed();
  void invalidAuthentication();
  void authChanged(const QString &uid);
  void uiChanged(const QString &uid);
  void rootDeleted();
  void rootMoved(const QString &new_path);
  void docDeleted(const QString &local_path);
  void fileAlreadyExists(const QString &existing_path, const QString &new_path);
  void noSpaceLeftOnDevice();
  // Space is free again after a full disk: the engine resumed by itself.
  void diskSpaceBack();
  void newConflict(qint64 row_id);
  void newError(qint64 row_id);
  void newQueueItem(qint64 row_id);
  void newSyncStarted(const QVariantMap &metrics);
  void newSyncEnded(const QVariantMap &metrics);
  // One change applied to an item (from the processor threads, or the local watcher's for a
  // local deletion that leaves the server document alone).
  void syncActivity(const ovtessal::SyncActivity &activity);
  // An error recorded on a pair by a processor (relayed): above the queue manager's threshold
  // the pair is given up.
  void pairError(qint64 row_id, const QString &local_path, const QString &error, const QString &details,
                 int error_count);
  void errorOpenedFile(const QString &local_path);
  void longPathError(const QString &local_path);
  void newReadonly(const QString &name, const QString &parent);
  void deleteReadonly(const QString &name);
  void newLocked(const QString &name, const QString &owner, const QString &created);
  void watcherError(const QString &message);
  void stopWorkers();
  void scanPair(const QString &remote_path);

public Q_SLOTS:
  void check_sync_start(qint64 row_id = 0);
  void check_sync_end();
  void conflict_resolver(qint64 row_id, bool emit_signal = true);

  // Filters: server paths ("{remote parent path}/{remote ref}") kept out of synchronization.
  void add_filter(const QString &path);
  void remove_filter(const QString &path);
  // Answers to docDeleted: undo the local deletion by downloading the item again.
  void rollback_delete(const QString &path);
  // Clears a pair's errors and queues it again.
  void retry_pair(qint64 row_id);
  // Stops synchronizing a pair, keeping the reason.
  void ignore_pair(qint64 row_id, const QString &reason);
  // A conflict settled by the user: the local content wins, or the server's.
  void resolve_with_local(qint64 row_id);
  void resolve_with_remote(qint64 row_id);

private:
  class ProcessorSide;

  void bind(const Binder &binder);
  void load_config();
  void setup_local_folder();
  void check_fs(bool just_created);
  void init_remote(const QString &password = QString());
  void save_token(const Token &token);
  void compute_download_dir();
  void create_watchers();
  void handle_staled_transfers();
  template <typename T> void resume_transfers(TransferKind kind, const QList<T> &transfers, bool direct);
  void wait_thread(Worker *worker);
  // A copy of the processors' list, for waits made without the lock.
  std::vector<std::shared_ptr<Worker>> processors() const;
  void try_https_upgrade();
  void set_root_icon();
  void connect_local_watcher();
  void plan_direct_transfer(DirectTransferRequest request);
  // The server metric of a session's items: files, folders, all, with its status.
  void send_session_metric(qint64 session_uid, qint64 total, const QString &status);

  EngineHost &manager_;
  EngineDef definition_;
  int processors_;
  // Guards the account's fields (URL, host, user, flavours, token), the download folder's
  // watcher error, the folder lock and the user names; never held around a request or a
  // database statement.
  mutable QMutex mutex_;
  QString server_url_;
  QString hostname_;
  QString remote_user_;
  QString wui_ = QStringLiteral("web");
  QString force_ui_;
  bool web_authentication_ = false;
  Token token_;
  QString download_dir_;
  QString watcher_error_;
  QString offline_reason_;
  QString invalid_credentials_reason_;
  QString folder_lock_;
  QMap<QString, QString> user_names_;
  std::atomic<bool> stopped_{true};
  std::atomic<bool> pause_{false};
  // While suspended for a full disk: looks at the free space until there is enough again.
  QTimer *no_space_timer_ = nullptr;
  // Set once the full disk is told (the signal goes out once), cleared when space is back.
  std::atomic<bool> no_space_{false};
  std::atomic<bool> sync_started_{false};
  std::atomic<bool> invalid_credentials_{false};
  std::atomic<bool> offline_{false};
  // Direct Transfer plannings running on the global thread pool: the engine waits for them to end
  // before it goes.
  std::atomic<int> plannings_{0};

  std::unique_ptr<EngineDAO> dao_;
  std::unique_ptr<EngineTransferStore> store_;
  std::unique_ptr<LocalClientMixin> local_;
  std::unique_ptr<Remote> remote_;
  std::unique_ptr<ProcessorSide> processor_side_;
  QueueManager *queue_manager_ = nullptr;
  // Without synchronization the processors start with the engine; with it, after the first
  // remote poll.
  QMetaObject::Connection processors_on_start_;
  std::unique_ptr<LocalWatcher> local_watcher_;
  std::unique_ptr<RemoteWatcher> remote_watcher_;
  mutable QMutex workers_mutex_;
  // Shared with the queue manager (and whoever stops one meanwhile); a processor is dropped once
  // its thread is over.
  std::vector<std::shared_ptr<Worker>> processors_list_;
  // Last, so that it stops first: its thread calls the OS integration.
  std::unique_ptr<SyncStatusQueue> sync_statuses_;
};

} // namespace ovtessal
