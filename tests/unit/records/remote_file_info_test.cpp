// Server file-system items built from the JSON of the synchronization API.
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/objects_remote.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace ovtessal;

namespace {

// Parses test input. A syntax error is recorded as a failure with the text, but the function goes
// on and returns an empty object, as ASSERT macros cannot be used in a function that returns a
// value. Text whose top level is not an object also gives an empty one.
QJsonObject json(const char *text) {
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(text), &error);
  EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
  return doc.object();
}

// A file with every permission set to true, even those that make sense for folders only, so that
// tests can see which ones from_dict masks. It has no digest, dates or lock; tests add those they
// need.
QJsonObject file_item() {
  return json(R"({"id": "fs#1", "parentId": "fs#0", "path": "/fs#0/fs#1", "name": "a.txt", "folder": false,
                  "canRename": true, "canDelete": true, "canUpdate": true, "canCreateChild": true,
                  "canScrollDescendants": true, "downloadURL": "nxfile/default/1/blobholder:0/a.txt",
                  "lastContributor": "bob"})");
}

} // namespace

// A digest and algorithm as the server may send them, with the values expected after reading.
// QJsonValue is used because absent, null and text must stay distinct.
struct DigestCase {
  const char *label;
  QJsonValue digest;           // Undefined: key absent
  QJsonValue digest_algorithm; // Undefined: key absent
  QString expected_digest;
  QString expected_algorithm;
  friend void PrintTo(const DigestCase &c, std::ostream *os) { *os << c.label; }
};

class DigestOfFile : public testing::TestWithParam<DigestCase> {};

TEST_P(DigestOfFile, AlgorithmGivenNormalisedOrGuessed) {
  const DigestCase &c = GetParam();
  QJsonObject item = file_item();
  // Undefined leaves the key out, while Null is inserted as a real JSON null, so the two reach
  // from_dict as different input.
  if (!c.digest.isUndefined()) {
    item.insert("digest", c.digest);
  }
  if (!c.digest_algorithm.isUndefined()) {
    item.insert("digestAlgorithm", c.digest_algorithm);
  }
  const RemoteFileInfo info = RemoteFileInfo::from_dict(item);
  // These two must be ASSERT: the lines below dereference the optionals, which is undefined when
  // they are empty.
  ASSERT_TRUE(info.digest.has_value());
  ASSERT_TRUE(info.digest_algorithm.has_value());
  EXPECT_EQ(*info.digest, c.expected_digest);
  // QString treats null and empty as equal, so the comparison above cannot tell them apart and
  // this needs its own check.
  EXPECT_FALSE(info.digest->isNull()) << "an absent digest is empty text, not null";
  EXPECT_EQ(*info.digest_algorithm, c.expected_algorithm);
}

// A given name is normalised and wins over the length: "SHA-256" becomes "sha256" although "0123"
// is far too short for one. Without a name, 32 hexadecimal digits give md5, 40 give sha1 and 64
// give sha256, in either case of letters. The "-1" and "zz" rows are also 32 characters long, so
// they fail on their characters and not on their length. A failed guess leaves the algorithm empty
// but keeps the digest.
INSTANTIATE_TEST_SUITE_P(
    Cases, DigestOfFile,
    testing::Values(DigestCase{"sha256_named", "0123", "SHA-256", "0123", "sha256"},
                    DigestCase{"md5_upper", "d41d8cd98f00b204e9800998ecf8427e", "MD5",
                               "d41d8cd98f00b204e9800998ecf8427e", "md5"},
                    DigestCase{"guess_md5", "d41d8cd98f00b204e9800998ecf8427e", QJsonValue::Undefined,
                               "d41d8cd98f00b204e9800998ecf8427e", "md5"},
                    DigestCase{"guess_sha1", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
                               QJsonValue::Undefined, "da39a3ee5e6b4b0d3255bfef95601890afd80709", "sha1"},
                    DigestCase{"guess_sha256",
                               "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
                               QJsonValue::Undefined,
                               "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855", "sha256"},
                    DigestCase{"guess_null_algorithm", "d41d8cd98f00b204e9800998ecf8427e", QJsonValue::Null,
                               "d41d8cd98f00b204e9800998ecf8427e", "md5"},
                    DigestCase{"guess_fails_async", "d41d8cd98f00b204e9800998ecf842-1", QJsonValue::Undefined,
                               "d41d8cd98f00b204e9800998ecf842-1", ""},
                    DigestCase{"guess_fails_not_hex", "zz1d8cd98f00b204e9800998ecf8427e",
                               QJsonValue::Undefined, "zz1d8cd98f00b204e9800998ecf8427e", ""},
                    DigestCase{"guess_fails_length", "abc", QJsonValue::Undefined, "abc", ""},
                    DigestCase{"no_digest", QJsonValue::Undefined, QJsonValue::Undefined, "", ""},
                    DigestCase{"null_digest", QJsonValue::Null, QJsonValue::Undefined, "", ""}),
    [](const testing::TestParamInfo<DigestCase> &info) { return std::string(info.param.label); });

