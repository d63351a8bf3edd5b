// Changes made on the server reach the local folder: creations of files and folder trees, edits,
// renames and moves (applied in place, not downloaded again) and deletions (to the user's trash).
#include "tests/integration/sync_roads/sync_roads.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <vector>

namespace ovtessal::sync_roads_test {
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

using RemoteRoads = SyncRoads;

TEST_F(RemoteRoads, CreationsOfFilesAndFolderTreesAreDownloaded) {
  const auto cases = name_cases();
  for (const auto &c : cases)
    sync->remote_file({}, c.server_name, "content of " + QByteArray(c.label));
  // A tree three levels deep, a file at each level, and an empty folder.
  sync->remote_folder({}, "Tree");
  sync->remote_folder("Tree", "Sub");
  sync->remote_folder("Tree/Sub", "Leaf");
  sync->remote_folder("Tree", "Empty");
  sync->remote_file("Tree", "top.txt", "top");
  sync->remote_file("Tree/Sub", "middle.txt", "middle");
  sync->remote_file("Tree/Sub/Leaf", "deep.txt", "deep");
  ASSERT_TRUE(sync->run_until_idle());

  for (const auto &c : cases)
    EXPECT_EQ(sync->read(c.local_name), "content of " + QByteArray(c.label)) << c.label;
  EXPECT_EQ(sync->read("Tree/top.txt"), "top");
  EXPECT_EQ(sync->read("Tree/Sub/middle.txt"), "middle");
  EXPECT_EQ(sync->read("Tree/Sub/Leaf/deep.txt"), "deep");
  EXPECT_TRUE(QFileInfo(sync->local("Tree/Empty")).isDir());
  // Every name arrived once, under its own form only.
  const QStringList names = QDir(sync->local()).entryList(QDir::Files);
  EXPECT_EQ(names.size(), static_cast<int>(cases.size())) << names.join(" | ").toStdString();
  for (const auto &c : cases)
    EXPECT_EQ(sync->pair(c.local_name).value_or(test_support::PairRow()).pair_state, PairState::Synchronized)
        << c.label;
  EXPECT_EQ(sync->differences(), "");
}

TEST_F(RemoteRoads, EditsRenamesMovesAndDeletionsAreAppliedLocally) {
  sync->remote_folder({}, "docs");
  sync->remote_folder({}, "archive");
  sync->remote_folder({}, "old name");
  sync->remote_folder({}, "doomed");
  const QString edit_uid = sync->remote_file("docs", "edit.txt", "first version").value("uid").toString();
  sync->remote_file("docs", "rename me.txt", "renamed");
  sync->remote_file("docs", "move me.txt", "moved");
  sync->remote_file("docs", "gone.txt", "gone");
  sync->remote_file("old name", "inside.txt", "inside");
  sync->remote_file("doomed", "child.txt", "child");
  ASSERT_TRUE(sync->run_until_idle());
  ASSERT_EQ(sync->differences(), "");

  const ino_t renamed_inode = inode_of(sync->local("docs/rename me.txt"));
  const ino_t moved_inode = inode_of(sync->local("docs/move me.txt"));
  const ino_t folder_inode = inode_of(sync->local("old name"));
  const ino_t inside_inode = inode_of(sync->local("old name/inside.txt"));
  ASSERT_NE(renamed_inode, 0u);

  sync->remote_modify("docs/edit.txt", "second version");
  sync->remote_rename("docs/rename me.txt", "new name.txt", "bob");
  sync->remote_move("docs/move me.txt", "archive", "bob");
  sync->remote_rename("old name", "new folder", "bob");
  sync->remote_delete("docs/gone.txt", "bob");
  sync->remote_delete("doomed", "bob");
  ASSERT_TRUE(sync->run_until_idle());

  EXPECT_EQ(sync->differences(), "");
  EXPECT_EQ(sync->read("docs/edit.txt"), "second version");
  EXPECT_EQ(sync->read("docs/new name.txt"), "renamed");
  EXPECT_EQ(sync->read("archive/move me.txt"), "moved");
  EXPECT_EQ(sync->read("new folder/inside.txt"), "inside");
  EXPECT_FALSE(QFileInfo::exists(sync->local("docs/gone.txt")));
  EXPECT_FALSE(QFileInfo::exists(sync->local("doomed")));
  EXPECT_FALSE(QFileInfo::exists(sync->local("docs/rename me.txt")));
  EXPECT_FALSE(QFileInfo::exists(sync->local("docs/move me.txt")));
  EXPECT_FALSE(QFileInfo::exists(sync->local("old name")));
  EXPECT_EQ(uidOf("docs/edit.txt"), edit_uid);

  // Renames and moves keep the local items: no download of a new copy.
  EXPECT_EQ(inode_of(sync->local("docs/new name.txt")), renamed_inode);
  EXPECT_EQ(inode_of(sync->local("archive/move me.txt")), moved_inode);
  EXPECT_EQ(inode_of(sync->local("new folder")), folder_inode);
  EXPECT_EQ(inode_of(sync->local("new folder/inside.txt")), inside_inode);

  // Deleted items went to the user's trash, not away for good.
  EXPECT_TRUE(QFileInfo(sync->trash() + "/gone.txt").isFile())
      << QDir(sync->trash()).entryList().join(" ").toStdString();
  EXPECT_TRUE(QFileInfo(sync->trash() + "/doomed/child.txt").isFile())
      << QDir(sync->trash()).entryList().join(" ").toStdString();
  EXPECT_FALSE(sync->pair("docs/gone.txt").has_value());
  EXPECT_FALSE(sync->pair("doomed/child.txt").has_value());
}

} // namespace
} // namespace ovtessal::sync_roads_test
