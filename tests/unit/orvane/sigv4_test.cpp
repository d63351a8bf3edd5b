// Signature Version 4 against the published example requests and their signatures.
#include "orvane/s3.h"

#include <gtest/gtest.h>

namespace {

using orvane::sigv4::SignedRequest;

const QByteArray kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const QString kS3Key = "AKIAIOSFODNN7EXAMPLE";
const QString kS3Secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

QByteArray signature_of(const QByteArray &authorization) {
  const int at = authorization.indexOf("Signature=");
  return at < 0 ? QByteArray() : authorization.mid(at + 10);
}

TEST(SigV4, SigningKeyDerivation) {
  EXPECT_EQ(
      orvane::sigv4::signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20150830", "us-east-1", "iam")
          .toHex(),
      "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
}

TEST(SigV4, PublishedExamples) {
  struct Case {
    const char *label;
    SignedRequest request;
    QString key, secret, region, service, date;
    QByteArray signature;
  };
  const Case cases[] = {
      {"get-vanilla",
       {"GET", "/", {}, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, kEmptyHash},
       "AKIDEXAMPLE",
       "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
       "us-east-1",
       "service",
       "20150830T123600Z",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"iam list users",
       {"GET",
        "/",
        {{"Version", "2010-05-08"}, {"Action", "ListUsers"}},
        {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
         {"Host", "iam.amazonaws.com"},
         {"X-Amz-Date", "20150830T123600Z"}},
        kEmptyHash},
       "AKIDEXAMPLE",
       "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
       "us-east-1",
       "iam",
       "20150830T123600Z",
       "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
      {"s3 get object with range",
       {"GET",
        "/test.txt",
        {},
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"Range", "bytes=0-9"},
         {"x-amz-content-sha256", kEmptyHash},
         {"x-amz-date", "20130524T000000Z"}},
        kEmptyHash},
       kS3Key,
       kS3Secret,
       "us-east-1",
       "s3",
       "20130524T000000Z",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"s3 put object",
       {"PUT",
        "/" + orvane::sigv4::uri_encode("test$file.text"),
        {},
        {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"Host", "examplebucket.s3.amazonaws.com"},
         {"x-amz-date", "20130524T000000Z"},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
         {"x-amz-content-sha256", "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"}},
        "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
       kS3Key,
       kS3Secret,
       "us-east-1",
       "s3",
       "20130524T000000Z",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"s3 get bucket lifecycle",
       {"GET",
        "/",
        {{"lifecycle", ""}},
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"x-amz-date", "20130524T000000Z"},
         {"x-amz-content-sha256", kEmptyHash}},
        kEmptyHash},
       kS3Key,
       kS3Secret,
       "us-east-1",
       "s3",
       "20130524T000000Z",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"s3 list objects",
       {"GET",
        "/",
        {{"prefix", "J"}, {"max-keys", "2"}},
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"x-amz-date", "20130524T000000Z"},
         {"x-amz-content-sha256", kEmptyHash}},
        kEmptyHash},
       kS3Key,
       kS3Secret,
       "us-east-1",
       "s3",
       "20130524T000000Z",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const QByteArray auth =
        orvane::sigv4::authorization(c.request, c.key, c.secret, c.region, c.service, c.date);
    EXPECT_EQ(signature_of(auth), c.signature) << orvane::sigv4::canonical_request(c.request).toStdString();
    EXPECT_TRUE(auth.startsWith("AWS4-HMAC-SHA256 Credential=" + c.key.toUtf8() + "/" +
                                c.date.left(8).toUtf8() + "/" + c.region.toUtf8() + "/" + c.service.toUtf8() +
                                "/aws4_request, SignedHeaders="))
        << auth.toStdString();
  }
}

TEST(SigV4, CanonicalRequestLayout) {
  const SignedRequest request{"put",
                              "/bucket/a%20b",
                              {{"uploadId", "x/y"}, {"partNumber", "2"}},
                              {{"X-Amz-Date", "20240101T000000Z"}, {"Host", "127.0.0.1:9000"}},
                              "UNSIGNED-PAYLOAD"};
  EXPECT_EQ(orvane::sigv4::canonical_request(request), "PUT\n/bucket/a%20b\npartNumber=2&uploadId=x%2Fy\n"
                                                       "host:127.0.0.1:9000\nx-amz-date:20240101T000000Z\n\n"
                                                       "host;x-amz-date\nUNSIGNED-PAYLOAD");
}

TEST(S3Uploader, PartSizeRules) {
  const qint64 MiB = 1024 * 1024;
  EXPECT_EQ(orvane::S3Uploader::part_size(100 * MiB, 1 * MiB), 5 * MiB);   // raised to the minimum
  EXPECT_EQ(orvane::S3Uploader::part_size(100 * MiB, 20 * MiB), 20 * MiB); // kept
  const qint64 huge = 300000 * MiB;                                        // would need 15,000 parts
  const qint64 part = orvane::S3Uploader::part_size(huge, 20 * MiB);
  EXPECT_LE((huge + part - 1) / part, 10000);
  EXPECT_GE(part, 20 * MiB);
}

} // namespace
