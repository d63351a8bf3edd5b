/*
 * Checks digests of local files, the classification of digests sent by a server, and the stamps
 * that tell whether a file has changed. The digest is compared with QCryptographicHash over the
 * same bytes, and the callback is counted because callers rely on it to interrupt a long
 * computation. A stamp taken just after a write is not settled, so the stamp test compares later
 * states only with one that is. All files are made in temporary folders.
 */
#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>

#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/utils_digest.h"
#include "qt_printers.h"

using namespace ovtessal;
using namespace ovtessal::utils;

TEST(Digest, ComputesInBlocksAndCallsBackBeforeEachRead) {
  QTemporaryDir dir;
  const QString path = dir.filePath("file");
  // Two and a half blocks.
  QByteArray content(static_cast<int>(FILE_BUFFER_SIZE * 5 / 2), '\0');
  // The values repeat every 251 bytes, so blocks of a power-of-two size differ from one another,
  // and skipping, repeating or swapping one changes the digest.
  for (int i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i * 31 % 251);
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
  }
  // "SHA-512" is there to show that capitals and a dash in the name are accepted.
  const struct {
    const char *name;
    QCryptographicHash::Algorithm algorithm;
  } cases[] = {{"md5", QCryptographicHash::Md5},
               {"sha1", QCryptographicHash::Sha1},
               {"sha256", QCryptographicHash::Sha256},
               {"SHA-512", QCryptographicHash::Sha512}};
  for (const auto &c : cases) {
    int calls = 0;
    const QString digest = compute_digest(path, c.name, [&](const QString &p) {
      EXPECT_EQ(p, path);
      ++calls;
    });
    EXPECT_EQ(digest, QString(QCryptographicHash::hash(content, c.algorithm).toHex())) << c.name;
    EXPECT_EQ(calls, 4) << c.name; // three reads with data, one at the end of the file
  }
}

TEST(Digest, UnreadableFilesAndBadAlgorithms) {
  QTemporaryDir dir;
  // A file that cannot be read gives this marker text in place of an exception.
  EXPECT_EQ(compute_digest(dir.filePath("missing"), "md5"), QString("TO_COMPUTE"));
  EXPECT_EQ(compute_digest(dir.path(), "md5"), QString("TO_COMPUTE")); // a folder cannot be read
  try {
    // The file is missing as well, so getting UnknownDigest shows that the algorithm is checked
    // before the file is opened.
    compute_digest(dir.filePath("missing"), "crc-99");
    ADD_FAILURE() << "an unknown algorithm was accepted";
  } catch (const UnknownDigest &error) {
    EXPECT_EQ(error.digest, QString("crc-99"));
  }
  // What the callback raises goes through (the caller aborts a digest that way).
  const QString path = dir.filePath("empty");
  // The temporary QFile creates an empty file and closes it at the end of the statement.
  QFile(path).open(QIODevice::WriteOnly);
  EXPECT_EQ(compute_digest(path, "md5"), QString("d41d8cd98f00b204e9800998ecf8427e"));
  // Even an empty file calls the callback once, before the read that finds its end, so the
  // exception is reached.
  EXPECT_THROW(compute_digest(path, "md5", [](const QString &) { throw std::runtime_error("stop"); }),
               std::runtime_error);
}

TEST(Digest, StatusOfRemoteDigests) {
  // A digest is OK when it consists of 32, 40 or 64 hex digits in either case. "abc123" has hex
  // digits but no such length, and the last entry has the length but starts with letters that are
  // not hex.
  const struct {
    const char *digest;
    DigestStatus status;
  } cases[] = {
      {"", DigestStatus::REMOTE_HASH_EMPTY},
      {"0123456789abcdef0123456789abcdef-2", DigestStatus::REMOTE_HASH_ASYNC},
      {"d41d8cd98f00b204e9800998ecf8427e", DigestStatus::OK},
      {"D41D8CD98F00B204E9800998ECF8427E", DigestStatus::OK},
      {"da39a3ee5e6b4b0d3255bfef95601890afd80709", DigestStatus::OK},
      {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", DigestStatus::OK},
      {"abc123", DigestStatus::REMOTE_HASH_EXOTIC},
      {"zz1d8cd98f00b204e9800998ecf8427e", DigestStatus::REMOTE_HASH_EXOTIC},
  };
  for (const auto &c : cases)
    EXPECT_EQ(digest_status(c.digest), c.status) << c.digest;
}

TEST(FileStamp, AnyChangeToASettledFileGivesAnotherStamp) {
  QTemporaryDir dir;
  const QString path = dir.filePath("file");
  // ASSERT_TRUE returns only from this lambda, which therefore must return void; the test itself
  // goes on.
  auto write = [&](const QByteArray &content, QIODevice::OpenMode mode) {
    QFile file(path);
    ASSERT_TRUE(file.open(mode));
    file.write(content);
  };
  write("original", QIODevice::WriteOnly);
  // Just written: the next change could still carry the same times.
  const std::optional<FileStamp> fresh = file_stamp(path);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(fresh->settled);

  const struct {
    const char *name;
    std::function<void()> change;
  } cases[] = {
      {"rewritten, same size", [&] { write("ORIGINAL", QIODevice::WriteOnly | QIODevice::Truncate); }},
      {"appended", [&] { write("+", QIODevice::Append); }},
      {"permissions", [&] { QFile::setPermissions(path, QFile::ReadOwner); }},
      {"replaced",
       [&] {
         write("original", QIODevice::WriteOnly);
         QFile::remove(path + ".new");
         QFile::copy(path, path + ".new");
         QFile::remove(path);
         QFile::rename(path + ".new", path);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one file and each starts from what the last one left. The permissions case
    // makes it read-only, so write access is restored here before the next case opens it.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    // With 3000 given, the stamp must come back settled, which the plain call straight after a
    // write did not. Only a settled stamp is a fair base for comparison.
    const std::optional<FileStamp> before = file_stamp(path, 3000);
    ASSERT_TRUE(before.has_value());
    ASSERT_TRUE(before->settled);
    // A second stamp of the untouched file has to match, otherwise stamps that always differ would
    // pass the check after the change.
    const std::optional<FileStamp> again = file_stamp(path);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->same_file_state(*before));
    c.change();
    const std::optional<FileStamp> after = file_stamp(path);
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->same_file_state(*before));
  }
  QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
  EXPECT_FALSE(file_stamp(dir.path()).has_value());
  EXPECT_FALSE(file_stamp(dir.filePath("missing")).has_value());
}
