// The application-wide coordinator, one per home folder and process: the manager database, the
// lifecycle of the engines and the service workers, and the host the engines are built on. What
// the interface binds to are its parts: settings(), accounts() and documents().
#pragma once

#include "ovtessal/accounts.h"
#include "ovtessal/core/objects.h"
#include "ovtessal/core/options.h"
#include "ovtessal/dao/manager_dao.h"
#include "ovtessal/document_actions.h"
#include "ovtessal/engine/engine_host.h"
#include "ovtessal/engine/engine_interface.h"
#include "ovtessal/engine_ptr.h"
#include "ovtessal/notification_service.h"
#include "ovtessal/osi/extension_listener.h"
#include "ovtessal/osi/os_integration.h"
#include "ovtessal/settings.h"
#include "ovtessal/updater/updater_host.h"

#include "orvane/http.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QVariant>
#include <QVariantMap>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace ovtessal {

class BaseUpdater;
class DatabaseBackupWorker;
class DirectEdit;
class ProcessAutoLockerWorker;
class ServerOptionsUpdater;
class SyncAndQuitWorker;
class Tracker;

// Raised by the construction when the manager database could not be migrated: the process
// ends with the code 0 after the broken version was recorded.
class ManagerStopRequest : public std::exception {
public:
  const char *what() const noexcept override { return "The manager database migration failed"; }
};

class Manager : public QObject, public EngineHost, public OSIntegrationHost, public UpdaterHost {
  Q_OBJECT

public:
  // `osi` defaults to the running platform's integration.
  explicit Manager(const QString &home, std::unique_ptr<AbstractOSIntegration> osi = nullptr,
                   QObject *parent = nullptr);
  ~Manager() override;

  static QString version();

  QString home() const override { return home_; }
  ManagerDAO &dao() const { return *dao_; }
  AbstractOSIntegration &osi() const override { return *osi_; }
  // OSIntegrationHost
  QStringList local_folders() const override;
  QString menu_label(const QString &key) const override;
  std::optional<DocPair> local_pair(const QString &folder, const QString &ref) const override;
  void send_content_sync_status(const QString &path) override;
  // The channel of the file-manager add-ons, in packaged runs of platforms that have one.
  ExtensionListener *extension_listener() const { return extension_listener_.get(); }
  QString direct_edit_folder() const { return direct_edit_folder_; }
  std::optional<QString> old_version() const { return old_version_; }
  bool restart_needed() const { return restart_needed_; }
  bool is_paused() const { return is_paused_; }
  std::shared_ptr<ManagerProxy> proxy() const override { return settings_->proxy(); }

  QObject *application() const { return application_; }
  void set_application(QObject *application) { application_ = application; }

  ServerOptionsUpdater *server_config_updater() const { return server_config_updater_.get(); }
  DatabaseBackupWorker *db_backup_worker() const { return db_backup_worker_.get(); }
  SyncAndQuitWorker *sync_and_quit_worker() const { return sync_and_quit_worker_.get(); }
  BaseUpdater *updater() const { return updater_.get(); }
  DirectEdit *direct_edit() const { return direct_edit_.get(); }
  ProcessAutoLockerWorker *autolock_service() const { return autolock_service_.get(); }
  // The wrong-channel prompt was shown in this run (a new channel choice clears it).
  bool prompted_wrong_channel() const { return prompted_wrong_channel_; }
  void set_prompted_wrong_channel(bool value) { prompted_wrong_channel_ = value; }
  Tracker *tracker() const override { return tracker_.get(); }

  // Lifecycle.
  void start();
  void stop();
  void close();
  void suspend();
  void resume();
  void start_engines();
  bool is_started() const { return started_; }
  bool is_syncing() const;
  QString device_id() override;

  // Accounts.
  Accounts &accounts() { return *accounts_; }
  // The loaded engines (see Accounts).
  QList<EnginePtr> engines() const;
  EngineInterface *engine(const QString &uid) const;
  void update_engine_path(const QString &uid, const QString &path) override {
    accounts_->update_engine_path(uid, path);
  }
  QString get_engine_db(const QString &uid) const override { return accounts_->get_engine_db(uid); }
  bool show_deletion_prompt() const override;
  void request_restart() override;
  void force_server_config_poll() override;
  void request_direct_edit(const QString &server_url, const QString &doc_uid, const QString &user) override;
  void direct_transfer_stats(bool folderish, qint64 size) override {
    Q_EMIT directTransferStats(folderish, size);
  }

