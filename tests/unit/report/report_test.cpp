// The debug report read back with the system's own tools: zipinfo for the entries and their
// methods, sqlite3 for the database copies.
#include "ovtessal/core/logging_config.h"
#include "ovtessal/core/options.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/dao/manager_dao.h"
#include "ovtessal/dao/sqlite.h"
#include "ovtessal/report.h"
#include "tests/support/wait_until.h"
#include "tests/unit/manager/manager_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>
#include <thread>

using namespace ovtessal;

namespace {
// Makes reports from real databases and log folders, then opens the archives with the command-line
// tools zipinfo, unzip and sqlite3, so the checks do not rely on the code that wrote them; without
// those tools the tests fail. ReportTest hands its databases straight to Report and covers the
// contents, unreadable parts and a target that cannot be written. ManagerReportTest goes through
// the Manager, first with a direct call and then with the asynchronous one. Both configure logging
// in SetUp, before anything is reported, because they read messages back from the memory log.
Q_LOGGING_CATEGORY(lc, "ovtessal.test.report")

QString run(const QString &program, const QStringList &arguments) {
  QProcess process;
  process.start(program, arguments);
  // The ASSERT macros need a function returning void, so a failure is recorded here and whatever
  // output there is still goes back to the caller.
  EXPECT_TRUE(process.waitForFinished(60000)) << program.toStdString();
  EXPECT_EQ(process.exitCode(), 0) << program.toStdString() << " " << arguments.join(' ').toStdString()
                                   << "\n"
                                   << process.readAllStandardError().toStdString();
  return QString::fromUtf8(process.readAllStandardOutput());
}

// Entry name -> method ("defN", "stor", ...) as zipinfo lists them.
QMap<QString, QString> entries(const QString &archive) {
  QMap<QString, QString> found;
  for (const QString &line : run("zipinfo", {archive}).split('\n')) {
    const QStringList fields = line.split(' ', Qt::SkipEmptyParts);
    // Entry lines have nine fields or more and start with the permissions; zipinfo's header and
    // totals are skipped. Field 5 is the method, and the name begins at field 8, joined again in
    // case it holds spaces.
    if (fields.size() >= 9 && (fields[0].startsWith('-') || fields[0].startsWith('?')))
      found[fields.mid(8).join(' ')] = fields[5];
  }
  return found;
}

QString sql(const QString &db, const QString &statement) {
  return run("sqlite3", {db, statement}).trimmed();
}

// Creates missing parent folders. A failed ASSERT leaves this helper only, not the test that
// called it.
void write_file(const QString &path, const QByteArray &data) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(data);
}

class ReportTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    Options::reset();
    logging::configure(QString(), "DEBUG", "ERROR", "test", true);
    home = tmp.path();
  }
  void TearDown() override {
    logging::shutdown();
    Options::reset();
  }
  // The latest log lines as one text, for searching messages.
  QString memory() const { return logging::memory_output()->get_lines(1000).join('\n'); }

  QTemporaryDir tmp;
  QString home;
};

