// Request building: header checks, error answers mapped to typed errors, paths kept inside the
// server's URL, credentials kept to the server's origin, answers read as JSON.
#include "orvane/client.h"
#include "orvane/errors.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace {

TEST(Headers, LineBreaksAndBadNamesRefused) {
  const struct {
    QByteArray name;
    QByteArray value;
    bool ok;
  } cases[] = {
      {"X-File-Name", "report%20final.pdf", true},
      {"X-Empty", "", true},
      {"X-File-Name", "a\r\nX-Injected: 1", false},
      {"X-File-Name", "line\nfeed", false},
      {"X-File-Name", "carriage\rreturn", false},
      {"X-File-Name", QByteArray("nul\0byte", 8), false},
      {"Bad Name", "v", false},
      {"Bad:Name", "v", false},
      {"", "v", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name.toStdString() + " = " + c.value.toPercentEncoding().toStdString());
    orvane::Headers headers;
    if (c.ok) {
      EXPECT_NO_THROW(headers.set(c.name, c.value));
      EXPECT_EQ(headers.value(c.name), c.value);
    } else {
      EXPECT_THROW(headers.set(c.name, c.value), orvane::InvalidRequest);
      EXPECT_THROW(headers.add(c.name, c.value), orvane::InvalidRequest);
      EXPECT_TRUE(headers.empty());
    }
  }
}

TEST(Headers, NamesAreCaseInsensitiveAndReplaced) {
  orvane::Headers headers{{"X-Device-Id", "a"}, {"Accept", "*/*"}};
  headers.add("x-device-id", "b");
  headers.set("X-DEVICE-ID", "c");
  EXPECT_EQ(headers.value("x-device-id"), "c");
  EXPECT_EQ(headers.items().size(), 2u);
  headers.remove("ACCEPT");
  EXPECT_FALSE(headers.contains("Accept"));
}

// The most derived kind of an HTTP error.
std::string kind_of(const orvane::HTTPError &e) {
  if (dynamic_cast<const orvane::OngoingRequestError *>(&e))
    return "OngoingRequestError";
  if (dynamic_cast<const orvane::Conflict *>(&e))
    return "Conflict";
  if (dynamic_cast<const orvane::BadQuery *>(&e))
    return "BadQuery";
  if (dynamic_cast<const orvane::Unauthorized *>(&e))
    return "Unauthorized";
  if (dynamic_cast<const orvane::Forbidden *>(&e))
    return "Forbidden";
  return "HTTPError";
}

TEST(Errors, StatusesMapToTypedErrors) {
  const struct {
    int status;
    QByteArray body;
    std::string kind;
    QString message;
  } cases[] = {
      {400, R"({"entity-type":"exception","status":400,"message":"Bad query"})", "BadQuery", "Bad query"},
      {401, R"({"entity-type":"exception","status":401,"message":"Unauthorized"})", "Unauthorized",
       "Unauthorized"},
      {403, R"({"entity-type":"exception","status":403,"message":"No right"})", "Forbidden", "No right"},
      {409, R"({"entity-type":"exception","status":409,"message":"Exists"})", "Conflict", "Exists"},
      {409, R"({"entity-type":"exception","status":409,"message":"Running","code":"ONGOING_REQUEST"})",
       "OngoingRequestError", "Running"},
      {404, R"({"entity-type":"exception","status":404,"message":"Not found"})", "HTTPError", "Not found"},
      {500, "<html>oops</html>", "HTTPError", "<html>oops</html>"},
      {502, "", "HTTPError", "status code: 502"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.status);
    orvane::Response response;
    response.status = c.status;
    response.body = c.body;
    try {
      orvane::raise_for_status(response);
      ADD_FAILURE() << "no error raised";
    } catch (const orvane::HTTPError &e) {
      EXPECT_EQ(kind_of(e), c.kind);
      EXPECT_EQ(e.status, c.status);
      EXPECT_EQ(e.server_message, c.message);
    }
  }
}

