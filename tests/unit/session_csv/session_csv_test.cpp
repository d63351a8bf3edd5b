/*
 * Exercises the naming, the state lookup and the writing of a session's CSV report, with real
 * files in temporary directories. An export uses two names: create_tmp makes a .tmp file beside
 * the final .csv, and store_data fills it and leaves only the .csv. The path lookup tells the
 * states apart by which of the two files exists, so the tests can set up a state by just creating
 * files. create_tmp has to come before store_data, which otherwise writes nothing.
 */
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

#include "ovtessal/core/exceptions.h"
#include "ovtessal/session_csv.h"
#include "tests/unit/utils/qt_printers.h"

using namespace ovtessal;

namespace {

// Leaves an empty file at the path, since WriteOnly truncates what was there, and creates the
// parent directories first. A failed ASSERT here returns from this helper only; the calling test
// runs on with the failure recorded.
void touch(const QString &path) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
}

TEST(SessionCsv, NamesCarryTheDateAndBothIds) {
  EXPECT_EQ(session_csv_name("2021-03-04 10:20:30", "0f1e2d3c4b5a69788796a5b4c3d2e1f0", 12),
            "session_2021-03-04_10-20-30_0f1e2d3c4b5a69788796a5b4c3d2e1f0_12.csv");
  // Two sessions ending in the same second, of one account or of two, never share a report.
  const QString a = session_csv_name("2021-03-04 10:20:30", "e1", 1);
  EXPECT_NE(a, session_csv_name("2021-03-04 10:20:30", "e1", 2));
  EXPECT_NE(a, session_csv_name("2021-03-04 10:20:30", "e2", 1));
  EXPECT_EQ(session_csv_file("/home/u/.orvane-tessal", "2021-03-04 10:20:30", "e1", 1),
            "/home/u/.orvane-tessal/csv/session_2021-03-04_10-20-30_e1_1.csv");
  EXPECT_EQ(session_csv_tmp_file("/h/csv/session_x.csv"), "/h/csv/session_x.tmp");
}

TEST(SessionCsv, PathShownForEachStateOfTheReport) {
  QTemporaryDir home;
  const QVariantMap session = {{"uid", 7}, {"engine", "e1"}, {"completed_on", "2021-03-04 10:20:30"}};
  // Built from the same three values as the session map, so the lookup below must arrive at this
  // very path by itself.
  const QString file = session_csv_file(home.path(), "2021-03-04 10:20:30", "e1", 7);

  EXPECT_EQ(session_csv_path(home.path(), session), QString("")); // not exported
  touch(file);
  EXPECT_EQ(session_csv_path(home.path(), session), file);
  // Both files exist from here on, and the temporary one decides: the earlier report is hidden
  // while it is being replaced.
  touch(session_csv_tmp_file(file)); // exported again: being written
  EXPECT_EQ(session_csv_path(home.path(), session), QString("async_gen"));

  // A session without a completion date has no report and gets no "csv_path".
  const QList<QVariantMap> rows =
      with_csv_paths(home.path(), {session, {{"uid", 8}, {"engine", "e1"}, {"completed_on", QVariant()}}});
  EXPECT_EQ(rows.at(0).value("csv_path"), "async_gen");
  EXPECT_FALSE(rows.at(1).contains("csv_path"));
  // No value at all, unlike the empty string given for a finished session that was not exported
  // yet.
  EXPECT_FALSE(session_csv_path(home.path(), rows.at(1)).has_value());
}

// The marker keeps an absent file distinct from an empty one in the comparisons.
QByteArray read(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void write(const QString &path, const QByteArray &content) {
  touch(path);
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(content);
}

QJsonObject item(const QString &path, const QString &title, const QString &type) {
  return {{"path", path}, {"type", type}, {"properties", QJsonObject{{"dc:title", title}}}};
}

Session ended_session(const QString &destination) {
  Session session;
  session.uid = 3;
  session.engine = "e1";
  session.remote_path = destination;
  session.completed_on = "2021-03-04 10:20:30";
  return session;
}

TEST(SessionCsv, ReportIsWrittenByteForByteAndReplacesTheEarlierOne) {
  QTemporaryDir home;
  SessionCsv csv(home.path(), ended_session("/ws/target/"));
  EXPECT_EQ(csv.output_file(), session_csv_file(home.path(), "2021-03-04 10:20:30", "e1", 3));
  // Nothing has been written yet, so the directory can only come from the constructor.
  EXPECT_TRUE(QFileInfo(home.filePath("csv")).isDir());
  // An earlier report, and a temporary file an interrupted export left behind.
  write(csv.output_file(), "old report");
  write(csv.tmp_file(), "leftover\r\n");

  csv.create_tmp();
  EXPECT_EQ(
      session_csv_path(home.path(), {{"uid", 3}, {"engine", "e1"}, {"completed_on", "2021-03-04 10:20:30"}}),
      QString("async_gen"));
  // Covers the three ways a row can come out: a path below the destination loses that prefix
  // ("/ws/target/sub/file.txt" gives "sub/file.txt"), a path elsewhere stays whole, and quotes
  // inside a value are doubled. Non-ASCII names are written as UTF-8.
  csv.store_data({item("/ws/target/sub/file.txt", "He said \"hi\", then left", "File"),
                  item("/ws/target/Caf\u00e9", "Caf\u00e9", "Folder"),
                  item("/elsewhere/x.txt", "x", "Note")});
  EXPECT_FALSE(QFile::exists(csv.tmp_file()));
  EXPECT_EQ(read(csv.output_file()),
            QByteArray("\"name\",\"dc:title\",\"type\"\r\n"
                       "\"sub/file.txt\",\"He said \"\"hi\"\", then left\",\"File\"\r\n"
                       "\"Caf\xc3\xa9\",\"Caf\xc3\xa9\",\"Folder\"\r\n"
                       "\"/elsewhere/x.txt\",\"x\",\"Note\"\r\n"));

  // A session without items: the header alone.
  csv.create_tmp();
  csv.store_data({});
  EXPECT_EQ(read(csv.output_file()), QByteArray("\"name\",\"dc:title\",\"type\"\r\n"));
  // Without a temporary file nothing is written.
  csv.store_data({item("/ws/target/a", "a", "File")});
  EXPECT_EQ(read(csv.output_file()), QByteArray("\"name\",\"dc:title\",\"type\"\r\n"));
}

// Writes that the file system refuses (here past the process's file-size limit, as on a full
// disk): an error, and the earlier report left whole.
TEST(SessionCsv, RefusedWritesRaiseAndLeaveTheEarlierReport) {
  QTemporaryDir home;
  SessionCsv csv(home.path(), ended_session("/ws/target"));
  write(csv.output_file(), "earlier report");
  QList<QJsonObject> items;
  // The shortest row, for file 0, takes 30 bytes with its quotes, commas and line end, so 2000
  // rows exceed 60,000 bytes and must cross the 4096-byte limit set below.
  for (int i = 0; i < 2000; ++i)
    items.append(item(QString("/ws/target/file %1.txt").arg(i), QString("file %1").arg(i), "File"));

  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  // By default SIGXFSZ ends the process. Ignored, the write that passes the limit fails with an
  // error instead, which is what the export has to report.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again afterwards.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  bool raised = false;
  try {
    csv.create_tmp();
    csv.store_data(items);
  } catch (const OSError &) {
    raised = true;
  }
  // The limit and the handler belong to the whole process, so both are put back before the checks
  // and before another test writes a file.
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previous_handler);
  EXPECT_TRUE(raised);
  EXPECT_EQ(read(csv.output_file()), QByteArray("earlier report"));
}

} // namespace