TEST_F(ReportTest, ArchiveHoldsSnapshotsLogsAndMemoryLog) {
  ManagerDAO manager(QDir(home).filePath("manager.db"));
  manager.update_config("proxy_password", "proxy-secret");
  manager.update_config("device_id", "device-1");
  EngineDAO engine(QDir(home).filePath("otessal_e1.db"));
  engine.update_config("remote_token", "token-secret");
  {
    // An upload whose batch holds storage credentials.
    sqlite::Connection raw(engine.db());
    // Inserted by plain SQL, so the batch column holds exactly this text.
    raw.execute("INSERT INTO Uploads (path, status, batch) VALUES ('/a', 1, ?)",
                {R"({"batchId": "b1", "extraInfo": {"secretAccessKey": "s3-secret"}})"});
  }
  // A reader that keeps the checkpoint from copying the rows below out of the write-ahead log.
  sqlite::Connection reader(engine.db(), sqlite::Connection::Mode::ReadOnly);
  // BEGIN alone takes no snapshot in SQLite; the read that follows does, and from then on the
  // checkpoint is held back.
  reader.execute_script("BEGIN");
  reader.scalar("SELECT count(*) FROM Configuration");
  for (int i = 0; i < 50; ++i)
    engine.update_config(QString("before_%1").arg(i), i);
  // Proves that the setup worked: with rows waiting in the write-ahead log, a copy of the main
  // file alone would miss them.
  ASSERT_GT(QFileInfo(engine.db() + "-wal").size(), 0);

  write_file(QDir(home).filePath("logs/ovtessal.log"), "today\n");
  write_file(QDir(home).filePath("logs/segfault.log"), "dump\n");
  write_file(QDir(home).filePath("logs/ovtessal.log.2026-12-30.zip"), "PK-not-really");
  write_file(QDir(home).filePath("logs/notes.txt"), "not a log");
  // The link carries a token, which must not reach the archive; the check on debug.log is at the
  // end.
  qCInfo(lc).noquote() << "Opening ovtessal://token/0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b now";

  // An engine writing while the report is made.
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    // The names repeat after 500, so the table stays small however long the report takes.
    for (int i = 0; writing.load(); ++i)
      engine.update_config(QString("during_%1").arg(i % 500), i);
  });
  Report report(home, {{"manager.db", &manager}, {"otessal_e1.db", &engine}});
  report.generate();
  // The flag has to be cleared before the join, or the loop would never end, and a thread still
  // joinable at destruction terminates the program.
  writing = false;
  writer.join();
  // The read transaction stays open until the report is done, so the rows are still held in the
  // log while the copy is made.
  reader.execute_script("COMMIT");

  const QString path = report.get_path();
  EXPECT_TRUE(QRegularExpression(R"(/reports/report_\d{6}_\d{6}\.zip$)").match(path).hasMatch())
      << path.toStdString();
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
  // The mask drops the file type bits. The archive holds logs and database copies, so only its
  // owner may read it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Hidden files are listed too: no partial archive or temporary database copy may remain beside
  // the report.
  EXPECT_EQ(
      QDir(QFileInfo(path).absolutePath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
      QStringList{QFileInfo(path).fileName()});

  // The whole map is compared, so an unexpected entry fails as well: notes.txt must be absent. The
  // rotated log is already a zip by name and is stored without compressing it again.
  const QMap<QString, QString> expected = {{"manager.db", "defN"},
                                           {"otessal_e1.db", "defN"},
                                           {"logs/ovtessal.log", "defN"},
                                           {"logs/segfault.log", "defN"},
                                           {"logs/ovtessal.log.2026-12-30.zip", "stor"},
                                           {"debug.log", "defN"}};
  EXPECT_EQ(entries(path), expected);

  const QString out = QDir(tmp.path()).filePath("out");
  run("unzip", {"-q", path, "-d", out});
  for (const QString name : {"manager.db", "otessal_e1.db"}) {
    const QString copy = QDir(out).filePath(name);
    // The copy was made while another thread was writing, so it has to be a consistent snapshot
    // and not a mix of old and new pages.
    EXPECT_EQ(sql(copy, "PRAGMA integrity_check"), "ok") << name.toStdString();
    EXPECT_FALSE(QFile::exists(copy + "-wal"));
    QFile file(copy);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The raw bytes are searched because SQLite can leave an overwritten value in unused parts of
    // a page, where no query would show it.
    const QByteArray bytes = file.readAll();
    for (const char *secret : {"proxy-secret", "token-secret", "s3-secret"})
      EXPECT_FALSE(bytes.contains(secret)) << name.toStdString() << " holds " << secret;
  }
  const QString engine_copy = QDir(out).filePath("otessal_e1.db");
  // Only rows committed before the report have a known number; those of the concurrent writer
  // depend on timing.
  EXPECT_EQ(sql(engine_copy, "SELECT count(*) FROM Configuration WHERE name LIKE 'before_%'"), "50");
  // The row stays with a NULL value, so a reader of the report still sees that the setting
  // existed.
  EXPECT_EQ(
      sql(engine_copy, "SELECT count(*) FROM Configuration WHERE name = 'remote_token' AND value IS NULL"),
      "1");
  // The batch id is kept and extraInfo becomes an empty object, which joined together reads b1{}.
  EXPECT_EQ(sql(engine_copy,
                "SELECT json_extract(batch, '$.batchId') || json(json_extract(batch, '$.extraInfo')) "
                "FROM Uploads"),
            "b1{}");
  // An ordinary setting comes through unchanged, so the cleaning is limited to certain values.
  EXPECT_EQ(sql(QDir(out).filePath("manager.db"), "SELECT value FROM Configuration WHERE name = 'device_id'"),
            "device-1");
  // The live databases keep their secrets.
  EXPECT_EQ(engine.get_config("remote_token").toString(), "token-secret");
  EXPECT_EQ(manager.get_config("proxy_password").toString(), "proxy-secret");
  EXPECT_EQ(sql(engine.db(), "SELECT json_extract(batch, '$.extraInfo.secretAccessKey') FROM Uploads"),
            "s3-secret");

  QFile debug(QDir(out).filePath("debug.log"));
  ASSERT_TRUE(debug.open(QIODevice::ReadOnly));
  const QString lines = QString::fromUtf8(debug.readAll());
  // The message itself stays in the log; only the token is taken out of it.
  EXPECT_TRUE(lines.contains("Opening ovtessal://token/"));
  EXPECT_FALSE(lines.contains("0f1e2d3c-4b5a"));
  EXPECT_TRUE(lines.contains("Create report " + path));
}

