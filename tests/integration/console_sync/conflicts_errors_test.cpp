// Both sides changed while the console was stopped (a conflict, settled alone when the contents
// agree), a server that fails an upload (retried after its delay, then given up), and server
// documents that refuse a local change (locked by someone else, or read-only for the user).
#include "tests/integration/console_sync/console_sync_fixture.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <sys/xattr.h>

namespace ovtessal::console_sync_test {
namespace {

using ConsoleSyncConflicts = ConsoleSyncTest;

TEST_F(ConsoleSyncConflicts, DifferentContentsWaitForTheUserAndEqualContentsAreSettled) {
  const QString differ_uid = createRemoteFile({}, "differ.txt", "original").value("uid").toString();
  const QString same_uid = createRemoteFile({}, "same.txt", "original").value("uid").toString();
  ASSERT_TRUE(waitSynchronized("differ.txt")) << pendingPairs().toStdString() << tail();
  ASSERT_TRUE(waitSynchronized("same.txt")) << pendingPairs().toStdString() << tail();

  ASSERT_TRUE(stopConsole()) << client_->consoleOutput().toStdString();
  writeLocal("differ.txt", "edited on the desktop");
  writeLocal("same.txt", "edited on both sides alike");
  modifyRemote(differ_uid, "differ.txt", "edited on the server");
  modifyRemote(same_uid, "same.txt", "edited on both sides alike");
  startConsole();

  EXPECT_TRUE(
      waitPair("differ.txt", [](const PairRow &row) { return row.pair_state == PairState::Conflicted; }))
      << pendingPairs().toStdString() << tail();
  EXPECT_TRUE(waitPair("same.txt",
                       [](const PairRow &row) {
                         return row.pair_state == PairState::Synchronized &&
                                row.local_state == LocalState::Synchronized;
                       }))
      << pendingPairs().toStdString() << tail();
  // Neither side of the conflict was overwritten.
  EXPECT_EQ(readLocal("differ.txt"), "edited on the desktop");
  EXPECT_TRUE(waitRemoteContent("differ.txt", "edited on the server", 1000));
  EXPECT_EQ(readLocal("same.txt"), "edited on both sides alike");
  EXPECT_TRUE(waitRemoteContent("same.txt", "edited on both sides alike", 1000));
  EXPECT_EQ(pair("differ.txt").value_or(PairRow()).pair_state, PairState::Conflicted)
      << "the conflict is left to the user";
}

TEST_F(ConsoleSyncConflicts, TheSameNewFileOnBothSidesBecomesOneDocument) {
  ASSERT_TRUE(stopConsole()) << client_->consoleOutput().toStdString();
  writeLocal("both.txt", "created on both sides");
  createRemoteFile({}, "both.txt", "created on both sides");
  startConsole();

  EXPECT_TRUE(waitSynchronized("both.txt")) << pendingPairs().toStdString() << tail();
  EXPECT_EQ(readLocal("both.txt"), "created on both sides");
  EXPECT_TRUE(waitRemoteContent("both.txt", "created on both sides", 1000));
  // The pair and the local file name the server's document; a second copy, when the upload
  // was under way as the server's document was matched, goes to the server's trash.
  const QString ref = "defaultFileSystemItemFactory#default#" +
                      remoteDoc("both.txt").value_or(QJsonObject()).value("uid").toString();
  const auto local_ref = [&] {
    char value[256] = {0};
    const ssize_t size = ::getxattr(QFile::encodeName(localPath("both.txt")).constData(), "user.otessal",
                                    value, sizeof(value) - 1);
    return QString::fromUtf8(value, size > 0 ? static_cast<int>(size) : 0);
  };
  const auto no_copy = [&] {
    const auto copy = remoteDoc("both.txt.1");
    return !copy || copy->value("isTrashed").toBool();
  };
  EXPECT_TRUE(test_support::wait_until(
      [&] {
        return pair("both.txt").value_or(PairRow()).remote_ref == ref && local_ref() == ref && no_copy();
      },
      WAIT_MS))
      << describe("both.txt") << local_ref().toStdString() << "\n"
      << tail();
  // Once a later server change arrived, no second file came down either.
  createRemoteFile({}, "later.txt", "later");
  ASSERT_TRUE(waitSynchronized("later.txt")) << pendingPairs().toStdString() << tail();
  EXPECT_FALSE(QFileInfo::exists(localPath("both.txt.1")));
  EXPECT_TRUE(waitSynchronized("both.txt")) << describe("both.txt");
}

class ConsoleSyncUploadErrors : public ConsoleSyncTest {
protected:
  QString extraConfig() const override { return "max_errors = 1"; }
};

TEST_F(ConsoleSyncUploadErrors, ServerErrorIsRetriedAfterItsDelayThenGivenUp) {
  // Every upload request fails twice with a 500.
  server_->addFault({{"method", "POST"}, {"path", "/upload/"}, {"status", 500}, {"count", 2}});
  writeLocal("refused.txt", "the server fails twice");

  ASSERT_TRUE(waitPair(
      "refused.txt",
      [](const PairRow &row) { return row.last_error == "SERVER_ERROR" && row.error_count >= 2; },
      RETRY_WAIT_MS))
      << pendingPairs().toStdString() << tail();
  EXPECT_TRUE(test_support::wait_until([&] { return !logLines("Giving up on pair").isEmpty(); }, WAIT_MS))
      << tail();

  QList<qint64> failed_at;
  for (const auto &entry : server_->requestLog())
    if (entry.toObject().value("path").toString().contains("/upload/") &&
        entry.toObject().value("status").toInt() == 500)
      failed_at << static_cast<qint64>(entry.toObject().value("time").toDouble());
  ASSERT_EQ(failed_at.size(), 2);
  // The second attempt waited out the first error's delay (a minute).
  EXPECT_GE(failed_at[1] - failed_at[0], 55000);
  const auto row = pair("refused.txt");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->pair_state, PairState::LocallyCreated);
  EXPECT_EQ(row->error_count, 2);
  EXPECT_FALSE(remoteDoc("refused.txt"));
  EXPECT_EQ(readLocal("refused.txt"), "the server fails twice");
}

using ConsoleSyncRefusals = ConsoleSyncTest;

TEST_F(ConsoleSyncRefusals, LockedAndReadOnlyDocumentsRefuseALocalEdit) {
  struct Case {
    const char *name, *reason;
  };
  const Case cases[] = {{"locked.txt", "LOCKED"}, {"readonly.txt", "READONLY"}};
  const QString locked_uid = createRemoteFile({}, "locked.txt", "server content").value("uid").toString();
  const QString readonly_uid = createRemoteFile({}, "readonly.txt", "server content").value("uid").toString();
  server_->control("documents/lock", {{"as", "bob"}, {"doc", locked_uid}});
  server_->control("rights", {{"doc", readonly_uid}, {"user", "alice"}, {"permissions", QJsonArray{"Read"}}});
  for (const Case &c : cases)
    ASSERT_TRUE(waitSynchronized(c.name)) << c.name << "\n" << pendingPairs().toStdString() << tail();

  for (const Case &c : cases) {
    // The client protects such files; the user makes them writable and edits anyway.
    QFile::setPermissions(localPath(c.name), QFile::ReadOwner | QFile::WriteOwner);
    writeLocal(c.name, "edited on the desktop");
  }
  for (const Case &c : cases) {
    EXPECT_TRUE(waitPair(c.name,
                         [&](const PairRow &row) {
                           return row.pair_state == PairState::Unsynchronized && row.last_error == c.reason;
                         }))
        << c.name << "\n"
        << pendingPairs().toStdString() << tail();
    EXPECT_TRUE(waitRemoteContent(c.name, "server content", 1000)) << c.name;
    EXPECT_EQ(readLocal(c.name), "edited on the desktop") << c.name;
  }
}

} // namespace
} // namespace ovtessal::console_sync_test
