// Files that change while the client sends them: a save made while the previous one is being
// linked, appends in quick succession, a large file rewritten in place while its first chunk is
// in flight. Whatever the order, the server ends with the last bytes written, in the same
// document, and nobody is asked to settle a conflict.
#include "tests/integration/console_sync/console_sync_fixture.h"

#include <QFile>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QSet>
#include <QThread>

namespace ovtessal::console_sync_test {
namespace {

using test_support::wait_until;

constexpr qint64 MIB = 1024 * 1024;

QByteArray generated(qint64 size, quint32 seed) {
  QByteArray data(static_cast<int>(size), Qt::Uninitialized);
  QRandomGenerator generator(seed);
  generator.fillRange(reinterpret_cast<quint32 *>(data.data()), static_cast<qsizetype>(size / 4));
  return data;
}

class ConsoleSyncChangingFiles : public ConsoleSyncTest {
protected:
  // Uploads above 1 MiB go in chunks of 1 MiB; a file seen changing is sent once it was left
  // alone for a second.
  QString extraConfig() const override { return "chunk_limit = 1\nchunk_size = 1\nquiet_delay = 1"; }

  QString uidOf(const QString &rel) const {
    const std::optional<QJsonObject> doc = remoteDoc(rel);
    return doc ? doc->value("uid").toString() : QString();
  }

  // New bytes over the old ones, the file keeping its place (and its inode).
  void rewriteInPlace(const QString &rel, const QByteArray &content) const {
    QFile file(localPath(rel));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite)) << rel.toStdString();
    ASSERT_EQ(file.write(content), content.size());
  }

  void append(const QString &rel, const QByteArray &content) const {
    QFile file(localPath(rel));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append)) << rel.toStdString();
    ASSERT_EQ(file.write(content), content.size());
  }

  // Chunks received by the server: POST .../upload/<batch>/<file index> with a chunk index.
  struct Chunk {
    qint64 id;
    QString batch;
    int index;
  };
  QList<Chunk> chunks() const {
    QList<Chunk> found;
    for (const QJsonValue &value : server_->requestLog()) {
      const QJsonObject entry = value.toObject();
      const QString path = entry.value("path").toString();
      const QJsonObject headers = entry.value("headers").toObject();
      QString index;
      for (auto it = headers.begin(); it != headers.end(); ++it)
        if (it.key().compare("X-Upload-Chunk-Index", Qt::CaseInsensitive) == 0)
          index = it.value().toString();
      if (entry.value("method").toString() == "POST" && path.contains("/upload/batchId-") && !index.isEmpty())
        found.append(
            {static_cast<qint64>(entry.value("id").toDouble()), path.section('/', -2, -2), index.toInt()});
    }
    return found;
  }

  // Linking requests of one operation the server answered with success.
  int linked(const QString &operation) const {
    int count = 0;
    for (const QJsonValue &value : server_->requestLog()) {
      const QJsonObject entry = value.toObject();
      const int status = entry.value("status").toInt();
      count += entry.value("method").toString() == "POST" &&
               entry.value("path").toString().endsWith("/execute/" + operation) && status >= 200 &&
               status < 300;
    }
    return count;
  }

  // The server holds the final bytes in the document it had, and the pair ended without a
  // conflict on either side.
  void expectFinal(const QString &rel, const QByteArray &content, const QString &uid) const {
    EXPECT_TRUE(waitRemoteContent(rel, content)) << pendingPairs().toStdString() << tail();
    EXPECT_TRUE(waitSynchronized(rel)) << describe(rel) << pendingPairs().toStdString();
    if (!uid.isEmpty()) {
      EXPECT_EQ(uidOf(rel), uid);
    }
    EXPECT_EQ(readLocal(rel), content);
    for (const char *text : {"keeping both as a conflict", "Forcing remotely_modified", "newConflict"})
      EXPECT_TRUE(logLines(text).isEmpty()) << text << "\n" << logLines(text).toStdString();
  }
};

