// Mistakes a user can put right, made with the real otessal against the development server: one
// line on standard error naming the problem and what to do, the exit code, no crash marker and
// nothing half-made (no account row, no engine database, no download folder, the folder as it
// was). Then unbind-server without a folder, and the password asked on a terminal.
#include "cli_fixture.h"

#include "ovtessal/dao/sqlite.h"
#include "tests/support/devserver_harness.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QUrl>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <linux/fs.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace ovtessal::testing {
namespace {

using test_support::DevServerHarness;

// What a failed bind could leave on a folder.
struct FolderState {
  // These defaults also describe a missing path, so two snapshots of a folder that was never
  // created compare equal. That is how a test proves that a failed bind did not create it.
  bool exists = false;
  bool is_dir = false;
  unsigned mode = 0;
  QStringList attributes; // "name=value"
  QStringList entries;
  bool operator==(const FolderState &) const = default;
};

FolderState folder_state(const QString &path) {
  FolderState state;
  struct stat st;
  const QByteArray native = QFile::encodeName(path);
  if (::stat(native.constData(), &st) != 0)
    return state;
  state.exists = true;
  state.is_dir = S_ISDIR(st.st_mode);
  // Keeps the permission, set-id and sticky bits and drops the file type, which is_dir already
  // records.
  state.mode = st.st_mode & 07777;
  char names[4096];
  const ssize_t size = ::listxattr(native.constData(), names, sizeof(names));
  // The names lie back to back, each ended by a null byte. With "user.a" and "user.bc" the size is
  // 15 and the loop stops at offsets 0 and 7, then ends at 15. On failure the size is -1, the loop
  // does not run and the list stays empty.
  for (ssize_t at = 0; at < size; at += ssize_t(std::strlen(names + at)) + 1) {
    char value[1024];
    const ssize_t length = ::getxattr(native.constData(), names + at, value, sizeof(value));
    // A value that cannot be read has length -1, taken as 0, and is recorded as "name=" with
    // nothing after it.
    state.attributes << QString("%1=%2").arg(names + at,
                                             QString::fromUtf8(value, int(std::max<ssize_t>(0, length))));
  }
  if (state.is_dir)
    state.entries = QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
  return state;
}

// GoogleTest finds this operator and prints both states when a comparison fails. The mode is shown
// in octal, and the stream is set back to decimal for whatever follows.
std::ostream &operator<<(std::ostream &os, const FolderState &s) {
  return os << "exists=" << s.exists << " dir=" << s.is_dir << " mode=" << std::oct << s.mode << std::dec
            << " attributes=" << s.attributes.join(',').toStdString()
            << " entries=" << s.entries.join(',').toStdString();
}

// The immutable flag: not even the administrator may write into the folder or change its mode.
class Immutable {
public:
  // Setting the flag may fail without an error, so the caller must ask on() before relying on it.
  explicit Immutable(const QString &path) : path_(path) { set(true); }
  // The flag has to go before the test's home is removed, because an immutable folder can be
  // neither emptied nor deleted. A local object is destroyed at the end of the test body, ahead of
  // the fixture's own clean-up.
  ~Immutable() {
    if (on_)
      set(false);
  }
  bool on() const { return on_; }

private:
  void set(bool value) {
    const int fd = ::open(QFile::encodeName(path_).constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
      return;
    // The flags are read first and written back with one bit changed, so the folder's other flags
    // survive. on_ follows only a change the kernel accepted: it stays false on a file system
    // without these flags or without the privilege to set them.
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags = value ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0)
        on_ = value;
    }
    ::close(fd);
  }
  QString path_;
  bool on_ = false;
};

// Standard error without the log lines below warnings.
QStringList message_lines(const QString &err) {
  // Matches a log line by its start: date, time, two numbers and the level. Anything else is kept,
  // including warnings, errors and plain text without a timestamp.
  static const QRegularExpression quiet_log(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \d+ \d+ (DEBUG|INFO) )");
  QStringList lines;
  for (const QString &line : err.split('\n', Qt::SkipEmptyParts))
    if (!quiet_log.match(line).hasMatch())
      lines << line;
  return lines;
}

class UserErrors : public CliTest {
protected:
  void SetUp() override {
    CliTest::SetUp();
    set_synchronization(true);
  }

