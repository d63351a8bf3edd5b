// Requests that overlap: reading operations beside changes (every read sees each change
// committed before it was sent, and a reader never goes back to an older state), linkings of
// many clients at once (each one seen as soon as it is answered, replayed from its stored
// answer, a failing one alone refused), and chunks whose digest is computed behind their
// arrival.
#include "tests/support/devserver_harness.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using ovtessal::test_support::DevServerHarness;
using ovtessal::test_support::HttpReply;

namespace {

// Sends the request head and only the first `sent` bytes of a body announced whole, then ends
// the connection's sending side; returns once the server has closed it.
void send_truncated(int port, const QByteArray &head, const QByteArray &body, int sent) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  // The head promises more than follows: for a chunk of 3 MiB, the caller lets 1.5 MiB through.
  QByteArray out = head + body.left(sent);
  for (qint64 done = 0; done < out.size();) {
    // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the server into an error return instead of a signal that would end the test
    // program.
    ssize_t n = ::send(fd, out.constData() + done, size_t(out.size() - done), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    done += n;
  }
  ::shutdown(fd, SHUT_WR);
  // Any answer is read and ignored. The end of the stream shows that the server has finished with
  // this connection, so the next request cannot overtake the broken one.
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
}

// One thread creates 40 files while six readers list the folder. Each listing is held against two
// lower bounds: the files committed before it was asked for, and the number the same reader saw
// last.
TEST(DevServerConcurrency, ReadersBesideAWriterSeeEveryCommitInOrder) {
  DevServerHarness server;
  const QString alice = server.token("alice", "alice-password");
  QJsonObject folder =
      server.control("documents/create", {{"as", "alice"}, {"type", "Folder"}, {"title", "Busy"}});
  // The folder becomes a synchronization root first, as the item id built below addresses it as
  // one.
  ASSERT_EQ(server
                .operation(alice, "OrvaneTessal.SetSynchronization", {{"enable", true}},
                           "doc:" + folder["uid"].toString())
                .status,
            200);
  const QString root = "defaultSyncRootFolderItemFactory#default#" + folder["uid"].toString();

  constexpr int kFiles = 40;
  constexpr int kReaders = 6;
  std::atomic<int> committed{0};
  std::atomic<bool> writing{true};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  // Threads only collect messages under the lock; the main thread does the checking once they have
  // ended.
  auto fail = [&](const std::string &what) {
    std::lock_guard lock(failures_mutex);
    failures.push_back(what);
  };

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&, r] {
      // Belongs to one reader, whose requests follow one another. Different readers may see
      // different states at the same moment, so they are not compared.
      int last = 0;
      // Bounded: the writer is done long before this many reads.
      for (int i = 0; i < 5000 && (writing || i < 3); ++i) {
        // Must be read before the request is sent. Read afterwards, it could include a file
        // committed after the listing was made and report a false failure. With 7 read here, a
        // listing of 7, 8 or 9 is right and 6 is an error.
        const int before = committed;
        auto reply = server.operation(alice, "OrvaneTessal.GetChildren", {{"id", root}});
        if (reply.status != 200) {
          fail("reader " + std::to_string(r) + " got status " + std::to_string(reply.status));
          return;
        }
        const int seen = int(QJsonDocument::fromJson(reply.body).array().size());
        if (seen < before)
          fail("reader " + std::to_string(r) + " saw " + std::to_string(seen) + " children after " +
               std::to_string(before) + " were committed");
        if (seen < last)
          fail("reader " + std::to_string(r) + " went back from " + std::to_string(last) + " to " +
               std::to_string(seen));
        last = seen;
      }
    });
  for (int i = 0; i < kFiles; ++i) {
    server.control(
        "documents/create",
        {{"as", "alice"}, {"parent", folder["uid"]}, {"title", QString("f%1.txt").arg(i)}, {"content", "x"}});
    // Counted only after the server has answered, so the number never runs ahead of what is
    // committed.
    ++committed;
  }
  // Lets the readers leave their loop, though each makes at least three reads unless one fails.
  // After the joins the failures can be read without the lock.
  writing = false;
  for (auto &t : readers)
    t.join();

  EXPECT_TRUE(failures.empty()) << (failures.empty() ? std::string() : failures.front()) << " ("
                                << failures.size() << " failures)";
  auto final_reply = server.operation(alice, "OrvaneTessal.GetChildren", {{"id", root}});
  EXPECT_EQ(QJsonDocument::fromJson(final_reply.body).array().size(), kFiles);
}

