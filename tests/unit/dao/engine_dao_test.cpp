// Pairs in the engine database: derived states, holds and the version check, descendants by
// path component, queueing, filters and finders.
#include "dao_support.h"
#include "ovtessal/engine/queue_manager_interface.h"

#include "ovtessal/core/exceptions.h"
#include "ovtessal/dao/engine_dao.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <tuple>

using namespace ovtessal;
using dao_test::LogCapture;

namespace {

// Stands in for the real queue manager and keeps what the DAO hands it, in call order. Pairs
// arriving through push_ref and through push go to separate lists, so a check on ids() sees the
// push_ref calls alone. There is no lock, so the DAO must call it from the test's own thread.
struct RecordingQueue : QueueManagerInterface {
  struct Push {
    qint64 id;
    bool folderish;
    PairState state;
  };
  QList<Push> pushes;
  QList<DocPair> pairs;
  // An exact-match request is told apart by its suffix: "a/b" with exact_match set is kept as "a/b
  // (exact)", without it as "a/b".
  QStringList interrupted;
  void push_ref(qint64 row_id, bool folderish, PairState pair_state) override {
    pushes.append({row_id, folderish, pair_state});
  }
  void push(const DocPair &pair) override { pairs.append(pair); }
  void interrupt_processors_on(const QString &path, bool exact_match) override {
    interrupted << path + (exact_match ? " (exact)" : "");
  }
  // Errors are dropped here, so tests about errors read the error columns of the pair instead of
  // the queue.
  void push_error(const DocPair &, const std::optional<QString> &, std::optional<int>) override {}
  int get_error_threshold() const override { return 3; }
  // Callers compare the result with a list of expected ids, so the order of pushes and a pair
  // pushed twice both matter.
  QList<qint64> ids() const {
    QList<qint64> list;
    for (const Push &p : pushes)
      list << p.id;
    return list;
  }
};

// A local item description; its file need not exist unless a digest is wanted.
FileInfo local(const QString &path, bool folderish = false, qint64 size = 10,
               const QString &filepath = QString()) {
  FileInfo info;
  info.path = path;
  // The default points below a directory not expected to exist, so a test that wants a digest must
  // pass the path of a file it has written.
  info.filepath = filepath.isEmpty() ? "/nonexistent/" + path : filepath;
  info.folderish = folderish;
  // A folder is given size 0 whatever the caller passes.
  info.size = folderish ? 0 : size;
  // A fixed instant, 2020-09-13 12:26:40 UTC, so stored times can be compared with literal texts.
  info.last_modification_time = QDateTime::fromSecsSinceEpoch(1600000000, Qt::UTC);
  return info;
}

// Describes an item on the server. Rights follow the kind: a file may be updated but can't have
// children, a folder the reverse, and both may be renamed and deleted. Without a digest argument
// the field stays as RemoteFileInfo builds it.
RemoteFileInfo remote(const QString &uid, const QString &parent, const QString &name, bool folderish = false,
                      const QString &digest = QString()) {
  RemoteFileInfo info;
  info.uid = uid;
  info.parent_uid = parent;
  info.name = name;
  info.folderish = folderish;
  info.can_rename = info.can_delete = true;
  info.can_update = !folderish;
  info.can_create_child = folderish;
  info.last_modification_time = QDateTime::fromSecsSinceEpoch(1600000000, Qt::UTC);
  if (!digest.isEmpty())
    info.digest = digest;
  return info;
}

// Gives each test its own database file in a temporary directory. The declaration order matters:
// db is built from dir and dao from db, and destruction runs in reverse, so the DAO is gone before
// the directory is removed. The queue stays unused until a test registers it.
class EngineDaoTest : public ::testing::Test {
protected:
  QTemporaryDir dir;
  QString db = dir.filePath("otessal_" + dao_test::ENGINE_UID + ".db");
  // Held by pointer so that a test can destroy the DAO and open another on the same file.
  std::unique_ptr<EngineDAO> dao = std::make_unique<EngineDAO>(db);
  RecordingQueue queue;