  // Replaces the whole file. env = test selects the [test] section, so the switch applies to
  // programs started after this call.
  void set_synchronization(bool on) {
    write_file(QDir(app_home()).filePath("config.ini"),
               QString("[DEFAULT]\nenv = test\n[test]\nfeature_synchronization = %1\n")
                   .arg(on ? "true" : "false")
                   .toUtf8());
  }

  QString folder(const QString &name) const { return QDir(user_home()).filePath(name); }

  QStringList engine_uids() const {
    QStringList uids;
    // Opened read-only so that looking at the accounts cannot change them. The fixed order lets
    // two results be compared as lists.
    sqlite::Connection db(QDir(app_home()).filePath("manager.db"), sqlite::Connection::Mode::ReadOnly);
    for (const sqlite::Row &row : db.query("SELECT uid FROM Engines ORDER BY uid"))
      uids << row.to_map().value("uid").toString();
    return uids;
  }

  // The engine databases and download folders in the application home.
  QStringList engine_files() const {
    // Hidden is needed for the names that begin with a dot, and sorting by name makes two listings
    // comparable.
    return QDir(app_home()).entryList({"otessal_*", ".tmp*"}, QDir::AllEntries | QDir::Hidden, QDir::Name);
  }

  RunResult bind(const QString &user, const QString &password, const QString &url,
                 const QString &local_folder) {
    return run({"bind-server", "--password", password, user, url, "--local-folder", local_folder});
  }

  // GoogleTest builds a new fixture object for every test, so accounts and requests of one test
  // are not counted in another's harness.
  DevServerHarness server;
};

// The message is a part of the expected line, not all of it. Some end at an opening bracket
// because the reason that follows comes from the system.
struct ErrorCase {
  const char *what;
  QStringList arguments;
  int exit_code;
  QString message;
  QString folder; // the folder to find unchanged ("" for none)
  bool without_synchronization_too = false;
};

