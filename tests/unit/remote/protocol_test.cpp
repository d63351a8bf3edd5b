// Query escaping, download URL checks, header checks, chunking and progress arithmetic, the
// expanded names of synchronization roots, and the identity strings.
#include "ovtessal/client/remote_protocol.h"
#include "ovtessal/client/uploader/base_uploader.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/metrics/user_agent.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace ovtessal;

// Calls free functions with fixed inputs and compares the results, so no server, database or
// shared fixture is involved. Text bound for a query, a URL or a header is tried from both sides:
// ordinary values must come out in an exact form, and harmful ones must be escaped or refused with
// ValueError. The chunk arithmetic is checked at its limits, where rounding up to full chunks
// would overshoot. The last test checks which parts of an upload batch are kept in its stored
// form.
TEST(RemoteEscape, QuotesBackslashesAndLineBreaks) {
  struct Case {
    QString in;
    QString out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"it's", "it\\'s"},
      {"a\\b", "a\\\\b"},
      // A trailing backslash must not swallow the closing quote.
      {"x\\", "x\\\\"},
      {"x\\'", "x\\\\\\'"},
      {"l1\nl2", "l1\\nl2"},
      {"l1\rl2", "l1\\rl2"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(escape(c.in), c.out) << c.in.toStdString();
  }
  // This variant touches line breaks only: the quote and the backslash come out as they went in.
  EXPECT_EQ(escapeCarriageReturn("a'b\\c\nd\re"), QString("a'b\\c\\nd\\re"));
}

TEST(RemoteEscape, NoTextEndsTheLiteral) {
  // After escaping, every quote is preceded by an odd number of backslashes.
  for (const QString &text : {QString("' OR 1=1 --"), QString("\\' OR '1'='1"), QString("a\\\\'b"),
                              QString("\n' AND ecm:isTrashed = 1")}) {
    const QString e = escape(text);
    for (int i = 0; i < e.size(); ++i) {
      if (e[i] == '\'') {
        int backslashes = 0;
        // Counts the backslashes directly before the quote. The input \' must become \\\' with
        // three of them: two stand for a literal backslash and the third escapes the quote.
        // Escaping the quote alone would give two, and the quote would end the literal.
        for (int j = i - 1; j >= 0 && e[j] == '\\'; --j) {
          ++backslashes;
        }
        EXPECT_EQ(backslashes % 2, 1) << e.toStdString();
      }
    }
  }
}

TEST(RemoteDownloadPath, KeepsRequestsOnTheOwnServer) {
  const QString host = "http://127.0.0.1:8080/orvane/";
  EXPECT_EQ(download_path(host, "tessalfiles/default/abc/file:content/a.txt"),
            QString("tessalfiles/default/abc/file:content/a.txt"));
  // The server's own base is cut off, while the %20 stays encoded, since the result is used as a
  // URL path again.
  EXPECT_EQ(download_path(host, "http://127.0.0.1:8080/orvane/tessalfiles/default/abc/blob/a%20b.txt"),
            QString("tessalfiles/default/abc/blob/a%20b.txt"));
  EXPECT_EQ(download_path(host, "/orvane/tessalfiles/x?changeToken=1"),
            QString("tessalfiles/x?changeToken=1"));
  // The checks must hold for the decoded path as well: %2e%2e is a parent step, and a%2f..%2fb
  // reads as a/../b once decoded.
  const char *refused[] = {
      "http://127.0.0.2:8080/orvane/tessalfiles/x",      // another host
      "http://127.0.0.1:8081/orvane/tessalfiles/x",      // another port
      "https://127.0.0.1:8080/orvane/tessalfiles/x",     // another scheme
      "//127.0.0.2:8080/orvane/x",                       // scheme-relative to another host
      "http://user@127.0.0.1:8080/orvane/tessalfiles/x", // credentials in the URL
      "http://127.0.0.1:8080/other/tessalfiles/x",       // outside the base path
      "/other/x",
      "tessalfiles/../../etc/passwd",
      "tessalfiles/%2e%2e/secret",
      "tessalfiles/a%2f..%2fb",
      "tessalfiles/./x",
      "tessalfiles/x\r\nX-Injected: 1",
  };
  for (const char *url : refused) {
    EXPECT_THROW(download_path(host, url), ValueError) << url;
  }
}

TEST(RemoteHeaders, ValuesWithLineBreaksAreRefused) {
  EXPECT_NO_THROW(check_header_value("X-User-Id", "alice"));
  EXPECT_THROW(check_header_value("X-User-Id", "alice\r\nX-Evil: 1"), ValueError);
  EXPECT_THROW(check_header_value("X-User-Id", "alice\n"), ValueError);
  // The length is given because a QByteArray built from a plain C string would stop at the zero
  // byte and hold just "a".
  EXPECT_THROW(check_header_value("X-User-Id", QByteArray("a\0b", 3)), ValueError);
}

