// The tray application: the QML windows, the tray icon and its state, the dispatch of
// ovtessal:// URLs and the refreshes of the windows' lists, over the Manager of the run.
#pragma once

#include "ovtessal/core/url_protocol.h"
#include "ovtessal/gui/api_host.h"
#include "ovtessal/gui/tray_icon.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QIcon>
#include <QPointer>
#include <QQuickWindow>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <optional>

class QQmlApplicationEngine;
class QQmlContext;

namespace ovtessal {

class EngineDAO;
class EngineInterface;
class Manager;
class QMLTessalApi;
class QmlManager;
class Translator;
class UrlHandoverListener;

namespace gui {
class ActiveSessionModel;
class Dialogs;
class CompletedSessionModel;
class DirectTransferModel;
class EngineModel;
class FeatureModel;
class FileModel;
class LanguageModel;
class TransferModel;
} // namespace gui

// moc needs the QObject base first in the list, so QApplication has to stay ahead of the two host
// interfaces.
class Application : public QApplication, public ApiHost, public gui::TrayHost {
  Q_OBJECT
  Q_PROPERTY(QString icon_state READ icon_state NOTIFY iconStateChanged)

public:
  // Lists the windows show at most.
  static constexpr int RECENT_FILES = 10;
  static constexpr int DIRECT_TRANSFER_ITEMS = 20;
  static constexpr int COMPLETED_SESSIONS = 20;

  // QApplication keeps the reference to argc and the argv array for its whole life, so both must
  // outlive this object. The same goes for manager, which is kept as a reference and not owned.
  Application(Manager &manager, int &argc, char **argv);
  // Defined out of line because the unique_ptr members point to types that are only forward
  // declared here; deleting them needs the complete types.
  ~Application() override;

  Manager &manager() const { return manager_; }
  // Ownership stays with the Application: callers must neither delete the pointer nor keep it
  // longer than this object. The same holds for dialogs().
  QMLTessalApi *api() const { return api_.get(); }
  gui::Dialogs *dialogs() const { return dialogs_.get(); }
  QString icon_state() const { return icon_state_; }
  // Has three states: an empty optional is not the same as false, so test for a value before
  // reading it.
  std::optional<bool> use_light_icons() const { return use_light_icons_; }

  // The ovtessal:// URL in log lines: the secrets of the login URLs (token, code, state) hidden.
  static QString redacted_url(const QString &url);
  // State name → file stem of the icon set.
  static QString icon_file_stem(const QString &state, bool special_day);

public Q_SLOTS:
  // ApiHost and TrayHost; slots of the QML files too.
  void show_settings(const QString &section) override;
  void hide_systray() override;
  void show_systray() override;
  bool systray_visible() const override;
  void show_conflicts_resolution(const QString &engine_uid) override;
  void show_direct_transfer_window(const QString &engine_uid) override;
  // Only raises the flag; no window is closed by this call itself.
  void set_close_settings_too() override { close_settings_too_ = true; }
  void change_systray_icon() override;
  void open_in_browser(const QString &url) override;
  void open_help() override;
  void exit_app() override;
  // moc registers a slot with a default argument under both signatures, so QML can call it with
  // the key alone.
  QString translate(const QString &key, const QStringList &values = {}) const override;
  void message_clicked() override {}
  bool question(const QString &header, const QString &text, const QString &accept_label,
                const QString &reject_label) override;
  bool accept_unofficial_ssl_cert(const QString &hostname) override;

  void close_direct_transfer_window();
  void show_metadata(const QString &path);
  bool set_icon_state(const QString &state, bool force = false);
  // The type is written with its namespace because moc records slot signatures as text: a
  // connection made by name has to spell it the same way.
  void update_status(ovtessal::EngineInterface *engine);
  void load_icons_set(bool light);
  bool _handle_ovtessal_url(const QString &url);
  QString _ovtessal_url_env() const;
  void ctx_direct_transfer(const QString &path);
  void set_language(const QString &tag);
  QString current_language() const;
  // Message boxes titled `title`; the text is the translation of `key` with `values`.
  void display_warning(const QString &title, const QString &key, const QStringList &values = {});
  void display_info(const QString &title, const QString &key, const QStringList &values = {});
  // Asked, then cancelled when the user said yes.
  bool confirm_cancel_transfer(const QString &engine_uid, qint64 transfer_id, const QString &name);
  bool confirm_cancel_session(const QString &engine_uid, qint64 session_id, const QString &destination,
                              int pending_files);

