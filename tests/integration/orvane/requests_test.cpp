// What the client puts on the wire for named operations, documents and batch uploads, read
// back from a scripted server.
#include "scripted_server.h"

#include "orvane/client.h"
#include "orvane/documents.h"
#include "orvane/errors.h"
#include "orvane/settings.h"
#include "orvane/uploads.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <atomic>
#include <gtest/gtest.h>

namespace {

// A body that is not a JSON object gives an empty object instead of an error, so a comparison with
// the expected content fails there.
QJsonObject body_of(const SeenRequest &req) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(req.body)).object();
}

// The server is not started by the fixture. A test first registers its routes, then calls start(),
// and only then builds a client on the server's URL; afterwards it reads the recorded requests
// through seen().
class Requests : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(tmp.isValid()); }
  // The file is closed when the function returns, so its full content is on disk before a FileBlob
  // is made from the path.
  QString write_file(const QString &name, const QByteArray &data) {
    QFile f(tmp.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
    return tmp.filePath(name);
  }
  QTemporaryDir tmp;
  ScriptedServer server;
};

TEST_F(Requests, NamedOperations) {
  server.on("POST", "/orvane/api/v1/automation/(.*)", [](const SeenRequest &req, Reply &res) {
    // Index 0 is the first captured group, here the name of the operation, not the whole match.
    if (req.matches[0] == "Document.Unlock") {
      res.status = 204;
      return;
    }
    if (req.matches[0] == "Blob.Get") {
      res.body = "raw blob bytes";
      return;
    }
    res.json(R"({"entity-type":"document","uid":"u1"})");
  });
  server.on("POST", "/orvane/api/v1/upload/(.*)/(\\d+)/execute/(.*)",
            [](const SeenRequest &, Reply &res) { res.json(R"({"uid":"created"})"); });
  server.start();
  orvane::Client client(server.url("/orvane/"), std::make_shared<orvane::TokenAuth>("t"));

  orvane::Operation fetch;
  fetch.command = "Document.Fetch";
  fetch.params.insert("value", "/default-domain/ws");
  fetch.enrichers = QStringList{"permissions", "subtypes"};
  EXPECT_EQ(client.execute(fetch).json().toObject().value("uid").toString(), "u1");
  // A copy of the newest request. It has to be taken before the next call, which would become the
  // last entry.
  SeenRequest seen = server.seen().back();
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  // The list of enrichers becomes one header, joined by commas.
  EXPECT_EQ(seen.header("enrichers.document"), "permissions,subtypes");
  // Comparing the whole object also shows what is absent: an unset context or input adds no key.
  EXPECT_EQ(body_of(seen), QJsonObject({{"params", QJsonObject{{"value", "/default-domain/ws"}}}}));

  orvane::Operation unlock;
  unlock.command = "Document.Unlock";
  unlock.input = "doc:u1";
  unlock.context.insert("currentDocument", "/ws");
  // A 204 answer has no body, which must read as a null document and not as a parse error.
  EXPECT_TRUE(client.execute(unlock).json().isNull());
  // The params key is sent even when it is empty, while context and input appear because they were
  // set. Key order does not matter in this comparison.
  EXPECT_EQ(body_of(server.seen().back()), QJsonObject({{"params", QJsonObject()},
                                                        {"context", QJsonObject{{"currentDocument", "/ws"}}},
                                                        {"input", "doc:u1"}}));

  orvane::Operation blob;
  blob.command = "Blob.Get";
  blob.input = "doc:u1";
  // With file_out set the body is written to that path, and the response names the file.
  blob.file_out = tmp.filePath("blob.bin");
  EXPECT_EQ(client.execute(blob).file, tmp.filePath("blob.bin"));
  QFile written(tmp.filePath("blob.bin"));
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  EXPECT_EQ(written.readAll(), "raw blob bytes");

  // Linking an uploaded blob: the batch's execute endpoint, no input, the caller's headers.
  orvane::Batch batch(&client, QJsonObject{{"batchId", "b-1"}, {"provider", "default"}});
  orvane::Operation link;
  link.command = "FileManager.Import";
  // Set on purpose: the batch supplies the content of a link, so this input must not reach the
  // body, as the last check of this block shows.
  link.input = "doc:ignored";
  link.params.insert("overwite", false);
  link.headers.set(orvane::Settings::IDEMPOTENCY_KEY, "key-1");
  link.headers.set(orvane::Settings::BATCH_NO_DROP, "true");
  EXPECT_EQ(batch.execute(link, 0).json().toObject().value("uid").toString(), "created");
  seen = server.seen().back();
  // The path is made of the batch id, the file index passed to execute and the operation's name.
  EXPECT_EQ(seen.path, "/orvane/api/v1/upload/b-1/0/execute/FileManager.Import");
  EXPECT_EQ(seen.header("Idempotency-Key"), "key-1");
  EXPECT_EQ(seen.header("X-Batch-No-Drop"), "true");
  EXPECT_EQ(seen.header("X-Authentication-Token"), "t");
  EXPECT_FALSE(body_of(seen).contains("input"));

  // Debug mode checks the operation against the server's list first.
  server.on("GET", "/orvane/api/v1/automation",
            [](const SeenRequest &, Reply &res) { res.json(R"({"operations":[{"id":"Document.Fetch"}]})"); });
  // A static setting that affects every client in the process, so it is switched off again at the
  // end of the test.
  orvane::Settings::set_check_params(true);
  orvane::Operation unknown;
  unknown.command = "No.Such";
  // The POST route above would answer any operation name, so the exception can only come from the
  // check against the list.
  EXPECT_THROW(client.execute(unknown), orvane::InvalidRequest);
  EXPECT_NO_THROW(client.execute(fetch));
  orvane::Settings::set_check_params(false);
}

