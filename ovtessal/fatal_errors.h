// The start-up checks and the fatal-error path: an error that ends the process is written to
// the crash marker file and shown on the fatal-error screen, or, when that screen cannot be
// shown, as a plain native message (standard error on Linux).
#pragma once

#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <string>

namespace ovtessal {

// A request to end the process with an exit code (a malformed command line, --help, a fatal
// configuration error). A non-zero code goes through the fatal-error path.
class ExitRequest : public std::exception {
public:
  explicit ExitRequest(int code, const QString &message = QString())
      : code_(code), message_(message), what_(message.toStdString()) {}
  int code() const { return code_; }
  QString message() const { return message_; }
  const char *what() const noexcept override { return what_.c_str(); }

private:
  int code_;
  QString message_;
  std::string what_;
};

// The message refusing an operating system that is too old, or "" when it is supported.
// `os` is "macos" or "windows" (other systems are always supported).
QString os_version_error(const QString &os, int major, int minor);

// False, after a native error message, on an unsupported operating system.
bool check_os_version();
// macOS packaged builds only: whether the application bundle is in an Applications folder.
bool check_executable_path();

// The graphical fatal-error screen, registered by the interface once it exists. It throws
// when it cannot be shown.
using FatalErrorScreen = std::function<void(const QString &error, const QStringList &arguments)>;
void set_fatal_error_screen(FatalErrorScreen screen);

// The text shown when the fatal-error screen itself fails.
QString broken_installation_text(const QString &original_error, const QString &details);

// Remembers the error in the crash marker file, then shows it. Never throws.
void show_critical_error(const QString &error, const QStringList &arguments);

// Where show_critical_error() writes the error; ~/.orvane-tessal/crash.state by default.
void set_crash_file_path(const QString &path);

} // namespace ovtessal
