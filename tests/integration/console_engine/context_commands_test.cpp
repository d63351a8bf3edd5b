// The file-manager commands of the real executable on a bound account: access-online opens the
// document's page through the desktop's opener and says so when no browser could open it.
#include "tests/integration/console_engine/console_engine_fixture.h"

#include <gtest/gtest.h>

#include <QStandardPaths>

namespace ovtessal::console_engine_test {
namespace {

TEST(ContextCommands, AccessOnlineEndsWithOneWhenNoBrowserOpensThePage) {
  Account account;
  account.bind();
  // The opener of a desktop-less session: xdg-open, which asks $BROWSER.
  QProcessEnvironment &env = account.client.environment();
  for (const char *name : {"WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                           "GNOME_DESKTOP_SESSION_ID"})
    env.remove(name);
  if (QStandardPaths::findExecutable("xdg-open").isEmpty())
    GTEST_SKIP() << "xdg-open is not installed";

  env.insert("BROWSER", "false");
  const auto refused = account.client.run({"access-online", "--file", account.root()});
  EXPECT_EQ(refused.exit_code, 1) << refused.output.toStdString();
  EXPECT_TRUE(refused.output.contains(QString("Cannot open %1ui#!/doc/").arg(account.server.baseUrl())))
      << refused.output.toStdString();
  EXPECT_TRUE(refused.output.contains("in the browser: xdg-open failed")) << refused.output.toStdString();

  env.insert("BROWSER", "true");
  const auto opened = account.client.run({"access-online", "--file", account.root()});
  EXPECT_EQ(opened.exit_code, 0) << opened.output.toStdString();
  EXPECT_TRUE(opened.output.isEmpty()) << opened.output.toStdString();
}

} // namespace
} // namespace ovtessal::console_engine_test
