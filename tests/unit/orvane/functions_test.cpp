// Version comparison, digest recognition and hashing, MIME guesses.
#include "orvane/digest.h"
#include "orvane/mimetype.h"
#include "orvane/version.h"

#include <QMimeDatabase>
#include <gtest/gtest.h>

namespace {

struct VersionCase {
  const char *older;
  const char *newer;
};

TEST(Version, StrictOrderTable) {
  const VersionCase cases[] = {
      {"4.1.9", "4.2.0"},
      {"4.2.0", "4.10.0"},
      {"5.2.1", "5.4.0"},
      {"5.4", "5.4.1"},
      {"5.3.0b1", "5.3.0"},
      {"5.3.0a1", "5.3.0b1"},
      {"5.3.0b1", "5.3.0b2"},
      {"5.3.0rc1", "5.3.0"},
      {"5.3.0b9", "5.3.0rc1"},
      {"5.3.0.dev1", "5.3.0a1"},
      {"10.3-SNAPSHOT", "10.3"},
      {"10.3", "10.3-HF01-SNAPSHOT"},
      {"10.3-HF01-SNAPSHOT", "10.3-HF01"},
      {"10.10-HF9", "10.10-HF55"},
      {"10.10-HF55", "10.11"},
      {"11.1-I20190101_0121", "11.1"},
      {"9.10", "10.1"},
      {"not a version", "0.0.1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.older) + " < " + c.newer);
    EXPECT_TRUE(orvane::version_lt(c.older, c.newer));
    EXPECT_FALSE(orvane::version_lt(c.newer, c.older));
    EXPECT_TRUE(orvane::version_le(c.older, c.newer));
    EXPECT_FALSE(orvane::version_le(c.newer, c.older));
  }
}

TEST(Version, EqualVersionsTable) {
  const VersionCase cases[] = {{"5.4.0", "5.4.0"},
                               {"5.4", "5.4.0"},
                               {"5.4.0", "5.4.0.0"},
                               {"10.3-snapshot", "10.3-SNAPSHOT"},
                               {"v1.2", "1.2"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.older) + " == " + c.newer);
    EXPECT_FALSE(orvane::version_lt(c.older, c.newer));
    EXPECT_FALSE(orvane::version_lt(c.newer, c.older));
    EXPECT_TRUE(orvane::version_le(c.older, c.newer));
    EXPECT_TRUE(orvane::version_le(c.newer, c.older));
  }
}

TEST(Digest, AlgorithmRecognisedByForm) {
  const struct {
    QString digest;
    std::optional<QString> algorithm;
  } cases[] = {
      {"d41d8cd98f00b204e9800998ecf8427e", QString("md5")},
      {"D41D8CD98F00B204E9800998ECF8427E", QString("md5")},
      {"da39a3ee5e6b4b0d3255bfef95601890afd80709", QString("sha1")},
      {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", QString("sha256")},
      {QString(56, 'a'), QString("sha224")},
      {QString(96, 'b'), QString("sha384")},
      {QString(128, 'c'), QString("sha512")},
      {"", std::nullopt},
      {"d41d8cd98f00b204e9800998ecf8427", std::nullopt},  // 31 digits
      {"g41d8cd98f00b204e9800998ecf8427e", std::nullopt}, // not hexadecimal
      {"d41d8cd98f00b204-9800998ecf8427e", std::nullopt}, // still being computed
      {"notInBinaryStore", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.digest.toStdString());
    EXPECT_EQ(orvane::get_digest_algorithm(c.digest), c.algorithm);
  }
}

TEST(Digest, HashesKnownVectors) {
  const struct {
    const char *name;
    QByteArray data;
    const char *expected;
  } cases[] = {
      {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"MD5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"SHA-256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha224", "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {"sha384", "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {"sha512", "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4"
       "423643c"
       "e80e2a9ac94fa54ca49f"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto hash = orvane::get_digest_hash(c.name);
    ASSERT_NE(hash, nullptr);
    // Fed in two pieces to exercise the incremental form.
    hash->update(c.data.left(1));
    hash->update(c.data.mid(1));
    EXPECT_EQ(hash->hexdigest(), c.expected);
    EXPECT_EQ(orvane::get_digest_algorithm(hash->hexdigest()), hash->name());
  }
}

TEST(Digest, UnknownAlgorithmGivesNothing) {
  for (const char *name : {"", "crc32", "sha3", "md4x"})
    EXPECT_EQ(orvane::get_digest_hash(name), nullptr) << name;
}

TEST(Mimetype, GuessedFromNameTable) {
  const struct {
    const char *name;
    const char *type;
  } cases[] = {
      {"report.pdf", "application/pdf"},
      {"REPORT.PDF", "application/pdf"},
      {"photo.jpg", "image/jpeg"},
      {"notes.txt", "text/plain"},
      {"/some/dir/page.html", "text/html"},
      {"sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"archive.tar.gz", "application/x-compressed-tar"},
      {"no_extension", "application/octet-stream"},
      {"weird.zzqqxx", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(orvane::guess_mimetype(c.name), c.type) << c.name;
}

TEST(Mimetype, NamesSharingAnEndingKeepTheirOwnTypes) {
  // Types are remembered by the name's ending; each name here follows one with the same ending
  // whose type differs because of the rest of the name or the case.
  const char *names[] = {"notes.txt", "README.txt",   "readme.TXT", "CMakeLists.txt", "a.txt~",  "b.c",
                         "b.C",       "page.1",       "page.x.1",   "makefile",       "Makefile", "x",
                         "lib.so.1",  "archive.tar.gz", "other.gz", "report.PDF",     "photo.JPG"};
  const QMimeDatabase db;
  for (int pass = 0; pass < 2; ++pass) {
    for (const char *name : names) {
      const QMimeType type = db.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
      const QString expected = type.isDefault() ? QStringLiteral("application/octet-stream") : type.name();
      EXPECT_EQ(orvane::guess_mimetype(name).toStdString(), expected.toStdString()) << name << " pass " << pass;
    }
  }
}

} // namespace
