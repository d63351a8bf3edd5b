// Upgrades of databases left by old releases, built as fixtures through the C API.
#include "dao_support.h"

#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/dao/manager_dao.h"
#include "ovtessal/dao/migrations/engine/schema.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace ovtessal;
using dao_test::LogCapture;

namespace {

// The States layout given to the version 6 fixture. It has no session, duplicate_behavior or
// doc_type column, so finding them afterwards shows that the upgrade added them. SQLite treats
// NULLs as distinct in a UNIQUE constraint, which lets several rows leave remote_parent_ref empty.
const QString OLD_STATES_V6 =
    "CREATE TABLE States (id INTEGER NOT NULL, last_local_updated TIMESTAMP, last_remote_updated TIMESTAMP, "
    "local_digest VARCHAR, remote_digest VARCHAR, local_path VARCHAR, remote_ref VARCHAR, local_parent_path "
    "VARCHAR, "
    "remote_parent_ref VARCHAR, remote_parent_path VARCHAR, local_name VARCHAR, remote_name VARCHAR, "
    "size INTEGER DEFAULT (0), folderish INTEGER, local_state VARCHAR DEFAULT('unknown'), "
    "remote_state VARCHAR DEFAULT('unknown'), pair_state VARCHAR DEFAULT('unknown'), remote_can_rename "
    "INTEGER, "
    "remote_can_delete INTEGER, remote_can_update INTEGER, remote_can_create_child INTEGER, "
    "last_remote_modifier VARCHAR, last_sync_date TIMESTAMP, error_count INTEGER DEFAULT (0), "
    "last_sync_error_date TIMESTAMP, last_error VARCHAR, last_error_details TEXT, version INTEGER DEFAULT "
    "(0), "
    "processor INTEGER DEFAULT (0), last_transfer VARCHAR, creation_date TIMESTAMP, PRIMARY KEY (id), "
    "UNIQUE(remote_ref, remote_parent_ref), UNIQUE(remote_ref, local_path));";

// Each test writes its old database through a plain sqlite::Connection in an inner scope, so that
// the connection is gone before a DAO opens the same file and upgrades it.
class MigrationsTest : public ::testing::Test {
protected:
  // Declared before db, whose initialiser calls dir.filePath(): members are initialised in
  // declaration order.
  QTemporaryDir dir;
  // EngineDAO gets this path but no separate uid. The version 14 test expects the session made by
  // the upgrade to carry ENGINE_UID although its fixture stores no engine, so keep the uid in the
  // file name.
  QString db = dir.filePath("otessal_" + dao_test::ENGINE_UID + ".db");

