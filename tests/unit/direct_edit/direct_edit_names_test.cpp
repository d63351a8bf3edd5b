// The names Direct Edit builds from what a link or the server gives: they stay one safe component
// inside the Direct Edit folder, whatever comes in.
#include "ovtessal/direct_edit/direct_edit.h"

#include <gtest/gtest.h>

namespace ovtessal {
namespace {

TEST(DirectEditNames, ServerFileNamesBecomeOneSafeName) {
  // "e" followed by the combining accent U+0301 (bytes cc 81); the table expects the single
  // composed character, bytes c3 a9.
  const QString nfd = QString::fromUtf8("Cafe\xcc\x81.txt");
  // Names that are blank or stand for a directory become "file", a slash turns into "-", and a
  // leading "-" into "_", so the result cannot be read as a command option.
  const struct {
    QString given;
    QString expected;
  } cases[] = {
      {"report.txt", "report.txt"},
      {"..", "file"},
      {".", "file"},
      {"", "file"},
      {"   ", "file"},
      {"a/b.txt", "a-b.txt"},
      {"-x", "_x"},
      {"  spaced.txt ", "spaced.txt"},
      {nfd, QString::fromUtf8("Caf\xc3\xa9.txt")},
  };
  for (const auto &c : cases)
    EXPECT_EQ(direct_edit_file_name(c.given), c.expected) << c.given.toStdString();

  // The limit is in bytes: 300 two-byte characters and ".docx" make 605. Cutting to 255 characters
  // would still leave 505 bytes, and cutting at the end would lose the extension.
  const QString name = direct_edit_file_name(QString(300, QChar(0xe9)) + ".docx");
  EXPECT_LE(name.toUtf8().size(), 255);
  EXPECT_TRUE(name.endsWith(".docx"));
}

TEST(DirectEditNames, OnlyUidFoldersAreDirectEditEntries) {
  const QString uid = "0b3a9c2e-1f4d-4e5a-9b6c-7d8e9f0a1b2c";
  // The uid must start the name and be followed by a known ending: "x" in front, ".dlx", or the
  // bare uid is refused.
  EXPECT_TRUE(is_direct_edit_entry(uid + "_file:content"));
  EXPECT_TRUE(is_direct_edit_entry(uid + ".dl"));
  EXPECT_FALSE(is_direct_edit_entry(uid + ".dlx"));
  EXPECT_FALSE(is_direct_edit_entry("x" + uid + "_file:content"));
  EXPECT_FALSE(is_direct_edit_entry("abc-123_file:content"));
  EXPECT_FALSE(is_direct_edit_entry(uid));
}

TEST(DirectEditNames, DownloadUrlsGiveTheirXpathOrNothing) {
  const QString uid = "0b3a9c2e-1f4d-4e5a-9b6c-7d8e9f0a1b2c";
  // The xpath keeps its inner slashes, while the file name is the last segment, percent-decoded
  // and without the query.
  const auto parsed =
      parse_direct_edit_download_url("tessalfiles/default/" + uid + "/files:files/0/file/a%20b.txt?x=1");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first, "files:files/0/file");
  EXPECT_EQ(parsed->second, "a b.txt");
  EXPECT_EQ(parse_direct_edit_download_url("tessalfiles/default/" + uid + "/blobholder:0/a.txt")->first,
            "blobholder:0");
  // Decoding must not bring back what is refused in plain form: %2E%2E becomes ".." and a%2Fb.txt
  // becomes "a/b.txt".
  for (const QString &bad : {QString("tessalfiles/default/a.txt"), QString("tessalfiles/default/../x/a.txt"),
                             QString("tessalfiles/default/%2E%2E/x/a.txt"), QString("/etc/passwd/x/y/z"),
                             QString("http://other/tessalfiles/default/u/file:content/a.txt"),
                             QString("tessalfiles/default/u/file:content/a%2Fb.txt"),
                             QString("tessalfiles/default/u/file:content/a.txt\r\nX: y")})
    EXPECT_FALSE(parse_direct_edit_download_url(bad)) << bad.toStdString();
}

} // namespace
} // namespace ovtessal