TEST_F(Requests, DocumentsByUidAndPath) {
  // One route serves both kinds of address; the recorded path tells which one the client chose.
  server.on("GET", "/api/v1/(id|path)/(.*)",
            [](const SeenRequest &, Reply &res) { res.json(R"({"uid":"d"})"); });
  server.on("GET", "/api/v1/query/(.*)", [](const SeenRequest &, Reply &res) {
    res.json(R"({"entries":[],"isNextPageAvailable":false})");
  });
  server.on("POST", "/api/v1/path/(.*)",
            [](const SeenRequest &, Reply &res) { res.json(R"({"uid":"new"})", 201); });
  server.start();
  orvane::Client client(server.url());

  client.documents().get("/default-domain/workspaces/My Docs #1", {"subtypes"}, true);
  SeenRequest seen = server.seen().back();
  // The slashes stay as separators, while the space and the hash sign are escaped. An unescaped #
  // would start a fragment and cut off the rest of the path.
  EXPECT_EQ(seen.path, "/api/v1/path/default-domain/workspaces/My%20Docs%20%231");
  EXPECT_EQ(seen.header("enrichers.document"), "subtypes");
  EXPECT_EQ(seen.header("fetch-document"), "lock");

  client.documents().get("0b1e-uid");
  // Without a leading slash the reference is treated as a uid.
  EXPECT_EQ(server.seen().back().path, "/api/v1/id/0b1e-uid");

  const QJsonObject page = client.documents().query("tree_children", {"p1", "a&b"}, 50, 2);
  EXPECT_FALSE(page.value("isNextPageAvailable").toBool());
  seen = server.seen().back();
  EXPECT_EQ(seen.path, "/api/v1/query/tree_children");
  // Each query parameter repeats the same key in the given order. The ampersand inside "a&b"
  // becomes %26, otherwise it would split the value in two.
  EXPECT_EQ(seen.query, "queryParams=p1&queryParams=a%26b&pageSize=50&currentPageIndex=2");

  const QJsonObject entity{{"entity-type", "document"}, {"name", "f"}, {"type", "Folder"}};
  EXPECT_EQ(client.documents().create("/ws", entity).value("uid").toString(), "new");
  EXPECT_EQ(body_of(server.seen().back()), entity);
  // The parent has to be an absolute path: "ws" is refused where "/ws" was accepted.
  EXPECT_THROW(client.documents().create("ws", entity), orvane::InvalidRequest);
}

