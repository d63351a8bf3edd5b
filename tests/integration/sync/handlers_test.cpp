// The processors and their handlers against the development server, a real engine database and
// the real local folder: both roads of every kind of change, the refusals, conflicts and errors.
#include "tests/integration/sync/sync_fixture.h"
#include "tests/support/time_zone.h"

#include "ovtessal/dao/sqlite.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>

namespace ovtessal::sync_test {
namespace {

using HandlersTest = SyncFixture;

// Goes the whole way from documents made on the server to a synchronized local tree: the server
// items come first, then a pair for each, then one run of the queue. The folder's pair is inserted
// before those of its documents, which need a local folder to land in.
TEST_F(HandlersTest, RemoteTreeIsCreatedLocally) {
  const QJsonObject folder = create_folder(workspace_path, "Docs");
  // Names that are easily damaged on the way: a space with an apostrophe, a letter that takes two
  // bytes in UTF-8, and 196 letters plus ".txt", which makes exactly 200 characters.
  const QString names[] = {"a b's file.txt", QString::fromUtf8("caf\xc3\xa9.txt"),
                           QString(200 - 4, 'n') + ".txt"};
  QList<QJsonObject> docs;
  for (const QString &name : names)
    docs.append(create_doc(folder.value("path").toString(), name, name.toUtf8() + " content"));
  const QJsonObject top = create_doc(workspace_path, "top.txt", "top");

  const qint64 folder_id = new_remote_pair(folder.value("uid").toString());
  QList<qint64> ids;
  for (const QJsonObject &doc : docs)
    ids.append(new_remote_pair(doc.value("uid").toString()));
  const qint64 top_id = new_remote_pair(top.value("uid").toString());
  ASSERT_TRUE(run_until_idle());

  EXPECT_EQ(pair(folder_id).pair_state, PairState::Synchronized);
  EXPECT_TRUE(QFileInfo(root_folder + "/Docs").isDir());
  EXPECT_EQ(local->get_remote_id("Docs"), fs_id(folder.value("uid").toString()));
  for (int i = 0; i < ids.size(); ++i) {
    const DocPair p = pair(ids[i]);
    EXPECT_EQ(p.pair_state, PairState::Synchronized) << p.to_text().toStdString();
    EXPECT_EQ(p.processor, 0); // freed by the write that ended it
    EXPECT_EQ(read_local("Docs/" + names[i]), names[i].toUtf8() + " content");
    // The file on disk carries the identity of its document, and it must equal the reference in
    // the row. A file whose identity is lost could no longer be matched to its document by
    // anything but its path.
    EXPECT_EQ(local->get_remote_id("Docs/" + names[i]), p.remote_ref);
    EXPECT_EQ(p.last_transfer, "download");
  }
  EXPECT_EQ(read_local("top.txt"), "top");
  EXPECT_EQ(pair(top_id).pair_state, PairState::Synchronized);
  // Nothing is left in the download folder.
  EXPECT_TRUE(QDir(engine.download_dir_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

// The server's times are stored in UTC: a downloaded file gets the same instant as its date,
// whatever the machine's time zone, when it is created and when it is downloaded again.
TEST_F(HandlersTest, DownloadedFilesGetTheServersModificationTimeInAnyTimeZone) {
  // In POSIX notation the minus sign means east of Greenwich, so local time here is UTC+5:30. A
  // UTC text misread as local time would give an instant 19800 seconds too early, which the
  // comparisons below would show.
  const test::TimeZone zone("XYZ-5:30");
  const QJsonObject doc = create_doc(workspace_path, "dated.txt", "first");
  const qint64 id = new_remote_pair(doc.value("uid").toString());
  ASSERT_TRUE(run_until_idle());
  // Keeps the first 19 characters, the length of "yyyy-MM-dd HH:mm:ss", so a fraction of a second
  // is dropped. fromString() takes the text for local time; setTimeSpec() then relabels the same
  // digits as UTC, where a conversion would shift them. The row is read at each call, so the
  // second comparison uses the new date.
  const auto stored_instant = [this, id] {
    QDateTime utc = QDateTime::fromString(pair(id).last_remote_updated.left(19), "yyyy-MM-dd HH:mm:ss");
    utc.setTimeSpec(Qt::UTC);
    return utc.toSecsSinceEpoch();
  };
  // Builds a new QFileInfo at each call because the class caches what it has read; one object kept
  // across the second download could report the old date.
  const auto file_instant = [this] {
    return QFileInfo(root_folder + "/dated.txt").lastModified().toSecsSinceEpoch();
  };
  ASSERT_EQ(pair(id).pair_state, PairState::Synchronized);
  // Rules out an agreement between two empty dates: the next comparison means something only when
  // the stored text was parsed into a real instant.
  EXPECT_GT(stored_instant(), 0);
  EXPECT_EQ(file_instant(), stored_instant());

  // Another time on the server, then the new content comes down.
  control("documents/modify", {{"doc", doc.value("uid").toString()},
                               {"contentBase64", QString::fromLatin1(QByteArray("second").toBase64())}});
  // The change on the server does not touch the row by itself. The test marks the row as modified
  // and stores the server's current description of the document, which is what sends the pair back
  // to a processor.
  DocPair changed = pair(id);
  changed.remote_state = RemoteState::Modified;
  dao->update_remote_state(changed, remote->get_fs_info(fs_id(doc.value("uid").toString())));
  ASSERT_TRUE(run_until_idle());
  ASSERT_EQ(read_local("dated.txt"), "second");
  EXPECT_EQ(file_instant(), stored_instant());
}

TEST_F(HandlersTest, LocalTreeIsCreatedOnTheServerParentsFirst) {
  ASSERT_TRUE(QDir().mkpath(root_folder + "/New/Sub"));
  write_local("New/Sub/deep.txt", "deep content");
  write_local("New/it's here.txt", "here");
  const qint64 folder = new_local_pair("New");
  const qint64 sub = new_local_pair("New/Sub");
  const qint64 deep = new_local_pair("New/Sub/deep.txt");
  const qint64 here = new_local_pair("New/it's here.txt");
  ASSERT_TRUE(run_until_idle());

  for (qint64 id : {folder, sub, deep, here}) {
    const DocPair p = pair(id);
    EXPECT_EQ(p.pair_state, PairState::Synchronized) << p.to_text().toStdString();
    EXPECT_EQ(p.processor, 0);
    // A reference in the row and the same one on the disk item show that both ends of the creation
    // were stored, not just the request sent.
    EXPECT_FALSE(p.remote_ref.isEmpty());
    EXPECT_EQ(local->get_remote_id(p.local_path), p.remote_ref);
  }
  const QJsonObject doc = server_doc(workspace_path + "/New/Sub/deep.txt");
  ASSERT_FALSE(doc.value("uid").toString().isEmpty());
  EXPECT_EQ(server_content(doc.value("uid").toString()), "deep content");
  EXPECT_EQ(pair(deep).remote_ref, fs_id(doc.value("uid").toString()));
  EXPECT_EQ(pair(deep).last_transfer, "upload");
}

// Starts its tests from one synchronized pair: note.txt with the content "first" on both sides. A
// test then changes the disk or the server, tells the row through local_change() or
// remote_change(), and runs the queue. A change made without the second step stays unknown to the
// row, which some tests use on purpose.
class SyncedFileTest : public SyncFixture {
protected:
  void SetUp() override {
    SyncFixture::SetUp();
    doc = create_doc(workspace_path, "note.txt", "first");
    uid = doc.value("uid").toString();
    id = new_remote_pair(uid);
    // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test runs on a pair
    // that never got synchronized.
    ASSERT_TRUE(run_until_idle());
    ASSERT_EQ(pair(id).pair_state, PairState::Synchronized);
  }

  // What the local watcher writes for a changed file.
  void local_change(LocalState state, const QString &ref) {
    DocPair p = pair(id);
    // `ref` is the path after the change: the new name for a rename or a move. The file must
    // already be in its final state on disk, because its information and digest are read from it
    // here.
    const FileInfo info = local->get_info(ref);
    p.local_state = state;
    p.local_digest = info.get_digest();
    dao->update_local_state(p, info);
  }
  // What the remote watcher writes for a changed document.
  void remote_change() {
    DocPair p = pair(id);
    p.remote_state = RemoteState::Modified;
    // Asks the server for the document at this moment, so the change on the server has to be made
    // before this call; otherwise the row is marked modified with the old description.
    dao->update_remote_state(p, remote->get_fs_info(fs_id(uid)));
  }

  QJsonObject doc;
  QString uid;
  qint64 id = 0;
};

TEST_F(SyncedFileTest, LocalEditIsUploadedAndRemoteEditDownloaded) {
  write_local("note.txt", "edited here");
  local_change(LocalState::Modified, "note.txt");
  ASSERT_TRUE(run_until_idle());
  EXPECT_EQ(pair(id).pair_state, PairState::Synchronized);
  EXPECT_EQ(server_content(uid), "edited here");
  // After an upload the row must hold the digest of the content just sent. With the old one, the
  // document would look different from the local file although both have the same bytes.
  EXPECT_EQ(pair(id).remote_digest, md5("edited here"));

  control("documents/modify",
          {{"doc", uid}, {"contentBase64", QString::fromLatin1(QByteArray("from the server").toBase64())}});
  remote_change();
  ASSERT_TRUE(run_until_idle());
  EXPECT_EQ(pair(id).pair_state, PairState::Synchronized);
  EXPECT_EQ(read_local("note.txt"), "from the server");
  // The new content must arrive without costing the file its identity, however the download puts
  // the bytes in place.
  EXPECT_EQ(local->get_remote_id("note.txt"), fs_id(uid));
}

TEST_F(SyncedFileTest, LocalRenameKeepsTheServerDocument) {
  ASSERT_TRUE(QFile::rename(root_folder + "/note.txt", root_folder + "/renamed note.txt"));
  local_change(LocalState::Moved, "renamed note.txt");
  ASSERT_TRUE(run_until_idle());
  EXPECT_EQ(pair(id).pair_state, PairState::Synchronized);
  // The same reference as before shows a true rename: a deletion followed by a creation would give
  // the same name and content under another document.
  EXPECT_EQ(pair(id).remote_ref, fs_id(uid));
  const RemoteFileInfo item = remote->get_fs_info(fs_id(uid));
  EXPECT_EQ(item.name, "renamed note.txt");
  EXPECT_EQ(server_content(uid), "first");
}

TEST_F(SyncedFileTest, RemoteRenameRenamesTheLocalFile) {
  control("documents/rename", {{"doc", uid}, {"name", "server name.txt"}});
  remote_change();
  // Only the name differs on the server, yet the row says no more than "remotely modified". The
  // processor has to find out that this is a rename, and the content "first" has to survive it.
  ASSERT_EQ(pair(id).pair_state, PairState::RemotelyModified);
  ASSERT_TRUE(run_until_idle());
  EXPECT_EQ(pair(id).pair_state, PairState::Synchronized);
  EXPECT_FALSE(QFileInfo::exists(root_folder + "/note.txt"));
  EXPECT_EQ(read_local("server name.txt"), "first");
  EXPECT_EQ(pair(id).local_path, "server name.txt");
}

// Both sides changed: the edit is recorded first, then the deletion. The deletion decides the pair
// state, but the edited file must not be removed; it goes up again as a new document.
TEST_F(SyncedFileTest, LocalEditOfADeletedServerDocumentGoesBackToTheServer) {
  control("documents/delete", {{"doc", uid}, {"permanent", true}});
  write_local("note.txt", "my edit");
  local_change(LocalState::Modified, "note.txt");
  DocPair p = pair(id);
  dao->delete_remote_state(p);
  ASSERT_EQ(pair(id).pair_state, PairState::RemotelyDeleted);
  ASSERT_TRUE(run_until_idle());
  EXPECT_EQ(read_local("note.txt"), "my edit");
  // Looked up by path instead of by `id`, so the check holds whether the old row was reused or
  // replaced by a new one.
  const std::optional<DocPair> now = pair_at("note.txt");
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->pair_state, PairState::Synchronized) << now->to_text().toStdString();
  ASSERT_FALSE(now->remote_ref.isEmpty());
  EXPECT_NE(now->remote_ref, fs_id(uid));
  // The document's uid is what follows the last '#' of the reference: in "factory#default#abc"
  // that '#' is at index 15, so mid(16) gives "abc". Without a '#', lastIndexOf() gives -1 and
  // mid(0) returns the whole text.
  EXPECT_EQ(server_content(now->remote_ref.mid(now->remote_ref.lastIndexOf('#') + 1)), "my edit");
}

TEST_F(SyncedFileTest, LocalEditFindingTheServerDocumentGoneIsCreatedAgain) {
  control("documents/delete", {{"doc", uid}, {"permanent", true}});
  write_local("note.txt", "edit after the deletion");
  local_change(LocalState::Modified, "note.txt");
  // Unlike the previous test, the row knows nothing of the deletion and still says "locally
  // modified". The processor learns that the document is gone only when it tries to update it, and
  // must then create another one within the same row.
  ASSERT_EQ(pair(id).pair_state, PairState::LocallyModified);
  ASSERT_TRUE(run_until_idle());
  EXPECT_EQ(read_local("note.txt"), "edit after the deletion");
  const DocPair p = pair(id);
  EXPECT_EQ(p.pair_state, PairState::Synchronized) << p.to_text().toStdString();
  ASSERT_FALSE(p.remote_ref.isEmpty());
  EXPECT_NE(p.remote_ref, fs_id(uid));
  EXPECT_EQ(local->get_remote_id("note.txt"), p.remote_ref);
  EXPECT_EQ(server_content(p.remote_ref.mid(p.remote_ref.lastIndexOf('#') + 1)), "edit after the deletion");
}

// Runs both directions in turn, each with its own document, since the first half ends with the
// fixture's pair removed.
TEST_F(SyncedFileTest, DeletionsOnEitherSide) {
  // Local deletion: the server document goes to the trash and the pair goes.
  ASSERT_TRUE(QFile::remove(root_folder + "/note.txt"));
  DocPair p = pair(id);
  dao->delete_local_state(p);
  ASSERT_TRUE(run_until_idle());
  EXPECT_FALSE(dao->get_state_from_id(id).has_value());
  // The document can still be read after the deletion, marked as trashed: a local deletion must
  // not destroy it for good on the server.
  EXPECT_TRUE(server_doc(uid).value("isTrashed").toBool())
      << QJsonDocument(server_doc(uid)).toJson().toStdString();

  // Server deletion: the local file goes.
  const QJsonObject other = create_doc(workspace_path, "other.txt", "other");
  const qint64 other_id = new_remote_pair(other.value("uid").toString());
  ASSERT_TRUE(run_until_idle());
  ASSERT_EQ(read_local("other.txt"), "other");
  control("documents/delete", {{"doc", other.value("uid").toString()}});
  DocPair q = pair(other_id);
  dao->delete_remote_state(q);
  ASSERT_TRUE(run_until_idle());
  EXPECT_FALSE(QFileInfo::exists(root_folder + "/other.txt"));
  EXPECT_FALSE(dao->get_state_from_id(other_id).has_value());
}

// Moves the same file out and back, once from each side. The uid stays the same throughout, which
// tells a move from a copy followed by a deletion.
TEST_F(SyncedFileTest, MovesOnEitherSideKeepTheDocument) {
  const QJsonObject dest = create_folder(workspace_path, "Dest");
  const qint64 dest_id = new_remote_pair(dest.value("uid").toString());
  ASSERT_TRUE(run_until_idle());
  ASSERT_EQ(pair(dest_id).pair_state, PairState::Synchronized);

  // Local move into Dest: moved on the server, same document.
  ASSERT_TRUE(QFile::rename(root_folder + "/note.txt", root_folder + "/Dest/note.txt"));
  local_change(LocalState::Moved, "Dest/note.txt");
  ASSERT_TRUE(run_until_idle());
  EXPECT_EQ(pair(id).pair_state, PairState::Synchronized) << pair(id).to_text().toStdString();
  RemoteFileInfo item = remote->get_fs_info(fs_id(uid));
  EXPECT_EQ(item.parent_uid, fs_id(dest.value("uid").toString()));
  // The row has to follow the move as well: a stale parent reference would place the pair in the
  // folder it has left.
  EXPECT_EQ(pair(id).remote_parent_ref, item.parent_uid);

  // Server move back to the root: moved locally.
  control("documents/move", {{"doc", uid}, {"target", workspace_uid}});
  DocPair p = pair(id);
  p.remote_state = RemoteState::Modified;
  // Written by hand instead of through remote_change(), because the parent changes too: the last
  // argument is the remote path of the new parent, made of the root's own parent path and its
  // reference.
  dao->update_remote_state(p, remote->get_fs_info(fs_id(uid)),
                           root.remote_parent_path + "/" + root.remote_ref);
  ASSERT_TRUE(run_until_idle());
  EXPECT_EQ(pair(id).pair_state, PairState::Synchronized) << pair(id).to_text().toStdString();
  EXPECT_EQ(read_local("note.txt"), "first");
  EXPECT_FALSE(QFileInfo::exists(root_folder + "/Dest/note.txt"));
  EXPECT_EQ(pair(id).local_path, "note.txt");
  EXPECT_EQ(local->get_remote_id("note.txt"), fs_id(uid));
}

// Bob gets write permission on the workspace before he locks the document. The refusal has to
// leave both contents as they are: "first" on the server and the edit on disk.
TEST_F(SyncedFileTest, LockedDocumentRefusesALocalEdit) {
  control("rights", {{"doc", workspace_uid}, {"user", "bob"}, {"permissions", QJsonArray{"ReadWrite"}}});
  control("documents/lock", {{"as", "bob"}, {"doc", uid}});
  DocPair p = pair(id);
  // Stores the lock in the row without queueing the pair, so that the local edit below is what
  // brings it to a processor.
  dao->update_remote_state(p, remote->get_fs_info(fs_id(uid)), std::nullopt, {.queue = false});
  write_local("note.txt", "edit refused");
  local_change(LocalState::Modified, "note.txt");
  ASSERT_TRUE(run_until_idle());
  const DocPair after = pair(id);
  EXPECT_EQ(after.pair_state, PairState::Unsynchronized);
  EXPECT_TRUE(after.last_error == QStringLiteral("LOCKED") || after.last_error == QStringLiteral("READONLY"))
      << after.to_text().toStdString();
  EXPECT_EQ(server_content(uid), "first");
  EXPECT_EQ(read_local("note.txt"), "edit refused");
}

// Both sides get the same bytes separately, so both are marked as changed although nothing
// differs. The processor can end such a conflict without choosing a side.
TEST_F(SyncedFileTest, EqualContentsResolveAConflict) {
  write_local("note.txt", "same on both");
  control("documents/modify",
          {{"doc", uid}, {"contentBase64", QString::fromLatin1(QByteArray("same on both").toBase64())}});
  local_change(LocalState::Modified, "note.txt");
  remote_change();
  DocPair p = pair(id);
  dao->set_conflict_state(p);
  ASSERT_EQ(pair(id).pair_state, PairState::Conflicted);
  // The conflict is not queued; a processor that meets it settles it.
  queue->push_ref(id, false, PairState::LocallyModified);
  ASSERT_TRUE(run_until_idle());
  EXPECT_EQ(pair(id).pair_state, PairState::Synchronized);
}

// One row of the error table: the status the server answers with, then what the pair and the queue
// must look like once the attempt is over. `name` becomes part of the test's name, so it may hold
// only letters, digits and underscores.
struct UploadFault {
  const char *name;
  int status;
  QString last_error; // empty: postponed without an error recorded
  int error_count;
  bool waits; // put in the error map
};

class UploadFaultTest : public SyncedFileTest, public ::testing::WithParamInterface<UploadFault> {};

TEST_P(UploadFaultTest, ErrorTable) {
  const UploadFault &c = GetParam();
  // The fault is set for many requests, not one, so that retries within the same attempt meet it
  // as well and cannot succeed behind the test's back.
  server->addFault({{"path", "upload"}, {"status", c.status}, {"count", 100}});
  write_local("note.txt", "will fail");
  local_change(LocalState::Modified, "note.txt");
  queue->init_processors();
  // Waits until the row is free and no processor is active, and also for a sign that the pair was
  // tried. An error count alone would not do: statuses 409 and 503 leave it at 0 and show only in
  // the error map.
  ASSERT_TRUE(wait_for([&] {
    const DocPair p = pair(id);
    return p.processor == 0 &&
           (p.error_count > 0 || queue->in_error_map(id) || queue->get_overall_size() == 0) &&
           !queue->active();
  }));
  const DocPair p = pair(id);
  EXPECT_EQ(p.last_error.value_or(QString()), c.last_error) << p.to_text().toStdString();
  EXPECT_EQ(p.error_count, c.error_count);
  EXPECT_EQ(queue->in_error_map(id), c.waits);
  if (c.waits) {
    // A pair without a next try counts as 0 here and fails the check, so waiting in the map
    // without a date is not accepted.
    EXPECT_GE(queue->error_next_try(id).value_or(0), QDateTime::currentSecsSinceEpoch() + 50);
  }
  EXPECT_EQ(p.pair_state, PairState::LocallyModified);
  EXPECT_EQ(server_content(uid), "first");
  server->clearFaults();
}

// Three outcomes besides the plain error: 401 ends with a count of 4 and outside the error map,
// 409 and 503 wait with no error recorded, and 418 shows a status without a name of its own, whose
// error is built from the handler's name and the number.
INSTANTIATE_TEST_SUITE_P(
    Statuses, UploadFaultTest,
    ::testing::Values(UploadFault{"server_error", 500, "SERVER_ERROR", 1, true},
                      UploadFault{"timeout", 408, "SERVER_ERROR", 1, true},
                      UploadFault{"forbidden", 403, "FORBIDDEN", 1, true},
                      UploadFault{"unauthorized", 401, "INVALID_CREDENTIALS", 4, false},
                      UploadFault{"conflict", 409, "", 0, true}, UploadFault{"unavailable", 503, "", 0, true},
                      UploadFault{"teapot", 418, "SYNC_HANDLER__synchronize_locally_modified_http_error_418",
                                  1, true}),
    [](const auto &info) { return std::string(info.param.name); });

// With a threshold of 1, the earlier failure brings the count to 1, which is still allowed; the
// failed upload makes it 2, above the threshold, and the pair is given up instead of being put in
// the error map.
TEST_F(SyncedFileTest, ServerErrorsAreGivenUpAboveTheThreshold) {
  queue->set_error_threshold(1);
  server->addFault({{"path", "upload"}, {"status", 500}, {"count", 100}});
  write_local("note.txt", "will fail");
  local_change(LocalState::Modified, "note.txt");
  DocPair p = pair(id);
  dao->increase_error(p, "SERVER_ERROR"); // an earlier failure
  QList<qint64> give_ups;
  // Ties the connection to this scope: declared after `give_ups`, it is destroyed first, so the
  // lambda can no longer run when the list goes. It also makes a signal from another thread arrive
  // in this one.
  QObject context;
  QObject::connect(queue.get(), &QueueManager::newErrorGiveUp, &context,
                   [&](qint64 row) { give_ups.append(row); });
  queue->init_processors();
  ASSERT_TRUE(wait_for([&] { return !give_ups.isEmpty(); }));
  EXPECT_EQ(give_ups, QList<qint64>{id});
  ASSERT_TRUE(wait_for([&] { return !queue->active(); }));
  EXPECT_FALSE(queue->in_error_map(id));
  EXPECT_EQ(pair(id).error_count, 2);
  EXPECT_EQ(pair(id).last_error, QStringLiteral("SERVER_ERROR"));
  EXPECT_EQ(queue->get_overall_size(), 0);
  server->clearFaults();
}

// The download is under way when the user writes to the same file. The processor has to notice
// this before it puts the server's content in place, or the edit would be lost.
TEST_F(SyncedFileTest, LocalEditDuringADownloadBecomesAConflict) {
  control("documents/modify",
          {{"doc", uid}, {"contentBase64", QString::fromLatin1(QByteArray(300000, 's').toBase64())}});
  std::atomic<bool> edited{false};
  on_download_chunk = [&] {
    // exchange() returns the former value, so only the first chunk makes the edit, even if chunks
    // are reported from another thread. The row is not told, and the new length differs from the 5
    // bytes of "first".
    if (!edited.exchange(true)) {
      QFile file(root_folder + "/note.txt");
      if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write("edited while downloading, longer than before");
    }
  };
  remote_change();
  ASSERT_TRUE(run_until_idle());
  // Without this check the test could end without any edit during the download and say nothing
  // about that case.
  ASSERT_TRUE(edited.load());
  EXPECT_EQ(read_local("note.txt"), "edited while downloading, longer than before");
  EXPECT_EQ(pair(id).pair_state, PairState::Conflicted);
}

TEST_F(SyncedFileTest, AcquiredPairsInANonHandledStateCountAnError) {
  DocPair p = pair(id);
  p.local_state = LocalState::Deleted;
  p.remote_state = RemoteState::Deleted;
  dao->update_local_state(p, local->get_info("note.txt"), true, false);
  // No handler takes a pair deleted on both sides. The stale state given to push_ref() below is
  // what still gets it to a processor, which must count an error instead of dropping the pair
  // silently.
  ASSERT_EQ(pair(id).pair_state, PairState::Deleted);
  queue->push_ref(id, false, PairState::LocallyModified); // the state it was queued with
  queue->init_processors();
  ASSERT_TRUE(wait_for([&] { return pair(id).error_count == 1; }));
  EXPECT_EQ(pair(id).last_error, QStringLiteral("ILLEGAL_STATE"));
}

TEST_F(SyncedFileTest, RemoteFolderDeletionKeepsUnsynchronizedChildren) {
  const QJsonObject folder = create_folder(workspace_path, "Box");
  const qint64 folder_id = new_remote_pair(folder.value("uid").toString());
  ASSERT_TRUE(run_until_idle());
  ASSERT_EQ(pair(folder_id).pair_state, PairState::Synchronized);
  // Written to disk without a pair, so the database cannot tell that the folder holds something
  // the server lacks; only a look at the disk can.
  write_local("Box/fresh.txt", "not on the server yet");

  control("documents/delete", {{"doc", folder.value("uid").toString()}});
  DocPair p = pair(folder_id);
  dao->delete_remote_state(p);
  ASSERT_EQ(pair(folder_id).pair_state, PairState::RemotelyDeleted);
  queue->init_processors();
  // The folder's deletion is put off, not carried out: the pair waits in the error map, and both
  // its row and the new file remain.
  ASSERT_TRUE(wait_for([&] { return queue->in_error_map(folder_id); }));
  EXPECT_EQ(read_local("Box/fresh.txt"), "not on the server yet");
  EXPECT_TRUE(dao->get_state_from_id(folder_id).has_value());
}

struct CreationAtTakenPath {
  const char *name;
  QByteArray local_content;
  PairState expected_state;
};

class RemoteCreationAtTakenPathTest : public SyncFixture,
                                      public ::testing::WithParamInterface<CreationAtTakenPath> {};

// The file has no pair of its own when the document arrives under the same name, so the contents
// decide: equal bytes let the pair take the file over, different bytes make a conflict.
TEST_P(RemoteCreationAtTakenPathTest, LocalItemAdoptedOnlyWithTheSameContent) {
  const CreationAtTakenPath &c = GetParam();
  write_local("taken.txt", c.local_content);
  const QJsonObject doc = create_doc(workspace_path, "taken.txt", "server bytes");
  const qint64 id = new_remote_pair(doc.value("uid").toString());
  ASSERT_TRUE(run_until_idle());
  const DocPair p = pair(id);
  EXPECT_EQ(p.pair_state, c.expected_state) << p.to_text().toStdString();
  EXPECT_EQ(read_local("taken.txt"), c.local_content); // never overwritten
}

// Local files that carry the identity of server documents at their place (taken back into the
// local folder) and differ from them: a file written after the server's last change gives the
// document its content; one that the server changed after it was written is a conflict.
TEST_F(HandlersTest, DocumentsTakenBackGetTheLocalContentUnlessTheServerChangedThemLater) {
  struct Case {
    QString name;
    bool written_after_server;
  };
  const std::vector<Case> cases{{"edited here.txt", true}, {"changed on both sides.txt", false}};
  QMap<QString, QString> uids;
  QMap<QString, qint64> ids;
  for (const Case &c : cases) {
    uids[c.name] = create_doc(workspace_path, c.name, "server content").value("uid").toString();
    const QString path = write_local(c.name, "local content");
    if (!c.written_after_server) {
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::ReadWrite));
      // Puts the file's date one hour back, before the document was created a moment ago, so the
      // server's change counts as the later one. The other file keeps the date of its writing,
      // which comes after the creation.
      ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600),
                                   QFileDevice::FileModificationTime));
    }
    // The identity is set before the pair is made, so it is already on the file when a processor
    // takes the pair. This leads it to the existing document instead of creating a second one.
    local->set_remote_id(c.name, fs_id(uids[c.name]));
    ids[c.name] = new_local_pair(c.name);
  }
  ASSERT_TRUE(run_until_idle());

  for (const Case &c : cases) {
    const DocPair p = pair(ids[c.name]);
    EXPECT_EQ(p.remote_ref, fs_id(uids[c.name])) << p.to_text().toStdString();
    EXPECT_EQ(p.pair_state, c.written_after_server ? PairState::Synchronized : PairState::Conflicted)
        << p.to_text().toStdString();
    EXPECT_EQ(server_content(uids[c.name]), c.written_after_server ? "local content" : "server content");
    EXPECT_EQ(read_local(c.name), "local content");
  }
}

