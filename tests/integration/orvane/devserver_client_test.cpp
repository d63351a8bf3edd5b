// The client library against the development server over real HTTP: tokens, named operations,
// documents, batch uploads chunked and whole with resume and idempotent linking, ranged
// downloads, error answers and retried statuses.
#include "scripted_server.h" // QString printer

#include "orvane/client.h"
#include "orvane/documents.h"
#include "orvane/errors.h"
#include "orvane/settings.h"
#include "orvane/uploads.h"
#include "tests/support/devserver_harness.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUuid>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using ovtessal::test_support::DevServerHarness;

namespace {

// A 64-bit constant, so sizes built from it are computed in 64 bits: 3 * MiB + 77 is 3145805.
constexpr qint64 MiB = 1024 * 1024;

// Repeatable test data from a linear congruential generator: the same size and seed give the same
// bytes. The unsigned arithmetic wraps modulo 2^32 by definition. The top byte is taken because
// the low bits of such a generator repeat after short periods. With seed 7 the first state is
// 3429651764, so the first byte is 204. The size must fit in an int.
QByteArray pattern_bytes(qint64 size, quint32 seed = 7) {
  QByteArray out(int(size), '\0');
  quint32 x = seed;
  for (qint64 i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    out[int(i)] = char(x >> 24);
  }
  return out;
}

// Lower-case hex, the form in which the server's digest property is compared below.
QString md5(const QByteArray &data) {
  return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// A type of its own, so that EXPECT_THROW proves the callback's exception came through iter_upload
// unchanged and was not some upload error.
struct Stop : std::runtime_error {
  Stop() : std::runtime_error("stop") {}
};

// Each test gets its own server, temporary folder and logged-in client. Members are destroyed in
// reverse order, so the client goes before the folder and the server it talks to; keep the server
// declared first.
class DevServerClient : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    // The backoff factor is a static setting shared by all clients of the process, so it is saved
    // here and put back in TearDown. The small value keeps the waits of the retry tests short.
    saved_backoff = orvane::Settings::backoff_factor();
    orvane::Settings::set_backoff_factor(0.01);
    client = std::make_unique<orvane::Client>(server.baseUrl(),
                                              std::make_shared<orvane::BasicAuth>("alice", "alice-password"),
                                              "Orvane Tessal", "5.4.0");
    client->set_header("X-Device-Id", "device-1");
    // The client starts with a name and password; this call fetches a token and also makes the
    // client use it from then on, which TokenServerAndUser checks.
    token = client->request_auth_token("device-1", "ReadWrite", "Orvane Tessal", "Linux test");
    ASSERT_FALSE(token.isEmpty());
  }
  void TearDown() override { orvane::Settings::set_backoff_factor(saved_backoff); }

  // The file object is closed, and its data flushed, when the function returns, so callers can
  // open the path at once. EXPECT is used because ASSERT cannot return from a function that yields
  // a value.
  QString write_file(const QString &name, const QByteArray &data) {
    QFile f(tmp.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
    return tmp.filePath(name);
  }
  static QByteArray read(const QString &path) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
  }

  // A new folder under the workspaces, as a document map.
  QJsonObject new_folder(const QString &title) {
    orvane::Operation op;
    op.command = "FileManager.CreateFolder";
    op.input = "/default-domain/workspaces";
    op.params.insert("title", title);
    return client->execute(op).json().toObject();
  }

  // Uploads a file into a new batch and imports it into the folder; the document map.
  QJsonObject import(const QString &file, const QString &folder_path, bool chunked, qint64 chunk_size,
                     const QString &key = QString()) {
    // The order is fixed: the upload has to finish and the batch has to be completed before the
    // import operation can link its content to a document.
    orvane::Batch batch = client->uploads().batch();
    auto uploader = batch.get_uploader(orvane::FileBlob::from_path(file), chunked, chunk_size);
    uploader->upload();
    batch.complete();
    orvane::Operation link;
    link.command = "FileManager.Import";
    link.context.insert("currentDocument", folder_path);
    // Without a key the header is left out altogether rather than sent empty.
    if (!key.isEmpty())
      link.headers.set(orvane::Settings::IDEMPOTENCY_KEY, key.toUtf8());
    return batch.execute(link).json().toObject();
  }