TEST_F(ConsoleSyncChangingFiles, SaveWhileThePreviousSaveIsBeingLinkedReachesTheServer) {
  writeLocal("note.txt", "first version\n");
  ASSERT_TRUE(waitRemoteContent("note.txt", "first version\n")) << tail();
  ASSERT_TRUE(waitSynchronized("note.txt")) << describe("note.txt");
  const QString uid = uidOf("note.txt");
  ASSERT_FALSE(uid.isEmpty());

  // The server holds the linking of the second version while the third one is saved, and lets
  // it go once the watcher met the pair held by its processor.
  const qint64 hold = server_->addFault(
      {{"method", "POST"}, {"path", "/execute/OrvaneTessal.UpdateFile"}, {"hold", true}, {"count", 1}});
  writeLocal("note.txt", "second version\n");
  ASSERT_TRUE(server_->waitHeld(hold, 1, WAIT_MS)) << tail();
  const int held_events = logLines("Don't update as cannot acquire").count('\n');
  const QByteArray last = "third version, saved while the second one was being linked\n";
  writeLocal("note.txt", last);
  ASSERT_TRUE(wait_until([&] { return logLines("Don't update as cannot acquire").count('\n') > held_events; },
                         WAIT_MS))
      << tail();
  server_->releaseHold(hold);

  expectFinal("note.txt", last, uid);
}

class ConsoleSyncChangingFilesDeletingOnServer : public ConsoleSyncChangingFiles {
protected:
  void beforeConsole() override { storeSetting("deletion_behavior", "delete_server"); }
};

TEST_F(ConsoleSyncChangingFilesDeletingOnServer, FileDeletedWhileItsSaveIsBeingLinkedGoesFromTheServer) {
  writeLocal("gone.txt", "first version\n");
  ASSERT_TRUE(waitRemoteContent("gone.txt", "first version\n")) << tail();
  ASSERT_TRUE(waitSynchronized("gone.txt")) << describe("gone.txt");
  const QString uid = uidOf("gone.txt");

  // The file goes while the server holds the linking of its last save.
  const qint64 hold = server_->addFault(
      {{"method", "POST"}, {"path", "/execute/OrvaneTessal.UpdateFile"}, {"hold", true}, {"count", 1}});
  writeLocal("gone.txt", "second version\n");
  ASSERT_TRUE(server_->waitHeld(hold, 1, WAIT_MS)) << tail();
  const int held_events = logLines("Don't update as cannot acquire").count('\n');
  ASSERT_TRUE(QFile::remove(localPath("gone.txt")));
  ASSERT_TRUE(wait_until([&] { return logLines("Don't update as cannot acquire").count('\n') > held_events; },
                         WAIT_MS))
      << tail();
  server_->releaseHold(hold);

  EXPECT_TRUE(wait_until(
      [&] {
        const std::optional<QJsonObject> doc = remoteDocById(uid);
        return !doc || doc->value("isTrashed").toBool();
      },
      WAIT_MS))
      << describe("gone.txt") << pendingPairs().toStdString() << tail();
  EXPECT_TRUE(wait_until([&] { return !pair("gone.txt"); }, WAIT_MS)) << describe("gone.txt");
}

TEST_F(ConsoleSyncChangingFiles, AppendsInQuickSuccessionEndOnTheServer) {
  QByteArray content = "line 0\n";
  writeLocal("growing.log", content);
  ASSERT_TRUE(waitRemoteContent("growing.log", content)) << tail();
  ASSERT_TRUE(waitSynchronized("growing.log")) << describe("growing.log");
  const QString uid = uidOf("growing.log");

  // A slow server: each new content is linked 300 ms after it arrived, while the file goes on
  // growing by a line every 100 ms for five seconds, as a program writing its log.
  server_->addFault({{"method", "POST"},
                     {"path", "/execute/OrvaneTessal.UpdateFile"},
                     {"delayAfterMs", 300},
                     {"count", 1000}});
  for (int line = 1; line <= 50; ++line) {
    const QByteArray text = QByteArray("line ") + QByteArray::number(line) + "\n";
    append("growing.log", text);
    content += text;
    QThread::msleep(100);
  }

  expectFinal("growing.log", content, uid);
}