TEST_F(HandlersTest, RemoteDigestBeingComputedIsNotDownloaded) {
  const QJsonObject doc = create_doc(workspace_path, "async.txt", "bytes");
  RemoteFileInfo info = remote->get_fs_info(fs_id(doc.value("uid").toString()));
  // Replaces the real digest with one that is not a plain hash. The altered description is
  // inserted directly as a new row, and the pair must be set aside with its reason, with no file
  // created.
  info.digest = "0123456789abcdef-2";
  const qint64 id =
      dao->insert_remote_state(info, root.remote_parent_path + "/" + root.remote_ref, "async.txt", "");
  ASSERT_TRUE(run_until_idle());
  EXPECT_EQ(pair(id).pair_state, PairState::Unsynchronized);
  EXPECT_EQ(pair(id).last_error, QStringLiteral("REMOTE_HASH_ASYNC"));
  EXPECT_FALSE(QFileInfo::exists(root_folder + "/async.txt"));
}

TEST_F(HandlersTest, FileWithADigestToComputeIsHashedWhileItIsSent) {
  // A new file whose digest was left for later is hashed while it is sent. An edit made before
  // the upload ends is not taken for the content sent: the file is found modified, untouched,
  // and the pair left modified goes back to a processor by itself (no watcher runs here).
  const QByteArray first(3 * 1024 * 1024, 'f');
  const QByteArray edited = "edited while its document was being created";
  for (const bool edit : {false, true}) {
    SCOPED_TRACE(edit ? "edited" : "untouched");
    const QString name = edit ? "edited.bin" : "untouched.bin";
    write_local(name, first);
    const qint64 id = new_local_pair(name);
    DocPair p = pair(id);
    // Replaces the digest in the row with the marker for one not computed yet, so the upload
    // itself has to produce the value checked at the end.
    p.local_digest = UNACCESSIBLE_HASH;
    dao->update_local_state(p, local->get_info(name), false, false);
    if (edit) {
      // The server holds the linking while the file changes.
      server->addFault({{"path", "OrvaneTessal.CreateFile"}, {"delayMs", 3000}});
      queue->init_processors();
      // A record marked as done means all bytes are sent while the held linking is still open. An
      // edit made before this point could get into the bytes sent, and the test would no longer
      // show a change after the upload.
      ASSERT_TRUE(wait_for([&] {
        const std::optional<Upload> upload =
            dao->transfers().get_upload(std::nullopt, std::nullopt, local->abspath(name));
        return upload && upload->status == TransferStatus::DONE;
      }));
      write_local(name, edited);
    }
    ASSERT_TRUE(run_until_idle());
    const QByteArray expected = edit ? edited : first;
    const DocPair done = pair(id);
    EXPECT_EQ(done.pair_state, PairState::Synchronized);
    // The marker must be gone from the row, replaced by the digest of the final content: the first
    // one for the untouched file, that of the edit for the other, which takes a second upload.
    EXPECT_EQ(done.local_digest.value_or(QString()), md5(expected));
    EXPECT_EQ(read_local(name), expected);
    EXPECT_EQ(server_content(done.remote_ref.mid(done.remote_ref.lastIndexOf('#') + 1)), expected);
  }
}

