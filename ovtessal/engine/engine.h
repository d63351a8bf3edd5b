// The synchronization engine of one bound account: its database, its local client on the local
// root, its server client, and the workers that keep both sides in step (local watcher, remote
// watcher, and the processors the queue manager starts on demand). It starts, suspends, resumes
// and stops them as one unit and reports the synchronization state through signals. Binding an
// account (server URL, token, the local root's markers and checks) happens at construction when
// a binder is given.
#pragma once

#include "ovtessal/auth/token.h"
#include "ovtessal/engine/engine_interface.h"
#include "ovtessal/engine/processor.h"
#include "ovtessal/engine/queue_manager.h"
#include "ovtessal/engine/watcher/watcher_engine.h"

#include <QList>
#include <QMutex>
#include <QPointer>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>

namespace ovtessal {

class EngineTransferStore;
class LocalWatcher;
class RemoteWatcher;

class Engine : public EngineInterface, public WatcherEngine, public QueueEngine {
  Q_OBJECT

public:
  static constexpr int STOP_WAIT_MS = 5000;
  inline static const QString FS_TEST_NAME = QStringLiteral("tessal-fs-test");
  inline static const QByteArray FS_TEST_VALUE = QByteArrayLiteral("OVTESSAL_VERIFICATION");
  inline static const QString ROOT_REMOTE_PARENT =
      QStringLiteral("/org.orvane.tessal.service.impl.DefaultTopLevelFolderItemFactory#");

  Engine(Manager &manager, const EngineDef &definition, const std::optional<Binder> &binder = std::nullopt,
         int processors = 10, QObject *parent = nullptr);
  ~Engine() override;

  // EngineInterface / EngineContext
  QString uid() const override { return definition_.uid; }
  QString name() const override { return definition_.name; }
  QString type() const override { return definition_.engine; }
  QString local_folder() const override;
  QString server_url() const override { return server_url_; }
  QString remote_user() const override { return remote_user_; }
  QString hostname() const { return hostname_; }

  void start() override;
  void stop() override;
  void suspend() override;
  void resume() override;
  void unbind() override;
  void set_local_folder(const QString &path) override;

  bool is_started() const override { return !stopped_.load(); }
  bool is_stopped() const override { return stopped_.load(); }
  bool is_paused() const override { return pause_.load(); }
  bool is_syncing() const override { return sync_started_.load(); }
  bool has_invalid_credentials() const { return invalid_credentials_.load(); }

  EngineDAO *dao() const override { return dao_.get(); }
  void dispose_db() override;

  bool has_remote() const override { return remote_ != nullptr; }
  std::optional<QJsonObject> get_server_configuration() override;
  void set_ui(const QString &value, bool overwrite = true) override;
  QString get_metadata_url(const QString &remote_ref, bool edit = false) const override;
  bool register_as_root(const QString &ref) override;
  bool unregister_as_root(const QString &ref) override;
  void set_proxy(const std::function<orvane::Proxies(const QString &)> &settings) override;
  void reload_client_global_headers() override;
  QVariantMap get_metrics() const override;

  QueueManagerInterface *queue_manager() const override { return queue_manager_; }
  QueueManager *queue() const { return queue_manager_; }
  void send_tracker_event(const QString &, const QString &, const QString &) override {}
  void send_metric(const QVariantMap &) override {}

  // WatcherEngine
  LocalClientMixin &local() const override { return *local_; }
  bool is_queue_paused() const override;
  void suspend_queue() override;
  void resume_queue() override;
  bool show_deletion_prompt() const override;
  void delete_doc(const QString &path, const QString &mode = QString()) override;
  Remote *remote() const override { return remote_.get(); }
  bool is_offline() const override { return offline_.load(); }
  void set_offline(bool value = true) override;
  void set_invalid_credentials(bool value = true) override { set_invalid_credentials(value, QString()); }
  void set_invalid_credentials(bool value, const QString &reason);
  void set_watcher_error(const QString &message) override;
  QString watcher_error() const;

  // QueueEngine
  Worker *create_processor(QueueGetter getter, const QString &role) override;
  void cancel_action_on(qint64 pair_id) override;

  // Account
  // Whether the local root can hold the identifier attributes; emits rootDeleted when it is gone.
  bool check_fs_marker();
  // The pair of the local root, created and bound to the server's top-level folder when missing.
  void check_root();
  Token token() const;
  QString download_dir() const { return download_dir_; }
  LocalWatcher *local_watcher() const { return local_watcher_.get(); }
  RemoteWatcher *remote_watcher() const { return remote_watcher_.get(); }

  // The interruption callback of digests and transfers (on the working thread).
  void suspend_client();
  void set_folder_lock(const QString &path);
  void release_folder_lock();

Q_SIGNALS:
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
  void newConflict(qint64 row_id);
  void newError(qint64 row_id);
  void newQueueItem(qint64 row_id);
  void newSyncStarted(const QVariantMap &metrics);
  void newSyncEnded(const QVariantMap &metrics);
  void watcherError(const QString &message);
  void stopWorkers();
  void scanPair(const QString &remote_path);

public Q_SLOTS:
  void check_sync_start(qint64 row_id = 0);
  void check_sync_end();
  void conflict_resolver(qint64 row_id, bool emit_signal = true);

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
  void resume_suspended_transfers();
  void wait_thread(Worker *worker);

  Manager &manager_;
  EngineDef definition_;
  int processors_;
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
  QString folder_lock_;
  std::atomic<bool> stopped_{true};
  std::atomic<bool> pause_{false};
  std::atomic<bool> sync_started_{false};
  std::atomic<bool> invalid_credentials_{false};
  std::atomic<bool> offline_{false};

  std::unique_ptr<EngineDAO> dao_;
  std::unique_ptr<EngineTransferStore> store_;
  std::unique_ptr<LocalClientMixin> local_;
  std::unique_ptr<Remote> remote_;
  std::unique_ptr<ProcessorSide> processor_side_;
  QueueManager *queue_manager_ = nullptr;
  std::unique_ptr<LocalWatcher> local_watcher_;
  std::unique_ptr<RemoteWatcher> remote_watcher_;
  mutable QMutex workers_mutex_;
  std::vector<std::unique_ptr<Worker>> processors_list_;
};

} // namespace ovtessal
