// Direct Transfer with the real engine against the development server: local trees and loose
// files planned into a session, uploaded into a folder of alice's personal workspace, and the
// session operations (pause, resume, cancel) with faults that hold, delay or cut requests.
#include "tests/support/sync_harness.h"
#include "tests/support/wait_until.h"

#include "ovtessal/core/options.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/engine/engine.h"
#include "ovtessal/manager.h"
#include "ovtessal/session_csv.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

// Exercises transfer sessions inside the test process, with a real engine talking to a development
// server. A test makes a target folder on the server and files in a local temporary directory,
// turns both into a request and hands it to the engine; sessions are then followed through the
// engine's database and results are read back from the server. Faults on the server hold or spoil
// single requests so that a pause, a cancellation or a deletion lands at a known point. PrintTo
// lives in the namespace of QString so that GoogleTest finds it by argument-dependent lookup and
// prints readable text.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &text, std::ostream *out) {
  *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace ovtessal {
namespace {

using test_support::HttpReply;
using test_support::SyncHarness;
using test_support::wait_until;

// Gives the hex form as a QString, ready to compare with the digest property of a server document.
QString md5(const QByteArray &data) {
  return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// Every test gets a new harness, so session ids start at 1; that is why the tests can name session
// 1 without looking it up.
class DirectTransfer : public ::testing::Test {
protected:
  void SetUp() override {
    sync = std::make_unique<SyncHarness>();
    token = sync->server().token("alice", "alice-password");
    personal = sync->server().operation(token, "UserWorkspace.Get", {}).json();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // workspace to put its target in.
    ASSERT_FALSE(personal.value("uid").toString().isEmpty());
    // A postponed item is tried again within a second, not a minute.
    sync->engine().queue()->set_error_interval(1);
  }
  // Ends the engine while the local files still exist; the temporary directory goes only later,
  // with the fixture.
  void TearDown() override { sync.reset(); }

  EngineDAO &dao() { return *sync->engine().dao(); }

  // A folder of alice's personal workspace (not synchronized).
  QJsonObject target(const QString &title) {
    const HttpReply reply = sync->server().operation(token, "FileManager.CreateFolder", {{"title", title}},
                                                     personal.value("path").toString());
    // An ASSERT macro cannot be used in a function that returns a value, so a failure is recorded
    // here and the caller goes on with whatever the reply held.
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    return reply.json();
  }
  // The live children of a server folder, by title (a title twice keeps the last).
  QList<QJsonObject> children(const QString &uid) {
    // Documents in the trash are left out. Entries with the same title stay separate in the list,
    // which the duplicate tests depend on when they count them.
    const QJsonObject answer = sync->server()
                                   .operation(token, "Document.Query",
                                              {{"query", "SELECT * FROM Document WHERE ecm:parentId = '" +
                                                             uid + "' AND ecm:isTrashed = 0"}})
                                   .json();
    QList<QJsonObject> list;
    for (const QJsonValue &entry : answer.value("entries").toArray())
      list.append(entry.toObject());
    return list;
  }
  // Sorted, so that tests can compare with a fixed list whatever order the server answers in; a
  // repeated title appears repeatedly.
  QStringList titles(const QString &uid) {
    QStringList list;
    for (const QJsonObject &child : children(uid))
      list.append(child.value("title").toString());
    list.sort();
    return list;
  }
  // Returns the first match. Without one the object is empty and its uid an empty string, so a
  // caller that allows for a missing document has to test the uid first.
  QJsonObject child(const QString &uid, const QString &title) {
    for (const QJsonObject &c : children(uid))
      if (c.value("title").toString() == title)
        return c;
    return {};
  }
  // Missing keys give empty JSON values all the way down, so a document without a file yields an
  // empty string and no error.
  static QString digest(const QJsonObject &doc) {
    return doc.value("properties").toObject().value("file:content").toObject().value("digest").toString();
  }

  // Local files outside the synchronized folder.
  QString write(const QString &rel, const QByteArray &content) {
    // Missing parent folders are made on the way, and an existing file is replaced. The file is
    // closed on return, so its content is complete before the path is used in a request.
    const QString path = local.filePath(rel);
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    return path;
  }
  QString folder(const QString &rel) {
    QDir().mkpath(local.filePath(rel));
    return local.filePath(rel);
  }

  // Sizes are read from the disk at this moment, with 0 for folders, so the paths must exist
  // before the request is built. Nothing is walked: a folder's children have to be listed by the
  // caller.
  DirectTransferRequest request(const QJsonObject &to, const QStringList &paths,
                                const QString &duplicates = "create") {
    DirectTransferRequest r;
    for (const QString &path : paths)
      r.selection.insert(path, QFileInfo(path).isDir() ? 0 : QFileInfo(path).size());
    r.remote_parent_path = to.value("path").toString();
    r.remote_parent_ref = to.value("uid").toString();
    r.remote_parent_title = to.value("title").toString();
    r.duplicate_behavior = duplicates;
    return r;
  }

  std::optional<Session> session(qint64 uid) { return dao().sessions().get_session(uid); }
  // The session may not be planned yet when polling starts, so a missing one counts as "not there
  // yet" and is not dereferenced.
  bool ends_as(qint64 uid, TransferStatus status) {
    return wait_until([&] {
      const std::optional<Session> s = session(uid);
      return s && s->status == status;
    });
  }
  // Waits for a holding fault to hold a request, the main loop running meanwhile (it starts the
  // processors).
  bool held(qint64 fault) {
    return wait_until([&] { return sync->server().waitHeld(fault, 1, 20); });
  }
  // Counts the items still waiting in the database; it falls to 0 as they are sent or cancelled.
  qint64 direct_items() { return dao().get_count(EngineDAO::CountCondition::DirectTransfer); }

  QTemporaryDir local;
  std::unique_ptr<SyncHarness> sync;
  QString token;
  QJsonObject personal;
};

TEST_F(DirectTransfer, TreeAndLooseFilesEndUpOnTheServerAndTheSessionIsDone) {
  const QJsonObject to = target("Target");
  const QString tree = folder("tree");
  folder("tree/sub");
  write("tree/a.txt", "alpha");
  write("tree/sub/b b.txt", "bravo");
  const QString loose = write("loose #1.txt", "loose");
  QSignalSpy finished(&sync->engine(), &Engine::directTransferSessionFinished);
  QSignalSpy stats(&sync->manager(), &Manager::directTransferStats);

  // The tree picked as a folder, walked by the planning on the thread pool.
  DirectTransferRequest r = request(to, {loose});
  // Only the loose file is in the selection. The tree is given by its root alone, so its four
  // entries have to be found by the engine.
  r.folders = QStringList{tree};
  sync->engine().direct_transfer_async(r);
  ASSERT_TRUE(ends_as(1, TransferStatus::DONE));

  EXPECT_EQ(titles(to.value("uid").toString()), QStringList({"loose #1.txt", "tree"}));
  const QJsonObject tree_doc = child(to.value("uid").toString(), "tree");
  EXPECT_EQ(titles(tree_doc.value("uid").toString()), QStringList({"a.txt", "sub"}));
  EXPECT_EQ(digest(child(tree_doc.value("uid").toString(), "a.txt")), md5("alpha"));
  const QJsonObject sub_doc = child(tree_doc.value("uid").toString(), "sub");
  EXPECT_EQ(digest(child(sub_doc.value("uid").toString(), "b b.txt")), md5("bravo"));
  EXPECT_EQ(digest(child(to.value("uid").toString(), "loose #1.txt")), md5("loose"));

  const Session done = *session(1);
  // The loose file, tree, sub, a.txt and "b b.txt"; folders count as items too. The description
  // names the first and adds the other four as "(+4)".
  EXPECT_EQ(done.total_items, 5);
  EXPECT_EQ(done.uploaded_items, 5);
  EXPECT_EQ(done.description, "loose #1.txt (+4)");
  EXPECT_FALSE(done.completed_on.isEmpty());
  // The items of a finished session stay on record, while the queue and the uploads checked next
  // must be empty.
  EXPECT_EQ(dao().sessions().get_session_items(1).size(), 5);
  EXPECT_EQ(direct_items(), 0);
  EXPECT_EQ(dao().transfers().get_dt_uploads().size(), 0);
  // The signals may arrive after the status is stored, so they are polled: one for the session and
  // one set of statistics for each of the five items.
  ASSERT_TRUE(wait_until([&] { return finished.size() == 1 && stats.size() == 5; }));
  EXPECT_EQ(finished.first().value(1).toString(), to.value("uid").toString());
  EXPECT_EQ(dao().get_config("dt_last_remote_location").toString(), to.value("path").toString());
  // The synchronized folder is left alone.
  EXPECT_EQ(sync->differences(), "");
}

TEST_F(DirectTransfer, DuplicateBehaviours) {
  const QString file = write("dup.txt", "new");
  const QString dir = folder("dupdir");
  const QString inside = write("dupdir/child.txt", "child");
  // The expected numbers include the file and the folder put on the server beforehand. "create"
  // adds a second of each and "ignore" keeps both as they were. "override" replaces the file's
  // content but still makes a second folder.
  struct Case {
    const char *behaviour;
    int files;       // "dup.txt" documents in the target afterwards
    QString content; // of the last of them
    int folders;     // "dupdir" folders
  } cases[] = {
      {"create", 2, md5("new"), 2},
      {"ignore", 1, md5("old"), 1},
      {"override", 1, md5("new"), 2},
  };
  qint64 uid = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.behaviour);
    const QJsonObject to = target(QString("Dup ") + c.behaviour);
    const QString to_uid = to.value("uid").toString();
    // The documents to collide with are made on the server first, in a new target for each
    // behaviour, so the rounds do not affect each other.
    sync->server().control("documents/create", {{"as", "alice"},
                                                {"parent", to.value("path").toString()},
                                                {"type", "File"},
                                                {"title", "dup.txt"},
                                                {"content", "old"}});
    sync->server().control(
        "documents/create",
        {{"as", "alice"}, {"parent", to.value("path").toString()}, {"type", "Folder"}, {"title", "dupdir"}});
    sync->engine().direct_transfer(request(to, {file, dir, inside}, c.behaviour));
    ASSERT_TRUE(ends_as(++uid, TransferStatus::DONE));
    // An item skipped under "ignore" counts as uploaded too, otherwise the session could not reach
    // its total of 3.
    EXPECT_EQ(session(uid)->uploaded_items, 3);
    int files = 0, folders = 0;
    QString content;
    QStringList child_counts;
    for (const QJsonObject &doc : children(to_uid)) {
      if (doc.value("title").toString() == "dup.txt") {
        ++files;
        content = digest(doc);
      } else if (doc.value("title").toString() == "dupdir") {
        ++folders;
        // One string for each folder: with two folders the list holds "" and "child.txt", which
        // counts as 1. A child sent twice into one folder would give "child.txt,child.txt" and
        // count as 0.
        child_counts.append(titles(doc.value("uid").toString()).join(","));
      }
    }
    EXPECT_EQ(files, c.files);
    // With two files the last one depends on the order of the server's answer, so its content says
    // something only when there is a single file.
    if (c.files == 1) {
      EXPECT_EQ(content, c.content);
    }
    EXPECT_EQ(folders, c.folders);
    // The child went into exactly one of the folders, the found one under "ignore".
    EXPECT_EQ(child_counts.count("child.txt"), 1) << child_counts.join("|").toStdString();
  }
  EXPECT_EQ(direct_items(), 0);
}

// The server makes the folder but its answer is cut: the retry makes no second folder, and the
// children go into the one folder.
TEST_F(DirectTransfer, CutFolderCreationAnswerMakesOneFolder) {
  const QString dir = folder("cut");
  const QString inside = write("cut/in.txt", "in");
  qint64 uid = 0;
  // "create" is the harder case: it normally makes a second folder beside an existing one, so the
  // retry has to recognise the folder of its own first attempt.
  for (const char *behaviour : {"create", "ignore"}) {
    SCOPED_TRACE(behaviour);
    const QJsonObject to = target(QString("Cut ") + behaviour);
    // Set after target(), which creates its folder with the same operation and would otherwise use
    // up the fault.
    sync->server().addFault({{"method", "POST"}, {"path", "/FileManager.CreateFolder"}, {"cut", true}});
    sync->engine().direct_transfer(request(to, {dir, inside}, behaviour));
    ASSERT_TRUE(ends_as(++uid, TransferStatus::DONE));
    EXPECT_EQ(titles(to.value("uid").toString()), QStringList({"cut"}));
    EXPECT_EQ(titles(child(to.value("uid").toString(), "cut").value("uid").toString()),
              QStringList({"in.txt"}));
  }
}

TEST_F(DirectTransfer, PausedSessionWaitsUntilResumed) {
  const QJsonObject to = target("Paused");
  const QString dir = folder("p");
  const QString one = write("p/1.txt", "one");
  const QString two = write("p/2.txt", "two");
  // Holding the folder's creation gives a fixed point: the session is under way, but no child can
  // be sent before its parent exists.
  const qint64 hold =
      sync->server().addFault({{"method", "POST"}, {"path", "/FileManager.CreateFolder"}, {"hold", true}});
  sync->engine().direct_transfer(request(to, {dir, one, two}));
  ASSERT_TRUE(held(hold));
  dao().sessions().pause_session(1);
  sync->server().releaseHold(hold);
  // The folder is made; its children are released but wait while the session is paused.
  ASSERT_TRUE(wait_until([&] { return titles(to.value("uid").toString()) == QStringList({"p"}); }));
  // Letting the engine run until it has nothing to do shows that the children are really waiting
  // and not merely late.
  ASSERT_TRUE(sync->run_until_idle());
  const QString p_uid = child(to.value("uid").toString(), "p").value("uid").toString();
  EXPECT_EQ(titles(p_uid), QStringList());
  EXPECT_EQ(session(1)->status, TransferStatus::PAUSED);
  // The folder is done, so only the two files are left.
  EXPECT_EQ(direct_items(), 2);

  sync->engine().resume_session(1);
  ASSERT_TRUE(ends_as(1, TransferStatus::DONE));
  EXPECT_EQ(titles(p_uid), QStringList({"1.txt", "2.txt"}));
  // The folder sent before the pause and the two files sent after it.
  EXPECT_EQ(session(1)->uploaded_items, 3);
}

TEST_F(DirectTransfer, CancelledSessionLinksNothingMore) {
  const QJsonObject to = target("Cancelled");
  const QString dir = folder("c");
  const QString one = write("c/1.txt", "one");
  const qint64 hold =
      sync->server().addFault({{"method", "POST"}, {"path", "/FileManager.CreateFolder"}, {"hold", true}});
  sync->engine().direct_transfer(request(to, {dir, one}));
  ASSERT_TRUE(held(hold));
  // The folder request is already at the server, so the cancellation cannot call it back; it can
  // only keep the rest from following.
  sync->engine().cancel_session(1);
  sync->server().releaseHold(hold);
  ASSERT_TRUE(sync->run_until_idle());
  const Session cancelled = *session(1);
  EXPECT_EQ(cancelled.status, TransferStatus::CANCELLED);
  // Cancelling lowers the total to what was already sent, so the session does not look unfinished.
  EXPECT_EQ(cancelled.total_items, cancelled.uploaded_items);
  EXPECT_EQ(direct_items(), 0);
  const QString c_uid = child(to.value("uid").toString(), "c").value("uid").toString();
  // Whether the held request still produced the folder is left open; if it did, the folder must be
  // empty.
  if (!c_uid.isEmpty()) {
    EXPECT_EQ(titles(c_uid), QStringList());
  }
}

// A running chunked upload cancelled by the user, alone or with its whole session, stops at its
// next chunk: nothing is linked, and the session of that one item is cancelled.
TEST_F(DirectTransfer, CancelledRunningUploadStopsAtItsNextChunk) {
  // Small chunks split the 6 MiB file over several requests, so there is a next chunk at which the
  // upload can stop.
  Options::set("chunk_limit", 1, Setter::CLI);
  Options::set("chunk_size", 1, Setter::CLI);
  const QString big = write("big.bin", QByteArray(6 * 1024 * 1024, 'b'));
  qint64 uid = 0;
  for (const bool whole_session : {false, true}) {
    SCOPED_TRACE(whole_session ? "session" : "upload");
    const QJsonObject to = target(whole_session ? "Big session" : "Big upload");
    // The delay keeps the upload going long enough for the poll below to catch it in the middle.
    sync->server().addFault({{"method", "POST"}, {"path", "/upload/"}, {"delayMs", 300}, {"count", 50}});
    sync->engine().direct_transfer(request(to, {big}));
    ++uid;
    std::optional<Upload> upload;
    // Progress above zero means part of the file has been sent, so the cancellation hits a running
    // upload and not one that is about to start. The record is copied because cancel_upload needs
    // its uid later.
    ASSERT_TRUE(wait_until([&] {
      const QList<Upload> uploads = dao().transfers().get_dt_uploads();
      if (!uploads.isEmpty() && uploads.first().status == TransferStatus::ONGOING &&
          uploads.first().progress > 0)
        upload = uploads.first();
      return upload.has_value();
    }));
    if (whole_session) {
      // The engine's cancel of the batch fails: the uploader itself stops at the record it no
      // longer finds.
      sync->server().addFault({{"method", "DELETE"}, {"path", "/upload/"}, {"status", 500}});
      sync->engine().cancel_session(uid);
    } else
      sync->engine().cancel_upload(*upload->uid);
    ASSERT_TRUE(ends_as(uid, TransferStatus::CANCELLED));
    // The processor is done with the item once no upload of it is left.
    ASSERT_TRUE(wait_until([&] { return dao().transfers().get_dt_uploads().isEmpty(); }));
    ASSERT_TRUE(sync->run_until_idle());
    // Cleared before the next round, so that leftover delays do not add up with the new ones.
    sync->server().clearFaults();
    EXPECT_EQ(titles(to.value("uid").toString()), QStringList());
    // The only item was taken out of the total when it was cancelled, so nothing remains to count.
    EXPECT_EQ(session(uid)->total_items, 0);
    EXPECT_EQ(direct_items(), 0);
  }
}

TEST_F(DirectTransfer, LocalFileDeletedBeforeItsUploadPausesTheSession) {
  const QJsonObject to = target("Vanished");
  const QString dir = folder("v");
  const QString gone = write("v/gone.txt", "gone");
  QSignalSpy errors(&sync->engine(), &Engine::directTranferError);
  const qint64 hold =
      sync->server().addFault({{"method", "POST"}, {"path", "/FileManager.CreateFolder"}, {"hold", true}});
  sync->engine().direct_transfer(request(to, {dir, gone}));
  ASSERT_TRUE(held(hold));
  // The file disappears after it was planned but before its upload can start, as its parent folder
  // is still being held.
  ASSERT_TRUE(QFile::remove(gone));
  sync->server().releaseHold(hold);
  // A missing file pauses the session and does not drop the item, which leaves the user free to
  // restore the file and resume.
  ASSERT_TRUE(ends_as(1, TransferStatus::PAUSED));
  ASSERT_TRUE(wait_until([&] { return !errors.isEmpty(); }));
  EXPECT_EQ(errors.first().value(0).toString(), gone);

  // "back" is as long as "gone", four bytes, so the size recorded at planning still fits; the
  // digest at the end shows that the new content was sent.
  write("v/gone.txt", "back");
  sync->engine().resume_session(1);
  ASSERT_TRUE(ends_as(1, TransferStatus::DONE));
  const QString v_uid = child(to.value("uid").toString(), "v").value("uid").toString();
  EXPECT_EQ(digest(child(v_uid, "gone.txt")), md5("back"));
}

// The target deleted before its items are sent: they are cancelled, and the session ends.
TEST_F(DirectTransfer, TargetDeletedOnTheServerCancelsItsItems) {
  const QJsonObject to = target("Gone");
  const QString dir = folder("g");
  const QString inside = write("g/in.txt", "in");
  const QString loose = write("loose.txt", "loose");
  // The target's path and uid were read earlier, so the session can still be planned; the loss
  // comes to light only when its items are sent.
  sync->server().control("documents/delete", {{"as", "alice"}, {"doc", to.value("uid").toString()}});
  sync->engine().direct_transfer(request(to, {dir, inside, loose}));
  ASSERT_TRUE(ends_as(1, TransferStatus::CANCELLED));
  EXPECT_EQ(session(1)->total_items, 0);
  // The rows may go a moment after the status changes, hence the poll.
  ASSERT_TRUE(wait_until([&] { return direct_items() == 0; }));
}

TEST_F(DirectTransfer, NewFolderAsTargetAndItsFailure) {
  const QJsonObject to = target("Parent");
  const QString file = write("n.txt", "n");
  QSignalSpy success(&sync->engine(), &Engine::directTransferNewFolderSuccess);
  QSignalSpy failure(&sync->engine(), &Engine::directTransferNewFolderError);

  DirectTransferRequest r = request(to, {file});
  // The engine makes this folder inside the target first and uses it as the remote parent of the
  // session, as the check of remote_ref shows.
  r.new_folder = "Fresh";
  sync->engine().direct_transfer(r);
  ASSERT_TRUE(ends_as(1, TransferStatus::DONE));
  const QJsonObject fresh = child(to.value("uid").toString(), "Fresh");
  EXPECT_EQ(titles(fresh.value("uid").toString()), QStringList({"n.txt"}));
  // A fatal check, because first() below must not be called on an empty list.
  ASSERT_EQ(success.size(), 1);
  EXPECT_EQ(success.first().value(0).toString(), fresh.value("path").toString());
  EXPECT_EQ(session(1)->remote_ref, fresh.value("uid").toString());

  // A failed creation plans nothing.
  sync->server().addFault({{"method", "POST"}, {"path", "/FileManager.CreateFolder"}, {"status", 500}});
  r.new_folder = "Broken";
  sync->engine().direct_transfer(r);
  // Read without waiting: the failure has been signalled by the time direct_transfer returns.
  EXPECT_EQ(failure.size(), 1);
  EXPECT_FALSE(session(2).has_value());
  EXPECT_EQ(direct_items(), 0);
}

TEST_F(DirectTransfer, SessionReportListsTheCreatedDocuments) {
  const QJsonObject to = target("Report");
  // The name has both quotes and a comma, the characters that force quoting and doubling in a CSV
  // file.
  const QString dir = folder("q \"x\", y");
  const QString file = write("q \"x\", y/f.txt", "f");
  sync->engine().direct_transfer(request(to, {dir, file}));
  ASSERT_TRUE(ends_as(1, TransferStatus::DONE));
  // Created after the session is done, so it records only the updates caused by the export.
  QSignalSpy updated(&dao(), &EngineDAO::sessionUpdated);

  // An unknown session is refused at once and starts no export.
  EXPECT_FALSE(sync->manager().generate_csv(99, sync->engine().uid()));
  ASSERT_TRUE(sync->manager().generate_csv(1, sync->engine().uid()));
  ASSERT_TRUE(wait_until([&] { return !updated.isEmpty() && updated.last().value(0).toBool(); }));
  EXPECT_FALSE(updated.first().value(0).toBool()); // the list first shows the export running
  // The file name is built from the completion time among other things, so it can be worked out
  // only for a session that has ended.
  const QString report =
      session_csv_file(sync->manager().home(), session(1)->completed_on, sync->engine().uid(), 1);
  QFile csv(report);
  ASSERT_TRUE(csv.open(QIODevice::ReadOnly)) << report.toStdString();
  // Every field is quoted and inner quotes are doubled, so q "x", y becomes "q ""x"", y". The
  // child's name carries its folder, while its title is the bare file name.
  EXPECT_EQ(csv.readAll(), QByteArray("\"name\",\"dc:title\",\"type\"\r\n"
                                      "\"q \"\"x\"\", y\",\"q \"\"x\"\", y\",\"Folder\"\r\n"
                                      "\"q \"\"x\"\", y/f.txt\",\"f.txt\",\"File\"\r\n"));
  // The export writes to a temporary file first; none may be left once the report is there.
  EXPECT_FALSE(QFile::exists(session_csv_tmp_file(report)));
}

} // namespace
} // namespace ovtessal
