// The account commands and the console mode of the real executable on a temporary home.
#include "ovtessal/client/local/local_client.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/dao/manager_dao.h"
#include "ovtessal/dao/sqlite.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace ovtessal;

namespace {

// Outcome of one finished otessal process, with both output streams decoded as UTF-8.
struct RunResult {
  // Stays -1 when the process crashed or was killed, so a check for 0 or 1 can't pass by accident.
  int code = -1;
  QString out;
  QString err;
};

// Each test gets a new fixture and so its own temporary home. State passes between the runs of one
// test only through the files otessal leaves there, which the helpers read back from disk.
class CliAccounts : public ::testing::Test {
protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no test runs against an invalid
    // folder.
    ASSERT_TRUE(tmp.isValid());
    user_home = QDir(tmp.path()).filePath("user");
    app_home = QDir(user_home).filePath(".orvane-tessal");
    QDir().mkpath(user_home);
  }

  // Runs otessal to its end and returns its exit code and output. It returns a value, so it can't
  // use the ASSERT macros; failures are recorded and the caller still receives a result.
  RunResult run(QStringList arguments, int timeout_ms = 60000) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // HOME points the child at the temporary user folder, which keeps the accounts of whoever runs
    // the tests out of reach.
    env.insert("HOME", user_home);
    env.remove("DISPLAY");
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(tmp.path());
    process.start(QString(OVTESSAL_BUILD_DIR) + "/otessal", arguments);
    EXPECT_TRUE(process.waitForStarted(10000));
    if (!process.waitForFinished(timeout_ms)) {
      process.kill();
      // Waits again after the kill so that the exit status is settled: a killed process counts as
      // a crash and yields code -1, along with the output it had written so far.
      process.waitForFinished();
      ADD_FAILURE() << "otessal did not end: " << arguments.join(' ').toStdString();
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
  }

  // A log that can't be opened reads as empty text, so checks for a message fail, while checks for
  // its absence hold.
  QString log_text() const {
    QFile file(QDir(app_home).filePath("logs/ovtessal.log"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }

  // Opens the manager database anew on each call to see what the last otessal run stored, and
  // disposes of it before the next run starts.
  QList<EngineDef> engines() const {
    ManagerDAO dao(QDir(app_home).filePath("manager.db"));
    const QList<EngineDef> rows = dao.get_engines();
    dao.dispose();
    return rows;
  }

  QString sync(const QString &name) const { return QDir(user_home).filePath(name); }

  QTemporaryDir tmp;
  QString user_home;
  QString app_home;
};

TEST_F(CliAccounts, BindAndUnbindServer) {
  const RunResult bound =
      run({"bind-server", "alice", "http://127.0.0.1:9/orvane", "--local-folder", sync("Work")});
  ASSERT_EQ(bound.code, 0) << bound.err.toStdString();
  QList<EngineDef> rows = engines();
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows[0].local_folder, sync("Work"));
  EXPECT_EQ(rows[0].engine, "OVTESSAL");
  EXPECT_EQ(rows[0].name, "127.0.0.1");
  // The account's database is named after its uid. The path is built now because the row holding
  // the uid is gone after unbinding, when the removal is checked.
  const QString db = QDir(app_home).filePath("otessal_" + rows[0].uid + ".db");
  ASSERT_TRUE(QFileInfo::exists(db));
  {
    EngineDAO dao(db);
    // The address was given without a final slash and is stored with one.
    EXPECT_EQ(dao.get_config("server_url").toString(), "http://127.0.0.1:9/orvane/");
    EXPECT_EQ(dao.get_config("remote_user").toString(), "alice");
    dao.update_config("wal", 1);
    dao.dispose();
  }
  // SQLite normally deletes these companions when the last connection closes. Empty ones are
  // created if needed, so that their removal by unbind-server is really put to the test.
  for (const char *suffix : {"-wal", "-shm"}) {
    QFile companion(db + suffix);
    if (!companion.exists()) {
      ASSERT_TRUE(companion.open(QIODevice::WriteOnly));
    }
  }

  // Folders already used: nested, containing, the same; the application home.
  for (const QString &folder : {sync("Work/inner"), user_home, sync("Work"), app_home}) {
    SCOPED_TRACE(folder.toStdString());
    // Another user name is used here, so a refusal can't come from binding the same account twice.
    const RunResult refused =
        run({"bind-server", "bob", "http://127.0.0.1:9/orvane", "--local-folder", folder});
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(refused.err.contains("choose another folder with --local-folder"))
        << refused.err.toStdString();
  }
  // The four refusals must leave no row behind.
  EXPECT_EQ(engines().size(), 1);
  // A name that only starts like the bound folder is another folder.
  EXPECT_EQ(run({"bind-server", "bob", "http://127.0.0.1:9/orvane", "--local-folder", sync("Work 2")}).code,
            0);
  EXPECT_EQ(engines().size(), 2);

  // Unbinding a folder without an account is an error with code 1, and the reason is looked up in
  // the log.
  const RunResult missing = run({"unbind-server", "--local-folder", sync("Elsewhere")});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(
      log_text().contains(QString("No engine registered for local folder '%1'").arg(sync("Elsewhere"))));

  const RunResult unbound = run({"unbind-server", "--local-folder", sync("Work")});
  EXPECT_EQ(unbound.code, 0) << unbound.err.toStdString();
  // Only the matching account may go: bob's "Work 2" has to survive the removal of "Work".
  rows = engines();
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows[0].local_folder, sync("Work 2"));
  for (const QString &file : {db, db + "-wal", db + "-shm"})
    EXPECT_FALSE(QFileInfo::exists(file)) << file.toStdString();
}

