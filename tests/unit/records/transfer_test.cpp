// Downloads, uploads and sessions read from their database rows.
#include "ovtessal/core/objects_transfer.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace ovtessal;

// A status as found in the database and the one it must read as. QVariant lets a row hold null,
// which PrintTo spells out because its text form would be empty.
struct StatusCase {
  QVariant stored;
  TransferStatus expected;
  friend void PrintTo(const StatusCase &c, std::ostream *os) {
    *os << (c.stored.isNull() ? std::string("null") : c.stored.toString().toStdString());
  }
};

class StoredStatus : public testing::TestWithParam<StatusCase> {};

// Reads the same stored value through all three record types, so that the fallback cannot differ
// between them.
TEST_P(StoredStatus, UnknownValuesReadAsDone) {
  const StatusCase &c = GetParam();
  const Download download = Download::from_row({{"uid", 1}, {"path", "/tmp/f"}, {"status", c.stored}});
  const Upload upload = Upload::from_row({{"uid", 1}, {"path", "/tmp/f"}, {"status", c.stored}});
  const Session session = Session::from_row({{"uid", 1}, {"status", c.stored}});
  EXPECT_EQ(download.status, c.expected);
  EXPECT_EQ(upload.status, c.expected);
  EXPECT_EQ(session.status, c.expected);
}

// 5, 0 and null match no status and read as DONE, so such a row does not count as still running.
// No name generator is given, so the tests are numbered by position, and inserting a row shifts
// the numbers after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoredStatus,
    testing::Values(StatusCase{1, TransferStatus::ONGOING}, StatusCase{2, TransferStatus::PAUSED},
                    StatusCase{3, TransferStatus::SUSPENDED}, StatusCase{4, TransferStatus::DONE},
                    StatusCase{6, TransferStatus::CANCELLED},
                    StatusCase{5, TransferStatus::DONE}, // not a status
                    StatusCase{0, TransferStatus::DONE}, StatusCase{QVariant(), TransferStatus::DONE}));

TEST(Download, FromRow) {
  const Download download = Download::from_row({{"uid", 4},
                                                {"path", "/home/u/Orvane Tessal/dir/file.bin"},
                                                {"status", 2},
                                                {"engine", "e1"},
                                                {"is_direct_edit", 1},
                                                {"progress", QVariant()},
                                                {"filesize", 2048},
                                                {"doc_pair", 12},
                                                {"tmpname", "/home/u/.tmp/file.bin.part"},
                                                {"url", QVariant()}});
  EXPECT_EQ(download.kind(), TransferKind::Download);
  EXPECT_EQ(download.uid, 4);
  EXPECT_EQ(download.name(), "file.bin");
  EXPECT_TRUE(download.is_direct_edit);
  EXPECT_FALSE(download.is_direct_transfer);
  EXPECT_EQ(download.progress, 0.0) << "a null progress reads as 0";
  EXPECT_EQ(download.filesize, 2048);
  EXPECT_EQ(download.doc_pair, 12);
  EXPECT_EQ(download.tmpname, QString("/home/u/.tmp/file.bin.part"));
  EXPECT_FALSE(download.url.has_value());
  EXPECT_EQ(download.to_text(),
            "<Download[4] path=/home/u/Orvane Tessal/dir/file.bin, status=PAUSED, engine=e1, doc_pair=12, "
            "progress=0.0>");
}

TEST(Upload, FromRowDecodesTheBatch) {
  const Upload upload = Upload::from_row({{"uid", 9},
                                          {"path", "/data/report.pdf"},
                                          {"status", 1},
                                          {"engine", "e1"},
                                          {"is_direct_transfer", 1},
                                          {"progress", 42.5},
                                          {"doc_pair", QVariant()},
                                          {"batch", R"({"batchId": "b-1", "upload_idx": 2})"},
                                          {"chunk_size", QVariant()},
                                          {"remote_parent_path", "/ws/folder"},
                                          {"remote_parent_ref", "ref-1"},
                                          {"request_uid", "req-1"}});
  EXPECT_EQ(upload.kind(), TransferKind::Upload);
  EXPECT_EQ(upload.name(), "report.pdf");
  EXPECT_TRUE(upload.is_direct_transfer);
  EXPECT_EQ(upload.progress, 42.5);
  EXPECT_FALSE(upload.doc_pair.has_value());
  EXPECT_EQ(upload.batch.value("batchId").toString(), "b-1");
  EXPECT_EQ(upload.batch.value("upload_idx").toInt(), 2);
  EXPECT_EQ(upload.chunk_size, 0) << "a null chunk size reads as 0";
  EXPECT_EQ(upload.remote_parent_path, "/ws/folder");
  EXPECT_EQ(upload.remote_parent_ref, "ref-1");
  EXPECT_EQ(upload.request_uid, QString("req-1"));
  EXPECT_FALSE(upload.is_dirty);
}

