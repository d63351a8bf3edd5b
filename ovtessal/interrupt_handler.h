// Graceful quit on the interrupt (Ctrl+C) and termination signals. The signal handler only
// writes the signal number into a pipe; a socket notifier on the main thread reads it,
// prints " ! Caught SIGINT (2), gracefully exiting Orvane Tessal" and asks the application
// to quit. Before an event loop is attached the signals keep their default effect, so a
// command that runs no loop still stops at once.
#pragma once

namespace ovtessal {

class InterruptHandler {
public:
  // Installs the handlers for SIGINT and SIGTERM (once per process).
  static void install();
  // Called once the Qt application object exists: from now on the signals quit its event
  // loop instead of ending the process.
  static void attach_to_application();
  // Back to the default effect (when the application object goes away).
  static void detach();
};

} // namespace ovtessal
