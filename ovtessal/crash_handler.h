// Native crash handler: on a fatal signal (segmentation fault, abort, bus error, floating
// point error, illegal instruction) the stack traces of every thread of the process are
// appended to a log file before the process dies with the same signal.
//
// The crashing thread writes its own trace, then walks /proc/self/task and asks each other
// thread in turn, with a real-time signal, to write its own trace; it waits for each answer
// for a bounded time. Everything done inside the handlers is async-signal-safe: raw
// write(2), getdents64(2), tgkill(2), nanosleep(2), and backtrace(3) (loaded once at install
// so that it never allocates in a handler).
#pragma once

#include <QString>

namespace ovtessal {

class CrashHandler {
public:
  // Opens the file for appending, writes the separator line with the current local date and
  // time, and installs the handlers. Returns false (and logs why) when the file cannot be
  // opened. Installing again switches to the new file.
  static bool install(const QString &log_path);
  // Restores the previous dispositions and closes the file.
  static void uninstall();
  // The segfault.log path below a home folder.
  static QString log_path_for_home(const QString &home);
};

} // namespace ovtessal
