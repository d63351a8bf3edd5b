// Direct Edit as a user meets it: a link from the server's web interface opens the document's file
// in the desktop's editor (the stand-in, through xdg-open), every save goes back to the server, and
// the document is locked on the server while the editor holds it.
#include "tests/support/direct_edit_harness.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <sys/stat.h>

namespace ovtessal::direct_edit_test {
namespace {

using test_support::EditAccount;
using test_support::WAIT_MS;
using test_support::wait_until;

QByteArray md5(const QByteArray &data) {
  return test_support::md5_hex(data);
}

// The console keeps a local copy in a directory named after the uid and the xpath: for uid U and
// report.txt this gives U_file:content/report.txt under the edit folder. The parent directory of
// the result is the one that carries the extended attributes.
QString edited_path(const EditAccount &account, const QString &uid, const QString &name,
                    const QString &xpath = "file:content") {
  return QDir(account.edit_folder()).filePath(uid + "_" + xpath + "/" + name);
}

// The mask drops the file type bits, so the result compares directly with 0700 or 0600. A failed
// stat gives 0, which makes such a comparison fail instead of passing by accident.
mode_t mode_of(const QString &path) {
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Asks for the document again on each call, so it can be used as a polling condition. A missing
// value becomes an empty string, which the tests read as "not locked".
QString lock_owner(const EditAccount &account, const QString &uid) {
  return account.doc(uid).value("lockOwner").toString();
}

TEST(DirectEdit, ALinkOpensTheEditorAndEverySaveIsSent) {
  EditAccount account;
  const QString uid = account.create("report.txt", "first version");
  account.editor("inplace", "edited by the stand-in");
  // Marked before the link is opened, so that the count further down covers the whole open and
  // save.
  const qint64 before = account.last_request();

  ASSERT_EQ(account.open(account.link(uid, "report.txt")), 0);
  // An exit code of 0 only says the link was handed over; the download and the editor's start
  // follow later in the console process.
  ASSERT_TRUE(wait_until([&] { return account.editor_starts() == 1; }, WAIT_MS)) << account.dump();
  const QString path = edited_path(account, uid, "report.txt");
  const QString folder = QFileInfo(path).absolutePath();
  // value_or turns a missing attribute into a plain mismatch with a readable message instead of an
  // access to an empty optional.
  EXPECT_EQ(test_support::xattr(folder, "otessal").value_or(""), uid.toUtf8());
  EXPECT_EQ(test_support::xattr(folder, "ovdirecteditxpath").value_or(""),
            "file:content"); // not blobholder:0
  EXPECT_EQ(test_support::xattr(folder, "ovdirecteditname").value_or(""), "report.txt");
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);

  // The stand-in's save reaches the server, and the recorded digest follows it.
  ASSERT_TRUE(wait_until([&] { return account.content(uid) == md5("edited by the stand-in"); }, WAIT_MS))
      << account.dump();
  // The server can show the new content before the client has recorded its digest, so the
  // attribute is polled and not read once.
  EXPECT_TRUE(wait_until([&] {
    return test_support::xattr(folder, "ovdirecteditdigest").value_or("") == md5("edited by the stand-in");
  })) << account.dump();
  // Exactly one upload: the editor's single save must not be sent twice, however many file events
  // it raises.
  EXPECT_EQ(account.requests("Blob.AttachOnDocument", before), 1);

  // A save that changes nothing sends nothing.
  const qint64 after_upload = account.last_request();
  // Writes the same bytes the server already has. The file event still happens, but the digest
  // equals the recorded one.
  test_support::write_file(path, "edited by the stand-in");
  ASSERT_TRUE(account.wait_log(QString("Handling Direct Edit queue ref: %1").arg(uid)));
  // A request that must not come cannot be waited for, so an unwanted upload gets this long to
  // show up before the count is read.
  QThread::msleep(1500);
  EXPECT_EQ(account.requests("Blob.AttachOnDocument", after_upload), 0);

  // The editor let the file go: the lock taken at the open is released.
  EXPECT_TRUE(wait_until([&] { return lock_owner(account, uid).isEmpty(); }, WAIT_MS)) << account.dump();
}

TEST(DirectEdit, ANoteIsEditedAsItsTextAndSentWithAttachBlob) {
  EditAccount account;
  const QString uid = account.create("Minutes", "<p>agenda</p>", "Note");
  account.editor("rename", "<p>agenda and decisions</p>");
  const qint64 before = account.last_request();

  // The link goes without a download URL, since a note has its text in the document and no file to
  // fetch.
  ASSERT_EQ(account.open(account.link(uid, "Minutes", false)), 0);
  // content() returns a note's text as it is, hence the comparison without md5().
  ASSERT_TRUE(wait_until([&] { return account.content(uid) == "<p>agenda and decisions</p>"; }, WAIT_MS))
      << account.dump();
  // The two counts belong together: the first shows that the note was sent once, the second that
  // it did not also go out the way files do.
  EXPECT_EQ(account.requests("OrvaneTessal.AttachBlob", before), 1);
  EXPECT_EQ(account.requests("Blob.AttachOnDocument", before), 0);
}

TEST(DirectEdit, WithoutTheLockAServerChangeIsAConflictAndNothingIsSent) {
  EditAccount account(/*auto_lock=*/false);
  const QString uid = account.create("shared.txt", "original");
  ASSERT_EQ(account.open(account.link(uid, "shared.txt")), 0);
  ASSERT_TRUE(wait_until([&] { return account.editor_starts() == 1; }, WAIT_MS)) << account.dump();
  // Read once the editor has started, when the open is over; with automatic locking on, the
  // document would have been locked for it.
  EXPECT_TRUE(lock_owner(account, uid).isEmpty());

  // Bob can write because nothing locks the document. The server's content now differs from what
  // the client downloaded, which is what its next upload has to notice.
  account.server.control(
      "documents/modify",
      {{"as", "bob"}, {"doc", uid}, {"contentBase64", QString(QByteArray("bob's text").toBase64())}});
  // Taken after bob's change, so that only what alice's save causes is counted.
  const qint64 before = account.last_request();
  test_support::write_file(edited_path(account, uid, "shared.txt"), "alice's text");
  ASSERT_TRUE(account.wait_log("conflict detected for")) << account.dump();
  EXPECT_EQ(account.requests("Blob.AttachOnDocument", before), 0);
  // The missing upload request alone would not show that bob's text survived, so the content is
  // compared as well.
  EXPECT_EQ(account.content(uid), md5("bob's text"));
}

TEST(DirectEdit, ADocumentLockedByAnotherUserIsRefusedWithTheOwnersName) {
  // The refusal has to come from the lock found on the server. With automatic locking off the
  // client takes no lock of its own, yet it must refuse all the same.
  for (const bool auto_lock : {true, false}) {
    SCOPED_TRACE(auto_lock ? "automatic locking on" : "automatic locking off");
    EditAccount account(auto_lock);
    const QString uid = account.create("busy.txt", "bob is on it");
    account.server.control("documents/lock", {{"as", "bob"}, {"doc", uid}});

    // Handing over the link succeeds even though the document is then refused; the refusal shows
    // only in the log.
    ASSERT_EQ(account.open(account.link(uid, "busy.txt")), 0);
    EXPECT_TRUE(account.wait_log("was locked by Bob Builder (bob)")) << account.dump();
    EXPECT_EQ(account.editor_starts(), 0);
    // The refusal comes before a local copy is left behind, so there is nothing a user could edit
    // by mistake.
    EXPECT_FALSE(QFileInfo::exists(edited_path(account, uid, "busy.txt")));
    EXPECT_EQ(lock_owner(account, uid), "bob");
  }
}

TEST(DirectEdit, AnEditorHoldingTheFileKeepsItLockedUntilItExits) {
  EditAccount account;
  const QString uid = account.create("held.txt", "hold me");
  account.editor("hold");
  ASSERT_EQ(account.open(account.link(uid, "held.txt")), 0);
  ASSERT_TRUE(wait_until([&] { return account.editor_starts() == 1; }, WAIT_MS)) << account.dump();
  ASSERT_TRUE(account.wait_log("Locking file")) << account.dump();
  const QString folder = QFileInfo(edited_path(account, uid, "held.txt")).absolutePath();
  // The mark on the folder may be written a moment after the log line, hence the poll. Once it is
  // there, the lock on the server must be alice's.
  EXPECT_TRUE(wait_until([&] { return test_support::xattr(folder, "ovdirecteditlock").value_or("") == "1"; }))
      << account.dump();
  EXPECT_EQ(lock_owner(account, uid), "alice");

  account.release_editor();
  ASSERT_TRUE(wait_until([&] { return account.editor_ends() == 1; }, WAIT_MS));
  // The next regular poll (30 s) sees the file closed.
  EXPECT_TRUE(wait_until([&] { return lock_owner(account, uid).isEmpty(); }, 90000)) << account.dump();
  // The negation tests the optional itself: the attribute has to be gone, and an empty value would
  // still count as present.
  EXPECT_TRUE(wait_until([&] { return !test_support::xattr(folder, "ovdirecteditlock"); })) << account.dump();
}

TEST(DirectEdit, MalformedLinksOpenNothingAndTheClientRunsOn) {
  EditAccount account;
  const QString uid = account.create("target.txt", "safe");
  const QString good = account.link(uid, "target.txt");
  struct Case {
    const char *what;
    QString url;
  };
  QString host_part = account.server.baseUrl().mid(7);
  host_part.chop(1);
  // Each case spoils one part of the link. QString::replace changes its object in place, so every
  // case works on a fresh copy and `good` stays intact for the final open.
  const QList<Case> cases = {
      {"a field missing",
       QString("ovtessal://edit/http/%1/user/alice/ovdocid/%2/filename/x.txt").arg(host_part, uid)},
      {"not http(s)", QString(good).replace("edit/http/", "edit/ftp/")},
      {"id not a uid", QString(good).replace(uid, "abc-123")},
      {"id with extra digits", QString(good).replace(uid, uid + "00")},
      {"encoded dot-dot in the download URL",
       QString(good).replace("blobholder:0/target.txt", "%2e%2e/%2e%2e/blobholder:0/target.txt")},
      {"4 KiB long", QString(good).replace("user/alice/", "user/alice" + QString(4096, 'a') + "/")},
      {"another server in the download URL",
       QString(good).replace("downloadUrl/tessalfiles", "downloadUrl/http://127.0.0.2:1/tessalfiles")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The exit code is not checked here; what counts is that the console survives and leaves no
    // trace of these links.
    account.open(c.url);
  }
  ASSERT_TRUE(account.client.consoleRunning());
  // Every link was read (or refused) before this one, which works.
  account.editor("none");
  ASSERT_EQ(account.open(good), 0);
  ASSERT_TRUE(wait_until([&] { return account.editor_starts() >= 1; }, WAIT_MS)) << account.dump();
  // A late start caused by one of the malformed links would raise the count to 2 within this
  // second, which the poll for "at least one" could not tell.
  QThread::msleep(1000);
  EXPECT_EQ(account.editor_starts(), 1);
  EXPECT_TRUE(account.log().contains("Refusing the download URL")) << account.dump();
  EXPECT_TRUE(account.log().contains("Invalid document id abc-123")) << account.dump();
  EXPECT_TRUE(account.log().contains("No engine found for user alice")) << account.dump();
  const QStringList entries = QDir(account.edit_folder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
  // Whatever lies in the edit folder must belong to the good link. The underscore matters: a
  // folder made for the uid with "00" added also starts with the uid, but fails here because a
  // digit follows it.
  for (const QString &entry : entries)
    EXPECT_TRUE(entry.startsWith(uid + "_")) << entry.toStdString();
  EXPECT_FALSE(account.log().contains("Downloading file from http://127.0.0.2"));
  EXPECT_TRUE(account.client.consoleRunning());
}

TEST(DirectEdit, AfterAHardKillTheOrphanLockIsReleasedAndASaveMadeMeanwhileIsSent) {
  EditAccount account;
  const QString uid = account.create("crash.txt", "before the crash");
  account.editor("hold");
  ASSERT_EQ(account.open(account.link(uid, "crash.txt")), 0);
  ASSERT_TRUE(account.wait_log("Locking file")) << account.dump();
  ASSERT_TRUE(wait_until([&] { return lock_owner(account, uid) == "alice"; }, WAIT_MS)) << account.dump();
  const QString path = edited_path(account, uid, "crash.txt");
  const test_support::DatabaseReader manager_db(QDir(account.client.appHome()).filePath("manager.db"));
  // The row in AutoLock has to be on disk before the kill, because the next console can learn of
  // the orphan lock only from what was stored.
  ASSERT_TRUE(wait_until([&] { return manager_db.column("SELECT path FROM AutoLock").contains(path); }));

  ::kill(pid_t(account.client.consolePid()), SIGKILL);
  ASSERT_TRUE(wait_until([&] { return !account.client.consoleRunning(); }, 30000));
  account.release_editor();
  // The editor must be gone before the restart, otherwise the file would still be held open and
  // the lock would have a reason to stay.
  ASSERT_TRUE(wait_until([&] { return account.editor_ends() == 1; }, WAIT_MS));
  // No console is running, so no file event reports this write.
  test_support::write_file(path, "saved while the client was down");

  account.client.startConsole();
  EXPECT_TRUE(wait_until([&] { return lock_owner(account, uid).isEmpty(); }, WAIT_MS)) << account.dump();
  EXPECT_TRUE(wait_until([&] { return manager_db.column("SELECT path FROM AutoLock").isEmpty(); }, WAIT_MS));
  EXPECT_TRUE(account.log().contains("Should unlock " + path)) << account.dump();
  // With no event to go by, the upload can only come from what the new console finds on disk when
  // it starts.
  EXPECT_TRUE(
      wait_until([&] { return account.content(uid) == md5("saved while the client was down"); }, WAIT_MS))
      << account.dump();
  EXPECT_TRUE(account.log().contains("directEdit.recovery.hit")) << account.dump();
}

TEST(DirectEdit, UploadsThatKeepFailingAreGivenUpButTheFileIsKeptAndSentOnTheNextOpen) {
  EditAccount account;
  const QString uid = account.create("flaky.txt", "server copy");
  // The count is far above the client's number of tries, so the client gives up before the fault
  // runs out.
  account.server.addFault({{"path", "Blob.AttachOnDocument"}, {"status", 500}, {"count", 100}});
  account.editor("inplace", "the user's work");
  ASSERT_EQ(account.open(account.link(uid, "flaky.txt")), 0);
  ASSERT_TRUE(account.wait_log("Upload queue: too many failures for")) << account.dump();
  const QString path = edited_path(account, uid, "flaky.txt");
  // Read straight from the disk: giving up must neither delete the local copy nor replace it with
  // the server's.
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), "the user's work");
  EXPECT_EQ(account.content(uid), md5("server copy"));
  account.server.clearFaults();

  // Opened again: the local copy opens (not the server's) and is sent.
  account.editor("none");
  ASSERT_EQ(account.open(account.link(uid, "flaky.txt")), 0);
  EXPECT_TRUE(wait_until([&] { return account.content(uid) == md5("the user's work"); }, WAIT_MS))
      << account.dump();
  EXPECT_TRUE(account.log().contains("opening the local copy")) << account.dump();
}

TEST(DirectEdit, AnOfficeLockFileLocksTheDocumentAndItsRemovalClearsTheMark) {
  EditAccount account;
  const QString uid = account.create("letter.txt", "Dear all");
  account.editor("lockfile", "Dear all, thanks");
  ASSERT_EQ(account.open(account.link(uid, "letter.txt")), 0);
  const QString folder = QFileInfo(edited_path(account, uid, "letter.txt")).absolutePath();
  ASSERT_TRUE(wait_until([&] { return QFileInfo::exists(folder + "/~$letter.txt"); }, WAIT_MS))
      << account.dump();
  EXPECT_TRUE(wait_until([&] { return test_support::xattr(folder, "ovdirecteditlock").value_or("") == "1"; }))
      << account.dump();
  EXPECT_EQ(lock_owner(account, uid), "alice");

  account.release_editor();
  EXPECT_TRUE(wait_until([&] { return account.content(uid) == md5("Dear all, thanks"); }, WAIT_MS))
      << account.dump();
  // The attribute must disappear altogether; the client clears it after the lock file has been
  // removed.
  EXPECT_TRUE(wait_until([&] { return !test_support::xattr(folder, "ovdirecteditlock"); }, WAIT_MS))
      << account.dump();
}

TEST(DirectEdit, ALockTakenByAnotherUserAfterTheOpenIsReportedAndTheirContentStays) {
  EditAccount account;
  const QString uid = account.create("plan.txt", "version 1");
  ASSERT_EQ(account.open(account.link(uid, "plan.txt")), 0);
  ASSERT_TRUE(wait_until([&] { return account.editor_starts() == 1; }, WAIT_MS)) << account.dump();
  // The stand-in let the file go at once: the lock of the open is released.
  ASSERT_TRUE(wait_until([&] { return lock_owner(account, uid).isEmpty(); }, WAIT_MS)) << account.dump();

  // Bob locks the document and then changes it, so alice's next save meets two obstacles at once:
  // a foreign lock and content that is newer than her copy.
  account.server.control("documents/lock", {{"as", "bob"}, {"doc", uid}});
  account.server.control(
      "documents/modify",
      {{"as", "bob"}, {"doc", uid}, {"contentBase64", QString(QByteArray("bob's version").toBase64())}});
  const QString path = edited_path(account, uid, "plan.txt");
  QProcess holder; // another editor keeps the file open
  // After -c, bash takes the next argument as $0, so the path reaches the script without being
  // pasted into its text. Descriptor 3 then keeps the file open while alice's save is handled.
  holder.start("bash", {"-c", "exec 3<\"$0\"; sleep 60", path});
  ASSERT_TRUE(holder.waitForStarted());
  const qint64 before = account.last_request();
  test_support::write_file(path, "alice's version");

  // Two separate findings are expected: the attempt to lock is refused, and the comparison with
  // the server finds the conflict. Neither may lead to an upload.
  EXPECT_TRUE(account.wait_log("already locked by bob")) << account.dump();
  EXPECT_TRUE(account.wait_log("conflict detected for")) << account.dump();
  EXPECT_EQ(account.requests("Blob.AttachOnDocument", before), 0);
  EXPECT_EQ(account.content(uid), md5("bob's version"));
  EXPECT_EQ(lock_owner(account, uid), "bob");
  holder.kill();
  holder.waitForFinished();
}

TEST(DirectEdit, AFileTypeWithoutAnApplicationIsReportedAndNothingStarts) {
  EditAccount account;
  const QString uid = account.create("archive.bin", QByteArray("\x00\x01\x02\xff\xfe binary", 14));
  ASSERT_EQ(account.open(account.link(uid, "archive.bin")), 0);
  EXPECT_TRUE(account.wait_log("No application is associated with archive.bin")) << account.dump();
  EXPECT_EQ(account.editor_starts(), 0);
  EXPECT_TRUE(account.client.consoleRunning());
}

} // namespace
} // namespace ovtessal::direct_edit_test