// Binds bob first, records the accounts and files that leaves, then runs each mistaken command and
// compares against that record. At the end a correct bind for alice must still work.
TEST_F(UserErrors, EachIsOneLineWithItsExitCodeAndLeavesNothingBehind) {
  const QString url = server.baseUrl();
  // An account in place, for the folders and the account already in use.
  QDir().mkpath(folder("Sync"));
  const RunResult bound = bind("bob", "bob-password", url, folder("Sync/Bob"));
  ASSERT_EQ(bound.exit_code, 0) << bound.err.toStdString();
  EXPECT_EQ(bound.out, QString("Bound bob on %1 to %2.\n").arg(url, folder("Sync/Bob")));

  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
  // The system picks a free port, which is then released, so a connection to it is refused. The
  // number must be read before close(), after which serverPort() returns 0.
  const QString unreachable = QString("http://127.0.0.1:%1/orvane/").arg(closed.serverPort());
  closed.close();
  // Takes connections and never answers.
  QTcpServer silent;
  // The kernel completes connections for a listening socket by itself, so the client gets through
  // and then waits for a reply, unlike the refused connection above.
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  const QString silent_url = QString("http://127.0.0.1:%1/orvane/").arg(silent.serverPort());

  write_file(folder("notes.txt"), "not a folder");
  QDir().mkpath(folder("Locked"));
  const Immutable locked(folder("Locked"));

  const auto alice = [&](const QString &server_url, const QString &local_folder, const QString &password) {
    return QStringList{"bind-server", "--password",     password,    "alice",
                       server_url,    "--local-folder", local_folder};
  };
  // The folder to check is not always the one in the command. For "missing" it is the parent No,
  // which must not be created on the way to No/Such. The typing mistake involves no folder and
  // expects exit code 2, where the other cases expect 1.
  std::vector<ErrorCase> cases{
      {"bad credentials", alice(url, folder("Alice"), "not-her-password"), 1,
       QString("The server at %1 refused the user name 'alice' or its password: check them").arg(url),
       folder("Alice")},
      {"not an Orvane server", alice(url + "nope/", folder("Alice"), "alice-password"), 1,
       QString("%1nope/ is not an Orvane server (it answered HTTP 404): check the server address").arg(url),
       folder("Alice")},
      {"unreachable host", alice(unreachable, folder("Alice"), "alice-password"), 1,
       QString("Cannot reach the server at %1 (").arg(unreachable), folder("Alice")},
      {"silent server",
       alice(silent_url, folder("Alice"), "alice-password") + QStringList{"--handshake-timeout", "4"}, 1,
       QString("The server at %1 did not answer within 4 s: check that the address is right").arg(silent_url),
       folder("Alice")},
      {"folder in use", alice(url, folder("Sync/Bob"), "alice-password"), 1,
       QString("The folder %1 is already the folder of the account 'bob' on %2: choose another folder with "
               "--local-folder.")
           .arg(folder("Sync/Bob"), url),
       folder("Sync/Bob")},
      {"inside a bound folder", alice(url, folder("Sync/Bob/Inner"), "alice-password"), 1,
       QString("The folder %1 lies inside %2, the folder of")
           .arg(folder("Sync/Bob/Inner"), folder("Sync/Bob")),
       folder("Sync/Bob/Inner")},
      {"around a bound folder", alice(url, folder("Sync"), "alice-password"), 1,
       QString("The folder %1 contains %2, the folder of").arg(folder("Sync"), folder("Sync/Bob")),
       folder("Sync")},
      {"a file", alice(url, folder("notes.txt"), "alice-password"), 1,
       QString("%1 is a file, not a folder: choose another folder with --local-folder.")
           .arg(folder("notes.txt")),
       folder("notes.txt"), true},
      {"missing", alice(url, folder("No/Such"), "alice-password"), 1,
       QString("The folder %1 does not exist, nor does its parent %2").arg(folder("No/Such"), folder("No")),
       folder("No"), true},
      {"the same account again",
       QStringList{"bind-server", "--password", "bob-password", "bob", url, "--local-folder",
                   folder("Bob again")},
       1, QString("The account 'bob' on %1 is already bound to %2").arg(url, folder("Sync/Bob")),
       folder("Bob again")},
      {"a typo in the command", QStringList{"bnd-server", "alice", url}, 2,
       "otessal: error: 'bnd-server' is not a command (did you mean 'bind-server'?)", QString()},
  };
  // The administrator writes anywhere, but not into an immutable folder; another user does not
  // write into a read-only one.
  bool unwritable = locked.on();
  if (!unwritable && ::geteuid() != 0)
    unwritable = QFile::setPermissions(folder("Locked"), QFile::ReadOwner | QFile::ExeOwner);
  // The case is added only when one of the two ways took effect. Otherwise a note goes to the test
  // output, so the gap can be seen.
  if (unwritable)
    cases.push_back({"not writable", alice(url, folder("Locked"), "alice-password"), 1,
                     QString("The folder %1 is not writable (").arg(folder("Locked")), folder("Locked")});
  else
    std::cout << "[   NOTE   ] no way to make a folder unwritable here: that case is not tried" << std::endl;

  // Taken after bob was bound: the one account and its files are the state that every failed
  // command must leave.
  const QStringList uids = engine_uids();
  const QStringList files = engine_files();
  ASSERT_EQ(uids.size(), 1);
  // The first round runs all cases; the second runs just "a file" and "missing", which must be
  // refused with the feature off as well.
  for (const bool synchronization : {true, false}) {
    set_synchronization(synchronization);
    for (const ErrorCase &c : cases) {
      if (!synchronization && !c.without_synchronization_too)
        continue;
      SCOPED_TRACE(
          QString("%1, synchronization %2").arg(c.what, synchronization ? "on" : "off").toStdString());
      const FolderState before = folder_state(c.folder);
      const RunResult result = run(c.arguments);
      EXPECT_EQ(result.status, QProcess::NormalExit);
      EXPECT_EQ(result.exit_code, c.exit_code) << result.err.toStdString();
      QStringList lines = message_lines(result.err);
      // This case alone prints two lines. The first is checked and taken off here, so the rule of
      // exactly one line below holds for it too.
      if (QString(c.what) == "silent server" && !lines.isEmpty()) {
        // What it waits for, before it gives up.
        EXPECT_TRUE(
            lines.takeFirst().startsWith(QString("Waiting for the server at %1 to answer").arg(silent_url)))
            << result.err.toStdString();
      }
      ASSERT_EQ(lines.size(), 1) << result.err.toStdString();
      EXPECT_TRUE(lines.first().contains(c.message)) << lines.first().toStdString();
      EXPECT_TRUE(result.out.isEmpty()) << result.out.toStdString();
      EXPECT_FALSE(QFileInfo::exists(crash_file()));
      EXPECT_EQ(engine_uids(), uids);
      EXPECT_EQ(engine_files(), files);
      if (!c.folder.isEmpty()) {
        EXPECT_EQ(folder_state(c.folder), before);
      }
    }
  }
  // Nothing half-made stands in the way of the right command.
  const RunResult right = bind("alice", "alice-password", url, folder("Alice"));
  // The last round left synchronization off, so this bind succeeds in that setting. The two
  // accounts are then bob and alice.
  EXPECT_EQ(right.exit_code, 0) << right.err.toStdString();
  EXPECT_EQ(engine_uids().size(), 2);
}

