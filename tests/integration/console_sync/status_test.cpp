// `otessal status`: each bound account with its folder, server, state, last synchronization and
// the items pending, conflicted or failed, read from the databases without changing them (no
// coordinator, no migration, no companion file of SQLite left behind).
#include "tests/integration/console_sync/console_sync_fixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>

namespace ovtessal::console_sync_test {
namespace {

// Every file of the application home with its content digest and modification time.
QMap<QString, QString> snapshot(const QString &home) {
  QMap<QString, QString> files;
  for (const QFileInfo &info : QDir(home).entryInfoList(QDir::Files | QDir::Hidden)) {
    QFile file(info.filePath());
    QByteArray digest;
    if (file.open(QIODevice::ReadOnly))
      digest = QCryptographicHash::hash(file.readAll(), QCryptographicHash::Md5).toHex();
    files[info.fileName()] =
        QString("%1 %2").arg(QString::fromLatin1(digest)).arg(info.lastModified().toMSecsSinceEpoch());
  }
  return files;
}

using ConsoleSyncStatus = ConsoleSyncTest;

TEST_F(ConsoleSyncStatus, ShowsEachAccountAndWritesNothing) {
  // A conflict, and a server file whose download the server keeps refusing for now.
  const QString uid = createRemoteFile({}, "differ.txt", "original").value("uid").toString();
  ASSERT_TRUE(waitSynchronized("differ.txt")) << pendingPairs().toStdString() << tail();
  // The cycle's end is stored as the last synchronization.
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        return client_->consoleOutput().contains(QString(":%1: synchronized in ").arg(server_->port()));
      },
      WAIT_MS))
      << client_->consoleOutput().toStdString();
  ASSERT_TRUE(stopConsole()) << client_->consoleOutput().toStdString();
  writeLocal("differ.txt", "edited on the desktop");
  modifyRemote(uid, "differ.txt", "edited on the server");
  server_->addFault({{"method", "GET"}, {"path", "/tessalfiles/"}, {"status", 503}, {"count", 100000}});
  startConsole();
  createRemoteFile({}, "later.txt", "not yet");
  ASSERT_TRUE(
      waitPair("differ.txt", [](const PairRow &row) { return row.pair_state == PairState::Conflicted; }))
      << pendingPairs().toStdString() << tail();
  ASSERT_TRUE(
      waitPair("later.txt", [](const PairRow &row) { return row.pair_state == PairState::RemotelyCreated; }))
      << pendingPairs().toStdString() << tail();

  // While the console runs, the status reads beside it.
  const auto running = client_->run({"status"});
  EXPECT_EQ(running.exit_code, 0) << running.output.toStdString();
  EXPECT_TRUE(running.output.contains("  state:                running (process "))
      << running.output.toStdString();
  ASSERT_TRUE(stopConsole()) << client_->consoleOutput().toStdString();

  const QString home = client_->appHome();
  const QMap<QString, QString> before = snapshot(home);
  ASSERT_TRUE(before.contains("manager.db"));
  const auto result = client_->run({"status"});
  ASSERT_EQ(result.exit_code, 0) << result.output.toStdString();
  const QString expected = QString("alice@127.0.0.1:%1\n"
                                   "  folder:               %2\n"
                                   "  server:               %3\n"
                                   "  state:                not running (start it with: otessal console)\n")
                               .arg(server_->port())
                               .arg(client_->localFolder(), server_->baseUrl());
  EXPECT_TRUE(result.output.contains(expected)) << result.output.toStdString();
  EXPECT_TRUE(result.output.contains(
      QString(", 1 pending, 1 conflicted (%1/differ.txt), 0 failed, ").arg(ws_local_name_)))
      << result.output.toStdString();
  EXPECT_TRUE(QRegularExpression(R"(\n  last synchronization: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n)")
                  .match(result.output)
                  .hasMatch())
      << result.output.toStdString();
  // Not a byte written, not a file added (a read-only connection to a write-ahead-log database
  // would leave its -wal and -shm files).
  EXPECT_EQ(snapshot(home), before);

  // A home without accounts stays without a database.
  ConsoleClient empty;
  const auto none = empty.run({"status"});
  EXPECT_EQ(none.exit_code, 0) << none.output.toStdString();
  EXPECT_TRUE(none.output.contains("No account is bound in " + empty.appHome())) << none.output.toStdString();
  EXPECT_FALSE(QFileInfo::exists(QDir(empty.appHome()).filePath("manager.db")));
}

} // namespace
} // namespace ovtessal::console_sync_test
