// Transfers, Direct Transfer sessions and items in the engine database; the manager database.
#include "dao_support.h"
#include "ovtessal/engine/queue_manager_interface.h"

#include "ovtessal/core/exceptions.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/dao/manager_dao.h"

#include <gtest/gtest.h>

#include <thread>

using namespace ovtessal;
using dao_test::LogCapture;

namespace {

// Stands in for the real queue and keeps the pairs pushed to it, in order; the other calls do
// nothing. A test reads pairs directly, which is only sound while no other thread is pushing.
struct CollectingQueue : QueueManagerInterface {
  QMutex mutex;
  QList<DocPair> pairs;
  void push_ref(qint64, bool, PairState) override {}
  void push(const DocPair &pair) override {
    // Two threads push into one queue in the planning test, and QList does not allow concurrent
    // appends.
    QMutexLocker locker(&mutex);
    pairs.append(pair);
  }
  void interrupt_processors_on(const QString &, bool) override {}
  void push_error(const DocPair &, const std::optional<QString> &, std::optional<int>) override {}
  int get_error_threshold() const override { return 3; }
};

// Counts the DAO's signals. The lambdas hold this pointer and the connections have no context
// object, so the counter must stay at its address and no signal may be emitted after it is gone.
// Without a context object the lambdas run directly in the emitting thread.
struct Signals {
  int transfer = 0;
  int direct = 0;
  int session = 0;
  explicit Signals(EngineDAO &dao) {
    QObject::connect(&dao, &EngineDAO::transferUpdated, [this] { ++transfer; });
    QObject::connect(&dao, &EngineDAO::directTransferUpdated, [this] { ++direct; });
    QObject::connect(&dao, &EngineDAO::sessionUpdated, [this](bool) { ++session; });
  }
};

QList<DirectTransferItem> items(const QString &folder, int count,
                                RemoteState remote_state = RemoteState::Unknown) {
  QList<DirectTransferItem> list;
  for (int i = 0; i < count; ++i) {
    const QString name = QString("f%1.bin").arg(i);
    // The fields are set by position, so a change of order in DirectTransferItem must be followed
    // here.
    list.append({folder + "/" + name, folder, name, false, 100, "/ws/dest", "dest-ref", "File", "create",
                 remote_state});
  }
  return list;
}

// The order of the members matters: db needs dir, and dao opens db. On destruction the DAO
// therefore goes before the folder that holds its file.
class TransfersTest : public ::testing::Test {
protected:
  QTemporaryDir dir;
  QString db = dir.filePath("otessal_" + dao_test::ENGINE_UID + ".db");
  EngineDAO dao{db};
};

TEST_F(TransfersTest, DownloadsReadBackAndKeysTakeTheirOrder) {
  Signals seen(dao);
  Download first;
  first.path = "/root/a.txt";
  first.engine = dao_test::ENGINE_UID;
  first.doc_pair = 7;
  first.filesize = 42;
  first.tmpname = "/tmp/a.part";
  // Saving also writes the new uid into the record passed in; the lookups below depend on it.
  dao.transfers().save_download(first);
  Download second;
  second.path = "/root/b.txt";
  second.doc_pair = 8;
  dao.transfers().save_download(second);
  EXPECT_EQ(seen.transfer, 2);
  ASSERT_TRUE(first.uid && second.uid);
  // A status that is not a TransferStatus reads as DONE.
  dao_test::exec(db, "UPDATE Downloads SET status = 5 WHERE doc_pair = 8");
  EXPECT_EQ(dao.transfers().get_download(second.uid)->status, TransferStatus::DONE);
  // Queried by status, it is among the done ones too.
  EXPECT_EQ(dao.transfers().get_downloads_with_status(TransferStatus::DONE).size(), 1);
  // The uid wins over the path.
  EXPECT_EQ(dao.transfers().get_download(first.uid, QString("/root/b.txt"))->path, "/root/a.txt");
  // With neither uid nor path, the pair id is used. With no key at all, as on the next line,
  // nothing is found.
  EXPECT_EQ(dao.transfers().get_download(std::nullopt, std::nullopt, 8)->path, "/root/b.txt");
  EXPECT_FALSE(dao.transfers().get_download());
  EXPECT_EQ(dao.transfers().get_download(first.uid)->tmpname.value_or(""), "/tmp/a.part");
  EXPECT_EQ(dao.transfers().get_downloads_with_status(TransferStatus::ONGOING).size(), 1);

  // Pausing stores the progress reached together with the status; resuming then sets the status
  // back to ONGOING.
  dao.transfers().pause_transfer(TransferKind::Download, *first.uid, 55.5);
  EXPECT_EQ(dao.transfers().get_download(first.uid)->status, TransferStatus::PAUSED);
  EXPECT_DOUBLE_EQ(dao.transfers().get_download(first.uid)->progress, 55.5);
  dao.transfers().resume_transfer(TransferKind::Download, *first.uid);
  EXPECT_EQ(dao.transfers().get_download(first.uid)->status, TransferStatus::ONGOING);
}

TEST_F(TransfersTest, SuspendingAndRemovingTransfers) {
  Signals seen(dao);
  dao.transfers().suspend_transfers();
  EXPECT_EQ(seen.transfer + seen.direct, 0); // nothing ONGOING, no signal
  Upload upload;
  upload.path = "/root/u.txt";
  upload.doc_pair = 3;
  // Only part of the batch is stored: batchId reads back, while the blobs entry is dropped on
  // saving.
  upload.batch = {{"batchId", "b1"}, {"blobs", QVariantMap{{"0", 1}}}};
  upload.chunk_size = 1024;
  dao.transfers().save_upload(upload);
  ASSERT_TRUE(upload.uid);
  const Upload stored = *dao.transfers().get_upload(upload.uid);
  EXPECT_EQ(stored.batch.value("batchId").toString(), "b1");
  EXPECT_FALSE(stored.batch.contains("blobs"));
  EXPECT_EQ(stored.chunk_size, 1024);
  // Now one upload is running, so suspending changes a row and, unlike the first call, emits
  // directTransferUpdated.
  dao.transfers().suspend_transfers();
  EXPECT_EQ(dao.transfers().get_upload(upload.uid)->status, TransferStatus::SUSPENDED);
  EXPECT_EQ(seen.direct, 1);

  LogCapture log;
  // Transfer signals were already emitted by the save, so the checks below compare against this
  // count instead of zero.
  const int before = seen.transfer;
  // Without a pair or path the call must not turn into deleting all uploads: it is logged and the
  // row stays. The expected message has to match the logged text letter for letter, including its
  // spelling of the name.
  dao.transfers().remove_transfer(TransferKind::Upload);
  EXPECT_EQ(log.count("remove_transfert('upload', None, None, False)"), 1);
  EXPECT_TRUE(dao.transfers().get_upload(upload.uid));
  // A path that matches no upload deletes nothing and so emits nothing; the following call by pair
  // id 3 deletes the row and emits one signal.
  dao.transfers().remove_transfer(TransferKind::Upload, std::nullopt, QString("/elsewhere"));
  EXPECT_EQ(seen.transfer, before);
  dao.transfers().remove_transfer(TransferKind::Upload, 3);
  EXPECT_FALSE(dao.transfers().get_upload(upload.uid));
  EXPECT_EQ(seen.transfer, before + 1);
}

// Follows two planned files through a paused session: the status of a saved upload comes from its
// session, and resuming the session restarts the uploads and queues the items.
TEST_F(TransfersTest, DirectTransferUploadsFollowTheirSession) {
  const qint64 session =
      dao.sessions().create_session("/ws/dest", "dest-ref", 2, dao_test::ENGINE_UID, "two files");
  dao.plan_many_direct_transfer_items(items("/home/u/pics", 2), session);
  const DocPairs planned = dao.get_states_from_partial_local("/home/u/pics");
  ASSERT_EQ(planned.size(), 2);
  EXPECT_EQ(planned.first().pair_state, PairState::DirectTransfer);
  EXPECT_EQ(planned.first().local_path, "/home/u/pics/f0.bin"); // absolute paths are kept
  EXPECT_EQ(planned.first().doc_type.value_or(""), "File");
  // Must come before the uploads are saved, because save_dt_upload takes over the session's status
  // at that moment.
  dao.sessions().pause_session(session);

  Upload paused;
  paused.path = planned.first().local_path;
  paused.doc_pair = planned.first().id;
  paused.is_direct_transfer = true;
  // The status is also written back into the record, so the caller sees PAUSED without reading the
  // row again.
  dao.transfers().save_dt_upload(paused);
  EXPECT_EQ(paused.status, TransferStatus::PAUSED);
  Upload orphan;
  orphan.path = "/home/u/lost.bin";
  // No States row has this id, so there is no session to follow and the upload is saved as
  // CANCELLED.
  orphan.doc_pair = 999;
  orphan.is_direct_transfer = true;
  dao.transfers().save_dt_upload(orphan);
  EXPECT_EQ(orphan.status, TransferStatus::CANCELLED);
  EXPECT_EQ(dao.transfers().get_dt_uploads().size(), 2);
  // Direct transfers are kept apart from ordinary uploads: both rows show up in get_dt_uploads,
  // none here.
  EXPECT_TRUE(dao.transfers().get_uploads().isEmpty());
  const auto raw = dao.transfers().get_dt_uploads_raw(10);
  ASSERT_EQ(raw.size(), 2);
  EXPECT_EQ(raw.first()["name"].toString(), "f0.bin");
  EXPECT_DOUBLE_EQ(raw.first()["progress"].toDouble(), 0.0);

  CollectingQueue queue;
  // Registering alone queues nothing; the pairs are pushed when the session is resumed.
  dao.register_queue_manager(&queue);
  EXPECT_TRUE(queue.pairs.isEmpty());
  dao.sessions().resume_session(session);
  // Both planned items are queued, although only one has an upload.
  ASSERT_EQ(queue.pairs.size(), 2);
  EXPECT_EQ(queue.pairs.first().id, planned.first().id); // the one with an upload first
  EXPECT_EQ(dao.transfers().get_dt_upload(paused.uid)->status, TransferStatus::ONGOING);
}

// Follows the uploaded, total and planned counts of three sessions and the status that results
// from them.
TEST_F(TransfersTest, SessionCounters) {
  Signals seen(dao);
  const qint64 two = dao.sessions().create_session("/ws", "ws", 2, "e", "");
  EXPECT_EQ(seen.session, 1);
  EXPECT_EQ(dao.sessions().update_session(two)->status, TransferStatus::ONGOING);
  // The first call counted 1 of 2 items and left the session ONGOING. This one reaches 2 of 2,
  // which makes it DONE and sets completed_on.
  const auto done = dao.sessions().update_session(two);
  EXPECT_EQ(done->status, TransferStatus::DONE);
  EXPECT_EQ(done->uploaded_items, 2);
  EXPECT_FALSE(done->completed_on.isEmpty());
  EXPECT_EQ(dao.sessions().get_session(two)->status, TransferStatus::DONE);
  EXPECT_FALSE(dao.sessions().update_session(12345));

  const qint64 one = dao.sessions().create_session("/ws", "ws", 1, "e", "");
  // Taking away the only item leaves 0 of 0. As nothing was uploaded, the session is CANCELLED
  // rather than DONE.
  const auto cancelled = dao.sessions().decrease_session_counts(one);
  EXPECT_EQ(cancelled->status, TransferStatus::CANCELLED);
  EXPECT_EQ(cancelled->total_items, 0);
  EXPECT_EQ(cancelled->planned_items, 0);
  EXPECT_EQ(dao.sessions().decrease_session_counts(one)->total_items, 0); // never below zero

  const qint64 three = dao.sessions().create_session("/ws", "ws", 3, "e", "");
  dao.sessions().update_session(three);
  dao.sessions().update_session(three);
  // Two of three items are uploaded; dropping the third lowers the total to 2, so 2 of 2 makes the
  // session DONE.
  EXPECT_EQ(dao.sessions().decrease_session_counts(three)->status, TransferStatus::DONE);

  const auto completed = dao.sessions().get_completed_sessions_raw(10);
  // Completed covers both outcomes: two sessions are DONE and one is CANCELLED.
  EXPECT_EQ(completed.size(), 3);
  EXPECT_TRUE(dao.sessions().get_active_sessions_raw().isEmpty());
  // A paused session counts as active, so the finished one moves back to the active list.
  dao.sessions().change_session_status(three, TransferStatus::PAUSED);
  EXPECT_EQ(dao.sessions().get_active_sessions_raw().size(), 1);

  // The quote in the title has to survive the way into the database and back. Items belong to
  // their session, so the other session's list stays empty.
  dao.sessions().save_session_item(three, QJsonObject{{"uid", "doc-1"}, {"title", "a'b"}});
  dao.sessions().save_session_item(three, QJsonObject{{"uid", "doc-2"}});
  const auto saved = dao.sessions().get_session_items(three);
  ASSERT_EQ(saved.size(), 2);
  EXPECT_EQ(saved.first()["title"].toString(), "a'b");
  EXPECT_TRUE(dao.sessions().get_session_items(two).isEmpty());
}

// Cancelling has to hand back the batches of the session's uploads, since the upload rows that
// held them are deleted along with the planned items.
TEST_F(TransfersTest, CancellingASessionReturnsItsBatches) {
  const qint64 session = dao.sessions().create_session("/ws", "ws", 3, "e", "");
  dao.plan_many_direct_transfer_items(items("/home/u/c", 3), session);
  const DocPairs planned = dao.get_states_from_partial_local("/home/u/c");
  // Counts one item as uploaded, so the session stands at 1 of 3 when it is cancelled.
  dao.sessions().update_session(session);
  for (int i = 0; i < 2; ++i) {
    Upload upload;
    upload.path = planned.at(i).local_path;
    upload.doc_pair = planned.at(i).id;
    upload.is_direct_transfer = true;
    upload.batch = {{"batchId", QString("b%1").arg(i)}};
    dao.transfers().save_dt_upload(upload);
  }
  const auto batches = dao.sessions().cancel_session(session);
  ASSERT_EQ(batches.size(), 2);
  EXPECT_EQ(batches.first()["batchId"].toString(), "b0");
  EXPECT_TRUE(dao.transfers().get_dt_uploads().isEmpty());
  EXPECT_EQ(dao.get_dt_items_count(), 0);
  const auto cancelled = dao.sessions().get_session(session);
  EXPECT_EQ(cancelled->status, TransferStatus::CANCELLED);
  // The counts were 3 and 1 before; after cancelling they have to agree, so that no item appears
  // to be left.
  EXPECT_EQ(cancelled->total_items, cancelled->uploaded_items);
}

// Planning returns a mark that queueing uses to find the rows just added. The test checks that a
// batch does not pull in rows of an earlier batch or of another session.
TEST_F(TransfersTest, PlanningBatchesQueueExactlyTheirOwnRows) {
  CollectingQueue queue;
  dao.register_queue_manager(&queue);
  const qint64 session = dao.sessions().create_session("/ws", "ws", 512, "e", "");
  const auto all = items("/home/u/big", 512);
  for (int batch = 0; batch < 2; ++batch) {
    // The first round takes items 0 to 255, the second 256 to 511. The queue is cleared in
    // between, so 256 pairs in the second round mean that the first batch was not queued again.
    const qint64 previous = dao.plan_many_direct_transfer_items(all.mid(batch * 256, 256), session);
    queue.pairs.clear();
    dao.queue_many_direct_transfer_items(previous, session);
    ASSERT_EQ(queue.pairs.size(), 256);
    EXPECT_EQ(queue.pairs.first().local_path, all.at(batch * 256).local_path);
    EXPECT_EQ(queue.pairs.last().local_path, all.at(batch * 256 + 255).local_path);
  }
  // A batch of 501 items is refused with an exception, so callers have to split longer lists.
  EXPECT_THROW(dao.plan_many_direct_transfer_items(items("/home/u/x", 501), session), ValueError);

  // Two plannings at once, each of its own session.
  const qint64 a = dao.sessions().create_session("/ws", "ws", 300, "e", "");
  const qint64 b = dao.sessions().create_session("/ws", "ws", 300, "e", "");
  CollectingQueue shared;
  // Replaces the queue registered above; pushes from both threads now go to this one.
  dao.register_queue_manager(&shared);
  // Plans and queues three batches of 100 for one session. The other thread may insert rows
  // between the two calls, so the mark alone cannot tell whose rows are new; the session uid
  // passed with it has to.
  auto plan = [this](qint64 session_uid, const QString &folder) {
    for (int i = 0; i < 3; ++i) {
      const qint64 previous =
          dao.plan_many_direct_transfer_items(items(folder + QString::number(i), 100), session_uid);
      dao.queue_many_direct_transfer_items(previous, session_uid);
    }
  };
  std::thread ta(plan, a, QString("/home/a/"));
  std::thread tb(plan, b, QString("/home/b/"));
  // Both threads must be finished before shared.pairs is read below without the mutex.
  ta.join();
  tb.join();
  int of_a = 0, of_b = 0;
  // The conditional picks one of the two counters and increments it. A row queued twice, or by the
  // wrong thread, would push a count above 300.
  for (const DocPair &p : shared.pairs)
    (p.session == a ? of_a : of_b) += 1;
  EXPECT_EQ(of_a, 300);
  EXPECT_EQ(of_b, 300);
  EXPECT_EQ(shared.pairs.size(), 600);
}

TEST_F(TransfersTest, CreatedFolderReleasesItsWaitingChildren) {
  CollectingQueue queue;
  dao.register_queue_manager(&queue);
  const qint64 session = dao.sessions().create_session("/ws", "ws", 3, "e", "");
  auto waiting = items("/home/u/new", 2, RemoteState::Todo);
  waiting.append(items("/home/u/other", 1, RemoteState::Todo));
  dao.plan_many_direct_transfer_items(waiting, session);
  // A waiting item already has the DirectTransfer pair state; only its remote state tells that it
  // is held back.
  EXPECT_EQ(dao.get_states_from_partial_local("/home/u/new").first().pair_state, PairState::DirectTransfer);
  dao.update_remote_parent_path_dt("/home/u/new", "/ws/new", "new-ref");
  ASSERT_EQ(queue.pairs.size(), 2);
  EXPECT_EQ(queue.pairs.first().remote_state, RemoteState::Unknown);
  EXPECT_EQ(queue.pairs.first().remote_parent_ref, "new-ref");
  EXPECT_EQ(dao.get_states_from_partial_local("/home/u/new").first().remote_parent_path, "/ws/new");
  EXPECT_EQ(dao.get_states_from_partial_local("/home/u/other").first().remote_state, RemoteState::Todo);
}

// Runs engines, notifications and locks one after another on a single manager database; the
// expected counts build on the calls before them.
TEST(ManagerDaoTest, EnginesNotificationsAndLocks) {
  QTemporaryDir dir;
  ManagerDAO dao(dir.filePath("manager.db"));
  const EngineDef added = dao.add_engine("OVTESSAL", "/home/u/Orvane", "uid1", "server");
  EXPECT_EQ(added.uid, "uid1");
  EXPECT_EQ(added.local_folder, "/home/u/Orvane");
  // The folder of an engine is unique. The handler checks that the error is a constraint
  // violation, so another database error does not pass for the expected one.
  try {
    dao.add_engine("OVTESSAL", "/home/u/Orvane", "uid2", "other");
    FAIL() << "a second account on the same folder was accepted";
  } catch (const sqlite::DatabaseError &error) {
    EXPECT_TRUE(error.is_constraint());
  }
  // The refused engine must leave no row behind.
  EXPECT_EQ(dao.get_engines().size(), 1);
  dao.update_engine_path("uid1", "/home/u/Moved");
  EXPECT_EQ(dao.get_engines().first().local_folder, "/home/u/Moved");
  dao.delete_engine("uid1");
  EXPECT_TRUE(dao.get_engines().isEmpty());

  dao.insert_notification({"n1", "uid1", "info", "Title", "Text", "act", 4});
  dao.insert_notification({"n2", "", "warning", "Other", "", "", 2});
  dao.discard_notification("n2"); // not discardable: unchanged
  dao.discard_notification("n1");
  // Discarding hides a notification but keeps its row: both are still listed by default, while
  // passing false leaves out n1.
  EXPECT_EQ(dao.get_notifications().size(), 2);
  const auto shown = dao.get_notifications(false);
  ASSERT_EQ(shown.size(), 1);
  EXPECT_EQ(shown.first().uid, "n2");
  EXPECT_EQ(shown.first().flags, 2);
  // Updates the row with the same uid, so the list still has n2 first, now with the new title.
  dao.update_notification({"n2", "", "error", "New", "Desc", "", 0});
  EXPECT_EQ(dao.get_notifications(false).first().title, "New");
  dao.remove_notification("n2");
  EXPECT_EQ(dao.get_notifications().size(), 1);

  dao.lock_path("/tmp/a.odt", 10, "doc-a");
  // A second lock on the same path replaces the first instead of adding a row, so process 20 and
  // doc-b remain.
  dao.lock_path("/tmp/a.odt", 20, "doc-b");
  const auto locks = dao.get_locks();
  ASSERT_EQ(locks.size(), 1);
  EXPECT_EQ(locks.first().process, 20);
  EXPECT_EQ(locks.first().remote_id, "doc-b");
  dao.unlock_path("/tmp/a.odt");
  EXPECT_TRUE(dao.get_locked_paths().isEmpty());
}

} // namespace
