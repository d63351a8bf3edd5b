// Server deletions that meet local work done while the console was stopped: the work is never
// lost (the plain remote roads run in one process, in tests/integration/sync_roads).
#include "tests/integration/console_sync/console_sync_fixture.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

namespace ovtessal::console_sync_test {
namespace {

using ConsoleSyncRemoteRoads = ConsoleSyncTest;

TEST_F(ConsoleSyncRemoteRoads, DeletionsOnTheServerNeverLoseLocalWork) {
  const QString work_uid = createRemoteFile({}, "work.txt", "first").value("uid").toString();
  createRemoteFolder({}, "shared");
  createRemoteFile("shared", "old.txt", "old");
  ASSERT_TRUE(waitSynchronized("work.txt")) << pendingPairs().toStdString() << tail();
  ASSERT_TRUE(waitSynchronized("shared/old.txt")) << pendingPairs().toStdString() << tail();

  // While the console is stopped the user edits a file and adds one to a folder, and both
  // server documents are deleted.
  ASSERT_TRUE(stopConsole()) << client_->consoleOutput().toStdString();
  writeLocal("work.txt", "my edit");
  writeLocal("shared/new.txt", "not uploaded yet");
  server_->control("documents/delete", {{"as", "bob"}, {"doc", work_uid}});
  server_->control("documents/delete", {{"as", "bob"}, {"doc", serverPath("shared")}});
  startConsole();

  // The edit goes back to the server as a document of its own.
  QString new_uid;
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        const auto row = pair("work.txt");
        if (!row || row->pair_state != PairState::Synchronized || row->remote_ref.isEmpty())
          return false;
        new_uid = row->remote_ref.section('#', -1);
        const auto doc = remoteDocById(new_uid);
        return doc && !doc->value("isTrashed").toBool() &&
               doc->value("properties")
                       .toObject()
                       .value("file:content")
                       .toObject()
                       .value("digest")
                       .toString() == QString::fromLatin1(md5_hex("my edit"));
      },
      WAIT_MS))
      << pendingPairs().toStdString() << tail();
  EXPECT_EQ(readLocal("work.txt"), "my edit");
  EXPECT_EQ(remoteDocById(new_uid)->value("title").toString(), "work.txt");

  // The new file below the deleted folder is still there, or in the trash with the folder.
  const QString trash = QDir(client_->userHome()).filePath(".local/share/Trash/files");
  ASSERT_TRUE(test_support::wait_until([&] { return !pair("shared/old.txt"); }, WAIT_MS))
      << pendingPairs().toStdString() << tail();
  QFile kept(QFileInfo::exists(localPath("shared/new.txt")) ? localPath("shared/new.txt")
                                                            : trash + "/shared/new.txt");
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly)) << QDir(trash).entryList().join(" ").toStdString() << tail();
  EXPECT_EQ(kept.readAll(), "not uploaded yet");
}

// When the server's deletion reaches the client, against the processors' checks of the server
// items that start the handling of the local changes made while the client was stopped. The
// checks are held until a poll has recorded the deletion; the server answers them then (the
// document is gone) or had answered them before the deletion (the document was still there).
struct DeletionOrder {
  const char *label;
  bool answered_before_deletion;
};

class ConsoleSyncServerDeletion : public ConsoleSyncTest,
                                  public ::testing::WithParamInterface<DeletionOrder> {
protected:
  struct Change {
    QString before, after;
    QByteArray content;
    QString uid;
  };

  // On the server before the first start, so that its first scan takes everything and no scan
  // of a new folder is left for a later poll.
  void beforeConsole() override {
    sub_uid_ = createRemoteFolder({}, "sub").value("uid").toString();
    for (Change &c : changes_)
      c.uid = createRemoteFile({}, c.before, c.content).value("uid").toString();
  }

  std::vector<Change> changes_{{"g.txt", "g-local.txt", "g content", {}},
                               {"m.txt", "sub/m.txt", "m content", {}},
                               {"e.txt", "e.txt", "e content", {}}};
  QString sub_uid_;
};