TEST_F(ConsoleSyncChangingFiles, FileRewrittenDuringItsFirstChunkIsSentAgainWhole) {
  struct Case {
    const char *name;
    bool synchronized_before;
  };
  for (const Case &c : {Case{"new.bin", false}, Case{"known.bin", true}}) {
    SCOPED_TRACE(c.name);
    const QString rel = QString::fromLatin1(c.name);
    const QString operation = c.synchronized_before ? "OrvaneTessal.UpdateFile" : "OrvaneTessal.CreateFile";
    QString uid;
    if (c.synchronized_before) {
      const QByteArray original = generated(4 * MIB, 1);
      writeLocal(rel, original);
      ASSERT_TRUE(waitRemoteContent(rel, original)) << tail();
      ASSERT_TRUE(waitSynchronized(rel)) << describe(rel);
      uid = uidOf(rel);
    }
    const int linked_before = linked(operation);

    // The first chunk of the upload waits on the server while the file gets other bytes of the
    // same size; then it goes on.
    const qint64 hold =
        server_->addFault({{"method", "POST"}, {"path", "/upload/batchId-"}, {"hold", true}, {"count", 1}});
    const QByteArray first = generated(4 * MIB, 2);
    if (c.synchronized_before)
      rewriteInPlace(rel, first);
    else
      writeLocal(rel, first);
    ASSERT_TRUE(server_->waitHeld(hold, 1, WAIT_MS)) << tail();
    const QByteArray last = generated(4 * MIB, 3);
    rewriteInPlace(rel, last);
    server_->releaseHold(hold);

    expectFinal(rel, last, uid);
    // Only the upload of the final bytes was linked: the server never held the mixed ones.
    EXPECT_EQ(linked(operation), linked_before + 1);
  }
}

TEST_F(ConsoleSyncChangingFiles, FileRewrittenWhileItsUploadIsStoppedIsSentAgainWhole) {
  // Two chunks go through, the server holds the third while the console stops; before the next
  // start the file gets other bytes of the same size.
  server_->addFault({{"method", "POST"}, {"path", "/upload/batchId-"}, {"count", 2}});
  const qint64 hold =
      server_->addFault({{"method", "POST"}, {"path", "/upload/batchId-"}, {"hold", true}, {"count", 1}});
  writeLocal("stopped.bin", generated(4 * MIB, 4));
  ASSERT_TRUE(server_->waitHeld(hold, 1, WAIT_MS)) << tail();
  const QList<Chunk> before = chunks();
  ASSERT_FALSE(before.isEmpty());
  ASSERT_TRUE(stopConsole()) << client_->consoleOutput().toStdString();
  ASSERT_FALSE(remoteDoc("stopped.bin"));
  const QByteArray last = generated(4 * MIB, 5);
  rewriteInPlace("stopped.bin", last);

  server_->clearFaults();
  startConsole();
  expectFinal("stopped.bin", last, {});
  // Only the final bytes were linked, once.
  EXPECT_EQ(linked("OrvaneTessal.CreateFile"), 1);
  EXPECT_EQ(linked("OrvaneTessal.UpdateFile"), 0);
  // The bytes the server had were of the first content: every chunk went again, into a new batch.
  QSet<int> sent;
  for (const Chunk &chunk : chunks()) {
    if (chunk.id <= before.last().id)
      continue;
    EXPECT_NE(chunk.batch, before.first().batch) << "chunk " << chunk.index;
    sent.insert(chunk.index);
  }
  EXPECT_EQ(sent, (QSet<int>{0, 1, 2, 3}));
}

} // namespace
} // namespace ovtessal::console_sync_test
