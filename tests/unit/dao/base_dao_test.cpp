// The database foundation: statements and retries, configuration values, opening, repair,
// backups and per-thread connections, on real SQLite files.
#include "dao_support.h"

#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/dao/manager_dao.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>

#include <thread>

#include <sys/stat.h>

using namespace ovtessal;
using dao_test::LogCapture;

namespace {

// Keeps each test's databases in a temporary folder of its own, removed when the test ends.
class BaseDaoTest : public ::testing::Test {
protected:
  QTemporaryDir dir;
  QString path(const QString &name) const { return dir.filePath(name); }
  // The file name carries the engine's uid: EngineDAO is given nothing but this path, and a test
  // below expects engine_uid() to return the same value.
  QString engine_db() const { return path("otessal_" + dao_test::ENGINE_UID + ".db"); }
};

// Retries: one connection holds the write lock, the other fails with SQLITE_BUSY at once.
TEST_F(BaseDaoTest, LockedStatementIsTriedFiveTimesInAll) {
  const QString db = path("locked.db");
  dao_test::exec(db, "CREATE TABLE Configuration (name VARCHAR PRIMARY KEY, value VARCHAR)");
  sqlite::Connection holder(db);
  sqlite::Connection writer(db);
  // Without SQLite's own waiting a locked statement fails at once, so the attempts counted are
  // those of the connection class.
  writer.set_busy_timeout(0);
  holder.execute_script("BEGIN EXCLUSIVE");

  LogCapture log;
  EXPECT_THROW(writer.execute("INSERT INTO Configuration VALUES (?, ?)", {"remote_token", "s3cr3t"}),
               sqlite::DatabaseError);
  const QStringList retries = log.lines().filter("Retry locked database");
  // The first attempt is not announced, so five attempts leave four lines, numbered #2 to #5.
  ASSERT_EQ(retries.size(), 4);
  EXPECT_TRUE(retries.first().startsWith("Retry locked database #2, sql=INSERT INTO Configuration"));
  EXPECT_TRUE(retries.last().startsWith("Retry locked database #5"));
  // The value of a secret key never reaches the log; the statement is not spliced.
  for (const QString &line : retries) {
    EXPECT_FALSE(line.contains("s3cr3t")) << line.toStdString();
    // The name stays readable and only the value is masked, so the log still tells which key was
    // being written.
    EXPECT_TRUE(line.contains("parameters=('remote_token', '********')")) << line.toStdString();
  }
  // The holder keeps the lock until here; the insert above has thrown and left no row.
  holder.execute_script("ROLLBACK");
}

// Values bound by type are stored as the same values bound through a list: texts of every kind
// (null, empty, accented, outside the basic plane) keep their type and bytes.
TEST_F(BaseDaoTest, TypedBindsStoreWhatListBindsStore) {
  const QString db = path("binds.db");
  sqlite::Connection c(db);
  c.execute_script("CREATE TABLE t (k INTEGER, v)");
  // A null QString and an empty one are different values for SQLite, NULL and '', and must not be
  // merged. The last text needs a four-byte UTF-8 sequence.
  const QString texts[] = {QString(), QString(""), QString("plain"),
                           QString::fromUtf8("f \xc3\xa9 \xf0\x9f\x98\x80.txt")};
  int key = 0;
  for (const QString &text : texts) {
    ++key;
    // Each value is stored twice: bound through the list under the negative key, and by type under
    // the positive one.
    c.execute("INSERT INTO t VALUES (?, ?)", {-key, text});
    EXPECT_EQ(c.execute_bound("INSERT INTO t VALUES (?, ?)",
                              [&](sqlite::Statement &s) {
                                s.bind_int(1, key);
                                s.bind_text(2, text);
                              }),
              1);
  }
  // The pair -99 and 99 does the same for an explicit null, outside the loop's keys 1 to 4.
  c.execute("INSERT INTO t VALUES (?, ?)", {-99, QVariant()});
  c.execute_bound("INSERT INTO t VALUES (?, ?)", [](sqlite::Statement &s) {
    s.bind_int(1, 99);
    s.bind_null(2);
  });
  // Pairs row k with row -k and returns those that differ. IS NOT also compares nulls, where !=
  // would give null and hide a difference; typeof tells NULL from an empty text, and hex compares
  // the bytes.
  const sqlite::Rows differing =
      c.query("SELECT a.k FROM t a JOIN t b ON b.k = -a.k WHERE a.k > 0 AND "
              "(typeof(a.v) != typeof(b.v) OR a.v IS NOT b.v OR hex(a.v) != hex(b.v))");
  EXPECT_TRUE(differing.isEmpty()) << differing.value(0).value(0).toString().toStdString();
  // An empty result above would also come from missing rows, so the positive keys are counted:
  // four texts and the null under 99.
  EXPECT_EQ(c.scalar("SELECT count(*) FROM t WHERE k > 0").toInt(), 5);
  // texts[3] was stored under key 4, as keys start at 1.
  EXPECT_EQ(c.integer_bound("SELECT k FROM t WHERE k > 0 AND v = ?",
                            [&](sqlite::Statement &s) { s.bind_text(1, texts[3]); }),
            4);
  // With no matching row the result is 0, which no stored key uses.
  EXPECT_EQ(c.integer_bound("SELECT k FROM t WHERE k > 0 AND v = ?",
                            [](sqlite::Statement &s) { s.bind_text(1, "none"); }),
            0);
}

// The counterpart of the first test: four failures in a row stay hidden from the caller when the
// fifth attempt succeeds.
TEST_F(BaseDaoTest, FourLockFailuresAreAbsorbed) {
  const QString db = path("locked.db");
  dao_test::exec(db, "CREATE TABLE t (v VARCHAR)");
  sqlite::Connection holder(db);
  sqlite::Connection writer(db);
  writer.set_busy_timeout(0);
  holder.execute_script("BEGIN EXCLUSIVE");
  LogCapture log;
  // The last retry is announced before the fifth attempt: release the lock then.
  log.on_message = [&holder](const QString &line) {
    if (line.startsWith("Retry locked database #5"))
      holder.execute_script("COMMIT");
  };
  // The result is the number of rows changed, so the insert took effect once in spite of the
  // repeats.
  EXPECT_EQ(writer.execute("INSERT INTO t VALUES (?)", {"it's a value"}), 1);
  EXPECT_EQ(log.count("Retry locked database"), 4);
  // The callback uses holder, so it is taken off before further statements run.
  log.on_message = nullptr;
  EXPECT_EQ(writer.scalar("SELECT v FROM t").toString(), "it's a value");
}

TEST_F(BaseDaoTest, NewDatabasesHaveTheirVersionAndJournal) {
  {
    // The block closes the DAO, so the checks after it read what was left in the file.
    EngineDAO engine(engine_db());
    EXPECT_TRUE(engine.migration_success());
    EXPECT_EQ(engine.get_schema_version(), 22);
    EXPECT_EQ(engine.engine_uid(), dao_test::ENGINE_UID);
  }
  // WAL mode is recorded in the database file, which is why a separate connection can see it. The
  // manager database below keeps the rollback journal, "delete".
  EXPECT_EQ(dao_test::scalar(engine_db(), "PRAGMA journal_mode").toString(), "wal");
  sqlite::Connection c(engine_db());
  const sqlite::Rows columns = c.query("SELECT name FROM pragma_table_info('States')");
  // The order of the columns counts here: doc_type has to be the last one of States.
  EXPECT_EQ(columns.last().value(0).toString(), "doc_type");
  for (const char *table : {"Configuration", "Filters", "RemoteScan", "ToRemoteScan", "States", "Downloads",
                            "Uploads", "Sessions", "SessionItems"})
    EXPECT_EQ(
        c.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {table}).toInt(), 1)
        << table;