  DevServerHarness server;
  QTemporaryDir tmp;
  std::unique_ptr<orvane::Client> client;
  QString token;
  // GoogleTest runs TearDown even when SetUp stops at its first assertion. This initial value is
  // what gets restored then.
  double saved_backoff = 0.5;
};

TEST_F(DevServerClient, TokenServerAndUser) {
  // The fixture passed a BasicAuth, so a successful cast shows that requesting the token replaced
  // the client's authentication.
  auto auth = std::dynamic_pointer_cast<orvane::TokenAuth>(client->auth());
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->token(), token);
  EXPECT_TRUE(client->is_reachable());
  EXPECT_FALSE(client->server_version().isEmpty());
  EXPECT_EQ(client->documents().current_user_id(), "alice");
  EXPECT_TRUE(client->can_use("Document.Fetch"));
  EXPECT_FALSE(client->can_use("No.Such.Operation"));
  // The same device and user get the same token again.
  orvane::Client again(server.baseUrl(), std::make_shared<orvane::BasicAuth>("alice", "alice-password"));
  EXPECT_EQ(again.request_auth_token("device-1", "ReadWrite", "Orvane Tessal", "Linux test"), token);
  // Wrong credentials are refused with the typed error.
  orvane::Client wrong(server.baseUrl(), std::make_shared<orvane::BasicAuth>("alice", "nope"));
  EXPECT_THROW(wrong.request_auth_token("device-1", "ReadWrite", "Orvane Tessal", "Linux"),
               orvane::Unauthorized);
  // A random UUID has the form of a token but was never issued, so the refusal comes from the
  // lookup of the token and not from a missing login.
  orvane::Client bad_token(server.baseUrl(), std::make_shared<orvane::TokenAuth>(
                                                 QUuid::createUuid().toString(QUuid::WithoutBraces)));
  EXPECT_THROW(bad_token.documents().current_user_id(), orvane::Unauthorized);
}

TEST_F(DevServerClient, OperationsAndDocuments) {
  const QJsonObject folder = new_folder("Projects & Co");
  const QString uid = folder.value("uid").toString();
  const QString path = folder.value("path").toString();
  ASSERT_FALSE(uid.isEmpty());
  // The ampersand and the spaces of the title reach the path unescaped.
  EXPECT_TRUE(path.endsWith("/Projects & Co"));

  const QJsonObject by_uid = client->documents().get(uid, {"permissions"});
  EXPECT_EQ(by_uid.value("path").toString(), path);
  EXPECT_TRUE(by_uid.value("contextParameters").toObject().contains("permissions"));
  // The same call takes a uid or a path; the leading slash makes it a path. Both ways must lead to
  // the same document.
  const QJsonObject by_path = client->documents().get(path);
  EXPECT_EQ(by_path.value("uid").toString(), uid);

  orvane::Operation lock;
  lock.command = "Document.Lock";
  lock.input = "doc:" + uid;
  client->execute(lock);
  // The third argument asks for the lock as well, which goes out as the fetch-document header.
  EXPECT_EQ(client->documents().get(uid, {}, true).value("lockOwner").toString(), "alice");

  // A child created through REST, moved under another folder with a new name, trashed and untrashed.
  const QJsonObject other = new_folder("Other");
  const QJsonObject note = client->documents().create(
      other.value("path").toString(), QJsonObject{{"entity-type", "document"},
                                                  {"name", "n"},
                                                  {"type", "Note"},
                                                  {"properties", QJsonObject{{"dc:title", "n"}}}});
  const QString note_uid = note.value("uid").toString();
  ASSERT_FALSE(note_uid.isEmpty());
  // Arguments are the document, the new parent and the new name. The parent is given by uid, yet
  // the answer shows the full path below it.
  const QJsonObject moved = client->documents().move(note_uid, uid, "renamed");
  EXPECT_EQ(moved.value("path").toString(), path + "/renamed");
  orvane::Operation trash;
  trash.command = "Document.Trash";
  trash.input = "doc:" + note_uid;
  client->execute(trash);
  EXPECT_TRUE(client->documents().get(note_uid).value("isTrashed").toBool());
  client->documents().untrash(note_uid);
  EXPECT_FALSE(client->documents().get(note_uid).value("isTrashed").toBool());

  // Error answers through the whole stack.
  try {
    // The try block is there to look at the status, which EXPECT_THROW cannot do. ADD_FAILURE
    // catches the case where nothing is thrown.
    client->documents().get("00000000-0000-0000-0000-000000000000");
    ADD_FAILURE();
  } catch (const orvane::HTTPError &e) {
    EXPECT_EQ(e.status, 404);
  }
  orvane::Operation unknown;
  unknown.command = "No.Such.Operation";
  EXPECT_THROW(client->execute(unknown), orvane::HTTPError);
  orvane::Operation missing;
  missing.command = "FileManager.CreateFolder";
  missing.input = "/default-domain/workspaces";
  // The operation exists but its title parameter is absent, which gives the narrower BadQuery,
  // unlike the unknown name above.
  EXPECT_THROW(client->execute(missing), orvane::BadQuery);
}

