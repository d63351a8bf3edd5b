// Answers go uncompressed unless the server was started with --compress.
#include "tests/support/devserver_harness.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

namespace {

using ovtessal::test_support::DevServerHarness;

TEST(DevServerCompression, AnswersAreCompressedOnlyWhenAsked) {
  for (const bool compress : {false, true}) {
    DevServerHarness::Options options;
    if (compress)
      options.extra_args << "--compress";
    DevServerHarness server(options);
    const auto reply = server.request("GET", "api/v1/server/status", {}, {{"Accept-Encoding", "gzip"}});
    ASSERT_EQ(reply.status, 200) << reply.error.toStdString();
    EXPECT_EQ(reply.headers.value("content-encoding"), compress ? "gzip" : "") << compress;
    if (!compress) {
      EXPECT_EQ(reply.json().value("status").toString(), "ok");
    }
    // The request log still shows what the client asked for.
    const QJsonArray log = server.requestLog();
    ASSERT_FALSE(log.isEmpty());
    EXPECT_TRUE(QJsonDocument(log.last().toObject()).toJson().contains("gzip"));
  }
}

} // namespace
