/*
 * Writes stack traces from inside signal handlers, so the state they need sits in globals that
 * install() fills beforehand. The first crashing thread takes g_crashing and leads: it writes its
 * own trace, then signals the others one at a time and watches g_answered_tid for each reply. The
 * write helpers all send to g_fd, which therefore has to be open before the handlers are in place
 * and must outlast them.
 */
#include "ovtessal/crash_handler.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <atomic>
#include <csignal>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace ovtessal {
namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.crash_handler")

constexpr int fatal_signals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr int max_frames = 128;
constexpr long answer_wait_ms = 1000;

int g_fd = -1;
int g_dump_signal = 0;
std::atomic<bool> g_crashing{false};
// Id of the last thread that finished its trace, 0 while the leading thread waits for a reply.
std::atomic<long> g_answered_tid{0};
struct sigaction g_previous[std::size(fatal_signals)];
struct sigaction g_previous_dump;
bool g_installed = false;
// Room for the handler of a stack overflow in the installing (main) thread.
alignas(16) char g_alt_stack[64 * 1024];

void write_text(const char *text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    // write() may take only part of the text, so the rest is tried again. On an error the text is
    // dropped, as a handler has nowhere to report it.
    const ssize_t n = ::write(g_fd, text, left);
    if (n <= 0)
      return;
    text += n;
    left -= size_t(n);
  }
}