TEST_F(DevServerClient, ChunkedUploadResumesAndLinksIdempotently) {
  const QJsonObject folder = new_folder("Uploads");
  // Five whole chunks of 1 MiB and a sixth of 321 bytes, so the count of 6 checks that the
  // remainder is rounded up.
  const QByteArray data = pattern_bytes(5 * MiB + 321);
  const QString file = write_file("big file é.bin", data);

  orvane::Batch batch = client->uploads().batch();
  const orvane::FileBlob blob = orvane::FileBlob::from_path(file);
  auto first = batch.get_uploader(blob, true, MiB);
  EXPECT_EQ(first->chunk_count(), 6);
  int sent = 0;
  // The callback runs after a chunk has been sent. Throwing on the third call therefore leaves
  // chunks 0, 1 and 2 on the server and 3, 4 and 5 to send.
  EXPECT_THROW(first->iter_upload([&] {
    if (++sent == 3)
      throw Stop(); // paused after the third chunk
  }),
               Stop);

  // Resume from the saved batch map: the server has three chunks.
  orvane::Batch resumed = orvane::Batch::from_map(client.get(), batch.to_map());
  // The uploader must get the same blob and chunk size as the first one, since a chunk index only
  // names the same bytes when both are equal.
  auto second = resumed.get_uploader(blob, true, MiB);
  EXPECT_EQ(second->uploaded_chunk_ids(), (QList<int>{0, 1, 2}));
  EXPECT_EQ(second->uploaded_size(), 3 * MiB);
  sent = 0;
  second->iter_upload([&] { ++sent; });
  // Only the missing chunks are sent: two of 1 MiB and the last of 321 bytes. A restart from zero
  // would count 6.
  EXPECT_EQ(sent, 3);
  EXPECT_TRUE(second->is_complete());
  EXPECT_EQ(second->uploaded_size(), blob.size);

  orvane::Operation link;
  link.command = "FileManager.Import";
  link.context.insert("currentDocument", folder.value("path").toString());
  const QString key = QUuid::createUuid().toString(QUuid::WithoutBraces);
  link.headers.set(orvane::Settings::IDEMPOTENCY_KEY, key.toUtf8());
  // Without this header the server may drop the batch once it is linked, and the repeated link and
  // the batch calls below need it to be there.
  link.headers.set(orvane::Settings::BATCH_NO_DROP, "true");
  const QJsonObject doc = resumed.execute(link).json().toObject();
  const QJsonObject content = doc.value("properties").toObject().value("file:content").toObject();
  EXPECT_EQ(content.value("name").toString(), "big file é.bin");
  // The digest covers the whole file, so it matches only if the chunks of both uploaders were
  // joined in the right order with none lost or doubled.
  EXPECT_EQ(content.value("digest").toString(), md5(data));

  // The same key gets the stored answer: no second document.
  const QJsonObject repeat = resumed.execute(link).json().toObject();
  EXPECT_EQ(repeat.value("uid").toString(), doc.value("uid").toString());

  // The batch was kept (no drop); deleting its file and cancelling it work, then it is gone.
  EXPECT_NO_THROW(client->uploads().get(resumed.uid, 0));
  resumed.delete_file(0);
  resumed.cancel();
  try {
    client->uploads().get(resumed.uid, 0);
    ADD_FAILURE() << "the batch survived its cancel";
  } catch (const orvane::HTTPError &e) {
    EXPECT_EQ(e.status, 404);
  }
}