// Covers null, empty text, invalid JSON and an array, which is valid JSON but not an object. None
// of them raises an error. The columns left out of the row show two defaults: the remote path is
// empty text, and request_uid has no value.
TEST(Upload, MissingOrBrokenBatchReadsEmpty) {
  for (const QVariant &stored : {QVariant(), QVariant(""), QVariant("not json"), QVariant("[1, 2]")}) {
    const Upload upload = Upload::from_row({{"uid", 1}, {"path", "/f"}, {"batch", stored}});
    EXPECT_TRUE(upload.batch.isEmpty()) << stored.toString().toStdString();
    EXPECT_EQ(upload.remote_parent_path, "");
    EXPECT_FALSE(upload.request_uid.has_value());
  }
}

// Follows a batch from token_callback, which updates it in memory and sets is_dirty, through
// batch_json, which gives the text to store, and back through from_row.
TEST(Upload, TokenRefreshMarksTheBatchForStorageWithoutBlobs) {
  Upload upload;
  upload.batch = {{"batchId", "b-1"}};
  upload.token_callback({{"batchId", "b-1"},
                         {"extraInfo", QVariantMap{{"awsSecretKeyId", "new-key"}}},
                         {"blobs", QVariantMap{{"0", QVariantMap{{"name", "f"}}}}}});
  EXPECT_TRUE(upload.is_dirty);
  EXPECT_EQ(upload.batch.value("extraInfo").toMap().value("awsSecretKeyId").toString(), "new-key");

  // The text is parsed again instead of compared as a string, so key order and spacing do not
  // matter.
  const QJsonObject stored = QJsonDocument::fromJson(upload.batch_json().toUtf8()).object();
  EXPECT_FALSE(stored.contains("blobs"));
  EXPECT_EQ(stored.value("batchId").toString(), "b-1");
  EXPECT_TRUE(upload.batch.contains("blobs")) << "only the stored form drops the blobs";

  // What is stored reads back as the same batch.
  const Upload back = Upload::from_row({{"uid", 1}, {"path", "/f"}, {"batch", upload.batch_json()}});
  // The blobs are removed from a copy, as upload.batch itself still has them. The comparison also
  // goes into the nested extraInfo map, so the new key must survive storage.
  QVariantMap expected = upload.batch;
  expected.remove("blobs");
  EXPECT_EQ(back.batch, expected);
}

TEST(Transfer, NameIsTheLastComponent) {
  Download download;
  // The list type is spelled out because nested braces alone give the compiler nothing to deduce
  // the pairs from.
  for (const auto &[path, name] :
       std::initializer_list<std::pair<QString, QString>>{{"/a/b/c.txt", "c.txt"},
                                                          {"c.txt", "c.txt"},
                                                          {"/a/folder/", "folder"},
                                                          {"C:\\dir\\f.doc", "f.doc"}}) {
    // One object serves all rows: name() must follow the current path and not a value kept from an
    // earlier one. A trailing slash is ignored, so "/a/folder/" gives "folder", and backslashes
    // separate components too.
    download.path = path;
    EXPECT_EQ(download.name(), name) << path.toStdString();
  }
  EXPECT_FALSE(download.uid.has_value()) << "not stored yet";
}

// Some columns differ from their fields: "uploaded" fills uploaded_items and "total" fills
// total_items. All eleven columns are given, so a swapped pair would show.
TEST(Session, FromRow) {
  const Session session = Session::from_row({{"uid", 3},
                                             {"status", 2},
                                             {"remote_ref", "ref"},
                                             {"remote_path", "/ws"},
                                             {"uploaded", 1},
                                             {"total", 5},
                                             {"engine", "e1"},
                                             {"created_on", "2024-03-01 10:00:00"},
                                             {"completed_on", QVariant()},
                                             {"description", "batch of files"},
                                             {"planned_items", 4}});
  EXPECT_EQ(session.uid, 3);
  EXPECT_EQ(session.status, TransferStatus::PAUSED);
  EXPECT_EQ(session.remote_ref, "ref");
  EXPECT_EQ(session.remote_path, "/ws");
  EXPECT_EQ(session.uploaded_items, 1);
  EXPECT_EQ(session.total_items, 5);
  EXPECT_EQ(session.engine, "e1");
  // The date stays the text found in the row; it is not parsed or converted to another time zone.
  EXPECT_EQ(session.created_on, "2024-03-01 10:00:00");
  // A null completion date reads as empty text, not as a missing value, so callers test for
  // emptiness.
  EXPECT_EQ(session.completed_on, "");
  EXPECT_EQ(session.description, "batch of files");
  EXPECT_EQ(session.planned_items, 4);
}