// The item still carries the download URL and update permission of file_item, plus a digest.
// Setting "folder" alone must make from_dict drop them all, while the permissions that apply to
// folders come through.
TEST(RemoteFileInfo, FolderIgnoresFileOnlyKeys) {
  QJsonObject item = file_item();
  item.insert("folder", true);
  item.insert("digest", "d41d8cd98f00b204e9800998ecf8427e");
  item.insert("digestAlgorithm", "md5");
  const RemoteFileInfo info = RemoteFileInfo::from_dict(item);
  EXPECT_TRUE(info.folderish);
  EXPECT_FALSE(info.digest.has_value());
  EXPECT_FALSE(info.digest_algorithm.has_value());
  EXPECT_FALSE(info.download_url.has_value());
  EXPECT_FALSE(info.can_update);
  EXPECT_TRUE(info.can_create_child);
  EXPECT_TRUE(info.can_scroll_descendants);
  EXPECT_TRUE(info.can_rename);
  EXPECT_TRUE(info.can_delete);
}

// The counterpart for files: canCreateChild and canScrollDescendants are true in the JSON, yet
// read as false because the item is not a folder.
TEST(RemoteFileInfo, FileNeverCreatesChildrenOrScrolls) {
  const RemoteFileInfo info = RemoteFileInfo::from_dict(file_item());
  EXPECT_FALSE(info.folderish);
  EXPECT_TRUE(info.can_update);
  EXPECT_FALSE(info.can_create_child);
  EXPECT_FALSE(info.can_scroll_descendants);
  EXPECT_EQ(info.download_url, QString("nxfile/default/1/blobholder:0/a.txt"));
  EXPECT_EQ(info.last_contributor, QString("bob"));
}

// Holds just the four mandatory keys. Absent permissions read as false, an absent "folder" makes
// the item a file, and the optional fields stay without a value.
TEST(RemoteFileInfo, PermissionsDefaultToFalse) {
  const RemoteFileInfo info =
      RemoteFileInfo::from_dict(json(R"({"id": "1", "parentId": "0", "path": "/0/1", "name": "n"})"));
  EXPECT_FALSE(info.can_rename);
  EXPECT_FALSE(info.can_delete);
  EXPECT_FALSE(info.can_update);
  EXPECT_FALSE(info.folderish);
  EXPECT_FALSE(info.last_contributor.has_value());
  EXPECT_FALSE(info.download_url.has_value());
  EXPECT_FALSE(info.last_modification_time.has_value());
  EXPECT_FALSE(info.lock_owner.has_value());
}

TEST(RemoteFileInfo, NameIsNormalisedToNfc) {
  QJsonObject item = file_item();
  // A hexadecimal escape takes in every hexadecimal digit that follows it. Here 't' and '.' end
  // the escapes; a letter from a to f in their place would change the bytes.
  item.insert("name", QString::fromUtf8("e\xcc\x81t\xc3\xa9.txt")); // "e" + combining acute
  const RemoteFileInfo info = RemoteFileInfo::from_dict(item);
  // The decomposed first letter is now the two bytes c3 a9, the same as the second one, which was
  // composed from the start.
  EXPECT_EQ(info.name, QString::fromUtf8("\xc3\xa9t\xc3\xa9.txt"));
}