TEST_F(DevServerClient, WholeUploadAndRangedDownload) {
  const QJsonObject folder = new_folder("Downloads");
  const QByteArray data = pattern_bytes(3 * MiB + 77, 99);
  // With chunked set to false the file travels in a single request; the seed differs from the
  // default to give other content.
  const QJsonObject doc =
      import(write_file("movie.bin", data), folder.value("path").toString(), false, 20 * MiB);
  const QJsonObject content = doc.value("properties").toObject().value("file:content").toObject();
  EXPECT_EQ(content.value("digest").toString(), md5(data));
  const QString url = content.value("data").toString();
  // The download URL comes from the server's answer. It has to lead back to this server, because
  // the faults and the request log below only concern requests that arrive there.
  ASSERT_TRUE(client->same_origin(QUrl(url)));

  // A partial file of the right bytes resumes with a range and ends complete.
  const QString out = tmp.filePath("movie.part");
  QFile part(out);
  ASSERT_TRUE(part.open(QIODevice::WriteOnly));
  // The first 1048576 bytes are genuine, so the request must ask for the range starting at offset
  // 1048576.
  part.write(data.left(int(MiB)));
  // Closing flushes the bytes to disk; the client takes the resume offset from the size of the
  // file.
  part.close();
  // Only entries from this position on belong to the downloads below; the upload is already in the
  // log.
  const qint64 log_start = server.requestLog().size();
  orvane::Request r;
  r.url = url;
  r.output_file = out;
  r.resume = true;
  int chunks = 0;
  r.callbacks = {[&] { ++chunks; }};
  const orvane::Response response = client->send(r);
  EXPECT_EQ(response.status, 206);
  EXPECT_TRUE(response.resumed);
  // Counts the bytes of this answer, not of the file: 3145805 - 1048576 = 2097229.
  EXPECT_EQ(response.received, data.size() - MiB);
  EXPECT_EQ(chunks, 3); // two whole MiB and the rest
  EXPECT_EQ(md5(read(out)), md5(data));
  const QJsonArray log = server.requestLog();
  bool ranged = false;
  // Looking up a JSON key is case-sensitive, and the header may be logged in either spelling, so
  // both are tried.
  for (qint64 i = log_start; i < log.size(); ++i)
    if (log.at(int(i)).toObject().value("headers").toObject().value("Range").toString() == "bytes=1048576-" ||
        log.at(int(i)).toObject().value("headers").toObject().value("range").toString() == "bytes=1048576-")
      ranged = true;
  EXPECT_TRUE(ranged) << QJsonDocument(log).toJson().toStdString();

  // A server that ignores the range cannot corrupt the partial file: it is rewritten whole.
  ASSERT_TRUE(part.open(QIODevice::WriteOnly | QIODevice::Truncate));
  // Wrong bytes of a plausible length: had the client kept them or appended the full answer to
  // them, the digest below would differ.
  part.write(QByteArray(int(MiB), 'X'));
  part.close();
  server.addFault(QJsonObject{{"path", "tessalfiles"}, {"ignoreRange", true}});
  const orvane::Response whole = client->send(r);
  // Status 200 instead of 206 tells the client that the body starts at byte 0, so it must
  // overwrite the file from the beginning.
  EXPECT_EQ(whole.status, 200);
  EXPECT_FALSE(whole.resumed);
  EXPECT_EQ(md5(read(out)), md5(data));

  // A download cut in the middle raises the transport's error and keeps what arrived.
  QFile::remove(out);
  server.addFault(QJsonObject{{"path", "tessalfiles"}, {"cut", true}, {"cutAfter", 2 * MiB}});
  r.resume = false;
  EXPECT_THROW(client->send(r), orvane::ChunkedEncodingError);
  // The size is exact: all that came before the cut is on disk, and the next request can go on
  // from offset 2097152.
  EXPECT_EQ(QFileInfo(out).size(), 2 * MiB);
  // The faults are not cleared in between, so this download relies on both being used up by the
  // earlier ones.
  r.resume = true;
  EXPECT_TRUE(client->send(r).resumed);
  EXPECT_EQ(md5(read(out)), md5(data));
}

