// The local watcher on the real file system with a real engine database: the full scan (new,
// modified, moved by id, copied, deleted items, the empty-root guard) and the events (creations,
// edits, saves through a temporary file, renames, folder moves, deletions with and without the
// prompt).
#include "ovtessal/client/local/local_client.h"
#include "ovtessal/core/options.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/dao/sqlite.h"
#include "ovtessal/engine/engine_deletion.h"
#include "ovtessal/engine/watcher/local_watcher.h"
#include "ovtessal/engine/watcher/watcher_engine.h"
#include "tests/unit/engine/test_engine.h"
#include "tests/unit/engine/test_engine_setup.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include "tests/support/wait_until.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <utime.h>

#include <functional>

using namespace ovtessal;
using engine_test::TestEngine;

namespace {

const QString UID = engine_test::UID;

using ovtessal::test_support::wait_until;

using engine_test::set_mtime;
using engine_test::write_file;

// Runs a real LocalWatcher in its own thread over a temporary root. A test prepares the disk and
// the database with synced(), changes files as if the client were stopped, calls start_watcher()
// and scanned(), and then checks the pairs or makes further changes for the events. TestEngine
// records the deletions, statuses and queue pauses that the watcher asks for.
class LocalWatcherTest : public ::testing::Test {
protected:
  QTemporaryDir tmp;
  QString root, home, db;
  std::unique_ptr<EngineDAO> dao;
  std::unique_ptr<TestEngine> engine;
  std::unique_ptr<LocalWatcher> watcher;
  // Guards signals_seen, which the watcher's thread appends to while the test thread polls it.
  QMutex signal_mutex;
  QStringList signals_seen;

  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    if (!engine_test::make_root_and_home(tmp.path(), root, home))
      GTEST_SKIP() << "no user extended attributes";
    engine_test::open_test_engine(root, home, dao, engine);
    // Kept for sql(), which opens a connection of its own.
    db = dao->db();
    engine_test::add_synchronized_root(*dao, *engine);
  }
  void TearDown() override {
    // The watcher holds plain pointers to the engine and the database, so it has to go first.
    watcher.reset();
    engine.reset();
    dao.reset();
    Feature::reset();
    Options::reset();
  }

  // Writes States directly, to set up in one statement a combination of columns that would
  // otherwise take several calls.
  void sql(const QString &statement, const QVariantList &params = {}) {
    sqlite::Connection c(db);
    c.execute(statement, params);
  }
  QString at(const QString &rel) const { return root + "/" + rel; }
  FileInfo info(const QString &rel) { return engine->local().get_info(rel); }
  // A synchronized item on disk and in the database, carrying its server id.
  qint64 synced(const QString &rel, const QString &ref, const QByteArray &content = "data",
                bool folder = false) {
    // EXPECT rather than ASSERT: a fatal assertion can only be used in a function returning void.
    if (folder)
      EXPECT_TRUE(QDir().mkpath(at(rel)));
    else
      write_file(at(rel), content);
    engine->local().set_remote_id(rel, ref);
    // "dir/deep/leaf.txt" gives "dir/deep"; a name without a slash gives the empty path, which is
    // the root.
    const QString parent = rel.contains('/') ? rel.left(rel.lastIndexOf('/')) : QString();
    const qint64 id = dao->insert_local_state(info(rel), parent);
    // The parent has to be added before its content: "dir/inner.txt" gets "r-dir" only if "dir"
    // already has its pair, and "root" otherwise.
    const std::optional<DocPair> parent_pair = dao->get_state_from_local(parent);
    const QString parent_ref = parent_pair ? parent_pair->remote_ref : QString("root");
    // The remote parent path is "/root" whatever the depth, so the filter for an item is "/root/"
    // and its ref.
    sql("UPDATE States SET remote_ref = ?, remote_parent_ref = ?, remote_parent_path = '/root', "
        "remote_name = local_name, local_state = ?, remote_state = ?, pair_state = ?, "
        "remote_can_create_child = 1 WHERE id = ?",
        {ref, parent_ref, QString(to_text(LocalState::Synchronized)),
         QString(to_text(RemoteState::Synchronized)), QString(to_text(PairState::Synchronized)), id});
    return id;
  }
  std::optional<DocPair> at_path(const QString &rel) { return dao->get_state_from_local(rel); }
  // Empty when there is no pair, which compares unequal to every state, so a test can poll a path
  // before its row exists.
  std::optional<PairState> state(const QString &rel) {
    const auto pair = at_path(rel);
    return pair ? std::optional<PairState>(pair->pair_state) : std::nullopt;
  }
  bool seen(const QString &name) {
    QMutexLocker l(&signal_mutex);
    return signals_seen.contains(name);
  }