  // Reads the row anew and returns a copy, which later writes don't alter; the version tests
  // depend on such outdated copies. The row must exist, so tests expecting a missing one call
  // get_state_from_id themselves.
  DocPair pair(qint64 id) const { return *dao->get_state_from_id(id); }
  // A synchronized pair with both sides known.
  qint64 synced(const QString &path, bool folderish, const QString &ref, const QString &remote_parent_path) {
    // The parent is what precedes the last slash: "a/sub/f.txt" gives "a/sub", while "a" gives a
    // null text, used for items at the top.
    const QString parent = path.contains('/') ? path.left(path.lastIndexOf('/')) : QString();
    const qint64 id = dao->insert_local_state(local(path, folderish), parent);
    // The states are written by plain SQL on a second connection, so no DAO method sees the change
    // and nothing is queued for it. The insert before it does go through the DAO and may push,
    // which is why tests with a registered queue clear the pushes after calling this helper.
    sqlite::Connection c(db);
    c.execute("UPDATE States SET remote_ref = ?, remote_parent_path = ?, remote_name = local_name, "
              "local_state = ?, remote_state = ?, pair_state = ? WHERE id = ?",
              {ref, remote_parent_path, QString(to_text(LocalState::Synchronized)),
               QString(to_text(RemoteState::Synchronized)), QString(to_text(PairState::Synchronized)), id});
    return id;
  }
};

// A hold is the thread id in the row's processor field, and 0 means nobody. Thread 11 takes the
// pair, thread 22 is refused until 11 releases it, then gets it.
TEST_F(EngineDaoTest, HoldsBelongToOneProcessor) {
  const qint64 id = dao->insert_local_state(local("f.txt"), QString());
  EXPECT_TRUE(dao->acquire_processor(11, id));
  EXPECT_TRUE(dao->acquire_processor(11, id)); // the same thread again
  EXPECT_FALSE(dao->acquire_processor(22, id));
  // On a pair held by another, acquire_processor answers false but acquire_state throws, also when
  // no thread id is given.
  EXPECT_THROW(dao->acquire_state(22, id), sqlite::DatabaseError);
  EXPECT_THROW(dao->acquire_state(std::nullopt, id), sqlite::DatabaseError);
  EXPECT_TRUE(dao->release_processor(11));
  // The return value tells whether a hold was released, so a second release by the same thread
  // answers false.
  EXPECT_FALSE(dao->release_processor(11));
  const DocPair held = dao->acquire_state(22, id);
  EXPECT_EQ(held.processor, 22);
  EXPECT_FALSE(dao->acquire_processor(11, 9999)); // no such row
  dao->release_state(std::nullopt);
  dao->release_state(22);
  EXPECT_EQ(pair(id).processor, 0);
}

// synchronize_state succeeds only if the version in the caller's copy is still the row's. Here a
// second copy records a change in between, which raises the version by one and makes the first
// copy too old.
TEST_F(EngineDaoTest, SynchronizingChecksTheVersion) {
  const qint64 file = dao->insert_local_state(local("f.txt"), QString());
  DocPair seen = pair(file);
  // A second copy of the same row, so that writing through it leaves the version in `seen` behind.
  DocPair watcher = pair(file);
  watcher.local_state = LocalState::Modified;
  dao->update_local_state(watcher, local("f.txt"), true, false); // a change recorded meanwhile
  EXPECT_EQ(pair(file).version, seen.version + 1);
  EXPECT_FALSE(dao->synchronize_state(seen));
  EXPECT_EQ(pair(file).pair_state, PairState::LocallyModified);
  // Reading the pair again picks up the current version, and the same call now succeeds.
  DocPair fresh = pair(file);
  EXPECT_TRUE(dao->synchronize_state(fresh));
  EXPECT_EQ(pair(file).pair_state, PairState::Synchronized);
  EXPECT_FALSE(pair(file).last_sync_date.isEmpty());

  // A folder whose identity is unchanged is synchronized whatever its version.
  const qint64 folder = dao->insert_local_state(local("dir", true), QString());
  DocPair old_folder = pair(folder);
  DocPair moved = pair(folder);
  dao->update_local_state(moved, local("dir", true), true, false);
  // The update above went through another copy, so old_folder is outdated just as `seen` was for
  // the file, yet it is accepted.
  EXPECT_TRUE(dao->synchronize_state(old_folder));
  EXPECT_EQ(pair(folder).pair_state, PairState::Synchronized);
}

// Both pairs get an error and one also a hold. After reopening, the synchronized pair has lost its
// hold and its error, while the pair still to be synchronized keeps its error count and text.
TEST_F(EngineDaoTest, ReopeningReleasesHoldsAndClearsErrorsOfSynchronizedPairs) {
  const qint64 a = synced("a.txt", false, "ra", "/root");
  const qint64 b = dao->insert_local_state(local("b.txt"), QString());
  DocPair pa = pair(a), pb = pair(b);
  dao->increase_error(pa, "BOOM", QString("details"));
  dao->increase_error(pb, "BOOM");
  ASSERT_TRUE(dao->acquire_processor(5, a));
  // The old DAO is destroyed first. Assigning the new one directly would construct it while the
  // old one still had the file open.
  dao.reset();
  dao = std::make_unique<EngineDAO>(db);
  EXPECT_EQ(pair(a).processor, 0);
  EXPECT_EQ(pair(a).error_count, 0);
  EXPECT_FALSE(pair(a).last_error.has_value());
  EXPECT_EQ(pair(b).error_count, 1);
  EXPECT_EQ(pair(b).last_error.value_or(""), "BOOM");
}

// Fills the table, empties it behind the DAO's back, and expects the next opening to give the
// freed pages back to the file system.
TEST_F(EngineDaoTest, ReopeningCompactsAFileThatHasFreePages) {
  for (int i = 0; i < 2000; ++i)
    dao->insert_local_state(local(QString("file-%1-with-a-rather-long-name.txt").arg(i)), QString());
  {
    sqlite::Connection c(db);
    // SQLite normally keeps the pages of deleted rows in the file, on its free list, so the file
    // doesn't shrink at this point.
    c.execute("DELETE FROM States");
  }
  dao.reset();
  // The connection is a temporary that closes as soon as the count is read, so none is left open
  // when the DAO opens the file again.
  const auto free_pages = [&] { return sqlite::Connection(db).scalar("PRAGMA freelist_count").toLongLong(); };
  // Checks the starting point: without free pages the expectations below would prove nothing.
  ASSERT_GT(free_pages(), 0);
  const qint64 before = QFileInfo(db).size();
  dao = std::make_unique<EngineDAO>(db);
  // The DAO is closed again before measuring, so the page count and size describe the file as the
  // reopening left it.
  dao.reset();
  EXPECT_EQ(free_pages(), 0);
  EXPECT_LT(QFileInfo(db).size(), before);
}

// Folder names holding LIKE pattern characters, quotes and other letter cases must never
// make one folder's operation reach another folder.
TEST_F(EngineDaoTest, DescendantsAreMatchedByWholeComponents) {
  // Each name is a trap for another. As LIKE patterns "a_b" also matches "axb", and "a%b" also
  // matches "azzb"; LIKE ignores the case of ASCII letters, so "Docs" matches "docs"; "Docs2"
  // starts with "Docs"; and the quote in "a'b" would end an SQL text pasted into a statement.
  const QStringList folders = {"a_b", "axb", "a%b", "azzb", "a'b", "Docs", "docs", "Docs2"};
  QMap<QString, qint64> folder_ids;
  QMap<QString, qint64> child_ids;
  int n = 0;
  for (const QString &folder : folders) {
    // References follow the list order: "a_b" is r0, "a%b" is r2, "a'b" is r4 and "Docs" is r5.
    const QString ref = QString("r%1").arg(n++);
    folder_ids[folder] = synced(folder, true, ref, "/root");
    // The child lies two levels down and no row exists for "sub" between them, so it has to be
    // found by its path and not by walking from parent row to child row. For "a_b" its reference
    // is cr0 and its remote parent path /root/r0/s.
    child_ids[folder] = synced(folder + "/sub/f.txt", false, "c" + ref, "/root/" + ref + "/s");
  }
  // Local recursion.
  for (const QString &folder : {QString("a_b"), QString("a%b"), QString("a'b"), QString("Docs")}) {
    const QList<qint64> below = [&] {
      QList<qint64> ids;
      for (const DocPair &p : dao->get_states_from_partial_local(folder))
        ids << p.id;
      return ids;
    }();
    // Exactly one id: the folder's own row is not among its descendants, nor is anything from a
    // neighbour.
    EXPECT_EQ(below, QList<qint64>{child_ids[folder]}) << folder.toStdString();
  }
  // Deleting "a_b" must mark its own child and leave the seven other children synchronized.
  dao->delete_local_state(pair(folder_ids["a_b"]));
  for (const QString &folder : folders) {
    const bool hit = folder == "a_b";
    EXPECT_EQ(pair(child_ids[folder]).pair_state, hit ? PairState::LocallyDeleted : PairState::Synchronized)
        << folder.toStdString();
  }
  // Removing a pair drops the rows below it as well, while the rows below "docs" and "Docs2" stay.
  dao->remove_state(pair(folder_ids["Docs"]));
  EXPECT_FALSE(dao->get_state_from_id(child_ids["Docs"]));
  EXPECT_TRUE(dao->get_state_from_id(child_ids["docs"]));
  EXPECT_TRUE(dao->get_state_from_id(child_ids["Docs2"]));

  // Remote recursion: "a%b" is the folder of ref "r2", whose subtree holds only "cr2".
  dao->delete_remote_state(pair(folder_ids["a%b"]));
  EXPECT_EQ(pair(child_ids["a%b"]).pair_state, PairState::ParentRemotelyDeleted);
  EXPECT_EQ(pair(child_ids["azzb"]).pair_state, PairState::Synchronized);
  // r4 is the folder "a'b". Its child is found both by the folder's full remote path and by its
  // reference alone.
  EXPECT_EQ(dao->get_remote_descendants("/root/r4").size(), 1);
  EXPECT_EQ(dao->get_remote_descendants_from_ref("r4").size(), 1);
  // "r" begins the references of all eight folders but is none of them, so nothing may match.
  EXPECT_EQ(dao->get_remote_descendants_from_ref("r").size(), 0);
}

// The tree is a, a/sub, a/sub/f.txt and a/g.txt, beside ab/h.txt, whose path merely starts with
// the same letter. The folder goes from "a" to "b" to "c" locally, then sub moves on the server,
// and the rows below must follow each time.
TEST_F(EngineDaoTest, MovingAFolderRewritesItsDescendants) {
  const qint64 a = synced("a", true, "ra", "/root");
  const qint64 sub = synced("a/sub", true, "rs", "/root/ra");
  const qint64 file = synced("a/sub/f.txt", false, "rf", "/root/ra/rs");
  const qint64 child = synced("a/g.txt", false, "rg", "/root/ra");
  const qint64 lookalike = synced("ab/h.txt", false, "rh", "/root/rb");
  // The second argument is the folder's new name and the third its new parent, empty for the top,
  // so "a/sub/f.txt" becomes "b/sub/f.txt".
  dao->update_local_parent_path(pair(a), "b", "");
  EXPECT_EQ(pair(file).local_path, "b/sub/f.txt");
  EXPECT_EQ(pair(file).local_parent_path, "b/sub");
  EXPECT_EQ(pair(sub).local_parent_path, "b");
  EXPECT_EQ(pair(lookalike).local_path, "ab/h.txt");

  // The local watcher's rename: direct children, whose parent path is the folder itself, move too.
  dao->replace_local_paths("b", "c");
  // This also vouches for the first move: replacing "b" by "c" can reach the file only if it was
  // already at "b/g.txt".
  EXPECT_EQ(pair(child).local_path, "c/g.txt");
  EXPECT_EQ(pair(child).local_parent_path, "c");
  EXPECT_EQ(pair(sub).local_path, "c/sub");
  EXPECT_EQ(pair(file).local_parent_path, "c/sub");
  EXPECT_EQ(pair(lookalike).local_parent_path, "ab");

  // Only sub moves on the server. Rows below get the new parent path plus sub's own reference,
  // /root/other/rs, while g.txt, a sibling of sub, keeps /root/ra.
  dao->update_remote_parent_path(pair(sub), "/root/other");
  EXPECT_EQ(pair(sub).remote_parent_path, "/root/other");
  EXPECT_EQ(pair(file).remote_parent_path, "/root/other/rs");
  EXPECT_EQ(pair(child).remote_parent_path, "/root/ra");
}

TEST_F(EngineDaoTest, MovingAFolderKeepsNamesOutsideTheBasicPlane) {
  // A character outside the basic plane is one character for the database, two for Qt's text.
  const QString party = QString::fromUtf8("f\xc3\xaate \xf0\x9f\x8e\x89");
  const qint64 a = synced(party, true, "ra", "/root");
  const qint64 sub = synced(party + "/sub", true, "rs", "/root/ra");
  const qint64 file = synced(party + "/sub/f.txt", false, "rf", "/root/ra/rs");
  const qint64 child = synced(party + "/g.txt", false, "rg", "/root/ra");

  // Rewriting a path means cutting off the old prefix. A length counted by Qt is one more than
  // SQLite's count for this name, so a cut in SQL using it would land one character too far and
  // damage "/sub".
  dao->update_local_parent_path(pair(a), "b", "");
  EXPECT_EQ(pair(sub).local_path, "b/sub");
  EXPECT_EQ(pair(file).local_path, "b/sub/f.txt");
  EXPECT_EQ(pair(file).local_parent_path, "b/sub");
  EXPECT_EQ(pair(child).local_path, "b/g.txt");

  // Now the name is the replacement, and in the next call the prefix to cut again, so
  // replace_local_paths is tried both ways round.
  dao->replace_local_paths("b", party);
  EXPECT_EQ(pair(sub).local_path, party + "/sub");
  EXPECT_EQ(pair(child).local_parent_path, party);
  dao->replace_local_paths(party, "c");
  EXPECT_EQ(pair(sub).local_path, "c/sub");
  EXPECT_EQ(pair(file).local_path, "c/sub/f.txt");
  EXPECT_EQ(pair(file).local_parent_path, "c/sub");
  EXPECT_EQ(pair(child).local_path, "c/g.txt");
}

// A new pair is pushed at once only if its parent is already synchronized; otherwise it waits in
// the database until the parent gets there. The second half checks which new pairs receive a
// digest.
TEST_F(EngineDaoTest, NewLocalPairsWaitForTheirParent) {
  dao->register_queue_manager(&queue);
  // The root has no parent at all, given as nullopt, and is pushed without waiting.
  const qint64 root = dao->insert_local_state(local("", true), std::nullopt);
  EXPECT_EQ(queue.ids(), QList<qint64>{root});
  synced("top", true, "rt", "/root");
  // The helper inserts through the DAO, so pushes it may have caused are forgotten before the real
  // checks.
  queue.pushes.clear();
  const qint64 folder = dao->insert_local_state(local("top/new", true), QString("top"));
  const qint64 file = dao->insert_local_state(local("top/new/f.txt"), QString("top/new"));
  const qint64 orphan = dao->insert_local_state(local("nowhere/x.txt"), QString("nowhere"));
  // Only the folder is pushed, its parent "top" being synchronized. The file waits because
  // "top/new" is itself still to be created, and the last pair because no row exists for
  // "nowhere".
  EXPECT_EQ(queue.ids(), QList<qint64>{folder});
  Q_UNUSED(orphan)
  // Synchronizing the folder releases its waiting child.
  DocPair p = pair(folder);
  queue.pushes.clear();
  ASSERT_TRUE(dao->synchronize_state(p));
  EXPECT_EQ(queue.ids(), QList<qint64>{file});
  EXPECT_EQ(queue.pushes.first().state, PairState::LocallyCreated);
  // A small file gets its digest, a big one gets it later, a folder none.
  QFile small(dir.filePath("small.txt"));
  ASSERT_TRUE(small.open(QIODevice::WriteOnly));
  small.write("hello");
  small.close();
  const qint64 digested = dao->insert_local_state(local("small.txt", false, 5, small.fileName()), QString());
  // This is the MD5 of "hello", the five bytes written above.
  EXPECT_EQ(pair(digested).local_digest.value_or(""), "5d41402abc4b2a76b9719d911017c592");
  const qint64 big =
      dao->insert_local_state(local("big.iso", false, 300LL * 1024 * 1024, small.fileName()), QString());
  // The size given is 300 MiB although the file on disk holds five bytes, so the choice to put off
  // the digest rests on the description and not on the file. The placeholder marks the digest as
  // still to be computed.
  EXPECT_EQ(pair(big).local_digest.value_or(""), UNACCESSIBLE_HASH);
  EXPECT_FALSE(pair(folder).local_digest.has_value());
}

// In a group of writes the parent of a new pair is looked up once for its children; any change
// since, a rolled-back part of the group or another transaction must show through.
TEST_F(EngineDaoTest, GroupedNewPairsSeeTheirParentAsItIsNow) {
  dao->register_queue_manager(&queue);
  const qint64 top = synced("top", true, "rt", "/root");
  // Whether inserting the pair pushed it (a rolled-back row id is given again, so only the
  // pushes of this insert count).
  auto queued = [this](const QString &path, const QString &parent) {
    // Clears earlier pushes, then answers true only if this insert pushed its own pair once and
    // nothing else.
    queue.pushes.clear();
    const qint64 id = dao->insert_local_state(local(path), parent);
    return queue.ids() == QList<qint64>{id};
  };
  {
    BaseDAO::WriteGroup group(*dao);
    EXPECT_TRUE(queued("top/a.txt", "top"));
    EXPECT_TRUE(queued("top/b.txt", "top"));
    // The folder waits for creation again: its new children wait with it.
    DocPair folder = pair(top);
    // This puts the folder back to LocallyCreated inside the open group, so the parent state used
    // for a.txt and b.txt no longer holds and c.txt must wait.
    dao->unset_unsychronised(folder);
    EXPECT_FALSE(queued("top/c.txt", "top"));
    {
      // A part of the group that synchronizes the folder, then is rolled back.
      BaseDAO::WriteGroup part(*dao);
      DocPair again = pair(top);
      // Inside the inner part the folder is synchronized, so d.txt is pushed at once. No commit
      // follows, and leaving the block undoes both the new state and the row of d.txt.
      ASSERT_TRUE(dao->synchronize_state(again));
      EXPECT_TRUE(queued("top/d.txt", "top"));
    }
    EXPECT_EQ(pair(top).pair_state, PairState::LocallyCreated);
    // After the rollback the folder waits for creation once more. A parent state remembered from
    // the inner part would wrongly push e.txt.
    EXPECT_FALSE(queued("top/e.txt", "top"));
    group.commit();
  }
  // Another connection synchronizes the folder between two groups.
  sqlite::Connection(db).execute("UPDATE States SET pair_state = ? WHERE id = ?",
                                 {QString(to_text(PairState::Synchronized)), top});
  {
    BaseDAO::WriteGroup group(*dao);
    // The change came by plain SQL on another connection, so a state remembered from the first
    // group would keep f.txt waiting.
    EXPECT_TRUE(queued("top/f.txt", "top"));
    // A parent missing at first is seen once it exists.
    EXPECT_FALSE(queued("later/g.txt", "later"));
    dao->insert_local_state(local("later", true), QString());
    DocPair later = *dao->get_state_from_local("later");
    // The first lookup of "later" found no row. Creating and synchronizing it must replace that
    // answer too, or h.txt would wait for good.
    ASSERT_TRUE(dao->synchronize_state(later));
    EXPECT_TRUE(queued("later/h.txt", "later"));
    group.commit();
  }
  // a, b, c, e and f: d was rolled back.
  EXPECT_EQ(dao->get_local_children("top").size(), 5);
}

// No queue is registered in this test, so these calls must do their database work without one to
// push to. Session 1 was never created either, so resuming it finds nothing.
TEST_F(EngineDaoTest, PushesAreGuardedWithoutQueueManager) {
  const qint64 id = dao->insert_local_state(local("f.txt"), std::nullopt);
  DocPair p = pair(id);
  dao->delete_local_state(p);
  p = pair(id); // the deletion is a new version
  EXPECT_TRUE(dao->force_remote(p));
  dao->reset_error(p);
  dao->sessions().resume_session(1);
  dao->queue_many_direct_transfer_items(0, 1);
  EXPECT_EQ(pair(id).pair_state, PairState::RemotelyModified);
}

// Pairs inserted before a queue exists are handed over when it is registered. The rows cover a
// ready folder, a child waiting for it, a ready file, a synchronized file, a conflict and an
// upload planned for a paused session.
TEST_F(EngineDaoTest, RegisteringTheQueueManagerPushesWaitingPairs) {
  const qint64 folder = dao->insert_local_state(local("d", true), QString());
  dao->insert_local_state(local("d/child.txt"), QString("d"));
  const qint64 loose = dao->insert_local_state(local("e.txt"), QString());
  synced("s.txt", false, "rs", "/root");
  const qint64 conflict = dao->insert_local_state(local("c.txt"), QString());
  DocPair c = pair(conflict);
  int conflicts = 0;
  QObject::connect(dao.get(), &EngineDAO::newConflict, [&conflicts] { ++conflicts; });
  EXPECT_TRUE(dao->set_conflict_state(c));
  EXPECT_EQ(conflicts, 1);
  const qint64 paused_item = dao->sessions().create_session("/ws", "ws", 1, "e", "");
  // The session is paused before its item is planned, so that the item is held back when the queue
  // is registered.
  dao->sessions().pause_session(paused_item);
  dao->plan_many_direct_transfer_items(
      {{"/home/u/x", "/home/u", "x", false, 1, "/ws", "ws", "File", "create", RemoteState::Unknown}},
      paused_item);
  dao->register_queue_manager(&queue);
  // The conflict comes first although it was inserted after the others. The child is missing
  // because its folder isn't synchronized, as are the synchronized file and the paused session's
  // item.
  EXPECT_EQ(queue.ids(), (QList<qint64>{conflict, folder, loose}));
}

// Follows a folder and a file known from the server: both are created, the file gets an unchanged
// and then a forced update, and the folder is renamed.
TEST_F(EngineDaoTest, RemoteSideUpdates) {
  dao->register_queue_manager(&queue);
  const qint64 root =
      dao->insert_remote_state(remote("root", "top", "Workspace", true), "", "/Workspace", "/");
  const qint64 file = dao->insert_remote_state(remote("f1", "root", "f.txt", false, "aaa"), "/root",
                                               "/Workspace/f.txt", "/Workspace");
  EXPECT_EQ(queue.ids(), QList<qint64>{root}); // the child waits for its parent
  EXPECT_EQ(pair(file).pair_state, PairState::RemotelyCreated);

  DocPair p = pair(file);
  p.local_state = LocalState::Synchronized;
  p.remote_state = RemoteState::Synchronized;
  ASSERT_TRUE(dao->synchronize_state(p));
  p = pair(file);
  const qint64 version = p.version;
  // The same description again changes nothing: the call answers false and the version stays, so a
  // copy another thread is working with remains valid.
  EXPECT_FALSE(dao->update_remote_state(p, remote("f1", "root", "f.txt", false, "aaa")));
  EXPECT_EQ(pair(file).version, version);
  // force_update writes the row even though nothing differs, which raises the version by one.
  EXPECT_TRUE(dao->update_remote_state(p, remote("f1", "root", "f.txt", false, "aaa"), std::nullopt,
                                       {.force_update = true, .no_digest = true}));
  EXPECT_EQ(pair(file).version, version + 1);

  // A folder renamed on the server.
  DocPair folder = pair(root);
  folder.update_state(LocalState::Synchronized, RemoteState::Synchronized);
  ASSERT_TRUE(dao->synchronize_state(folder));
  // Read again because synchronizing has changed the row since the copy was made.
  folder = pair(root);
  ASSERT_TRUE(dao->update_remote_state(folder, remote("root", "top", "Renamed", true)));
  EXPECT_EQ(pair(root).remote_state, RemoteState::Modified);
  EXPECT_EQ(pair(root).pair_state, PairState::RemotelyModified);
  // The folder was inserted with an empty remote parent path and must be found under "/".
  EXPECT_EQ(dao->get_state_from_remote_with_path("root", "/")->id, root);
  // Part of a reference is enough: "1" occurs in "f1" and not in "root".
  EXPECT_EQ(dao->get_first_state_from_partial_remote("1")->id, file);
}

// Every field of a pair, nulls told apart from empty texts.
QStringList fields(const DocPair &p) {
  // QString's == treats null and empty texts as equal, so null gets a visible mark of its own.
  // Otherwise a null field in one pair and an empty one in the other would pass as the same.
  const auto text = [](const QString &v) { return v.isNull() ? QString("<null>") : v; };
  const auto maybe = [&text](const std::optional<QString> &v) { return v ? text(*v) : QString("<none>"); };
  const auto flag = [](const std::optional<bool> &v) { return v ? QString::number(*v) : QString("<none>"); };
  // A field missing from this list is not compared, so one added to DocPair has to be added here
  // too.
  return {QString::number(p.id),
          text(p.last_local_updated),
          text(p.last_remote_updated),
          maybe(p.local_digest),
          text(p.remote_digest),
          text(p.local_path),
          text(p.remote_ref),
          text(p.local_parent_path),
          text(p.remote_parent_ref),
          text(p.remote_parent_path),
          text(p.local_name),
          text(p.remote_name),
          QString::number(p.size),
          QString::number(p.folderish),
          to_text(p.local_state),
          to_text(p.remote_state),
          to_text(p.pair_state),
          flag(p.remote_can_rename),
          flag(p.remote_can_delete),
          flag(p.remote_can_update),
          flag(p.remote_can_create_child),
          text(p.last_remote_modifier),
          text(p.last_sync_date),
          QString::number(p.error_count),
          text(p.last_sync_error_date),
          maybe(p.last_error),
          text(p.last_error_details),
          QString::number(p.version),
          QString::number(p.processor),
          text(p.last_transfer),
          text(p.creation_date),
          p.duplicate_behavior,
          QString::number(p.session),
          maybe(p.doc_type)};
}

// A remote scan keeps the pair the insert answers instead of reading it back: it must be the
// stored row to the last field. Written only when free, it refuses a server id or a local path
// that a pair already holds, writing nothing.
TEST_F(EngineDaoTest, NewRemotePairIsAnsweredAsStored) {
  dao->register_queue_manager(&queue);
  // The cases differ in what could be stored unlike it is answered: a name beyond ASCII, times in
  // the local zone or in UTC, a missing modification time, a file or a folder, and local paths
  // with or without a leading slash.
  RemoteFileInfo full = remote("f1", "root", "f é.txt", false, "aaa");
  full.last_contributor = "bob";
  full.creation_time = QDateTime::fromSecsSinceEpoch(1500000000, Qt::LocalTime);
  full.last_modification_time = QDateTime::fromSecsSinceEpoch(1600000000, Qt::LocalTime);
  RemoteFileInfo bare = remote("d1", "root", "folder", true);
  bare.last_modification_time.reset();
  RemoteFileInfo utc = remote("f2", "d1", "g.txt", false, "bbb");
  const struct {
    RemoteFileInfo info;
    QString local_path, local_parent;
  } cases[] = {{full, "/Workspace/f é.txt", "/Workspace"},
               {bare, "Workspace/folder", "Workspace"},
               {utc, "/Workspace/folder/g.txt", "/Workspace/folder"},
               {remote("top1", "top", "at the root", true), "/at the root", "/"}};
  for (const auto &c : cases) {
    // The parent state is left out, so the DAO looks it up itself. The final true asks for the
    // write only if neither the server id nor the local path is taken.
    const std::optional<DocPair> written =
        dao->insert_remote_pair(c.info, "/top/root", c.local_path, c.local_parent, std::nullopt, true);
    ASSERT_TRUE(written) << c.info.uid.toStdString();
    EXPECT_EQ(fields(*written), fields(pair(written->id))) << c.info.uid.toStdString();
  }
  // Times are stored in UTC, whatever their zone, also when one repeats the last converted.
  RemoteFileInfo again = remote("f3", "d1", "h.txt", false, "ccc");
  // The same instant as the creation time of f1, 1500000000, which is 2017-07-14 02:40:00 UTC. The
  // expected texts hold in whatever zone the test runs.
  again.last_modification_time = QDateTime::fromSecsSinceEpoch(1500000000, Qt::LocalTime);
  const DocPair first = pair(dao->get_normal_state_from_remote("f1")->id);
  const DocPair repeated =
      *dao->insert_remote_pair(again, "/top/root/d1", "/Workspace/folder/h.txt", "/Workspace/folder");
  EXPECT_EQ(first.last_remote_updated, "2020-09-13 12:26:40");
  EXPECT_EQ(first.creation_date, "2017-07-14 02:40:00");
  EXPECT_EQ(pair(repeated.id).last_remote_updated, "2017-07-14 02:40:00");
  EXPECT_EQ(pair(dao->get_normal_state_from_remote("f2")->id).last_remote_updated, "2020-09-13 12:26:40");

  const qint64 before = dao->get_count();
  // Only the server id collides here, the path being new; the next call is the reverse. Each must
  // be refused on its own, and the unchanged count shows that neither wrote a row.
  EXPECT_FALSE(dao->insert_remote_pair(remote("f1", "elsewhere", "other.txt"), "/top/elsewhere",
                                       "/Elsewhere/other.txt", "/Elsewhere", std::nullopt, true))
      << "the server id has a pair";
  EXPECT_FALSE(dao->insert_remote_pair(remote("new", "root", "f é.txt"), "/top/root", "/Workspace/f é.txt",
                                       "/Workspace", std::nullopt, true))
      << "the local path has a pair";
  EXPECT_EQ(dao->get_count(), before);
  // Queued as the stored parent states say: under a remotely created folder nothing is queued,
  // and a parent state given by the caller counts as the stored one.
  queue.pushes.clear();
  const std::optional<DocPair> below = dao->insert_remote_pair(
      remote("f4", "d1", "i.txt"), "/top/root/d1", "/Workspace/folder/i.txt", "/Workspace/folder");
  EXPECT_TRUE(queue.pushes.isEmpty());
  // The same folder d1, still remotely created in the database, but the caller says it is
  // synchronized. That word is taken over the stored state, so this pair is pushed where the one
  // before had to wait.
  const std::optional<DocPair> told =
      dao->insert_remote_pair(remote("f5", "d1", "j.txt"), "/top/root/d1", "/Workspace/folder/j.txt",
                              "/Workspace/folder", PairState::Synchronized);
  EXPECT_EQ(queue.ids(), QList<qint64>{told->id});
  EXPECT_NE(below->id, told->id);
}

// Leads one pair through error, unsynchronized, locally created, locally resolved and remotely
// created. It is read again before most steps, since each change can leave the copy's version
// behind.
TEST_F(EngineDaoTest, ResolvingAndErrors) {
  dao->register_queue_manager(&queue);
  const qint64 id = synced("f.txt", false, "rf", "/root");
  DocPair p = pair(id);
  dao->increase_error(p, "ERR", QString("trace"), 2);
  // The count is also updated in the caller's copy, by the increment of 2 passed in.
  EXPECT_EQ(p.error_count, 2);
  EXPECT_EQ(dao->get_errors(1).size(), 1);
  EXPECT_EQ(dao->get_error_count(1), 1);
  // With Ignore the local state becomes Unsynchronized along with the pair state.
  dao->unsynchronize_state(p, "READONLY", EngineDAO::UnsyncLocal::Ignore);
  EXPECT_EQ(pair(id).pair_state, PairState::Unsynchronized);
  EXPECT_EQ(pair(id).local_state, LocalState::Unsynchronized);
  EXPECT_EQ(dao->get_unsynchronized_count(), 1);
  p = pair(id);
  dao->unset_unsychronised(p);
  EXPECT_EQ(pair(id).pair_state, PairState::LocallyCreated);
  p = pair(id);
  EXPECT_TRUE(dao->force_local(p));
  EXPECT_EQ(pair(id).pair_state, PairState::LocallyResolved);
  p = pair(id);
  EXPECT_TRUE(dao->force_remote_creation(p));
  EXPECT_EQ(pair(id).pair_state, PairState::RemotelyCreated);
  DocPair stale = p;
  // Any version other than the row's own is refused, even a higher one.
  stale.version = 99;
  EXPECT_FALSE(dao->force_remote(stale));
  // set_conflict_state announces the conflict even for a row that is gone.
  int conflicts = 0;
  QObject::connect(dao.get(), &EngineDAO::newConflict, [&conflicts] { ++conflicts; });
  DocPair gone = p;
  gone.id = 4242;
  EXPECT_FALSE(dao->set_conflict_state(gone));
  EXPECT_EQ(conflicts, 1);
}

// Paths are kept with a closing slash, and an entry covers everything below it. Adding a broader
// path therefore replaces narrower ones, for filters and for paths to scan alike.
TEST_F(EngineDaoTest, FiltersAndScans) {
  dao->add_path_to_scan("/x/y/z");
  dao->add_filter("/x/y");
  dao->add_filter("/x");
  // "/x" has swallowed "/x/y", leaving a single entry.
  EXPECT_EQ(dao->get_filters(), QStringList{"/x/"});
  EXPECT_TRUE(dao->is_filter("/x/y/z"));
  // The closing slash makes the difference: "/xy" doesn't start with "/x/".
  EXPECT_FALSE(dao->is_filter("/xy"));
  // Filtering "/x" also drops the pending scan of "/x/y/z" beneath it.
  EXPECT_TRUE(dao->get_paths_to_scan().isEmpty());
  dao->remove_filter("/x");
  EXPECT_TRUE(dao->get_filters().isEmpty());
  // The narrower filter was replaced, not hidden, so it doesn't come back when "/x" is removed.
  EXPECT_FALSE(dao->is_filter("/x/y"));
  dao->add_path_to_scan("/a/b");
  dao->add_path_to_scan("/a");
  dao->add_path_to_scan("/a");
  EXPECT_EQ(dao->get_paths_to_scan(), QStringList{"/a/"});
  dao->delete_path_to_scan("/a");
  EXPECT_TRUE(dao->get_paths_to_scan().isEmpty());
  dao->add_path_scanned("/s");
  // Recording a scanned path twice must be harmless.
  dao->add_path_scanned("/s");
  EXPECT_TRUE(dao->is_path_scanned("/s"));
  dao->clean_scanned();
  EXPECT_FALSE(dao->is_path_scanned("/s"));
}

TEST_F(EngineDaoTest, ScanPairsReadTheStoredLocalTime) {
  using Time = EngineDAO::ScanPair::Time;
  // An mtime_ms of -1 means the text had no milliseconds: "12:26:40.007" reads as 1600000000 and
  // 7, "12:26:40" as 1600000000 and -1. Wrong digits, a short text or a day like 30 February count
  // as unreadable, which is kept apart from no time at all.
  struct Case {
    QVariant stored;
    Time time;
    qint64 mtime;
    int mtime_ms;
  };
  // 1600000000 is 2020-09-13 12:26:40 UTC.
  const std::vector<Case> cases = {
      {"2020-09-13 12:26:40.007", Time::Known, 1600000000, 7},
      {"2020-09-13 12:26:40.999", Time::Known, 1600000000, 999},
      {"2020-09-13 12:26:40", Time::Known, 1600000000, -1},
      {"2020-09-13 12:26:40.0x7", Time::Unreadable, 0, -1},
      {"2020-09-13 12:26:4", Time::Unreadable, 0, -1},
      {"2020-02-30 12:26:40.000", Time::Unreadable, 0, -1},
      {QVariant(), Time::None, 0, -1},
  };
  dao->insert_local_state(local("d", true), QString());
  sqlite::Connection c(db);
  for (size_t i = 0; i < cases.size(); ++i) {
    const qint64 id = dao->insert_local_state(local(QString("d/f%1").arg(i)), "d");
    // Written by plain SQL because the DAO stores well-formed times, and half of these texts are
    // not.
    c.execute("UPDATE States SET last_local_updated = ? WHERE id = ?", {cases[i].stored, id});
  }
  const std::vector<EngineDAO::ScanPair> pairs = dao->get_scan_children("d");
  // Stops here if the count is off, since the loop below indexes both lists together and relies on
  // the rows coming back in insertion order.
  ASSERT_EQ(pairs.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].stored.toString().toStdString());
    EXPECT_EQ(pairs[i].time, cases[i].time);
    // For an unreadable or absent time the numbers mean nothing, so they are not compared.
    if (cases[i].time == Time::Known) {
      EXPECT_EQ(pairs[i].mtime, cases[i].mtime);
      EXPECT_EQ(pairs[i].mtime_ms, cases[i].mtime_ms);
    }
  }
}

