// The development server's answers to bad input, its logins (token, browser, OAuth2 with
// PKCE), and the test controls that act as another user or inject faults.
#include "tests/support/devserver_harness.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QUrl>
#include <QUrlQuery>
#include <future>
#include <gtest/gtest.h>

using ovtessal::test_support::DevServerHarness;
using ovtessal::test_support::HttpReply;

namespace {

using Headers = QList<QPair<QByteArray, QByteArray>>;

// Reads a JSON number of 64 bits, such as a change bound or a log id, by way of QVariant; a
// numeric string converts too. A missing field gives 0.
qint64 num(const QJsonValue &v) {
  return v.toVariant().toLongLong();
}

// gtest builds a new fixture object for each test, so each test starts its own server and logs
// both users in again. Documents, rights, limits and faults set by one test therefore don't reach
// the next, and a test may count children or changes exactly.
class DevServerRequests : public ::testing::Test {
protected:
  // Must stay the first member: members are built in the order they are declared, and the two
  // tokens below are requested from this server while the fixture is being constructed.
  DevServerHarness server;
  QString alice = server.token("alice", "alice-password");
  QString bob = server.token("bob", "bob-password");

  Headers auth(const QString &token) const { return {{"X-Authentication-Token", token.toUtf8()}}; }

  // A synchronization root of alice's with one file in it; the root's item id.
  QString make_root(const QString &title) {
    // The folder is made through the test controls, then synchronization is enabled by a normal
    // operation under alice's token. The check is an EXPECT because gtest's ASSERT macros need a
    // function returning void.
    QJsonObject folder =
        server.control("documents/create", {{"as", "alice"}, {"type", "Folder"}, {"title", title}});
    EXPECT_EQ(server
                  .operation(alice, "OrvaneTessal.SetSynchronization", {{"enable", true}},
                             "doc:" + folder["uid"].toString())
                  .status,
              200);
    // The document's uid is the last of three parts joined by '#'. Tests that need the bare uid,
    // as a parent for the test controls, cut it off again with section('#', -1).
    return "defaultSyncRootFolderItemFactory#default#" + folder["uid"].toString();
  }

