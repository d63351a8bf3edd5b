// The real executable against the development server: bind-server with a password, then the
// console mode synchronizing a server tree down and a local file up.
#include "tests/support/console_client.h"
#include "tests/support/devserver_harness.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

namespace {

using ovtessal::test_support::ConsoleClient;
using ovtessal::test_support::DevServerHarness;
using ovtessal::test_support::wait_until;

// Creates a workspace on the server, binds an account and runs the console process to check one
// transfer in each direction. The tree and its sync root exist before the client starts, so the
// first synchronization already has something to fetch. The workspace's local folder is found by
// polling for the downloaded file, and the upload half then writes into that folder, so the
// download has to succeed first.
TEST(EngineConsole, BoundAccountSynchronizesInConsoleMode) {
  DevServerHarness server;
  ConsoleClient client;
  // The engines start once the server's client configuration was read.
  ovtessal::test_support::write_client_configuration(server, 1);
  const QJsonObject ws = server.control(
      "documents/create",
      {{"as", "alice"}, {"parent", "/default-domain/workspaces"}, {"type", "Workspace"}, {"title", "Team"}});
  const QString ws_path = ws.value("path").toString();
  server.control("documents/create",
                 {{"as", "alice"},
                  {"parent", ws_path},
                  {"title", "hello.txt"},
                  {"contentBase64", QString::fromLatin1(QByteArray("hello").toBase64())}});
  server.control("sync-roots", {{"as", "alice"}, {"doc", ws.value("uid")}});

  const auto bind = client.bindServer(server, "alice", "alice-password");
  ASSERT_EQ(bind.exit_code, 0) << bind.output.toStdString();
  const QString root = client.localFolder();
  EXPECT_TRUE(QDir(root).exists());

  client.startConsole();
  QString ws_local;
  // The size must be 5, the length of "hello": a missing file has size 0, so an absent or partly
  // written file keeps the wait going.
  const bool down = wait_until([&] {
    for (const QString &name : QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
      if (QFile(QDir(root).filePath(name + "/hello.txt")).size() == 5)
        ws_local = QDir(root).filePath(name);
    return !ws_local.isEmpty();
  });
  ASSERT_TRUE(down) << client.logTail();

  {
    // The inner scope closes the file, which flushes its text to disk before the polling below
    // begins.
    QFile up(ws_local + "/local.txt");
    ASSERT_TRUE(up.open(QIODevice::WriteOnly));
    up.write("from the desktop");
  }
  const bool uploaded = wait_until([&] {
    // An exception from the control call counts as "not uploaded yet", so the polling goes on.
    try {
      return !server.control("documents/get", {{"doc", ws_path + "/local.txt"}})
                  .value("uid")
                  .toString()
                  .isEmpty();
    } catch (const std::exception &) {
      return false;
    }
  });
  EXPECT_TRUE(uploaded) << client.logTail();
  EXPECT_TRUE(client.stopConsole()) << client.consoleOutput().toStdString();
}

} // namespace
