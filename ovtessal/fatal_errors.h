// The start-up checks and the fatal-error path: an error that ends the process is written to
// the crash marker file and shown on the fatal-error screen, or, when that screen cannot be
// shown, as a plain native message (standard error on Linux).
#pragma once

#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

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

// What the start-up checks and the last-resort message need of the platform: the running one's
// unless set_fatal_error_platform gave another (the tests' own).
class FatalErrorPlatform {
public:
  virtual ~FatalErrorPlatform() = default;
  // "macos", "windows" or "linux".
  virtual QString os() const = 0;
  // Major and minor version of the operating system.
  virtual std::pair<int, int> os_version() const;
  // macOS: the running application bundle ("/Applications/Orvane Tessal.app").
  virtual QString bundle_path() const { return QString(); }
  // A message without any interface of ours: a message box with the stop icon and an OK button
  // on Windows, a dialog of the system's scripting tool on macOS, standard error on Linux.
  virtual void show_native_error(const QString &title, const QString &text) = 0;
};

class LinuxFatalErrorPlatform : public FatalErrorPlatform {
public:
  QString os() const override { return QStringLiteral("linux"); }
  void show_native_error(const QString &title, const QString &text) override;
};

class WindowsFatalErrorPlatform : public FatalErrorPlatform {
public:
  QString os() const override { return QStringLiteral("windows"); }
  void show_native_error(const QString &title, const QString &text) override;
};

class MacFatalErrorPlatform : public FatalErrorPlatform {
public:
  // Runs a program with its arguments (no shell) and returns its exit code.
  using Runner = std::function<int(const QString &program, const QStringList &arguments)>;
  explicit MacFatalErrorPlatform(Runner runner = {});
  QString os() const override { return QStringLiteral("macos"); }
  QString bundle_path() const override;
  void show_native_error(const QString &title, const QString &text) override;

private:
  Runner runner_;
};

void set_fatal_error_platform(std::shared_ptr<FatalErrorPlatform> platform);
FatalErrorPlatform &fatal_error_platform();

// The title of the native messages.
inline const QString FATAL_ERROR_NATIVE_TITLE = QStringLiteral("Orvane Tessal Fatal Error");

// A text as a string of the macOS scripting language: in double quotes, backslashes and double
// quotes escaped.
QString applescript_string(const QString &text);
// The arguments of "osascript" showing `text` in a dialog titled `title`, one "OK" button and the
// stop icon.
QStringList osascript_arguments(const QString &title, const QString &text);

// Whether a macOS bundle is "Orvane Tessal.app" in "/Applications" or in the user's own.
bool is_in_applications(const QString &bundle_path, const QString &user_home);
// The wrong-place explanation given when the message box cannot be shown.
QString wrong_place_text(const QString &bundle_path);
// The wrong-place message box, registered by the interface. It throws when it cannot be shown.
using WrongPlaceScreen = std::function<void(const QString &bundle_path)>;
void set_wrong_place_screen(WrongPlaceScreen screen);

// The message refusing an operating system that is too old, or "" when it is supported.
// `os` is "macos" or "windows" (other systems are always supported).
QString os_version_error(const QString &os, int major, int minor);

// False, after a native error message, on an unsupported operating system.
bool check_os_version();
// macOS packaged builds only: whether the application bundle is in an Applications folder; when
// not, the wrong-place message is shown and the entry point exits with 1.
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