TEST_F(Requests, ChunkedUploadResumesFromTheServersChunks) {
  // Ten bytes in chunks of 4 make "0123", "4567" and "89"; the server claims to hold the first.
  const QByteArray data = "0123456789";
  const QString file = write_file("é x.txt", data);
  std::vector<SeenRequest> sends;
  std::mutex lock;
  // The numbers come as strings here, while the answers to the POSTs below use plain numbers. The
  // client has to read both forms.
  server.on("GET", "/api/v1/upload/b-2/0", [](const SeenRequest &, Reply &res) {
    // The server already has the first chunk from an earlier attempt.
    res.json(
        R"({"batchId":"b-2","fileIdx":"0","uploadType":"chunked","uploadedSize":"4","uploadedChunkIds":["0"],"chunkCount":"3"})");
  });
  server.on("POST", "/api/v1/upload/b-2/0", [&](const SeenRequest &req, Reply &res) {
    // The handler and the test body share this vector; the test reads it only after the upload has
    // returned.
    std::lock_guard<std::mutex> g(lock);
    sends.push_back(req);
    // Index 2 is the last of three chunks and is answered with 201, the one before it with 202.
    const bool last = req.header("X-Upload-Chunk-Index") == "2";
    res.json(last ? R"({"uploadedChunkIds":[0,1,2],"chunkCount":3})"
                  : R"({"uploadedChunkIds":[0,1],"chunkCount":3})",
             last ? 201 : 202);
  });
  server.start();
  orvane::Client client(server.url());
  orvane::Batch batch(&client, QJsonObject{{"batchId", "b-2"}, {"provider", "default"}});
  const orvane::FileBlob blob = orvane::FileBlob::from_path(file);
  EXPECT_EQ(blob.mimetype, "text/plain");

  int callbacks = 0;
  // This callback belongs to the uploader, the one given to iter_upload to that single run. Both
  // fire once per chunk sent now, so each counts 2 and not 3.
  auto uploader = batch.get_uploader(blob, true, 4, {[&] { ++callbacks; }});
  EXPECT_EQ(uploader->chunk_count(), 3);
  EXPECT_EQ(uploader->uploaded_chunk_ids(), QList<int>{0});
  EXPECT_EQ(uploader->uploaded_size(), 4);
  int steps = 0;
  uploader->iter_upload([&] { ++steps; });
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(callbacks, 2);
  ASSERT_EQ(sends.size(), 2u);
  // The loop index is one behind the chunk index, because chunk 0 is never sent: i = 0 is chunk 1
  // with "4567".
  const std::string bodies[] = {"4567", "89"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sends[i].header("X-Upload-Chunk-Index"), std::to_string(i + 1));
    EXPECT_EQ(sends[i].header("X-Upload-Chunk-Count"), "3");
    EXPECT_EQ(sends[i].header("X-Upload-Type"), "chunked");
    // The name is percent-encoded from its UTF-8 bytes, which keeps the header plain ASCII: é
    // gives %C3%A9 and the space %20.
    EXPECT_EQ(sends[i].header("X-File-Name"), "%C3%A9%20x.txt");
    // The size of the whole file, not of the chunk, which has 4 or 2 bytes.
    EXPECT_EQ(sends[i].header("X-File-Size"), "10");
    EXPECT_EQ(sends[i].header("X-File-Type"), "text/plain");
    EXPECT_EQ(sends[i].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(sends[i].body, bodies[i]);
  }
  EXPECT_TRUE(uploader->is_complete());
  EXPECT_TRUE(batch.blobs.contains(0));
  // Finishing the upload records the blob under its index and moves on to the next free one, so a
  // second file would not overwrite the first.
  EXPECT_EQ(batch.upload_idx, 1);

  // The batch survives a round trip through its map.
  const orvane::Batch again = orvane::Batch::from_map(&client, batch.to_map());
  EXPECT_EQ(again.uid, "b-2");
  EXPECT_EQ(again.blobs.value(0).name, "é x.txt");
  // The next index is part of the map too; a restored batch that began at 0 again would reuse the
  // slot of the uploaded file.
  EXPECT_EQ(again.upload_idx, 1);
}

TEST_F(Requests, WholeUploadAndBatchCalls) {
  const QString file = write_file("doc.pdf", QByteArray(1000, 'p'));
  server.on("POST", "/api/v1/upload/new/default", [](const SeenRequest &, Reply &res) {
    res.json(R"({"batchId":"b-3","provider":"default"})", 201);
  });
  server.on("POST", "/api/v1/upload/b-3/0", [](const SeenRequest &, Reply &res) {
    res.json(R"({"batchId":"b-3","fileIdx":"0","uploadType":"normal"})", 201);
  });
  // The optional group lets one route serve both deleting the file and cancelling the batch.
  server.on("DELETE", "/api/v1/upload/b-3(/0)?", [](const SeenRequest &, Reply &res) { res.status = 204; });
  server.on("GET", "/api/v1/upload/handlers", [](const SeenRequest &, Reply &res) {
    res.json(R"({"handlers":[{"name":"default"},{"name":"s3"}]})");
  });
  server.start();
  orvane::Client client(server.url());

  // Answered from the list of handlers, which names s3 here.
  EXPECT_TRUE(client.uploads().has_s3());
  orvane::Batch batch =
      client.uploads().batch("default", orvane::Headers{{"OV-metric-tessal-request", "{}"}});
  EXPECT_EQ(batch.uid, "b-3");
  EXPECT_FALSE(batch.is_s3());
  // The extra headers go out with the request that creates the batch.
  EXPECT_EQ(server.seen().back().header("OV-metric-tessal-request"), "{}");

  auto uploader = batch.get_uploader(orvane::FileBlob::from_path(file), false, 20 * 1024 * 1024);
  uploader->upload();
  const SeenRequest sent = server.seen().back();
  EXPECT_EQ(sent.body, std::string(1000, 'p'));
  // The chunk headers belong to chunked uploads only, so a whole upload must not carry the type.
  EXPECT_FALSE(sent.has("X-Upload-Type"));
  EXPECT_EQ(sent.header("X-File-Type"), "application/pdf");
  EXPECT_TRUE(batch.blobs.contains(0));
  EXPECT_TRUE(batch.complete().isNull()); // nothing to complete on the server's own handler

  batch.delete_file(0);
  EXPECT_EQ(server.seen().back().method, "DELETE");
  EXPECT_EQ(server.seen().back().path, "/api/v1/upload/b-3/0");
  batch.cancel();
  EXPECT_EQ(server.seen().back().path, "/api/v1/upload/b-3");
}

