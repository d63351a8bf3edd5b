// One instance at a time: the PID file, the crash marker, the quit on interrupt and the
// hand-over of a URL to the running instance.
#include "cli_fixture.h"

#include "ovtessal/pid_lock_file.h"
#include "ovtessal/url_handover.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDirIterator>
#include <QLocalServer>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ovtessal::testing {
namespace {

// Starts the application as child processes that share one home folder and checks who owns the PID
// file, when the crash marker stays behind and how a URL reaches the running instance. Tests wait
// for a console process to be ready before they signal it or start a rival, because both files
// must exist by then. The handover tests reverse the roles: the test process puts its own id in
// the PID file and listens, so a started process acts as the second instance.
class Instance : public CliTest {
protected:
  // Starts the console mode and waits until it holds the lock and its crash marker.
  QProcess *start_console(const QStringList &extra = {}) {
    QProcess *process = start(QStringList{"console"} + extra);
    const QByteArray pid = QByteArray::number(process->processId());
    // The content must equal the new process id because a killed run leaves both files behind, and
    // their mere existence would end the wait at once. EXPECT is used since ASSERT cannot return
    // from a function that has a result.
    EXPECT_TRUE(wait_until([&] { return read_file(pid_file()) == pid && QFileInfo::exists(crash_file()); }))
        << "the console mode did not start";
    return process;
  }
  // A process id that no process has right now.
  static qint64 finished_pid() {
    QProcess process;
    process.start("true", QStringList());
    process.waitForFinished(10000);
    return process.processId() > 0 ? process.processId() : 999999;
  }
};

// Other local users read nothing of the application's home, whatever the umask: the folder and
// every folder below it are 0700, every file 0600, while the console runs and after it ends.
TEST_F(Instance, TheHomeIsTheOwnersOnlyWhateverTheUmask) {
  const mode_t previous = ::umask(022); // given to the child
  QProcess *process = start_console();
  ::umask(previous);
  const auto modes = [this] {
    QStringList wrong;
    const auto check = [&wrong](const QString &path, mode_t expected) {
      struct stat st {};
      if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && (st.st_mode & 07777) != expected)
        wrong << QString("%1 %2").arg(path).arg(st.st_mode & 07777, 0, 8);
    };
    check(app_home(), 0700);
    QDirIterator it(app_home(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      check(path, it.fileInfo().isDir() ? 0700 : 0600);
    }
    return wrong;
  };
  EXPECT_TRUE(wait_until([&] { return QFileInfo::exists(QDir(app_home()).filePath("manager.db")); }));
  EXPECT_EQ(modes(), QStringList()) << "while running";
  ASSERT_EQ(::kill(pid_t(process->processId()), SIGINT), 0);
  EXPECT_EQ(finish(process).exit_code, 0);
  EXPECT_TRUE(QFileInfo::exists(QDir(app_home()).filePath("logs/ovtessal.log")));
  EXPECT_EQ(modes(), QStringList()) << "after the run";
}

TEST_F(Instance, ConsoleModeQuitsCleanlyOnInterruptAndTermination) {
  for (const auto &[sig, name] :
       std::vector<std::pair<int, QString>>{{SIGINT, "SIGINT (2)"}, {SIGTERM, "SIGTERM (15)"}}) {
    SCOPED_TRACE(name.toStdString());
    QProcess *process = start_console();
    ASSERT_EQ(::kill(pid_t(process->processId()), sig), 0);
    const RunResult result = finish(process);
    // A process that dies from the signal itself would give CrashExit, so NormalExit shows that
    // the signal was caught and the process left on its own.
    EXPECT_EQ(result.status, QProcess::NormalExit);
    EXPECT_EQ(result.exit_code, 0) << result.err.toStdString();
    EXPECT_TRUE(result.out.contains(QString("\r ! Caught %1, gracefully exiting Orvane Tessal").arg(name)))
        << result.out.toStdString();
    // A marker left here would make the next start report a crash.
    EXPECT_FALSE(QFileInfo::exists(crash_file()));
    EXPECT_FALSE(QFileInfo::exists(pid_file()));
    EXPECT_TRUE(log_text().contains("Orvane Tessal exited with code 0"));
  }
}

TEST_F(Instance, CrashMarkerSurvivesAHardKillAndIsReportedAtTheNextStart) {
  QProcess *first = start_console();
  const qint64 first_pid = first->processId();
  // SIGKILL cannot be caught, so the process gets no chance to remove its marker or PID file.
  ASSERT_EQ(::kill(pid_t(first_pid), SIGKILL), 0);
  const RunResult killed = finish(first);
  EXPECT_EQ(killed.status, QProcess::CrashExit);
  ASSERT_TRUE(QFileInfo::exists(crash_file()));
  EXPECT_TRUE(QFileInfo::exists(pid_file()));

  QProcess *second = start_console();
  ::kill(pid_t(second->processId()), SIGINT);
  const RunResult result = finish(second);
  EXPECT_EQ(result.exit_code, 0);
  const QString log = log_text();
  EXPECT_TRUE(log.contains("It seems the application crashed at the previous run")) << log.toStdString();
  EXPECT_TRUE(log.contains("Crash trace:"));
  // The killed instance's PID file was stale and taken over.
  EXPECT_TRUE(
      log.contains(QString("Removed old PID file %1 for stopped process %2").arg(pid_file()).arg(first_pid)));
  EXPECT_FALSE(QFileInfo::exists(crash_file()));

  // A clean run leaves nothing to report.
  QProcess *third = start_console();
  ::kill(pid_t(third->processId()), SIGINT);
  EXPECT_EQ(finish(third).exit_code, 0);
  // The log spans all three runs, so a count of 1 means the second start reported the crash and
  // the third did not.
  EXPECT_EQ(log_text().count("It seems the application crashed at the previous run"), 1);
}

TEST_F(Instance, StalePidFilesAreReplaced) {
  QProcess live;
  // This process must outlive the whole loop, because the reused id case needs an id that is in
  // use while the console starts.
  live.start("sleep", {"120"});
  ASSERT_TRUE(live.waitForStarted());

  struct Case {
    const char *name;
    QByteArray content;
    QDateTime modified; // null: now
    QString message;
  };
  const qint64 stopped = finished_pid();
  const std::vector<Case> cases{
      {"invalid data", "not a pid", {}, QString("Removed old empty PID file %1").arg(pid_file())},
      {"stopped process",
       QByteArray::number(stopped),
       {},
       QString("Removed old PID file %1 for stopped process %2").arg(pid_file()).arg(stopped)},
      // A live process created after the file was written got a reused id.
      {"reused pid", QByteArray::number(live.processId()), QDateTime::currentDateTime().addSecs(-3600),
       QString("Removed old PID file %1 for stopped process %2").arg(pid_file()).arg(live.processId())},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(pid_file(), c.content);
    if (c.modified.isValid()) {
      // Qt changes a file time only on an open file. ReadWrite keeps the content just written,
      // which WriteOnly would empty.
      QFile file(pid_file());
      ASSERT_TRUE(file.open(QIODevice::ReadWrite));
      ASSERT_TRUE(file.setFileTime(c.modified, QFileDevice::FileModificationTime));
    }
    QProcess *process = start_console();
    ::kill(pid_t(process->processId()), SIGINT);
    EXPECT_EQ(finish(process).exit_code, 0);
    const QString log = log_text();
    // The log is not cleared between cases, so each expected message must differ: one speaks of an
    // empty file, the others name different process ids.
    EXPECT_TRUE(log.contains(c.message)) << log.toStdString();
    // Content that is not a number logs two messages: this one and the removal, which calls the
    // file empty.
    if (QByteArray(c.name) == "invalid data") {
      EXPECT_TRUE(log.contains("The PID file has invalid data"));
    }
  }
  live.kill();
  live.waitForFinished();
}

TEST_F(Instance, SecondInstanceFindsTheFirstAndExits) {
  QProcess *first = start_console();
  const RunResult second = run({"console"});
  // The user is told which process holds the home.
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_TRUE(second.err.contains(QString("Orvane Tessal is already running as process %1 (it holds %2)")
                                      .arg(first->processId())
                                      .arg(pid_file())))
      << second.err.toStdString();
  const QString log = log_text();
  EXPECT_TRUE(log.contains(QString("qt process with PID %1 already running").arg(first->processId())))
      << log.toStdString();
  EXPECT_TRUE(log.contains("Orvane Tessal is already running: exiting."));
  // The first instance is untouched.
  EXPECT_EQ(read_file(pid_file()), QByteArray::number(first->processId()));
  EXPECT_EQ(first->state(), QProcess::Running);
  ::kill(pid_t(first->processId()), SIGINT);
  EXPECT_EQ(finish(first).exit_code, 0);
}

TEST_F(Instance, LockObjectRules) {
  const QString folder = QDir(user_home()).filePath("lock");
  QDir().mkpath(folder);
  {
    PidLockFile lock(folder, "qt");
    // An empty result means the lock was taken; otherwise lock returns the id of the process that
    // holds it.
    EXPECT_FALSE(lock.lock().has_value());
    EXPECT_EQ(read_file(lock.path()), QByteArray::number(QCoreApplication::applicationPid()));
    // Another object on the same file sees this process running.
    PidLockFile other(folder, "qt");
    EXPECT_EQ(other.lock(), QCoreApplication::applicationPid());
    // Unlocking an object that never got the lock must leave the owner's file in place.
    other.unlock();
    EXPECT_TRUE(QFileInfo::exists(lock.path()));
    lock.unlock();
    EXPECT_FALSE(QFileInfo::exists(lock.path()));
  }
  // A creation time comes from the system for a live process only.
  EXPECT_TRUE(process_creation_time_ms(QCoreApplication::applicationPid()).has_value());
  EXPECT_LE(*process_creation_time_ms(QCoreApplication::applicationPid()),
            QDateTime::currentMSecsSinceEpoch());
  EXPECT_FALSE(process_creation_time_ms(finished_pid()).has_value());
}

// The test process plays the running instance: its id is in the PID file and it listens.
class Handover : public Instance {
protected:
  // The PID file names a live process, this one, so a started application takes it for the running
  // instance. The signal is connected before listening starts, so no URL can arrive unrecorded.
  void SetUp() override {
    Instance::SetUp();
    write_file(pid_file(), QByteArray::number(QCoreApplication::applicationPid()));
    QObject::connect(&listener, &UrlHandoverListener::urlReceived,
                     [this](const QString &url) { urls << url; });
    ASSERT_TRUE(listener.listen());
  }
  QStringList received() const { return urls; }
  UrlHandoverListener listener;
  QStringList urls;
};

TEST_F(Handover, SecondInstanceHandsExactlyTheUrlToTheFirst) {
  const QString url = "ovtessal://edit/https/127.0.0.1:8080/orvane/user/Administrator/repo/default/"
                      "nxdocid/6bd6bf84-44d1-4ef1-a4d4-30d27c1e9e14/filename/R%C3%A9sum%C3%A9 final.odt/"
                      "downloadUrl/nxfile/default/6bd6bf84/file:content/Résumé final.odt";
  const RunResult result = run({url});
  EXPECT_EQ(result.exit_code, 0) << result.err.toStdString();
  ASSERT_TRUE(wait_until([&] { return urls.size() >= 1; }));
  EXPECT_EQ(received(), QStringList{url});

  // direct-transfer builds its URL and hands it over the same way.
  const RunResult transfer = run({"direct-transfer", "--file", "/data/a file.txt"});
  EXPECT_EQ(transfer.exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return urls.size() >= 2; }));
  EXPECT_EQ(received().value(1), "ovtessal://direct-transfer//data/a%20file.txt");
  // The running instance's PID file is left alone.
  EXPECT_EQ(read_file(pid_file()), QByteArray::number(QCoreApplication::applicationPid()));
}

