// A Direct Transfer session of the real `otessal console`, killed as a crash would while it sends
// many small files and a large one: started again, it goes on from where it was and ends done,
// with every document created once and the large file whole.
#include "tests/support/console_client.h"
#include "tests/support/console_harness.h"
#include "tests/support/devserver_harness.h"
#include "tests/support/wait_until.h"

#include "ovtessal/dao/engine_dao.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <signal.h>

namespace ovtessal {
namespace {

using test_support::ConsoleClient;
using test_support::DatabaseReader;
using test_support::DevServerHarness;
using test_support::wait_until;

// Checks that a transfer session survives a SIGKILL of the console. The test writes the session
// straight into the engine's database, starts the console, kills it once small files have been
// sent and the large one is partly uploaded, and starts it again. Progress is read from the
// database from outside, and the result is read from the server with a token of the test's own.
// The order matters: the account is bound first, because that creates the database, and the plan
// is complete before the console opens it.
TEST(DirectTransferRestart, HardKillThenStartAgainCompletesTheSessionOnce) {
  DevServerHarness server;
  ConsoleClient client;
  test_support::share_team_workspace(server);
  const auto bind = client.bindServer(server, "alice", "alice-password");
  ASSERT_EQ(bind.exit_code, 0) << bind.output.toStdString();
  const QString token = server.token("alice", "alice-password");
  const QJsonObject personal = server.operation(token, "UserWorkspace.Get", {}).json();
  const QJsonObject target = server
                                 .operation(token, "FileManager.CreateFolder", {{"title", "Restart"}},
                                            personal.value("path").toString())
                                 .json();

  // The session as the engine plans it, written before the console starts.
  QTemporaryDir local;
  // With the folder and the large file this makes 302 items, hence "tree (+301)" as the
  // description.
  const int files = 300;
  const QString tree = local.filePath("tree");
  QDir().mkpath(tree);
  QList<DirectTransferItem> items;
  // Also the template for the other items, which copy it and so inherit the target as their remote
  // parent.
  DirectTransferItem folder;
  folder.local_path = tree;
  folder.local_parent_path = local.path();
  folder.local_name = "tree";
  folder.folderish = true;
  folder.remote_parent_path = target.value("path").toString();
  folder.remote_parent_ref = target.value("uid").toString();
  items.append(folder);
  for (int i = 0; i < files; ++i) {
    const QString name = QString("file %1.txt").arg(i);
    test_support::write_file(tree + "/" + name, QByteArray::number(i));
    DirectTransferItem item = folder;
    item.local_path = tree + "/" + name;
    item.local_parent_path = tree;
    item.local_name = name;
    item.folderish = false;
    // The size is the number of digits: 1 for file 7, 2 for file 42, 3 for file 299.
    item.size = QByteArray::number(i).size();
    // The folder "tree" does not exist on the server yet, so its children are marked as still
    // waiting; the remote parent they copied is the target, not their real one.
    item.remote_state = RemoteState::Todo;
    items.append(item);
  }
  // Each block of 4096 bytes starts with its number modulo 256: the byte at 4096 is 1, and the one
  // at 1048576 is 0 again. Blocks mixed up within a MiB therefore change the digest, as does a
  // missing piece.
  QByteArray big(64 * 1024 * 1024, '\0');
  for (int i = 0; i < big.size(); i += 4096)
    big[i] = char(i / 4096);
  const QString big_path = local.filePath("big.bin");
  test_support::write_file(big_path, big);
  // Copied from the folder and not from a small file, so it goes directly into the target and need
  // not wait for "tree".
  DirectTransferItem big_item = folder;
  big_item.local_path = big_path;
  big_item.local_name = "big.bin";
  big_item.folderish = false;
  big_item.size = big.size();
  items.append(big_item);
  const QString db = test_support::engine_database_path(client.appHome());
  ASSERT_FALSE(db.isEmpty());
  {
    // The inner block closes this connection before the console starts and opens the same
    // database.
    EngineDAO dao(db);
    const qint64 session = dao.sessions().create_session(folder.remote_parent_path, folder.remote_parent_ref,
                                                         items.size(), "engine", "tree (+301)");
    // Planned in batches of 256: items 0 to 255, then 256 to 301, as mid() stops at the end of the
    // list.
    for (qsizetype start = 0; start < items.size(); start += 256)
      dao.plan_many_direct_transfer_items(items.mid(start, 256), session);
  }
  const DatabaseReader reader(db);
  // An empty result gives a default value and thus 0, so polling is harmless before there is
  // anything to read.
  const auto uploaded = [&] { return reader.column("SELECT uploaded FROM Sessions").value(0).toInt(); };
  const auto status = [&] { return reader.column("SELECT status FROM Sessions").value(0); };

  // Killed once some files are sent and the large one is under way.
  client.startConsole();
  // The size filter singles out the large file, since the small ones have at most three bytes.
  // Both conditions together place the kill in the middle of the session.
  ASSERT_TRUE(wait_until(
      [&] {
        return uploaded() >= 20 &&
               !reader.column("SELECT uid FROM Uploads WHERE filesize > 1000000 AND progress > 0").isEmpty();
      },
      120000))
      << client.logTail();
  // SIGKILL cannot be caught, so the console gets no chance to store anything or to close its
  // uploads.
  ASSERT_EQ(::kill(pid_t(client.consolePid()), SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !client.consoleRunning(); }));
  // If everything had been sent already, the restart would have nothing to prove.
  EXPECT_LT(uploaded(), int(items.size()));

  client.startConsole();
  ASSERT_TRUE(wait_until([&] { return status() == QString::number(to_value(TransferStatus::DONE)); }, 180000))
      << client.logTail();
  EXPECT_TRUE(client.stopConsole());

  // The page size is well above 300, so one answer holds all children. The titles are sorted for
  // comparison while the entries keep the server's order, so the two lists must not be matched by
  // index.
  const auto children = [&](const QString &uid) {
    QStringList titles;
    const QJsonObject answer = server
                                   .operation(token, "Document.Query",
                                              {{"query", "SELECT * FROM Document WHERE ecm:parentId = '" +
                                                             uid + "' AND ecm:isTrashed = 0"},
                                               {"pageSize", 10000}})
                                   .json();
    for (const QJsonValue &entry : answer.value("entries").toArray())
      titles.append(entry.toObject().value("title").toString());
    titles.sort();
    return std::make_pair(titles, answer.value("entries").toArray());
  };
  const auto [top, top_entries] = children(target.value("uid").toString());
  ASSERT_EQ(top, QStringList({"big.bin", "tree"}));
  QString tree_uid;
  // The titles were just checked to be these two, so whatever is not "tree" is the large file.
  for (const QJsonValue &entry : top_entries) {
    const QJsonObject doc = entry.toObject();
    if (doc.value("title").toString() == "tree")
      tree_uid = doc.value("uid").toString();
    else
      EXPECT_EQ(
          doc.value("properties").toObject().value("file:content").toObject().value("digest").toString(),
          QString::fromLatin1(test_support::md5_hex(big)));
  }
  const auto [names, entries] = children(tree_uid);
  // The total catches missing and surplus documents, and the set catches a name created twice in
  // place of another.
  EXPECT_EQ(names.size(), files);
  EXPECT_EQ(QSet<QString>(names.begin(), names.end()).size(), files); // none twice
  // All 302 are counted exactly once, including those sent before the kill.
  EXPECT_EQ(uploaded(), int(items.size()));
}

} // namespace
} // namespace ovtessal