// The date is kept as raw JSON text, so that a quoted number, a fraction or a huge value goes
// through the parser as it would in a server reply.
struct DateCase {
  const char *label;
  const char *json_value;
  std::optional<qint64> expected_seconds;
  friend void PrintTo(const DateCase &c, std::ostream *os) { *os << c.label; }
};

class MillisecondDates : public testing::TestWithParam<DateCase> {};

TEST_P(MillisecondDates, IntegersOnlyRoundedDown) {
  const DateCase &c = GetParam();
  // The same value is placed under both date keys. The chain starts with a QByteArray so that +
  // joins text; two plain literals could not be added.
  const QByteArray text =
      QByteArray(R"({"id": "1", "parentId": "0", "path": "/0/1", "name": "n", "lastModificationDate": )") +
      c.json_value + R"(, "creationDate": )" + c.json_value + "}";
  const RemoteFileInfo info = RemoteFileInfo::from_dict(json(text.constData()));
  // Presence must agree in both directions. Past these two lines, a case that expects a date may
  // dereference both optionals.
  ASSERT_EQ(info.last_modification_time.has_value(), c.expected_seconds.has_value());
  ASSERT_EQ(info.creation_time.has_value(), c.expected_seconds.has_value());
  if (c.expected_seconds) {
    EXPECT_EQ(info.last_modification_time->toSecsSinceEpoch(), *c.expected_seconds);
    EXPECT_EQ(info.last_modification_time->timeSpec(), Qt::LocalTime);
    // Shows that the fraction is really gone from the stored time, and not just hidden by the
    // conversion to seconds above.
    EXPECT_EQ(info.last_modification_time->time().msec(), 0);
    EXPECT_EQ(*info.creation_time, *info.last_modification_time);
  }
}

// 1600000000999 ms loses its 999 ms. For -1 ms the result is second -1, where plain integer
// division would give 0. Zero is a valid date, not a missing one. 9000000000000000000 still fits a
// 64-bit integer but not the range of dates, while 1e30 does not even fit the integer. Text,
// fractions, null and booleans give no date.
INSTANTIATE_TEST_SUITE_P(
    Cases, MillisecondDates,
    testing::Values(DateCase{"millis", "1600000000999", 1600000000},
                    DateCase{"exact", "1600000000000", 1600000000}, DateCase{"epoch", "0", 0},
                    DateCase{"before_epoch_rounds_down", "-1", -1},
                    DateCase{"text", "\"1600000000999\"", std::nullopt},
                    DateCase{"float", "1600000000999.5", std::nullopt},
                    DateCase{"null", "null", std::nullopt}, DateCase{"bool", "true", std::nullopt},
                    DateCase{"out_of_range", "9000000000000000000", std::nullopt},
                    DateCase{"beyond_integers", "1e30", std::nullopt}),
    [](const testing::TestParamInfo<DateCase> &info) { return std::string(info.param.label); });

// A page of items mostly repeats a few seconds: times met again, and times that come back after
// others, each still give their own local time.
TEST(RemoteFileInfo, RepeatedAndInterleavedTimesEachGiveTheirOwn) {
  const qint64 base = 1600000000;
  const qint64 seconds[] = {base, base + 64, base, base + 128, base - 64, base + 1, base + 64, base};
  for (const qint64 second : seconds) {
    QJsonObject item = file_item();
    item.insert("lastModificationDate", second * 1000 + 999);
    item.insert("creationDate", (second + 64) * 1000);
    const RemoteFileInfo info = RemoteFileInfo::from_dict(item);
    ASSERT_TRUE(info.last_modification_time && info.creation_time);
    EXPECT_EQ(*info.last_modification_time, QDateTime::fromSecsSinceEpoch(second, Qt::LocalTime));
    EXPECT_EQ(info.last_modification_time->toSecsSinceEpoch(), second);
    EXPECT_EQ(info.last_modification_time->timeSpec(), Qt::LocalTime);
    EXPECT_EQ(info.creation_time->toSecsSinceEpoch(), second + 64);
  }
}

