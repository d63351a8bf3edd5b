// A synchronized folder moved out of the local root, a file inside edited meanwhile, the folder
// moved back: under each deletion setting the folder and its files are the same server documents
// again, the edit reaches the server and no conflict is raised, since only the local side changed.
// The processors take the documents back while the remote watcher waits in a poll; its scans
// afterwards leave them as they are. (The remote watcher's own road, when it finds such files
// first, is in the engine suite.)
#include "tests/integration/console_engine/console_engine_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>

namespace ovtessal::console_engine_test {
namespace {

class ConsoleMovedOutAndBack : public ::testing::TestWithParam<const char *> {};

TEST_P(ConsoleMovedOutAndBack, EditsMadeOutsideReachTheSameDocuments) {
  const QString behavior = GetParam();
  Account account;
  account.add(account.workspace_uid, "Trip");
  account.add(account.uid["Trip"], "edited.txt", "before");
  account.add(account.uid["Trip"], "same.txt", "same");

  account.bind();
  set_application_setting(account.client.appHome(), "show_deletion_prompt", 0);
  set_application_setting(account.client.appHome(), "deletion_behavior", behavior);
  account.client.startConsole();
  ASSERT_TRUE(wait_until([&] { return !account.workspaceLocal().isEmpty(); })) << account.dump();
  const QString ws = account.workspaceLocal();
  for (const QString &path : {ws + "/Trip/edited.txt", ws + "/Trip/same.txt"})
    ASSERT_TRUE(account.waitSynchronized(path)) << path.toStdString() << "\n" << account.dump();

  const QString outside = account.client.userHome() + "/Trip";
  ASSERT_TRUE(QDir().rename(account.abs(ws + "/Trip"), outside));
  ASSERT_TRUE(wait_until([&] {
    for (const Pair &p : account.db().pairs())
      if (p.local_path.startsWith(ws + "/Trip"))
        return false;
    return behavior != "delete_server" || !account.docLive(account.uid["Trip"]);
  })) << account.dump();
  const QByteArray edited = "after, edited outside the local folder";
  write_file(outside + "/edited.txt", edited);

  // The remote watcher waits in a poll until the processors are done.
  const qint64 hold = account.server.addFault(
      QJsonObject{{"path", "OrvaneTessal.GetChangeSummary"}, {"hold", true}, {"count", 100000}});
  ASSERT_TRUE(account.server.waitHeld(hold, 1, 60000)) << account.dump();
  ASSERT_TRUE(QDir().rename(outside, account.abs(ws + "/Trip")));
  ASSERT_TRUE(wait_until([&] {
    const std::optional<Pair> p = account.db().pair(ws + "/Trip/edited.txt");
    return p && p->pair_state == PairState::Synchronized &&
           account.docDigest(account.uid["edited.txt"]) == md5_hex(edited);
  })) << account.dump();
  account.server.releaseHold(hold);

  const auto synced_as = [&](const QString &path, const QString &uid, const QByteArray &content) {
    const std::optional<Pair> p = account.db().pair(path);
    return p && p->pair_state == PairState::Synchronized && p->uid() == uid && account.docLive(uid) &&
           (content.isNull() || account.docDigest(uid) == md5_hex(content));
  };
  EXPECT_TRUE(wait_until([&] {
    return synced_as(ws + "/Trip", account.uid["Trip"], {}) &&
           synced_as(ws + "/Trip/same.txt", account.uid["same.txt"], "same") &&
           synced_as(ws + "/Trip/edited.txt", account.uid["edited.txt"], edited);
  })) << account.dump();

  // Two more remote polls see the documents taken back: the pairs stay as they are.
  const auto polls = [&] {
    int count = 0;
    for (const auto &entry : account.server.requestLog())
      if (entry.toObject().value("path").toString().contains("OrvaneTessal.GetChangeSummary"))
        ++count;
    return count;
  };
  const int seen = polls();
  EXPECT_TRUE(wait_until([&] { return polls() >= seen + 2; })) << account.dump();
  for (const Pair &p : account.db().pairs())
    EXPECT_EQ(p.pair_state, PairState::Synchronized) << p.describe() << "\n" << account.dump();
  EXPECT_TRUE(synced_as(ws + "/Trip/edited.txt", account.uid["edited.txt"], edited)) << account.dump();
  EXPECT_EQ(account.childTitles(account.uid["Trip"]).join(", ").toStdString(), "edited.txt, same.txt");

  // The folder is synchronized again: a server change inside it comes down.
  account.create(account.uid["Trip"], "later.txt", "later");
  EXPECT_TRUE(wait_until([&] {
    const std::optional<Pair> p = account.db().pair(ws + "/Trip/later.txt");
    return p && p->pair_state == PairState::Synchronized;
  })) << account.dump();
  EXPECT_TRUE(account.client.stopConsole()) << account.client.consoleOutput().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Settings, ConsoleMovedOutAndBack, ::testing::Values("unsync", "delete_server"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace ovtessal::console_engine_test
