// bind-server of the real executable against the development server: with a password the account
// gets a token and a marked, read-only root; without one it is bound unchecked and waits for a
// token, synchronizing nothing; a revoked token stops a running engine.
#include "tests/integration/console_engine/console_engine_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QUrl>

namespace ovtessal::console_engine_test {
namespace {

const QString kTopLevel = "org.orvane.tessal.service.impl.DefaultTopLevelFolderItemFactory#";

int token_requests(const DevServerHarness &server) {
  int count = 0;
  for (const auto &entry : server.requestLog())
    if (entry.toObject().value("path").toString().contains("authentication/token"))
      ++count;
  return count;
}

TEST(ConsoleBinding, WithAPasswordTheRootIsMarkedAndReadOnly) {
  Account account;
  account.bind();
  EXPECT_EQ(token_requests(account.server), 1);

  const QString root = account.root();
  const QString uid = account.engineUid();
  ASSERT_FALSE(uid.isEmpty()) << account.dump();
  const QFileInfo info(root);
  ASSERT_TRUE(info.isDir());
  EXPECT_FALSE(info.permissions() & (QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther))
      << "the local root stays writable";

  // The identity of the account and the server's top-level folder, nothing left of the check.
  EXPECT_EQ(xattr(root, "otessalroot").value_or("(none)"),
            QString("%1|alice|%2|%3").arg(account.server.baseUrl(), account.deviceId(), uid).toUtf8());
  EXPECT_EQ(xattr(root, "otessal").value_or("(none)"), kTopLevel.toUtf8());
  EXPECT_FALSE(xattr(root, "tessal-fs-test"));

  const DatabaseReader db = account.db();
  EXPECT_EQ(db.config("server_url").toString(), account.server.baseUrl());
  EXPECT_EQ(db.config("remote_user").toString(), "alice");
  EXPECT_FALSE(db.config("remote_token").toString().isEmpty());
  const std::optional<Pair> root_pair = db.pair("/");
  ASSERT_TRUE(root_pair) << account.dump();
  EXPECT_EQ(root_pair->remote_ref, kTopLevel);
  EXPECT_EQ(root_pair->pair_state, PairState::Synchronized);
}

TEST(ConsoleBinding, WithoutAPasswordNoTokenIsAskedAndNothingIsSynchronized) {
  Account account;
  account.create(account.workspace_path, "server.txt", "from the server");
  const auto bind = account.client.run(
      {"bind-server", "--local-folder", account.root(), "alice", account.server.baseUrl()});
  ASSERT_EQ(bind.exit_code, 0) << bind.output.toStdString() << account.client.logTail();
  // Bound without a check of the credentials: the server was not asked for a token.
  EXPECT_EQ(token_requests(account.server), 0);

  const DatabaseReader db = account.db();
  EXPECT_EQ(db.config("server_url").toString(), account.server.baseUrl());
  EXPECT_EQ(db.config("remote_user").toString(), "alice");
  EXPECT_FALSE(db.config("remote_token").isValid());
  EXPECT_TRUE(QFileInfo(account.root()).isDir());
  EXPECT_FALSE(xattr(account.root(), "otessalroot")) << "no account identity without a token";

  // The console loads the account with invalid credentials and waits for a token (a browser login).
  account.client.startConsole();
  EXPECT_TRUE(
      account.waitLog("Setting invalid credentials, reason is: found no token in engine configuration"))
      << account.dump();
  // Engines start with the first server configuration, which only an account with a token can
  // fetch: this one is loaded, never started.
  EXPECT_TRUE(account.waitLog("Thread START ServerOptionsUpdater")) << account.dump();
  EXPECT_TRUE(account.client.stopConsole()) << account.client.consoleOutput().toStdString();
  EXPECT_TRUE(db.pairs().isEmpty()) << account.dump();
  EXPECT_TRUE(QDir(account.root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
  EXPECT_FALSE(account.log().contains(QString("Engine %1 is starting").arg(account.engineUid())));
  EXPECT_EQ(token_requests(account.server), 0);
}

TEST(ConsoleBinding, AWrongPasswordBindsNothingAndTheNextTryWorks) {
  Account account;
  const auto bind = account.client.bindServer(account.server, "alice", "not-her-password");
  EXPECT_NE(bind.exit_code, 0) << bind.output.toStdString();
  EXPECT_TRUE(account.managerDb().column("SELECT uid FROM Engines").isEmpty());
  EXPECT_FALSE(xattr(account.root(), "otessalroot"));
  // Nothing half bound stands in the way when the user tries again.
  account.bind();
  EXPECT_EQ(account.managerDb().column("SELECT uid FROM Engines").size(), 1);
  EXPECT_TRUE(xattr(account.root(), "otessalroot"));
}

TEST(ConsoleBinding, ARevokedTokenStopsTheEngineWithInvalidCredentials) {
  Account account;
  account.bind();
  account.client.startConsole();
  ASSERT_TRUE(wait_until([&] { return !account.workspaceLocal().isEmpty(); })) << account.dump();
  ASSERT_TRUE(account.waitSynchronized(account.workspaceLocal())) << account.dump();

  // The user revokes the client's token from the server's side.
  const auto revoke = account.server.request(
      "GET",
      "authentication/token?revoke=true&applicationName=" + QUrl::toPercentEncoding("Orvane Tessal") +
          "&deviceId=" + QUrl::toPercentEncoding(account.deviceId()),
      {}, {{"Authorization", "Basic " + QByteArray("alice:alice-password").toBase64()}});
  ASSERT_EQ(revoke.status, 200) << revoke.body.toStdString();

  const QString uid = account.engineUid();
  EXPECT_TRUE(account.waitLog("Setting invalid credentials")) << account.dump();
  EXPECT_TRUE(account.waitLog(QString("Engine %1 stopped").arg(uid))) << account.dump();
  // The server refused the token on a poll; the application itself keeps running.
  bool refused = false;
  for (const auto &entry : account.server.requestLog())
    refused = refused || (entry.toObject().value("status").toInt() == 401 &&
                          entry.toObject().value("path").toString().contains("GetChangeSummary"));
  EXPECT_TRUE(refused);
  EXPECT_TRUE(account.client.consoleRunning());
  EXPECT_TRUE(account.client.stopConsole()) << account.client.consoleOutput().toStdString();
}

} // namespace
} // namespace ovtessal::console_engine_test