void write_number(long value) {
  char buffer[24];
  char *p = buffer + sizeof(buffer) - 1;
  *p = '\0';
  const bool negative = value < 0;
  // Negating as unsigned also covers the smallest long, whose positive value does not fit in a
  // long. For -42 the loop puts down 2, then 4, from the right, and the sign goes in front.
  unsigned long v = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do {
    *--p = char('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative)
    *--p = '-';
  write_text(p);
}

const char *signal_name(int sig) {
  switch (sig) {
  case SIGSEGV:
    return "Segmentation fault";
  case SIGABRT:
    return "Aborted";
  case SIGBUS:
    return "Bus error";
  case SIGFPE:
    return "Floating point exception";
  case SIGILL:
    return "Illegal instruction";
  default:
    return "Signal";
  }
}

long current_tid() {
  return static_cast<long>(::syscall(SYS_gettid));
}

void write_own_trace(const char *label) {
  void *frames[max_frames];
  const int count = ::backtrace(frames, max_frames);
  write_text("\nThread ");
  write_number(current_tid());
  write_text(label);
  write_text(" (most recent call first):\n");
  ::backtrace_symbols_fd(frames, count, g_fd);
}

void sleep_ms(long ms) {
  struct timespec ts {
    ms / 1000, (ms % 1000) * 1000000L
  };
  // An interrupted sleep goes on with the time left, which nanosleep puts back into ts.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void dump_handler(int, siginfo_t *, void *) {
  // Outside a crash nobody here asked for a trace, so the signal is ignored.
  if (!g_crashing.load())
    return;
  // The handler can interrupt code that is about to read errno, so the value is put back before
  // returning.
  const int saved_errno = errno;
  write_own_trace("");
  // Stored once the trace is complete, so the next thread is not asked while this one is still
  // writing within its time.
  g_answered_tid.store(current_tid());
  errno = saved_errno;
}

struct linux_dirent64 {
  unsigned long long d_ino;
  long long d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// The entries "." and ".." are not numbers and give 0, which the caller skips.
long parse_tid(const char *name) {
  long value = 0;
  if (*name == '\0')
    return 0;
  for (; *name; ++name) {
    if (*name < '0' || *name > '9')
      return 0;
    value = value * 10 + (*name - '0');
  }
  return value;
}

void dump_other_threads() {
  const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    write_text("\nThe other threads cannot be listed.\n");
    return;
  }
  const long self = current_tid();
  const long pid = static_cast<long>(::getpid());
  alignas(8) char buffer[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof(buffer));
    if (n <= 0)
      break;
    for (long offset = 0; offset < n;) {
      const auto *entry = reinterpret_cast<const linux_dirent64 *>(buffer + offset);
      // Advanced before the checks, so that each continue below moves on to the next entry.
      offset += entry->d_reclen;
      const long tid = parse_tid(entry->d_name);
      if (tid == 0 || tid == self)
        continue;
      // Cleared before the signal goes out; clearing it afterwards could wipe out a quick answer.
      g_answered_tid.store(0);
      if (::syscall(SYS_tgkill, pid, tid, g_dump_signal) != 0)
        continue;
      // Up to 1000 rounds of 1 ms, so a thread that blocks the signal costs about a second and
      // does not hold up the others for good.
      long waited = 0;
      while (g_answered_tid.load() != tid && waited < answer_wait_ms) {
        sleep_ms(1);
        ++waited;
      }
      if (g_answered_tid.load() != tid) {
        write_text("\nThread ");
        write_number(tid);
        write_text(" did not answer.\n");
      }
    }
  }
  ::close(dir);
}

void fatal_handler(int sig, siginfo_t *, void *) {
  if (g_crashing.exchange(true)) {
    // Another thread is already writing the traces and will end the process; this one
    // waits here so that its state stays as it was.
    for (;;)
      ::pause();
  }
  write_text("Fatal signal ");
  write_number(sig);
  write_text(" (");
  write_text(signal_name(sig));
  write_text(")\n");
  write_own_trace(" (crashed)");
  dump_other_threads();
  write_text("\n");
  ::fsync(g_fd);

  // Die with the same signal: the default disposition is back, and the signal, blocked
  // while this handler runs, is delivered when it returns (a fault re-occurs anyway).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}
} // namespace

QString CrashHandler::log_path_for_home(const QString &home) {
  return QDir(home).filePath("logs/segfault.log");
}

bool CrashHandler::install(const QString &log_path) {
  QDir().mkpath(QFileInfo(log_path).absolutePath());
  const int fd =
      ::open(QFile::encodeName(log_path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    qCWarning(lc).noquote()
        << QString("Cannot open the crash log '%1': %2").arg(log_path, std::strerror(errno));
    return false;
  }
  qCInfo(lc).noquote() << QString("Enabling faulthandler in '%1'").arg(log_path);
  // The new descriptor is in g_fd before the old one is closed, so a crash in between never writes
  // to a closed file.
  const int old_fd = g_fd;
  g_fd = fd;
  if (old_fd >= 0)
    ::close(old_fd);
  write_text("\n\n\n>>> ");
  write_text(QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss.zzz").toUtf8().constData());
  write_text("\n");

  // The handlers go in once. A second round would save our own handlers as the previous ones, and
  // uninstall() could no longer bring back the real ones.
  if (g_installed)
    return true;

  // Load the unwinder now: its first use may allocate, which a signal handler must not do.
  void *warm_up[4];
  ::backtrace(warm_up, 4);

  stack_t alt{};
  alt.ss_sp = g_alt_stack;
  alt.ss_size = sizeof(g_alt_stack);
  ::sigaltstack(&alt, nullptr);

  // Set at run time because the C library works out SIGRTMIN when the program runs.
  g_dump_signal = SIGRTMIN + 4;
  struct sigaction dump {};
  dump.sa_sigaction = dump_handler;
  dump.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&dump.sa_mask);
  ::sigaction(g_dump_signal, &dump, &g_previous_dump);

  struct sigaction fatal {};
  fatal.sa_sigaction = fatal_handler;
  fatal.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&fatal.sa_mask);
  for (size_t i = 0; i < std::size(fatal_signals); ++i)
    ::sigaction(fatal_signals[i], &fatal, &g_previous[i]);
  g_installed = true;
  return true;
}

void CrashHandler::uninstall() {
  // The old handlers come back before the file is closed, so that none of ours is left in place
  // without a file to write to.
  if (g_installed) {
    for (size_t i = 0; i < std::size(fatal_signals); ++i)
      ::sigaction(fatal_signals[i], &g_previous[i], nullptr);
    ::sigaction(g_dump_signal, &g_previous_dump, nullptr);
    g_installed = false;
  }
  if (g_fd >= 0) {
    ::close(g_fd);
    g_fd = -1;
  }
}

} // namespace ovtessal