  void start_watcher() {
    watcher = std::make_unique<LocalWatcher>(engine.get(), dao.get());
    // QThread emits started from the new thread, and the direct connection keeps run() there; the
    // scan therefore goes on while the test thread waits.
    QObject::connect(watcher->worker_thread(), &QThread::started, watcher.get(), &Worker::run,
                     Qt::DirectConnection);
    // The lambdas below hold copies of this one, so it may go out of scope when the function
    // returns.
    auto note = [this](const QString &name) {
      QMutexLocker l(&signal_mutex);
      signals_seen << name;
    };
    QObject::connect(
        watcher.get(), &LocalWatcher::localScanFinished, watcher.get(), [note] { note("scanned"); },
        Qt::DirectConnection);
    QObject::connect(
        watcher.get(), &LocalWatcher::rootDeleted, watcher.get(), [note] { note("rootDeleted"); },
        Qt::DirectConnection);
    // The path is part of the recorded name, so a test can wait for the deletion of one given
    // file.
    QObject::connect(
        watcher.get(), &LocalWatcher::docDeleted, watcher.get(),
        [note](const QString &path) { note("docDeleted:" + path); }, Qt::DirectConnection);
    // Started only after the connections are made, or the signals of a quick first scan could be
    // missed.
    watcher->start();
  }
  void scanned() {
    // A scan stopped by the empty-root guard sends rootDeleted instead of scanned; waiting for
    // either avoids a timeout, but a test of the guard must check which one came.
    ASSERT_TRUE(wait_until([this] { return seen("scanned") || seen("rootDeleted"); }));
  }
};

TEST_F(LocalWatcherTest, FirstScanRecordsTheTreeAsLocalCreations) {
  QDir().mkpath(at("docs/sub"));
  write_file(at("a.txt"), "a");
  write_file(at("docs/b.txt"), "b");
  write_file(at("docs/sub/c.txt"), "c");
  write_file(at("ignored.part"), "partial download");
  start_watcher();
  scanned();
  for (const char *path : {"a.txt", "docs", "docs/b.txt", "docs/sub", "docs/sub/c.txt"})
    EXPECT_EQ(state(path), PairState::LocallyCreated) << path;
  EXPECT_FALSE(at_path("ignored.part"));
  // The MD5 of the single byte "b".
  EXPECT_EQ(at_path("docs/b.txt")->local_digest, "92eb5ffee6ae2fec3ad71c777531578f");
  EXPECT_EQ(at_path("docs/sub/c.txt")->local_parent_path, "docs/sub");
  // Folders count as well: three files, "docs" and "docs/sub". The ignored file does not.
  EXPECT_EQ(watcher->get_metrics().value("new_files").toInt(), 5);
  EXPECT_GE(engine->suspensions.load(), 1);
  EXPECT_FALSE(engine->paused.load()) << "the queue is resumed after the scan";
}

TEST_F(LocalWatcherTest, EveryPairButTheRootGetsItsStatusOnceAfterTheScan) {
  // More pairs than one page of the walk, with one page ending exactly on the last file.
  QStringList expected;
  for (int f = 0; f < 2; ++f) {
    QDir().mkpath(at(QString("f%1").arg(f)));
    expected << at(QString("f%1").arg(f));
  }
  // Two folders and 1997 files make 1999 pairs, or 2000 with the root. Even numbers go to f0 (999
  // files) and odd ones to f1 (998).
  for (int i = 0; i < 1997; ++i) {
    const QString rel = QString("f%1/n%2.txt").arg(i % 2).arg(i);
    write_file(at(rel), QByteArray::number(i));
    expected << at(rel);
  }
  start_watcher();
  scanned();
  // At least, not exactly: with one status too many the wait still ends, and the comparison below
  // reports it.
  ASSERT_TRUE(wait_until([this] { return engine->sync_statuses().size() >= 1999; }));
  QStringList statuses = engine->sync_statuses();
  EXPECT_FALSE(statuses.contains(root));
  // The order of the statuses is left open; comparing sorted lists still shows a missing or
  // repeated one.
  statuses.sort();
  expected.sort();
  EXPECT_EQ(statuses, expected);
}

