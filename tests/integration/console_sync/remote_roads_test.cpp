// Changes made on the server reach the local folder of the running console: creations of files
// and folder trees, edits, renames and moves (applied in place, not downloaded again) and
// deletions (to the user's trash).
#include "tests/integration/console_sync/console_sync_fixture.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

#include <sys/stat.h>

namespace ovtessal::console_sync_test {
namespace {

ino_t inode_of(const QString &path) {
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// Server names and the local names they get.
struct NameCase {
  const char *label;
  QString server_name, local_name;
};

std::vector<NameCase> name_cases() {
  const QString nfc = QString::fromUtf8("caf\xc3\xa9 cr\xc3\xa8me.txt"); // precomposed
  const QString nfd = QString::fromUtf8("cafe\xcc\x81 noir.txt");        // e + combining acute
  const QString long_name = QString(196, QChar('n')) + ".txt";           // 200 characters
  return {
      {"plain", "plain.txt", "plain.txt"},
      {"spaces", "a name  with spaces.txt", "a name  with spaces.txt"},
      {"apostrophes", "l'\xc3\xa9t\xc3\xa9 d'Anna's.txt",
       QString::fromUtf8("l'\xc3\xa9t\xc3\xa9 d'Anna's.txt")},
      {"nfc", nfc, nfc},
      {"nfd", nfd, nfd.normalized(QString::NormalizationForm_C)},
      {"two hundred characters", long_name, long_name},
  };
}

using ConsoleSyncRemoteRoads = ConsoleSyncTest;

TEST_F(ConsoleSyncRemoteRoads, CreationsOfFilesAndFolderTreesAreDownloaded) {
  const auto cases = name_cases();
  for (const auto &c : cases)
    createRemoteFile({}, c.server_name, "content of " + QByteArray(c.label));
  // A tree three levels deep, a file at each level, and an empty folder.
  createRemoteFolder({}, "Tree");
  createRemoteFolder("Tree", "Sub");
  createRemoteFolder("Tree/Sub", "Leaf");
  createRemoteFolder("Tree", "Empty");
  createRemoteFile("Tree", "top.txt", "top");
  createRemoteFile("Tree/Sub", "middle.txt", "middle");
  createRemoteFile("Tree/Sub/Leaf", "deep.txt", "deep");

  for (const auto &c : cases)
    EXPECT_TRUE(waitLocalContent(c.local_name, "content of " + QByteArray(c.label))) << c.label << "\n"
                                                                                     << tail();
  EXPECT_TRUE(waitLocalContent("Tree/top.txt", "top")) << tail();
  EXPECT_TRUE(waitLocalContent("Tree/Sub/middle.txt", "middle")) << tail();
  EXPECT_TRUE(waitLocalContent("Tree/Sub/Leaf/deep.txt", "deep")) << tail();
  EXPECT_TRUE(test_support::wait_until([&] { return QFileInfo(localPath("Tree/Empty")).isDir(); }, WAIT_MS));
  // Every name arrived once, under its own form only.
  const QStringList names = QDir(localPath({})).entryList(QDir::Files);
  EXPECT_EQ(names.size(), static_cast<int>(cases.size())) << names.join(" | ").toStdString();
  for (const auto &c : cases) {
    EXPECT_TRUE(waitSynchronized(c.local_name)) << c.label << "\n" << pendingPairs().toStdString();
  }
  EXPECT_TRUE(waitSynchronized("Tree/Sub/Leaf/deep.txt")) << pendingPairs().toStdString();
}

TEST_F(ConsoleSyncRemoteRoads, EditsRenamesMovesAndDeletionsAreAppliedLocally) {
  createRemoteFolder({}, "docs");
  createRemoteFolder({}, "archive");
  createRemoteFolder({}, "old name");
  createRemoteFolder({}, "doomed");
  const QString edit_uid = createRemoteFile("docs", "edit.txt", "first version").value("uid").toString();
  const QString rename_uid = createRemoteFile("docs", "rename me.txt", "renamed").value("uid").toString();
  const QString move_uid = createRemoteFile("docs", "move me.txt", "moved").value("uid").toString();
  const QString gone_uid = createRemoteFile("docs", "gone.txt", "gone").value("uid").toString();
  createRemoteFile("old name", "inside.txt", "inside");
  createRemoteFile("doomed", "child.txt", "child");
  for (const QString &rel : QStringList{"docs/edit.txt", "docs/rename me.txt", "docs/move me.txt",
                                        "docs/gone.txt", "old name/inside.txt", "doomed/child.txt"})
    ASSERT_TRUE(waitSynchronized(rel)) << rel.toStdString() << "\n" << pendingPairs().toStdString() << tail();

  const ino_t renamed_inode = inode_of(localPath("docs/rename me.txt"));
  const ino_t moved_inode = inode_of(localPath("docs/move me.txt"));
  const ino_t folder_inode = inode_of(localPath("old name"));
  const ino_t inside_inode = inode_of(localPath("old name/inside.txt"));
  ASSERT_NE(renamed_inode, 0u);

  modifyRemote(edit_uid, "edit.txt", "second version");
  server_->control("documents/rename", {{"as", "bob"}, {"doc", rename_uid}, {"name", "new name.txt"}});
  server_->control("documents/move", {{"as", "bob"}, {"doc", move_uid}, {"target", serverPath("archive")}});
  server_->control("documents/rename",
                   {{"as", "bob"}, {"doc", serverPath("old name")}, {"name", "new folder"}});
  server_->control("documents/delete", {{"as", "bob"}, {"doc", gone_uid}});
  server_->control("documents/delete", {{"as", "bob"}, {"doc", serverPath("doomed")}});

  EXPECT_TRUE(waitLocalContent("docs/edit.txt", "second version")) << tail();
  EXPECT_TRUE(waitLocalContent("docs/new name.txt", "renamed")) << tail();
  EXPECT_TRUE(waitLocalContent("archive/move me.txt", "moved")) << tail();
  EXPECT_TRUE(waitLocalContent("new folder/inside.txt", "inside")) << tail();
  EXPECT_TRUE(waitLocalGone("docs/gone.txt")) << tail();
  EXPECT_TRUE(waitLocalGone("doomed")) << tail();
  EXPECT_FALSE(QFileInfo::exists(localPath("docs/rename me.txt")));
  EXPECT_FALSE(QFileInfo::exists(localPath("docs/move me.txt")));
  EXPECT_FALSE(QFileInfo::exists(localPath("old name")));

  // Renames and moves keep the local items: no download of a new copy.
  EXPECT_EQ(inode_of(localPath("docs/new name.txt")), renamed_inode);
  EXPECT_EQ(inode_of(localPath("archive/move me.txt")), moved_inode);
  EXPECT_EQ(inode_of(localPath("new folder")), folder_inode);
  EXPECT_EQ(inode_of(localPath("new folder/inside.txt")), inside_inode);

  // Deleted items went to the user's trash, not away for good.
  const QString trash = QDir(client_->userHome()).filePath(".local/share/Trash/files");
  EXPECT_TRUE(QFileInfo(trash + "/gone.txt").isFile())
      << QDir(trash).entryList().join(" ").toStdString() << logLines("rash").toStdString()
      << logLines("eleting").toStdString();
  EXPECT_TRUE(QFileInfo(trash + "/doomed/child.txt").isFile())
      << QDir(trash).entryList().join(" ").toStdString();

  for (const QString &rel :
       QStringList{"docs/edit.txt", "docs/new name.txt", "archive/move me.txt", "new folder/inside.txt"})
    EXPECT_TRUE(waitSynchronized(rel)) << rel.toStdString() << "\n" << pendingPairs().toStdString();
  EXPECT_FALSE(pair("docs/gone.txt").has_value());
  EXPECT_FALSE(pair("doomed/child.txt").has_value());
}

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
        if (!row || row->pair_state != "synchronized" || row->remote_ref.isEmpty())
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
  const bool recorded = test_support::wait_until(
      [&] {
        return std::all_of(changes.begin(), changes.end(), [&](const Change &c) {
          const auto row = pair(c.after);
          return row && row->remote_state == "deleted";
        });
      },
      WAIT_MS);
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
          if (!row || row->pair_state != "synchronized" || row->remote_ref.isEmpty())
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
        WAIT_MS))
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