TEST_F(Requests, S3CredentialsRenewedOnceWhenExpired) {
  // With parts of 5 MiB, the smallest S3 allows except for the last, this file makes two: 5 MiB
  // and 1 MiB.
  const QString file = write_file("part.bin", QByteArray(6 * 1024 * 1024, 'k'));
  std::atomic<int> part_puts{0};
  server.on("POST", "/api/v1/upload/b-s3/refreshToken", [](const SeenRequest &, Reply &res) {
    res.json(R"({"accessKeyId":"NEWKEY","secretAccessKey":"new-secret","sessionToken":"new-session"})");
  });
  server.on("POST", "/bucket/base/b-s3/0", [](const SeenRequest &req, Reply &res) {
    // Starting and completing a multipart upload are both POSTs to the object's URL; only the
    // start has the "uploads" parameter.
    if (req.has_param("uploads"))
      res.body = "<InitiateMultipartUploadResult><UploadId>up-1</UploadId></InitiateMultipartUploadResult>";
    else
      res.body = "<CompleteMultipartUploadResult><ETag>\"final-etag\"</ETag></CompleteMultipartUploadResult>";
  });
  server.on("PUT", "/bucket/base/b-s3/0", [&](const SeenRequest &req, Reply &res) {
    // The counter rises only for part 1, as && stops early for the others. The first attempt is
    // refused as expired, and the second falls through to the ETag.
    if (req.param("partNumber") == "1" && ++part_puts == 1) {
      res.status = 400;
      res.body = "<Error><Code>ExpiredToken</Code><Message>The provided token has expired.</Message></Error>";
      return;
    }
    // The quotes are part of the ETag, and the completion must repeat them.
    res.set("ETag", "\"etag-" + req.param("partNumber") + "\"");
  });
  server.start();
  orvane::Client client(server.url());
  // The endpoint is the scripted server itself. The bucket, the base key, the batch id and the
  // file index make up the path that the routes above expect.
  orvane::Batch batch(&client, QJsonObject{{"batchId", "b-s3"},
                                           {"provider", "s3"},
                                           {"extraInfo", QJsonObject{{"bucket", "bucket"},
                                                                     {"baseKey", "base/"},
                                                                     {"endpoint", server.url("")},
                                                                     {"accessKeyId", "OLDKEY"},
                                                                     {"secretAccessKey", "old-secret"},
                                                                     {"sessionToken", "old-session"}}}});
  QJsonObject saved;
  // The last argument is called with the batch's map, so that a caller can store it. The test
  // keeps the latest one and finds the renewed key in it.
  auto uploader = batch.get_uploader(orvane::FileBlob::from_path(file), true, 5 * 1024 * 1024, {},
                                     [&](const QJsonObject &map) { saved = map; });
  // The requests run in this order: start, part 1 refused, refreshToken, part 1 again, part 2,
  // completion.
  uploader->upload();
  EXPECT_EQ(batch.etag, "final-etag");
  EXPECT_EQ(saved.value("extraInfo").toObject().value("accessKeyId").toString(), "NEWKEY");

  std::vector<std::string> credentials, tokens;
  for (const SeenRequest &req : server.seen())
    if (req.method == "PUT") {
      // In a version 4 signature the key id follows "AWS4-HMAC-SHA256 Credential=", which is 28
      // characters long, so the first 40 are enough to hold it.
      credentials.push_back(req.header("Authorization").substr(0, 40));
      tokens.push_back(req.header("x-amz-security-token"));
    }
  ASSERT_EQ(credentials.size(), 3u); // part 1 refused, part 1 again, part 2
  EXPECT_NE(credentials[0].find("OLDKEY"), std::string::npos);
  EXPECT_NE(credentials[1].find("NEWKEY"), std::string::npos);
  EXPECT_EQ(tokens[0], "old-session");
  // The session token is renewed together with the key, and part 2 uses it at once without being
  // refused first.
  EXPECT_EQ(tokens[2], "new-session");
  // The completion lists both parts with their ETags.
  const SeenRequest complete = server.seen().back();
  EXPECT_EQ(complete.param("uploadId"), "up-1");
  // The ETag of part 2 is listed under its own number, exactly as the server returned it.
  EXPECT_NE(complete.body.find("<PartNumber>2</PartNumber><ETag>\"etag-2\"</ETag>"), std::string::npos);
}

} // namespace