  // The status is not looked at: a reply whose body is no JSON array, such as an error object,
  // gives an empty list. Tests that care about a refusal call the operation directly and check its
  // status.
  QJsonArray children(const QString &token, const QString &id) {
    return QJsonDocument::fromJson(server.operation(token, "OrvaneTessal.GetChildren", {{"id", id}}).body)
        .array();
  }
};

// Each row is one bad request with the status it must get. All rows run against the same server,
// so the checks after the loop also show that none of them left it unable to answer.
TEST_F(DevServerRequests, BadInputGetsClearErrorBodies) {
  struct Case {
    const char *what;
    QByteArray method;
    QString url;
    QByteArray body;
    Headers headers;
    long status;
    // Last and defaulted, so that ordinary rows can leave it out. The two rows with ".." in their
    // URL set it: the dots and the escaped slashes have to arrive at the server as written, since
    // a path tidied on the way would no longer be the case under test.
    bool path_as_is = false;
  };
  Headers json = auth(alice);
  json.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
  // 20000 bytes in one header. Its row carries no token and still expects 400 rather than 401, so
  // the size must be refused before the login is checked.
  QByteArray big_header(20000, 'a');
  // The expected statuses follow a pattern: 400 for a request that can't be understood or lacks
  // something, 401 for missing or wrong credentials, 404 for a name that doesn't exist. A batch id
  // pointing outside the store gets 404 just like an unknown batch, while a document path climbing
  // out of the tree gets 400.
  QList<Case> cases = {
      {"malformed JSON", "POST", "api/v1/automation/Document.Fetch", "{\"params\": ", json, 400},
      {"body not a map", "POST", "api/v1/automation/Document.Fetch", "[1, 2]", json, 400},
      {"unknown operation", "POST", "api/v1/automation/No.Such", "{}", json, 404},
      {"missing parameter", "POST", "api/v1/automation/OrvaneTessal.GetChildren", "{\"params\":{}}", json,
       400},
      {"wrong parameter type", "POST", "api/v1/automation/OrvaneTessal.GetChangeSummary",
       "{\"params\":{\"lowerBound\":\"many\"}}", json, 400},
      {"operation needs a blob", "POST", "api/v1/automation/OrvaneTessal.CreateFile",
       "{\"params\":{\"parentId\":\"x\",\"filename\":\"a\"}}", json, 400},
      {"no credentials", "GET", "api/v1/me", QByteArray(), {}, 401},
      {"wrong token", "GET", "api/v1/me", QByteArray(), auth("00000000-0000-4000-8000-000000000000"), 401},
      {"wrong password",
       "GET",
       "authentication/token?applicationName=a&deviceId=d",
       QByteArray(),
       {{"Authorization", "Basic " + QByteArray("alice:nope").toBase64()}},
       401},
      {"token request without device",
       "GET",
       "authentication/token?applicationName=a",
       QByteArray(),
       {{"Authorization", "Basic " + QByteArray("alice:alice-password").toBase64()}},
       400},
      {"document path leaving the tree", "GET", "api/v1/path/default-domain/../../etc/passwd", QByteArray(),
       auth(alice), 400, true},
      {"batch id leaving the store", "GET", "api/v1/upload/..%2F..%2Fdevserver.db/0", QByteArray(),
       auth(alice), 404, true},
      {"unknown batch", "GET", "api/v1/upload/batchId-00000000-0000-4000-8000-000000000000/0", QByteArray(),
       auth(alice), 404},
      {"download of an unknown document", "GET", "tessalfiles/default/nope/file:content/a.txt", QByteArray(),
       auth(alice), 404},
      {"oversized header", "GET", "api/v1/me", QByteArray(), {{"X-Padding", big_header}}, 400},
      {"unknown route", "GET", "api/v1/nothing/here", QByteArray(), auth(alice), 404},
  };
  // Only EXPECT is used in here, so a failing row is reported by its name and the remaining rows
  // still run.
  for (const auto &c : cases) {
    HttpReply r = server.request(c.method, c.url, c.body, c.headers, c.path_as_is);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.toStdString();
    QJsonObject e = r.json();
    EXPECT_EQ(e["entity-type"].toString(), "exception") << c.what;
    // The error body repeats the HTTP status, so a client that has only the body can still tell
    // the cases apart.
    EXPECT_EQ(num(e["status"]), c.status) << c.what;
    EXPECT_FALSE(e["message"].toString().isEmpty()) << c.what;
  }
  // Nothing crashed, and a refused creation stored nothing.
  HttpReply refused =
      server.operation(alice, "FileManager.CreateFolder", {{"title", "x"}}, "/default-domain");
  // Alice may read the domain but not create in it. The query further down needs that read right,
  // as it first fetches the domain's uid to look for a child titled "x".
  EXPECT_EQ(refused.status, 403);
  HttpReply status = server.request("GET", "api/v1/server/status");
  EXPECT_EQ(status.json()["status"].toString(), "ok");
  HttpReply query = server.operation(
      alice, "Document.Query",
      {{"query", "SELECT * FROM Document WHERE ecm:parentId = '" +
                     server.operation(alice, "Document.Fetch", {{"value", "/default-domain"}})
                         .json()["uid"]
                         .toString() +
                     "' AND dc:title = 'x'"}});
  // The status alone would not show that the refusal came before the document was written; a count
  // of 0 under that parent does.
  EXPECT_EQ(num(query.json()["totalSize"]), 0);
}

TEST_F(DevServerRequests, TokensAreStablePerDeviceAndRevocable) {
  // Asking again with the same user and device returns the token already issued, while another
  // device gets one of its own. The revocation below relies on this separation.
  EXPECT_EQ(server.token("alice", "alice-password"), alice);
  QString other_device = server.token("alice", "alice-password", "another-device");
  EXPECT_NE(other_device, alice);
  EXPECT_EQ(server.request("GET", "api/v1/me", QByteArray(), auth(alice)).json()["id"].toString(), "alice");
  // The application and device named here have to match those the harness uses by default in
  // token(), because revoking goes by them and not by the token in the header. With another device
  // id, alice's token would stay valid and the 401 check below would fail.
  HttpReply revoke = server.request(
      "GET", "authentication/token?applicationName=Orvane%20Tessal&deviceId=test-device&revoke=true",
      QByteArray(), auth(alice));
  EXPECT_EQ(revoke.status, 200);
  EXPECT_EQ(server.request("GET", "api/v1/me", QByteArray(), auth(alice)).status, 401);
  // Revoking one device must leave the user's other devices logged in.
  EXPECT_EQ(server.request("GET", "api/v1/me", QByteArray(), auth(other_device)).status, 200);
  // A new request after the revocation gives a new token.
  QString renewed = server.token("alice", "alice-password");
  // The first check of this test showed that a repeated request returns the same token, so a
  // different one here proves that the revoked token isn't handed out again.
  EXPECT_NE(renewed, alice);
  EXPECT_EQ(server.request("GET", "api/v1/me", QByteArray(), auth(renewed)).status, 200);
  // The store keeps no token in the clear.
  QFile db(server.dataDir() + "/devserver.db");
  ASSERT_TRUE(db.open(QIODevice::ReadOnly));
  QByteArray content = db.readAll();
  // SQLite in write-ahead mode may still hold the latest writes in this side file and not in the
  // main one. The token just issued is the likeliest to be there, so both are searched. The file
  // may be absent, hence no assertion on opening it.
  QFile wal(server.dataDir() + "/devserver.db-wal");
  if (wal.open(QIODevice::ReadOnly))
    content += wal.readAll();
  EXPECT_FALSE(content.contains(renewed.toUtf8()));
  EXPECT_FALSE(content.contains("alice-password"));
}

TEST_F(DevServerRequests, BrowserLoginRedirectsWithToken) {
  EXPECT_EQ(server.request("GET", "tessal_browser_login.jsp").status, 200);
  EXPECT_EQ(server.request("GET", "tessal_login.jsp").status, 200);
  // One URL-encoded string serves twice: as the query of the GET that shows the form, and as the
  // start of the POST body, to which the user name and password are added.
  QString query = "deviceId=dev1&applicationName=Orvane%20Tessal&permission=ReadWrite&deviceDescription=Linux"
                  "&forceAnonymousLogin=true&useProtocol=true";
  HttpReply form = server.request("GET", "tessal_browser_login.jsp?" + query);
  // The form has to carry the device id along as a field, or it would be lost when the browser
  // posts the login.
  EXPECT_TRUE(form.body.contains("name=\"deviceId\" value=\"dev1\""));
  Headers post{{"Content-Type", "application/x-www-form-urlencoded"}};
  HttpReply wrong = server.request("POST", "tessal_browser_login.jsp",
                                   (query + "&username=alice&password=x").toUtf8(), post);
  EXPECT_EQ(wrong.status, 401);
  HttpReply ok = server.request("POST", "tessal_browser_login.jsp",
                                (query + "&username=alice&password=alice-password").toUtf8(), post);
  // The redirect itself is inspected and not followed: it leads to the ovtessal scheme, which is
  // meant for the client application and not for an HTTP server.
  ASSERT_EQ(ok.status, 302);
  QString location = ok.headers["location"];
  ASSERT_TRUE(location.startsWith("ovtessal://token/")) << location.toStdString();
  EXPECT_TRUE(location.endsWith("/user/alice"));
  QString token = location.section('/', 3, 3);
  EXPECT_EQ(server.request("GET", "api/v1/me", QByteArray(), auth(token)).json()["id"].toString(), "alice");
}

TEST_F(DevServerRequests, OAuth2AuthorizationCodeWithPkce) {
  QJsonObject discovery = server.request("GET", "oauth2/.well-known/openid-configuration").json();
  // The endpoints must be absolute and built on the address this server really listens on.
  // baseUrl() already ends in a slash, so none is added.
  EXPECT_EQ(discovery["authorization_endpoint"].toString(), server.baseUrl() + "oauth2/authorize");
  EXPECT_EQ(discovery["token_endpoint"].toString(), server.baseUrl() + "oauth2/token");
  // PKCE wants a verifier of 43 to 128 characters; this one has 57, all from the set that needs no
  // escaping in a form body.
  QByteArray verifier = "a-long-enough-code-verifier-for-the-pkce-check-0123456789";
  // The S256 challenge is the SHA-256 of the verifier in URL-safe base64 without padding: 32 bytes
  // become 43 characters. The plain alphabet could yield '+' or '/', which would not survive being
  // pasted unescaped into the query below.
  QByteArray challenge = QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
                             .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  QString params =
      "response_type=code&client_id=orvane-tessal&redirect_uri=ovtessal%3A%2F%2Fauthorize&state=s1"
      "&code_challenge=" +
      QString::fromLatin1(challenge) + "&code_challenge_method=S256";
  EXPECT_EQ(server.request("GET", "oauth2/authorize?" + params).status, 200);
  // The replacement works on a copy, so params keeps the good address for the logins below. A
  // foreign redirect address is refused before any login form is shown, since a code sent there
  // would reach someone else.
  EXPECT_EQ(
      server
          .request("GET", "oauth2/authorize?" + QString(params).replace("ovtessal%3A%2F%2Fauthorize",
                                                                        "https%3A%2F%2Felsewhere.invalid%2F"))
          .status,
      400);
  Headers form{{"Content-Type", "application/x-www-form-urlencoded"}};
  // Each call is a complete login and returns a new code. The state value must come back
  // unchanged, as the client uses it to match the redirect to the request it started.
  auto login = [&] {
    HttpReply r = server.request("POST", "oauth2/authorize",
                                 (params + "&username=alice&password=alice-password").toUtf8(), form);
    EXPECT_EQ(r.status, 302);
    QUrl redirect(r.headers["location"]);
    EXPECT_EQ(redirect.scheme(), "ovtessal");
    EXPECT_EQ(QUrlQuery(redirect).queryItemValue("state"), "s1");
    return QUrlQuery(redirect).queryItemValue("code");
  };
  // Trades a code for tokens. The verifier is a parameter so that the same request can be sent
  // with a wrong one.
  auto exchange = [&](const QString &code, const QByteArray &v) {
    return server.request(
        "POST", "oauth2/token",
        ("grant_type=authorization_code&client_id=orvane-tessal&redirect_uri=ovtessal%3A%2F%2F"
         "authorize&code=" +
         code.toUtf8() + "&code_verifier=" + v),
        form);
  };
  // This attempt gets a code of its own. The good exchange starts from another login, so it
  // doesn't depend on whether a failed attempt uses up the code.
  EXPECT_EQ(exchange(login(), "a-wrong-verifier").status, 400);
  QString code = login();
  HttpReply token = exchange(code, verifier);
  ASSERT_EQ(token.status, 200) << token.body.toStdString();
  EXPECT_EQ(token.json()["token_type"].toString(), "bearer");
  // The same code with the right verifier fails the second time, so the refusal can only come from
  // the code having been spent.
  EXPECT_EQ(exchange(code, verifier).status, 400) << "a code is used once";
  // Unlike the device tokens, this one goes in the standard Authorization header as a bearer
  // token, and must lead to the same user.
  QByteArray access = token.json()["access_token"].toString().toUtf8();
  EXPECT_EQ(
      server.request("GET", "api/v1/me", QByteArray(), {{"Authorization", "Bearer " + access}}).json()["id"],
      "alice");
  HttpReply refreshed = server.request("POST", "oauth2/token",
                                       "grant_type=refresh_token&client_id=orvane-tessal&refresh_token=" +
                                           token.json()["refresh_token"].toString().toUtf8(),
                                       form);
  ASSERT_EQ(refreshed.status, 200);
  // A refresh has to issue a new access token and not repeat the one it replaces.
  EXPECT_NE(refreshed.json()["access_token"], token.json()["access_token"]);
}

TEST_F(DevServerRequests, AnotherUsersChangesReachTheSummaryAndItems) {
  QString root = make_root("Shared");
  QString root_uid = root.section('#', -1);
  // A summary from 0 is asked for only to learn the current upper bound. Used as the next lower
  // bound, it leaves out the events of making the root, so that the exact list of events below
  // holds.
  qint64 bound =
      num(server.operation(alice, "OrvaneTessal.GetChangeSummary", {{"lowerBound", 0}}).json()["upperBound"]);
  QJsonObject doc = server.control(
      "documents/create",
      {{"as", "bob"}, {"parent", root_uid}, {"type", "File"}, {"title", "report.txt"}, {"content", "hello"}});
  server.control("documents/lock", {{"as", "bob"}, {"doc", doc["uid"]}});
  QJsonObject s = server.operation(alice, "OrvaneTessal.GetChangeSummary", {{"lowerBound", bound}}).json();
  QStringList events;
  for (const auto &c : s["fileSystemChanges"].toArray())
    events << c.toObject()["eventId"].toString();
  // Compared as an ordered list: the creation comes before the lock, and nothing else may appear
  // between or after them.
  EXPECT_EQ(events, QStringList({"documentCreated", "documentLocked"}));
  QJsonObject item = children(alice, root)[0].toObject();
  EXPECT_EQ(item["lockInfo"].toObject()["owner"].toString(), "bob");
  EXPECT_FALSE(item["canUpdate"].toBool()) << "locked by someone else";
  EXPECT_EQ(item["lastContributor"].toString(), "bob");
  // The digest is the MD5 of the content in lower-case hex, computed here independently of the
  // server.
  EXPECT_EQ(item["digest"].toString(), QCryptographicHash::hash("hello", QCryptographicHash::Md5).toHex());
  HttpReply lock = server.operation(alice, "Document.Lock", {}, "doc:" + doc["uid"].toString());
  // A lock held by someone else is a conflict, not a missing right, hence 409 and not 403. Only
  // the start of the message is compared, as more text follows the owner's name.
  EXPECT_EQ(lock.status, 409);
  EXPECT_TRUE(lock.json()["message"].toString().startsWith("Document already locked by bob:"));

  // Rights: read only for alice below the root; losing read hides the item.
  bound = num(s["upperBound"]);
  server.control("rights", {{"doc", doc["uid"]}, {"user", "alice"}, {"permissions", QJsonArray{"Read"}}});
  // The lock has to go before the flags are read again. Otherwise canUpdate would be false because
  // of bob's lock and would say nothing about the reduced rights.
  server.control("documents/unlock", {{"as", "bob"}, {"doc", doc["uid"]}});
  item = children(alice, root)[0].toObject();
  EXPECT_FALSE(item["canDelete"].toBool());
  EXPECT_FALSE(item["canRename"].toBool());
  EXPECT_FALSE(item["canUpdate"].toBool());
  // The flags only inform the client; the server must enforce the same rule when the operation is
  // called anyway.
  EXPECT_EQ(server.operation(alice, "OrvaneTessal.Rename", {{"id", item["id"]}, {"name", "x"}}).status, 403);
  // An empty permission list takes away even reading, so the document disappears from alice's
  // listing though it still exists.
  server.control("rights", {{"doc", doc["uid"]}, {"user", "alice"}, {"permissions", QJsonArray{}}});
  EXPECT_TRUE(children(alice, root).isEmpty());
  s = server.operation(alice, "OrvaneTessal.GetChangeSummary", {{"lowerBound", bound}}).json();
  // Several changes have piled up since the bound: two of rights and one unlock. Only the newest
  // matters here, the one that took reading away.
  QJsonObject last = s["fileSystemChanges"].toArray().last().toObject();
  EXPECT_EQ(last["eventId"].toString(), "securityUpdated");
  // isNull() is true for an explicit JSON null only; a missing field would be undefined and fail.
  // The null tells the client that it can no longer see the item.
  EXPECT_TRUE(last["fileSystemItem"].isNull());

  // Bob's move out of alice's root is a deletion for her.
  server.control("rights", {{"doc", doc["uid"]}, {"user", "alice"}, {"inherit", true}});
  // Taken after the inherited rights are back, so that this restoration isn't counted among the
  // changes checked below.
  bound =
      num(server.operation(alice, "OrvaneTessal.GetChangeSummary", {{"lowerBound", 0}}).json()["upperBound"]);
  QJsonObject elsewhere =
      server.control("documents/create", {{"as", "bob"}, {"type", "Folder"}, {"title", "Elsewhere"}});
  server.control("documents/move", {{"as", "bob"}, {"doc", doc["uid"]}, {"target", elsewhere["uid"]}});
  s = server.operation(alice, "OrvaneTessal.GetChangeSummary", {{"lowerBound", bound}}).json();
  // Exactly one change although bob did two things: the folder he created lies outside alice's
  // root and is not reported to her, only the loss of the moved file is.
  ASSERT_EQ(s["fileSystemChanges"].toArray().size(), 1);
  EXPECT_EQ(s["fileSystemChanges"].toArray()[0].toObject()["eventId"].toString(), "deleted");

  // Past the limit the summary asks for a full scan.
  server.control("change-limit", {{"limit", 2}});
  // Three creations against a limit of 2 put the summary just over it.
  for (int i = 0; i < 3; ++i)
    server.control("documents/create",
                   {{"as", "bob"}, {"parent", root_uid}, {"type", "Note"}, {"title", QString("n%1").arg(i)}});
  s = server.operation(alice, "OrvaneTessal.GetChangeSummary", {{"lowerBound", num(s["upperBound"])}}).json();
  EXPECT_TRUE(s["hasTooManyChanges"].toBool());
  // The list must be empty and not cut down to the first two: a partial list would let a client
  // believe it had caught up.
  EXPECT_TRUE(s["fileSystemChanges"].toArray().isEmpty());
}

TEST_F(DevServerRequests, InjectedFaultsAndRequestLog) {
  QString root = make_root("Faults");
  QJsonObject doc = server.control(
      "documents/create",
      {{"as", "alice"}, {"parent", root.section('#', -1)}, {"title", "a.bin"}, {"size", 100000}});
  QString url = children(alice, root)[0].toObject()["downloadURL"].toString();
  // The range is open at the end: from byte 1000 of a 100000-byte file it covers 99000 bytes, the
  // size expected of the partial answer below.
  Headers ranged = auth(alice);
  ranged.append(qMakePair(QByteArray("Range"), QByteArray("bytes=1000-")));

  server.addFault({{"path", "OrvaneTessal.GetChildren"}, {"status", 503}, {"count", 2}});
  // A count of 2 spoils exactly two matching requests; the third has to get through without the
  // fault being cleared.
  EXPECT_EQ(server.operation(alice, "OrvaneTessal.GetChildren", {{"id", root}}).status, 503);
  EXPECT_EQ(server.operation(alice, "OrvaneTessal.GetChildren", {{"id", root}}).status, 503);
  EXPECT_EQ(server.operation(alice, "OrvaneTessal.GetChildren", {{"id", root}}).status, 200);

  server.addFault({{"method", "GET"}, {"path", "/tessalfiles/"}, {"ignoreRange", true}});
  // A server may ignore a range and send the whole file with status 200, which a resuming client
  // has to notice. The fault names no count and applies once: the same request right after it gets
  // its 206.
  HttpReply whole = server.request("GET", url, QByteArray(), ranged);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 100000);
  HttpReply part = server.request("GET", url, QByteArray(), ranged);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body.size(), 99000);

  server.addFault({{"method", "GET"}, {"path", "/tessalfiles/"}, {"cut", true}, {"cutAfter", 4096}});
  HttpReply cut = server.request("GET", url, QByteArray(), auth(alice));
  // A cut download shows up as a transport error along with the bytes that did arrive, here
  // exactly the 4096 let through.
  EXPECT_FALSE(cut.error.isEmpty());
  EXPECT_EQ(cut.body.size(), 4096);

  server.addFault(
      {{"path", "Document.Fetch"}, {"status", 409}, {"code", "ONGOING_REQUEST"}, {"message", "busy"}});
  // Besides the status, a fault can set the code and message of the error body, so that a test can
  // provoke errors which clients tell apart by code.
  HttpReply busy = server.operation(alice, "Document.Fetch", {{"value", doc["uid"]}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.json()["code"].toString(), "ONGOING_REQUEST");
  // This fault matches no request, so it is still pending when the faults are cleared. Had it been
  // used up, the empty list would prove nothing.
  server.addFault({{"path", "never-matches"}});
  server.clearFaults();
  EXPECT_TRUE(server.request("GET", "__test__/faults").json()["faults"].toArray().isEmpty());

  QJsonArray log = server.requestLog();
  ASSERT_FALSE(log.isEmpty());
  QJsonObject entry;
  // Runs through the whole log and overwrites the entry at each match, so the latest
  // Document.Fetch is the one kept.
  for (const auto &e : log)
    if (e.toObject()["path"].toString().endsWith("Document.Fetch"))
      entry = e.toObject();
  // The log records what the client was really sent, injected answers included.
  EXPECT_EQ(num(entry["status"]), 409);
  // Tokens are masked in the log, while harmless headers stay readable so that tests can check
  // them.
  EXPECT_EQ(entry["headers"].toObject()["X-Authentication-Token"].toString(), "***");
  EXPECT_EQ(entry["headers"].toObject()["Content-Type"].toString(), "application/json");
  // Given an id, the log returns only what came after it. Nothing may come after the last entry,
  // which also means that reading the log leaves no entry of its own.
  EXPECT_TRUE(server.requestLog(num(log.last().toObject()["id"])).isEmpty());
}

