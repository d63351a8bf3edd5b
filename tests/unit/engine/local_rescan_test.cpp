// The full local scan after a restart, where the pairs are read once for the whole tree: changes
// the scan itself makes in folders it has not reached yet, stored times it cannot read, names on
// disk not in composed form, and folders it cannot list.
#include "ovtessal/client/local/local_client.h"
#include "ovtessal/core/options.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/dao/sqlite.h"
#include "ovtessal/engine/watcher/local_watcher.h"
#include "tests/unit/engine/test_engine.h"
#include "tests/unit/engine/test_engine_setup.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <fcntl.h>

using namespace ovtessal;
using engine_test::TestEngine;

namespace {

using engine_test::set_mtime;
using engine_test::write_file;

class LocalRescanTest : public ::testing::Test {
protected:
  QTemporaryDir tmp;
  QString root, home, db;
  std::unique_ptr<EngineDAO> dao;
  std::unique_ptr<TestEngine> engine;

  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    if (!engine_test::make_root_and_home(tmp.path(), root, home))
      GTEST_SKIP() << "no user extended attributes";
    engine_test::open_test_engine(root, home, dao, engine);
    db = dao->db();
    engine_test::add_synchronized_root(*dao, *engine);
  }
  void TearDown() override {
    engine.reset();
    dao.reset();
    ::chmod(QFile::encodeName(root + "/locked").constData(), 0700);
    Feature::reset();
    Options::reset();
  }

  void sql(const QString &statement, const QVariantList &params = {}) {
    sqlite::Connection c(db);
    c.execute(statement, params);
  }
  qint64 count(const QString &local_path) {
    sqlite::Connection c(db);
    return c.scalar("SELECT count(*) FROM States WHERE local_path = ?", {"/" + local_path}).toLongLong();
  }
  QString at(const QString &rel) const { return root + "/" + rel; }
  // A synchronized item on disk and in the database, carrying its server id.
  void synced(const QString &rel, const QString &ref, bool folder = false) {
    if (folder)
      ASSERT_TRUE(QDir().mkpath(at(rel)));
    else
      write_file(at(rel), ref.toUtf8());
    engine->local().set_remote_id(rel, ref);
    const QString parent = rel.contains('/') ? rel.left(rel.lastIndexOf('/')) : QString();
    const qint64 id = dao->insert_local_state(engine->local().get_info(rel), parent);
    sql("UPDATE States SET remote_ref = ?, remote_parent_ref = 'root', remote_parent_path = '/root', "
        "remote_name = local_name, local_state = ?, remote_state = ?, pair_state = ?, "
        "remote_can_create_child = 1 WHERE id = ?",
        {ref, QString(to_text(LocalState::Synchronized)), QString(to_text(RemoteState::Synchronized)),
         QString(to_text(PairState::Synchronized)), id});
  }
  // A watcher from its start to the end of its first full scan, as after a restart.
  void rescan() {
    LocalWatcher watcher(engine.get(), dao.get());
    QObject::connect(watcher.worker_thread(), &QThread::started, &watcher, &Worker::run,
                     Qt::DirectConnection);
    std::atomic<bool> done{false};
    QObject::connect(
        &watcher, &LocalWatcher::localScanFinished, &watcher, [&done] { done = true; }, Qt::DirectConnection);
    watcher.start();
    QElapsedTimer timer;
    timer.start();
    while (!done.load() && timer.elapsed() < 15000) {
      QCoreApplication::processEvents();
      QThread::msleep(20);
    }
    ASSERT_TRUE(done.load());
    watcher.stop();
  }
};

TEST_F(LocalRescanTest, ChangesTheScanMakesAheadOfItAreSeenWhereItArrives) {
  synced("a", "r-a", true);
  synced("z", "r-z", true);
  synced("z/back.txt", "r-back");
  // Birth times are compared in whole seconds: the copy must be younger than the original.
  QThread::msleep(1100);
  // While the client was not running: the file went to "a", and a copy of it (with its server id)
  // was put back in "z" with another date.
  ASSERT_TRUE(QFile::rename(at("z/back.txt"), at("a/back.txt")));
  ASSERT_TRUE(QFile::copy(at("a/back.txt"), at("z/back.txt")));
  engine->local().set_remote_id("z/back.txt", "r-back");
  set_mtime(at("z/back.txt"), 1700000000);
  rescan();

  const auto moved = dao->get_normal_state_from_remote("r-back");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->local_path, "a/back.txt");
  EXPECT_EQ(moved->pair_state, PairState::LocallyMoved);
  // "z" was read again once the scan changed it: the copy is one new item, not two.
  EXPECT_EQ(count("z/back.txt"), 1);
  const auto copy = dao->get_state_from_local("z/back.txt");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->pair_state, PairState::LocallyCreated);
  EXPECT_EQ(engine->local().get_remote_id("z/back.txt"), "");
  EXPECT_TRUE(engine->deletions().isEmpty());
}

