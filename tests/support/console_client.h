// The real `otessal` executable for end-to-end tests: a temporary user home with the application
// home inside it (synchronization switched on in its config.ini), one-shot commands such as
// bind-server, and the long-running console mode, stopped with an interrupt as a user would.
#pragma once

#include "tests/support/tied_process.h"
#include "tests/support/wait_until.h"

#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>

namespace ovtessal::test_support {

class DevServerHarness;

class ConsoleClient {
public:
  struct Result {
    int exit_code = -1;
    QString output; // stdout and stderr together
  };

  // extra_config: further lines of the [test] section of the application's config.ini.
  explicit ConsoleClient(const QString &extra_config = {});
  ~ConsoleClient();
  ConsoleClient(const ConsoleClient &) = delete;
  ConsoleClient &operator=(const ConsoleClient &) = delete;

  QString userHome() const { return user_home_; }
  QString appHome() const { return app_home_; }
  // The default local folder of an account bound by bindServer.
  QString localFolder() const;
  QProcessEnvironment &environment() { return env_; }

  // Runs a command to its end (timeout in ms); the exit code is -1 when it did not end in time.
  Result run(const QStringList &arguments, int timeout_ms = 60000);
  // bind-server with a password and the default local folder; the command's result.
  Result bindServer(const DevServerHarness &server, const QString &user, const QString &password,
                    const QStringList &extra_arguments = {});

  // Starts `otessal console` (with the given extra arguments) in the background.
  void startConsole(const QStringList &extra_arguments = {});
  bool consoleRunning() const;
  // The console's process id while it runs (for a test that kills it as a crash would).
  qint64 consolePid() const;
  // Interrupts the console (SIGINT) and waits for its end; true when it ended normally with 0.
  bool stopConsole(int timeout_ms = 30000);
  // Waits until the console ends by itself (--sync-and-quit); false when it did not in time.
  bool waitConsoleEnd(int timeout_ms);
  // The exit code of a console that ended normally, else -1.
  int consoleExitCode() const;
  // What the console printed so far (standard output and standard error, in a file).
  QString consoleOutput();
  QString consoleOutputPath() const;

  // The end of the application's log file, for failure messages.
  std::string logTail(int bytes = 6000) const;

private:
  void prepare(QProcess &process, const QStringList &arguments);

  QTemporaryDir tmp_;
  QString user_home_;
  QString app_home_;
  QProcessEnvironment env_;
  TiedProcess console_;
  QByteArray console_output_;
};

// Writes the client configuration that the development server hands out (the engines start only
// once the server answered a non-empty one); delay is the remote polling interval in seconds.
void write_client_configuration(const DevServerHarness &server, int delay_seconds = 1,
                                const QJsonObject &extra = {});

} // namespace ovtessal::test_support