TEST_F(CliAccounts, BindServerDefaultsToTheFirstFreeDefaultFolder) {
  // The plain default name is taken by an empty folder that no account uses. Its existence alone
  // is enough to move the default on to "Orvane Tessal 2".
  QDir().mkpath(sync("Orvane Tessal"));
  ASSERT_EQ(run({"bind-server", "alice", "http://127.0.0.1:9/"}).code, 0);
  const QList<EngineDef> rows = engines();
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows[0].local_folder, sync("Orvane Tessal 2"));
}

TEST_F(CliAccounts, CleanFolderRemovesTheAttributes) {
  QDir().mkpath(sync("Clean/sub"));
  QFile file(sync("Clean/sub/a.txt"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  // One file and one subfolder are marked, so the cleaning has to go below the given folder and
  // handle both kinds.
  LocalClient::set_path_remote_id(sync("Clean/sub/a.txt"), "doc-1");
  LocalClient::set_path_remote_id(sync("Clean/sub"), "folder-1");
  // Reading the id back shows whether the file system kept it; without such support the test is
  // skipped, not failed.
  if (LocalClient::get_path_remote_id(sync("Clean/sub/a.txt")).isEmpty())
    GTEST_SKIP() << "no user extended attributes on the temporary folder";

  // No account was bound in this home, so clean-folder has to work on a plain folder.
  EXPECT_EQ(run({"clean-folder", "--local-folder", sync("Clean")}).code, 0);
  EXPECT_EQ(LocalClient::get_path_remote_id(sync("Clean/sub/a.txt")), "");
  EXPECT_EQ(LocalClient::get_path_remote_id(sync("Clean/sub")), "");
  EXPECT_TRUE(QFileInfo::exists(sync("Clean/sub/a.txt")));
}

TEST_F(CliAccounts, ContextActionsOnAFileOutsideTheAccounts) {
  QFile file(sync("lonely.txt"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  // Nothing could be opened or copied: the user is told in one line.
  for (const QString command : {"access-online", "copy-share-link", "edit-metadata"}) {
    SCOPED_TRACE(command.toStdString());
    const RunResult result = run({command, "--file", sync("lonely.txt")});
    EXPECT_EQ(result.code, 1);
    // Compares the whole error stream, so any additional line fails the test.
    EXPECT_EQ(result.err,
              QString("The document %1 is not handled by the Orvane server or is not synchronized "
                      "yet.\n")
                  .arg(sync("lonely.txt")));
  }
  // Read once after all three commands: this proves the messages were logged, not that each
  // command logged them.
  const QString log = log_text();
  EXPECT_TRUE(
      log.contains(QString("The document %1 is not handled by the Orvane server or is not synchronized yet.")
                       .arg(sync("lonely.txt"))));
  EXPECT_TRUE(
      log.contains(QString("Could not find file %1 as Orvane Tessal managed").arg(sync("lonely.txt"))));
}

TEST_F(CliAccounts, SyncAndQuitEndsTheConsoleModeOnceNothingSyncs) {
  ASSERT_EQ(run({"bind-server", "alice", "http://127.0.0.1:9/", "--local-folder", sync("S")}).code, 0);
  // Started after the bind so that only the console run is measured. The limit of 9000 ms leaves
  // one second of tolerance below the ten-second interval.
  QElapsedTimer timer;
  timer.start();
  const RunResult console = run({"console", "--sync-and-quit"}, 90000);
  // Bound without a password, the account has no credentials: nothing could be synchronized,
  // and the closing line says why.
  EXPECT_EQ(console.code, 1) << console.out.toStdString() << console.err.toStdString();
  EXPECT_TRUE(console.out.contains("alice@127.0.0.1:9: not everything could be synchronized: no usable "
                                   "credentials (found no token in engine configuration); bind the account "
                                   "again: otessal unbind-server --local-folder \"" +
                                   sync("S") +
                                   "\", then otessal bind-server alice http://127.0.0.1:9/ "
                                   "--local-folder \"" +
                                   sync("S") + "\""))
      << console.out.toStdString();
  const QString log = log_text();
  // The quit counts as a regular end of synchronization, even though the exit code reports the
  // account that could not sync.
  EXPECT_TRUE(log.contains("The 'sync_and_quit' option is True and the synchronization is over."));
  EXPECT_TRUE(log.contains("Orvane Tessal exited with code 1"));
  // The first check only records itself: the quit comes at a later one, ten seconds on.
  EXPECT_GE(timer.elapsed(), 9000);
}

TEST_F(CliAccounts, FailedManagerMigrationRecordsTheBrokenVersionAndEndsWithZero) {
  // A database of an older release whose last upgrade step is refused.
  QDir().mkpath(app_home);
  {
    // The inner scope closes this connection before otessal opens the same file.
    sqlite::Connection c(QDir(app_home).filePath("manager.db"));
    // The trigger aborts only inserts of the 'schema_version' row. Other names can still be
    // written to Configuration, which lets the failure itself be recorded there.
    c.execute_script("CREATE TABLE Configuration (name VARCHAR NOT NULL PRIMARY KEY, value VARCHAR);"
                     "CREATE TABLE Engines (uid VARCHAR PRIMARY KEY, engine VARCHAR NOT NULL, name VARCHAR,"
                     " local_folder VARCHAR NOT NULL UNIQUE);"
                     "CREATE TABLE Notifications (uid VARCHAR PRIMARY KEY, engine VARCHAR, level VARCHAR,"
                     " title VARCHAR, description VARCHAR, action VARCHAR, flags INT);"
                     "CREATE TABLE AutoLock (path VARCHAR PRIMARY KEY, remote_id VARCHAR, process INT);"
                     "CREATE TRIGGER refuse BEFORE INSERT ON Configuration WHEN NEW.name = 'schema_version'"
                     " BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                     "PRAGMA user_version = 3;");
  }
  // Without --sync-and-quit, the run has to end by itself because of the failed migration, within
  // the default 60 seconds.
  const RunResult result = run({"console"});
  EXPECT_EQ(result.code, 0) << result.err.toStdString();
  {
    sqlite::Connection c(QDir(app_home).filePath("manager.db"));
    const sqlite::Row row =
        c.query_one("SELECT value FROM Configuration WHERE name = ?", {"xxx_broken_update"});
    ASSERT_FALSE(row.empty());
    EXPECT_EQ(row.to_map().value("value").toString(), "5.4.0");
  }
  // The test never creates config.ini, so both the file and the disabled option come from the
  // failed run.
  QFile ini(QDir(app_home).filePath("config.ini"));
  ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
  EXPECT_TRUE(QString::fromUtf8(ini.readAll()).contains("feature_auto_update = False"));
  // The process has to stop before console mode begins.
  EXPECT_FALSE(log_text().contains("Starting Orvane Tessal in console mode"));
}

} // namespace