  {
    ManagerDAO manager(path("manager.db"));
    EXPECT_TRUE(manager.migration_success());
    EXPECT_EQ(manager.get_schema_version(), 4);
  }
  EXPECT_EQ(dao_test::scalar(path("manager.db"), "PRAGMA journal_mode").toString(), "delete");
}

TEST_F(BaseDaoTest, ConfigurationValues) {
  ManagerDAO dao(path("manager.db"));
  // A missing key gives an invalid QVariant, which is not the same as an empty text.
  EXPECT_FALSE(dao.get_config("missing").isValid());
  EXPECT_EQ(dao.get_config("missing", "fallback").toString(), "fallback");
  dao.update_config("empty", "");
  // A stored empty text counts as no value, so the fallback is used.
  EXPECT_EQ(dao.get_config("empty", "fallback").toString(), "fallback");
  dao.store_bool("flag", true);
  // Booleans are stored as text, here "1"; the word "True" is understood when reading as well.
  EXPECT_EQ(dao.get_config("flag").toString(), "1");
  EXPECT_TRUE(dao.get_bool("flag"));
  dao.update_config("flag", "True");
  EXPECT_TRUE(dao.get_bool("flag", true));
  // The row still says "True" here, so the type of the default outweighs the stored value.
  EXPECT_FALSE(dao.get_bool("flag", "yes")); // a default that is not a boolean gives false
  dao.store_int("count", 42);
  EXPECT_EQ(dao.get_int("count"), 42);
  dao.update_config("count", "many");
  // Text that is not a number gives the default, but only a default that is an integer: the text
  // "7" on the next line gives 0.
  EXPECT_EQ(dao.get_int("count", 7), 7);
  EXPECT_EQ(dao.get_int("count", "7"), 0);
  // The value holds both kinds of quote and a whole statement; coming back unchanged shows that it
  // was stored as data and not run.
  dao.update_config("quote", "a'b\"; DROP TABLE Configuration; --");
  EXPECT_EQ(dao.get_config("quote").toString(), "a'b\"; DROP TABLE Configuration; --");
  dao.delete_config("quote");
  EXPECT_FALSE(dao.get_config("quote").isValid());
  EXPECT_EQ(dao.to_string(), QString("<ManagerDAO db=%1, exists=True>").arg(path("manager.db")));
}

