/*
 * Carries SIGINT and SIGTERM from the signal handler to the event loop through a pipe. g_attached
 * decides what the handler does: while false, the signal ends the process; once true, its number
 * is written to the pipe, and on_readable() turns it into a quit. install() must come first, since
 * the other calls rely on its pipe.
 */
#include "ovtessal/interrupt_handler.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QPointer>
#include <QSocketNotifier>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace ovtessal {
namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.interrupt_handler")

int g_pipe[2] = {-1, -1};
// Read inside the signal handler, hence an atomic and not a plain bool.
std::atomic<bool> g_attached{false};
QPointer<QSocketNotifier> g_notifier;

// Runs in signal context, where only async-signal-safe calls such as sigaction(), raise() and
// write() are allowed: no logging, no allocation, no Qt.
void on_signal(int sig) {
  if (!g_attached.load()) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
    // The raised signal is blocked while its own handler runs, so it is delivered with the default
    // action once this returns.
    return;
  }
  // The interrupted code may be about to read errno, which write() can change.
  const int saved_errno = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved_errno;
}

const char *name_of(int sig) {
  return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "signal";
}

void on_readable() {
  unsigned char byte = 0;
  // Empties the pipe. The read end is non-blocking, so the loop ends when no byte is left instead
  // of hanging the main thread.
  while (::read(g_pipe[0], &byte, 1) == 1) {
    std::printf("\r ! Caught %s (%d), gracefully exiting Orvane Tessal\n", name_of(byte), int(byte));
    std::fflush(stdout);
    qCInfo(lc).noquote() << QString("Caught %1, quitting").arg(name_of(byte));
    QCoreApplication::quit();
  }
}
} // namespace

void InterruptHandler::install() {
  if (g_pipe[0] >= 0)
    return;
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    qCWarning(lc).noquote() << "Cannot create the signal pipe: interrupts end the process at once";
    return;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

void InterruptHandler::queue_signals() {
  if (g_pipe[0] >= 0)
    g_attached.store(true);
}

void InterruptHandler::attach_to_application() {
  if (g_pipe[0] < 0 || !QCoreApplication::instance())
    return;
  if (!g_notifier) {
    // Bytes written since queue_signals() are still in the pipe, so the notifier fires for them as
    // soon as the event loop runs. The application is its parent and deletes it if detach() has
    // not.
    g_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(g_notifier, &QSocketNotifier::activated, [] { on_readable(); });
  }
  g_attached.store(true);
}

void InterruptHandler::detach() {
  g_attached.store(false);
  // The QPointer becomes null with the deletion, so a later attach_to_application() makes a new
  // notifier; deleting a null one does nothing.
  delete g_notifier;
}

} // namespace ovtessal