TEST_F(EngineDaoTest, LocalTimesAreStoredWithTheirMilliseconds) {
  FileInfo info = local("t.txt");
  info.last_modification_time = QDateTime::fromMSecsSinceEpoch(1600000000042, Qt::UTC);
  const qint64 id = dao->insert_local_state(info, QString());
  // Milliseconds are padded to three digits, 42 becoming ".042".
  EXPECT_EQ(pair(id).last_local_updated, "2020-09-13 12:26:40.042");
  info.last_modification_time = QDateTime::fromMSecsSinceEpoch(1600000001000, Qt::UTC);
  DocPair p = pair(id);
  dao->update_local_state(p, info, false, false);
  // A whole second still gets its ".000", so it can be told from a time stored without
  // milliseconds.
  EXPECT_EQ(pair(id).last_local_updated, "2020-09-13 12:26:41.000");
  // Another time zone is stored in UTC.
  info.last_modification_time = QDateTime::fromMSecsSinceEpoch(1600000002500, Qt::OffsetFromUTC, 3600);
  // The offset of one hour changes only how the instant is shown, so the stored text stays at
  // 12:26 and not 13:26.
  dao->update_local_modification_time(p, info);
  EXPECT_EQ(pair(id).last_local_updated, "2020-09-13 12:26:42.500");
}

