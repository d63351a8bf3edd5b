// What the console prints for its user on standard output, whatever the log levels: a line for
// each item sent, fetched, renamed or deleted, a summary when a cycle ends, and, for a
// synchronize-and-quit run, a closing line whose verdict is also the exit code.
#include "tests/integration/console_sync/console_sync_fixture.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

namespace ovtessal::console_sync_test {
namespace {

using test_support::wait_until;

class ConsoleSyncOutput : public ConsoleSyncTest {
protected:
  // A failure gives the item up at once.
  QString extraConfig() const override { return "max_errors = 0"; }
  // The console's lines (its log goes to standard error beside them).
  QStringList lines() { return client_->consoleOutput().split('\n'); }
  int lineIndex(const QString &text) { return lines().indexOf(text); }
  bool waitLine(const QString &text) {
    return wait_until([&] { return lineIndex(text) >= 0; }, WAIT_MS);
  }
  std::string output() { return client_->consoleOutput().toStdString(); }
  QString account() const { return QString("alice@127.0.0.1:%1").arg(server_->port()); }
  // The first summary line after line `from`.
  QString summaryAfter(int from) {
    const QRegularExpression summary("^" + QRegularExpression::escape(account()) +
                                     R"(: synchronized in \d+\.\d s: .+)");
    const QStringList all = lines();
    for (int i = from + 1; i < all.size(); ++i)
      if (summary.match(all.at(i)).hasMatch())
        return all.at(i);
    return {};
  }
  // Runs `console --sync-and-quit` to its end: its exit code.
  int syncAndQuit() {
    client_->startConsole({"--sync-and-quit"});
    if (!client_->waitConsoleEnd(WAIT_MS))
      return -2;
    return client_->consoleExitCode();
  }
};

TEST_F(ConsoleSyncOutput, EachChangeHasItsLineAndEachCycleItsSummary) {
  const QString ws = ws_local_name_;
  writeLocal("Notes/up.txt", "from the desktop");
  const QString down_uid = createRemoteFile({}, "down.txt", "from the server").value("uid").toString();
  ASSERT_TRUE(waitSynchronized("Notes/up.txt")) << pendingPairs().toStdString() << tail();
  ASSERT_TRUE(waitSynchronized("down.txt")) << pendingPairs().toStdString() << tail();

  const QString folder_line = QString("created folder %1/Notes on the server").arg(ws);
  const QString up_line = QString("uploaded %1/Notes/up.txt (16 B)").arg(ws);
  const QString down_line = QString("downloaded %1/down.txt (15 B)").arg(ws);
  for (const QString &line : {folder_line, up_line, down_line})
    EXPECT_TRUE(waitLine(line)) << line.toStdString() << "\n" << output();
  EXPECT_LT(lineIndex(folder_line), lineIndex(up_line)) << output();
  // Each change is told once, and each cycle that carried one ends with its counts.
  EXPECT_EQ(lines().count(up_line), 1) << output();
  EXPECT_TRUE(wait_until([&] { return summaryAfter(lineIndex(up_line)).contains("uploaded"); }, WAIT_MS))
      << output();
  EXPECT_TRUE(wait_until([&] { return summaryAfter(lineIndex(down_line)).contains("downloaded"); }, WAIT_MS))
      << output();

  // A local rename, and a deletion on the server.
  ASSERT_TRUE(QFile::rename(localPath("Notes/up.txt"), localPath("Notes/renamed.txt")));
  server_->control("documents/delete", {{"as", "alice"}, {"doc", down_uid}});
  const QString rename_line = QString("renamed up.txt to %1/Notes/renamed.txt on the server").arg(ws);
  const QString delete_line = QString("deleted %1/down.txt, as on the server").arg(ws);
  for (const QString &line : {rename_line, delete_line})
    EXPECT_TRUE(waitLine(line)) << line.toStdString() << "\n" << output();
  EXPECT_TRUE(waitRemote("Notes/renamed.txt", [](const QJsonObject &) { return true; })) << tail();
  EXPECT_TRUE(waitLocalGone("down.txt")) << tail();
  EXPECT_TRUE(wait_until([&] { return summaryAfter(lineIndex(delete_line)).contains("deleted"); }, WAIT_MS))
      << output();
}

TEST_F(ConsoleSyncOutput, SyncAndQuitFailsWhileAConflictOrAFailureWaitsOrTheServerIsGone) {
  const QString uid = createRemoteFile({}, "differ.txt", "original").value("uid").toString();
  ASSERT_TRUE(waitSynchronized("differ.txt")) << pendingPairs().toStdString() << tail();
  ASSERT_TRUE(stopConsole()) << output();

  // Everything synchronized: success, and the closing line says so.
  ASSERT_EQ(syncAndQuit(), 0) << output();
  EXPECT_TRUE(client_->consoleOutput().contains(account() + ": everything is synchronized (1 file, "))
      << output();

  // Changed on both sides while the console was stopped, and a new file the server refuses.
  writeLocal("differ.txt", "edited on the desktop");
  modifyRemote(uid, "differ.txt", "edited on the server");
  writeLocal("refused.txt", "the server fails");
  server_->addFault({{"method", "POST"}, {"path", "/upload/"}, {"status", 500}, {"count", 1}});
  EXPECT_EQ(syncAndQuit(), 1) << output();
  const QString path = ws_local_name_ + "/differ.txt";
  const QString refused = ws_local_name_ + "/refused.txt";
  EXPECT_TRUE(client_->consoleOutput().contains(
      QString("conflict: %1 was changed both here and on the server, and neither version was overwritten")
          .arg(path)))
      << output();
  EXPECT_TRUE(lines().contains(
      QString(
          "failed: %1: the server failed (HTTP 500: Injected failure); given up. Once the cause is fixed, "
          "change the file or start the console again to retry it")
          .arg(refused)))
      << output();
  EXPECT_TRUE(
      lines().contains(QString("%1: not everything could be synchronized: 1 unresolved conflict: %2; 1 "
                               "item given up after errors: %3")
                           .arg(account(), path, refused)))
      << output();
  EXPECT_EQ(readLocal("differ.txt"), "edited on the desktop");

  // The server is gone: the engine cannot start, and the run says why.
  server_->stop();
  EXPECT_EQ(syncAndQuit(), 1) << output();
  EXPECT_TRUE(client_->consoleOutput().contains(
      QString("%1: not everything could be synchronized: offline: no answer from the server at %2")
          .arg(account(), server_->baseUrl())))
      << output();
}

} // namespace
} // namespace ovtessal::console_sync_test