TEST_F(HandlersTest, UploadRecordGoesWithTheWriteThatStoresTheDocument) {
  const auto record_of = [&](const QString &name) {
    return dao->transfers().get_upload(std::nullopt, std::nullopt, local->abspath(name));
  };
  const auto documents_named = [&](const QString &name) {
    int count = 0;
    for (const RemoteFileInfo &item : remote->get_fs_children(root.remote_ref))
      count += item.name.startsWith(QFileInfo(name).completeBaseName());
    return count;
  };

  // Uploaded and linked: nothing of the upload is left once the pair is stored.
  write_local("plain.txt", "plain content");
  const qint64 plain = new_local_pair("plain.txt");
  ASSERT_TRUE(run_until_idle());
  EXPECT_EQ(pair(plain).pair_state, PairState::Synchronized);
  EXPECT_FALSE(record_of("plain.txt"));

  // The last write of the pair fails after the document was created: it is rolled back whole,
  // the record of the finished upload does not stay behind, and the next attempt ends with
  // the one document the first created.
  {
    // The connection lives only in this block, so it is closed before the processors begin to
    // write to the same database.
    sqlite::Connection c(dao->db());
    // Refuses the one update that gives a row its first remote reference, while other writes pass.
    // coalesce() turns NULL into an empty text, since a comparison with NULL would never be true.
    // RAISE(ABORT) undoes the statement and reports an error to the caller.
    c.execute("CREATE TRIGGER refuse_remote BEFORE UPDATE ON States"
              " WHEN coalesce(OLD.remote_ref, '') = '' AND coalesce(NEW.remote_ref, '') <> ''"
              " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  write_local("failed.txt", "failed content");
  const qint64 failed = new_local_pair("failed.txt");
  queue->init_processors();
  ASSERT_TRUE(wait_for([&] {
    const DocPair p = pair(failed);
    return p.processor == 0 && p.error_count > 0 && !queue->active();
  }));
  DocPair p = pair(failed);
  EXPECT_EQ(p.pair_state, PairState::LocallyCreated);
  EXPECT_TRUE(p.remote_ref.isEmpty());
  EXPECT_FALSE(record_of("failed.txt"));
  // The document exists on the server although the row has no reference to it, which is just the
  // state the second attempt has to recover from.
  EXPECT_EQ(documents_named("failed.txt"), 1);

  {
    sqlite::Connection c(dao->db());
    c.execute("DROP TRIGGER refuse_remote");
  }
  // Takes the pair out of its waiting time, clears the error in the row, then queues it again, so
  // the next attempt starts at once.
  queue->remove_from_error_map(failed);
  dao->reset_error(p);
  queue->push(p);
  ASSERT_TRUE(run_until_idle());
  // Read again because the copy in `p` dates from before the second attempt.
  p = pair(failed);
  EXPECT_EQ(p.pair_state, PairState::Synchronized);
  EXPECT_FALSE(record_of("failed.txt"));
  EXPECT_EQ(documents_named("failed.txt"), 1);
  EXPECT_EQ(local->get_remote_id("failed.txt"), p.remote_ref);
  EXPECT_EQ(server_content(p.remote_ref.mid(p.remote_ref.lastIndexOf('#') + 1)), "failed content");
}

// "server bytes" must stay the same text as the content given to the document in the test body;
// changing one without the other turns the first case into a conflict.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteCreationAtTakenPathTest,
    ::testing::Values(CreationAtTakenPath{"same", "server bytes", PairState::Synchronized},
                      CreationAtTakenPath{"different", "local bytes", PairState::Conflicted}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace ovtessal::sync_test
