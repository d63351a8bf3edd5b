// Graceful quit on the interrupt (Ctrl+C) and termination signals. The signal handler only
// writes the signal number into a pipe; a socket notifier on the main thread reads it,
// prints " ! Caught SIGINT (2), gracefully exiting Orvane Tessal" and asks the application
// to quit. Until the launch of an application queues them, the signals keep their default
// effect, so a command that runs no event loop still stops at once.
#pragma once

namespace ovtessal {

class InterruptHandler {
public:
  // Installs the handlers for SIGINT and SIGTERM (once per process).
  static void install();
  // From now on the signals are kept for the application's event loop instead of ending
  // the process (called when a launch begins, before the application object exists).
  static void queue_signals();
  // Called by each application object once it exists: the kept signals and later ones
  // quit its event loop.
  static void attach_to_application();
  // Back to the default effect (when the application object goes away).
  static void detach();
};

} // namespace ovtessal
