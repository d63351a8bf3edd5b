// Server documents of the REST API, their blobs and the allowed sub-types of a folder.
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/objects_remote.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace ovtessal;

namespace {

QJsonObject json(const char *text) {
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(text), &error);
  EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
  return doc.object();
}

QJsonObject document() {
  return json(R"({
    "root": "root-uid", "repository": "default", "uid": "2f1f8a3c-0000-4000-8000-00000000abcd",
    "path": "/default-domain/workspaces/ws/report", "type": "File", "state": "project",
    "facets": ["Versionable", "Commentable"], "lastModified": "2020-09-13T12:26:40.999Z",
    "lockOwner": "alice", "lockCreated": "2020-09-13T12:00:00.000+02:00",
    "contextParameters": {"permissions": ["Read", "Write"]},
    "properties": {
      "dc:title": "Report", "dc:lastContributor": "bob",
      "uid:major_version": 1, "uid:minor_version": 3,
      "file:content": {"name": "report.pdf", "digest": "d41d8cd98f00b204e9800998ecf8427e",
                       "digestAlgorithm": "MD5", "length": "42", "mime-type": "application/pdf",
                       "data": "http://127.0.0.1/blob"},
      "files:files": [{"file": {"name": "first.txt", "digest": "da39a3ee5e6b4b0d3255bfef95601890afd80709",
                                "length": 7}}],
      "foo:baz": [[{"file": {"name": "deep.bin"}}]],
      "foo:empty": {"file": null}
    }})");
}

} // namespace

TEST(OrvaneDocumentInfo, FieldsFromTheDocument) {
  const OrvaneDocumentInfo info = OrvaneDocumentInfo::from_dict(document(), QString("parent-uid"));
  EXPECT_EQ(info.root, "root-uid");
  EXPECT_EQ(info.name, "Report");
  EXPECT_EQ(info.uid, "2f1f8a3c-0000-4000-8000-00000000abcd");
  EXPECT_EQ(info.parent_uid, QString("parent-uid"));
  EXPECT_FALSE(info.folderish);
  EXPECT_EQ(info.last_modification_time.toMSecsSinceEpoch(), 1600000000999);
  EXPECT_EQ(info.last_contributor, "bob");
  EXPECT_EQ(info.doc_type, QString("File"));
  EXPECT_EQ(info.version, QString("1.3"));
  EXPECT_EQ(info.state, QString("project"));
  EXPECT_FALSE(info.is_trashed);
  EXPECT_FALSE(info.is_proxy);
  EXPECT_FALSE(info.is_version);
  EXPECT_EQ(info.lock_owner, QString("alice"));
  ASSERT_TRUE(info.lock_created.has_value());
  EXPECT_EQ(info.lock_created->toSecsSinceEpoch(), 1599991200);
  EXPECT_EQ(info.permissions, QStringList({"Read", "Write"}));
  EXPECT_EQ(info.properties.value("dc:title").toString(), "Report");
}

TEST(OrvaneDocumentInfo, DefaultsForOptionalKeys) {
  QJsonObject doc = document();
  for (const char *key : {"repository", "type", "state", "lockOwner", "lockCreated", "contextParameters"}) {
    doc.remove(key);
  }
  QJsonObject props = doc.value("properties").toObject();
  props.remove("uid:minor_version");
  props.remove("dc:lastContributor");
  doc.insert("properties", props);
  doc.insert("facets", QJsonArray{"Folderish"});

  const OrvaneDocumentInfo info = OrvaneDocumentInfo::from_dict(doc);
  EXPECT_TRUE(info.folderish);
  EXPECT_EQ(info.repository, "default");
  EXPECT_FALSE(info.parent_uid.has_value());
  EXPECT_FALSE(info.doc_type.has_value());
  EXPECT_FALSE(info.version.has_value()) << "only one of the two version numbers";
  EXPECT_FALSE(info.state.has_value());
  EXPECT_FALSE(info.lock_owner.has_value());
  EXPECT_FALSE(info.lock_created.has_value());
  EXPECT_FALSE(info.permissions.has_value());
  EXPECT_EQ(info.last_contributor, "");
}

TEST(OrvaneDocumentInfo, NameIsNormalisedToNfc) {
  QJsonObject doc = document();
  QJsonObject props = doc.value("properties").toObject();
  props.insert("dc:title", QString::fromUtf8("Cafe\xcc\x81"));
  doc.insert("properties", props);
  EXPECT_EQ(OrvaneDocumentInfo::from_dict(doc).name, QString::fromUtf8("Caf\xc3\xa9"));
}