// A held request waits for the test: before its route runs nothing happens on the server; held
// after its route, the server has acted but the client has no answer yet.
TEST_F(DevServerRequests, HeldRequestsWaitForTheirRelease) {
  QString root = make_root("Holds");
  for (bool after : {false, true}) {
    SCOPED_TRACE(after ? "held after the route" : "held before the route");
    QString title = after ? "after" : "before";
    // The returned id is what waitHeld and releaseHold use to refer to this hold.
    qint64 hold = server.addFault({{"path", "OrvaneTessal.CreateFolder"}, {"hold", true}, {"after", after}});
    QString token = alice;
    QString parent = root;
    // The request blocks until released, so it needs a thread of its own; std::launch::async rules
    // out a deferred start, which would send nothing before get(). The lambda refers to title,
    // token and parent, so the future has to be declared after them: it is destroyed first, and
    // its destructor waits for the thread.
    auto answer = std::async(std::launch::async, [&] {
      return server.operation(token, "OrvaneTessal.CreateFolder", {{"parentId", parent}, {"name", title}});
    });
    // Without this wait the listing below could run before the request had even arrived, and the
    // "before" case would pass without showing anything.
    ASSERT_TRUE(server.waitHeld(hold));
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    int listed = 0;
    for (const auto &child : children(alice, root))
      listed += child.toObject()["name"].toString() == title;
    // This is where the two holds differ: held before the route, the folder doesn't exist yet;
    // held after it, the folder is there although the client is still waiting.
    EXPECT_EQ(listed, after ? 1 : 0);
    // Has to come before get(), which would otherwise block on a request that nobody lets go.
    server.releaseHold(hold);
    EXPECT_EQ(answer.get().status, 200);
  }
  // One folder from each pass: releasing a request held after its route must not run the route a
  // second time.
  EXPECT_EQ(children(alice, root).size(), 2);
}

