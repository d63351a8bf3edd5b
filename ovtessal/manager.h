// The application-wide coordinator, one per home folder and process: the manager database,
// the bound accounts (engines), the service workers, the proxy, the user's settings and the
// operations the interface, the command line and the file-manager menus call.
#pragma once

#include "ovtessal/core/objects.h"
#include "ovtessal/core/options.h"
#include "ovtessal/dao/manager_dao.h"
#include "ovtessal/document_actions.h"
#include "ovtessal/engine/engine_host.h"
#include "ovtessal/engine/engine_interface.h"
#include "ovtessal/engine_ptr.h"
#include "ovtessal/osi/os_integration.h"
#include "ovtessal/settings.h"

#include "orvane/http.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <exception>
#include <memory>
#include <optional>

namespace ovtessal {

class DatabaseBackupWorker;
class ServerOptionsUpdater;
class SyncAndQuitWorker;

// Kinds of login a server offers (flags).
enum class Login : int { NONE = 0, OLD = 1, NEW = 2, UNKNOWN = 4 };

// Raised by the construction when the manager database could not be migrated: the process
// ends with the code 0 after the broken version was recorded.
class ManagerStopRequest : public std::exception {
public:
  const char *what() const noexcept override { return "The manager database migration failed"; }
};

class Manager : public QObject, public EngineHost {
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

  // Lifecycle.
  void start();
  void stop();
  void close();
  void suspend();
  void resume();
  void load();
  void start_engines();
  bool is_started() const { return started_; }
  bool is_syncing() const;
  QString device_id() override;

  // The loaded engines in registry order. A copy that keeps each engine alive while a worker
  // thread uses it, even when the account is unbound meanwhile.
  QList<EnginePtr> engines() const;
  EngineInterface *engine(const QString &uid) const;
  QList<EngineDef> engine_definitions() const { return engine_definitions_.value_or(QList<EngineDef>()); }

  // Accounts.
  EngineInterface *bind_server(const QString &local_folder, const QString &url, const QString &username,
                               const QString &password = QString(), const QVariant &token = QVariant(),
                               const QString &name = QString(), bool start_engine = true,
                               bool check_credentials = true);
  EngineInterface *bind_engine(QString engine_type, QString local_folder, QString name, Binder binder,
                               bool starts = true);
  void unbind_engine(const QString &uid, bool purge = false);
  void update_engine_path(const QString &uid, const QString &path) override;
  bool check_local_folder_available(const QString &path) const;
  QString get_engine_db(const QString &uid) const override;
  bool show_deletion_prompt() const override;
  void request_restart() override;
  void force_server_config_poll() override;
  void request_direct_edit(const QString &server_url, const QString &doc_uid, const QString &user) override;
  void remove_engine_dbs(const QString &uid);
  Login get_server_login_type(const QString &server_url, bool raise = true);

  // Settings.
  Settings &settings() { return *settings_; }
  void reload_client_global_headers();

  // Documents.
  DocumentActions &documents() { return *documents_; }

  QVariantMap get_metrics();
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
  void remove_engine_row(const QString &uid);
  // Why `path` cannot be an account's folder because of the home or the bound accounts, or "".
  QString folder_conflict(const QString &path) const;
  // After an unbind: the folder's permissions and the marks of the account `uid` taken away.
  void release_local_folder(const QString &folder, const QString &uid);

  QString home_;
  std::unique_ptr<ManagerDAO> dao_;
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<AbstractOSIntegration> osi_;
  std::unique_ptr<DocumentActions> documents_;
  mutable QMutex engines_mutex_;
  QList<EnginePtr> engines_;
  std::optional<QList<EngineDef>> engine_definitions_;
  QString direct_edit_folder_;
  std::optional<QString> old_version_;
  bool restart_needed_ = false;
  bool is_paused_ = false;
  bool started_ = false;
  QString device_id_;
  QObject *application_ = nullptr;
  std::unique_ptr<ServerOptionsUpdater> server_config_updater_;
  std::unique_ptr<DatabaseBackupWorker> db_backup_worker_;
  std::unique_ptr<SyncAndQuitWorker> sync_and_quit_worker_;
};

// Whether two server URLs name the same server: the same host and path (letter case of the host
// and trailing "/" aside), and the same port, or each its scheme's default one.
bool same_server_url(const QString &a, const QString &b);

} // namespace ovtessal