// Opening the DAO is what repairs the file: its constructor finds the damage, dumps what is
// readable and builds a new database from it.
TEST_F(BaseDaoTest, DamagedButDumpableFileIsRebuiltWithRowsAndVersion) {
  const QString db = path("manager.db");
  {
    ManagerDAO dao(db);
    dao.add_engine("OVTESSAL", "/home/u/Orvane", "e1", "server");
    // The line break and the quotes would break a dump that did not quote its values properly.
    dao.update_config("text", "line one\nline two, it's \"quoted\"");
  }
  // Break an index: its rows no longer match its definition, the table data stays readable.
  dao_test::exec(
      db, "CREATE INDEX idx_name ON Engines (name);"
          "PRAGMA writable_schema=ON;"
          "UPDATE sqlite_master SET sql = 'CREATE INDEX idx_name ON Engines (uid)' WHERE name = 'idx_name';");
  // Makes sure that the damage is real; on a healthy file the checks below would prove nothing
  // about the rebuild.
  ASSERT_FALSE(BaseDAO::is_healthy(db));

  LogCapture log;
  ManagerDAO dao(db);
  EXPECT_TRUE(BaseDAO::is_healthy(db));
  // The message must come once, so the rebuilt file is not found damaged again.
  EXPECT_EQ(log.count("Re-generation completed"), 1);
  EXPECT_EQ(dao.get_schema_version(), 4);
  ASSERT_EQ(dao.get_engines().size(), 1);
  EXPECT_EQ(dao.get_engines().first().local_folder, "/home/u/Orvane");
  EXPECT_EQ(dao.get_config("text").toString(), "line one\nline two, it's \"quoted\"");
  // No copy, no dump left behind, nothing in the working directory.
  EXPECT_FALSE(QFile::exists(db + ".or"));
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).filter("dump").size(), 0);
  EXPECT_FALSE(QFile::exists("dump.sql"));
}

