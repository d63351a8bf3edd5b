#include <gtest/gtest.h>

#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/url_protocol.h"
#include "qt_printers.h"

using namespace ovtessal;
using namespace ovtessal::utils;

TEST(Urls, SimplifyUrl) {
  // A port is dropped only if it is the default of its own scheme, 80 for http and 443 for https.
  // It is matched as a whole, so 4430 stays, and only after the host, so the ":80" inside a path
  // stays too. Trailing slashes go in either case.
  const struct {
    const char *url;
    const char *expected;
  } cases[] = {
      {"http://server:80/orvane/", "http://server/orvane"},
      {"https://server:443/orvane//", "https://server/orvane"},
      {"https://server:443", "https://server"},
      {"http://server:443/orvane", "http://server:443/orvane"},
      {"https://server:80/orvane", "https://server:80/orvane"},
      {"http://server:8080/orvane", "http://server:8080/orvane"},
      {"https://server:4430/", "https://server:4430"},
      {"http://server/path:80/", "http://server/path:80"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(simplify_url(c.url), QString(c.expected)) << c.url;
}

TEST(Urls, EditUrl) {
  const auto result = parse_protocol_url(
      "ovtessal://edit/https/server.com/orvane/user/Administrator/repo/default/ovdocid/"
      "0dE9a3c8-1b2c-4d5e-8f90-1234567890ab/filename/My File.docx/downloadUrl/orvane/ovfile/default/"
      "0dE9a3c8-1b2c-4d5e-8f90-1234567890ab/file:content/My%20File.docx");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result,
            (ProtocolUrl{{"command", "download_edit"},
                         {"server_url", "https://server.com/orvane"},
                         {"user", "Administrator"},
                         {"repo", "default"},
                         {"doc_id", "0dE9a3c8-1b2c-4d5e-8f90-1234567890ab"},
                         {"filename", "My File.docx"},
                         {"download_url", "orvane/ovfile/default/0dE9a3c8-1b2c-4d5e-8f90-1234567890ab/"
                                          "file:content/My%20File.docx"}}));

  // EXPECT_THROW could check the type but not the message, hence the explicit try. Reaching
  // ADD_FAILURE means that nothing was thrown.
  try {
    parse_protocol_url(
        "ovtessal://edit/ftp/server.com/user/u/repo/default/ovdocid/abc/filename/f/downloadUrl/x");
    ADD_FAILURE() << "an ftp edit URL was accepted";
  } catch (const ValueError &error) {
    EXPECT_EQ(error.message(),
              QString("Invalid command ovtessal://edit/ftp/server.com/user/u/repo/default/ovdocid/"
                      "abc/filename/f/downloadUrl/x: scheme should be http or https"));
  }
}

TEST(Urls, PathCommandsKeepTheRestOfTheUrl) {
  // One slash after the command is the separator and the rest is the path as written, so
  // "access-online//home/me/x" yields "/home/me/x". Spaces and backslashes are kept, and the
  // command is matched without regard to case.
  const struct {
    const char *url;
    const char *command;
    const char *filepath;
  } cases[] = {
      {"ovtessal://direct-transfer/C:\\Users\\Me\\My Documents\\a b.txt", "direct-transfer",
       "C:\\Users\\Me\\My Documents\\a b.txt"},
      {"ovtessal://direct-transfer//home/me/a b/c.txt", "direct-transfer", "/home/me/a b/c.txt"},
      {"ovtessal://access-online//home/me/x", "access-online", "/home/me/x"},
      {"ovtessal://copy-share-link//home/me/x", "copy-share-link", "/home/me/x"},
      {"ovtessal://EDIT-METADATA//home/me/x", "edit-metadata", "/home/me/x"},
  };
  for (const auto &c : cases) {
    const auto result = parse_protocol_url(c.url);
    // Stops the test here, because the next line dereferences the optional.
    ASSERT_TRUE(result.has_value()) << c.url;
    EXPECT_EQ(*result, (ProtocolUrl{{"command", c.command}, {"filepath", c.filepath}})) << c.url;
  }
}

// What the command line puts into the URL, the dispatch reads back exactly.
TEST(Urls, DirectTransferUrlGivesBackThePath) {
  for (const QString &path :
       {QString("/home/me/a b/c.txt"), QString("/d/what?.txt"), QString("/d/#1 + 2%.txt"),
        QString("/d/it's \\ here"), QString::fromUtf8("/d/cafe\xcc\x81 \xe2\x82\xac.txt"),
        "/d/" + QString(255, 'x')}) {
    const QString url = direct_transfer_url(path);
    SCOPED_TRACE(url.toStdString());
    EXPECT_FALSE(url.contains(' ') || url.contains('+') || url.contains('?') || url.contains('#'));
    const auto parsed = parse_protocol_url(url);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->value("command"), "direct-transfer");
    EXPECT_EQ(decode_protocol_path(parsed->value("filepath")), path);
  }
  // The dispatch's reading of a hand-written URL.
  EXPECT_EQ(decode_protocol_path("/a+b%2Bc?x#y"), "/a b+c");
}

TEST(Urls, TokenAndAuthorize) {
  const auto token =
      parse_protocol_url("ovtessal://token/0DE9A3C8-1b2c-4d5e-8f90-1234567890ab/user/jane@doe.org");
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, (ProtocolUrl{{"command", "token"},
                                 {"token", "0DE9A3C8-1b2c-4d5e-8f90-1234567890ab"},
                                 {"username", "jane@doe.org"}}));

  // The slash before the query is optional. Values are decoded as form data: %2F becomes "/" and
  // "+" a space, so "a%2Fb+c" gives "a/b c".
  for (const char *url : {"ovtessal://authorize?code=a%2Fb+c&state=xyz&command=token",
                          "ovtessal://authorize/?code=a%2Fb+c&state=xyz&command=token"}) {
    const auto result = parse_protocol_url(url);
    ASSERT_TRUE(result.has_value()) << url;
    // The query cannot change the command.
    EXPECT_EQ(*result, (ProtocolUrl{{"command", "authorize"}, {"code", "a/b c"}, {"state", "xyz"}})) << url;
  }
}

TEST(Urls, OtherUrls) {
  // A foreign scheme, an empty text and trigger-watch give an empty result instead of an
  // exception.
  EXPECT_FALSE(parse_protocol_url("https://server/orvane").has_value());
  EXPECT_FALSE(parse_protocol_url("").has_value());
  EXPECT_FALSE(parse_protocol_url("ovtessal://trigger-watch").has_value());
  // Links with the right scheme but an unknown command, a malformed token or missing parts do
  // throw.
  for (const char *url :
       {"ovtessal://unknown/x", "ovtessal://token/not-a-uid/user/jane", "ovtessal://authorize",
        "ovtessal://edit/https/server/user/u", "ovtessal://direct-transfer"}) {
    try {
      parse_protocol_url(url);
      ADD_FAILURE() << "accepted: " << url;
    } catch (const ValueError &error) {
      // The message quotes the whole link, not just its command.
      EXPECT_EQ(error.message(), QString("Unsupported command %1 in protocol handler").arg(url));
    }
  }
}
