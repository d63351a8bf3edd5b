// Synchronization pairs read from States rows, their permissions and their exported form.
#include "ovtessal/core/objects.h"
#include "ovtessal/dao/engine_dao.h"
#include "tests/support/time_zone.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

using namespace ovtessal;

namespace {

QVariantMap states_row() {
  return {{"id", 7},
          {"last_local_updated", "2024-03-01 10:00:00"},
          {"last_remote_updated", "2024-03-01 09:00:00"},
          {"local_digest", QVariant()},
          {"remote_digest", "d41d8cd98f00b204e9800998ecf8427e"},
          {"local_path", "/a/b.txt"},
          {"remote_ref", QVariant()},
          {"local_parent_path", "/a"},
          {"remote_parent_ref", "fs#a"},
          {"remote_parent_path", "/fs#root/fs#a"},
          {"local_name", "b.txt"},
          {"remote_name", "b.txt"},
          {"size", 12},
          {"folderish", 0},
          {"local_state", "synchronized"},
          {"remote_state", "synchronized"},
          {"pair_state", "synchronized"},
          {"remote_can_rename", 1},
          {"remote_can_delete", 0},
          {"remote_can_update", 1},
          {"remote_can_create_child", QVariant()},
          {"last_remote_modifier", "bob"},
          {"last_sync_date", "2024-03-01 10:00:05.123456"},
          {"error_count", 2},
          {"last_sync_error_date", QVariant()},
          {"last_error", "DEDUP"},
          {"last_error_details", "details"},
          {"version", 3},
          {"processor", 0},
          {"last_transfer", QVariant()},
          {"creation_date", "2024-01-01 00:00:00"},
          {"duplicate_behavior", "create"},
          {"session", 0},
          {"doc_type", QVariant()}};
}

// The pair the engine database reads from a States row holding these values, selected by
// name: a query may select only some columns.
DocPair read_row(const QVariantMap &values) {
  sqlite::Connection c(QStringLiteral(":memory:"));
  const QStringList names = values.keys();
  c.execute_script("CREATE TABLE States (" + names.join(", ") + ")");
  QStringList marks;
  for (int i = 0; i < names.size(); ++i)
    marks.append("?");
  c.execute("INSERT INTO States (" + names.join(", ") + ") VALUES (" + marks.join(", ") + ")",
            values.values());
  const DocPairs pairs = EngineDAO::read_pairs(c, "SELECT " + names.join(", ") + " FROM States");
  return pairs.value(0);
}

using ovtessal::test::TimeZone;

} // namespace

TEST(DocPair, FromRow) {
  const DocPair pair = read_row(states_row());
  EXPECT_EQ(pair.id, 7);
  EXPECT_EQ(pair.local_path, "a/b.txt");
  EXPECT_EQ(pair.local_parent_path, "a");
  EXPECT_EQ(pair.remote_ref, "");
  EXPECT_FALSE(pair.remote_ref.isNull()) << "a null remote_ref reads as empty text";
  EXPECT_FALSE(pair.local_digest.has_value());
  EXPECT_EQ(pair.remote_parent_path, "/fs#root/fs#a");
  EXPECT_EQ(pair.size, 12);
  EXPECT_FALSE(pair.folderish);
  EXPECT_EQ(pair.remote_can_rename, true);
  EXPECT_EQ(pair.remote_can_delete, false);
  EXPECT_FALSE(pair.remote_can_create_child.has_value());
  EXPECT_EQ(pair.error_count, 2);
  EXPECT_EQ(pair.last_error, QString("DEDUP"));
  EXPECT_EQ(pair.version, 3);
  EXPECT_FALSE(pair.doc_type.has_value());
}

TEST(DocPair, PartialRowKeepsTableDefaults) {
  // Queries may select only some columns.
  const DocPair pair = read_row({{"id", 1}, {"local_path", "/x"}});
  EXPECT_EQ(pair.local_path, "x");
  EXPECT_EQ(pair.local_state, LocalState::Unknown);
  EXPECT_EQ(pair.remote_state, RemoteState::Unknown);
  EXPECT_EQ(pair.pair_state, PairState::Unknown);
  EXPECT_EQ(pair.duplicate_behavior, "create");
  EXPECT_EQ(pair.session, 0);
  EXPECT_EQ(pair.processor, 0);
  EXPECT_EQ(pair.remote_ref, "");
}

struct PathCase {
  const char *label;
  QVariant stored;
  const char *local_state;
  const char *expected;
  friend void PrintTo(const PathCase &c, std::ostream *os) { *os << c.label; }
};

