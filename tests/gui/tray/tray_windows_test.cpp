// The tray icon, its menu and the two window classes, on the virtual display.
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>
#include <memory>

#include "ovtessal/gui/tray_icon.h"
#include "ovtessal/gui/windows.h"
#include "ovtessal/translator.h"
#include "tests/support/wait_until.h"

using namespace ovtessal;
using namespace ovtessal::gui;
using test_support::wait_until;

namespace {

// Notes the calls in order instead of acting on them. `visible` is real state, because the icon
// asks `systray_visible()` to choose between showing and hiding.
struct RecordingHost : TrayHost {
  bool systray_visible() const override { return visible; }
  void show_systray() override {
    visible = true;
    calls << "show_systray";
  }
  void hide_systray() override {
    visible = false;
    calls << "hide_systray";
  }
  void show_settings(const QString &section) override { calls << "show_settings " + section; }
  void open_help() override { calls << "open_help"; }
  void exit_app() override { calls << "exit_app"; }
  void message_clicked() override { calls << "message_clicked"; }
  bool visible = false;
  QStringList calls;
};

// Separators become "-", so that one list comparison checks the texts, their order and the
// grouping.
QStringList menu_texts(const QMenu &menu) {
  QStringList texts;
  for (QAction *action : menu.actions())
    texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
  return texts;
}

// Saved in the build tree for a look at every scale the run was started with.
void save_screenshot(QWidget &widget, const QString &name) {
  const QString folder = QStringLiteral(OVTESSAL_BUILD_DIR "/screenshots");
  QDir().mkpath(folder);
  // The scale is part of the file name, so runs at different scales do not overwrite each other:
  // without the variable the English menu is saved as tray_menu_en_x1.png.
  const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", "1");
  widget.grab().save(QString("%1/%2_x%3.png").arg(folder, name, scale));
}

TEST(TrayIcon, ClicksAndMenuFollowTheLanguage) {
  Translator translator(QStringLiteral(OVTESSAL_SOURCE_DIR "/data/i18n"), "en");
  RecordingHost host;
  TessalSystrayIcon icon(host);

  // `visible` starts false, so the first click shows the window and the second hides it. The
  // middle click opens the settings, and the context click must leave no entry in the calls.
  icon.handle_mouse_click(QSystemTrayIcon::Trigger);
  icon.handle_mouse_click(QSystemTrayIcon::Trigger);
  icon.handle_mouse_click(QSystemTrayIcon::MiddleClick);
  icon.handle_mouse_click(QSystemTrayIcon::Context);
  // The signal is emitted by hand, so no notification has to be displayed and clicked.
  Q_EMIT icon.messageClicked();
  EXPECT_EQ(host.calls,
            (QStringList{"show_systray", "hide_systray", "show_settings Advanced", "message_clicked"}));

  ASSERT_NE(icon.contextMenu(), nullptr);
  EXPECT_EQ(menu_texts(*icon.contextMenu()), (QStringList{"Settings", "-", "Help", "-", "Quit"}));
  for (QAction *action : icon.contextMenu()->actions())
    EXPECT_TRUE(action->isSeparator() || !action->icon().isNull()) << action->text().toStdString();
  // Cleared so that the next comparison sees the menu's calls alone. All five actions are
  // triggered, and the two separators must add nothing.
  host.calls.clear();
  for (QAction *action : icon.contextMenu()->actions())
    action->trigger();
  EXPECT_EQ(host.calls, (QStringList{"show_settings Advanced", "open_help", "exit_app"}));

  // `popup` returns at once, unlike `exec`, so the test has to wait until the menu is visible
  // before it takes the picture.
  icon.contextMenu()->popup(QPoint(100, 100));
  ASSERT_TRUE(wait_until([&] { return icon.contextMenu()->isVisible(); }, 10000));
  save_screenshot(*icon.contextMenu(), "tray_menu_en");
  icon.contextMenu()->hide();

  Translator::set("fr");
  // The new language is followed by an explicit rebuild, and `contextMenu()` is then asked again,
  // so the test does not rely on the same menu object being kept.
  icon.rebuild_context_menu();
  EXPECT_EQ(menu_texts(*icon.contextMenu()), (QStringList{"Paramètres", "-", "Aide", "-", "Quitter"}));
  icon.contextMenu()->popup(QPoint(100, 100));
  ASSERT_TRUE(wait_until([&] { return icon.contextMenu()->isVisible(); }, 10000));
  save_screenshot(*icon.contextMenu(), "tray_menu_fr");
  icon.contextMenu()->hide();
}

TEST(Windows, TheQmlModulesProvideBothClasses) {
  // The types must be registered before the component is compiled, or its two imports cannot be
  // resolved.
  register_window_types();
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData("import QtQuick 2.15\n"
                    "import SystrayWindow 1.0\n"
                    "import CustomWindow 1.0\n"
                    "Item {\n"
                    "  property var tray: SystrayWindow { objectName: \"systrayWindow\" }\n"
                    "  property var settings: CustomWindow { objectName: \"settingsWindow\" }\n"
                    "}\n",
                    QUrl());
  std::unique_ptr<QObject> root(component.create());
  ASSERT_TRUE(root) << component.errorString().toStdString();
  // The cast succeeds only if the QML name creates this very C++ class, which a successful load
  // alone would not prove.
  EXPECT_NE(qobject_cast<SystrayWindow *>(root->property("tray").value<QObject *>()), nullptr);
  EXPECT_NE(qobject_cast<CustomWindow *>(root->property("settings").value<QObject *>()), nullptr);
}

TEST(Windows, TheTrayWindowHidesOnAPressOutsideOrALostFocus) {
  SystrayWindow window;
  window.setGeometry(200, 200, 300, 200);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  QTest::mousePress(&window, Qt::LeftButton, {}, QPoint(150, 100)); // inside
  QTest::mouseRelease(&window, Qt::LeftButton, {}, QPoint(150, 100));
  EXPECT_TRUE(window.isVisible());
  // Positions are relative to the window. With its left edge at 200, x = -50 is 150 on the screen,
  // outside the window, yet QTest still delivers the press to it.
  QTest::mousePress(&window, Qt::LeftButton, {}, QPoint(-50, 100)); // left of the window
  EXPECT_FALSE(window.isVisible());

  // The press outside has hidden the window, so it is shown again to give the lost focus something
  // to hide.
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // The event is sent directly, so no second window is needed to take the focus. `sendEvent`
  // returns after the handler has run, so the check needs no wait.
  QFocusEvent focus_out(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
  QCoreApplication::sendEvent(&window, &focus_out);
  EXPECT_FALSE(window.isVisible());
}

TEST(Windows, FullScreenIsShownMaximizedAndEscapeRestoresWithoutClosing) {
  CustomWindow window;
  window.setGeometry(100, 100, 400, 300);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  // The full screen request must end as a maximized window. The window system applies state
  // changes later, hence the polling here and after Escape.
  window.showFullScreen();
  EXPECT_TRUE(wait_until([&] { return window.visibility() == QWindow::Maximized; }, 10000))
      << window.visibility();
  QTest::keyClick(&window, Qt::Key_Escape);
  EXPECT_TRUE(wait_until([&] { return window.visibility() == QWindow::Windowed; }, 10000))
      << window.visibility();
  // Escape has restored the window and must not have hidden it as well.
  EXPECT_TRUE(window.isVisible());

  // In its normal state the window leaves Escape to its items, and stays open.
  QTest::keyClick(&window, Qt::Key_Escape);
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.visibility(), QWindow::Windowed);
}

} // namespace