TEST_F(LocalRescanTest, StoredTimesAndNamesThatDoNotMatchTheDiskAsStored) {
  synced("odd-time.txt", "r-time");
  synced("caf\u00e9.txt", "r-cafe");
  synced("same.txt", "r-same");
  // A stored time in another form is not taken for the file's: the file is looked at again.
  sql("UPDATE States SET last_local_updated = 'yesterday' WHERE remote_ref = 'r-time'");
  // The name turned into its decomposed form on disk.
  ASSERT_TRUE(QFile::rename(at("caf\u00e9.txt"), at("cafe\u0301.txt")));
  rescan();

  const auto timed = dao->get_normal_state_from_remote("r-time");
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed->pair_state, PairState::Synchronized) << "same content, same pair";
  EXPECT_EQ(timed->last_local_updated.left(19),
            QFileInfo(at("odd-time.txt")).lastModified().toUTC().toString("yyyy-MM-dd HH:mm:ss"));
  // Put back in composed form on disk, and known under that name.
  EXPECT_TRUE(QFileInfo::exists(at("caf\u00e9.txt")));
  EXPECT_EQ(dao->get_normal_state_from_remote("r-cafe")->pair_state, PairState::Synchronized);
  EXPECT_EQ(dao->get_count(), 4);
  EXPECT_EQ(dao->get_normal_state_from_remote("r-same")->pair_state, PairState::Synchronized);
  EXPECT_TRUE(engine->deletions().isEmpty());
}

// Sets the modification time to the nanosecond.
void set_mtime_ns(const QString &path, qint64 secs, long nsecs) {
  const timespec times[2] = {{time_t(secs), nsecs}, {time_t(secs), nsecs}};
  ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

TEST_F(LocalRescanTest, AnEditWithinTheSecondOfTheStoredTimeIsSeen) {
  const qint64 second = 1700000000;
  synced("edited.txt", "r-edited");
  synced("older.txt", "r-older");
  for (const char *rel : {"edited.txt", "older.txt"}) {
    set_mtime_ns(at(rel), second, 250000000);
    dao->update_local_modification_time(*dao->get_state_from_local(rel), engine->local().get_info(rel));
  }
  const QString stored = dao->get_state_from_local("edited.txt")->last_local_updated;
  EXPECT_EQ(stored, "2023-11-14 22:13:20.250");
  // Stored in whole seconds, as an older version wrote it.
  sql("UPDATE States SET last_local_updated = '2023-11-14 22:13:20' WHERE remote_ref = 'r-older'");

  // While the client was stopped: the same size, a time in the same second.
  write_file(at("edited.txt"), "r-EDITED");
  set_mtime_ns(at("edited.txt"), second, 750000000);
  set_mtime_ns(at("older.txt"), second, 750000000);
  rescan();

  const auto edited = dao->get_normal_state_from_remote("r-edited");
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->local_state, LocalState::Modified);
  EXPECT_EQ(edited->pair_state, PairState::LocallyModified);
  EXPECT_EQ(edited->last_local_updated, "2023-11-14 22:13:20.750");
  // A time without milliseconds compares to the second: the upgrade does not send every file to
  // be read again.
  const auto older = dao->get_normal_state_from_remote("r-older");
  ASSERT_TRUE(older);
  EXPECT_EQ(older->pair_state, PairState::Synchronized);
  EXPECT_EQ(older->last_local_updated, "2023-11-14 22:13:20");
}

TEST_F(LocalRescanTest, AFolderThatCannotBeListedKeepsItsItems) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "folder permissions do not stop the superuser";
  synced("locked", "r-locked", true);
  synced("locked/inside.txt", "r-inside");
  ASSERT_EQ(::chmod(QFile::encodeName(at("locked")).constData(), 0), 0);
  rescan();
  EXPECT_EQ(dao->get_normal_state_from_remote("r-inside")->pair_state, PairState::Synchronized);
  EXPECT_TRUE(engine->deletions().isEmpty());
}

} // namespace