TEST(Client, PathsStayInsideTheServerUrl) {
  orvane::Client client("http://127.0.0.1:8080/orvane");
  EXPECT_EQ(client.host(), "http://127.0.0.1:8080/orvane/");
  const struct {
    QString path;
    QString url; // empty: refused
  } cases[] = {
      {"api/v1/me", "http://127.0.0.1:8080/orvane/api/v1/me"},
      {"/api/v1/me", "http://127.0.0.1:8080/orvane/api/v1/me"},
      {"tessalfiles/default/abc/file:content/a..b.txt",
       "http://127.0.0.1:8080/orvane/tessalfiles/default/abc/"
       "file:content/a..b.txt"},
      {"api/v1/query?x=../y", "http://127.0.0.1:8080/orvane/api/v1/query?x=../y"},
      {"../admin", ""},
      {"tessalfiles/../../etc/passwd", ""},
      {"tessalfiles/%2e%2e/secret", ""},
      {"tessalfiles/%2E%2E/secret", ""},
      {"tessalfiles/.%2e/secret", ""},
      {"tessalfiles/a%5Cb", ""},
      {"a/./b", ""},
      {"a\\..\\b", ""},
      {"http://127.0.0.1:8080/orvane/../admin", ""},
      {"http://other.test/x/%2E%2E/y", ""},
      {"http://other.test/file.txt?q=..", "http://other.test/file.txt?q=.."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    if (c.url.isEmpty())
      EXPECT_THROW(client.url_for(c.path), orvane::InvalidRequest);
    else
      EXPECT_EQ(client.url_for(c.path), c.url);
  }
}

TEST(Client, ControlCharactersNeverReachTheWire) {
  // Refused before any connection is tried (nothing listens on this port anyway).
  orvane::Client client("http://127.0.0.1:9/");
  EXPECT_THROW(client.request("GET", "a\r\nX-Injected: 1"), orvane::InvalidRequest);
  EXPECT_THROW(client.request("GET", "a", orvane::Headers(), {}, 1), orvane::ConnectionError);
  EXPECT_THROW(client.set_header("X-Device-Id", "dev\nice"), orvane::InvalidRequest);
  EXPECT_THROW(orvane::TokenAuth().set_token("tok\r\nen"), orvane::InvalidRequest);
}

TEST(Client, OriginComparison) {
  orvane::Client client("https://server.test/orvane/");
  EXPECT_TRUE(client.same_origin(QUrl("https://server.test/orvane/api")));
  EXPECT_TRUE(client.same_origin(QUrl("https://SERVER.test:443/other")));
  EXPECT_FALSE(client.same_origin(QUrl("http://server.test/orvane/api")));
  EXPECT_FALSE(client.same_origin(QUrl("https://server.test:8443/orvane/api")));
  EXPECT_FALSE(client.same_origin(QUrl("https://server.test.evil/orvane/api")));
  EXPECT_THROW(orvane::Client("ftp://server.test/"), orvane::InvalidRequest);
  EXPECT_THROW(orvane::Client("not a url"), orvane::InvalidRequest);
}

} // namespace

TEST(Response, JsonOfEveryKindOfBody) {
  const struct {
    QByteArray body;
    QJsonValue value; // Undefined: refused
  } cases[] = {
      {R"({"a":[1,"b"]})", QJsonObject{{"a", QJsonArray{1, "b"}}}},
      {" [1, {\"c\": null}]\n", QJsonArray{1, QJsonObject{{"c", QJsonValue::Null}}}},
      {"", QJsonValue::Null},
      {" \r\n", QJsonValue::Null},
      {"null", QJsonValue::Null},
      {R"("text")", "text"},
      {"42", 42},
      {"true", true},
      {R"({"a":1} trailing)", QJsonValue::Undefined},
      {"<html>", QJsonValue::Undefined},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body.toStdString());
    orvane::Response response;
    response.body = c.body;
    if (c.value.isUndefined())
      EXPECT_THROW(response.json(), orvane::BadResponse);
    else
      EXPECT_EQ(response.json(), c.value);
  }
}
