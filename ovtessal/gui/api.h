// The one object through which the QML interface acts on the program ("api" in every QML
// file): lists and values for the windows, the user's commands to the accounts, settings and
// engines, and the account flows (binding, the browser logins, the renewal of a token).
//
// Nothing here waits on the network on the main thread: the server checks, the login probe, the
// bind of an account (its engine is made on a worker and handed to the main thread), the
// authorization URL and the OAuth2 token exchange run on a worker while `busy` is true, and
// their results come back to the settings window through `setMessage`. The Manager's newEngine
// of such a bind comes from that worker: its receivers connect with queued connections. Slots
// given an unknown engine, a bad index or id answer their empty value.
#pragma once

#include "ovtessal/core/objects.h"
#include "ovtessal/gui/api_host.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <exception>
#include <functional>
#include <memory>

class QThread;

namespace ovtessal {

class Engine;
class EngineDAO;
class EngineInterface;
class Manager;

// The three widths of the disk bar (free, used by others, synchronized) for a bar of `width`
// pixels: proportional, then balanced so that each part is at least 10 pixels, the pixels
// given to a small part taken from the larger ones. A disk with nothing measurable gives three
// zeros.
QList<double> disk_bar_widths(double free, double others, double synchronized, double width);

// The key a binding failure is reported with ("FOLDER_USED", "UNAUTHORIZED", ...).
QString bind_error_key(const std::exception_ptr &error);

// The proxy password as `get_proxy_settings` shows it.
inline constexpr const char *PROXY_PASSWORD_MASK = "********";

class QMLTessalApi : public QObject {
  Q_OBJECT
  // True while an account flow waits for the network.
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

public:
  QMLTessalApi(Manager &manager, ApiHost &host, QObject *parent = nullptr);
  ~QMLTessalApi() override;

  bool busy() const { return jobs_ > 0; }
  QVariantMap callback_params() const { return callback_params_; }
  void set_callback_params(const QVariantMap &params) { callback_params_ = params; }

  // Stores the callback parameters and opens the login page in the browser; only http and
  // https addresses are opened, anything else is refused with "CONNECTION_ERROR".
  bool open_authentication_dialog(const QString &url, const QVariantMap &params);

  // The lists of an engine database, for the application's list refreshes.
  QVariantList get_transfers(const EngineDAO &dao) const;
  QVariantList get_direct_transfer_items(const EngineDAO &dao) const;
  QVariantList get_active_sessions_items(const EngineDAO &dao) const;
  QVariantList get_completed_sessions_items(const EngineDAO &dao) const;
  // Called by the application once the user confirmed.
  void cancel_session(const QString &uid, qint64 session_id);

  // The account flows' inner steps; each gives an error key, or "" when it went on.
  QString create_account(const QVariant &token, const QString &username);
  QString update_token(const QVariant &token, const QString &username);

  // Calls `done` with true once the server's configuration arrived, false after `timeout`
  // seconds without it; the event loop turns meanwhile and `busy` is true.
  void wait_for_server_config(int timeout, std::function<void(bool)> done);

  // Waits until no account flow runs any more (the application's teardown, the tests).
  void wait_for_jobs();

public Q_SLOTS:
  // Recent files and issues.
  QVariantList get_last_files(const QString &uid, int number) const;
  int get_last_files_count(const QString &uid) const;
  QVariantList get_conflicts(const QString &uid) const;
  QVariantList get_errors(const QString &uid) const;
  QVariantList get_unsynchronizeds(const QString &uid) const;
  int get_syncing_count(const QString &uid) const;
  void resolve_with_local(const QString &uid, qint64 pair_id);
  void resolve_with_remote(const QString &uid, qint64 pair_id);
  void retry_pair(const QString &uid, qint64 pair_id);
  void ignore_pair(const QString &uid, qint64 pair_id, const QString &reason);
  void open_document(const QString &uid, qint64 pair_id);
  void show_metadata(const QString &uid, const QString &path);

  // Notifications.
  QString get_notifications(const QString &uid) const;
  void trigger_notification(const QString &notification_uid);
  void discard_notification(const QString &notification_uid);

  // Updates.
  QString get_update_status() const;
  QString get_update_version() const;
  QString get_available_version() const;
  void app_update(const QString &version);
  QString get_version() const;
  QString get_update_url() const;