TEST_P(ConsoleSyncServerDeletion, FilesRenamedMovedOrEditedHereComeBackAsNewDocuments) {
  std::vector<Change> &changes = changes_;
  for (const Change &c : changes)
    ASSERT_TRUE(waitSynchronized(c.before)) << pendingPairs().toStdString() << tail();

  ASSERT_TRUE(stopConsole()) << client_->consoleOutput().toStdString();
  ASSERT_TRUE(QFile::rename(localPath("g.txt"), localPath("g-local.txt")));
  ASSERT_TRUE(QFile::rename(localPath("m.txt"), localPath("sub/m.txt")));
  changes[2].content = "my edit";
  writeLocal("e.txt", changes[2].content);

  // One check per changed file, each on a processor of its own.
  const int checks = int(changes.size());
  const qint64 hold = server_->addFault({{"method", "POST"},
                                         {"path", "OrvaneTessal.GetFileSystemItem"},
                                         {"hold", true},
                                         {"after", GetParam().answered_before_deletion},
                                         {"count", checks}});
  startConsole();
  ASSERT_TRUE(server_->waitHeld(hold, checks, WAIT_MS)) << pendingPairs().toStdString() << tail();
  for (const Change &c : changes)
    server_->control("documents/delete", {{"as", "bob"}, {"doc", c.uid}});
  // Each pair is seen with the deletion once, or past it (no longer bound to the deleted
  // document): a pair may go on past that state before the others reach it.
  QSet<QString> seen_deleted;
  const bool recorded = test_support::wait_until(
      [&] {
        for (const Change &c : changes) {
          const auto row = pair(c.after);
          if (row && (row->remote_state == RemoteState::Deleted || !row->remote_ref.endsWith(c.uid)))
            seen_deleted.insert(c.after);
        }
        return seen_deleted.size() == int(changes.size());
      },
      RETRY_WAIT_MS); // a check that lost its connection is tried again a minute later
  server_->releaseHold(hold);
  ASSERT_TRUE(recorded) << pendingPairs().toStdString() << tail();

  // Each file stays where the user put it and goes to the server as a document of its own, in
  // the folder and under the name it has here; the trashed documents stay in the server's trash.
  for (const Change &c : changes) {
    const QString parent_uid = c.after.contains('/') ? sub_uid_ : ws_uid_;
    const QString digest = QString::fromLatin1(md5_hex(c.content));
    std::optional<QJsonObject> doc;
    EXPECT_TRUE(test_support::wait_until(
        [&] {
          const auto row = pair(c.after);
          if (!row || row->pair_state != PairState::Synchronized || row->remote_ref.isEmpty())
            return false;
          const QString uid = row->remote_ref.section('#', -1);
          doc = remoteDocById(uid);
          return uid != c.uid && doc && !doc->value("isTrashed").toBool() &&
                 doc->value("properties")
                         .toObject()
                         .value("file:content")
                         .toObject()
                         .value("digest")
                         .toString() == digest;
        },
        RETRY_WAIT_MS))
        << c.after.toStdString() << "\n"
        << describe(c.after) << pendingPairs().toStdString() << tail();
    EXPECT_EQ(readLocal(c.after), c.content) << c.after.toStdString();
    if (doc) {
      EXPECT_EQ(doc->value("title").toString(), c.after.section('/', -1));
      EXPECT_EQ(doc->value("parentRef").toString(), parent_uid) << c.after.toStdString();
    }
    EXPECT_TRUE(remoteDocById(c.uid).value_or(QJsonObject()).value("isTrashed").toBool())
        << c.before.toStdString();
  }
  const QString trash = QDir(client_->userHome()).filePath(".local/share/Trash/files");
  EXPECT_TRUE(QDir(trash).isEmpty()) << QDir(trash).entryList().join(" ").toStdString();
}

INSTANTIATE_TEST_SUITE_P(Orders, ConsoleSyncServerDeletion,
                         ::testing::Values(DeletionOrder{"check_answered_after_the_deletion", false},
                                           DeletionOrder{"check_answered_before_the_deletion", true}),
                         [](const auto &info) { return std::string(info.param.label); });

} // namespace
} // namespace ovtessal::console_sync_test
