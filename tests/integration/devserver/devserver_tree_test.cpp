// The synchronization tree of the development server: descendants in batches, roots of several
// users, purged batches, and the server on TLS.
#include "tests/support/devserver_harness.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using ovtessal::test_support::DevServerHarness;
using ovtessal::test_support::HttpReply;

namespace {

// Builds a tree with known uids, scrolls through it as alice and compares what came back with what
// was expected. The second half uses the same root to show that synchronization belongs to a user
// and not to the document.
TEST(DevServerTree, ScrollHandsOutEveryDescendantOnceParentsFirst) {
  DevServerHarness server;
  QString token = server.token("alice", "alice-password");
  QJsonObject root =
      server.control("documents/create", {{"as", "alice"}, {"type", "Folder"}, {"title", "Tree"}});
  ASSERT_EQ(server
                .operation(token, "OrvaneTessal.SetSynchronization", {{"enable", true}},
                           "doc:" + root["uid"].toString())
                .status,
            200);
  // Three levels; one trashed folder hides its content; one file is unreadable.
  QSet<QString> expected;
  // Each new folder becomes the parent of the next level, giving d0/d1/d2 with two files in each
  // folder. That makes 3 * (1 + 2) = 9 expected items.
  QString parent = root["uid"].toString();
  for (int level = 0; level < 3; ++level) {
    QJsonObject folder = server.control(
        "documents/create",
        {{"as", "bob"}, {"parent", parent}, {"type", "Folder"}, {"title", QString("d%1").arg(level)}});
    expected << folder["uid"].toString();
    for (int i = 0; i < 2; ++i)
      expected << server
                      .control("documents/create", {{"as", "bob"},
                                                    {"parent", folder["uid"]},
                                                    {"title", QString("f%1").arg(i)},
                                                    {"content", "x"}})["uid"]
                      .toString();
    parent = folder["uid"].toString();
  }
  // Neither this folder nor the file in it is added to the expected set, so handing out either one
  // fails the final comparison.
  QJsonObject trashed = server.control(
      "documents/create", {{"as", "bob"}, {"parent", root["uid"]}, {"type", "Folder"}, {"title", "gone"}});
  server.control("documents/create",
                 {{"as", "bob"}, {"parent", trashed["uid"]}, {"title", "inside"}, {"content", "x"}});
  server.control("documents/delete", {{"as", "bob"}, {"doc", trashed["uid"]}});
  QJsonObject hidden = server.control(
      "documents/create", {{"as", "bob"}, {"parent", root["uid"]}, {"title", "secret"}, {"content", "x"}});
  // An empty permission list takes the file from alice's view. It stays out of the expected set
  // although its parent is her own root.
  server.control("rights", {{"doc", hidden["uid"]}, {"user", "alice"}, {"permissions", QJsonArray{}}});

  QString root_id = "defaultSyncRootFolderItemFactory#default#" + root["uid"].toString();
  QSet<QString> seen, seen_paths;
  QString scroll;
  int batches = 0;
  // The limit of 20 ends a scroll that never runs dry, and the batch count below then fails. The
  // empty closing answer breaks out before the increment, so it is not counted.
  for (; batches < 20; ++batches) {
    QJsonObject answer = server
                             .operation(token, "OrvaneTessal.ScrollDescendants",
                                        {{"id", root_id}, {"scrollId", scroll}, {"batchSize", 4}})
                             .json();
    QJsonArray items = answer["fileSystemItems"].toArray();
    // The id from each answer is passed to the next call, which is how the server knows where to
    // go on.
    scroll = answer["scrollId"].toString();
    if (items.isEmpty())
      break;
    EXPECT_LE(items.size(), 4);
    for (const auto &v : items) {
      QJsonObject item = v.toObject();
      // The document uid is the part after the last # of the item id, which makes it comparable
      // with the uids returned at creation.
      QString uid = item["id"].toString().section('#', -1);
      EXPECT_FALSE(seen.contains(uid)) << "handed out twice: " << uid.toStdString();
      seen << uid;
      // Drops the last path segment: /a/b/c gives /a/b.
      QString parent_path = item["path"].toString().section('/', 0, -2);
      // A direct child of the root has a parent path ending in the root id. For deeper items the
      // parent's path must have been seen already, in an earlier batch or earlier in this one.
      EXPECT_TRUE(parent_path.endsWith(root_id) || seen_paths.contains(parent_path))
          << "child before its parent: " << item["path"].toString().toStdString();
      seen_paths << item["path"].toString();
    }
  }
  // Set equality works both ways: no descendant is missing, and neither the trashed nor the
  // unreadable items slipped in.
  EXPECT_EQ(seen, expected);
  // Nine items in batches of 4 come as 4, 4 and 1.
  EXPECT_EQ(batches, 3);

  // Another user's roots are not alice's, and a root of both shows for each.
  QString bob = server.token("bob", "bob-password");
  // Counts the synchronization roots seen by the owner of the token. The answer is an array, so
  // the body is parsed here.
  auto roots_of = [&](const QString &t) {
    return QJsonDocument::fromJson(
               server
                   .operation(t, "OrvaneTessal.GetChildren",
                              {{"id", "org.orvane.tessal.service.impl.DefaultTopLevelFolderItemFactory#"}})
                   .body)
        .array()
        .size();
  };
  // Having created the content of the folder does not make it a root of bob's. He has to register
  // it himself.
  EXPECT_EQ(roots_of(bob), 0);
  server.control("sync-roots", {{"as", "bob"}, {"doc", root["uid"]}});
  EXPECT_EQ(roots_of(bob), 1);
  EXPECT_EQ(roots_of(token), 1);
  // Deleting the root item only ends its synchronization.
  EXPECT_EQ(server.operation(token, "OrvaneTessal.Delete", {{"id", root_id}}).status, 204);
  EXPECT_EQ(roots_of(token), 0);
  EXPECT_EQ(roots_of(bob), 1);
  // The document is still in place after alice's root item was deleted, which is why bob's root
  // count did not change.
  EXPECT_FALSE(
      server.operation(token, "Document.Fetch", {{"value", root["uid"]}}).json()["isTrashed"].toBool());
}

// Follows one batch through its life: created, filled, hidden from another user, kept while recent
// and then purged.
TEST(DevServerTree, PurgedBatchIsGone) {
  DevServerHarness server;
  QString token = server.token("alice", "alice-password");
  QList<QPair<QByteArray, QByteArray>> auth{{"X-Authentication-Token", token.toUtf8()}};
  QString batch =
      server.request("POST", "api/v1/upload/new/default", QByteArray(""), auth).json()["batchId"].toString();
  // Without chunk headers the whole file goes in one request, so the first answer is already 201.
  EXPECT_EQ(server.request("POST", "api/v1/upload/" + batch + "/0", "abc", auth).status, 201);
  EXPECT_EQ(server.request("GET", "api/v1/upload/" + batch, QByteArray(), auth).status, 200);
  // Another user cannot see it.
  QString bob = server.token("bob", "bob-password");
  // Bob gets 404, the same answer as for a batch that no longer exists.
  EXPECT_EQ(
      server
          .request("GET", "api/v1/upload/" + batch, QByteArray(), {{"X-Authentication-Token", bob.toUtf8()}})
          .status,
      404);
  // The batch was used a moment ago, so an idle limit of one hour (3600000 ms) spares it. A limit
  // of 0 then takes it.
  EXPECT_EQ(server.control("batches/purge", {{"idleMs", 3600000}})["purged"].toInt(), 0);
  EXPECT_EQ(server.control("batches/purge", {{"idleMs", 0}})["purged"].toInt(), 1);
  EXPECT_EQ(server.request("GET", "api/v1/upload/" + batch + "/0", QByteArray(), auth).status, 404);
}

TEST(DevServerTree, ServesOverTls) {
  // Declared before the server so that it is destroyed after it: the certificate and key files
  // exist for as long as the server runs.
  QTemporaryDir dir;
  QProcess openssl;
  // Makes a self-signed certificate for the loopback address. The -nodes switch leaves the key
  // unencrypted, so no passphrase is asked for.
  openssl.start("openssl",
                {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                 "-keyout", dir.filePath("key.pem"), "-out", dir.filePath("cert.pem")});
  ASSERT_TRUE(openssl.waitForFinished(60000));
  ASSERT_EQ(openssl.exitCode(), 0);
  DevServerHarness::Options options;
  options.tls_cert = dir.filePath("cert.pem");
  options.tls_key = dir.filePath("key.pem");
  // Switches the digest of stored blobs, which the first server test expects to be md5 without
  // this option.
  options.extra_args = QStringList{"--digest", "sha256"};
  DevServerHarness server(options);
  EXPECT_TRUE(server.baseUrl().startsWith("https://127.0.0.1:"));
  HttpReply status = server.request("GET", "api/v1/server/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.json()["status"].toString(), "ok");
  QString token = server.token("alice", "alice-password");
  // Blobs of this server carry SHA-256 digests.
  QList<QPair<QByteArray, QByteArray>> auth{{"X-Authentication-Token", token.toUtf8()}};
  QString batch =
      server.request("POST", "api/v1/upload/new/default", QByteArray(""), auth).json()["batchId"].toString();
  auto upload = auth;
  upload.append(qMakePair(QByteArray("X-File-Name"), QByteArray("abc.txt")));
  EXPECT_EQ(server.request("POST", "api/v1/upload/" + batch + "/0", "abc", upload).status, 201);
  auto json = auth;
  json.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
  // Called before the import, whose context names alice's user workspace as the target. The answer
  // itself is not looked at.
  server.operation(token, "UserWorkspace.Get", {});
  QJsonObject import{{"params", QJsonObject{}},
                     {"context", QJsonObject{{"currentDocument", "/default-domain/UserWorkspaces/alice"}}}};
  HttpReply doc = server.request("POST", "api/v1/upload/" + batch + "/0/execute/FileManager.Import",
                                 QJsonDocument(import).toJson(QJsonDocument::Compact), json);
  ASSERT_EQ(doc.status, 200) << doc.body.toStdString();
  // The import answers with a document, so the digest is found in its file:content property and
  // not at the top level as for a file-system item.
  QJsonObject content = doc.json()["properties"].toObject()["file:content"].toObject();
  EXPECT_EQ(content["digestAlgorithm"].toString(), "SHA-256");
  // toHex gives lower-case digits, so the server has to write its digest in lower case too.
  EXPECT_EQ(content["digest"].toString(),
            QCryptographicHash::hash("abc", QCryptographicHash::Sha256).toHex());
}

} // namespace
