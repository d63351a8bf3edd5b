// The icon in the system tray: a click shows or hides the tray window, a middle click opens the
// advanced settings, and (outside macOS) a context menu offers the settings, help and quit.
#pragma once

#include <QMenu>
#include <QString>
#include <QSystemTrayIcon>
#include <memory>

namespace ovtessal::gui {

// What the tray icon asks of the application.
class TrayHost {
public:
  virtual ~TrayHost() = default;
  virtual bool systray_visible() const = 0;
  virtual void show_systray() = 0;
  virtual void hide_systray() = 0;
  virtual void show_settings(const QString &section) = 0;
  virtual void open_help() = 0;
  virtual void exit_app() = 0;
  // The balloon last shown was clicked.
  virtual void message_clicked() = 0;
};

class TessalSystrayIcon : public QSystemTrayIcon {
  Q_OBJECT

public:
  explicit TessalSystrayIcon(TrayHost &host, QObject *parent = nullptr);
  ~TessalSystrayIcon() override;

  // A new menu with the current translations, owned by the caller.
  std::unique_ptr<QMenu> get_context_menu();
  // Attaches a new menu with the current translations (after a change of language); nothing on
  // macOS, where the icon has no menu.
  void rebuild_context_menu();
  QMenu *context_menu() const { return menu_.get(); }

public Q_SLOTS:
  void handle_mouse_click(QSystemTrayIcon::ActivationReason reason);

private:
  TrayHost &host_;
  std::unique_ptr<QMenu> menu_;
};

} // namespace ovtessal::gui