// Three files and a folder are synchronized: two uploads, one of them long ago, and one download.
// "remote" selects uploads and "local" downloads.
TEST_F(EngineDaoTest, LastFilesAndCounters) {
  const qint64 up = synced("up.txt", false, "r1", "/root");
  const qint64 down = synced("down.txt", false, "r2", "/root");
  const qint64 old = synced("old.txt", false, "r3", "/root");
  synced("dir", true, "r4", "/root");
  dao->update_last_transfer(up, TransferKind::Upload);
  dao->update_last_transfer(down, TransferKind::Download);
  dao->update_last_transfer(old, TransferKind::Upload);
  // Uses the current time in the stored UTC format, because the query below compares sync dates
  // with now.
  const QString now = QDateTime::currentDateTimeUtc().toString("yyyy-MM-dd HH:mm:ss");
  {
    sqlite::Connection c(db);
    c.execute("UPDATE States SET last_sync_date = ?, size = 5 WHERE folderish = 0", {now});
    c.execute("UPDATE States SET last_sync_date = '2001-01-01 00:00:00' WHERE id = ?", {old});
  }
  const DocPairs last = dao->get_last_files(10, "remote", 60);
  ASSERT_EQ(last.size(), 1);
  // Only up.txt passes both conditions: down.txt went the other way and old.txt is dated 2001.
  EXPECT_EQ(last.first().id, up);
  EXPECT_EQ(dao->get_last_files(10).size(), 3);
  EXPECT_EQ(dao->get_last_files(1).size(), 1);
  EXPECT_EQ(dao->get_last_files_count("local"), 1);
  EXPECT_EQ(dao->get_sync_count(), 4);
  EXPECT_EQ(dao->get_sync_count("file"), 3);
  EXPECT_EQ(dao->get_sync_count("folder"), 1);
  // Three files of size 5 make 15; the folder, whose size is 0, adds nothing.
  EXPECT_EQ(dao->get_global_size(), 15);
  dao->insert_local_state(local("new.txt"), QString());
  EXPECT_EQ(dao->get_syncing_count(), 1);
  // new.txt is the only pair not yet synchronized, and it raises the total from four to five.
  EXPECT_EQ(dao->get_count(EngineDAO::CountCondition::ToSynchronize), 1);
  EXPECT_EQ(dao->get_count(), 5);
  EXPECT_EQ(dao->get_local_children("").size(), 5);
}