  // Transfers and Direct Transfer sessions.
  int get_active_sessions_count(const QString &uid) const;
  int get_completed_sessions_count(const QString &uid) const;
  void pause_transfer(const QString &nature, const QString &uid, qint64 transfer_id, double progress,
                      bool is_direct_transfer = false);
  void resume_transfer(const QString &nature, const QString &uid, qint64 transfer_id,
                       bool is_direct_transfer = false);
  void pause_session(const QString &uid, qint64 session_id);
  void resume_session(const QString &uid, qint64 session_id);
  bool generate_csv(const QString &session_id, const QString &uid);
  void open_direct_transfer(const QString &uid);
  void open_server_folders(const QString &uid);

  // Windows and navigation.
  void show_settings(const QString &section);
  void show_conflicts_resolution(const QString &uid);
  void filters_dialog(const QString &uid);
  void open_help();
  void open_remote_server(const QString &uid);
  void open_local(const QString &uid, const QString &path);
  void open_in_explorer(const QString &path);
  void open_remote(const QString &uid, const QString &remote_ref, const QString &remote_name);
  void open_remote_document(const QString &uid, const QString &remote_ref, const QString &remote_path);
  QString get_remote_document_url(const QString &uid, const QString &remote_ref) const;
  QString get_hostname_from_url(const QString &url) const;
  QString to_local_file(const QString &url) const;
  void quit();

  // Settings and state.
  QVariantList get_features_list() const;
  // Starts a debug report on a thread of its own, `busy` meanwhile, and returns an empty text;
  // reportGenerated gives its path, or "[ERROR] " and the error's text.
  QString generate_report();
  QString get_proxy_settings() const;
  // False for settings refused at once (no PAC file, an unknown category); true when the check
  // of the accounts' servers through the proxy started: "PROXY_APPLIED" or "PROXY_INVALID"
  // follows through setMessage.
  bool set_proxy_settings(const QString &category, const QString &url, const QString &pac_url);
  QString get_deletion_behavior() const;
  void set_deletion_behavior(const QString &behavior);
  bool restart_needed() const;
  void suspend(bool start);
  bool is_paused() const;
  bool has_invalid_credentials(const QString &uid) const;
  void unbind_server(const QString &uid, bool purge);
  bool set_server_ui(const QString &uid, const QString &name);
  QString default_local_folder() const;
  QString default_server_url_value() const;

  // Disk space.
  QVariantList get_disk_space_info_to_width(const QString &uid, const QString &path, double width) const;
  QString get_drive_disk_space(const QString &uid) const;
  QString get_free_disk_space(const QString &path) const;
  QString get_used_space_without_synced(const QString &uid, const QString &path) const;

  // Accounts and login.
  void bind_server(const QString &local_folder, const QString &url, const QString &username,
                   const QString &password, const QString &name);
  void web_authentication(const QString &server_url, const QString &local_folder, bool legacy);
  void web_update_token(const QString &uid);
  void handle_token(const QString &token, const QString &username);
  void continue_oauth2_flow(const QVariantMap &query);

Q_SIGNALS:
  void openAuthenticationDialog(const QString &url, const QVariantMap &params);
  // A translation key and "error" or "success".
  void setMessage(const QString &message, const QString &type);
  void busyChanged();
  void reportGenerated(const QString &result);
  // A notification came or went: the lists showing them read get_notifications again.
  void notificationsChanged();
  // An account bind ended (its engine uid, empty on failure): for the ones waiting on it.
  void bindFinished(const QString &engine_uid);

private:
  struct BindRequest {
    QString local_folder;
    QString url;
    QString username;
    QString password;
    QString name;
    QVariant token;
    bool check_fs = true;
  };

  EngineInterface *engine(const QString &uid) const;
  Engine *sync_engine(const QString &uid) const;
  QVariantMap format_pair(Engine *engine, const QVariantMap &exported, const DocPair &pair) const;
  QVariantList formatted(const QString &uid, const DocPairs &pairs) const;
  QString byte_suffix() const;
  qint64 synchronized_size(const QString &uid) const;

  void bind(const BindRequest &request);
  void finish_bind(EngineInterface *bound);
  void report_bind_failure(const BindRequest &request, const std::exception_ptr &error);
  void start_bound_engine(EngineInterface *engine, bool unfiltered);
  void emit_error(const QString &key);

  // Runs `work` on a worker thread and then `done` on the main thread (unless the API is gone).
  void run_async(std::function<void()> work, std::function<void()> done);

  Manager &manager_;
  ApiHost &host_;
  QVariantMap callback_params_;
  int jobs_ = 0;
  // Debug reports being written: their results come back through the event loop.
  int reports_ = 0;
  bool binding_ = false;
  QSet<QThread *> threads_;
  // Hosts whose certificate the user trusted in this run (asked once each).
  QSet<QString> trusted_hosts_;
};

} // namespace ovtessal
