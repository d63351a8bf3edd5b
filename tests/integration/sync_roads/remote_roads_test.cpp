// Changes made on the server reach the local folder: creations of files and folder trees, edits,
// renames and moves (applied in place, not downloaded again) and deletions (to the user's trash).
#include "tests/integration/sync_roads/sync_roads.h"
#include "tests/support/wait_until.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <QJsonArray>

#include <sys/stat.h>

#include <functional>

#include <vector>

namespace ovtessal::sync_roads_test {
namespace {

// A path that stat cannot read gives 0, so two missing paths would compare equal. A caller that
// compares results has to rule out 0 first, as the test of renames below does.
ino_t inode_of(const QString &path) {
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// Server names and the local names they get.
struct NameCase {
  // The label names the case in failure messages and is also part of the file's content, so it has
  // to differ from case to case: a file saved under another case's name then shows up as wrong
  // content.
  const char *label;
  QString server_name, local_name;
};

// Server names that have to arrive unchanged, and one that does not: a decomposed name is expected
// locally in its composed form (NFC).
std::vector<NameCase> name_cases() {
  const QString nfc = QString::fromUtf8("caf\xc3\xa9 cr\xc3\xa8me.txt"); // precomposed
  // The accent is a character of its own here, so this name has 14 characters. Composing it merges
  // e and accent into one, and the expected local name has 13.
  const QString nfd = QString::fromUtf8("cafe\xcc\x81 noir.txt");        // e + combining acute
  // The letters are ASCII, so the 200 characters are also 200 bytes, below the 255 bytes that
  // common Linux file systems allow for a name.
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

// Everything is created on the server first and brought down in a single wait. The checks then go
// from content to the number of names to the pairs, so that a duplicate under another spelling is
// caught as well as a missing file.
TEST_F(RemoteRoads, CreationsOfFilesAndFolderTreesAreDownloaded) {
  const auto cases = name_cases();
  for (const auto &c : cases)
    sync->remote_file({}, c.server_name, "content of " + QByteArray(c.label));
  // A tree three levels deep, a file at each level, and an empty folder.
  sync->remote_folder({}, "Tree");
  // A parent is named by its path of titles, so each folder has to be created before whatever goes
  // into it.
  sync->remote_folder("Tree", "Sub");
  sync->remote_folder("Tree/Sub", "Leaf");
  // No file lies in this folder, so it can only appear locally if folders are created for their
  // own sake and not just as parents of downloads.
  sync->remote_folder("Tree", "Empty");
  sync->remote_file("Tree", "top.txt", "top");
  sync->remote_file("Tree/Sub", "middle.txt", "middle");
  sync->remote_file("Tree/Sub/Leaf", "deep.txt", "deep");
  ASSERT_TRUE(sync->run_until_idle());

  // Read by the local name: for the decomposed case this opens the composed form, not the name the
  // server was given.
  for (const auto &c : cases)
    EXPECT_EQ(sync->read(c.local_name), "content of " + QByteArray(c.label)) << c.label;
  EXPECT_EQ(sync->read("Tree/top.txt"), "top");
  EXPECT_EQ(sync->read("Tree/Sub/middle.txt"), "middle");
  EXPECT_EQ(sync->read("Tree/Sub/Leaf/deep.txt"), "deep");
  EXPECT_TRUE(QFileInfo(sync->local("Tree/Empty")).isDir());
  // Every name arrived once, under its own form only.
  const QStringList names = QDir(sync->local()).entryList(QDir::Files);
  // The listing covers the files directly in the folder, so nothing of the tree counts. With the
  // six name cases, a name present in both its composed and decomposed form would make it seven.
  EXPECT_EQ(names.size(), static_cast<int>(cases.size())) << names.join(" | ").toStdString();
  // A missing pair becomes a default row here, so the expectation reports the label instead of
  // reading an empty optional.
  for (const auto &c : cases)
    EXPECT_EQ(sync->pair(c.local_name).value_or(test_support::PairRow()).pair_state, PairState::Synchronized)
        << c.label;
  EXPECT_EQ(sync->differences(), "");
}

// The first wait builds a synchronized base, then the changes are made back to back and settled by
// one second wait. Inode numbers taken in between tell an item renamed in place from one fetched
// again.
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
  // An assertion, because the inodes read next only mean something if the local tree is complete.
  ASSERT_EQ(sync->differences(), "");

  // Taken after the first synchronization and before the server changes. A rename within one file
  // system keeps the inode, while a new copy written beside the old file gets another.
  const ino_t renamed_inode = inode_of(sync->local("docs/rename me.txt"));
  const ino_t moved_inode = inode_of(sync->local("docs/move me.txt"));
  const ino_t folder_inode = inode_of(sync->local("old name"));
  const ino_t inside_inode = inode_of(sync->local("old name/inside.txt"));
  // Without this, a file that could not be read either time would pass the comparison below as 0
  // against 0.
  ASSERT_NE(renamed_inode, 0u);

  sync->remote_modify("docs/edit.txt", "second version");
  sync->remote_rename("docs/rename me.txt", "new name.txt", "bob");
  sync->remote_move("docs/move me.txt", "archive", "bob");
  // Only the folder is renamed on the server. Its file gets no change of its own and has to follow
  // through the new parent path.
  sync->remote_rename("old name", "new folder", "bob");
  sync->remote_delete("docs/gone.txt", "bob");
  sync->remote_delete("doomed", "bob");
  ASSERT_TRUE(sync->run_until_idle());

  EXPECT_EQ(sync->differences(), "");
  EXPECT_EQ(sync->read("docs/edit.txt"), "second version");
  EXPECT_EQ(sync->read("docs/new name.txt"), "renamed");
  EXPECT_EQ(sync->read("archive/move me.txt"), "moved");
  EXPECT_EQ(sync->read("new folder/inside.txt"), "inside");
  // The old paths are checked as well as the new ones: a rename carried out as a fresh copy would
  // leave the old item behind.
  EXPECT_FALSE(QFileInfo::exists(sync->local("docs/gone.txt")));
  EXPECT_FALSE(QFileInfo::exists(sync->local("doomed")));
  EXPECT_FALSE(QFileInfo::exists(sync->local("docs/rename me.txt")));
  EXPECT_FALSE(QFileInfo::exists(sync->local("docs/move me.txt")));
  EXPECT_FALSE(QFileInfo::exists(sync->local("old name")));
  // The edit changed the content of the same document, so the path still has to lead to the uid
  // noted at creation.
  EXPECT_EQ(uidOf("docs/edit.txt"), edit_uid);

  // Renames and moves keep the local items: no download of a new copy.
  EXPECT_EQ(inode_of(sync->local("docs/new name.txt")), renamed_inode);
  EXPECT_EQ(inode_of(sync->local("archive/move me.txt")), moved_inode);
  EXPECT_EQ(inode_of(sync->local("new folder")), folder_inode);
  // The file inside is compared too, since a folder could be renamed in place while its content
  // was fetched anew.
  EXPECT_EQ(inode_of(sync->local("new folder/inside.txt")), inside_inode);

  // Deleted items went to the user's trash, not away for good.
  EXPECT_TRUE(QFileInfo(sync->trash() + "/gone.txt").isFile())
      << QDir(sync->trash()).entryList().join(" ").toStdString();
  // The deleted folder arrives in the trash as one tree, its child still below it and not beside
  // it.
  EXPECT_TRUE(QFileInfo(sync->trash() + "/doomed/child.txt").isFile())
      << QDir(sync->trash()).entryList().join(" ").toStdString();
  // Besides the items on disk their pairs have to go, also that of a child whose parent alone was
  // deleted.
  EXPECT_FALSE(sync->pair("docs/gone.txt").has_value());
  EXPECT_FALSE(sync->pair("doomed/child.txt").has_value());
}

// The first remote scan records the server tree as remote creations that the processors then
// bring down; each later server change (create, modify, rename, move, delete, lock, rights, trash,
// synchronization roots) reaches its pair and the local folder with the next polls.
class RemoteRoadsFromTheFirstScan : public SyncRoads {
protected:
  // Fills the server before the engine starts and holds the first downloads. The start must not
  // wait for idleness, since the held downloads are released only in the test body.
  SyncHarness::Setup setup() override {
    SyncHarness::Setup setup;
    setup.idle_at_start = false;
    setup.before_start = [this](SyncHarness &s) {
      const auto add_file = [&](const QString &parent, const QString &title, const QByteArray &content) {
        // The key is the title, not the path: the file in A/B is found under "b1.txt" and stays so
        // after it is moved. Titles therefore have to be unique across the whole test.
        uid[title] = s.remote_file(parent, title, content).value("uid").toString();
      };
      const auto add_folder = [&](const QString &parent, const QString &title) {
        uid[title] = s.remote_folder(parent, title).value("uid").toString();
      };
      add_file({}, "top.txt", "top");
      add_folder({}, "A");
      add_file("A", "a1.txt", "a1");
      add_file("A", "a2.txt", "a2");
      add_folder("A", "B");
      add_file("A/B", "b1.txt", "b1");
      add_folder({}, "C");
      add_file("C", "c1.txt", "c1");
      add_folder("C", "D");
      add_file("C/D", "d1.txt", "d1");
      // A second workspace, not synchronized at first.
      const QJsonObject other =
          s.server().control("documents/create", {{"as", "alice"},
                                                  {"parent", "/default-domain/workspaces"},
                                                  {"type", "Workspace"},
                                                  {"title", "Other"}});
      // Kept for the last two roads, which register this workspace as a synchronization root and
      // unregister it again.
      other_uid = other.value("uid").toString();
      // The parent is the server path returned by the creation just above, so the file lands in
      // the second workspace. Its content is sent in base64.
      uid["o.txt"] = s.server()
                         .control("documents/create",
                                  {{"as", "alice"},
                                   {"parent", other.value("path").toString()},
                                   {"title", "o.txt"},
                                   {"contentBase64", QString::fromLatin1(QByteArray("other").toBase64())}})
                         .value("uid")
                         .toString();
      // The first downloads wait, so that the pairs are seen as remote creations first.
      hold =
          s.server().addFault({{"method", "GET"}, {"path", "/tessalfiles/"}, {"hold", true}, {"count", 6}});
    };
    return setup;
  }

  // Server uids by the title a document had when it was created; the roads add their own new
  // documents. Looking up an unknown title inserts an empty uid instead of failing, so a misspelt
  // key shows only as a failed comparison.
  QMap<QString, QString> uid;
  QString other_uid;
  // The id of the fault that holds the downloads, set during setup; the test waits on it and later
  // releases it.
  qint64 hold = 0;
};

// Three stages share one engine: the pairs while their downloads are held, the same pairs once
// synchronized, then a series of server changes, each settled before the next.
TEST_F(RemoteRoadsFromTheFirstScan, ServerChangesReachThePairsAndTheLocalFolder) {
  // The marker text keeps a missing file apart from an empty one.
  const auto content_of = [&](const QString &rel) {
    QFile file(sync->local(rel));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
  };
  // Reads the owner's write bit instead of trying to write: for root a write would succeed
  // whatever the mode says.
  const auto writable = [&](const QString &rel) {
    return bool(QFileInfo(sync->local(rel)).permissions() & QFile::WriteOwner);
  };
  const QStringList files{"top.txt", "A/a1.txt", "A/a2.txt", "A/B/b1.txt"};
  // The engine's queue runs on this thread's event loop: the wait lets it turn.
  ASSERT_TRUE(test_support::wait_until([&] { return sync->server().waitHeld(hold, 1, 0); }, 30000))
      << "no download started";
  // At least one download is held by now, so the scan has recorded pairs that no processor has
  // finished. The local state is still unknown because nothing has been written to disk for them.
  for (const QString &rel : files) {
    const auto p = sync->pair(rel);
    EXPECT_TRUE(p && p->pair_state == PairState::RemotelyCreated && p->local_state == LocalState::Unknown)
        << rel.toStdString()
        << " was not recorded as a remote creation: " << (p ? p->describe() : std::string("no pair"));
  }
  // Comes after the check above, which would otherwise race with the downloads, and before the
  // wait, which could not end while they are held.
  sync->server().releaseHold(hold);
  ASSERT_TRUE(sync->run_until_idle());
  ASSERT_EQ(sync->differences(), "");
  // The empty path stands for the workspace folder itself, whose reference ends in the workspace's
  // uid.
  EXPECT_EQ(sync->pair({}).value_or(test_support::PairRow()).remote_ref,
            "defaultSyncRootFolderItemFactory#default#" + sync->workspace_uid());
  for (const QString &rel : files) {
    const test_support::PairRow p = sync->pair(rel).value_or(test_support::PairRow());
    // The last part of the path is the key into the uids: "A/B/b1.txt" gives "b1.txt". Its part
    // before the first dot, "b1", is the content that setup stored.
    const QString title = rel.section('/', -1);
    EXPECT_EQ(p.remote_ref, "defaultFileSystemItemFactory#default#" + uid[title]);
    EXPECT_EQ(content_of(rel), title.section('.', 0, 0).toUtf8());
    // Every synchronized file carries its server identity.
    EXPECT_EQ(test_support::xattr(sync->local(rel), "otessal").value_or("(none)"), p.remote_ref.toUtf8())
        << title.toStdString();
  }

  // Both sides have to be clear: a pair without a file, or a file without a pair, does not count
  // as gone.
  const auto gone = [&](const QString &rel) {
    return !sync->pair(rel) && !QFileInfo::exists(sync->local(rel));
  };
  // The title is the one the document was created with, whatever the path says now:
  // "A/a2-renamed.txt" is checked against the uid kept under "a2.txt". It accepts files only; the
  // roads compare folder uids themselves.
  const auto moved_to = [&](const QString &rel, const QString &title) {
    const auto p = sync->pair(rel);
    return p && p->pair_state == PairState::Synchronized && p->uid() == uid[title] &&
           QFileInfo(sync->local(rel)).isFile();
  };
  // Addresses documents by uid, so a call still works after earlier roads have moved or renamed
  // them. The answer is dropped; whether the change took effect is left to the road's own check.
  const auto control = [&](const QString &name, const QJsonObject &params) {
    sync->server().control(name, params);
  };
  // The leading slash has to go, because QDir returns an absolute path unchanged: "/x/o.txt" would
  // otherwise be looked up from the root of the disk.
  const auto abs = [&](const QString &local_path) {
    return QDir(sync->root()).filePath(local_path.startsWith('/') ? local_path.mid(1) : local_path);
  };
  struct Road {
    const char *name;
    std::function<void()> change;
    std::function<bool()> reached;
  };
  // The order matters, as the roads build on each other: "new.txt" is created before its rights
  // are cut, C becomes C2 before D is moved out of it, and "top.txt" is deleted before it is
  // restored.
  const std::vector<Road> roads{
      {"create", [&] { uid["new.txt"] = sync->remote_file("A", "new.txt", "new").value("uid").toString(); },
       [&] {
         const auto p = sync->pair("A/new.txt");
         return p && p->pair_state == PairState::Synchronized && content_of("A/new.txt") == "new";
       }},
      {"modify",
       [&] {
         control("documents/modify",
                 {{"as", "bob"}, {"doc", uid["a1.txt"]}, {"content", "a1, second version"}});
       },
       [&] {
         const auto p = sync->pair("A/a1.txt");
         // The pair's recorded digest is compared along with the file, so that new content on disk
         // with a stale pair does not pass.
         return p && p->pair_state == PairState::Synchronized && p->remote_digest == md5("a1, second version") &&
                content_of("A/a1.txt") == "a1, second version";
       }},
      {"rename",
       [&] {
         control("documents/rename", {{"as", "bob"}, {"doc", uid["a2.txt"]}, {"name", "a2-renamed.txt"}});
       },
       [&] { return moved_to("A/a2-renamed.txt", "a2.txt") && gone("A/a2.txt"); }},
      {"move",
       [&] {
         // This also leaves B without files, so the later loss of access to B concerns an empty
         // folder.
         control("documents/move", {{"as", "bob"}, {"doc", uid["b1.txt"]}, {"target", uid["A"]}});
       },
       [&] { return moved_to("A/b1.txt", "b1.txt") && gone("A/B/b1.txt"); }},
      {"delete",
       [&] {
         control("documents/delete", {{"as", "bob"}, {"doc", uid["top.txt"]}});
       },
       [&] { return gone("top.txt"); }},
      {"lock by another user",
       [&] {
         control("documents/lock", {{"as", "bob"}, {"doc", uid["a1.txt"]}});
       },
       [&] {
         const auto p = sync->pair("A/a1.txt");
         // The lock has to show twice: in the pair's rights and in the mode of the file on disk.
         return p && !p->can_update && !writable("A/a1.txt");
       }},
      {"unlock",
       [&] {
         control("documents/unlock", {{"as", "bob"}, {"doc", uid["a1.txt"]}});
       },
       [&] {
         const auto p = sync->pair("A/a1.txt");
         return p && p->can_update && writable("A/a1.txt");
       }},
      {"rights: read only",
       [&] {
         control("rights", {{"doc", uid["new.txt"]}, {"user", "alice"}, {"permissions", QJsonArray{"Read"}}});
       },
       [&] {
         const auto p = sync->pair("A/new.txt");
         // Unlike under the lock, the right to delete is checked here too, since alice is left
         // with reading alone.
         return p && !p->can_update && !p->can_delete && !writable("A/new.txt");
       }},
      {"rename of a folder with content",
       [&] {
         control("documents/rename", {{"as", "bob"}, {"doc", uid["C"]}, {"name", "C2"}});
       },
       [&] {
         // Neither c1.txt nor D was touched on the server; their pairs have to follow the folder's
         // new path and keep their uids.
         return moved_to("C2/c1.txt", "c1.txt") && moved_to("C2/D/d1.txt", "d1.txt") &&
                sync->pair("C2").value_or(test_support::PairRow()).uid() == uid["C"] && gone("C");
       }},
      {"move of a folder with content",
       [&] {
         control("documents/move", {{"as", "bob"}, {"doc", uid["D"]}, {"target", uid["A"]}});
       },
       [&] {
         return moved_to("A/D/d1.txt", "d1.txt") &&
                sync->pair("A/D").value_or(test_support::PairRow()).uid() == uid["D"] && gone("C2/D");
       }},
      {"rights: read only folder",
       [&] {
         // Set on the folder alone, which is called C2 by now. The file in it has to become read
         // only as well, through the rights it inherits.
         control("rights", {{"doc", uid["C"]}, {"user", "alice"}, {"permissions", QJsonArray{"Read"}}});
       },
       [&] {
         const auto p = sync->pair("C2");
         const auto c1 = sync->pair("C2/c1.txt");
         return p && !p->can_create_child && !writable("C2") && c1 && !c1->can_update &&
                !writable("C2/c1.txt");
       }},
      {"rights: no access",
       [&] {
         // An empty list takes away even reading. The document still exists on the server, but for
         // this user it has to vanish locally as if deleted.
         control("rights", {{"doc", uid["B"]}, {"user", "alice"}, {"permissions", QJsonArray{}}});
       },
       [&] { return gone("A/B"); }},
      {"restore from the trash",
       [&] {
         // The document comes back under its old uid, so the entry made during setup still
         // identifies it.
         control("documents/untrash", {{"as", "bob"}, {"doc", uid["top.txt"]}});
       },
       [&] { return moved_to("top.txt", "top.txt") && content_of("top.txt") == "top"; }},
      {"creation of a folder tree",
       [&] {
         uid["E"] = sync->remote_folder({}, "E").value("uid").toString();
         uid["e1.txt"] = sync->remote_file("E", "e1.txt", "e1").value("uid").toString();
         uid["F"] = sync->remote_folder("E", "F").value("uid").toString();
         uid["f1.txt"] = sync->remote_file("E/F", "f1.txt", "f1").value("uid").toString();
       },
       [&] {
         return moved_to("E/e1.txt", "e1.txt") && moved_to("E/F/f1.txt", "f1.txt") &&
                content_of("E/F/f1.txt") == "f1";
       }},
      {"deletion of a folder with content",
       [&] {
         // Only the top folder is deleted; the checks go down to the deepest file to see that the
         // whole tree went with it.
         control("documents/delete", {{"as", "bob"}, {"doc", uid["E"]}});
       },
       [&] { return gone("E/F/f1.txt") && gone("E/e1.txt") && gone("E"); }},
      {"a new synchronization root",
       [&] {
         control("sync-roots", {{"as", "alice"}, {"doc", other_uid}});
       },
       [&] {
         // Looked up by uid among all pairs, because this file lies outside the first workspace's
         // folder, which the relative paths elsewhere start from.
         for (const test_support::PairRow &p : sync->pairs())
           if (p.uid() == uid["o.txt"] && p.pair_state == PairState::Synchronized) {
             QFile file(abs(p.local_path));
             return file.open(QIODevice::ReadOnly) && file.readAll() == "other";
           }
         return false;
       }},
      {"a synchronization root unregistered",
       [&] {
         control("sync-roots", {{"as", "alice"}, {"doc", other_uid}, {"enable", false}});
       },
       [&] {
         for (const test_support::PairRow &p : sync->pairs())
           if (p.uid() == other_uid || p.uid() == uid["o.txt"])
             return false;
         // Only the first workspace's folder may be left under the root, so an empty folder of the
         // unregistered one would fail here.
         return QDir(sync->root()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size() == 1;
       }},
  };
  for (const Road &road : roads) {
    road.change();
    // Stops the test if a road does not settle, as later roads need its result. The two checks
    // after it only record a failure, so the remaining roads still run.
    ASSERT_TRUE(sync->run_until_idle()) << road.name;
    EXPECT_TRUE(road.reached()) << road.name;
    EXPECT_EQ(sync->differences(), "") << road.name;
  }
}

} // namespace
} // namespace ovtessal::sync_roads_test