TEST_F(DevServerClient, RetriedStatusesAndTypedFaults) {
  orvane::Operation fetch;
  fetch.command = "Document.Fetch";
  fetch.params.insert("value", "/default-domain/workspaces");

  // Two 503 answers and then the real one: the call succeeds only if the client retries at least
  // twice.
  server.addFault(QJsonObject{{"path", "Document.Fetch"}, {"status", 503}, {"count", 2}});
  EXPECT_EQ(client->execute(fetch).json().toObject().value("path").toString(), "/default-domain/workspaces");

  // A count of 1 makes a retry visible: a second attempt would get the real document and run into
  // ADD_FAILURE.
  server.addFault(QJsonObject{{"path", "Document.Fetch"}, {"status", 500}, {"count", 1}});
  try {
    client->execute(fetch);
    ADD_FAILURE() << "500 was retried";
  } catch (const orvane::HTTPError &e) {
    EXPECT_EQ(e.status, 500);
  }
  server.clearFaults();

  // The code in the body, not the status alone, is part of this fault, and the client must turn
  // the two into OngoingRequestError.
  server.addFault(QJsonObject{{"path", "Document.Fetch"}, {"status", 409}, {"code", "ONGOING_REQUEST"}});
  EXPECT_THROW(client->execute(fetch), orvane::OngoingRequestError);
  server.addFault(QJsonObject{{"path", "Document.Fetch"}, {"status", 403}});
  EXPECT_THROW(client->execute(fetch), orvane::Forbidden);

  // A request slower than its timeout.
  server.addFault(QJsonObject{{"path", "Document.Fetch"}, {"delayMs", 2500}});
  // Set only for this last step, since the same operation object serves the steps above, which
  // should not run into a timeout. The answer is held back for 2500 ms.
  fetch.timeout = 1;
  EXPECT_THROW(client->execute(fetch), orvane::TimeoutError);
}

TEST_F(DevServerClient, ConnectionsAreReusedAcrossThreads) {
  orvane::Request status;
  status.url = "api/v1/me";
  // This request makes sure that a connection is open and its answer fully read, so the next one
  // has something to reuse.
  client->send(status);
  EXPECT_EQ(client->send(status).new_connections, 0);
  // Another thread, one at a time: the open connection serves it too.
  int reused = -1;
  // Joining at once keeps the two threads from sending at the same time, which would call for a
  // second connection, and makes the write to reused visible here. The initial -1 would show that
  // the thread never assigned it.
  std::thread([&] { reused = client->send(status).new_connections; }).join();
  EXPECT_EQ(reused, 0);
}