TEST_F(Handover, UrlArrivingInPiecesIsReadUntilTheSenderDisconnects) {
  const QByteArray url = "ovtessal://token/" + QByteArray(20000, 'x') + "/end";
  // The path is copied before the thread starts, so the sender never touches the listener object,
  // which belongs to the main thread.
  const QByteArray path = QFile::encodeName(listener.socket_path());
  std::thread sender([&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and the last byte is never written, so the path stays
    // terminated.
    std::strncpy(address.sun_path, path.constData(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0) {
      // The URL has 17 + 20000 + 4 = 20021 bytes and goes out as 7000, 7000 and 6021. The pauses
      // make the pieces arrive apart, so a listener that reported after its first read would
      // deliver a cut URL.
      for (int offset = 0; offset < url.size(); offset += 7000) {
        [[maybe_unused]] const ssize_t n =
            ::write(fd, url.constData() + offset, size_t(std::min<int>(7000, url.size() - offset)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    ::close(fd);
  });
  const bool got = wait_until([&] { return urls.size() >= 1; });
  // The join comes before the assertion: ASSERT returns on failure, and destroying a thread that
  // is still joinable ends the whole process.
  sender.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(received(), QStringList{QString::fromUtf8(url)});
}

// What one peer may send: a whole URL up to the size limit is dispatched; more bytes, bytes that
// are not UTF-8, or a peer that stays connected past the time limit are dropped, and the listener
// keeps serving the next peer.
TEST_F(Handover, PeersBeyondTheLimitsAreDropped) {
  listener.set_limits(UrlHandoverListener::kMaxBytes, 700);
  const QByteArray path = QFile::encodeName(listener.socket_path());
  // Writes `data` from another thread, then keeps the connection open for `hold_ms`.
  const auto send = [&](const QByteArray &data, int hold_ms) {
    return std::thread([path, data, hold_ms] {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path.constData(), sizeof(address.sun_path) - 1);
      if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0) {
        for (qsizetype offset = 0; offset < data.size();) {
          const ssize_t n = ::write(fd, data.constData() + offset, size_t(data.size() - offset));
          if (n <= 0)
            break;
          offset += n;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
      }
      ::close(fd);
    });
  };
  const QByteArray prefix = "ovtessal://token/";
  const QByteArray largest = prefix + QByteArray(int(UrlHandoverListener::kMaxBytes) - prefix.size(), 'x');
  struct Case {
    const char *name;
    QByteArray data;
    int hold_ms;
    bool delivered;
  };
  const std::vector<Case> cases{
      {"exactly the size limit", largest, 0, true},
      {"one byte more", largest + "y", 0, false},
      {"invalid UTF-8", "ovtessal://edit-metadata/a\xff\xfe", 0, false},
      {"a peer that stays connected", "ovtessal://edit-metadata/slow", 3000, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    urls.clear();
    std::thread sender = send(c.data, c.hold_ms);
    // The listener answers the next peer while this one is pending or after it was dropped.
    const QByteArray marker = "ovtessal://edit-metadata/next";
    std::thread next = send(marker, 0);
    const bool got_marker = wait_until([&] { return urls.contains(QString::fromUtf8(marker)); }, 10000);
    EXPECT_TRUE(got_marker);
    // Long enough for the held peer to pass the time limit.
    const auto deadline = QDateTime::currentMSecsSinceEpoch() + (c.hold_ms ? 1500 : 300);
    wait_until([&] { return QDateTime::currentMSecsSinceEpoch() > deadline; }, 5000);
    sender.join();
    next.join();
    wait_until([&] { return urls.size() >= 2; }, c.delivered ? 5000 : 200);
    EXPECT_EQ(urls.contains(QString::fromUtf8(c.data)), c.delivered);
    EXPECT_EQ(urls.size(), c.delivered ? 2 : 1) << urls.join(' ').left(200).toStdString();
  }
}

TEST_F(Handover, OnlyTheOwnerMayConnect) {
  const QFileInfo socket(listener.socket_path());
  ASSERT_TRUE(socket.exists()) << socket.filePath().toStdString();
  // On Linux, connecting to a Unix socket needs write permission on its file, so these bits decide
  // who can hand over a URL.
  EXPECT_FALSE(socket.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther |
                                       QFile::WriteOther | QFile::ExeGroup | QFile::ExeOther));
  EXPECT_TRUE(socket.permissions() & QFile::WriteOwner);
}

// Another user's process listening under the channel name of the instance in the PID file
// (a name squatted in the shared temporary folder) never gets the URL.
TEST_F(Instance, UrlIsNeverHandedToAListenerOfAnotherUser) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to listen as another user";
  // The child only makes system calls: the path is prepared before the fork.
  const QByteArray prefix = QFile::encodeName(QDir::temp().filePath(handover_channel_name(0).chopped(1)));
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const int report_read = report[0];
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    ::close(ready[0]);
    char answer = 'n';
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      [[maybe_unused]] const ssize_t n = ::write(ready[1], &answer, 1);
      ::_exit(1);
    }
    char path[sizeof(sockaddr_un::sun_path)];
    std::snprintf(path, sizeof(path), "%s%d", prefix.constData(), int(::getpid()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, sizeof(path));
    ::unlink(path);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 || ::listen(fd, 4) != 0) {
      [[maybe_unused]] const ssize_t n = ::write(ready[1], &answer, 1);
      ::_exit(1);
    }
    answer = 'y';
    [[maybe_unused]] const ssize_t n = ::write(ready[1], &answer, 1);
    const int peer = ::accept(fd, nullptr, nullptr);
    char buffer[4096];
    ssize_t got = 0;
    while (peer >= 0 && (got = ::read(peer, buffer, sizeof(buffer))) > 0)
      [[maybe_unused]] const ssize_t w = ::write(report[1], buffer, size_t(got));
    ::unlink(path);
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(ready[1]);
  char answer = 'n';
  [[maybe_unused]] const ssize_t n = ::read(ready[0], &answer, 1);
  ::close(ready[0]);
  if (answer != 'y') {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(report_read);
    GTEST_SKIP() << "another user cannot listen in the temporary folder";
  }
  write_file(pid_file(), QByteArray::number(qint64(child)));

  const QString url = "ovtessal://token/6bd6bf84-44d1-4ef1-a4d4-30d27c1e9e14/user/bob";
  const RunResult result = run({url});
  // Not handed over: the sender says so.
  EXPECT_EQ(result.exit_code, 1) << result.err.toStdString();
  EXPECT_TRUE(result.err.contains("did not take the URL")) << result.err.toStdString();
  EXPECT_TRUE(log_text().contains("Unable to open client socket:")) << log_text().toStdString();

  // The child reports what it read once its peer is gone; without a connection it is ended.
  QByteArray leaked;
  char buffer[4096];
  pollfd poll_fd{report_read, POLLIN, 0};
  while (::poll(&poll_fd, 1, 10000) > 0) {
    const ssize_t got = ::read(report_read, buffer, sizeof(buffer));
    if (got <= 0)
      break;
    leaked.append(buffer, int(got));
  }
  ::close(report_read);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::unlink(QFile::encodeName(QDir::temp().filePath(handover_channel_name(child))).constData());
  EXPECT_TRUE(leaked.isEmpty()) << leaked.toStdString();
}

// A running instance that takes no URL (a console): the URL is not dropped silently.
TEST_F(Handover, NoListenerMeansTheSenderSaysSoAndExitsWithOne) {
  listener.close();
  const RunResult result = run({"ovtessal://edit/nothing"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(result.err.contains("did not take the URL")) << result.err.toStdString();
  EXPECT_TRUE(log_text().contains("Unable to open client socket:")) << log_text().toStdString();
}

} // namespace
} // namespace ovtessal::testing