TEST_F(UserErrors, UnbindServerFindsTheAccountAndFreesItsFolder) {
  const QString url = server.baseUrl();
  QDir().mkpath(folder("Alice"));
  write_file(folder("Alice/keep.txt"), "the user's");
  // Recorded before the bind, as the reference for what the folder must look like once it is
  // freed.
  const FolderState fresh = folder_state(folder("Alice"));
  ASSERT_EQ(bind("alice", "alice-password", url, folder("Alice")).exit_code, 0);
  ASSERT_EQ(bind("bob", "bob-password", url, folder("Bob")).exit_code, 0);
  // Bound: marked as the account's and read-only.
  ASSERT_NE(folder_state(folder("Alice")), fresh);

  // Two accounts and nothing to tell them apart: the message lists them.
  const RunResult which = run({"unbind-server"});
  EXPECT_EQ(which.exit_code, 1);
  // Both accounts have to appear in the same single line.
  ASSERT_EQ(message_lines(which.err).size(), 1) << which.err.toStdString();
  EXPECT_TRUE(which.err.contains(QString("%1 (alice on %2)").arg(folder("Alice"), url)))
      << which.err.toStdString();
  EXPECT_TRUE(which.err.contains(QString("%1 (bob on %2)").arg(folder("Bob"), url)))
      << which.err.toStdString();
  const RunResult elsewhere = run({"unbind-server", "--local-folder", folder("Elsewhere")});
  EXPECT_EQ(elsewhere.exit_code, 1);
  EXPECT_TRUE(
      elsewhere.err.contains(QString("No account is bound to the folder %1").arg(folder("Elsewhere"))));
  // Neither refused command may have removed an account.
  EXPECT_EQ(engine_uids().size(), 2);

  // By user and server.
  const RunResult unbound = run({"unbind-server", "alice", url});
  EXPECT_EQ(unbound.exit_code, 0) << unbound.err.toStdString();
  EXPECT_EQ(unbound.out,
            QString("Unbound alice on %1 from %2 (its files are kept).\n").arg(url, folder("Alice")));
  EXPECT_EQ(engine_uids().size(), 1);
  // The attributes, the owner's write bit and the entries are checked one by one, so the mode need
  // not match the earlier one bit for bit.
  const FolderState freed = folder_state(folder("Alice"));
  EXPECT_TRUE(freed.attributes.isEmpty()) << freed;
  EXPECT_TRUE(freed.mode & S_IWUSR) << freed;
  EXPECT_EQ(freed.entries, fresh.entries);
  EXPECT_EQ(read_file(folder("Alice/keep.txt")), "the user's");

  // The only account left, without naming it; then its folder takes another account.
  const RunResult last = run({"unbind-server"});
  EXPECT_EQ(last.exit_code, 0) << last.err.toStdString();
  EXPECT_TRUE(last.out.startsWith(QString("Unbound bob on %1 from %2").arg(url, folder("Bob"))));
  EXPECT_TRUE(engine_uids().isEmpty());
  // bob goes into the folder that was alice's, which fails if any trace of her account still
  // claims it.
  const RunResult again = bind("bob", "bob-password", url, folder("Alice"));
  EXPECT_EQ(again.exit_code, 0) << again.err.toStdString();
}

