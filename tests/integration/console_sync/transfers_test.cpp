// Large files both ways with their digests checked, and an upload cut short by a restart of
// the console that goes on from the chunks the server already holds.
#include "tests/integration/console_sync/console_sync_fixture.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QSet>

namespace ovtessal::console_sync_test {
namespace {

constexpr qint64 MIB = 1024 * 1024;

QByteArray generated(qint64 size, quint32 seed) {
  QByteArray data(static_cast<int>(size), Qt::Uninitialized);
  QRandomGenerator generator(seed);
  generator.fillRange(reinterpret_cast<quint32 *>(data.data()), static_cast<qsizetype>(size / 4));
  return data;
}

QString digest_of(const QJsonObject &doc) {
  return doc.value("properties").toObject().value("file:content").toObject().value("digest").toString();
}

QString header(const QJsonObject &entry, const QString &name) {
  const QJsonObject headers = entry.value("headers").toObject();
  for (auto it = headers.begin(); it != headers.end(); ++it)
    if (it.key().compare(name, Qt::CaseInsensitive) == 0)
      return it.value().toString();
  return {};
}

// Chunk uploads in the server's request log: POST .../upload/batchId-.../<file index>.
struct Chunk {
  qint64 id;
  QString batch;
  int index;
  int status;
};

QList<Chunk> chunk_uploads(const DevServerHarness &server) {
  QList<Chunk> chunks;
  const auto reply = server.request("GET", "__test__/requests?since=0&path=/upload/batchId-");
  for (const auto &value : reply.json().value("requests").toArray()) {
    const QJsonObject entry = value.toObject();
    const QString path = entry.value("path").toString();
    const QString index = header(entry, "X-Upload-Chunk-Index");
    if (entry.value("method").toString() != "POST" || !path.contains("/upload/batchId-") || index.isEmpty())
      continue;
    const QString batch = path.section('/', -2, -2);
    chunks.append({static_cast<qint64>(entry.value("id").toDouble()), batch, index.toInt(),
                   entry.value("status").toInt()});
  }
  return chunks;
}

using ConsoleSyncLargeFiles = ConsoleSyncTest;

TEST_F(ConsoleSyncLargeFiles, ThirtyMebibytesEachWayKeepTheirDigest) {
  const QJsonObject down = server_->control(
      "documents/create",
      {{"as", "alice"}, {"parent", serverPath({})}, {"title", "down.bin"}, {"size", 30 * MIB}, {"seed", 7}});
  const QByteArray up = generated(30 * MIB, 11);
  writeLocal("up.bin", up);

  EXPECT_TRUE(waitRemoteContent("up.bin", up)) << pendingPairs().toStdString() << tail();
  ASSERT_TRUE(waitSynchronized("down.bin")) << pendingPairs().toStdString() << tail();
  EXPECT_EQ(QFileInfo(localPath("down.bin")).size(), 30 * MIB);
  EXPECT_EQ(QString::fromLatin1(file_md5_hex(localPath("down.bin"))), digest_of(down));
  EXPECT_TRUE(waitSynchronized("up.bin")) << pendingPairs().toStdString();
}

class ConsoleSyncResumed : public ConsoleSyncTest {
protected:
  // Uploads above 4 MiB go in chunks of 4 MiB.
  QString extraConfig() const override { return "chunk_limit = 4\nchunk_size = 4"; }
};

TEST_F(ConsoleSyncResumed, RestartInTheMiddleOfAnUploadGoesOnFromTheServersChunks) {
  // Three chunks go through, the fourth hangs on the server while the console is stopped (the
  // console waits for that request to end before it exits).
  server_->addFault({{"method", "POST"}, {"path", "/upload/batchId-"}, {"count", 3}});
  server_->addFault({{"method", "POST"}, {"path", "/upload/batchId-"}, {"count", 1}, {"delayMs", 15000}});
  const QByteArray content = generated(30 * MIB, 23);
  writeLocal("big.bin", content);

  ASSERT_TRUE(test_support::wait_until(
      [&] {
        int done = 0;
        for (const Chunk &chunk : chunk_uploads(*server_))
          done += chunk.status >= 200 && chunk.status < 300 ? 1 : 0;
        return done >= 3;
      },
      WAIT_MS))
      << tail();
  const QList<Chunk> before = chunk_uploads(*server_);
  ASSERT_FALSE(before.isEmpty());
  const QString batch = before.first().batch;
  const qint64 last_before = before.last().id;
  EXPECT_TRUE(stopConsole()) << client_->consoleOutput().toStdString();
  ASSERT_FALSE(remoteDoc("big.bin"));

  server_->clearFaults();
  startConsole();
  EXPECT_TRUE(waitRemoteContent("big.bin", content)) << pendingPairs().toStdString() << tail();
  EXPECT_TRUE(waitSynchronized("big.bin")) << pendingPairs().toStdString();

  // After the restart only the missing chunks went, into the same batch.
  QSet<int> resent;
  for (const Chunk &chunk : chunk_uploads(*server_)) {
    if (chunk.id <= last_before)
      continue;
    EXPECT_EQ(chunk.batch, batch);
    resent.insert(chunk.index);
  }
  for (int index = 0; index < 3; ++index)
    EXPECT_FALSE(resent.contains(index)) << "chunk " << index << " was sent again";
  EXPECT_TRUE(resent.contains(7)) << "the last chunk went after the restart";
}

TEST_F(ConsoleSyncResumed, RestartAfterABrokenDownloadGoesOnFromItsPartialFile) {
  // The first download breaks off after 12 MiB; the client keeps what it got.
  server_->addFault({{"method", "GET"}, {"path", "/tessalfiles/"}, {"cut", true}, {"cutAfter", 12 * MIB}});
  const QJsonObject doc = server_->control("documents/create", {{"as", "alice"},
                                                                {"parent", serverPath({})},
                                                                {"title", "partial.bin"},
                                                                {"size", 30 * MIB},
                                                                {"seed", 5}});
  const auto downloads = [&] {
    QList<QJsonObject> list;
    const auto reply = server_->request("GET", "__test__/requests?since=0&path=/tessalfiles/");
    for (const auto &value : reply.json().value("requests").toArray())
      list << value.toObject();
    return list;
  };
  ASSERT_TRUE(test_support::wait_until(
      [&] { return !downloads().isEmpty() && downloads().first().value("status").toInt() != 0; }, WAIT_MS))
      << tail();
  ASSERT_TRUE(test_support::wait_until([&] { return !logLines("CONNECTION_ERROR").isEmpty(); }, WAIT_MS))
      << pendingPairs().toStdString() << tail();
  EXPECT_TRUE(stopConsole()) << client_->consoleOutput().toStdString();
  EXPECT_FALSE(QFileInfo::exists(localPath("partial.bin")));

  startConsole();
  ASSERT_TRUE(waitSynchronized("partial.bin")) << pendingPairs().toStdString() << tail();
  EXPECT_EQ(QString::fromLatin1(file_md5_hex(localPath("partial.bin"))), digest_of(doc));
  const QList<QJsonObject> gets = downloads();
  ASSERT_EQ(gets.size(), 2);
  // The second request asked only for what was missing.
  const QString range = header(gets.last(), "Range");
  ASSERT_TRUE(range.startsWith("bytes=")) << range.toStdString();
  EXPECT_GT(range.mid(6).section('-', 0, 0).toLongLong(), 0) << range.toStdString();
}

} // namespace
} // namespace ovtessal::console_sync_test