// The dump is SQL text, so each kind of value must survive being written as a literal and parsed
// again. Replaying the text into a new file and reading the row back checks both directions.
TEST_F(BaseDaoTest, DumpKeepsEveryValueKind) {
  const QString db = path("kinds.db");
  dao_test::exec(db, "CREATE TABLE k (i INTEGER, r REAL, t TEXT, b BLOB, n TEXT); PRAGMA user_version = 9;");
  {
    sqlite::Connection c(db);
    // The integer is -(2^53 + 1), which a double cannot hold exactly, so a detour through floating
    // point would show. The text has a control character and a quote, and the blob starts with a
    // zero byte, hence its explicit length of 2.
    c.execute("INSERT INTO k VALUES (?, ?, ?, ?, ?)",
              {qlonglong(-9007199254740993LL), 0.1, QString::fromUtf8("é\x01'x"), QByteArray("\x00z", 2),
               QVariant()});
  }
  const QString dump = path("k.sql");
  BaseDAO::dump(db, dump);
  const QString copy = path("copy.db");
  QFile file(dump);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  dao_test::exec(copy, QString::fromUtf8(file.readAll()));
  sqlite::Connection c(copy);
  const sqlite::Row row = c.query_one("SELECT * FROM k");
  EXPECT_EQ(row["i"].toLongLong(), -9007199254740993LL);
  EXPECT_DOUBLE_EQ(row["r"].toDouble(), 0.1);
  EXPECT_EQ(row["t"].toString(), QString::fromUtf8("é\x01'x"));
  EXPECT_EQ(row["b"].toByteArray(), QByteArray("\x00z", 2));
  EXPECT_TRUE(row["n"].isNull());
  // The version is not part of any table, so the dump has to carry it separately.
  EXPECT_EQ(c.scalar("PRAGMA user_version").toInt(), 9);
}