TEST_F(LocalWatcherTest, ScanAfterRestartFindsEditsMovesCopiesAndDeletions) {
  synced("edited.txt", "r-edit", "old");
  synced("touched.txt", "r-touch", "same");
  synced("moved.txt", "r-move");
  synced("gone.txt", "r-gone");
  synced("folder", "r-folder", {}, true);
  // While the client was not running:
  write_file(at("edited.txt"), "new content");
  set_mtime(at("edited.txt"), 1700000000);
  // Both files now have a date other than the stored one, so only their content tells the edit
  // from the touch.
  set_mtime(at("touched.txt"), 1700000000);
  QDir().mkpath(at("folder"));
  // A rename keeps the extended attributes, so the server id travels with the file and identifies
  // it in its new place.
  ASSERT_TRUE(QFile::rename(at("moved.txt"), at("folder/moved.txt")));
  ASSERT_TRUE(QFile::remove(at("gone.txt")));
  ASSERT_TRUE(QFile::copy(at("touched.txt"), at("copy.txt")));
  // Set by hand so that two files carry the same id whether or not the copy brought the attributes
  // along.
  engine->local().set_remote_id("copy.txt", "r-touch");
  start_watcher();
  scanned();

  EXPECT_EQ(state("edited.txt"), PairState::LocallyModified);
  EXPECT_EQ(state("touched.txt"), PairState::Synchronized) << "a new date with the same content is no edit";
  // Looked up by server id, as the pair is no longer at its old path.
  const auto moved = dao->get_normal_state_from_remote("r-move");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->local_path, "folder/moved.txt");
  EXPECT_EQ(moved->pair_state, PairState::LocallyMoved);
  EXPECT_EQ(state("copy.txt"), PairState::LocallyCreated);
  EXPECT_EQ(engine->local().get_remote_id("copy.txt"), "") << "a copy loses the server id";
  // Of two files with one id, the pair stays with the file still at the recorded path.
  EXPECT_EQ(dao->get_normal_state_from_remote("r-touch")->local_path, "touched.txt");
  // The configured behaviour ("unsync") removes the pair and filters the server document.
  EXPECT_EQ(engine->deletions(), QStringList{"gone.txt"});
  // Unsynchronizing removes the pair, and the filter takes its place.
  EXPECT_FALSE(dao->get_normal_state_from_remote("r-gone"));
  EXPECT_TRUE(dao->is_filter("/root/r-gone"));
}

TEST_F(LocalWatcherTest, EmptyRootIsNotTakenAsEverythingDeleted) {
  synced("a.txt", "r-a");
  synced("b.txt", "r-b");
  QFile::remove(at("a.txt"));
  QFile::remove(at("b.txt"));
  start_watcher();
  scanned();
  // The scan gives up before touching the pairs: both files are gone from disk, yet "a.txt" is
  // still recorded as synchronized.
  EXPECT_TRUE(seen("rootDeleted"));
  EXPECT_FALSE(seen("scanned"));
  EXPECT_TRUE(engine->deletions().isEmpty());
  EXPECT_EQ(state("a.txt"), PairState::Synchronized);
}

TEST_F(LocalWatcherTest, EmptyRootWithItsOwnMarkerAppliesTheDeletions) {
  synced("a.txt", "r-a");
  QFile::remove(at("a.txt"));
  // The marker is what sets this case apart from the test above: an empty root that carries it is
  // accepted as the engine's own folder, so the missing file counts as a real deletion.
  engine->local().set_root_id("http://127.0.0.1/orvane|alice|device|" + UID);
  start_watcher();
  scanned();
  EXPECT_TRUE(seen("scanned"));
  EXPECT_EQ(engine->deletions(), QStringList{"a.txt"});
}

