/*
 * Connects the platform's tray icon to the application through TrayHost: clicks, balloon clicks
 * and menu actions all end in a call on the host. The icon owns its menu, whose texts are fixed
 * when it is built, so a change of language needs rebuild_context_menu(). The host is held by
 * reference and must outlive the icon.
 */
#include "ovtessal/gui/tray_icon.h"

#include "ovtessal/qt/qt_constants.h"
#include "ovtessal/translator.h"

namespace ovtessal::gui {

TessalSystrayIcon::TessalSystrayIcon(TrayHost &host, QObject *parent) : QSystemTrayIcon(parent), host_(host) {
  connect(this, &QSystemTrayIcon::messageClicked, this, [this] { host_.message_clicked(); });
  connect(this, &QSystemTrayIcon::activated, this, &TessalSystrayIcon::handle_mouse_click);
  // Hides the icon when the application quits, so that it does not linger in the tray; without an
  // application object there is nothing to connect to.
  if (QCoreApplication *app = QCoreApplication::instance())
    connect(app, &QCoreApplication::aboutToQuit, this, &QSystemTrayIcon::hide);
  rebuild_context_menu();
}

TessalSystrayIcon::~TessalSystrayIcon() {
  // QSystemTrayIcon does not own its menu. It is detached here because menu_ is destroyed before
  // the base class is.
  setContextMenu(nullptr);
}

void TessalSystrayIcon::handle_mouse_click(QSystemTrayIcon::ActivationReason reason) {
  switch (reason) {
  case qt::Trigger:
    if (host_.systray_visible())
      host_.hide_systray();
    else
      host_.show_systray();
    break;
  case qt::MiddleClick:
    host_.show_settings(QStringLiteral("Advanced"));
    break;
  default:
    // The context menu is the platform's to show.
    break;
  }
}

// The actions capture this icon, so the caller must not keep the menu in use after the icon is
// gone.
std::unique_ptr<QMenu> TessalSystrayIcon::get_context_menu() {
  auto menu = std::make_unique<QMenu>();
  QStyle *style = QApplication::style();
  menu->addAction(style->standardIcon(QStyle::SP_FileDialogInfoView),
                  Translator::get(QStringLiteral("SETTINGS")),
                  [this] { host_.show_settings(QStringLiteral("Advanced")); });
  menu->addSeparator();
  menu->addAction(style->standardIcon(QStyle::SP_MessageBoxQuestion), Translator::get(QStringLiteral("HELP")),
                  [this] { host_.open_help(); });
  menu->addSeparator();
  menu->addAction(style->standardIcon(QStyle::SP_DialogCloseButton), Translator::get(QStringLiteral("QUIT")),
                  [this] { host_.exit_app(); });
  return menu;
}

void TessalSystrayIcon::rebuild_context_menu() {
#ifndef Q_OS_MACOS
  std::unique_ptr<QMenu> menu = get_context_menu();
  // The new menu is attached before the assignment below deletes the old one, so the icon does not
  // point to a destroyed menu in between.
  setContextMenu(menu.get());
  menu_ = std::move(menu);
#endif
}

} // namespace ovtessal::gui