TEST_F(DevServerClient, JsonPostsStayWholeOnSharedConnectionsUnderLoad) {
  // Done before the threads start, because it changes the client that they share.
  client->set_auth(std::make_shared<orvane::TokenAuth>(token));
  // Threads share the client's connections. Each posts change-summary polls with bodies from a
  // few bytes to a few hundred KiB, and between them requests that the server refuses without
  // needing their bodies: uploads into an unknown batch, and operations answered with an injected
  // status. A refused body must never reach the next request of the connection.
  constexpr int kThreads = 12;
  constexpr int kRounds = 40;
  // The count of 480 is three times the 160 fetches that are made, so the fault cannot run out
  // before the last thread is done.
  server.addFault({{"path", "/automation/Document.Fetch"}, {"status", 500}, {"count", kThreads * kRounds}});
  std::atomic<int> faulted_as_expected{0};
  const QByteArray refused_body = pattern_bytes(300 * 1024);
  std::atomic<int> polls_ok{0};
  std::atomic<int> refused_as_expected{0};
  std::mutex failures_lock;
  QStringList failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, as the loop variable moves on while the threads run.
    // The other captures are references to locals, which the join below keeps alive long enough.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        try {
          // Thread and round together pick the extra request: remainder 0 sends the upload, 1 the
          // faulted operation, 2 nothing but the poll. Thread 0 thus uploads in round 0, fetches
          // in round 1 and only polls in round 2.
          if ((round + t) % 3 == 0) {
            orvane::Request upload;
            upload.method = "POST";
            upload.url = "api/v1/upload/batchId-00000000-0000-0000-0000-000000000000/0";
            upload.headers.set("Content-Type", "application/octet-stream");
            upload.body = refused_body;
            // Passing false returns the refusal as a response, so the expected 404 can be checked
            // without an exception.
            const orvane::Response r = client->send(upload, false);
            if (r.status == 404)
              ++refused_as_expected;
            else
              throw std::runtime_error("upload answered " + std::to_string(r.status));
          }
          if ((round + t) % 3 == 1) {
            orvane::Operation fetch;
            fetch.command = "Document.Fetch";
            // A value of 300 KiB, so that this refused request also has a large body that could be
            // left over on the connection.
            fetch.params.insert("value", QString(300 * 1024, QChar('/')));
            try {
              client->execute(fetch);
              // Not an HTTPError, so it passes the catch below and is recorded by the outer one.
              throw std::runtime_error("the injected status did not come");
            } catch (const orvane::HTTPError &e) {
              if (e.status != 500)
                throw;
              ++faulted_as_expected;
            }
          }
          orvane::Operation poll;
          poll.command = "OrvaneTessal.GetChangeSummary";
          poll.params.insert("lowerBound", 0);
          // The length varies from 1 to 204800 characters without random numbers, so a failing
          // round can be repeated. Thread 1 in round 2 gets (7919 + 209458) % 204800 + 1 = 12578
          // characters. The letter differs per thread.
          poll.params.insert("lastSyncActiveRootDefinitions",
                             QString(1 + (t * 7919 + round * 104729) % (200 * 1024), QChar('a' + t)));
          const QJsonObject summary = client->execute(poll).json().toObject();
          if (summary.contains("upperBound"))
            ++polls_ok;
          else
            throw std::runtime_error("no upperBound in the summary");
        } catch (const std::exception &e) {
          // The counters are atomic, but the string list is not made for writes from several
          // threads.
          std::lock_guard g(failures_lock);
          failures << QString("thread %1 round %2: %3").arg(t).arg(round).arg(e.what());
        }
      }
    });
  }
  // All threads must have ended before failures is read without its lock.
  for (auto &thread : threads)
    thread.join();
  EXPECT_TRUE(failures.isEmpty()) << failures.mid(0, 5).join("\n").toStdString();
  EXPECT_EQ(polls_ok, kThreads * kRounds);
  // The 12 thread numbers spread evenly over the three remainders, so each round has 4 uploads and
  // 4 fetches: 4 * 40 = 160 of each. Changing either constant must keep kThreads a multiple of 3.
  EXPECT_EQ(refused_as_expected, kThreads * kRounds / 3);
  EXPECT_EQ(faulted_as_expected, kThreads * kRounds / 3);
}

} // namespace
