/*
 * Runs desktop tools, either as real processes or as entries recorded in memory. A real run finds
 * the program, opens pipes, spawns the child, exchanges data in a poll loop, then reaps the child
 * and turns its status into a result. The loop and the reaping share one clock, so time spent on
 * output is no longer there for the exit. Failures to start raise OSError, while a tool's own
 * failure comes back as an exit code.
 */
#include "ovtessal/osi/command_runner.h"

#include "ovtessal/core/exceptions.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace ovtessal {

QString ToolResult::reason() const {
  // Trimming first skips leading blank lines, and value(0) needs no check for empty text. Errors
  // of "\nno display\nusage" give "no display"; empty errors with code 3 give "exit code 3".
  const QString said = QString::fromLocal8Bit(errors).trimmed().split('\n').value(0);
  return said.isEmpty() ? QString("exit code %1").arg(exit_code) : said;
}

namespace {
QString located(const QString &program) {
  const QString path = QStandardPaths::findExecutable(program);
  if (path.isEmpty())
    throw OSError(QString("The program %1 is not installed").arg(program));
  return path;
}
} // namespace

namespace {
// Runs with the thread's SIGPIPE held back: a tool that ends before reading all its input must
// not end this process.
class PipeSignalHold {
public:
  PipeSignalHold() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &previous_);
  }
  // A write to a closed pipe leaves SIGPIPE pending while it is blocked. It must be consumed here,
  // with a zero timeout so as not to wait, or restoring the old mask would deliver it.
  ~PipeSignalHold() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const timespec none{0, 0};
    while (sigtimedwait(&pipe, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

private:
  sigset_t previous_;
};

void close_fd(int &fd) {
  if (fd >= 0)
    ::close(fd);
  fd = -1;
}
} // namespace

// Spawned without copying this process's memory map (no fork), so that a tool run costs the
// other threads nothing; the pipes are read and written as they become ready, until the deadline.
ToolResult ProcessCommandRunner::run(const QString &program, const QStringList &arguments,
                                     const std::optional<QByteArray> &input, bool keep_output) {
  const QByteArray path = QFile::encodeName(located(program));
  std::vector<QByteArray> words{path};
  for (const QString &argument : arguments)
    words.push_back(argument.toLocal8Bit());
  std::vector<char *> argv;
  for (QByteArray &word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  // The error code arrives as an argument, so errno is read before the closes can change it. Ends
  // not opened are -1 and skipped.
  const auto fail = [&](const QString &what, int code) {
    for (int *fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]})
      close_fd(*fd);
    throw OSError(QString("Cannot start %1: %2").arg(program, what), code);
  };
  // Close-on-exec keeps these ends out of other children started meanwhile; the copies that dup2
  // makes in the child do not carry the flag.
  if ((input && ::pipe2(in, O_CLOEXEC) != 0) ||
      (keep_output && (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)))
    fail("no pipe", errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input)
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (keep_output) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // A child inherits its parent's blocked and ignored signals; the mask is emptied and these five
  // get their default action, so that the tool reacts to them as usual.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD, SIGHUP})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The child has its own copies. Were the write ends left open here, the reads below would not
  // see end of file.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  if (spawned != 0)
    fail(QString::fromLocal8Bit(std::strerror(spawned)), spawned);

  const PipeSignalHold hold;
  ToolResult result;
  qsizetype written = 0;
  if (input && input->isEmpty())
    close_fd(in[1]);
  QElapsedTimer waited;
  waited.start();
  while (in[1] >= 0 || out[0] >= 0 || err[0] >= 0) {
    const qint64 left = deadline_ms_ - waited.elapsed();
    if (left <= 0)
      break;
    std::vector<pollfd> watched;
    for (int fd : {in[1], out[0], err[0]})
      if (fd >= 0)
        watched.push_back({fd, static_cast<short>(fd == in[1] ? POLLOUT : POLLIN), 0});
    if (::poll(watched.data(), watched.size(), static_cast<int>(std::min<qint64>(left, 100))) < 0 &&
        errno != EINTR)
      break;
    for (const pollfd &one : watched) {
      if (!one.revents)
        continue;
      if (one.fd == in[1]) {
        const ssize_t n = ::write(in[1], input->constData() + written, size_t(input->size() - written));
        if (n > 0)
          written += n;
        // A failed write, such as to a tool that has closed its input, only ends the feeding; its
        // output is still collected.
        if (n < 0 || written == input->size())
          close_fd(in[1]);
      } else {
        char buffer[65536];
        const ssize_t n = ::read(one.fd, buffer, sizeof(buffer));
        if (n > 0)
          (one.fd == out[0] ? result.output : result.errors).append(buffer, int(n));
        else
          close_fd(one.fd == out[0] ? out[0] : err[0]);
      }
    }
  }
  int status = 0;
  pid_t ended = 0;
  // The status is asked for at least once even past the deadline, so a tool that has exited while
  // a background process kept its pipes open still yields its result.
  while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && waited.elapsed() < deadline_ms_)
    ::usleep(2000);
  for (int *fd : {&in[1], &out[0], &err[0]})
    close_fd(*fd);
  // Until it is reaped the pid cannot be reused, so the kill reaches no other process; the
  // blocking wait then leaves no zombie.
  if (ended == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    throw OSError(QString("%1 did not end within %2 ms").arg(program).arg(deadline_ms_));
  }
  // A tool ended by a signal has no exit code and gets -1, so ok() is false.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

void ProcessCommandRunner::start(const QString &program, const QStringList &arguments) {
  QProcess process;
  process.setProgram(located(program));
  process.setArguments(arguments);
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  if (!process.startDetached())
    throw OSError(QString("Cannot start %1").arg(program));
}

// A missing program raises before anything is recorded; a failing one is recorded and returns code
// 1. start() adds to calls alone: after one start and one run, calls has two entries and inputs
// one.
ToolResult MemoryCommandRunner::run(const QString &program, const QStringList &arguments,
                                    const std::optional<QByteArray> &input, bool keep_output) {
  if (missing.contains(program))
    throw OSError(QString("The program %1 is not installed").arg(program));
  calls.append(QStringList{program} + arguments);
  inputs.append(input.value_or(QByteArray()));
  ToolResult result;
  result.exit_code = failing.contains(program) ? 1 : 0;
  if (keep_output)
    result.output = outputs.value(program);
  return result;
}

// Unlike in run(), a failing program raises here and leaves no entry.
void MemoryCommandRunner::start(const QString &program, const QStringList &arguments) {
  if (missing.contains(program) || failing.contains(program))
    throw OSError(QString("Cannot start %1").arg(program));
  calls.append(QStringList{program} + arguments);
}

} // namespace ovtessal