struct TrashCase {
  const char *label;
  QJsonValue is_trashed; // Undefined: absent
  QJsonValue state;      // Undefined: absent
  bool expected;
  friend void PrintTo(const TrashCase &c, std::ostream *os) { *os << c.label; }
};

class Trashed : public testing::TestWithParam<TrashCase> {};

TEST_P(Trashed, FlagOrDeletedState) {
  const TrashCase &c = GetParam();
  QJsonObject doc = document();
  doc.remove("state");
  if (!c.is_trashed.isUndefined()) {
    doc.insert("isTrashed", c.is_trashed);
  }
  if (!c.state.isUndefined()) {
    doc.insert("state", c.state);
  }
  EXPECT_EQ(OrvaneDocumentInfo::from_dict(doc).is_trashed, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Trashed,
    testing::Values(TrashCase{"absent_deleted", QJsonValue::Undefined, "deleted", true},
                    TrashCase{"absent_project", QJsonValue::Undefined, "project", false},
                    TrashCase{"absent_no_state", QJsonValue::Undefined, QJsonValue::Undefined, false},
                    TrashCase{"false_wins_over_deleted", false, "deleted", false},
                    TrashCase{"true_wins_over_project", true, "project", true}),
    [](const testing::TestParamInfo<TrashCase> &info) { return std::string(info.param.label); });

class DocumentMissing : public testing::TestWithParam<const char *> {};

TEST_P(DocumentMissing, RaisesWithTheDocument) {
  const QString key = GetParam();
  QJsonObject doc = document();
  if (key.startsWith("properties/")) {
    QJsonObject props = doc.value("properties").toObject();
    props.remove(key.mid(11));
    doc.insert("properties", props);
  } else if (key == "bad_date") {
    doc.insert("lastModified", "yesterday");
  } else {
    doc.remove(key);
  }
  try {
    OrvaneDocumentInfo::from_dict(doc);
    FAIL() << "no error without " << GetParam();
  } catch (const TessalError &error) {
    EXPECT_TRUE(error.message().startsWith("This document is missing mandatory information: {"))
        << error.what();
    EXPECT_EQ(error.message().contains("2f1f8a3c-0000-4000-8000-00000000abcd"), key != "uid") << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DocumentMissing,
                         testing::Values("root", "uid", "path", "facets", "lastModified", "properties",
                                         "properties/dc:title", "bad_date"),
                         [](const testing::TestParamInfo<const char *> &info) {
                           std::string name = info.param;
                           for (char &c : name) {
                             if (!isalnum(static_cast<unsigned char>(c))) {
                               c = '_';
                             }
                           }
                           return name;
                         });

struct BlobCase {
  const char *xpath;
  const char *expected_name; // nullptr: no blob
  friend void PrintTo(const BlobCase &c, std::ostream *os) { *os << c.xpath; }
};

class BlobAtPath : public testing::TestWithParam<BlobCase> {};

TEST_P(BlobAtPath, FollowsKeysAndIndexes) {
  const BlobCase &c = GetParam();
  const std::optional<Blob> blob = OrvaneDocumentInfo::from_dict(document()).get_blob(c.xpath);
  if (c.expected_name == nullptr) {
    EXPECT_FALSE(blob.has_value()) << blob->name.toStdString();
  } else {
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(blob->name, c.expected_name);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlobAtPath,
    testing::Values(BlobCase{"file:content", "report.pdf"}, BlobCase{"files:files/0/file", "first.txt"},
                    BlobCase{"foo:baz/0/0/file", "deep.bin"}, BlobCase{"files:files/1/file", nullptr},
                    BlobCase{"files:files/x/file", nullptr}, BlobCase{"files:files/0/other", nullptr},
                    BlobCase{"foo:empty/file", nullptr}, BlobCase{"dc:title", nullptr},
                    BlobCase{"missing:prop", nullptr}, BlobCase{"note:note", nullptr}));

TEST(Blob, FromBlobObject) {
  const OrvaneDocumentInfo info = OrvaneDocumentInfo::from_dict(document());
  const Blob content = *info.get_blob("file:content");
  EXPECT_EQ(content.digest, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(content.digest_algorithm, "md5");
  EXPECT_EQ(content.size, 42);
  EXPECT_EQ(content.mimetype, "application/pdf");
  EXPECT_EQ(content.data, "http://127.0.0.1/blob");

  const Blob attachment = *info.get_blob("files:files/0/file");
  EXPECT_EQ(attachment.digest_algorithm, "sha1") << "guessed from the digest";
  EXPECT_EQ(attachment.size, 7);
  EXPECT_EQ(attachment.mimetype, "");
  EXPECT_EQ(attachment.data, "");

  const Blob bare = Blob::from_dict(json(R"({"name": "x"})"));
  EXPECT_EQ(bare.size, 0);
  EXPECT_EQ(bare.digest, "");
  EXPECT_EQ(bare.digest_algorithm, "");

  EXPECT_THROW(Blob::from_dict(json(R"({"digest": "abc"})")), TessalError);
}

struct NoteCase {
  const char *label;
  QString note;
  std::optional<qint64> length; // nothing: no blob
  const char *md5;
  friend void PrintTo(const NoteCase &c, std::ostream *os) { *os << c.label; }
};

class NoteBlob : public testing::TestWithParam<NoteCase> {};

TEST_P(NoteBlob, MadeFromTheNoteText) {
  const NoteCase &c = GetParam();
  QJsonObject doc = document();
  doc.insert("type", "Note");
  QJsonObject props = doc.value("properties").toObject();
  props.insert("note:note", c.note);
  props.insert("note:mime_type", "text/html");
  doc.insert("properties", props);
  const std::optional<Blob> blob = OrvaneDocumentInfo::from_dict(doc).get_blob("note:note");
  ASSERT_EQ(blob.has_value(), c.length.has_value());
  if (!blob) {
    return;
  }
  EXPECT_EQ(blob->name, "Report");
  EXPECT_EQ(blob->size, *c.length);
  EXPECT_EQ(blob->digest, c.md5);
  EXPECT_EQ(blob->digest_algorithm, "md5");
  EXPECT_EQ(blob->mimetype, "text/html");
  EXPECT_EQ(blob->data, c.note);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoteBlob,
    testing::Values(NoteCase{"empty", QString(""), std::nullopt, ""},
                    // "é": two UTF-8 bytes (c3 a9), one character.
                    NoteCase{"accent", QString::fromUtf8("\xc3\xa9"), 1, "66ddcd97cfdeabb2f6fb8a999b4bc76f"},
                    // A character outside the basic plane counts once, though it takes two UTF-16 units.
                    NoteCase{"emoji", QString::fromUtf8("a\xf0\x9f\x98\x80"), 2,
                             "d410b0c850c50ccef2f930307e4642cd"}),
    [](const testing::TestParamInfo<NoteCase> &info) { return std::string(info.param.label); });

TEST(NoteBlob, OnlyForNoteDocuments) {
  QJsonObject doc = document();
  QJsonObject props = doc.value("properties").toObject();
  props.insert("note:note", "text");
  doc.insert("properties", props);
  // A "File" document: "note:note" is an ordinary property, a text, so no blob.
  EXPECT_FALSE(OrvaneDocumentInfo::from_dict(doc).get_blob("note:note").has_value());
}

namespace {
QJsonObject enricher_doc() {
  return json(R"({"uid": "f-uid", "path": "/ws/folder", "properties": {"dc:title": "Folder"},
    "contextParameters": {"subtypes": [
      {"type": "Folder", "facets": ["Folderish"]},
      {"type": "OrderedFolder", "facets": ["Folderish", "Orderable"]},
      {"type": "Hidden", "facets": ["Folderish", "HiddenInCreation"]},
      {"type": "File", "facets": ["Downloadable"]},
      {"type": "Note", "facets": []},
      {"type": "HiddenFile", "facets": ["HiddenInCreation"]}]}})");
}
} // namespace

TEST(SubTypeEnricher, KeepsVisibleTypesOfTheAskedKind) {
  const SubTypeEnricher folders = SubTypeEnricher::from_dict(enricher_doc(), true);
  EXPECT_EQ(folders.uid, "f-uid");
  EXPECT_EQ(folders.path, "/ws/folder");
  EXPECT_EQ(folders.properties.value("dc:title").toString(), "Folder");
  EXPECT_EQ(folders.facets, QStringList({"Folder", "OrderedFolder"}));

  const SubTypeEnricher files = SubTypeEnricher::from_dict(enricher_doc(), false);
  EXPECT_EQ(files.facets, QStringList({"File", "Note"}));
}

TEST(SubTypeEnricher, MissingKeysRaise) {
  for (const char *key : {"uid", "path", "properties", "contextParameters"}) {
    QJsonObject doc = enricher_doc();
    doc.remove(key);
    try {
      SubTypeEnricher::from_dict(doc, true);
      FAIL() << "no error without " << key;
    } catch (const TessalError &error) {
      EXPECT_TRUE(error.message().startsWith("This Doctype is missing mandatory information: {"))
          << error.what();
    }
  }
}
