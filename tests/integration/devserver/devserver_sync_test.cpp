// The development server through real HTTP: tokens, file-system operations, chunked uploads
// with a resume after a cut, ranged downloads, the change summary and a restart on the same data.
#include "tests/support/devserver_harness.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QUrl>
#include <gtest/gtest.h>

using ovtessal::test_support::DevServerHarness;
using ovtessal::test_support::HttpReply;

namespace {

// Id of the top-level item, whose trailing # belongs to it. Root items carry it as their parentId,
// and their path starts with a slash followed by this id.
const QString kTop = "org.orvane.tessal.service.impl.DefaultTopLevelFolderItemFactory#";

// Fills the buffer from a linear congruential generator with a fixed seed, so each run gets the
// same bytes and chunks differ from one another. A lost, repeated or swapped chunk therefore
// changes the digest compared later. The size has to fit an int, because the buffer is sized and
// indexed through int casts.
QByteArray pattern_bytes(qint64 size) {
  QByteArray out(int(size), '\0');
  quint32 x = 12345;
  for (qint64 i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // The unsigned product wraps modulo 2^32 and the top byte is taken, since the low bits of such
    // a generator repeat after short periods. The first step gives x = 3554416254, so the first
    // byte is 0xD3.
    out[int(i)] = char(x >> 24);
  }
  return out;
}

// Reads a JSON number as 64 bits, since sizes and bounds may not fit an int. A missing value reads
// as 0, so a summary without an upper bound fails the growth checks instead of passing them.
qint64 num(const QJsonValue &v) {
  return v.toVariant().toLongLong();
}

QPair<QByteArray, QByteArray> hdr(const QByteArray &name, const QByteArray &value) {
  return {name, value};
}

QString md5(const QByteArray &data) {
  return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

class DevServerSync : public ::testing::Test {
protected:
  // The server has to stay declared above the token: members are initialised in declaration order,
  // and the token is requested from the running server.
  DevServerHarness server;
  QString token = server.token("alice", "alice-password");

  // Returns a fresh list, so callers can append their own headers without changing those of a
  // later request.
  QList<QPair<QByteArray, QByteArray>> auth() const { return {{"X-Authentication-Token", token.toUtf8()}}; }

  // Runs an operation that must answer 200 with a JSON object. A different status marks the test
  // as failed but does not stop it. Operations answering 204, a bare value or an array are called
  // through server.operation instead.
  QJsonObject op(const QString &name, const QJsonObject &params, const QString &input = {}) {
    HttpReply r = server.operation(token, name, params, input);
    EXPECT_EQ(r.status, 200) << name.toStdString() << ": " << r.body.toStdString();
    return r.json();
  }

  // Asks for what changed after the given bound. The test passes the upper bound of the previous
  // summary each time, so a change shows up in one summary and not again in the next.
  QJsonObject summary(qint64 lower) {
    return op("OrvaneTessal.GetChangeSummary",
              {{"lowerBound", lower}, {"lastSyncActiveRootDefinitions", ""}});
  }

  // The changes of a summary as (event, item id) pairs.
  static QList<QPair<QString, QString>> changes(const QJsonObject &summary) {
    // Keeps the order of the answer, so comparing the list for equality also rules out extra or
    // repeated events.
    QList<QPair<QString, QString>> out;
    for (const auto &c : summary["fileSystemChanges"].toArray())
      out.append({c.toObject()["eventId"].toString(), c.toObject()["fileSystemItemId"].toString()});
    return out;
  }

  QString new_batch() {
    HttpReply r = server.request("POST", "api/v1/upload/new/default", QByteArray(""), auth());
    EXPECT_EQ(r.status, 201) << r.body.toStdString();
    return r.json()["batchId"].toString();
  }

  // Sends one chunk of file 0 of the batch. The name, total size and chunk count are repeated with
  // each chunk, and just the index and the data differ. The test expects 202 while chunks are
  // still missing and 201 for the one that completes the file.
  HttpReply send_chunk(const QString &batch, const QByteArray &data, int index, int count, qint64 total) {
    auto headers = auth();
    headers.append(hdr("Content-Type", "application/octet-stream"));
    // Percent-encoded because the name has a space and a non-ASCII letter: it travels as
    // big%20file%20%C3%A9.bin.
    headers.append(hdr("X-File-Name", QUrl::toPercentEncoding("big file é.bin")));
    headers.append(hdr("X-File-Size", QByteArray::number(total)));
    headers.append(hdr("X-File-Type", "application/octet-stream"));
    headers.append(hdr("X-Upload-Type", "chunked"));
    headers.append(hdr("X-Upload-Chunk-Index", QByteArray::number(index)));
    headers.append(hdr("X-Upload-Chunk-Count", QByteArray::number(count)));
    return server.request("POST", "api/v1/upload/" + batch + "/0", data, headers);
  }
};

TEST_F(DevServerSync, SynchronizationRoundTripSurvivesRestart) {
  // A folder made a synchronization root, seen as a child of the top-level folder.
  QJsonObject folder = op("FileManager.CreateFolder", {{"title", "Projects"}}, "/default-domain/workspaces");
  QString folder_uid = folder["uid"].toString();
  ASSERT_FALSE(folder_uid.isEmpty());
  QJsonObject s0 = summary(0);
  qint64 bound = num(s0["upperBound"]);

  // The answer is the bare JSON value true rather than an object, so the body itself is compared.
  EXPECT_EQ(
      server.operation(token, "OrvaneTessal.SetSynchronization", {{"enable", true}}, "doc:" + folder_uid)
          .body.trimmed(),
      "true");
  QJsonObject s1 = summary(bound);
  EXPECT_GT(num(s1["upperBound"]), bound);
  EXPECT_EQ(s1["activeSynchronizationRootDefinitions"].toString(), "default:" + folder_uid);
  QString root_id = "defaultSyncRootFolderItemFactory#default#" + folder_uid;
  EXPECT_TRUE(changes(s1).contains(qMakePair(QString("rootRegistered"), root_id)));
  bound = num(s1["upperBound"]);

  HttpReply top = server.operation(token, "OrvaneTessal.GetChildren", {{"id", kTop}});
  QJsonArray roots = QJsonDocument::fromJson(top.body).array();
  // Fatal, because the lines below index the first element.
  ASSERT_EQ(roots.size(), 1);
  EXPECT_EQ(roots[0].toObject()["id"].toString(), root_id);
  EXPECT_EQ(roots[0].toObject()["parentId"].toString(), kTop);
  EXPECT_EQ(roots[0].toObject()["path"].toString(), "/" + kTop + "/" + root_id);

  // A sub-folder through the file-system operations.
  QJsonObject sub =
      op("OrvaneTessal.CreateFolder", {{"parentId", root_id}, {"name", "Docs"}, {"overwrite", false}});
  EXPECT_TRUE(sub["folder"].toBool());
  EXPECT_EQ(sub["parentId"].toString(), root_id);
  EXPECT_TRUE(sub["canCreateChild"].toBool());
  QJsonObject s2 = summary(bound);
  EXPECT_GT(num(s2["upperBound"]), bound);
  EXPECT_TRUE(changes(s2).contains(qMakePair(QString("documentCreated"), sub["id"].toString())));
  bound = num(s2["upperBound"]);

  // 50 MiB in 5 MiB chunks; the third chunk's connection is cut, the resume sends what is missing.
  const qint64 total = 50LL * 1024 * 1024;
  // The count has to match the sizes: 52428800 / 5242880 = 10 chunks with no shorter one at the
  // end.
  const int chunk = 5 * 1024 * 1024, count = 10;
  QByteArray data = pattern_bytes(total);
  QString batch = new_batch();
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(send_chunk(batch, data.mid(i * chunk, chunk), i, count, total).status, 202);
  // The fault hits the next chunk sent to this file. It must be used up by that one request, since
  // the resume below sends to the same path and expects success.
  server.addFault({{"method", "POST"}, {"path", "/upload/" + batch + "/0"}, {"cut", true}});
  HttpReply cut = send_chunk(batch, data.mid(2 * chunk, chunk), 2, count, total);
  EXPECT_FALSE(cut.error.isEmpty()) << "the cut connection must fail the transfer";
  HttpReply info = server.request("GET", "api/v1/upload/" + batch + "/0", QByteArray(), auth());
  ASSERT_EQ(info.status, 200);
  // The chunk that was cut leaves no trace: chunks 0 and 1 are listed, and the stored size is 2 *
  // 5242880 = 10485760 bytes.
  EXPECT_EQ(info.json()["uploadedChunkIds"].toArray(), QJsonArray({0, 1}));
  EXPECT_EQ(num(info.json()["uploadedSize"]), 2LL * chunk);
  // Resumes at the first chunk the server does not list. Indexes 2 to 8 get 202 and index 9
  // completes the file with 201.
  for (int i = 2; i < count; ++i) {
    HttpReply r = send_chunk(batch, data.mid(i * chunk, chunk), i, count, total);
    EXPECT_EQ(r.status, i == count - 1 ? 201 : 202) << r.body.toStdString();
  }
  // Linking the blob creates the file; the idempotency key makes a repeat give the same answer.
  QByteArray link_body = QJsonDocument(QJsonObject{{"params", QJsonObject{{"parentId", sub["id"].toString()},
                                                                          {"filename", "big file é.bin"},
                                                                          {"overwrite", false}}}})
                             .toJson(QJsonDocument::Compact);
  auto link_headers = auth();
  link_headers.append(hdr("Content-Type", "application/json"));
  // The same header list goes with both link requests below, so both carry this key.
  link_headers.append(hdr("Idempotency-Key", "0f5e9a3c-link-key"));
  HttpReply linked = server.request("POST", "api/v1/upload/" + batch + "/0/execute/OrvaneTessal.CreateFile",
                                    link_body, link_headers);
  ASSERT_EQ(linked.status, 200) << linked.body.toStdString();
  QJsonObject file = linked.json();
  EXPECT_EQ(file["name"].toString(), QString::fromUtf8("big file é.bin"));
  EXPECT_EQ(file["digest"].toString(), md5(data));
  EXPECT_EQ(file["digestAlgorithm"].toString(), "md5");
  HttpReply again = server.request("POST", "api/v1/upload/" + batch + "/0/execute/OrvaneTessal.CreateFile",
                                   link_body, link_headers);
  EXPECT_EQ(again.status, 200);
  // The same id means the repeat did not create a second document. The next summary confirms it
  // with a single creation event.
  EXPECT_EQ(again.json()["id"], file["id"]);
  // The batch was dropped after linking.
  EXPECT_EQ(server.request("GET", "api/v1/upload/" + batch + "/0", QByteArray(), auth()).status, 404);

  QJsonObject s3 = summary(bound);
  EXPECT_GT(num(s3["upperBound"]), bound);
  EXPECT_EQ(changes(s3), (QList<QPair<QString, QString>>{{"documentCreated", file["id"].toString()}}));
  bound = num(s3["upperBound"]);

  // A ranged download gives the tail.
  const qint64 from = 31457280;
  auto range_headers = auth();
  // The offset is 30 MiB, or six chunks, so the open-ended range covers the last 20 MiB: bytes
  // 31457280-52428799/52428800.
  range_headers.append(hdr("Range", "bytes=" + QByteArray::number(from) + "-"));
  HttpReply part = server.request("GET", file["downloadURL"].toString(), QByteArray(), range_headers);
  ASSERT_EQ(part.status, 206);
  EXPECT_EQ(part.headers["content-range"], QString("bytes %1-%2/%3").arg(from).arg(total - 1).arg(total));
  // Compared inside EXPECT_TRUE so that a mismatch does not print two buffers of 20 MiB.
  EXPECT_TRUE(part.body == data.mid(int(from)));
  // Replaces the Range header, which has to be the last one in the list. The new start is one past
  // the last byte, so nothing can be served and 416 is expected.
  range_headers.last().second = "bytes=" + QByteArray::number(total) + "-";
  EXPECT_EQ(server.request("GET", file["downloadURL"].toString(), QByteArray(), range_headers).status, 416);

  // Rename, move and delete each show up with growing bounds.
  QJsonObject renamed = op("OrvaneTessal.Rename", {{"id", file["id"].toString()}, {"name", "renamed.bin"}});
  EXPECT_EQ(renamed["name"].toString(), "renamed.bin");
  QJsonObject s4 = summary(bound);
  EXPECT_GT(num(s4["upperBound"]), bound);
  ASSERT_EQ(s4["fileSystemChanges"].toArray().size(), 1);
  EXPECT_EQ(s4["fileSystemChanges"].toArray()[0].toObject()["fileSystemItem"].toObject()["name"].toString(),
            "renamed.bin");
  bound = num(s4["upperBound"]);

  // The file leaves the sub-folder before that folder is deleted below. Otherwise it would go to
  // the trash with it and the checks after the restart would not find it.
  QJsonObject moved = op("OrvaneTessal.Move", {{"srcId", file["id"].toString()}, {"destId", root_id}});
  EXPECT_EQ(moved["parentId"].toString(), root_id);
  QJsonObject s5 = summary(bound);
  EXPECT_EQ(changes(s5), (QList<QPair<QString, QString>>{{"documentMoved", file["id"].toString()}}));
  bound = num(s5["upperBound"]);

  HttpReply del =
      server.operation(token, "OrvaneTessal.Delete", {{"id", sub["id"].toString()}, {"parentId", root_id}});
  EXPECT_EQ(del.status, 204);
  QJsonObject s6 = summary(bound);
  ASSERT_EQ(changes(s6), (QList<QPair<QString, QString>>{{"deleted", sub["id"].toString()}}));
  // A deletion carries the id but a null item, so a client has to rely on fileSystemItemId here.
  EXPECT_TRUE(s6["fileSystemChanges"].toArray()[0].toObject()["fileSystemItem"].isNull());
  bound = num(s6["upperBound"]);
  EXPECT_EQ(summary(bound)["fileSystemChanges"].toArray().size(), 0);

  // Everything is found again after a restart on the same data folder.
  EXPECT_EQ(server.stop(), 0);
  // The token, the item ids and the last bound from before the stop are used again below, which
  // shows that they come from the data folder and not from memory.
  server.restart();
  HttpReply after =
      server.operation(token, "OrvaneTessal.GetFileSystemItem", {{"id", file["id"].toString()}});
  ASSERT_EQ(after.status, 200) << "the token survives the restart";
  EXPECT_EQ(after.json()["name"].toString(), "renamed.bin");
  EXPECT_EQ(after.json()["digest"].toString(), md5(data));
  HttpReply whole = server.request("GET", after.json()["downloadURL"].toString(), QByteArray(), auth());
  ASSERT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == data);
  // An unchanged upper bound shows that the restart itself added no event.
  EXPECT_EQ(num(summary(bound)["upperBound"]), bound);
  EXPECT_TRUE(server.operation(token, "OrvaneTessal.GetFileSystemItem", {{"id", sub["id"].toString()}})
                  .json()
                  .isEmpty());
  // Document.Fetch takes the plain document uid, which is the part of the item id after the last #
  // (0x23): x#default#abc gives abc.
  HttpReply trashed =
      server.operation(token, "Document.Fetch", {{"value", sub["id"].toString().section(QChar(0x23), -1)}});
  EXPECT_TRUE(trashed.json()["isTrashed"].toBool());
}

} // namespace