// With no readable data there is nothing to dump, so opening the DAO falls back to the backups.
TEST_F(BaseDaoTest, NotADatabaseIsRestoredFromTheNewestBackup) {
  const QString db = path("manager.db");
  {
    ManagerDAO dao(db);
    dao.update_config("which", "older");
    ASSERT_TRUE(dao.save_backup());
  }
  QDir backups(path("backups"));
  const QStringList made = backups.entryList({"manager.db_*"}, QDir::Files);
  ASSERT_EQ(made.size(), 1);
  // Numeric order, not text order: 2000 is newer than 100.
  QFile::rename(backups.filePath(made.first()), backups.filePath("manager.db_2000"));
  ASSERT_TRUE(QFile::copy(backups.filePath("manager.db_2000"), backups.filePath("manager.db_100")));
  // Each backup gets its own value. The live database held "older", so reading "newest" afterwards
  // can only mean that manager.db_2000 was restored.
  dao_test::exec(backups.filePath("manager.db_2000"),
                 "UPDATE Configuration SET value = 'newest' WHERE name = 'which'");
  dao_test::exec(backups.filePath("manager.db_100"),
                 "UPDATE Configuration SET value = 'oldest' WHERE name = 'which'");
  QFile broken(db);
  ASSERT_TRUE(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
  // The file has the size of a small database but no SQLite header.
  broken.write(QByteArray(8192, 'x'));
  broken.close();

  LogCapture log;
  ManagerDAO dao(db);
  EXPECT_EQ(log.count("Database is not recoverable"), 1);
  EXPECT_EQ(log.count("trying to restore " + backups.filePath("manager.db_2000")), 1);
  EXPECT_EQ(dao.get_config("which").toString(), "newest");
  EXPECT_EQ(dao.get_schema_version(), 4);
}

// With neither readable data nor a backup the DAO still opens, with an empty database at the
// current schema version.
TEST_F(BaseDaoTest, NotADatabaseWithoutBackupStartsAnew) {
  const QString db = path("manager.db");
  QFile broken(db);
  ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
  broken.write("this is not a database at all, only text");
  broken.close();
  ManagerDAO dao(db);
  EXPECT_TRUE(dao.migration_success());
  EXPECT_EQ(dao.get_schema_version(), 4);
  EXPECT_TRUE(dao.get_engines().isEmpty());
}

TEST_F(BaseDaoTest, BackupsOfTheLastDayAreKeptAndWalCommitsIncluded) {
  EngineDAO dao(engine_db());
  dao.update_config("committed", "yes"); // still in the -wal file
  QDir().mkpath(path("backups"));
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  const QString name = QFileInfo(engine_db()).fileName();
  // One file is 25 hours old and the other one hour, on either side of the one-day limit. Both are
  // created just now, so their age can only be read from the number in the name.
  const QString old_one = path("backups/" + name + "_" + QString::number(now - 25 * 3600));
  const QString recent = path("backups/" + name + "_" + QString::number(now - 3600));
  for (const QString &file : {old_one, recent}) {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  ASSERT_TRUE(dao.save_backup());
  EXPECT_FALSE(QFile::exists(old_one));
  EXPECT_TRUE(QFile::exists(recent));
  // A backup is named after the second in which it is made, and the clock may tick between reading
  // now and saving, so the next second is accepted too.
  const QString made = path("backups/" + name + "_" + QString::number(now));
  const QString made_next = path("backups/" + name + "_" + QString::number(now + 1));
  const QString backup = QFile::exists(made) ? made : made_next;
  ASSERT_TRUE(QFile::exists(backup));
  // Finding the row proves that the backup includes what was still in the -wal file; a plain copy
  // of the main file would lack it.
  EXPECT_EQ(dao_test::scalar(backup, "SELECT value FROM Configuration WHERE name = 'committed'").toString(),
            "yes");
  EXPECT_FALSE(QFile::exists(backup + "-wal"));
}

// The only backup is 4096 bytes of garbage, so the restore starts and then fails. The database
// that was in place must be back afterwards, with its row.
TEST_F(BaseDaoTest, AFailedRestorePutsTheOriginalBack) {
  const QString db = path("manager.db");
  ManagerDAO dao(db);
  dao.update_config("kept", "yes");
  QDir().mkpath(path("backups"));
  QFile garbage(path("backups/manager.db_999"));
  ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
  garbage.write(QByteArray(4096, 'g'));
  garbage.close();
  EXPECT_FALSE(dao.restore_backup());
  EXPECT_EQ(dao_test::scalar(db, "SELECT value FROM Configuration WHERE name = 'kept'").toString(), "yes");
  EXPECT_FALSE(QFile::exists(db + ".or"));
  // SQLite could roll a leftover journal into the database at the next opening.
  EXPECT_FALSE(QFile::exists(db + "-journal"));
}

// Two different reasons give the same false result and are told apart by the log: first there is
// no backup folder, then there is one with nothing in it.
TEST_F(BaseDaoTest, RestoreWithoutBackupsSaysSo) {
  ManagerDAO dao(path("manager.db"));
  LogCapture log;
  EXPECT_FALSE(dao.restore_backup());
  EXPECT_EQ(log.count("No existing backup folder"), 1);
  QDir().mkpath(path("backups"));
  EXPECT_FALSE(dao.restore_backup());
  EXPECT_EQ(log.count("No backup available for"), 1);
}

TEST_F(BaseDaoTest, EveryThreadHasItsOwnConnectionClosedWhenItEnds) {
  EngineDAO dao(engine_db());
  auto open_connections = [&dao] { return dao.open_connections(); };
  // Counted on the main thread, as the starting point for the two comparisons below.
  const int before = open_connections();
  int during = 0;
  std::thread worker([&] {
    // The first use of the DAO on this thread opens a connection for it; the count is taken while
    // the thread still lives.
    dao.update_config("from", "thread");
    during = open_connections();
  });
  // The connection goes away when its thread ends, so the second count is only meaningful after
  // the join.
  worker.join();
  EXPECT_EQ(during, before + 1);
  EXPECT_EQ(open_connections(), before);
  // The row written by the worker is visible through the main thread's own connection.
  EXPECT_EQ(dao.get_config("from").toString(), "thread");
}

// Four threads add 50 paths each, all through one DAO. Each thread has its own prefix, /t0 to /t3,
// so the last path of each shows that its loop got through.
TEST_F(BaseDaoTest, WritesFromManyThreadsAreSerialized) {
  EngineDAO dao(engine_db());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&dao, t] {
      for (int i = 0; i < 50; ++i)
        dao.add_path_scanned(QString("/t%1/%2").arg(t).arg(i));
    });
  for (auto &thread : threads)
    thread.join();
  for (int t = 0; t < 4; ++t)
    EXPECT_TRUE(dao.is_path_scanned(QString("/t%1/49").arg(t)));
  // No thread has the number 4, so this path was not added; it shows that the check can also say
  // no.
  EXPECT_FALSE(dao.is_path_scanned("/t4/0"));
}

TEST_F(BaseDaoTest, DisposeAndWalCheckpoint) {
  EngineDAO dao(engine_db());
  dao.update_config("k", "v");
  LogCapture log;
  dao.force_commit();
  EXPECT_EQ(log.count("Forcing WAL checkpoint on " + engine_db()), 1);
  dao.dispose();
  EXPECT_EQ(log.count("Disposing SQLite database " + engine_db()), 1);
  // A later use opens a connection again.
  EXPECT_EQ(dao.get_config("k").toString(), "v");
}