TEST_F(DevServerRequests, DocumentAndDirectTransferOperations) {
  QJsonObject ws = server.operation(alice, "UserWorkspace.Get", {}).json();
  EXPECT_EQ(ws["path"].toString(), "/default-domain/UserWorkspaces/alice");
  // Asking again has to return the same workspace and not create another.
  EXPECT_EQ(server.operation(alice, "UserWorkspace.Get", {}).json()["uid"], ws["uid"]);
  // Bob knows the uid, but a personal workspace is closed to other users.
  EXPECT_EQ(server.operation(bob, "Document.Fetch", {{"value", ws["uid"]}}).status, 403);

  // A typed folder through the REST API, listed by the folder chooser's page provider.
  QJsonObject entity{{"entity-type", "document"},
                     {"name", "Typed"},
                     {"type", "OrderedFolder"},
                     {"properties", QJsonObject{{"dc:title", "Typed"}}}};
  Headers json = auth(alice);
  json.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
  HttpReply created = server.request("POST", "api/v1/path" + ws["path"].toString(),
                                     QJsonDocument(entity).toJson(QJsonDocument::Compact), json);
  ASSERT_EQ(created.status, 201) << created.body.toStdString();
  // The extra header asks for contextParameters in each entry; the folder chooser needs the
  // permissions in it to know where something can be added.
  Headers enrich = auth(alice);
  enrich.append(qMakePair(QByteArray("enrichers.document"), QByteArray("permissions, hasFolderishChild")));
  QJsonObject page = server
                         .request("GET",
                                  "api/v1/query/tree_children?queryParams=" + ws["uid"].toString() +
                                      "&pageSize=-1&currentPageIndex=0",
                                  QByteArray(), enrich)
                         .json();
  // The workspace belongs to this test's own server, so the folder just created is the only one in
  // it. A page size of -1 puts everything on one page, hence no next page below.
  ASSERT_EQ(page["entries"].toArray().size(), 1);
  QJsonObject entry = page["entries"].toArray()[0].toObject();
  EXPECT_EQ(entry["type"].toString(), "OrderedFolder");
  EXPECT_TRUE(entry["contextParameters"].toObject()["permissions"].toArray().contains("AddChildren"));
  EXPECT_FALSE(page["isNextPageAvailable"].toBool());

  // Direct Transfer import of a file into it, then a fetch by path with subtypes and lock fields.
  HttpReply batch = server.request("POST", "api/v1/upload/new/default", QByteArray(""), auth(alice));
  QString id = batch.json()["batchId"].toString();
  // The order of these headers matters: the token is at index 0, then name, size and type at 1, 2
  // and 3. The second upload further down changes size and type by index.
  Headers upload = auth(alice);
  // Header values are plain bytes, so the name travels as percent-encoded UTF-8: %20 is the space
  // and %C3%A9 is "é". The server has to decode it for the title to come out as "notes été.txt".
  upload.append(qMakePair(QByteArray("X-File-Name"), QByteArray("notes%20%C3%A9t%C3%A9.txt")));
  upload.append(qMakePair(QByteArray("X-File-Size"), QByteArray("5")));
  upload.append(qMakePair(QByteArray("X-File-Type"), QByteArray("text/plain")));
  EXPECT_EQ(server.request("POST", "api/v1/upload/" + id + "/0", "hello", upload).status, 201);
  // An import names its target folder in the context, as currentDocument, because the request's
  // address already names the uploaded file of the batch.
  QJsonObject import{{"params", QJsonObject{{"overwite", false}}},
                     {"context", QJsonObject{{"currentDocument", entry["path"].toString()}}}};
  HttpReply imported = server.request("POST", "api/v1/upload/" + id + "/0/execute/FileManager.Import",
                                      QJsonDocument(import).toJson(QJsonDocument::Compact), json);
  ASSERT_EQ(imported.status, 200) << imported.body.toStdString();
  QJsonObject file = imported.json();
  EXPECT_EQ(file["title"].toString(), QString::fromUtf8("notes été.txt"));
  QJsonObject content = file["properties"].toObject()["file:content"].toObject();
  EXPECT_EQ(content["digest"].toString(), QCryptographicHash::hash("hello", QCryptographicHash::Md5).toHex());
  HttpReply blob = server.operation(alice, "Blob.Get", {}, "doc:" + file["uid"].toString());
  EXPECT_EQ(blob.body, "hello");

  Headers fetch = auth(alice);
  fetch.append(qMakePair(QByteArray("enrichers.document"), QByteArray("subtypes")));
  fetch.append(qMakePair(QByteArray("fetch-document"), QByteArray("lock")));
  // The path contains a space and accented letters and has to be encoded, but '/' is exempt:
  // encoded slashes would turn the whole path into a single segment.
  QJsonObject fetched =
      server
          .request("GET", "api/v1/path" + QUrl::toPercentEncoding(file["path"].toString(), "/"), QByteArray(),
                   fetch)
          .json();
  EXPECT_EQ(fetched["uid"], file["uid"]);
  // Looks for the key and not for a value, since nobody has locked this file: the lock field must
  // be present when asked for, even without an owner.
  EXPECT_TRUE(fetched.contains("lockOwner"));
  EXPECT_TRUE(entry.contains("contextParameters"));
  EXPECT_EQ(fetched["parentRef"].toString(), entry["uid"].toString());

  // The exists-in-parent query of the Direct Transfer duplicate check.
  QString q = "SELECT * FROM Document WHERE ecm:parentId = '" + entry["uid"].toString() +
              "' AND dc:title = 'notes été.txt' AND ecm:mixinType <> 'Folderish' AND ecm:isProxy = 0 AND "
              "ecm:isVersion = 0 AND ecm:isTrashed = 0";
  EXPECT_EQ(
      num(server.operation(alice, "Document.Query", {{"query", q}, {"pageSize", 1}}).json()["totalSize"]), 1);

  // Trash, untrash, versions and the Direct Edit attach operation.
  EXPECT_TRUE(server.operation(alice, "Document.Trash", {}, "doc:" + file["uid"].toString())
                  .json()["isTrashed"]
                  .toBool());
  // The query is the one that found the file before; its isTrashed condition alone now excludes
  // it.
  EXPECT_EQ(num(server.operation(alice, "Document.Query", {{"query", q}}).json()["totalSize"]), 0);
  EXPECT_FALSE(server.operation(alice, "Document.Untrash", {}, "doc:" + file["uid"].toString())
                   .json()["isTrashed"]
                   .toBool());
  // The version is taken while the file still holds "hello", so the last two checks of this test
  // can tell it apart from the edited document.
  QJsonObject version = server
                            .operation(alice, "Document.CreateVersion", {{"increment", "Major"}},
                                       "doc:" + file["uid"].toString())
                            .json();
  EXPECT_TRUE(version["isVersion"].toBool());
  // The first major increment takes the document to major version 1.
  EXPECT_EQ(num(version["properties"].toObject()["uid:major_version"]), 1);
  HttpReply b2 = server.request("POST", "api/v1/upload/new/default", QByteArray(""), auth(alice));
  QString id2 = b2.json()["batchId"].toString();
  upload[3].second = "text/plain";
  // Index 2 is X-File-Size: "edited" has 6 bytes where "hello" had 5, and the announced size has
  // to match the body.
  upload[2].second = "6";
  EXPECT_EQ(server.request("POST", "api/v1/upload/" + id2 + "/0", "edited", upload).status, 201);
  QJsonObject attach{
      {"params", QJsonObject{{"document", file["uid"]}, {"xpath", "file:content"}, {"void_op", true}}}};
  // With void_op set the operation returns no document, so success is 204 with an empty body.
  EXPECT_EQ(server
                .request("POST", "api/v1/upload/" + id2 + "/0/execute/Blob.AttachOnDocument",
                         QJsonDocument(attach).toJson(QJsonDocument::Compact), json)
                .status,
            204);
  EXPECT_EQ(server.operation(alice, "Blob.Get", {}, "doc:" + file["uid"].toString()).body, "edited");
  // Replacing the content of the live document must leave its earlier version untouched.
  EXPECT_EQ(server.operation(alice, "Blob.Get", {}, "doc:" + version["uid"].toString()).body, "hello");
}

} // namespace

