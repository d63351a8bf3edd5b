// Secret masking: every kind of secret that can reach a log line.
#include "ovtessal/core/logging_config.h"

#include <gtest/gtest.h>

using ovtessal::mask_secrets;

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &text, std::ostream *os) {
  *os << text.toStdString();
}
QT_END_NAMESPACE

namespace {

struct MaskCase {
  const char *what;
  const char *input;
  const char *expected;
};

TEST(MaskSecrets, HidesEverySecretKind) {
  const std::vector<MaskCase> cases{
      {"token URL", "Handling ovtessal://token/3f2b1c4d-9e8a-4b7c-a1d2-0123456789ab/user/joe",
       "Handling ovtessal://token/*********/user/joe"},
      {"token in a map dump", "{'token': '3f2b1c4d-9e8a-4b7c-a1d2-0123456789ab', 'user': 'joe'}",
       "{'token': '*********', 'user': 'joe'}"},
      {"S3 batch extra information", "{'batchId': 'b1', 'extraInfo': {'awsSecretKeyId': 'AKIA', 'key': 'v'}}",
       "{'batchId': 'b1', 'extraInfo': {}}"},
      {"S3 batch extra information as JSON",
       R"({"batchId":"b1","extraInfo":{"bucket":"b","sessionToken":"st"}})",
       R"({"batchId":"b1","extraInfo": {}})"},
      {"S3 keys in a map dump", "{'accessKeyId': 'AK', 'secretAccessKey': 'sk-1', 'sessionToken': 'st-2'}",
       "{'accessKeyId': 'AK', 'secretAccessKey': '*********', 'sessionToken': '*********'}"},
      {"OAuth2 answer handed to the application",
       "Option 'protocol_url' updated: none -> ovtessal://authorize/?code=c-1&state=s-2 [cli]",
       "Option 'protocol_url' updated: none -> ovtessal://authorize/?********* [cli]"},
      {"S3 security token header", "x-amz-security-token: st-3", "x-amz-security-token: *********"},
      {"S3 security token", "GET https://s3.local/b?X-Amz-Security-Token=FQoGZXIvYXdz&X-Amz-Date=1",
       "GET https://s3.local/b?X-Amz-Security-Token=*********&X-Amz-Date=1"},
      {"S3 credential and signature",
       "{'url': 'https://s3.local/b?X-Amz-Credential=AKIA/2020&X-Amz-Signature=abcd}",
       "{'url': 'https://s3.local/b?X-Amz-Credential=*********&X-Amz-Signature=*********"},
      {"cookies", "{'Set-Cookie': 'JSESSIONID=abc123; Path=/', 'Server': 'x'}",
       "{'Set-Cookie': '*********, 'Server': 'x'}"},
      {"proxy URL with user and password", "Proxy set to http://alice:p%40ss:w0rd@proxy.local:3128/",
       "Proxy set to http://*********:*********@proxy.local:3128/"},
      {"proxy URL with a raw @ in the password", "Proxy http://bob:p@ss@proxy.local:3128 and http://h.local/",
       "Proxy http://*********:*********@proxy.local:3128 and http://h.local/"},
      {"proxy URL with a user only", "Using socks5://alice@127.0.0.1:1080",
       "Using socks5://*********@127.0.0.1:1080"},
      {"Authorization in a map dump", "headers={'Authorization': 'Bearer eyJhbGciOi.x.y', 'Accept': '*/*'}",
       "headers={'Authorization': '*********', 'Accept': '*/*'}"},
      {"Authorization as a header line", "> authorization: Basic YWxpY2U6c2VjcmV0",
       "> authorization: *********"},
      {"X-Authentication-Token in a map dump", "{'X-Authentication-Token': 'a1b2c3', 'X-User-Id': 'joe'}",
       "{'X-Authentication-Token': '*********', 'X-User-Id': 'joe'}"},
      {"X-Authentication-Token as JSON", R"({"X-Authentication-Token":"a1b2c3"})",
       R"({"X-Authentication-Token":"*********"})"},
      {"X-Authentication-Token as a header line", "X-Authentication-Token: a1b2c3\r\nAccept: */*",
       "X-Authentication-Token: *********\r\nAccept: */*"},
      {"OAuth2 token answer",
       R"({"access_token": "at-123", "token_type": "Bearer", "refresh_token": "rt-456"})",
       R"({"access_token": "*********", "token_type": "Bearer", "refresh_token": "*********"})"},
      {"OAuth2 token map", "{'access_token': 'at-123', 'expires_in': 300, 'refresh_token': 'rt-456'}",
       "{'access_token': '*********', 'expires_in': 300, 'refresh_token': '*********'}"},
      {"OAuth2 form body",
       "grant_type=refresh_token&refresh_token=rt-456&client_secret=cs-789&client_id=tessal",
       "grant_type=refresh_token&refresh_token=*********&client_secret=*********&client_id=tessal"},
      {"OAuth2 client secret option", "Options(oauth2_client_secret[local]=cs-789, delay[cli]=5)",
       "Options(oauth2_client_secret[local]=*********, delay[cli]=5)"},
      {"OAuth2 client secret map", "{'oauth2_client_secret': 'cs-789'}",
       "{'oauth2_client_secret': '*********'}"},
      {"header name in capitals", "AUTHORIZATION: Bearer abc", "AUTHORIZATION: *********"},
      {"key in capitals", "ACCESS_TOKEN=at-1&x=2", "ACCESS_TOKEN=*********&x=2"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(mask_secrets(c.input), QString(c.expected)) << c.what;
}

TEST(MaskSecrets, LeavesOrdinaryTextAlone) {
  const QStringList texts{
      "Option 'delay' updated: 30 -> 60 [cli]",
      "GET https://server.local/orvane/api/v1/path/default-domain/ws?enrichers=permissions",
      "mailto user@example.local about token_type 'Bearer'",
      "ovtessal://token/not-a-uuid",
      "Document doc@server.local:/path renamed",
      "GET http://server.local:8080/api?mail=joe@example.local&x=1",
  };
  for (const QString &text : texts)
    EXPECT_EQ(mask_secrets(text), text);
}

} // namespace
