// The answers to a local deletion on a real engine database: a pair never sent to the server
// is dropped whatever the answer; a server pair is unsynchronized behind a filter, marked for a
// server deletion, or turned back into a download.
#include "ovtessal/client/local/local_client.h"
#include "ovtessal/core/objects_remote.h"
#include "ovtessal/core/options.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/engine/engine_deletion.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>

namespace ovtessal {
namespace {

// Has no slash, so it stays one component in the remote paths below, which are split on "/".
constexpr const char *TOP = "org.orvane.tessal.service.impl.DefaultTopLevelFolderItemFactory#";

// Each test starts with a root pair, one file known only locally (never), and a file, a folder and
// the folder's content known on both sides. The functions under test work on the database by local
// path; the tests keep the row ids, so they can still ask for a pair after its state has changed
// or its row has gone.
class EngineDeletionTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    // Options are shared by the whole process: reset here and in TearDown, so that a deletion
    // behaviour set by one test does not reach the next.
    Options::reset();
    root = tmp.filePath("root");
    ASSERT_TRUE(QDir().mkpath(root + "/Folder"));
    for (const char *name : {"/never.txt", "/synced.txt", "/Folder/inner.txt"}) {
      QFile file(root + name);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write("x");
    }
    dao = std::make_unique<EngineDAO>(tmp.filePath("engine.db"));
    local = get_local_client(root);
    // The root comes first and has no parent; the pairs after it name "/" or "/Folder" as theirs.
    dao->insert_local_state(local->get_info("/"), std::nullopt);
    never = dao->insert_local_state(local->get_info("/never.txt"), QString("/"));
    synced = on_server("/synced.txt", "defaultFileSystemItemFactory#default#synced", "/" + QString(TOP));
    folder = on_server("/Folder", "defaultFileSystemItemFactory#default#folder", "/" + QString(TOP), true);
    inner = on_server("/Folder/inner.txt", "defaultFileSystemItemFactory#default#inner",
                      "/" + QString(TOP) + "/defaultFileSystemItemFactory#default#folder");
  }
  void TearDown() override {
    dao->dispose();
    Options::reset();
  }

  // A pair known on both sides and synchronized.
  qint64 on_server(const QString &path, const QString &ref, const QString &remote_parent,
                   bool folderish = false) {
    // The parent is the path without its last part: "/Folder/inner.txt" gives "/Folder", and
    // "/synced.txt" gives "/".
    const qint64 id = dao->insert_local_state(local->get_info(path), QFileInfo(path).path());
    DocPair pair = dao->get_state_from_id(id).value();
    // Built from JSON as a server answer would be. The parent id is the last component of the
    // parent path, so for inner.txt it is the folder's own ref. A folder has a null digest; the
    // one given to files is the MD5 of the "x" that SetUp writes.
    const RemoteFileInfo info = RemoteFileInfo::from_dict(QJsonObject{
        {"id", ref},
        {"parentId", remote_parent.section('/', -1)},
        {"path", remote_parent + "/" + ref},
        {"name", QFileInfo(path).fileName()},
        {"folder", folderish},
        {"digest", folderish ? QJsonValue() : QJsonValue(QString("9dd4e461268c8034f5c8564e155c67a6"))},
        {"digestAlgorithm", "md5"},
        {"canRename", true},
        {"canDelete", true},
        {"canUpdate", true},
        {"canCreateChild", true}});
    dao->update_remote_state(pair, info, remote_parent, {.versioned = false});
    // Read again so that synchronize_state gets the row with its remote side filled in, not the
    // copy made before the update.
    pair = dao->get_state_from_id(id).value();
    dao->synchronize_state(pair);
    return id;
  }
  // An empty result means that the row is gone, which is how the tests tell a dropped pair from a
  // marked one.
  std::optional<DocPair> pair(qint64 id) const { return dao->get_state_from_id(id); }

  QTemporaryDir tmp;
  QString root;
  std::unique_ptr<EngineDAO> dao;
  std::unique_ptr<LocalClientMixin> local;
  qint64 never = 0, synced = 0, folder = 0, inner = 0;
};

TEST_F(EngineDeletionTest, PairNeverOnTheServerIsDroppedWhateverTheMode) {
  // The third mode below is empty and falls back on this option, so it too asks for a server
  // deletion.
  Options::set("deletion_behavior", "delete_server", Setter::MANUAL);
  int n = 0;
  for (const std::optional<DelAction> mode :
       {std::optional(DelAction::DEL_SERVER), std::optional(DelAction::UNSYNC), std::optional<DelAction>()}) {
    // A new file for each mode, since each pass removes the pair it works on.
    const QString path = QString("/new%1.txt").arg(++n);
    QFile file(root + path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    const qint64 id = dao->insert_local_state(local->get_info(path), QString("/"));
    apply_delete_doc(*dao, path, mode);
    EXPECT_FALSE(pair(id).has_value()) << (mode ? to_text(*mode).toStdString() : "configured");
  }
  apply_delete_doc(*dao, "/never.txt");
  EXPECT_FALSE(pair(never).has_value());
  // Not even UNSYNC may leave a filter here, as there is no server document to hide.
  EXPECT_TRUE(dao->get_filters().isEmpty());
}

TEST_F(EngineDeletionTest, ServerPairIsUnsynchronizedOrDeletedOnTheServer) {
  ASSERT_EQ(pair(synced)->pair_state, PairState::Synchronized);
  apply_delete_doc(*dao, "/synced.txt", DelAction::UNSYNC);
  EXPECT_FALSE(pair(synced).has_value());
  // The filter is the remote parent path followed by the document's ref.
  EXPECT_TRUE(dao->is_filter("/" + QString(TOP) + "/defaultFileSystemItemFactory#default#synced"));

  // A folder marked deleted locally takes its content along.
  apply_delete_doc(*dao, "/Folder", DelAction::DEL_SERVER);
  EXPECT_EQ(pair(folder)->pair_state, PairState::LocallyDeleted);
  EXPECT_EQ(pair(inner)->local_state, LocalState::Deleted);
}

TEST_F(EngineDeletionTest, RollbackTurnsThePairBackIntoADownload) {
  // A file is turned back in place, under the same id, with nothing to return.
  EXPECT_FALSE(apply_rollback_delete(*dao, "/synced.txt").has_value());
  EXPECT_EQ(pair(synced)->pair_state, PairState::RemotelyCreated);
  EXPECT_EQ(pair(synced)->local_state, LocalState::Unknown);

  // A folder loses its descendants' pairs and is handed back for a scan of its server side.
  const std::optional<DocPair> scanned = apply_rollback_delete(*dao, "/Folder");
  ASSERT_TRUE(scanned.has_value());
  EXPECT_EQ(scanned->id, folder);
  EXPECT_EQ(scanned->pair_state, PairState::RemotelyCreated);
  EXPECT_FALSE(pair(inner).has_value());

  // An unknown path also gives an empty result, so the caller cannot tell it from a file.
  EXPECT_FALSE(apply_rollback_delete(*dao, "/nowhere").has_value());
}

} // namespace
} // namespace ovtessal
