// A local folder that is not there when the console client starts (a disk not plugged in, a
// folder not mounted: gone, or an empty mount point) while its database knows many synchronized
// files: the client takes the root for lost and deletes nothing on the server, even with the
// deletion behaviour that deletes server documents. Once the folder is back, it synchronizes on.
#include "tests/integration/console_engine/console_engine_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

namespace ovtessal::console_engine_test {
namespace {

TEST(ConsoleEmptyRoot, ALostRootDeletesNothingOnTheServer) {
  Account account;
  QStringList uids;
  for (const char *folder : {"one", "two"}) {
    const QString folder_uid = account.createFolder(account.workspace_uid, folder).value("uid").toString();
    uids << folder_uid;
    for (int i = 0; i < 4; ++i)
      uids << account
                  .create(folder_uid, QString("file-%1.txt").arg(i),
                          QString("%1 %2").arg(folder).arg(i).toUtf8())
                  .value("uid")
                  .toString();
  }
  account.bind();
  set_application_setting(account.client.appHome(), "show_deletion_prompt", 0);
  set_application_setting(account.client.appHome(), "deletion_behavior", "delete_server");
  account.client.startConsole();
  ASSERT_TRUE(wait_until([&] { return !account.workspaceLocal().isEmpty(); })) << account.dump();
  const QString ws = account.workspaceLocal();
  for (const char *folder : {"one", "two"})
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(account.waitSynchronized(QString("%1/%2/file-%3.txt").arg(ws, folder).arg(i)))
          << account.dump();
  ASSERT_TRUE(account.client.stopConsole());
  const int pairs = account.db().pairs().size();

  const QString root = account.root();
  const QString away = root + " (elsewhere)";
  struct Road {
    const char *name;
    bool mount_point; // an empty folder stands where the local folder was
  };
  for (const Road &road : {Road{"gone", false}, Road{"empty mount point", true}}) {
    SCOPED_TRACE(road.name);
    ASSERT_TRUE(QDir().rename(root, away));
    if (road.mount_point) {
      ASSERT_TRUE(QDir().mkdir(root));
    }
    const QString warning = "is empty and carries no identity of this account";
    const int warnings = account.log().count(warning);
    qint64 last_request = 0;
    for (const auto &entry : account.server.requestLog())
      last_request = std::max(last_request, entry.toObject().value("id").toVariant().toLongLong());

    account.client.startConsole();
    EXPECT_TRUE(wait_until([&] { return account.log().count(warning) > warnings; })) << account.dump();
    EXPECT_TRUE(account.client.stopConsole()) << account.client.consoleOutput().toStdString();

    for (const auto &entry : account.server.requestLog(last_request)) {
      const QString path = entry.toObject().value("path").toString();
      EXPECT_FALSE(path.contains("Delete") || path.contains("Trash") || path.contains("Move"))
          << path.toStdString();
    }
    for (const QString &uid : uids)
      EXPECT_TRUE(account.docLive(uid)) << uid.toStdString();
    EXPECT_EQ(account.db().pairs().size(), pairs) << account.dump();
    for (const Pair &p : account.db().pairs())
      EXPECT_EQ(p.pair_state, PairState::Synchronized) << p.describe();
    // Nothing was brought down into the folder standing in for the lost one.
    EXPECT_TRUE(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());

    // The disk comes back.
    QFile::setPermissions(root, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ASSERT_TRUE(!QFileInfo::exists(root) || QDir(root).removeRecursively());
    ASSERT_TRUE(QDir().rename(away, root));
  }

  account.client.startConsole();
  account.create(uids.first(), "later.txt", "after the disk came back");
  EXPECT_TRUE(account.waitSynchronized(ws + "/one/later.txt")) << account.dump();
  for (const QString &uid : uids)
    EXPECT_TRUE(account.docLive(uid)) << uid.toStdString();
  EXPECT_TRUE(account.client.stopConsole()) << account.client.consoleOutput().toStdString();
}

} // namespace
} // namespace ovtessal::console_engine_test
