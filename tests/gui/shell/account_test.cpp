// A new user binds an account by password in the settings window, by the keyboard alone, and
// watches it synchronize against the development server.
#include "tests/support/console_harness.h"
#include "tests/support/devserver_harness.h"
#include "tests/support/gui_session.h"
#include "tests/support/wait_until.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace ovtessal::testing {
namespace {

using test_support::DevServerHarness;
using test_support::GuiSession;
using test_support::wait_until;

TEST(Account, BoundByPasswordThenSyncingThenIdleWithTheServerChangeInRecentFiles) {
  DevServerHarness server;
  const test_support::TeamWorkspace team = test_support::share_team_workspace(server);
  GuiSession session;
  QDir().mkpath(session.app_home());
  QFile config(QDir(session.app_home()).filePath("config.ini"));
  ASSERT_TRUE(config.open(QIODevice::WriteOnly));
  config.write("[DEFAULT]\nenv = test\n\n[test]\nfeature.synchronization = true\n");
  config.close();
  QProcessEnvironment env;
  env.insert("OVTESSAL_TEST_ORVANE_URL", server.baseUrl());
  ASSERT_TRUE(session.start({}, env)) << session.log_text().toStdString();
  ASSERT_TRUE(session.wait_log("Show settings on section Accounts"));
  ASSERT_TRUE(session.wait_visible(".+ - Orvane Tessal$", true));
  const QString settings = session.visible_windows(".+ - Orvane Tessal$").value(0);
  // The keyboard goes to the window under the pointer (there is no window manager).
  session.run("xdotool", {"mousemove", "--window", settings, "--sync", "20", "300"});
  session.run("xdotool", {"windowfocus", "--sync", settings});
  EXPECT_TRUE(
      wait_until([&] { return session.run("xdotool", {"getwindowfocus"}).out.trimmed() == settings; }, 5000));
  // Qt takes the focus in before the keys come.
  wait_until([] { return false; }, 1000);

  // The server address and the folder are filled in: the user name has the focus.
  session.run("xdotool", {"type", "--delay", "20", "alice"});
  session.key("Tab");
  session.run("xdotool", {"type", "--delay", "20", "alice-password"});
  EXPECT_FALSE(session.grab_screen("filled").isEmpty());
  session.key("Return");

  ASSERT_TRUE(session.wait_log("Settings message CONNECTION_SUCCESS (success)", 60000))
      << session.log_text().toStdString();
  EXPECT_FALSE(session.log_text().contains("alice-password"));
  EXPECT_TRUE(session.wait_log("Tray icon state: syncing", 60000));
  const qsizetype syncing = session.log_text().indexOf("Tray icon state: syncing");
  EXPECT_TRUE(
      wait_until([&] { return session.log_text().indexOf("Tray icon state: idle", syncing) > 0; }, 90000))
      << session.log_text().mid(syncing).toStdString();
  session.grab_windows("bound");

  // A document made on the server shows among the recent files.
  server.control("documents/create",
                 {{"as", "alice"},
                  {"parent", team.path},
                  {"title", "from-the-server.txt"},
                  {"contentBase64", QString::fromLatin1(QByteArray("hello").toBase64())}});
  EXPECT_TRUE(wait_until(
      [&] {
        return session.log_text().contains(
            QRegularExpression("Recent files of [^:]+: .*from-the-server.txt"));
      },
      90000))
      << session.log_text().right(4000).toStdString();
  session.grab_windows("recent");

  // A Direct Transfer of a file that is already synchronized is refused, saying why.
  const QString inside = QDir(session.user_home()).filePath("Orvane Tessal/a file.txt");
  const auto handed = session.run_otessal({"direct-transfer", "--file", inside});
  EXPECT_EQ(handed.exit_code, 0) << handed.err.toStdString();
  EXPECT_TRUE(session.wait_log("Direct Transfer - Orvane Tessal: DIRECT_TRANSFER_NOT_ALLOWED", 30000))
      << session.log_text().right(3000).toStdString();
  // The refusal is a box of its own, above the other windows.
  EXPECT_TRUE(session.wait_visible("Direct Transfer - Orvane Tessal", true));
  session.grab_screen("refused");
  EXPECT_TRUE(session.running());
  EXPECT_EQ(session.stop(), 0);
}

} // namespace
} // namespace ovtessal::testing