namespace {

TEST_F(DevServerRequests, ChunksInAnyOrderMakeTheSameBlob) {
  // The numbers 0 to 2499, each with a comma, make 11390 bytes. As the text never repeats, a chunk
  // put in the wrong place changes the digest.
  QByteArray data;
  for (int i = 0; i < 2500; ++i)
    data += QByteArray::number(i) + ",";
  const int chunk = 4096;
  // Rounds up: (11390 + 4095) / 4096 = 3, so there are two full chunks and a last one of 3198
  // bytes.
  const int count = (int(data.size()) + chunk - 1) / chunk;
  QString expected = QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
  // With and without the whole size: written in place, or kept as pieces and joined at the end.
  for (bool with_size : {true, false}) {
    QString batch = server.request("POST", "api/v1/upload/new/default", QByteArray(""), auth(alice))
                        .json()["batchId"]
                        .toString();
    QList<int> order;
    for (int i = count - 1; i >= 0; --i)
      order << i;
    // Turns 2, 1, 0 into 1, 2, 0: the short last chunk comes in the middle and the first chunk at
    // the end, so the server can't rely on the first or the last index to begin or to finish.
    std::swap(order[0], order[1]);
    for (int i : order) {
      Headers h = auth(alice);
      h.append(qMakePair(QByteArray("X-File-Name"), QByteArray("numbers.csv")));
      if (with_size)
        h.append(qMakePair(QByteArray("X-File-Size"), QByteArray::number(data.size())));
      h.append(qMakePair(QByteArray("X-Upload-Type"), QByteArray("chunked")));
      h.append(qMakePair(QByteArray("X-Upload-Chunk-Index"), QByteArray::number(i)));
      h.append(qMakePair(QByteArray("X-Upload-Chunk-Count"), QByteArray::number(count)));
      // mid() stops at the end of the data, which makes the last chunk shorter without a special
      // case.
      HttpReply r = server.request("POST", "api/v1/upload/" + batch + "/0", data.mid(i * chunk, chunk), h);
      // 202 means that chunks are still missing. The 201 must come with the last to arrive, here
      // chunk 0, and not with the one of the highest index.
      EXPECT_EQ(r.status, i == order.last() ? 201 : 202) << r.body.toStdString();
    }
    QJsonObject ws = server.operation(alice, "UserWorkspace.Get", {}).json();
    QJsonObject import{{"params", QJsonObject{}}, {"context", QJsonObject{{"currentDocument", ws["path"]}}}};
    Headers json = auth(alice);
    json.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    HttpReply doc = server.request("POST", "api/v1/upload/" + batch + "/0/execute/FileManager.Import",
                                   QJsonDocument(import).toJson(QJsonDocument::Compact), json);
    ASSERT_EQ(doc.status, 200) << doc.body.toStdString();
    QJsonObject content = doc.json()["properties"].toObject()["file:content"].toObject();
    EXPECT_EQ(content["digest"].toString(), expected) << "with size: " << with_size;
    // Compares the bytes read back as well, so a digest that was right while the stored content
    // was not would still be caught.
    EXPECT_EQ(server.operation(alice, "Blob.Get", {}, "doc:" + doc.json()["uid"].toString()).body, data);
  }
  // Chunks of uneven sizes cannot tile the announced file.
  QString batch = server.request("POST", "api/v1/upload/new/default", QByteArray(""), auth(alice))
                      .json()["batchId"]
                      .toString();
  // Announces 10 bytes in 3 chunks on every call, so only the index and the part differ.
  auto send = [&](int index, const QByteArray &part) {
    Headers h = auth(alice);
    h.append(qMakePair(QByteArray("X-File-Size"), QByteArray("10")));
    h.append(qMakePair(QByteArray("X-Upload-Type"), QByteArray("chunked")));
    h.append(qMakePair(QByteArray("X-Upload-Chunk-Index"), QByteArray::number(index)));
    h.append(qMakePair(QByteArray("X-Upload-Chunk-Count"), QByteArray("3")));
    return server.request("POST", "api/v1/upload/" + batch + "/0", part, h);
  };
  EXPECT_EQ(send(0, "abc").status, 202);
  EXPECT_EQ(send(1, "de").status, 202);
  // The parts have 3, 2 and 5 bytes: the count is right and so is the sum of 10. Only the unequal
  // size of the first two gives them away, and the refusal comes once the last chunk is in.
  HttpReply bad = send(2, "fghij");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["entity-type"].toString(), "exception");
}