  QStringList columns(const QString &table) const {
    QStringList names;
    sqlite::Connection c(db);
    for (const sqlite::Row &row : c.query("SELECT name FROM pragma_table_info(?)", {table}))
      names << row.value(0).toString();
    return names;
  }
  // The common end point of the upgrades, whatever version they started from. The count and the
  // last column pin the States layout exactly, so a new column in States means changing both here.
  void expect_current_layout() const {
    const QStringList states = columns("States");
    EXPECT_EQ(states.size(), 34);
    EXPECT_EQ(states.last(), "doc_type");
    EXPECT_TRUE(states.contains("session"));
    EXPECT_TRUE(states.contains("duplicate_behavior"));
    EXPECT_TRUE(columns("Uploads").contains("request_uid"));
    EXPECT_TRUE(columns("Downloads").contains("filesize"));
    EXPECT_TRUE(columns("Sessions").contains("planned_items"));
    // SessionItems and ToRemoteScan are only checked for existence, through a non-empty column
    // list.
    EXPECT_FALSE(columns("SessionItems").isEmpty());
    EXPECT_FALSE(columns("ToRemoteScan").isEmpty());
  }
};

// Starts one step behind: 0022 has to run once and 0021 not at all, and the existing row has to
// survive.
TEST_F(MigrationsTest, Version21GainsTheDocumentTypeOnly) {
  {
    sqlite::Connection c(db);
    for (const QString &table : migrations::engine::table_names())
      migrations::engine::create_table(c, table);
    c.execute(
        "INSERT INTO States (local_path, local_parent_path, remote_ref, pair_state) VALUES (?, ?, ?, ?)",
        {"/a.txt", "/", "ref-a", "synchronized"});
    // The stamp decides where the upgrade starts. Without it user_version would stay at SQLite's
    // default of 0 and the file would count as unversioned.
    c.execute_script("PRAGMA user_version = 21");
  }
  // Has to exist before the DAO, because the messages counted below are logged while the DAO opens
  // the database.
  LogCapture log;
  EngineDAO dao(db);
  EXPECT_TRUE(dao.migration_success());
  EXPECT_EQ(dao.get_schema_version(), 22);
  EXPECT_EQ(log.count("Running migration 0021_initial_migration."), 0);
  EXPECT_EQ(log.count("Running migration 0022_initial_migration."), 1);
  expect_current_layout();
  // The row was stored as "/a.txt" and is found as "a.txt": the lookup accepts a path without the
  // leading slash.
  ASSERT_TRUE(dao.get_state_from_local("a.txt").has_value());
}

// Three direct transfer rows without a session have to end up in one new session, while the
// synchronized row stays outside it.
TEST_F(MigrationsTest, Version14GroupsDirectTransferItemsInOneSession) {
  {
    sqlite::Connection c(db);
    QString states = migrations::engine::create_statement("States", false);
    // The old layout is made by cutting a column out of the current statement. QString::replace
    // changes nothing when the text is not found, so if the wording of the statement changes, this
    // text must follow or the fixture silently keeps the column.
    states.replace(", session INTEGER DEFAULT (0)", "");
    c.execute_script(states);
    QString uploads = migrations::engine::create_statement("Uploads", false);
    // The same cut for Uploads; expect_current_layout later checks that request_uid is back.
    uploads.replace(", request_uid VARCHAR DEFAULT NULL", "");
    c.execute_script(uploads);
    // Sessions and SessionItems are left out on purpose of this list, so the upgrade has to create
    // them.
    for (const char *table : {"Configuration", "Filters", "RemoteScan", "ToRemoteScan", "Downloads"})
      migrations::engine::create_table(c, table);
    for (int i = 0; i < 3; ++i)
      c.execute("INSERT INTO States (local_path, local_parent_path, local_state, remote_state, pair_state) "
                "VALUES (?, '/home/u', 'direct', 'unknown', 'direct_transfer')",
                {QString("/home/u/f%1").arg(i)});
    c.execute("INSERT INTO States (local_path, local_parent_path, pair_state) VALUES ('/s.txt', '/', "
              "'synchronized')");
    // The path is that of the first direct transfer row, f0, which is also the first row inserted
    // into the new States table, hence doc_pair 1.
    c.execute(
        "INSERT INTO Uploads (path, status, is_direct_transfer, doc_pair, batch) VALUES (?, 1, 1, 1, '{}')",
        {"/home/u/f0"});
    c.execute_script("PRAGMA user_version = 14");
  }
  EngineDAO dao(db);
  ASSERT_TRUE(dao.migration_success());
  EXPECT_EQ(dao.get_schema_version(), 22);
  expect_current_layout();
  const auto active = dao.sessions().get_active_sessions_raw();
  // ASSERT rather than EXPECT, since first() below needs a non-empty list.
  ASSERT_EQ(active.size(), 1);
  EXPECT_EQ(active.first()["total"].toInt(), 3);
  EXPECT_EQ(active.first()["planned_items"].toInt(), 3);
  EXPECT_EQ(active.first()["engine"].toString(), dao_test::ENGINE_UID);
  // The uid is generated by the upgrade, so it is read back and then used to count the States rows
  // linked to it: f0, f1 and f2, but not s.txt.
  const qint64 session = active.first()["uid"].toLongLong();
  EXPECT_EQ(dao_test::scalar(db, "SELECT COUNT(*) FROM States WHERE session = ?", {session}).toInt(), 3);
  EXPECT_EQ(dao.get_state_from_local("s.txt")->session, 0);
  // Uploads survive the rebuild of the transfer tables.
  ASSERT_EQ(dao.transfers().get_dt_uploads().size(), 1);
  EXPECT_EQ(dao.transfers().get_dt_uploads().first().path, "/home/u/f0");
}

// Rows 1 and 4 have a remote digest that is no digest and must go, row 2 goes with its parent
// folder, and row 3 must stay. Each of the downloads covers a different case of cleaning up
// partial files.
TEST_F(MigrationsTest, Version6DropsUnsyncablePairsAndTheirPartialDownloads) {
  const QString downloads = dir.filePath("tmp");
  const QString partial_folder = downloads + "/abc123";
  // The folder must exist before the next line, because opening a file does not create its
  // parents.
  QDir().mkpath(partial_folder);
  // The temporary QFile closes at the end of the statement and leaves an empty file, so removing
  // partial_folder means removing a folder that has content.
  QFile(partial_folder + "/f.part").open(QIODevice::WriteOnly);
  const QString outside = dir.filePath("elsewhere");
  QDir().mkpath(outside);
  {
    sqlite::Connection c(db);
    c.execute_script(OLD_STATES_V6);
    c.execute_script(
        "CREATE TABLE Configuration (name VARCHAR NOT NULL, value VARCHAR, PRIMARY KEY (name));"
        "CREATE TABLE Filters (path STRING NOT NULL, PRIMARY KEY (path));"
        "CREATE TABLE RemoteScan (path STRING NOT NULL, PRIMARY KEY (path));"
        "CREATE TABLE ToRemoteScan (path STRING NOT NULL, PRIMARY KEY (path));"
        "CREATE TABLE Downloads (uid INTEGER NOT NULL, path VARCHAR UNIQUE, status INTEGER, "
        "engine VARCHAR DEFAULT NULL, is_direct_edit INTEGER DEFAULT 0, progress REAL, "
        "filesize INTEGER DEFAULT 0, doc_pair INTEGER UNIQUE, tmpname VARCHAR, url VARCHAR, "
        "PRIMARY KEY (uid));"
        "CREATE TABLE Uploads (uid INTEGER NOT NULL, path VARCHAR, status INTEGER, engine VARCHAR, "
        "is_direct_edit INTEGER DEFAULT 0, progress REAL, doc_pair INTEGER UNIQUE, batch VARCHAR, "
        "chunk_size INTEGER, PRIMARY KEY (uid));");
    const QString insert =
        "INSERT INTO States (id, local_path, local_parent_path, remote_ref, remote_parent_path, "
        "folderish, remote_digest, pair_state) VALUES (?, ?, ?, ?, ?, ?, ?, 'synchronized')";
    c.execute(insert, {1, "/bad", "/", "bad-ref", "/root", 1, "not-a-digest"});
    // This digest is the same as that of the kept /good.txt, so the row can only be dropped for
    // lying below /bad.
    c.execute(insert, {2, "/bad/child.txt", "/bad", "child-ref", "/root/bad-ref", 0,
                       "d41d8cd98f00b204e9800998ecf8427e"});
    c.execute(insert, {3, "/good.txt", "/", "good-ref", "/root", 0, "d41d8cd98f00b204e9800998ecf8427e"});
    c.execute(insert, {4, "/weird.txt", "/", "weird-ref", "/root", 0, "zz"});
    c.execute("INSERT INTO Downloads (path, status, doc_pair, tmpname) VALUES (?, 1, 1, ?)",
              {"/bad", partial_folder + "/f.part"});
    // The temporary file of a dropped pair, but located outside the download folder: the record
    // goes and the folder on disk stays.
    c.execute("INSERT INTO Downloads (path, status, doc_pair, tmpname) VALUES (?, 1, 4, ?)",
              {"/weird.txt", outside + "/w.part"});
    // Belongs to the kept pair 3. Its stored status 2 has to read back as PAUSED after the
    // upgrade.
    c.execute("INSERT INTO Downloads (path, status, doc_pair, tmpname) VALUES (?, 2, 3, ?)",
              {"/good.txt", downloads + "/x/good.part"});
    c.execute("INSERT INTO Uploads (path, status) VALUES ('/old-upload', 1)");
    c.execute_script("PRAGMA user_version = 6");
  }
  // The second argument is the download folder, which limits where the upgrade may delete partial
  // files.
  EngineDAO dao(db, downloads);
  ASSERT_TRUE(dao.migration_success());
  EXPECT_EQ(dao.get_schema_version(), 22);
  expect_current_layout();
  EXPECT_FALSE(dao.get_state_from_id(1));
  EXPECT_FALSE(dao.get_state_from_id(2)); // a descendant of the removed folder
  EXPECT_FALSE(dao.get_state_from_id(4));
  EXPECT_TRUE(dao.get_state_from_id(3));
  EXPECT_FALSE(QDir(partial_folder).exists());
  EXPECT_TRUE(QDir(outside).exists()); // never outside the download folder
  const auto kept = dao.transfers().get_downloads();
  ASSERT_EQ(kept.size(), 1);
  EXPECT_EQ(kept.first().path, "/good.txt");
  EXPECT_EQ(kept.first().status, TransferStatus::PAUSED);
  EXPECT_TRUE(dao.transfers().get_uploads().isEmpty()); // uploads of older releases are not carried over
  // The version is kept as text in Configuration as well as in user_version, and both must agree.
  EXPECT_EQ(dao.get_config("schema_version").toString(), "22");
}

// No user_version is set, so it is 0, and only two tables exist. The other tables and the missing
// columns all have to come from the upgrade.
TEST_F(MigrationsTest, UnversionedDatabaseRunsEveryOldStep) {
  {
    sqlite::Connection c(db);
    c.execute_script("CREATE TABLE Configuration (name VARCHAR NOT NULL, value VARCHAR, PRIMARY KEY (name));"
                     "CREATE TABLE States (id INTEGER NOT NULL, last_local_updated TIMESTAMP, "
                     "last_remote_updated TIMESTAMP, local_path VARCHAR, local_parent_path VARCHAR, "
                     "remote_ref VARCHAR, remote_parent_ref VARCHAR, local_name VARCHAR, folderish INTEGER, "
                     "pair_state VARCHAR, PRIMARY KEY (id));");
    const QString insert =
        "INSERT INTO States (local_path, local_parent_path, remote_ref, remote_parent_ref, "
        "folderish, last_local_updated, last_remote_updated, pair_state) "
        "VALUES (?, '/', ?, 'root', 0, ?, ?, 'synchronized')";
    // last_transfer does not exist yet and is derived from the two dates. Here the local date, 1
    // January, is before the remote one, 2 January, which gives "upload"; in the next row the
    // local date, 3 January, is later, which gives "download".
    c.execute(insert, {"/up.txt", "r1", "2020-01-01 00:00:00", "2020-01-02 00:00:00"});
    c.execute(insert, {"/down.txt", "r2", "2020-01-03 00:00:00", "2020-01-02 00:00:00"});
    c.execute("INSERT INTO Configuration VALUES ('remote_last_sync_date', '123')");
  }
  EngineDAO dao(db);
  ASSERT_TRUE(dao.migration_success());
  EXPECT_EQ(dao.get_schema_version(), 22);
  expect_current_layout();
  EXPECT_EQ(dao.get_state_from_local("up.txt")->last_transfer, "upload");
  EXPECT_EQ(dao.get_state_from_local("down.txt")->last_transfer, "download");
  EXPECT_EQ(dao.get_state_from_local("up.txt")->duplicate_behavior, "create");
  // The sync date survives here because no two rows clash; the next test shows the opposite case.
  EXPECT_EQ(dao.get_config("remote_last_sync_date").toString(), "123");
}

// Both rows have the remote pair ('r', 'p'), which a UNIQUE(remote_ref, remote_parent_ref) table
// cannot hold. The upgrade still succeeds, but with an empty States table.
TEST_F(MigrationsTest, PairsBreakingTheNewUniquenessAreReinitialised) {
  {
    sqlite::Connection c(db);
    c.execute_script("CREATE TABLE Configuration (name VARCHAR NOT NULL, value VARCHAR, PRIMARY KEY (name));"
                     "CREATE TABLE States (id INTEGER NOT NULL, local_path VARCHAR, remote_ref VARCHAR, "
                     "remote_parent_ref VARCHAR, PRIMARY KEY (id));"
                     "INSERT INTO States (local_path, remote_ref, remote_parent_ref) VALUES ('/a', 'r', 'p');"
                     "INSERT INTO States (local_path, remote_ref, remote_parent_ref) VALUES ('/b', 'r', 'p');"
                     "INSERT INTO Configuration VALUES ('remote_last_sync_date', '123');"
                     "INSERT INTO Configuration VALUES ('server_url', 'http://127.0.0.1/');");
  }
  EngineDAO dao(db);
  ASSERT_TRUE(dao.migration_success());
  EXPECT_EQ(dao.get_count(), 0);
  // An invalid QVariant means that the entry is gone. The last sync date described the dropped
  // pairs, while server_url does not depend on them and is kept.
  EXPECT_FALSE(dao.get_config("remote_last_sync_date").isValid());
  EXPECT_EQ(dao.get_config("server_url").toString(), "http://127.0.0.1/");
  expect_current_layout();
}

TEST_F(MigrationsTest, AFailedMigrationLeavesTheDatabaseAtItsVersion) {
  {
    sqlite::Connection c(db);
    // A version 21 database whose States table is missing: 0022 cannot add its column.
    for (const QString &table : migrations::engine::table_names())
      if (table != "States")
        migrations::engine::create_table(c, table);
    c.execute_script("PRAGMA user_version = 21");
  }
  EngineDAO dao(db);
  EXPECT_FALSE(dao.migration_success());
  // The version must not advance with a failed step, or a later opening would take the column for
  // already added.
  EXPECT_EQ(dao.get_schema_version(), 21);
}

TEST_F(MigrationsTest, AnOlderApplicationDowngradesToItsVersion) {
  { EngineDAO fresh(db); }
  // The first DAO, closed in its own scope, leaves a database of the current version. Opening it
  // as application 5.2.8 has to bring it back to 21 and remove doc_type, the column that 0022
  // adds.
  EngineDAO dao(db, QString(), 300, "5.2.8");
  ASSERT_TRUE(dao.migration_success());
  EXPECT_EQ(dao.get_schema_version(), 21);
  EXPECT_FALSE(columns("States").contains("doc_type"));
}

// The fixture has the Configuration, Engines and Notifications tables but none for locks. The
// upgrade goes from 2 to 4 without logging the 0004 initial migration.
TEST_F(MigrationsTest, ManagerVersion2GainsAutoLockWithoutTheInitialMigration) {
  const QString manager = dir.filePath("manager.db");
  {
    sqlite::Connection c(manager);
    c.execute_script("CREATE TABLE Configuration (name VARCHAR NOT NULL, value VARCHAR, PRIMARY KEY (name));"
                     "CREATE TABLE Engines (uid VARCHAR, engine VARCHAR NOT NULL, name VARCHAR, "
                     "local_folder VARCHAR NOT NULL UNIQUE, PRIMARY KEY (uid));"
                     "CREATE TABLE Notifications (uid VARCHAR, engine VARCHAR, level VARCHAR, title VARCHAR, "
                     "description VARCHAR, action VARCHAR, flags INT, PRIMARY KEY (uid));"
                     "INSERT INTO Engines VALUES ('e1', 'OVTESSAL', 'server', '/home/u/Orvane');"
                     "PRAGMA user_version = 2;");
  }
  LogCapture log;
  ManagerDAO dao(manager);
  ASSERT_TRUE(dao.migration_success());
  EXPECT_EQ(dao.get_schema_version(), 4);
  EXPECT_EQ(log.count("Running migration 0004_initial_migration."), 0);
  EXPECT_EQ(dao.get_config("schema_version").toString(), "4");
  // Storing and listing a lock shows that the new table is usable, not merely that the version
  // number changed.
  dao.lock_path("/tmp/doc.odt", 42, "doc-1");
  EXPECT_EQ(dao.get_locked_paths(), QStringList{"/tmp/doc.odt"});
  // The engine row written before the upgrade has to come through unchanged.
  ASSERT_EQ(dao.get_engines().size(), 1);
  EXPECT_EQ(dao.get_engines().first().uid, "e1");
}

} // namespace
