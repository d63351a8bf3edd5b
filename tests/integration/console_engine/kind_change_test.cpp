// A synchronized folder replaced by a file of the same name, and a synchronized file replaced by a
// folder with content: the old item is deleted as the deletion setting says and the new one is
// created on the server. Found by the full scan at start, or by the watcher while the console
// runs, also when the new item appears while the server deletion of the old one is in flight.
#include "tests/integration/console_engine/console_engine_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>

namespace ovtessal::console_engine_test {
namespace {

enum class When { Stopped, Live, LiveWhileDeleting };

struct KindCase {
  const char *name;
  const char *behavior;
  When when;
};

void PrintTo(const KindCase &c, std::ostream *out) {
  *out << c.name;
}

class ConsoleKindChange : public ::testing::TestWithParam<KindCase> {};

TEST_P(ConsoleKindChange, OldItemDeletedAsTheSettingSaysAndNewOneCreated) {
  const KindCase &c = GetParam();
  const bool delete_server = QString(c.behavior) == "delete_server";
  Account account;
  account.add(account.workspace_uid, "swapdir");
  account.add(account.uid["swapdir"], "child.txt", "child");
  account.add(account.workspace_uid, "swapfile", "a file");

  account.bind();
  set_application_setting(account.client.appHome(), "show_deletion_prompt", 0);
  set_application_setting(account.client.appHome(), "deletion_behavior", c.behavior);
  account.client.startConsole();
  ASSERT_TRUE(wait_until([&] { return !account.workspaceLocal().isEmpty(); })) << account.dump();
  const QString ws = account.workspaceLocal();
  for (const QString &path : {ws + "/swapdir/child.txt", ws + "/swapfile"})
    ASSERT_TRUE(account.waitSynchronized(path)) << path.toStdString() << "\n" << account.dump();
  if (c.when == When::Stopped) {
    ASSERT_TRUE(account.client.stopConsole());
  }

  const QString local = account.abs(ws);
  const auto make_new_items = [&] {
    write_file(local + "/swapdir", "now a file");
    ASSERT_TRUE(QDir().mkdir(local + "/swapfile"));
    write_file(local + "/swapfile/inner.txt", "inner");
  };
  std::optional<qint64> hold;
  if (c.when == When::LiveWhileDeleting) {
    // The server deletions wait until the new items were seen by the watcher.
    hold =
        account.server.addFault(QJsonObject{{"path", "OrvaneTessal.Delete"}, {"hold", true}, {"count", 100}});
  }
  ASSERT_TRUE(QDir(local + "/swapdir").removeRecursively());
  ASSERT_TRUE(QFile::remove(local + "/swapfile"));
  if (hold) {
    // Both old pairs wait for their server deletion when the new items appear.
    ASSERT_TRUE(account.waitLog("Deleting file: " + ws.mid(1) + "/swapdir\n")) << account.dump();
    ASSERT_TRUE(account.waitLog("Deleting file: " + ws.mid(1) + "/swapfile\n")) << account.dump();
    ASSERT_TRUE(account.server.waitHeld(*hold, 1, 60000)) << account.dump();
    make_new_items();
    // Events are handled in their order: once this one is, the new items were seen.
    write_file(local + "/marker.txt", "marker");
    ASSERT_TRUE(account.waitLog("Handling watchdog event [created] on " + local + "/marker.txt"))
        << account.dump();
    account.server.releaseHold(*hold);
  } else {
    make_new_items();
  }
  if (c.when == When::Stopped)
    account.client.startConsole();

  const auto only_pair = [&](const QString &path) -> std::optional<Pair> {
    std::optional<Pair> found;
    for (const Pair &p : account.db().pairs()) {
      if (p.local_path != path)
        continue;
      if (found)
        return std::nullopt;
      found = p;
    }
    return found;
  };
  const auto synced_as = [&](const QString &path, bool folder, const QString &parent_uid,
                             const QString &old_uid) -> std::optional<Pair> {
    const std::optional<Pair> p = only_pair(path);
    if (!p || p->pair_state != PairState::Synchronized || p->folderish != folder || p->uid().isEmpty() ||
        p->uid() == old_uid)
      return std::nullopt;
    const QJsonObject doc = account.doc(p->uid());
    if (doc.value("type").toString() != (folder ? "Folder" : "File") ||
        doc.value("parentRef").toString() != parent_uid || doc.value("isTrashed").toBool())
      return std::nullopt;
    return p;
  };
  std::optional<Pair> file, folder, inner;
  EXPECT_TRUE(wait_until([&] {
    file = synced_as(ws + "/swapdir", false, account.workspace_uid, account.uid["swapdir"]);
    return file && account.docDigest(file->uid()) == md5_hex("now a file");
  })) << "the new file\n"
      << account.dump();
  EXPECT_TRUE(wait_until([&] {
    folder = synced_as(ws + "/swapfile", true, account.workspace_uid, account.uid["swapfile"]);
    inner = folder ? synced_as(ws + "/swapfile/inner.txt", false, folder->uid(), QString()) : std::nullopt;
    return inner && account.docDigest(inner->uid()) == md5_hex("inner");
  })) << "the new folder and its child\n"
      << account.dump();
  ASSERT_TRUE(file && folder && inner);
  EXPECT_EQ(xattr(account.abs(ws + "/swapdir")).value_or(QByteArray()), file->remote_ref.toUtf8());
  EXPECT_EQ(xattr(account.abs(ws + "/swapfile")).value_or(QByteArray()), folder->remote_ref.toUtf8());

  // The old documents: deleted on the server, or kept there and left out of the synchronization.
  const QStringList old_docs{account.uid["swapdir"], account.uid["child.txt"], account.uid["swapfile"]};
  if (delete_server) {
    EXPECT_TRUE(wait_until([&] {
      return !account.docLive(account.uid["swapdir"]) && !account.docLive(account.uid["swapfile"]);
    })) << account.dump();
  } else {
    for (const QString &uid : old_docs)
      EXPECT_TRUE(account.docLive(uid)) << uid.toStdString() << "\n" << account.dump();
  }
  // Nothing is left waiting or refused, and no pair of the old items remains.
  EXPECT_TRUE(wait_until([&] {
    for (const Pair &p : account.db().pairs())
      if (p.pair_state != PairState::Synchronized || old_docs.contains(p.uid()))
        return false;
    return true;
  })) << account.dump();
  EXPECT_TRUE(account.client.stopConsole()) << account.client.consoleOutput().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Settings, ConsoleKindChange,
                         ::testing::Values(KindCase{"stopped_unsync", "unsync", When::Stopped},
                                           KindCase{"stopped_delete_server", "delete_server", When::Stopped},
                                           KindCase{"live_unsync", "unsync", When::Live},
                                           KindCase{"live_delete_server", "delete_server", When::Live},
                                           KindCase{"live_while_deleting_on_server", "delete_server",
                                                    When::LiveWhileDeleting}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace ovtessal::console_engine_test