TEST(RemoteChunking, LimitAndProgress) {
  const qint64 mib = 1048576;
  // The limit itself is still sent whole; one byte more makes it chunked. With the second argument
  // false, no size does.
  EXPECT_FALSE(is_chunked_upload(20 * mib, true, 20 * mib));
  EXPECT_TRUE(is_chunked_upload(20 * mib + 1, true, 20 * mib));
  EXPECT_FALSE(is_chunked_upload(200 * mib, false, 20 * mib));
  // The last chunk is short: counting full chunks must not pass the size nor 100 %.
  EXPECT_EQ(uploaded_bytes(20 * mib, 3, 100 * mib), 60 * mib);
  // Six chunks of 20 MiB would be 120 MiB, so the result is capped at the file size.
  EXPECT_EQ(uploaded_bytes(20 * mib, 6, 100 * mib + 1), 100 * mib + 1);
  EXPECT_DOUBLE_EQ(percentage(60 * mib, 100 * mib), 60.0);
  EXPECT_DOUBLE_EQ(percentage(120 * mib, 100 * mib), 100.0);
  // An empty file gives 0 instead of a division by zero.
  EXPECT_DOUBLE_EQ(percentage(5, 0), 0.0);
}

TEST(RemoteSyncRootName, JoinsAncestorsFarthestFirst) {
  // Ancestors are passed nearest first and joined in reverse, so the farthest one leads.
  EXPECT_EQ(join_sync_root_name("Docs", {"Projects", "Work"}), QString("Work - Projects - Docs"));
  EXPECT_EQ(join_sync_root_name("Docs", {}), QString("Docs"));
  const QString long_name(100, 'a');
  const QString joined = join_sync_root_name(long_name, {"P"});
  // The result has 50 characters: 4 for "P - " and 46 left of the 100 in the name. The name is
  // shortened and the ancestor is kept.
  EXPECT_EQ(joined.size(), 4 + 46);
  EXPECT_TRUE(joined.startsWith("P - "));
}

TEST(Identity, OsDetailsAndUserAgent) {
  struct Case {
    QString platform, name, version, full, simple;
  };
  // On macOS a missing third part is filled with 0, so 10.15 becomes 10.15.0. The simplified form
  // keeps at most two parts, and a single number such as 12 stays as it is.
  const Case cases[] = {
      {"macos", "", "10.15", "10.15.0", "10.15"},      {"macos", "", "11.2.3", "11.2.3", "11.2"},
      {"macos", "", "10.15.7", "10.15.7", "10.15"},    {"windows", "", "10.0.19041", "10.0.19041", "10.0"},
      {"linux", "Debian GNU/Linux", "12", "12", "12"},
  };
  for (const Case &c : cases) {
    const OsDetails d = make_os_details(c.platform, c.name, c.version);
    EXPECT_EQ(d.version, c.full) << c.version.toStdString();
    EXPECT_EQ(d.simplified_version, c.simple) << c.version.toStdString();
  }
  EXPECT_EQ(make_os_details("macos", "", "10.15").name, QString("macOS"));
  // The space in the application name becomes a hyphen, because a product name in a user agent
  // cannot contain one.
  EXPECT_EQ(make_user_agent("Orvane Tessal", "5.4.0", "macOS 10.15"),
            QString("Orvane-Tessal/5.4.0 (macOS 10.15)"));
  // The running system: a user agent of that form, and a non-empty description.
  EXPECT_FALSE(os_details().name.isEmpty());
  // The expected text is put together from the running system, as a fixed one would hold on one
  // machine only.
  EXPECT_EQ(user_agent(), QString("Orvane-Tessal/%1 (%2)").arg(OVTESSAL_VERSION, current_os()));
  EXPECT_TRUE(current_os(true).startsWith(os_details().name + " " + os_details().simplified_version));
}

TEST(RemoteUploadRecord, StoredBatchLeavesTheStorageCredentialsOut) {
  orvane::Batch batch(nullptr, QJsonObject{{"batchId", "b1"},
                                           {"provider", "s3"},
                                           {"extraInfo", QJsonObject{{"bucket", "bk"},
                                                                     {"baseKey", "base/"},
                                                                     {"accessKeyId", "AKIA-secret"},
                                                                     {"secretAccessKey", "very-secret"},
                                                                     {"sessionToken", "token-secret"}}}});
  // Set on the object rather than in its JSON, so it has to be added to the stored map under its
  // own key.
  batch.multipart_upload_id = "mp-1";
  const QVariantMap stored = BaseUploader::stored_batch_map(batch);
  // Searching the whole map as text finds a credential under any key and at any depth.
  const QString text = QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(stored)).toJson());
  for (const char *secret : {"AKIA-secret", "very-secret", "token-secret"}) {
    EXPECT_FALSE(text.contains(secret)) << secret;
  }
  // What a resume needs stays.
  EXPECT_EQ(stored.value("batchId").toString(), QString("b1"));
  EXPECT_EQ(stored.value("multiPartUploadId").toString(), QString("mp-1"));
  // The extra information is filtered, not dropped: the bucket survives next to the removed
  // credentials.
  EXPECT_EQ(stored.value("extraInfo").toMap().value("bucket").toString(), QString("bk"));
}