// Checkpoints run beside the writes, not in them: with the database left open and no write after
// the last one, the logged pages still reach the database file.
TEST_F(BaseDaoTest, TheLogIsCopiedBackWhileSingleWritesGoOn) {
  EngineDAO dao(engine_db());
  // Taken before the writes: growth of the main file is the sign that logged pages were copied
  // back.
  const qint64 before = QFileInfo(engine_db()).size();
  // One commit per row, a few pages each: past the size at which a checkpoint is asked for,
  // below the one at which the writing thread runs it itself.
  for (int i = 0; i < 600; ++i) {
    FileInfo info;
    // The hundred extra characters make the rows large, so that 600 of them fill enough pages.
    info.path = QString("folder/%1-%2").arg(i).arg(QString(100, QChar('x')));
    info.filepath = "/nonexistent/" + info.path;
    info.folderish = true;
    dao.insert_local_state(info, QString("folder"));
  }
  const qint64 log_size = QFileInfo(engine_db() + "-wal").size();
  // More than 1000 pages of 4096 bytes, about 4 MB, must have gone through the log; otherwise no
  // checkpoint would be due and the wait below would fail for the wrong reason.
  EXPECT_GT(log_size, 1000 * 4096);
  QElapsedTimer waited;
  waited.start();
  // Nothing is written in this loop, so the growth cannot come from a later commit. It gives up
  // after 20 seconds and leaves the verdict to the check that follows.
  while (QFileInfo(engine_db()).size() <= before && waited.elapsed() < 20000)
    QThread::msleep(20);
  EXPECT_GT(QFileInfo(engine_db()).size(), before);
  EXPECT_EQ(dao.get_local_children("folder").size(), 600);
  // Disposing ends the checkpoints: a database removed afterwards stays removed.
  dao.dispose();
  // Dispose has to come first: a checkpoint still running could otherwise touch the files while
  // they are removed.
  BaseDAO::remove_db_files(engine_db());
  EXPECT_FALSE(QFileInfo::exists(engine_db()));
}

} // namespace

namespace {

// The mask drops the file type and keeps the permission bits, so 0100600 becomes 0600. A file that
// cannot be examined gives 0, which fails the comparisons with 0600 and 0700 below.
mode_t mode_of(const QString &file) {
  struct stat st {};
  return ::stat(QFile::encodeName(file).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Restores the process's umask when the test ends.
struct Umask {
  // umask() sets the new mask and returns the old one in a single call, which is why the
  // initializer is enough.
  explicit Umask(mode_t mask) : previous(::umask(mask)) {}
  ~Umask() { ::umask(previous); }
  mode_t previous;
};

} // namespace

// Other local users read nothing of the databases, whatever the umask: new files, their log
// and shared-memory companions and backups are the owner's only, and older wider ones narrowed.
TEST_F(BaseDaoTest, DatabasesAndBackupsAreTheOwnersOnly) {
  // With this mask a new file would usually become 0644, readable by others, so 0600 has to come
  // from the code under test.
  const Umask open_umask(022);
  const QString older = path("manager.db");
  { sqlite::Connection(older).execute_script("CREATE TABLE t (x)"); }
  // The mode is widened explicitly, so the file is certain to start out as an older, wider one.
  ASSERT_EQ(::chmod(QFile::encodeName(older).constData(), 0644), 0);
  ManagerDAO manager(older);
  manager.update_config("k", "v");
  // This DAO stays open until the end of the test, because the -wal and -shm files normally vanish
  // when the last connection closes.
  EngineDAO dao(engine_db());
  dao.update_config("committed", "yes");
  ASSERT_TRUE(dao.save_backup());
  const QStringList backups = QDir(path("backups")).entryList(QDir::Files);
  // With an empty list the loop below would check no backup at all and still pass.
  ASSERT_FALSE(backups.isEmpty());
  EXPECT_EQ(mode_of(path("backups")), 0700u);
  QStringList files = {older, engine_db(), engine_db() + "-wal", engine_db() + "-shm"};
  for (const QString &name : backups)
    files << path("backups/" + name);
  for (const QString &file : files)
    EXPECT_EQ(mode_of(file), 0600u) << file.toStdString();
}
