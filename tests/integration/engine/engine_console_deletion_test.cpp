// Local deletions in console mode, where no interface answers a deletion prompt: the real
// executable applies the configured behaviour at once, keeping the server document ("unsync")
// or deleting it on the server ("delete_server").
#include "ovtessal/dao/manager_dao.h"
#include "tests/support/console_client.h"
#include "tests/support/devserver_harness.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <sqlite3.h>

namespace {

using ovtessal::test_support::ConsoleClient;
using ovtessal::test_support::DevServerHarness;
using ovtessal::test_support::wait_until;

TEST(EngineConsoleDeletion, ConfiguredBehaviourAppliesWithoutAnInterface) {
  DevServerHarness server;
  ConsoleClient client;
  ovtessal::test_support::write_client_configuration(server, 1);
  const QJsonObject ws = server.control(
      "documents/create",
      {{"as", "alice"}, {"parent", "/default-domain/workspaces"}, {"type", "Workspace"}, {"title", "Team"}});
  const QString ws_path = ws.value("path").toString();
  for (const char *name : {"kept.txt", "deleted.txt"})
    server.control("documents/create",
                   {{"as", "alice"}, {"parent", ws_path}, {"title", name}, {"content", "x"}});
  server.control("sync-roots", {{"as", "alice"}, {"doc", ws.value("uid")}});
  const auto on_server = [&](const QString &name) {
    try {
      return !server.control("documents/get", {{"doc", ws_path + "/" + name}}).value("isTrashed").toBool();
    } catch (const std::exception &) {
      return false;
    }
  };

  const auto bind = client.bindServer(server, "alice", "alice-password");
  ASSERT_EQ(bind.exit_code, 0) << bind.output.toStdString();
  const QString root = client.localFolder();
  client.startConsole();
  QString ws_local;
  ASSERT_TRUE(wait_until([&] {
    for (const QString &name : QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
      if (QFile::exists(QDir(root).filePath(name + "/kept.txt")) &&
          QFile::exists(QDir(root).filePath(name + "/deleted.txt")))
        ws_local = QDir(root).filePath(name);
    return !ws_local.isEmpty();
  })) << client.logTail();
  QFile::setPermissions(ws_local, QFile::permissions(ws_local) | QFile::WriteOwner);

  // The default behaviour: the document stays on the server, out of synchronization.
  ASSERT_TRUE(QFile::remove(ws_local + "/kept.txt"));
  const QString engine_db = [&] {
    const QStringList dbs = QDir(client.appHome()).entryList({"otessal_*.db"}, QDir::Files);
    return dbs.isEmpty() ? QString() : QDir(client.appHome()).filePath(dbs.first());
  }();
  ASSERT_FALSE(engine_db.isEmpty());
  // Read without opening the store as the client does: that would run its opening work on a
  // database the running client is using.
  const auto filter_count = [&engine_db] {
    sqlite3 *db = nullptr;
    int count = 0;
    if (sqlite3_open_v2(QFile::encodeName(engine_db).constData(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_busy_timeout(db, 2000);
      sqlite3_stmt *stmt = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM Filters", -1, &stmt, nullptr) == SQLITE_OK &&
          sqlite3_step(stmt) == SQLITE_ROW)
        count = sqlite3_column_int(stmt, 0);
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return count;
  };
  ASSERT_TRUE(wait_until([&] { return filter_count() > 0; })) << client.logTail();
  EXPECT_TRUE(on_server("kept.txt"));
  ASSERT_TRUE(client.stopConsole()) << client.consoleOutput().toStdString();

  // The user's stored choice "delete_server" sends the deletion to the server.
  {
    ovtessal::ManagerDAO manager(QDir(client.appHome()).filePath("manager.db"));
    manager.update_config("deletion_behavior", "delete_server");
    manager.dispose();
  }
  // Deleted while the client was not running: the scan at start finds it.
  ASSERT_TRUE(QFile::remove(ws_local + "/deleted.txt"));
  client.startConsole();
  EXPECT_TRUE(wait_until([&] { return !on_server("deleted.txt"); })) << client.logTail();
  EXPECT_TRUE(on_server("kept.txt"));
  EXPECT_TRUE(client.stopConsole()) << client.consoleOutput().toStdString();
}

} // namespace