// Pairs are read straight from result rows, sharing the texts that rows of one result repeat: a
// value, then NULL or empty text, must not carry over to the next row.
TEST_F(EngineDaoTest, PairsReadFromOneResultKeepTheirOwnValues) {
  sqlite::Connection c(db);
  // The first row holds values, the second NULLs, and the third an empty digest beside a NULL
  // parent path, so a value carried over from the row before would show. The paths are stored with
  // a leading slash, which is absent from the pairs read.
  c.execute("INSERT INTO States (local_path, local_parent_path, local_name, local_digest, last_error, "
            "remote_parent_path) VALUES ('/b/x', '/b', 'x', 'd1', '', '/r'), "
            "('/b/y', '/b', 'y', NULL, NULL, '/r'), ('/b/z', '/b', 'z', '', 'E', NULL)");
  const DocPairs read = dao->get_local_children("b");
  ASSERT_EQ(read.size(), 3);
  struct Expected {
    const char *path;
    std::optional<QString> local_digest, last_error;
    QString remote_parent_path;
  };
  const Expected expected[] = {{"b/x", QString("d1"), QString(""), "/r"},
                               {"b/y", std::nullopt, std::nullopt, "/r"},
                               {"b/z", QString(""), QString("E"), QString()}};
  for (int i = 0; i < 3; ++i) {
    const DocPair &got = read.at(i);
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(got.local_path, expected[i].path);
    EXPECT_EQ(got.local_parent_path, "b");
    EXPECT_EQ(got.local_digest, expected[i].local_digest);
    EXPECT_EQ(got.last_error, expected[i].last_error);
    EXPECT_EQ(got.remote_parent_path, expected[i].remote_parent_path);
    // Checked separately because the comparison above can't tell a null text from an empty one.
    EXPECT_EQ(got.remote_parent_path.isNull(), expected[i].remote_parent_path.isNull());
    // The insert doesn't name this column, and the pair must still get an empty text and not a
    // null one.
    EXPECT_EQ(got.remote_ref, "");
    EXPECT_FALSE(got.remote_ref.isNull());
  }
}

} // namespace