  // List refreshes.
  void refresh_transfers(ovtessal::EngineDAO *dao);
  void refresh_direct_transfer_items(ovtessal::EngineDAO *dao);
  void refresh_active_sessions_items(ovtessal::EngineDAO *dao);
  void refresh_completed_sessions_items(ovtessal::EngineDAO *dao, bool force = false);
  void refresh_conflicts(const QString &engine_uid);
  void get_last_files(const QString &engine_uid);
  void force_refresh_files();
  void refresh_files(const QString &engine_uid);

Q_SIGNALS:
  // QML bindings on icon_state are evaluated again only when this is emitted, so a change of
  // icon_state_ without it would leave the windows showing the old state.
  void iconStateChanged(const QString &state);

private Q_SLOTS:
  void on_conflicts_changed(const QVariant &engine_uid);
  void on_get_last_files(const QVariant &engine_uid);
  void on_app_update(const QVariant &version);

private:
  void init_translator();
  void init_gui();
  void init_tray();
  void init_checks();
  void init_listener();
  void init_test_hook(const QString &folder);
  void grab_windows(const QString &folder, const QString &label);
  void connect_engine(EngineInterface *engine);
  void fill_context(QQmlContext *context);
  void center_on_screen(QQuickWindow *window);
  bool dispatch(const QString &url);
  void ctx_direct_transfer_with_config(const QString &path);
  void direct_edit(const utils::ProtocolUrl &info);
  void handle_language_change();
  QString tooltip() const;
  QString first_engine_uid() const;
  void init_updater();
  QString update_state() const;

  Manager &manager_;
  std::unique_ptr<Translator> translator_;
  std::unique_ptr<gui::Dialogs> dialogs_;
  std::unique_ptr<QmlManager> qml_manager_;
  std::unique_ptr<QMLTessalApi> api_;
  std::unique_ptr<gui::EngineModel> engine_model_;
  std::unique_ptr<gui::LanguageModel> language_model_;
  std::unique_ptr<gui::TransferModel> transfer_model_;
  std::unique_ptr<gui::DirectTransferModel> direct_transfer_model_;
  std::unique_ptr<gui::ActiveSessionModel> active_session_model_;
  std::unique_ptr<gui::CompletedSessionModel> completed_session_model_;
  std::unique_ptr<gui::FileModel> conflicts_model_, errors_model_, ignoreds_model_, file_model_;
  // The hash does not delete its values, unlike the unique_ptr members above, so the models in it
  // need another owner.
  QHash<QString, gui::FeatureModel *> features_;
  // Members are destroyed in reverse order of declaration, so the QML engine goes before the
  // models, api_ and translator_ above it. Moved higher, it could outlive objects its bindings
  // still read.
  std::unique_ptr<QQmlApplicationEngine> engine_;
  // The window pointers turn null by themselves when a window is destroyed, so test them before
  // each use.
  QPointer<QQuickWindow> settings_window_;
  QPointer<QQuickWindow> systray_window_;
  QPointer<QQuickWindow> conflicts_window_;
  QPointer<QQuickWindow> direct_transfer_window_;
  gui::TessalSystrayIcon *tray_icon_ = nullptr;
  QHash<QString, QIcon> icons_;
  QString icon_state_;
  // Empty until a choice between light and other icons is stored, which a plain bool could not
  // express.
  std::optional<bool> use_light_icons_;
  bool today_is_special_ = false;
  bool close_settings_too_ = false;
  double point_size_ = 12;
  UrlHandoverListener *listener_ = nullptr;
  // What each list was last given: the models are touched only when it changes.
  QVariantList last_transfers_, last_items_, last_active_, last_completed_, last_files_;
  QString last_files_engine_;
  // A QElapsedTimer is invalid until it is first started, so its elapsed time means nothing before
  // that.
  QElapsedTimer files_refreshed_;
};

} // namespace ovtessal
