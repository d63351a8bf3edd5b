// A file and a folder with content deleted in the local folder of the console client, under each
// deletion setting. The configured behaviour applies: the server documents go to the trash, or
// they stay on the server and are no longer synchronized. The console has no interface to answer
// a deletion prompt, so the prompt setting does not hold the deletions back there.
#include "tests/integration/console_engine/console_engine_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace ovtessal::console_engine_test {
namespace {

struct DeletionCase {
  const char *name;
  bool prompt;
  const char *behavior;
};

class ConsoleLocalDeletion : public ::testing::TestWithParam<DeletionCase> {};

TEST_P(ConsoleLocalDeletion, DeletedLocallyThenAsTheSettingsSay) {
  const DeletionCase &c = GetParam();
  Account account;
  const QString doc_uid = account.create(account.workspace_uid, "doc.txt", "content").value("uid").toString();
  const QString folder_uid = account.createFolder(account.workspace_uid, "D").value("uid").toString();
  const QString child_uid = account.create(folder_uid, "inside.txt", "inside").value("uid").toString();
  const QString kept_uid = account.create(account.workspace_uid, "kept.txt", "kept").value("uid").toString();

  account.bind();
  set_application_setting(account.client.appHome(), "show_deletion_prompt", c.prompt ? 1 : 0);
  set_application_setting(account.client.appHome(), "deletion_behavior", c.behavior);
  account.client.startConsole();
  ASSERT_TRUE(wait_until([&] { return !account.workspaceLocal().isEmpty(); })) << account.dump();
  const QString ws = account.workspaceLocal();
  for (const QString &path : {ws + "/doc.txt", ws + "/D/inside.txt", ws + "/kept.txt"})
    ASSERT_TRUE(account.waitSynchronized(path)) << path.toStdString() << "\n" << account.dump();
  const Pair doc = *account.db().pair(ws + "/doc.txt");
  const Pair folder = *account.db().pair(ws + "/D");

  ASSERT_TRUE(QFile::remove(account.abs(ws + "/doc.txt")));
  ASSERT_TRUE(QDir(account.abs(ws + "/D")).removeRecursively());
  // The watcher handled both deletions (its log names paths without their leading "/").
  ASSERT_TRUE(account.waitLog("Deleting file: " + ws.mid(1) + "/doc.txt")) << account.dump();
  ASSERT_TRUE(account.waitLog("Deleting file: " + ws.mid(1) + "/D\n")) << account.dump();

  const auto no_pairs = [&] {
    return !account.db().pair(ws + "/doc.txt") && !account.db().pair(ws + "/D") &&
           !account.db().pair(ws + "/D/inside.txt");
  };
  if (QString(c.behavior) == "delete_server") {
    EXPECT_TRUE(wait_until([&] {
      return no_pairs() && !account.docLive(doc_uid) && !account.docLive(folder_uid);
    })) << account.dump();
  } else {
    // Left on the server, filtered out of the synchronization.
    EXPECT_TRUE(wait_until(no_pairs)) << account.dump();
    // A filter names the server path of the document, ending with "/".
    QStringList expected{doc.remote_parent_path + "/" + doc.remote_ref + "/",
                         folder.remote_parent_path + "/" + folder.remote_ref + "/"};
    expected.sort();
    EXPECT_EQ(account.db().filters().join("\n").toStdString(), expected.join("\n").toStdString());
    EXPECT_TRUE(account.docLive(doc_uid));
    EXPECT_TRUE(account.docLive(folder_uid));
    EXPECT_TRUE(account.docLive(child_uid));
  }
  // The rest of the folder is untouched.
  EXPECT_EQ(account.db().pair(ws + "/kept.txt").value_or(Pair()).pair_state, PairState::Synchronized);
  EXPECT_TRUE(account.docLive(kept_uid));
  EXPECT_TRUE(account.client.stopConsole()) << account.client.consoleOutput().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Settings, ConsoleLocalDeletion,
                         ::testing::Values(DeletionCase{"prompt_without_interface", true, "delete_server"},
                                           DeletionCase{"delete_server", false, "delete_server"},
                                           DeletionCase{"unsync", false, "unsync"}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace ovtessal::console_engine_test