  // Notifications, created before the engines so that their first signals are heard.
  DefaultNotificationService &notification_service() const { return *notification_service_; }

  // Settings.
  Settings &settings() { return *settings_; }
  void reload_client_global_headers();

  // Documents.
  DocumentActions &documents() { return *documents_; }

  // UpdaterHost (the updater's thread calls these).
  QString current_version() const override { return version(); }
  QString update_channel() override;
  bool auto_update_setting() override;
  bool server_config_retrieved() override;
  Login server_login_kinds() override;
  std::optional<QString> server_version() override;
  void set_updating(bool value) override;
  void os_cleanup() override;

  QVariantMap get_metrics();
  // Exports the session of the engine as a CSV report, on the Manager's pool; false when the
  // engine's database has no such session. The completed-sessions list follows the engine
  // database's sessionUpdated (false when the export starts, true when it is over).
  bool generate_csv(qint64 session_id, const QString &engine_uid);
  // Logs the features, options and metrics, then writes the debug report (`path` empty: the
  // default place) and returns its path. Throws OSError when the archive cannot be written.
  QString generate_report(const QString &path = QString());
  // The same with the archive written on a thread of the global pool, so that the interface keeps
  // running meanwhile; `done` runs on the Manager's thread with the path, or with an empty path
  // and the error's text.
  void generate_report_async(const QString &path,
                             std::function<void(const QString &path, const QString &error)> done);
  // Blocks the calling thread up to `timeout` seconds.
  bool wait_for_server_config(int timeout = 10);

Q_SIGNALS:
  void newEngine(ovtessal::EngineInterface *engine);
  void dropEngine(const QString &uid);
  void initEngine(ovtessal::EngineInterface *engine);
  void started();
  void stopped();
  void suspended();
  void resumed();
  void reloadIconsSet(bool light);
  void directEdit(const QString &server_url, const QString &doc_id, const QString &user,
                  const QString &download_url);
  void restartNeeded();
  void featureUpdate(const QString &name, bool value);
  void directTransferStats(bool folderish, qint64 size);

private:
  QString home_;
  std::unique_ptr<ManagerDAO> dao_;
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<AbstractOSIntegration> osi_;
  std::unique_ptr<ExtensionListener> extension_listener_;
  QMetaObject::Connection menu_language_;
  std::unique_ptr<Accounts> accounts_;
  std::unique_ptr<DocumentActions> documents_;
  QString direct_edit_folder_;
  std::optional<QString> old_version_;
  bool restart_needed_ = false;
  // Also cleared by a bind that runs on a worker of the interface.
  std::atomic<bool> is_paused_{false};
  bool started_ = false;
  QString device_id_;
  QObject *application_ = nullptr;
  std::unique_ptr<DefaultNotificationService> notification_service_;
  std::unique_ptr<ServerOptionsUpdater> server_config_updater_;
  std::unique_ptr<DatabaseBackupWorker> db_backup_worker_;
  std::unique_ptr<SyncAndQuitWorker> sync_and_quit_worker_;
  bool prompted_wrong_channel_ = false;
  std::unique_ptr<ProcessAutoLockerWorker> autolock_service_;
  std::unique_ptr<DirectEdit> direct_edit_;
  // Last: it goes first, while what it asks of this object still stands.
  std::unique_ptr<BaseUpdater> updater_;
  // The CSV exports: waited for before the engines go.
  std::unique_ptr<QThreadPool> csv_pool_;
  std::unique_ptr<Tracker> tracker_;

  // The tracker's view of the accounts: the first one's identity, and each engine's end of pair.
  void track_engine(EngineInterface *engine);
  // The features, options and metrics logged before a debug report.
  void log_report_state();
  void update_tracked_account();
};

} // namespace ovtessal