TEST_F(ReportTest, BrokenPartsAreLeftOutAndTheRestIsReported) {
  // No logs folder, and an engine database that can no longer be read.
  ManagerDAO manager(QDir(home).filePath("manager.db"));
  EngineDAO engine(QDir(home).filePath("otessal_bad.db"));
  // Closed first, so that the file can be replaced without an open connection writing to it.
  engine.dispose();
  write_file(engine.db(), QByteArray(8192, 'x'));
  // Leftover write-ahead files could otherwise be applied to the overwritten database.
  QFile::remove(engine.db() + "-wal");
  QFile::remove(engine.db() + "-shm");

  const QString path = QDir(home).filePath("elsewhere/mine.zip");
  Report report(home, {{"manager.db", &manager}, {"otessal_bad.db", &engine}}, path);
  report.generate();
  EXPECT_EQ(report.get_path(), path);
  // The keys of a QMap are sorted, so the order is fixed. The unreadable database has no entry,
  // not even an empty one.
  EXPECT_EQ(entries(path).keys(), (QStringList{"debug.log", "manager.db"}));
  EXPECT_TRUE(memory().contains("Impossible to copy the database otessal_bad.db")) << memory().toStdString();
}

TEST_F(ReportTest, UnwritableArchiveFailsAndLeavesNothing) {
  ManagerDAO manager(QDir(home).filePath("manager.db"));
  // A plain file in the folder's place makes its creation fail for every user, where missing
  // permissions would not stop root.
  write_file(QDir(home).filePath("blocker"), "a file where the folder should be");
  const QString path = QDir(home).filePath("blocker/report.zip");
  Report report(home, {{"manager.db", &manager}}, path);
  EXPECT_THROW(report.generate(), OSError);
  EXPECT_FALSE(QFile::exists(path));
  // The failed run must not leave its temporary name behind either.
  EXPECT_FALSE(QFile::exists(path + ".part"));
}

class ManagerReportTest : public test_support::ManagerFixture {
  void SetUp() override {
    ManagerFixture::SetUp();
    logging::configure(QString(), "DEBUG", "ERROR", "test", true);
  }
  void TearDown() override {
    // The fixture is taken down while logging is still running, in the reverse order of SetUp.
    ManagerFixture::TearDown();
    logging::shutdown();
  }
};

TEST_F(ManagerReportTest, GenerateReportLogsTheStateAndWritesTheDefaultArchive) {
  Manager &m = make_manager();
  const QString path = m.generate_report();
  EXPECT_TRUE(path.startsWith(QDir(m.home()).filePath("reports/report_")));
  EXPECT_EQ(entries(path).keys(), (QStringList{"debug.log", "manager.db"}));
  const QString logs = logging::memory_output()->get_lines(1000).join('\n');
  for (const char *line : {"Features: ", "Options: ", "Manager metrics: {", "Create report "})
    EXPECT_TRUE(logs.contains(line)) << line;

  // The interface's way: written on a pool thread, the answer back on the Manager's.
  QString done_path = "unset", done_error = "unset";
  // Doubles as the sign that the answer has come. It is set last in the callback, which runs on
  // this thread, so plain variables are enough.
  Qt::HANDLE answered_on = nullptr;
  m.generate_report_async(QDir(m.home()).filePath("mine.zip"), [&](const QString &p, const QString &e) {
    done_path = p;
    done_error = e;
    answered_on = QThread::currentThreadId();
  });
  // The answer is delivered on this thread, so the wait has to keep processing events; a plain
  // sleep would never see it.
  ASSERT_TRUE(test_support::wait_until([&] { return answered_on != nullptr; }, 30000));
  EXPECT_EQ(answered_on, QThread::currentThreadId());
  EXPECT_EQ(done_path, QDir(m.home()).filePath("mine.zip"));
  EXPECT_EQ(done_error, "");
  EXPECT_EQ(entries(done_path).keys(), (QStringList{"debug.log", "manager.db"}));

  // manager.db is a file, so no folder can be created under that name and the report fails.
  m.generate_report_async(QDir(m.home()).filePath("manager.db/below.zip"),
                          [&](const QString &p, const QString &e) {
                            done_path = p;
                            done_error = e;
                          });
  // The path still holds the earlier success, so its turning empty marks the new answer. A failure
  // gives an empty path with an error text, a success the path with an empty error.
  ASSERT_TRUE(test_support::wait_until([&] { return done_path.isEmpty(); }, 30000));
  EXPECT_TRUE(done_error.startsWith("Cannot create the folder")) << done_error.toStdString();
}

} // namespace
