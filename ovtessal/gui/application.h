// The tray application: the QML windows, the tray icon and its state, the dispatch of
// ovtessal:// URLs and the refreshes of the windows' lists, over the Manager of the run.
#pragma once

#include "ovtessal/core/url_protocol.h"

#include <QApplication>
#include <QHash>
#include <QIcon>
#include <QPointer>
#include <QQuickWindow>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class QQmlApplicationEngine;
class QQmlContext;

class QSystemTrayIcon;

namespace ovtessal {

class EngineInterface;
class Manager;
class UrlHandoverListener;
class QmlManager;

class Application : public QApplication {
  Q_OBJECT
  Q_PROPERTY(QString icon_state READ icon_state NOTIFY iconStateChanged)

public:
  Application(Manager &manager, int &argc, char **argv);
  ~Application() override;

  Manager &manager() const { return manager_; }
  QString icon_state() const { return icon_state_; }
  std::optional<bool> use_light_icons() const { return use_light_icons_; }
  QQuickWindow *settings_window() const { return settings_window_; }
  QQuickWindow *systray_window() const { return systray_window_; }
  QQuickWindow *conflicts_window() const { return conflicts_window_; }
  QQuickWindow *direct_transfer_window() const { return direct_transfer_window_; }
  QSystemTrayIcon *tray_icon() const { return tray_icon_; }

  // The ovtessal:// URL in log lines: the secrets of the login URLs (token, code, state) hidden.
  static QString redacted_url(const QString &url);

  // State name → file stem of the icon set.
  static QString icon_file_stem(const QString &state, bool special_day);

public Q_SLOTS:
  void exit_app();
  // "Features", "Accounts", "Sync", "Advanced" or "About".
  void show_settings(const QString &section);
  void show_systray();
  void hide_systray();
  void toggle_systray();
  void show_conflicts_resolution(const QString &engine_uid);
  void show_direct_transfer_window(const QString &engine_uid);
  void close_direct_transfer_window();
  void open_help();
  void show_metadata(const QString &path);
  bool set_icon_state(const QString &state, bool force = false);
  void change_systray_icon();
  void update_status(const QString &engine_uid);
  void load_icons_set(bool light);
  bool _handle_ovtessal_url(const QString &url);
  QString _ovtessal_url_env() const;
  void ctx_direct_transfer(const QString &path);
  // The conflicts window asks for the issues of an account.
  void on_conflicts_changed(const QVariant &engine_uid);
  // Non-modal message boxes titled `title`; the text is the translation of `key` with `values`.
  void display_warning(const QString &title, const QString &key, const QStringList &values = {});
  void display_info(const QString &title, const QString &key, const QStringList &values = {});
  QString translate(const QString &key, const QStringList &values = {}) const;
  // The confirmations come with the application dialogs: until then they answer "no".
  bool confirm_cancel_transfer(const QString &engine_uid, qint64 transfer_id, const QString &name);
  bool confirm_cancel_session(const QString &engine_uid, qint64 session_id, const QString &destination,
                              int pending_files);

Q_SIGNALS:
  void iconStateChanged(const QString &state);
  // A URL was dispatched to its action (tests and the log follow it).
  void urlDispatched(const QString &command);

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
  // Runs `work` on a thread of its own and hands its result to `then` on the main thread.
  void off_main(std::function<bool()> work, std::function<void(bool)> then);
  void ctx_direct_transfer_with_config(const QString &path);
  void on_token(const QString &token, const QString &user);
  void on_authorize(const QVariantMap &query);
  void direct_edit(const utils::ProtocolUrl &info);
  QString tooltip() const;

  Manager &manager_;
  std::unique_ptr<QmlManager> qml_manager_;
  std::unique_ptr<QQmlApplicationEngine> engine_;
  QPointer<QQuickWindow> settings_window_;
  QPointer<QQuickWindow> systray_window_;
  QPointer<QQuickWindow> conflicts_window_;
  QPointer<QQuickWindow> direct_transfer_window_;
  QSystemTrayIcon *tray_icon_ = nullptr;
  bool tray_available_ = false;
  QHash<QString, QIcon> icons_;
  QString icon_state_;
  std::optional<bool> use_light_icons_;
  bool today_is_special_ = false;
  double point_size_ = 12;
  UrlHandoverListener *listener_ = nullptr;
};

} // namespace ovtessal
