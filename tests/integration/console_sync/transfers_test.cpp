// Large files both ways with their digests checked, and transfers cut short by a stop of the
// console, also while the server holds a request, going on at the next start from the chunks
// the server already holds or from the partial file.
#include "tests/integration/console_sync/console_sync_fixture.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QSet>

#include <iostream>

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

  // Stops the console while the server holds one of its requests for far longer than this
  // deadline allows: the request in flight is dropped, not waited for.
  void stopWhileHeld() {
    QElapsedTimer stopping;
    stopping.start();
    EXPECT_TRUE(client_->stopConsole(STOP_DEADLINE_MS)) << client_->consoleOutput().toStdString() << tail();
    std::cout << "[ stopped  ] with a held request in " << stopping.elapsed() << " ms" << std::endl;
  }
  // What a stop may record: nothing of a failure, of the pair or of the server.
  void expectNoFailureRecorded(const QString &rel, int connection_errors_before) const {
    EXPECT_EQ(lineCount("CONNECTION_ERROR"), connection_errors_before)
        << logLines("CONNECTION_ERROR").toStdString();
    for (const char *text : {"Server is unavailable", "Increasing error", "Thread ZOMBIE", "Unknown error"})
      EXPECT_EQ(lineCount(text), 0) << text << "\n" << logLines(text).toStdString();
    const std::optional<PairRow> row = pair(rel);
    ASSERT_TRUE(row) << rel.toStdString();
    EXPECT_EQ(row->error_count, 0) << describe(rel);
    EXPECT_TRUE(row->last_error.isEmpty()) << describe(rel);
  }
  int lineCount(const QString &text) const { return int(logLines(text).count('\n')); }

  // The server holds a request this long; a stop must end well within it.
  static constexpr int HOLD_MS = 100000;
  static constexpr int STOP_DEADLINE_MS = 20000;
};

TEST_F(ConsoleSyncResumed, StopDuringAHeldChunkGoesOnFromTheServersChunksAtTheNextStart) {
  // Three chunks go through, the server holds the fourth while the console is stopped.
  server_->addFault({{"method", "POST"}, {"path", "/upload/batchId-"}, {"count", 3}});
  server_->addFault({{"method", "POST"}, {"path", "/upload/batchId-"}, {"count", 1}, {"delayMs", HOLD_MS}});
  const QByteArray content = generated(30 * MIB, 23);
  writeLocal("big.bin", content);

  ASSERT_TRUE(test_support::wait_until(
      [&] {
        const QList<Chunk> chunks = chunk_uploads(*server_);
        int done = 0;
        for (const Chunk &chunk : chunks)
          done += chunk.status >= 200 && chunk.status < 300 ? 1 : 0;
        return done >= 3 && chunks.size() >= 4;
      },
      WAIT_MS))
      << tail();
  const QList<Chunk> before = chunk_uploads(*server_);
  ASSERT_FALSE(before.isEmpty());
  const QString batch = before.first().batch;
  const qint64 last_before = before.last().id;
  stopWhileHeld();
  ASSERT_FALSE(remoteDoc("big.bin"));
  expectNoFailureRecorded("big.bin", 0);

  server_->clearFaults();
  startConsole();
  EXPECT_TRUE(waitRemoteContent("big.bin", content)) << pendingPairs().toStdString() << tail();
  EXPECT_TRUE(waitSynchronized("big.bin")) << pendingPairs().toStdString();
  expectNoFailureRecorded("big.bin", 0);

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
  EXPECT_TRUE(resent.contains(3)) << "the held chunk went again after the restart";
  EXPECT_TRUE(resent.contains(7)) << "the last chunk went after the restart";
}

TEST_F(ConsoleSyncResumed, BrokenAndHeldDownloadsGoOnFromTheirPartialFile) {
  // The first download breaks off after 12 MiB; the client keeps what it got. The server holds
  // the second while the console is stopped.
  server_->addFault({{"method", "GET"}, {"path", "/tessalfiles/"}, {"cut", true}, {"cutAfter", 12 * MIB}});
  server_->addFault({{"method", "GET"}, {"path", "/tessalfiles/"}, {"count", 1}, {"delayMs", HOLD_MS}});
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
  const int connection_errors = lineCount("CONNECTION_ERROR");

  startConsole();
  ASSERT_TRUE(test_support::wait_until([&] { return downloads().size() >= 2; }, WAIT_MS))
      << pendingPairs().toStdString() << tail();
  stopWhileHeld();
  EXPECT_FALSE(QFileInfo::exists(localPath("partial.bin")));
  expectNoFailureRecorded("partial.bin", connection_errors);

  server_->clearFaults();
  startConsole();
  ASSERT_TRUE(waitSynchronized("partial.bin")) << pendingPairs().toStdString() << tail();
  EXPECT_EQ(QString::fromLatin1(file_md5_hex(localPath("partial.bin"))), digest_of(doc));
  expectNoFailureRecorded("partial.bin", connection_errors);
  const QList<QJsonObject> gets = downloads();
  ASSERT_EQ(gets.size(), 3);
  // The held request and the last one asked only for what was missing, from the same byte: the
  // stop left the partial file as it was.
  const QString held_range = header(gets.at(1), "Range");
  const QString range = header(gets.last(), "Range");
  ASSERT_TRUE(range.startsWith("bytes=")) << range.toStdString();
  EXPECT_GT(range.mid(6).section('-', 0, 0).toLongLong(), 0) << range.toStdString();
  EXPECT_EQ(held_range, range);
}

} // namespace
} // namespace ovtessal::console_sync_test
