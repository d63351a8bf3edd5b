// Changes made in the local folder of the running console reach the server: creations of files
// and nested folders, edits, renames and moves (the same server document, never deleted and
// created again) and deletions under both deletion behaviours.
#include "tests/integration/console_sync/console_sync_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace ovtessal::console_sync_test {
namespace {

// Local names and the server titles they get.
struct NameCase {
  // Goes into the file's content as well as into failure messages, so labels must differ for a
  // mix-up of two files to show as wrong content.
  const char *label;
  QString local_name, server_name;
};

std::vector<NameCase> name_cases() {
  const QString nfc = QString::fromUtf8("na\xc3\xafve r\xc3\xa9sum\xc3\xa9.txt");
  // The literal is split after \x88 because a hex escape takes every hex digit that follows:
  // "\x88be" would swallow the first two letters of "ber".
  const QString nfd = QString::fromUtf8("u\xcc\x88"
                                        "ber cafe\xcc\x81.txt"); // combining marks
  const QString long_name = QString(196, QChar('l')) + ".txt";   // 200 characters
  return {
      {"plain", "plain.txt", "plain.txt"},
      {"spaces", " leading and  double spaces.txt", " leading and  double spaces.txt"},
      {"apostrophes", "it's Anna's file.txt", "it's Anna's file.txt"},
      {"nfc", nfc, nfc},
      {"nfd", nfd, nfd.normalized(QString::NormalizationForm_C)},
      {"two hundred characters", long_name, long_name},
  };
}

// A missing level gives an empty object, so a document without file content yields an empty string
// instead of an error.
QString digest_of(const QJsonObject &doc) {
  return doc.value("properties").toObject().value("file:content").toObject().value("digest").toString();
}

using ConsoleSyncLocalRoads = ConsoleSyncTest;

TEST_F(ConsoleSyncLocalRoads, CreationsOfFilesAndNestedFoldersAreUploaded) {
  const auto cases = name_cases();
  for (const auto &c : cases)
    writeLocal(c.local_name, "local " + QByteArray(c.label));
  // Folders three levels deep created at once, with files at two levels.
  ASSERT_TRUE(QDir().mkpath(localPath("Deep/Er/Est")));
  writeLocal("Deep/top.txt", "top");
  writeLocal("Deep/Er/Est/leaf.txt", "leaf");

  // The wait goes by the server title: the decomposed name is written locally as it is but must
  // turn up on the server in composed form.
  for (const auto &c : cases)
    EXPECT_TRUE(waitRemoteContent(c.server_name, "local " + QByteArray(c.label)))
        << c.label << "\n"
        << pendingPairs().toStdString() << tail();
  EXPECT_TRUE(waitRemoteContent("Deep/top.txt", "top")) << pendingPairs().toStdString() << tail();
  EXPECT_TRUE(waitRemoteContent("Deep/Er/Est/leaf.txt", "leaf")) << pendingPairs().toStdString() << tail();
  // No wait is needed here, because leaf.txt has been found below all three folders. The assertion
  // must come before doc is dereferenced.
  for (const QString &folder : QStringList{"Deep", "Deep/Er", "Deep/Er/Est"}) {
    const auto doc = remoteDoc(folder);
    ASSERT_TRUE(doc) << folder.toStdString();
    EXPECT_EQ(doc->value("type").toString(), "Folder") << folder.toStdString();
  }
  // Each folder was created once: no second copy beside it.
  int folder_creations = 0;
  // Counts over the whole request log, so a repeated request for the same folder would raise the
  // number too. Deep, Er and Est make three.
  for (const auto &entry : server_->requestLog())
    if (entry.toObject().value("path").toString().contains("OrvaneTessal.CreateFolder"))
      ++folder_creations;
  EXPECT_EQ(folder_creations, 3);
  EXPECT_FALSE(remoteDoc("Deep.1"));

  // The names stayed as they are locally (the decomposed one in its composed form), one file each.
  for (const auto &c : cases) {
    // Local lookups use the server name on purpose: for the decomposed case both the pair and the
    // file are expected under the composed name.
    EXPECT_TRUE(waitSynchronized(c.server_name)) << c.label << "\n" << pendingPairs().toStdString();
    EXPECT_TRUE(QFileInfo(localPath(c.server_name)).isFile()) << c.label;
  }
  // Six cases must leave exactly six files. If the decomposed name stayed beside its composed twin
  // there would be seven; the folder Deep is not counted, since only files are listed.
  EXPECT_EQ(QDir(localPath({})).entryList(QDir::Files).size(), static_cast<int>(cases.size()));
}

// Records each document's uid before the local changes and looks the documents up at their new
// paths afterwards. An equal uid without a "deleted" event rules out a delete followed by a new
// upload.
TEST_F(ConsoleSyncLocalRoads, EditsRenamesAndMovesKeepTheServerDocument) {
  writeLocal("edit.txt", "first");
  writeLocal("rename.txt", "rename");
  writeLocal("move.txt", "move");
  writeLocal("folder/inside.txt", "inside");
  ASSERT_TRUE(QDir().mkpath(localPath("target")));
  // Everything must be on the server first. A file renamed before its upload would simply be
  // created under the new name, and there would be no earlier document to compare with.
  for (const QString &rel : QStringList{"edit.txt", "rename.txt", "move.txt", "folder/inside.txt", "target"})
    ASSERT_TRUE(waitSynchronized(rel)) << rel.toStdString() << "\n" << pendingPairs().toStdString() << tail();
  QMap<QString, QString> uids;
  // A document that is not found leaves an empty uid here, which then fails the comparison with
  // the real uid further down.
  for (const QString &rel : QStringList{"edit.txt", "rename.txt", "move.txt", "folder", "folder/inside.txt"})
    uids[rel] = remoteDoc(rel).value_or(QJsonObject()).value("uid").toString();

  writeLocal("edit.txt", "second, longer content");
  ASSERT_TRUE(QFile::rename(localPath("rename.txt"), localPath("renamed.txt")));
  ASSERT_TRUE(QFile::rename(localPath("move.txt"), localPath("target/move.txt")));
  ASSERT_TRUE(QDir().rename(localPath("folder"), localPath("folder renamed")));

  EXPECT_TRUE(waitRemoteContent("edit.txt", "second, longer content"))
      << pendingPairs().toStdString() << tail();
  // The check accepts whatever document it is given, so these waits are about the path alone;
  // identity is compared by uid below.
  EXPECT_TRUE(waitRemote("renamed.txt", [](const QJsonObject &) { return true; })) << tail();
  EXPECT_TRUE(waitRemote("target/move.txt", [](const QJsonObject &) { return true; })) << tail();
  EXPECT_TRUE(waitRemote("folder renamed/inside.txt", [](const QJsonObject &) { return true; })) << tail();

  // Old path to new path: the key finds the recorded uid, the value the document. The file inside
  // the folder has its own row because its path changes although only its parent was renamed.
  const QMap<QString, QString> now{{"edit.txt", "edit.txt"},
                                   {"rename.txt", "renamed.txt"},
                                   {"move.txt", "target/move.txt"},
                                   {"folder", "folder renamed"},
                                   {"folder/inside.txt", "folder renamed/inside.txt"}};
  for (auto it = now.begin(); it != now.end(); ++it) {
    const auto doc = remoteDoc(it.value());
    ASSERT_TRUE(doc) << it.value().toStdString();
    EXPECT_EQ(doc->value("uid").toString(), uids[it.key()]) << it.value().toStdString();
    EXPECT_FALSE(eventNames(uids[it.key()]).contains("deleted")) << it.value().toStdString();
  }
  EXPECT_FALSE(remoteDoc("rename.txt"));
  EXPECT_FALSE(remoteDoc("move.txt"));
  EXPECT_FALSE(remoteDoc("folder"));
  // The wait for the moved file did not look at its content, so the digest is compared here. The
  // dereference relies on the assertion in the loop above.
  EXPECT_EQ(digest_of(*remoteDoc("target/move.txt")), QString::fromLatin1(md5_hex("move")));
  // Iterating a QMap this way yields its values, so these are the new paths.
  for (const QString &rel : now)
    EXPECT_TRUE(waitSynchronized(rel)) << describe(rel) << pendingPairs().toStdString() << tail();
}

TEST_F(ConsoleSyncLocalRoads, DeletionUnsynchronizesByDefault) {
  writeLocal("kept on server.txt", "kept");
  ASSERT_TRUE(waitSynchronized("kept on server.txt")) << pendingPairs().toStdString() << tail();
  // Taken while the path still leads to the document; the checks at the end go by uid.
  const QString uid = remoteDoc("kept on server.txt").value_or(QJsonObject()).value("uid").toString();

  ASSERT_TRUE(QFile::remove(localPath("kept on server.txt")));
  // The pair leaving the engine database shows that the client has handled the deletion. Only then
  // does the later remote change test whether the file comes back.
  ASSERT_TRUE(test_support::wait_until([&] { return !pair("kept on server.txt"); }, WAIT_MS))
      << pendingPairs().toStdString() << tail();
  // A later server change arrives, the unsynchronized document does not come back.
  createRemoteFile({}, "later.txt", "later");
  // Once this file is synchronized the client has processed a server change after the deletion, so
  // the absence checked next is not merely a matter of looking too early.
  ASSERT_TRUE(waitSynchronized("later.txt")) << pendingPairs().toStdString() << tail();
  EXPECT_FALSE(QFileInfo::exists(localPath("kept on server.txt")));
  const auto doc = remoteDocById(uid);
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->value("isTrashed").toBool());
  EXPECT_FALSE(eventNames(uid).contains("deleted"));
}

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