// A pair read before a watcher changed its states, or its folder's, cannot be marked
// synchronized afterwards: the change would be lost for good.
TEST_F(EngineDaoTest, EveryStateChangeDefeatsAnOlderSynchronization) {
  const struct {
    const char *change;
    std::function<void(EngineDAO &, const DocPair &folder, DocPair &file)> apply;
    PairState after;
  } cases[] = {
      {"file deleted here", [](EngineDAO &d, const DocPair &, DocPair &f) { d.delete_local_state(f); },
       PairState::LocallyDeleted},
      {"folder deleted here", [](EngineDAO &d, const DocPair &dir, DocPair &) { d.delete_local_state(dir); },
       PairState::LocallyDeleted},
      {"folder deleted on the server",
       [](EngineDAO &d, const DocPair &dir, DocPair &) { d.delete_remote_state(dir); },
       PairState::ParentRemotelyDeleted},
      {"folder to download again",
       [](EngineDAO &d, const DocPair &dir, DocPair &) { d.mark_descendants_remotely_created(dir); },
       PairState::RemotelyCreated},
      {"file unsynchronized",
       [](EngineDAO &d, const DocPair &, DocPair &f) { d.unsynchronize_state(f, "READONLY"); },
       PairState::Unsynchronized},
      {"file in conflict", [](EngineDAO &d, const DocPair &, DocPair &f) { d.set_conflict_state(f); },
       PairState::Conflicted},
  };
  // Each case works in a folder of its own, d0, d1 and so on, so a change to one folder can't
  // disturb the next case.
  int n = 0;
  for (const auto &c : cases) {
    const QString name = QString("d%1").arg(n++);
    const qint64 folder = synced(name, true, "r" + name, "/root");
    const qint64 file = synced(name + "/f.txt", false, "f" + name, "/root/r" + name);
    DocPair resolver = pair(file); // what the conflict resolver read
    // A second copy for the change to work on, so that whatever the DAO updates in it leaves the
    // resolver's copy as it was read.
    DocPair watcher = pair(file);
    c.apply(*dao, pair(folder), watcher);
    EXPECT_FALSE(dao->synchronize_state(resolver)) << c.change;
    // The refused call must leave the state set by the change in place.
    EXPECT_EQ(pair(file).pair_state, c.after) << c.change;
    DocPair fresh = pair(file);
    // Shows why the refusal works: even a change made to the folder raises the version of the
    // file's own row. A new method that alters the states of descendants has to do the same.
    EXPECT_GT(fresh.version, resolver.version) << c.change;
  }
}