class StoredPath : public testing::TestWithParam<PathCase> {};

TEST_P(StoredPath, ReadRelativeToTheRoot) {
  const PathCase &c = GetParam();
  QVariantMap row = states_row();
  row["local_path"] = c.stored;
  row["local_parent_path"] = c.stored;
  row["local_state"] = c.local_state;
  const DocPair pair = read_row(row);
  EXPECT_EQ(pair.local_path, c.expected);
  EXPECT_EQ(pair.local_parent_path, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoredPath,
                         testing::Values(PathCase{"file", "/a/b.txt", "synchronized", "a/b.txt"},
                                         PathCase{"root", "/", "synchronized", ""},
                                         PathCase{"null", QVariant(), "created", ""},
                                         PathCase{"unprefixed", "a/b", "created", "a/b"},
                                         // Direct Transfer items keep their absolute local paths.
                                         PathCase{"direct_transfer_absolute", "/home/user/file.txt", "direct",
                                                  "/home/user/file.txt"}),
                         [](const testing::TestParamInfo<PathCase> &info) {
                           return std::string(info.param.label);
                         });

struct ReadonlyCase {
  const char *label;
  bool folderish;
  QVariant can_rename, can_delete, can_update, can_create_child;
  bool expected;
  friend void PrintTo(const ReadonlyCase &c, std::ostream *os) { *os << c.label; }
};

class Readonly : public testing::TestWithParam<ReadonlyCase> {};

TEST_P(Readonly, FromServerPermissions) {
  const ReadonlyCase &c = GetParam();
  QVariantMap row = states_row();
  row["folderish"] = c.folderish ? 1 : 0;
  row["remote_can_rename"] = c.can_rename;
  row["remote_can_delete"] = c.can_delete;
  row["remote_can_update"] = c.can_update;
  row["remote_can_create_child"] = c.can_create_child;
  EXPECT_EQ(read_row(row).is_readonly(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Readonly,
    testing::Values(ReadonlyCase{"file_all_rights", false, 1, 1, 1, 0, false},
                    ReadonlyCase{"file_no_delete", false, 1, 0, 1, 1, true},
                    ReadonlyCase{"file_no_rename", false, 0, 1, 1, 1, true},
                    ReadonlyCase{"file_no_update", false, 1, 1, 0, 1, true},
                    ReadonlyCase{"file_not_yet_known", false, QVariant(), QVariant(), QVariant(), QVariant(),
                                 false},
                    ReadonlyCase{"folder_can_create", true, 0, 0, 0, 1, false},
                    ReadonlyCase{"folder_cannot_create", true, 1, 1, 1, 0, true},
                    ReadonlyCase{"folder_not_yet_known", true, 1, 1, 1, QVariant(), false}),
    [](const testing::TestParamInfo<ReadonlyCase> &info) { return std::string(info.param.label); });

TEST(DocPair, TextForm) {
  DocPair pair = read_row(states_row());
  EXPECT_EQ(pair.to_text(), "<DocPair[7] local_path=a/b.txt, local_parent_path=a, remote_ref=, "
                            "local_state=synchronized, remote_state=synchronized, pair_state=synchronized, "
                            "last_error=DEDUP>");
  pair.update_state(LocalState::Modified, RemoteState::Deleted);
  EXPECT_EQ(pair.local_state, LocalState::Modified);
  EXPECT_EQ(pair.remote_state, RemoteState::Deleted);
  EXPECT_EQ(pair.pair_state, PairState::Synchronized) << "update_state leaves the pair state alone";
}

TEST(DocPairExport, SynchronizedTenSecondsAgo) {
  const QDateTime synced = QDateTime(QDate(2024, 3, 1), QTime(10, 0, 5), Qt::UTC);
  const QDateTime now = synced.addSecs(10).addMSecs(400);

  for (const char *tz : {"UTC0", "XYZ-3"}) {
    TimeZone zone(tz);
    const QVariantMap map = read_row(states_row()).export_(now);
    EXPECT_EQ(map.value("last_sync").toLongLong(), 10) << tz;
    // Formatted in local time: 10:00:05 UTC is 13:00 three hours east.
    const QString expected = QLocale().toString(
        QDateTime(QDate(2024, 3, 1), QTime(strcmp(tz, "UTC0") == 0 ? 10 : 13, 0, 5)), QLocale::ShortFormat);
    EXPECT_EQ(map.value("last_sync_date").toString(), expected) << tz;
  }
}

TEST(DocPairExport, Keys) {
  const QDateTime now = QDateTime(QDate(2024, 3, 1), QTime(10, 0, 15), Qt::UTC);
  QVariantMap row = states_row();
  const QVariantMap map = read_row(row).export_(now);
  EXPECT_EQ(map.value("state").toString(), "synchronized");
  EXPECT_EQ(map.value("name").toString(), "b.txt");
  EXPECT_EQ(map.value("remote_name").toString(), "b.txt");
  EXPECT_EQ(map.value("last_error").toString(), "DEDUP");
  EXPECT_EQ(map.value("local_path").toString(), "a/b.txt");
  EXPECT_EQ(map.value("local_parent_path").toString(), "a");
  EXPECT_EQ(map.value("remote_ref").toString(), "");
  EXPECT_TRUE(map.value("doc_type").isNull());
  EXPECT_EQ(map.value("folderish").toBool(), false);
  EXPECT_EQ(map.value("id").toLongLong(), 7);
  EXPECT_EQ(map.value("size").toLongLong(), 12);
  // Local update (10:00) later than the remote one (09:00).
  EXPECT_EQ(map.value("last_sync_direction").toString(), "download");
  EXPECT_EQ(map.value("last_transfer").toString(), "download") << "no stored transfer: the direction";
  EXPECT_EQ(map.size(), 15);
}

struct DirectionCase {
  const char *label;
  QVariant local_updated, remote_updated, last_transfer;
  const char *direction;
  const char *transfer;
  friend void PrintTo(const DirectionCase &c, std::ostream *os) { *os << c.label; }
};

class ExportDirection : public testing::TestWithParam<DirectionCase> {};

TEST_P(ExportDirection, ComparesStoredTexts) {
  const DirectionCase &c = GetParam();
  QVariantMap row = states_row();
  row["last_local_updated"] = c.local_updated;
  row["last_remote_updated"] = c.remote_updated;
  row["last_transfer"] = c.last_transfer;
  const QVariantMap map = read_row(row).export_();
  EXPECT_EQ(map.value("last_sync_direction").toString(), c.direction);
  EXPECT_EQ(map.value("last_transfer").toString(), c.transfer);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExportDirection,
    testing::Values(
        DirectionCase{"local_later", "2024-03-02 00:00:00", "2024-03-01 00:00:00", QVariant(), "download",
                      "download"},
        DirectionCase{"remote_later", "2024-03-01 00:00:00", "2024-03-02 00:00:00", QVariant(), "upload",
                      "upload"},
        DirectionCase{"equal", "2024-03-01 00:00:00", "2024-03-01 00:00:00", QVariant(), "upload", "upload"},
        DirectionCase{"same_second_local_millis", "2024-03-01 00:00:00.500", "2024-03-01 00:00:00",
                      QVariant(), "upload", "upload"},
        DirectionCase{"remote_null", "2024-03-01 00:00:00", QVariant(), QVariant(), "download", "download"},
        DirectionCase{"local_null", QVariant(), "2024-03-01 00:00:00", QVariant(), "upload", "upload"},
        DirectionCase{"stored_transfer_wins", "2024-03-02 00:00:00", "2024-03-01 00:00:00", "upload",
                      "download", "upload"}),
    [](const testing::TestParamInfo<DirectionCase> &info) { return std::string(info.param.label); });

TEST(DocPairExport, NeverSynchronized) {
  QVariantMap row = states_row();
  row["last_sync_date"] = QVariant();
  row["local_name"] = QVariant();
  const QDateTime now = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
  const QVariantMap map = read_row(row).export_(now);
  EXPECT_EQ(map.value("last_sync").toLongLong(), 1700000000);
  EXPECT_EQ(map.value("last_sync_date").toString(), "");
  EXPECT_EQ(map.value("name").toString(), "b.txt") << "no local name: the remote one";
}

TEST(EngineDef, FromRowAndText) {
  const EngineDef def = EngineDef::from_row({{"uid", "0123456789abcdef0123456789abcdef"},
                                             {"engine", "OVTESSAL"},
                                             {"name", "server"},
                                             {"local_folder", "/home/u/Orvane Tessal"}});
  EXPECT_EQ(def.to_text(), "<EngineDef name=server, local_folder=/home/u/Orvane Tessal, "
                           "uid=0123456789abcdef0123456789abcdef, type=OVTESSAL>");
}
