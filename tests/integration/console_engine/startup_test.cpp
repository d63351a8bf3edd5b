// The console's start as a user meets it: a server that is down when the console starts, and
// synchronization that the server turns on while the console runs. Neither may wait for the
// hourly configuration poll or for the next start.
#include "tests/integration/console_engine/console_engine_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace ovtessal::console_engine_test {
namespace {

// The server's file as the client wrote it below the workspace, empty until it is there.
QByteArray local_copy(const Account &account, const QString &name) {
  const QString workspace = account.workspaceLocal();
  if (workspace.isEmpty())
    return {};
  QFile file(account.abs(workspace + "/" + name));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(ConsoleStartup, AServerDownAtTheStartIsTriedAgainWithinSeconds) {
  Account account;
  account.create(account.workspace_path, "early.txt", "there before the console");
  account.bind();
  account.server.stop();

  account.client.startConsole();
  ASSERT_TRUE(
      wait_until([&] { return account.client.consoleOutput().contains("offline, retrying in 5 s"); }, 30000))
      << account.client.consoleOutput().toStdString() << account.client.logTail();
  EXPECT_TRUE(account.client.consoleOutput().contains(account.server.baseUrl()));

  account.server.restart();
  // The normal configuration interval is an hour: only the quick retry gets the engine going.
  EXPECT_TRUE(
      wait_until([&] { return local_copy(account, "early.txt") == "there before the console"; }, WAIT_MS))
      << account.dump();
  EXPECT_TRUE(account.client.stopConsole()) << account.client.consoleOutput().toStdString();
}

TEST(ConsoleStartup, SynchronizationTurnedOnByTheServerStartsWithoutARestart) {
  // The configuration is read again every two seconds; synchronization is not switched on
  // locally, so the server's switch decides.
  Account account;
  {
    QFile config(QDir(account.client.appHome()).filePath("config.ini"));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
    config.write("[DEFAULT]\nenv = test\n\n[test]\nupdate_check_delay = 2\n");
  }
  account.create(account.workspace_path, "later.txt", "synchronized once the server says so");
  account.bind();

  account.client.startConsole();
  // The user is told at once, with what to do.
  ASSERT_TRUE(wait_until([&] { return account.client.consoleOutput().contains("Synchronization is off."); }))
      << account.client.consoleOutput().toStdString();
  const QString told = account.client.consoleOutput();
  EXPECT_TRUE(told.contains("feature_synchronization = True")) << told.toStdString();
  EXPECT_TRUE(told.contains(QDir(account.client.appHome()).filePath("config.ini"))) << told.toStdString();

  ASSERT_TRUE(account.waitLog(QString("Engine %1 is starting").arg(account.engineUid()))) << account.dump();
  test_support::write_client_configuration(account.server, 1,
                                           QJsonObject{{"feature", QJsonObject{{"synchronization", true}}}});
  EXPECT_TRUE(account.waitLog("Synchronization turned on for engine")) << account.dump();
  EXPECT_TRUE(wait_until(
      [&] { return local_copy(account, "later.txt") == "synchronized once the server says so"; }, WAIT_MS))
      << account.dump();
  EXPECT_TRUE(account.client.stopConsole()) << account.client.consoleOutput().toStdString();
}

} // namespace
} // namespace ovtessal::console_engine_test
