#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "ovtessal/session_csv.h"
#include "tests/unit/utils/qt_printers.h"

using namespace ovtessal;

namespace {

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
  const QString file = session_csv_file(home.path(), "2021-03-04 10:20:30", "e1", 7);

  EXPECT_EQ(session_csv_path(home.path(), session), QString("")); // not exported
  touch(file);
  EXPECT_EQ(session_csv_path(home.path(), session), file);
  touch(session_csv_tmp_file(file)); // exported again: being written
  EXPECT_EQ(session_csv_path(home.path(), session), QString("async_gen"));

  // A session without a completion date has no report and gets no "csv_path".
  const QList<QVariantMap> rows =
      with_csv_paths(home.path(), {session, {{"uid", 8}, {"engine", "e1"}, {"completed_on", QVariant()}}});
  EXPECT_EQ(rows.at(0).value("csv_path"), "async_gen");
  EXPECT_FALSE(rows.at(1).contains("csv_path"));
  EXPECT_FALSE(session_csv_path(home.path(), rows.at(1)).has_value());
}

} // namespace
