// The user's operations on pairs of a running engine against the development server: filters,
// local deletions with and without the prompt, conflicts, retries and ignored pairs, and the
// resumption of transfers at start.
#include "ovtessal/client/local/local_client.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/engine/engine.h"
#include "ovtessal/engine/queue_manager.h"
#include "tests/support/engine_features_fixture.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>

namespace ovtessal {
namespace {

using test_support::read_file;
using test_support::run_until;
using test_support::write_file;

// Each test creates a workspace on the server, lets start_with bring its files down, and then
// plays the user's part on disk, on the server or through the engine. Pairs are looked up by the
// paths that rel() builds and files on disk through ws_local, so start_with has to come first in a
// test. The engine works while the tests wait, so effects that take time are polled with
// run_until, and only what a call does before it returns is checked directly.
class EnginePairsTest : public test_support::EngineFeaturesTest {
protected:
  // Binds, starts and waits until the workspace's files are down.
  Engine *start_with(const QJsonObject &ws, const QStringList &names) {
    // Failures are reported as a null pointer, because the ASSERT macros of gtest cannot be used
    // in a function that returns a value. Callers assert on the result.
    Engine *engine = bind(folder("Orvane Tessal"));
    if (!engine)
      return nullptr;
    engine->start();
    // Has to be set before the waiting below, since rel() derives each pair path from it.
    ws_local = local_root_of(*engine, ws.value("uid").toString());
    if (ws_local.isEmpty())
      return nullptr;
    // A name may lead into a subfolder, such as "Sub/inner.txt". Each one gets its own full
    // waiting time.
    for (const QString &name : names)
      if (!run_until([&] { return synchronized(*engine, rel(*engine, name)); }))
        return nullptr;
    return engine;
  }
  // A path without a pair counts as not synchronized, so this can be polled before the engine has
  // recorded the file.
  static bool synchronized(Engine &engine, const QString &local_path) {
    const std::optional<DocPair> pair = engine.dao()->get_state_from_local(local_path);
    return pair && pair->pair_state == PairState::Synchronized;
  }
  // The pair path of a name in the workspace's folder (the folder itself for an empty name).
  QString rel(Engine &engine, const QString &name) const {
    // With a local folder "/home/u/Root" and ws_local "/home/u/Root/Team" this gives "/Team", and
    // "/Team/a.txt" for the name "a.txt".
    const QString folder = "/" + QDir(engine.local_folder()).relativeFilePath(ws_local);
    return name.isEmpty() ? folder : folder + "/" + name;
  }
  // Whether docDeleted named that pair path.
  static bool asked_for(const QStringList &asked, const QString &path) {
    // Both paths are brought into the database's form before they are compared, so it does not
    // matter in which form the signal gave its path.
    for (const QString &one : asked)
      if (EngineDAO::to_db_path(one) == EngineDAO::to_db_path(path))
        return true;
    return false;
  }

  // A missing step in the JSON yields an empty object, so a document that does not exist or has no
  // content gives an empty string instead of an error. That makes it fit for polling.
  QString server_digest(const QString &path) const {
    return server_doc(path)
        .value("properties")
        .toObject()
        .value("file:content")
        .toObject()
        .value("digest")
        .toString();
  }
  // Lowercase hexadecimal text, the form in which the digest from the server is compared.
  static QString md5(const QByteArray &data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
  }