// One item is read three times, as insert replaces the value under an existing key. The lock time
// follows the same rule as the other dates, so its 999 ms are dropped. An empty object and a null
// both mean not locked.
TEST(RemoteFileInfo, LockInfoOnlyWhenPresentAndNotEmpty) {
  QJsonObject item = file_item();
  item.insert("lockInfo", json(R"({"owner": "alice", "created": 1600000000999})"));
  RemoteFileInfo info = RemoteFileInfo::from_dict(item);
  EXPECT_EQ(info.lock_owner, QString("alice"));
  ASSERT_TRUE(info.lock_created.has_value());
  EXPECT_EQ(info.lock_created->toSecsSinceEpoch(), 1600000000);

  item.insert("lockInfo", QJsonObject());
  info = RemoteFileInfo::from_dict(item);
  EXPECT_FALSE(info.lock_owner.has_value());
  EXPECT_FALSE(info.lock_created.has_value());

  item.insert("lockInfo", QJsonValue::Null);
  info = RemoteFileInfo::from_dict(item);
  EXPECT_FALSE(info.lock_owner.has_value());
}

// The item is a QJsonValue and not an object, so that arrays, texts and null can be passed as
// well.
struct MissingCase {
  const char *label;
  QJsonValue item;
  friend void PrintTo(const MissingCase &c, std::ostream *os) { *os << c.label; }
};

class MissingMandatory : public testing::TestWithParam<MissingCase> {};

TEST_P(MissingMandatory, RaisesWithTheItem) {
  const QJsonValue &item = GetParam().item;
  try {
    RemoteFileInfo::from_dict(item);
    // FAIL records the failure and returns; it throws nothing, so the handler below cannot swallow
    // it.
    FAIL() << "no error for " << GetParam().label;
  } catch (const TessalError &error) {
    EXPECT_TRUE(error.message().startsWith("This item is missing mandatory information: ")) << error.what();
  }
}

namespace {
// Removing a key that is not there does nothing. A misspelt key would leave the item complete, and
// its case would then fail with "no error".
QJsonObject without(const char *key) {
  QJsonObject item = file_item();
  item.remove(key);
  return item;
}
// Keeps the key but gives it a null, to show that a mandatory key must hold a value and not merely
// exist.
QJsonObject with_null(const char *key) {
  QJsonObject item = file_item();
  item.insert(key, QJsonValue::Null);
  return item;
}
} // namespace

// The first four rows each lack one mandatory key, the fifth has it as null, and the last three
// are not objects at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, MissingMandatory,
    testing::Values(MissingCase{"no_parentId", without("parentId")}, MissingCase{"no_id", without("id")},
                    MissingCase{"no_path", without("path")}, MissingCase{"no_name", without("name")},
                    MissingCase{"null_id", with_null("id")}, MissingCase{"array", QJsonArray{1, 2}},
                    MissingCase{"text", QJsonValue("fs#1")}, MissingCase{"null", QJsonValue::Null}),
    [](const testing::TestParamInfo<MissingCase> &info) { return std::string(info.param.label); });

TEST(RemoteFileInfo, ErrorMessageHoldsTheItem) {
  try {
    RemoteFileInfo::from_dict(without("parentId"));
    FAIL();
  } catch (const TessalError &error) {
    // The item is written as compact JSON, with no space after the colon, unlike the source text
    // in file_item.
    EXPECT_TRUE(error.message().contains("\"id\":\"fs#1\"")) << error.what();
    // The message shows the item as received and does not name the key that is missing.
    EXPECT_FALSE(error.message().contains("parentId")) << error.what();
  }
  try {
    RemoteFileInfo::from_dict(QJsonValue("fs#1"));
    FAIL();
  } catch (const TessalError &error) {
    // A bare text keeps its JSON quotes in the message.
    EXPECT_EQ(error.message(), "This item is missing mandatory information: \"fs#1\"");
  }
}