TEST_F(UserErrors, AnInterruptWhileTheServerIsAwaitedBindsNothing) {
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  const QString silent_url = QString("http://127.0.0.1:%1/orvane/").arg(silent.serverPort());
  QProcess *process = start({"bind-server", "--password", "alice-password", "alice", silent_url,
                             "--local-folder", folder("Alice")});
  QString err;
  // The signal must wait for this message, which shows that the program has reached the wait for
  // the server. An earlier one would test the start-up instead.
  ASSERT_TRUE(wait_until(
      [&] {
        // Reading empties the process's buffer, so the pieces are collected here and the rest from
        // finish() is added later.
        err += QString::fromUtf8(process->readAllStandardError());
        return err.contains("Waiting for the server at");
      },
      30000))
      << err.toStdString();
  ::kill(pid_t(process->processId()), SIGINT);
  const RunResult result = finish(process);
  err += result.err;
  EXPECT_EQ(result.status, QProcess::NormalExit);
  // By shell convention 128 plus the signal number: SIGINT is 2, which gives 130.
  EXPECT_EQ(result.exit_code, 130) << err.toStdString();
  EXPECT_EQ(message_lines(err).value(1).toStdString(), "Interrupted: nothing was bound.")
      << err.toStdString();
  EXPECT_FALSE(QFileInfo::exists(crash_file()));
  EXPECT_TRUE(engine_uids().isEmpty());
  EXPECT_EQ(engine_files(), QStringList());
  EXPECT_FALSE(QFileInfo::exists(folder("Alice")));
}

// Runs otessal on a new terminal: `answer` is typed once `prompt` shows; everything the terminal
// showed, and the exit code.
std::pair<QString, int> run_on_terminal(const QString &program, const QStringList &arguments,
                                        const QString &home, const QString &prompt, const QString &answer) {
  // argv points into these byte arrays, so all of them are added before the first pointer is
  // taken; growing the vector later could move them.
  std::vector<QByteArray> args{QFile::encodeName(program)};
  for (const QString &argument : arguments)
    args.push_back(argument.toUtf8());
  std::vector<char *> argv;
  for (QByteArray &argument : args)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  const QByteArray home_value = QFile::encodeName(home);

  int terminal = -1;
  // The child gets the new terminal as its standard input, output and error, and the parent keeps
  // the other end in `terminal`.
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0)
    return {"forkpty failed", -1};
  if (pid == 0) {
    ::setenv("HOME", home_value.constData(), 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  QByteArray shown;
  bool answered = false;
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < 60000) {
    pollfd fd{terminal, POLLIN, 0};
    // The short wait brings the loop back to its time limit even when the program prints nothing.
    if (::poll(&fd, 1, 200) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(terminal, buffer, sizeof(buffer));
      if (n <= 0)
        break; // the program ended and closed the terminal
      shown.append(buffer, int(n));
    }
    // Searches everything shown so far, because the prompt may arrive split over several reads.
    // Typing before the prompt could put the answer on screen while echo is still on.
    if (!answered && shown.contains(prompt.toUtf8())) {
      const QByteArray typed = answer.toUtf8() + "\n";
      EXPECT_EQ(::write(terminal, typed.constData(), size_t(typed.size())), typed.size());
      answered = true;
    }
  }
  int status = 0;
  // A result of 0 means the child is still running, for instance after the time limit. It is
  // killed and then waited for, so that no zombie is left.
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(terminal);
  // A child ended by a signal gives -1, and 127 means the program could not be executed.
  return {QString::fromUtf8(shown), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST_F(UserErrors, WithoutPasswordOnATerminalItIsAskedWithoutEcho) {
  const QString url = server.baseUrl();
  const auto [shown, code] =
      run_on_terminal(executable(), {"bind-server", "alice", url, "--local-folder", folder("Alice")},
                      user_home(), QString("Password for alice on %1: ").arg(url), "alice-password");
  EXPECT_EQ(code, 0) << shown.toStdString();
  // A terminal sends echoed input back to the end read here, so the password would appear in this
  // text if echo were on.
  EXPECT_FALSE(shown.contains("alice-password")) << shown.toStdString();
  // The line end is left out because the terminal turns a newline into carriage return and
  // newline.
  EXPECT_TRUE(shown.contains(QString("Bound alice on %1 to %2.").arg(url, folder("Alice"))))
      << shown.toStdString();
  // The typed password was checked: the server handed out a token for it.
  int token_requests = 0;
  for (const auto &entry : server.requestLog())
    token_requests += entry.toObject().value("path").toString().contains("authentication/token") ? 1 : 0;
  EXPECT_EQ(token_requests, 1);
}

} // namespace
} // namespace ovtessal::testing