// Twelve clients each upload and link twelve files, 144 in all. Each answer is kept, and later the
// same requests are repeated to check that the stored answers come back.
TEST(DevServerConcurrency, OverlappingLinkingsAreEachVisibleWhenAnsweredAndReplayedFromTheirAnswer) {
  DevServerHarness server;
  const QString alice = server.token("alice", "alice-password");
  QJsonObject folder =
      server.control("documents/create", {{"as", "alice"}, {"type", "Folder"}, {"title", "Linked"}});
  ASSERT_EQ(server
                .operation(alice, "OrvaneTessal.SetSynchronization", {{"enable", true}},
                           "doc:" + folder["uid"].toString())
                .status,
            200);
  const QString root = "defaultSyncRootFolderItemFactory#default#" + folder["uid"].toString();
  const QList<QPair<QByteArray, QByteArray>> auth{{"X-Authentication-Token", alice.toUtf8()}};

  constexpr int kClients = 12, kEach = 12;
  // The key does several jobs: it is the idempotency key, the uploaded content and, with ".bin",
  // the file name, so a mixed-up answer shows in the name.
  struct Linked {
    QString batch, key, id;
    QByteArray answer;
  };
  // Sized before the threads start and not resized afterwards. Each client writes only its own
  // elements, c * kEach + i, so client 2 with i = 3 uses element 27 and no lock is needed.
  std::vector<Linked> linked(kClients * kEach);
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  auto fail = [&](const std::string &what) {
    std::lock_guard lock(failures_mutex);
    failures.push_back(what);
  };
  // Builds the same request for the same arguments, which is what makes a later call a true repeat
  // of the first.
  auto link = [&](const Linked &l, const QString &parent) {
    auto headers = auth;
    headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    headers.append(qMakePair(QByteArray("Idempotency-Key"), QByteArray(l.key.toUtf8())));
    return server.request(
        "POST", "api/v1/upload/" + l.batch + "/0/execute/OrvaneTessal.CreateFile",
        QJsonDocument(QJsonObject{{"params", QJsonObject{{"parentId", parent}, {"name", l.key + ".bin"}}}})
            .toJson(QJsonDocument::Compact),
        headers);
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        Linked &l = linked[size_t(c * kEach + i)];
        l.key = QString("key-%1-%2").arg(c).arg(i);
        l.batch = server.request("POST", "api/v1/upload/new/default", QByteArray(""), auth)
                      .json()["batchId"]
                      .toString();
        auto headers = auth;
        headers.append(qMakePair(QByteArray("X-File-Name"), QByteArray(l.key.toUtf8() + ".bin")));
        // An upload in one piece is complete at once and answers 201. After a failure the client
        // goes on with its next file.
        if (server.request("POST", "api/v1/upload/" + l.batch + "/0", l.key.toUtf8(), headers).status !=
            201) {
          fail(l.key.toStdString() + ": the upload was refused");
          continue;
        }
        // Happens once for each client, at i = 6. The refused linking uses the same batch and key
        // as the good one after it, which therefore succeeds only if neither was used up by the
        // refusal.
        if (i == kEach / 2) {
          // A linking into a parent that is not a folder fails alone, its key forgotten.
          const HttpReply refused =
              link(l, "defaultFileSystemItemFactory#default#" + folder["uid"].toString());
          if (refused.status != 404)
            fail(l.key.toStdString() + ": a linking into no folder answered " +
                 std::to_string(refused.status));
        }
        const HttpReply reply = link(l, root);
        if (reply.status != 200) {
          fail(l.key.toStdString() + ": the linking answered " + std::to_string(reply.status));
          continue;
        }
        // The exact bytes are kept, since a replay is compared with them and not merely with the
        // id.
        l.answer = reply.body;
        l.id = reply.json()["id"].toString();
        // Answered means committed: another connection finds it at once.
        const HttpReply item = server.operation(alice, "OrvaneTessal.GetFileSystemItem", {{"id", l.id}});
        if (item.json()["name"].toString() != l.key + ".bin")
          fail(l.key.toStdString() + ": not found right after its answer: " + item.body.toStdString());
      }
    });
  for (auto &t : clients)
    t.join();
  // Stops here on any failure, because the steps below need every element to have its answer.
  ASSERT_TRUE(failures.empty()) << failures.front() << " (" << failures.size() << " failures)";

  auto children = [&] {
    return QJsonDocument::fromJson(server.operation(alice, "OrvaneTessal.GetChildren", {{"id", root}}).body)
        .array()
        .size();
  };
  // Exactly 144 also shows that the twelve refused linkings left no document behind.
  EXPECT_EQ(children(), kClients * kEach);
  // A repeat gets the stored answer, also after a restart, and makes no second document; the
  // batches themselves are gone with the restart.
  const Linked &first = linked.front();
  EXPECT_EQ(link(first, root).body, first.answer);
  EXPECT_EQ(server.stop(), 0);
  server.restart();
  // Takes the first element, the last one, and element 6, whose key was refused once before it was
  // linked.
  for (const Linked &l : {linked.front(), linked[kEach / 2], linked.back()})
    EXPECT_EQ(link(l, root).body, l.answer) << l.key.toStdString();
  // The count is unchanged, so the repeats were answered without creating anything.
  EXPECT_EQ(children(), kClients * kEach);
  const Linked fresh{
      server.request("POST", "api/v1/upload/new/default", QByteArray(""), auth).json()["batchId"].toString(),
      "after-restart",
      {},
      {}};
  // The old batch is gone while a new one is found, so the replayed answers above cannot have come
  // from linking the batch again.
  EXPECT_EQ(server.request("GET", "api/v1/upload/" + first.batch, QByteArray(), auth).status, 404);
  EXPECT_EQ(server.request("GET", "api/v1/upload/" + fresh.batch, QByteArray(), auth).status, 200);
}