  // Absolute path of the workspace's folder on disk, empty until start_with has found it.
  QString ws_local;
};

// Follows the statuses handed to the system integration, first for a download, then for an upload,
// then for an upload that keeps failing.
TEST_F(EnginePairsTest, FileManagerStatusesFollowTheProcessors) {
  const QJsonObject ws = workspace("Statuses", {{"down.txt", "down"}});
  Engine *engine = start_with(ws, {"down.txt"});
  ASSERT_TRUE(engine);
  // The last status sent for a file, once every queued one went out.
  const auto last_status = [&](const QString &name) -> std::optional<DocPair> {
    // Statuses wait in a queue. Without the flush the list read below could lack the newest ones.
    engine->sync_status_queue().flush();
    std::optional<DocPair> last;
    // There is no early exit: a later status for the same file replaces an earlier one, so the
    // newest wins. Cleaning both paths removes differences such as doubled slashes.
    for (const auto &[path, pair] : osi->item_statuses())
      if (QDir::cleanPath(path) == QDir::cleanPath(ws_local + "/" + name))
        last = pair;
    return last;
  };
  // The state alone is not enough: the last status must also show the pair released, with no
  // processor holding it any more.
  const auto synced = [&](const QString &name) {
    const std::optional<DocPair> pair = last_status(name);
    return pair && pair->pair_state == PairState::Synchronized && pair->processor == 0;
  };
  EXPECT_TRUE(run_until([&] { return synced("down.txt"); }));
  ASSERT_TRUE(write_file(ws_local + "/up.txt", "up"));
  EXPECT_TRUE(run_until([&] { return synced("up.txt"); }));
  // An upload that fails changes nothing on disk: only its processor tells of the error.
  engine->queue()->set_error_interval(3600);
  // The high count keeps the fault in force however often the upload is tried during the test. It
  // ends with clearFaults.
  server->addFault({{"method", "POST"}, {"path", "/upload/new/"}, {"status", 500}, {"count", 1000}});
  ASSERT_TRUE(write_file(ws_local + "/failing.txt", "failing"));
  EXPECT_TRUE(run_until([&] {
    // Waits for a status sent after the processor let go of the pair, one that already carries the
    // error.
    const std::optional<DocPair> pair = last_status("failing.txt");
    return pair && pair->error_count > 0 && pair->processor == 0;
  }));
  server->clearFaults();
  engine->stop();
}

TEST_F(EnginePairsTest, FilterRemovesTheLocalCopyUntilItIsRemoved) {
  const QJsonObject ws = workspace("Team", {{"a.txt", "alpha"}});
  Engine *engine = start_with(ws, {"a.txt"});
  ASSERT_NE(engine, nullptr);
  // The empty name gives the pair of the workspace's folder itself. It is read before the filter
  // is added, because the local copy it is looked up by goes away afterwards.
  const DocPair folder_pair = engine->dao()->get_state_from_local(rel(*engine, "")).value();
  // A filter is the server-side path of an item: the path of its parent, a slash and its own
  // reference. The same string is needed again to remove the filter.
  const QString filter = folder_pair.remote_parent_path + "/" + folder_pair.remote_ref;

  engine->add_filter(filter);
  // The filter is stored by the time add_filter returns, so this needs no waiting. The removal on
  // disk comes later and is polled.
  EXPECT_TRUE(engine->dao()->is_filter(filter));
  ASSERT_TRUE(run_until([&] { return !QFileInfo::exists(ws_local); }));
  EXPECT_FALSE(server_doc(ws.value("path").toString() + "/a.txt").isEmpty())
      << "a filter never deletes on the server";

  // A reference that no pair has is only stored.
  engine->add_filter(folder_pair.remote_parent_path + "/defaultFileSystemItemFactory#default#none");
  EXPECT_TRUE(engine->dao()->is_filter(folder_pair.remote_parent_path +
                                       "/defaultFileSystemItemFactory#default#none"));

  engine->remove_filter(filter);
  EXPECT_FALSE(engine->dao()->is_filter(filter));
  // Nothing changed on the server in the meantime. Lifting the filter alone has to bring the
  // folder and its file back.
  ASSERT_TRUE(run_until([&] { return read_file(ws_local + "/a.txt") == "alpha"; }));
  engine->stop();
}

TEST_F(EnginePairsTest, LocalDeletionWithoutAnInterfaceAppliesTheBehaviour) {
  const QJsonObject ws = workspace("Team", {{"keep.txt", "k"}, {"gone.txt", "g"}, {"quiet.txt", "q"}});
  const QString ws_path = ws.value("path").toString();
  Engine *engine = start_with(ws, {"keep.txt", "gone.txt", "quiet.txt"});
  ASSERT_NE(engine, nullptr);
  QStringList asked;
  // The next line hands the client to owner, which destroys it at the end of the test. The plain
  // pointer serves for calls only and must not be deleted.
  auto *local = get_local_client(engine->local_folder()).release();
  std::unique_ptr<LocalClientMixin> owner(local);

  // Nothing answers docDeleted: the default behaviour "unsync" applies at once.
  const DocPair keep = engine->dao()->get_state_from_local(rel(*engine, "keep.txt")).value();
  // On Unix, removing a file takes write permission on its folder, not on the file, so the
  // workspace's folder is made writable once for all three deletions.
  local->unset_readonly(rel(*engine, ""));
  ASSERT_TRUE(QFile::remove(ws_local + "/keep.txt"));
  ASSERT_TRUE(run_until([&] { return !engine->dao()->get_state_from_local(rel(*engine, "keep.txt")); }));
  // The pair is gone by now, which is why its remote path comes from the copy taken before the
  // deletion.
  EXPECT_TRUE(engine->dao()->is_filter(keep.remote_parent_path + "/" + keep.remote_ref));
  EXPECT_FALSE(server_doc(ws_path + "/keep.txt").isEmpty());

  // "delete_server" sends the deletion to the server.
  Options::set("deletion_behavior", "delete_server", Setter::MANUAL);
  ASSERT_TRUE(QFile::remove(ws_local + "/gone.txt"));
  // For a document that was deleted, server_doc gives an empty object.
  ASSERT_TRUE(run_until([&] { return server_doc(ws_path + "/gone.txt").isEmpty(); }));

  // An interface that turned the prompt off is not asked.
  QObject::connect(engine, &Engine::docDeleted, engine, [&](const QString &path) { asked << path; });
  // From here on docDeleted has a listener. An empty list at the end therefore shows that the
  // setting kept the question away, not the lack of someone to ask.
  manager->settings().set_config("show_deletion_prompt", false);
  // Takes back the "delete_server" set above. Left in place, it would remove quiet.txt from the
  // server and fail the last check.
  Options::set("deletion_behavior", "unsync", Setter::MANUAL);
  ASSERT_TRUE(QFile::remove(ws_local + "/quiet.txt"));
  ASSERT_TRUE(run_until([&] { return !engine->dao()->get_state_from_local(rel(*engine, "quiet.txt")); }));
  // Checked only after the pair has gone, when the deletion has been dealt with. Earlier, an empty
  // list would prove nothing.
  EXPECT_TRUE(asked.isEmpty());
  EXPECT_FALSE(server_doc(ws_path + "/quiet.txt").isEmpty());
  engine->stop();
}

TEST_F(EnginePairsTest, DeletionPromptWaitsForTheUsersAnswer) {
  const QJsonObject ws = workspace("Team", {{"back.txt", "b"}, {"server.txt", "s"}});
  const QString ws_path = ws.value("path").toString();
  server->control("documents/create",
                  {{"as", "alice"}, {"parent", ws_path}, {"type", "Folder"}, {"title", "Sub"}});
  // The parent is given by its path, so the folder "Sub" has to be created before this file.
  server->control(
      "documents/create",
      {{"as", "alice"}, {"parent", ws_path + "/Sub"}, {"title", "inner.txt"}, {"content", "inner"}});
  Engine *engine = start_with(ws, {"back.txt", "server.txt", "Sub/inner.txt"});
  ASSERT_NE(engine, nullptr);
  QStringList asked;
  QObject::connect(engine, &Engine::docDeleted, engine, [&](const QString &path) { asked << path; });
  auto local = get_local_client(engine->local_folder());
  local->unset_readonly(rel(*engine, ""));

  // Asked, the pair waits for the answer; the rollback downloads the file again.
  ASSERT_TRUE(QFile::remove(ws_local + "/back.txt"));
  ASSERT_TRUE(run_until([&] { return asked_for(asked, rel(*engine, "back.txt")); }));
  // The question alone changes nothing: the pair stays in the database with its state until an
  // answer comes.
  EXPECT_EQ(engine->dao()->get_state_from_local(rel(*engine, "back.txt"))->pair_state,
            PairState::Synchronized);
  engine->rollback_delete(rel(*engine, "back.txt"));
  ASSERT_TRUE(run_until([&] { return read_file(ws_local + "/back.txt") == "b"; }));

  // A folder comes back with its content.
  local->unset_readonly(rel(*engine, "Sub"));
  // This needs two writable folders: "Sub" for removing inner.txt, and the workspace's folder,
  // opened up above, for removing "Sub" itself.
  ASSERT_TRUE(QDir(ws_local + "/Sub").removeRecursively());
  ASSERT_TRUE(run_until([&] { return asked_for(asked, rel(*engine, "Sub")); }));
  // One answer for the folder is enough. No separate rollback is sent for inner.txt, yet it has to
  // come back too.
  engine->rollback_delete(rel(*engine, "Sub"));
  ASSERT_TRUE(run_until([&] { return read_file(ws_local + "/Sub/inner.txt") == "inner"; }));

  // Answered with "delete_server", the document goes to the server's trash.
  ASSERT_TRUE(QFile::remove(ws_local + "/server.txt"));
  ASSERT_TRUE(run_until([&] { return asked_for(asked, rel(*engine, "server.txt")); }));
  // The document is still on the server while the question is open, so its later removal is due to
  // the answer.
  EXPECT_FALSE(server_doc(ws_path + "/server.txt").isEmpty());
  // The behaviour travels with the answer. The deletion_behavior option is not set in this test.
  engine->delete_doc(rel(*engine, "server.txt"), "delete_server");
  ASSERT_TRUE(run_until([&] { return server_doc(ws_path + "/server.txt").isEmpty(); }));

  // Answers about unknown paths change nothing.
  engine->rollback_delete("/nowhere.txt");
  // No check follows the two calls: the test passes if they return normally and the engine still
  // stops.
  engine->delete_doc("/nowhere.txt", "delete_server");
  engine->stop();
}

TEST_F(EnginePairsTest, ConflictsResolvedByContentOrByTheUser) {
  const QJsonObject ws = workspace("Team", {{"same.txt", "0"}, {"mine.txt", "0"}, {"theirs.txt", "0"}});
  const QString ws_path = ws.value("path").toString();
  Engine *engine = start_with(ws, {"same.txt", "mine.txt", "theirs.txt"});
  ASSERT_NE(engine, nullptr);
  QList<qint64> conflicts;
  // Conflicts are collected by pair id, so the order in which they are announced does not matter.
  QObject::connect(engine, &Engine::newConflict, engine, [&](qint64 id) { conflicts << id; });
  // Stopped before the edits, so that the engine meets both changes together at its next start.
  // While running, it could carry one side's change over before the other was made.
  engine->stop();

  // Both sides change while the engine is stopped.
  auto local = get_local_client(engine->local_folder());
  local->unset_readonly(rel(*engine, ""));
  // All three files start as "0", so each edit differs from the last synchronized text. Only
  // same.txt ends up with equal text on both sides.
  for (const auto &[name, local_text, server_text] :
       QList<std::tuple<QString, QByteArray, QByteArray>>{{"same.txt", "agreed", "agreed"},
                                                          {"mine.txt", "local text", "server text"},
                                                          {"theirs.txt", "local text", "server text"}}) {
    ASSERT_TRUE(write_file(ws_local + "/" + name, local_text));
    server->control(
        "documents/modify",
        {{"as", "alice"}, {"doc", ws_path + "/" + name}, {"content", QString::fromUtf8(server_text)}});
  }
  engine->start();
  // The pairs exist since the first synchronization, so their ids can be read at once without
  // waiting for the restarted engine.
  const qint64 mine = engine->dao()->get_state_from_local(rel(*engine, "mine.txt"))->id;
  const qint64 theirs = engine->dao()->get_state_from_local(rel(*engine, "theirs.txt"))->id;
  ASSERT_TRUE(run_until([&] { return conflicts.contains(mine) && conflicts.contains(theirs); }));
  // Equal contents are no conflict for the user.
  ASSERT_TRUE(run_until([&] { return synchronized(*engine, rel(*engine, "same.txt")); }));
  // Comes after same.txt has reached the synchronized state. By then its case is settled, and a
  // conflict would already have been announced.
  EXPECT_FALSE(conflicts.contains(engine->dao()->get_state_from_local(rel(*engine, "same.txt"))->id));
  EXPECT_EQ(engine->get_conflicts().size(), 2);

  // The two answers go opposite ways: mine.txt keeps the local text and sends it up, theirs.txt is
  // overwritten with the server's text.
  engine->resolve_with_local(mine);
  engine->resolve_with_remote(theirs);
  ASSERT_TRUE(run_until([&] {
    return synchronized(*engine, rel(*engine, "mine.txt")) &&
           synchronized(*engine, rel(*engine, "theirs.txt"));
  }));
  EXPECT_EQ(read_file(ws_local + "/theirs.txt"), "server text");
  EXPECT_EQ(read_file(ws_local + "/mine.txt"), "local text");
  // The server holds the local text now.
  ASSERT_TRUE(run_until([&] { return server_digest(ws_path + "/mine.txt") == md5("local text"); }));
  EXPECT_TRUE(engine->get_conflicts().isEmpty());
  engine->stop();
}

TEST_F(EnginePairsTest, RetryAndIgnoreOfPairsInError) {
  const QJsonObject ws = workspace("Team", {{"a.txt", "a"}});
  const QString ws_path = ws.value("path").toString();
  Engine *engine = start_with(ws, {"a.txt"});
  ASSERT_NE(engine, nullptr);
  // Far retries: only the user's retry sends the file again soon.
  engine->queue()->set_error_interval(3600);
  int partial = 0, completed = 0;
  QObject::connect(engine, &Engine::syncPartialCompleted, engine, [&] { ++partial; });
  QObject::connect(engine, &EngineInterface::syncCompleted, engine, [&] { ++completed; });
  server->addFault({{"method", "POST"}, {"path", "/upload/new/"}, {"status", 500}, {"count", 1000}});
  ASSERT_TRUE(write_file(ws_local + "/retried.txt", "retried"));
  ASSERT_TRUE(write_file(ws_local + "/ignored.txt", "ignored"));
  const auto in_error = [&](const QString &name) {
    const std::optional<DocPair> pair = engine->dao()->get_state_from_local(rel(*engine, name));
    return pair && pair->error_count > 0;
  };
  ASSERT_TRUE(run_until([&] { return in_error("retried.txt") && in_error("ignored.txt"); }));
  // Kept as ids because the queue's error map and the calls for retrying and ignoring work with
  // ids, not paths.
  const qint64 retried = engine->dao()->get_state_from_local(rel(*engine, "retried.txt"))->id;
  const qint64 ignored = engine->dao()->get_state_from_local(rel(*engine, "ignored.txt"))->id;
  // Both wait out the long error delay in the queue manager's error map (a short wait for a
  // pair in use may come first: the server keeps failing until the long one is there).
  const auto waiting_long = [&](qint64 id) {
    // Times are in seconds since the epoch. With the interval of 3600, a try due in about an hour
    // passes the limit of 600, while one due in 60 seconds does not.
    const std::optional<qint64> next = engine->queue()->error_next_try(id);
    return next && *next > QDateTime::currentSecsSinceEpoch() + 600;
  };
  // Has to hold before the fault is cleared. Otherwise a pair with a short wait could be retried
  // by itself and upload, and ignored.txt would reach the server.
  ASSERT_TRUE(run_until([&] { return waiting_long(retried) && waiting_long(ignored); }));
  ASSERT_TRUE(run_until([&] { return partial > 0; }));
  server->clearFaults();

  engine->ignore_pair(ignored, "IGNORED_BY_USER");
  const DocPair after = engine->dao()->get_state_from_id(ignored).value();
  EXPECT_EQ(after.pair_state, PairState::Unsynchronized);
  EXPECT_EQ(after.local_state, LocalState::Unsynchronized);
  EXPECT_EQ(after.last_error.value_or(QString()), "IGNORED_BY_USER");
  // Ignoring resets the error count but keeps the reason as the last error, so the pair no longer
  // counts as failing.
  EXPECT_EQ(after.error_count, 0);
  EXPECT_FALSE(engine->queue()->in_error_map(ignored));

  // The next automatic try is more than ten minutes away when the wait above ends, so an upload
  // soon after this call comes from the user's retry.
  engine->retry_pair(retried);
  ASSERT_TRUE(run_until([&] { return !server_doc(ws_path + "/retried.txt").isEmpty(); }));
  ASSERT_TRUE(run_until([&] { return synchronized(*engine, rel(*engine, "retried.txt")); }));
  // Checked once retried.txt is through, which gives ignored.txt the same time to go up by
  // mistake.
  EXPECT_TRUE(server_doc(ws_path + "/ignored.txt").isEmpty());
  // Pairs waiting in error leave the cycle partly done; without them it completes.
  EXPECT_GT(partial, 0);
  // Cycles completed earlier must not count, only one that ends after both pairs have left the
  // error state.
  completed = 0;
  ASSERT_TRUE(run_until([&] { return completed > 0; }));
  engine->stop();
}

TEST_F(EnginePairsTest, TransfersResumeAfterACrashAndOneByOne) {
  const QJsonObject ws = workspace("Team", {{"a.txt", "a"}});
  Engine *engine = start_with(ws, {"a.txt"});
  ASSERT_NE(engine, nullptr);
  // The downloads below are written into the database while the engine is stopped, as an earlier
  // run would have left them.
  engine->stop();
  QList<qint64> queued;
  QObject::connect(engine, &Engine::newQueueItem, engine, [&](qint64 id) { queued << id; });
  DocPair pair = engine->dao()->get_state_from_local(rel(*engine, "a.txt")).value();
  // Plants a download of a.txt in the given status and returns its id. Each use starts with an
  // empty list of queued pairs.
  const auto transfer = [&](TransferStatus status) {
    // A download in progress needs a pair waiting for it.
    DocPair current = engine->dao()->get_state_from_id(pair.id).value();
    // The pair is read anew on each call, because an engine run in between may have changed its
    // row.
    engine->dao()->force_remote(current);
    Download download;
    download.path = ws_local + "/a.txt";
    download.status = status;
    download.engine = engine->uid();
    download.doc_pair = pair.id;
    engine->dao()->transfers().save_download(download);
    // Lets signals that are still pending arrive before the list is cleared, so that later entries
    // come from the step under test.
    QCoreApplication::processEvents();
    queued.clear();
    return *download.uid;
  };

  // After a clean end, a transfer still marked ongoing is a leftover.
  const qint64 leftover = transfer(TransferStatus::ONGOING);
  engine->start();
  // Read directly after start() without running the event loop: leftovers are sorted out before
  // start() returns.
  EXPECT_FALSE(engine->dao()->transfers().get_download(leftover).has_value());
  EXPECT_FALSE(queued.contains(pair.id));
  engine->stop();

  // After a crash it is resumed, its pair queued again.
  State::instance().set_has_crashed(true);
  const qint64 interrupted = transfer(TransferStatus::ONGOING);
  engine->start();
  // Asserted first, since the next line reads the status out of the optional.
  ASSERT_TRUE(engine->dao()->transfers().get_download(interrupted).has_value());
  EXPECT_EQ(engine->dao()->transfers().get_download(interrupted)->status, TransferStatus::ONGOING);
  EXPECT_TRUE(queued.contains(pair.id));
  engine->stop();
  // Removal goes by the pair's id, while get_download takes the transfer's own. It clears the way
  // for the next download of the same pair.
  engine->dao()->transfers().remove_transfer(TransferKind::Download, pair.id);

  // One suspended transfer resumed by the user.
  const qint64 paused = transfer(TransferStatus::SUSPENDED);
  // The engine is stopped here, so both the new status and the queued pair come from this call
  // alone.
  engine->resume_transfer(TransferKind::Download, paused);
  EXPECT_EQ(engine->dao()->transfers().get_download(paused)->status, TransferStatus::ONGOING);
  EXPECT_TRUE(queued.contains(pair.id));
  queued.clear();
  // An id that no transfer has. The list was cleared just before, so any entry would come from
  // this call.
  engine->resume_transfer(TransferKind::Download, paused + 1000);
  EXPECT_TRUE(queued.isEmpty());
}

} // namespace
} // namespace ovtessal