TEST_F(LocalWatcherTest, EventsBecomeLocalStates) {
  // Folders are listed before their content, as synced() looks up the parent's ref.
  synced("doc.txt", "r-doc", "v1");
  synced("saved.txt", "r-saved", "v1");
  synced("rename.txt", "r-rename");
  synced("dir", "r-dir", {}, true);
  synced("dir/inner.txt", "r-inner");
  synced("dir/deep", "r-deep", {}, true);
  synced("dir/deep/leaf.txt", "r-leaf");
  QDir().mkpath(at("target"));
  synced("target", "r-target", {}, true);
  start_watcher();
  scanned();

  write_file(at("new.txt"), "fresh");
  // An inotify watch covers one directory, so "sub" and its file can appear before "newdir" is
  // watched; they must be found all the same.
  QDir().mkpath(at("newdir/sub"));
  write_file(at("newdir/sub/f.txt"), "nested");
  write_file(at("doc.txt"), "v2 longer");
  // An editor's save: new content in a temporary file renamed over the document.
  write_file(at(".saved.txt.swp"), "v2 from editor");
  write_file(at("saved.tmp"), "v2 from editor");
  // ::rename replaces an existing target, whereas QFile::rename refuses to.
  ASSERT_TRUE(::rename(QFile::encodeName(at("saved.tmp")).constData(),
                       QFile::encodeName(at("saved.txt")).constData()) == 0);
  QFile::remove(at(".saved.txt.swp"));
  ASSERT_TRUE(QFile::rename(at("rename.txt"), at("renamed.txt")));
  // Moves a whole tree in one step, with a file directly inside and another one level deeper.
  ASSERT_TRUE(QFile::rename(at("dir"), at("target/dir")));

  // Each result is awaited separately, since the changes above may be handled in any order.
  EXPECT_TRUE(wait_until([this] { return state("new.txt") == PairState::LocallyCreated; }));
  EXPECT_TRUE(wait_until([this] { return state("newdir/sub/f.txt") == PairState::LocallyCreated; }));
  EXPECT_TRUE(wait_until([this] { return state("doc.txt") == PairState::LocallyModified; }));
  EXPECT_TRUE(wait_until([this] { return state("saved.txt") == PairState::LocallyModified; }))
      << to_text(state("saved.txt").value_or(PairState::None)).data();
  // The file now on disk was made without a server id; the pair must keep the old one, or the save
  // would become a deletion and a new document.
  EXPECT_EQ(at_path("saved.txt")->remote_ref, "r-saved");
  EXPECT_FALSE(at_path("saved.tmp"));
  EXPECT_FALSE(at_path(".saved.txt.swp"));
  EXPECT_TRUE(wait_until([this] { return state("renamed.txt") == PairState::LocallyMoved; }));
  EXPECT_EQ(at_path("renamed.txt")->remote_ref, "r-rename");
  EXPECT_TRUE(wait_until([this] { return state("target/dir") == PairState::LocallyMoved; }));
  // inotify reports only the folder: its descendants follow in the database.
  EXPECT_EQ(at_path("target/dir/deep/leaf.txt").value_or(DocPair{}).remote_ref, "r-leaf");
  // The default DocPair turns a missing row into a failed comparison instead of a read from an
  // empty optional.
  EXPECT_EQ(at_path("target/dir/inner.txt").value_or(DocPair{}).local_parent_path, "target/dir");
  // The row was moved rather than duplicated, so nothing is left at the old path.
  EXPECT_FALSE(at_path("dir/inner.txt"));
}

TEST_F(LocalWatcherTest, DeletionAsksFirstWhenThePromptIsOn) {
  synced("asked.txt", "r-asked");
  synced("applied.txt", "r-applied");
  start_watcher();
  scanned();
  // Switched on only after the scan, so it applies to the deletion reported by an event.
  engine->prompt = true;
  ASSERT_TRUE(QFile::remove(at("asked.txt")));
  ASSERT_TRUE(wait_until([this] { return seen("docDeleted:asked.txt"); }));
  EXPECT_EQ(state("asked.txt"), PairState::Synchronized) << "unchanged until the user chooses";
  EXPECT_TRUE(engine->deletions().isEmpty());

  engine->prompt = false;
  // With the prompt off this option decides: the pair stays and is marked for a server deletion,
  // where "unsync" would remove it.
  Options::set("deletion_behavior", OptionValue("delete_server"), Setter::MANUAL);
  ASSERT_TRUE(QFile::remove(at("applied.txt")));
  ASSERT_TRUE(wait_until([this] { return state("applied.txt") == PairState::LocallyDeleted; }));
  // Also shows that "asked.txt" was not applied once the prompt was switched off.
  EXPECT_EQ(engine->deletions(), QStringList{"applied.txt"});
}

TEST_F(LocalWatcherTest, CopyOfASynchronizedFileIsANewFile) {
  synced("orig.txt", "r-orig", "content");
  start_watcher();
  scanned();
  // A copy that keeps the extended attributes of its source.
  write_file(at("copy.tmp"), "content");
  // The id is set under the temporary name, so "copy.txt" appears with its content and the
  // duplicate id already in place.
  engine->local().set_remote_id("copy.tmp", "r-orig");
  ASSERT_TRUE(QFile::rename(at("copy.tmp"), at("copy.txt")));
  ASSERT_TRUE(wait_until([this] { return state("copy.txt") == PairState::LocallyCreated; }))
      << to_text(state("copy.txt").value_or(PairState::None)).data();
  // The copy must lose the id, or two local files would claim the same server document.
  EXPECT_EQ(engine->local().get_remote_id("copy.txt"), "");
  // The original keeps its pair, path and state.
  EXPECT_EQ(dao->get_normal_state_from_remote("r-orig")->local_path, "orig.txt");
  EXPECT_EQ(state("orig.txt"), PairState::Synchronized);
}

} // namespace