// Sends four chunks of 3 MiB with two disturbances, a chunk that breaks off and one replaced
// later, then compares both the digest and the stored bytes with what the final chunks add up to.
TEST(DevServerConcurrency, InOrderChunksKeepTheRightDigestThroughAFailedAndARepeatedChunk) {
  DevServerHarness server;
  const QString alice = server.token("alice", "alice-password");
  const int chunk = 3 * 1024 * 1024, count = 4;
  QByteArray data;
  // The text is a run of growing numbers, "0;7919;15838;" and so on, so chunks that are swapped,
  // shifted or partly doubled change the digest. It overshoots a little and is cut to exactly 12
  // MiB.
  for (int i = 0; data.size() < chunk * count; ++i)
    data += QByteArray::number(qint64(i) * 7919) + ";";
  data.truncate(chunk * count);
  QByteArray first_again = QByteArray(chunk, 'z'); // chunk 0 sent again with other bytes
  QString batch = server
                      .request("POST", "api/v1/upload/new/default", QByteArray(""),
                               {{"X-Authentication-Token", alice.toUtf8()}})
                      .json()["batchId"]
                      .toString();
  QList<QPair<QByteArray, QByteArray>> base{{"X-Authentication-Token", alice.toUtf8()},
                                            {"X-File-Name", "parts.bin"},
                                            {"X-File-Size", QByteArray::number(data.size())},
                                            {"X-Upload-Type", "chunked"},
                                            {"X-Upload-Chunk-Count", QByteArray::number(count)}};
  auto send = [&](int index, const QByteArray &body) {
    auto h = base;
    h.append({"X-Upload-Chunk-Index", QByteArray::number(index)});
    return server.request("POST", "api/v1/upload/" + batch + "/0", body, h).status;
  };
  // A chunk that leaves the file incomplete answers 202; the one that completes it answers 201.
  EXPECT_EQ(send(0, data.left(chunk)), 202);
  // Chunk 1 breaks off half-way, after some of its bytes were digested.
  QByteArray head = "POST /orvane/api/v1/upload/" + batch.toUtf8() + "/0 HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto &[name, value] : base)
    head += name + ": " + value + "\r\n";
  // Announces the full 3145728 bytes, of which only 1572864 follow.
  head += "X-Upload-Chunk-Index: 1\r\nContent-Length: " + QByteArray::number(chunk) + "\r\n\r\n";
  send_truncated(server.port(), head, data.mid(chunk, chunk), chunk / 2);
  // The whole chunk is sent again and must take the place of the half; bytes of the broken attempt
  // left in the digest would make it wrong.
  EXPECT_EQ(send(1, data.mid(chunk, chunk)), 202);
  EXPECT_EQ(send(2, data.mid(2 * chunk, chunk)), 202);
  // Comes after chunks 1 and 2, so a digest that already took in the old chunk 0 cannot simply be
  // continued.
  EXPECT_EQ(send(0, first_again), 202);
  EXPECT_EQ(send(3, data.mid(3 * chunk, chunk)), 201);

  QByteArray expected = first_again + data.mid(chunk);
  // The import needs a document to put the file into, here the user's workspace, given by its
  // path.
  QJsonObject ws = server.operation(alice, "UserWorkspace.Get", {}).json();
  HttpReply doc =
      server.request("POST", "api/v1/upload/" + batch + "/0/execute/FileManager.Import",
                     QJsonDocument(QJsonObject{{"params", QJsonObject{}},
                                               {"context", QJsonObject{{"currentDocument", ws["path"]}}}})
                         .toJson(QJsonDocument::Compact),
                     {{"X-Authentication-Token", alice.toUtf8()}, {"Content-Type", "application/json"}});
  ASSERT_EQ(doc.status, 200) << doc.body.toStdString();
  EXPECT_EQ(doc.json()["properties"].toObject()["file:content"].toObject()["digest"].toString(),
            QCryptographicHash::hash(expected, QCryptographicHash::Md5).toHex());
  // Digest and content are checked apart: the right bytes could be stored under a wrong digest,
  // and the other way round.
  EXPECT_EQ(server.operation(alice, "Blob.Get", {}, "doc:" + doc.json()["uid"].toString()).body, expected);
}

} // namespace
