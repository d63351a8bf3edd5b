// A deletion in the local folder of the running console, under the deletion behaviour stored in
// the settings before the console starts, deletes the server documents (the other local roads
// run in one process, in tests/integration/sync_roads).
#include "tests/integration/console_sync/console_sync_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace ovtessal::console_sync_test {
namespace {

class ConsoleSyncDeleteOnServer : public ConsoleSyncTest {
protected:
  // Stored before the console first starts, so the deletions below already follow it instead of
  // the default shown in the previous test.
  void beforeConsole() override { storeSetting("deletion_behavior", "delete_server"); }
};

TEST_F(ConsoleSyncDeleteOnServer, DeletionsOfFilesAndFoldersDeleteTheDocuments) {
  writeLocal("file.txt", "file");
  writeLocal("folder/child.txt", "child");
  writeLocal("other.txt", "other");
  for (const QString &rel : QStringList{"file.txt", "folder/child.txt", "other.txt"})
    ASSERT_TRUE(waitSynchronized(rel)) << rel.toStdString() << "\n" << pendingPairs().toStdString() << tail();
  const QString file_uid = remoteDoc("file.txt").value_or(QJsonObject()).value("uid").toString();
  const QString folder_uid = remoteDoc("folder").value_or(QJsonObject()).value("uid").toString();

  ASSERT_TRUE(QFile::remove(localPath("file.txt")));
  ASSERT_TRUE(QDir(localPath("folder")).removeRecursively());

  // Both outcomes count as deleted: the document cannot be found any more, or it is found and
  // marked as trashed.
  const auto trashed = [&](const QString &uid) {
    const auto doc = remoteDocById(uid);
    return !doc || doc->value("isTrashed").toBool();
  };
  EXPECT_TRUE(test_support::wait_until([&] { return trashed(file_uid) && trashed(folder_uid); }, WAIT_MS))
      << pendingPairs().toStdString() << tail();
  // A separate wait, as the pairs may leave the engine database later than the documents are
  // deleted on the server.
  EXPECT_TRUE(test_support::wait_until([&] { return !pair("file.txt") && !pair("folder"); }, WAIT_MS))
      << pendingPairs().toStdString();
  // What was not deleted stays.
  EXPECT_TRUE(remoteDoc("other.txt"));
  // The neighbour must keep its pair as well as its document, which shows that the deletions did
  // not spread.
  EXPECT_TRUE(waitSynchronized("other.txt"));
}

} // namespace
} // namespace ovtessal::console_sync_test
