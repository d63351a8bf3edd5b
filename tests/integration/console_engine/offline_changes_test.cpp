// Local changes made while the console client is not running reach the pairs through the full
// scan at the next start: new files, edits, moves and renames recognised by the identity each
// synchronized file carries, copies that carry the same identity, deletions.
#include "tests/integration/console_engine/console_engine_fixture.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>

namespace ovtessal::console_engine_test {
namespace {

// One account goes through two runs of the client. The first run brings the server tree down and
// stops; a batch of changes is then made on disk, and the second start has to sort them all out at
// once. The checks after it poll the pairs and the server, each until its own final state is
// reached, so the order in which the client handles the changes does not matter.
TEST(ConsoleFullScan, ChangesMadeWhileStoppedReachThePairsAtTheNextStart) {
  Account account;
  auto &uid = account.uid;
  account.add(account.workspace_uid, "edited.txt", "v1");
  account.add(account.workspace_uid, "moved.txt", "moved");
  account.add(account.workspace_uid, "source.txt", "copied");
  account.add(account.workspace_uid, "deleted.txt", "deleted");
  account.add(account.workspace_uid, "Folder");
  account.add(uid["Folder"], "inside.txt", "inside");
  account.add(account.workspace_uid, "Target");

  account.bind();
  set_application_setting(account.client.appHome(), "show_deletion_prompt", 0);
  set_application_setting(account.client.appHome(), "deletion_behavior", "delete_server");
  account.client.startConsole();
  ASSERT_TRUE(wait_until([&] { return !account.workspaceLocal().isEmpty(); })) << account.dump();
  const QString ws = account.workspaceLocal();
  // Target is empty, so it is waited for by itself, while Folder is covered by the file inside it.
  // The moves below can only be recognised once the first run has finished with these files.
  for (const char *path :
       {"/edited.txt", "/moved.txt", "/source.txt", "/deleted.txt", "/Folder/inside.txt", "/Target"})
    ASSERT_TRUE(account.waitSynchronized(ws + path)) << path << "\n" << account.dump();
  // The client has to be stopped before the disk is touched, or the running watcher would pick the
  // changes up instead of the scan.
  ASSERT_TRUE(account.client.stopConsole());

  const QString local = account.abs(ws);
  // The scan compares modification times to the second: the edit comes in a later second than
  // the download, as any edit by hand does.
  const qint64 downloaded = QFileInfo(local + "/edited.txt").lastModified().toSecsSinceEpoch();
  // For example, a file downloaded at second 100.7 reads as 100, and the wait ends when the clock
  // shows 101.
  ASSERT_TRUE(wait_until([&] { return QDateTime::currentSecsSinceEpoch() > downloaded; }));
  write_file(local + "/new.txt", "new while stopped");
  write_file(local + "/edited.txt", "v2 while stopped");
  // Name and parent change together, so neither is left to match the file by its old path.
  ASSERT_TRUE(QFile::rename(local + "/moved.txt", local + "/Target/moved-and-renamed.txt"));
  ASSERT_TRUE(QDir().rename(local + "/Folder", local + "/Folder renamed"));
  // Source and copy now carry the same identity when the scan meets them. With xattr named
  // explicitly, cp fails if it cannot keep the attributes, so the zero exit code also guards the
  // setup.
  ASSERT_EQ(QProcess::execute("cp", {"--preserve=xattr", local + "/source.txt", local + "/Target/copy.txt"}),
            0);
  ASSERT_TRUE(QFile::remove(local + "/deleted.txt"));

  account.client.startConsole();
  // Takes paths relative to the workspace, such as "/edited.txt", whereas direct calls to pair()
  // need the ws prefix.
  const auto synced_as = [&](const QString &path, const QString &doc_uid, const QByteArray &content) {
    const std::optional<Pair> p = account.db().pair(ws + path);
    return p && p->pair_state == PairState::Synchronized && p->uid() == doc_uid &&
           account.docDigest(doc_uid) == md5_hex(content);
  };
  EXPECT_TRUE(wait_until([&] {
    const std::optional<Pair> p = account.db().pair(ws + "/new.txt");
    return p && p->pair_state == PairState::Synchronized &&
           account.docDigest(p->uid()) == md5_hex("new while stopped");
  })) << "new\n"
      << account.dump();
  EXPECT_TRUE(wait_until([&] { return synced_as("/edited.txt", uid["edited.txt"], "v2 while stopped"); }))
      << "edited\n"
      << account.dump();
  // A deletion followed by a new upload would give another uid and fail here.
  EXPECT_TRUE(wait_until([&] {
    return synced_as("/Target/moved-and-renamed.txt", uid["moved.txt"], "moved") &&
           account.doc(uid["moved.txt"]).value("parentRef").toString() == uid["Target"] &&
           !account.db().pair(ws + "/moved.txt");
  })) << "moved and renamed\n"
      << account.dump();
  EXPECT_TRUE(wait_until([&] {
    return synced_as("/Folder renamed/inside.txt", uid["inside.txt"], "inside") &&
           account.doc(uid["Folder"]).value("title").toString() == "Folder renamed" &&
           !account.db().pair(ws + "/Folder") && !account.db().pair(ws + "/Folder/inside.txt");
  })) << "folder renamed\n"
      << account.dump();
  // The copy must become a document of its own while the source keeps its uid.
  EXPECT_TRUE(wait_until([&] {
    const std::optional<Pair> copy = account.db().pair(ws + "/Target/copy.txt");
    return copy && copy->pair_state == PairState::Synchronized && copy->uid() != uid["source.txt"] &&
           account.docDigest(copy->uid()) == md5_hex("copied") &&
           synced_as("/source.txt", uid["source.txt"], "copied");
  })) << "copy\n"
      << account.dump();
  EXPECT_TRUE(wait_until([&] {
    return !account.db().pair(ws + "/deleted.txt") && !account.docLive(uid["deleted.txt"]);
  })) << "deleted\n"
      << account.dump();
  EXPECT_TRUE(account.client.stopConsole()) << account.client.consoleOutput().toStdString();
}

} // namespace
} // namespace ovtessal::console_engine_test