// A creation whose answer is cut after the server made it: the repeat under the same key gets
// the whole first answer, on both creation roads, and no second document is made.
TEST_F(DevServerRequests, CutCreationAnswerIsReplayedWholeUnderItsKey) {
  const QJsonObject ws = server.operation(alice, "UserWorkspace.Get", {}).json();
  const QString ws_path = ws["path"].toString();
  // One way of creating a folder. The label also becomes part of the idempotency key, so it has to
  // differ between the entries.
  struct Road {
    const char *what;
    QString url;
    QJsonObject body;
  };
  const QList<Road> roads = {
      {"operation", "api/v1/automation/FileManager.CreateFolder",
       QJsonObject{{"input", ws_path}, {"params", QJsonObject{{"title", "By operation"}}}}},
      {"rest", "api/v1/path" + ws_path,
       QJsonObject{{"entity-type", "document"},
                   {"name", "By rest"},
                   {"type", "Folder"},
                   {"properties", QJsonObject{{"dc:title", "By rest"}}}}},
  };
  for (const Road &road : roads) {
    SCOPED_TRACE(road.what);
    Headers headers = auth(alice);
    headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    // Each road has its own key. With a shared one, the second road could be answered with the
    // first road's document.
    headers.append(qMakePair(QByteArray("Idempotency-Key"), QByteArray("key-") + road.what));
    // Built once and sent twice, so that the repeat is the same request byte for byte.
    const QByteArray body = QJsonDocument(road.body).toJson(QJsonDocument::Compact);
    server.addFault({{"method", "POST"}, {"path", "/" + road.url}, {"cut", true}});
    const HttpReply cut = server.request("POST", road.url, body, headers);
    // Depending on where the connection breaks, the client sees a transport error or a body that
    // is no complete JSON. Either shows that the answer didn't arrive whole.
    EXPECT_TRUE(!cut.error.isEmpty() || cut.json().isEmpty()) << cut.body.toStdString();
    // Comes before the repeat, so that no leftover fault can cut the second answer too.
    server.clearFaults();
    const HttpReply again = server.request("POST", road.url, body, headers);
    // Any success status will do, since creation over REST answers 201 and an operation need not.
    ASSERT_LT(again.status, 300) << again.body.toStdString();
    const QString uid = again.json()["uid"].toString();
    EXPECT_FALSE(uid.isEmpty()) << again.body.toStdString();
    // The operation carries its title in "params", the REST body in "properties"; the first key is
    // enough to tell them apart.
    const QString title = road.body.contains("params") ? "By operation" : "By rest";
    const QJsonObject found =
        server
            .operation(alice, "Document.Query",
                       {{"query", "SELECT * FROM Document WHERE ecm:parentId = '" + ws["uid"].toString() +
                                      "' AND dc:title = '" + title + "'"}})
            .json();
    ASSERT_EQ(found["entries"].toArray().size(), 1) << QJsonDocument(found).toJson().toStdString();
    // A single document with the uid from the repeated answer: the repeat described the folder
    // made by the cut request and did not create another.
    EXPECT_EQ(found["entries"].toArray()[0].toObject()["uid"].toString(), uid);
  }
}

} // namespace
