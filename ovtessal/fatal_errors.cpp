/*
 * Checks at start-up that the system and the install location are supported, and reports errors
 * that end the process. Each message tries the screen the interface registered, where there is
 * one, and falls back on the platform object's native message if that screen is absent or throws.
 * The registered screens, the platform override and the crash file path live in function-local
 * statics behind small accessors, changed only by the set_ functions. No lock guards them, so they
 * have to be set before another thread may report an error.
 */
#include "ovtessal/fatal_errors.h"

#include "ovtessal/core/constants.h"
#include "ovtessal/core/logging_config.h"
#include "ovtessal/core/options.h"
#include "ovtessal/health_check.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QOperatingSystemVersion>
#include <QProcess>
#include <QSaveFile>

#include <cstdio>

#if defined(Q_OS_WIN)
#include <windows.h>
#endif

namespace ovtessal {
namespace {

// Built on first use, like the three accessors below, so a setter called during another file's
// static initialization still finds a constructed object. Empty until the interface registers a
// screen.
FatalErrorScreen &screen() {
  static FatalErrorScreen value;
  return value;
}

WrongPlaceScreen &wrong_place_screen() {
  static WrongPlaceScreen value;
  return value;
}

QString &crash_file_override() {
  static QString value;
  return value;
}

std::shared_ptr<FatalErrorPlatform> &platform_override() {
  static std::shared_ptr<FatalErrorPlatform> value;
  return value;
}

// Adds the final newline itself and flushes at once, because the process may end right after the
// message.
void write_stderr(const QString &text) {
  const QByteArray bytes = text.toUtf8();
  std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

} // namespace

// Platforms

std::pair<int, int> FatalErrorPlatform::os_version() const {
  const QOperatingSystemVersion current = QOperatingSystemVersion::current();
  return {current.majorVersion(), current.minorVersion()};
}

void LinuxFatalErrorPlatform::show_native_error(const QString &, const QString &text) {
  // Linux has no native dialog to rely on here: standard error is where the user of a broken
  // installation looks.
  write_stderr(text);
}

void WindowsFatalErrorPlatform::show_native_error(const QString &title, const QString &text) {
#if defined(Q_OS_WIN)
  // QString holds UTF-16 and wchar_t is 16 bits wide on Windows, so the text passes without
  // conversion. The call blocks until the user closes the box.
  MessageBoxW(nullptr, reinterpret_cast<const wchar_t *>(text.utf16()),
              reinterpret_cast<const wchar_t *>(title.utf16()), MB_OK | MB_ICONSTOP);
#else
  (void)title;
  write_stderr(text);
#endif
}

MacFatalErrorPlatform::MacFatalErrorPlatform(Runner runner) : runner_(std::move(runner)) {
  // An empty runner means the real one. QProcess::execute waits for the program and returns a
  // negative code when it cannot start or crashes, which show_native_error treats like any other
  // failure.
  if (!runner_)
    runner_ = [](const QString &program, const QStringList &arguments) {
      return QProcess::execute(program, arguments);
    };
}

QString MacFatalErrorPlatform::bundle_path() const {
  // The executable is <bundle>/Contents/MacOS/<name>.
  return QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../..");
}

void MacFatalErrorPlatform::show_native_error(const QString &title, const QString &text) {
  // osascript returns once the dialog is closed. A non-zero code means the user may have seen
  // nothing, so the text goes to standard error instead.
  if (runner_("osascript", osascript_arguments(title, text)) != 0)
    write_stderr(text);
}

// A null pointer brings back the running platform. References obtained earlier from
// fatal_error_platform() may dangle after this call.
void set_fatal_error_platform(std::shared_ptr<FatalErrorPlatform> platform) {
  platform_override() = std::move(platform);
}

FatalErrorPlatform &fatal_error_platform() {
  if (platform_override())
    return *platform_override();
#if defined(Q_OS_WIN)
  static WindowsFatalErrorPlatform running;
#elif defined(Q_OS_MACOS)
  static MacFatalErrorPlatform running;
#else
  static LinuxFatalErrorPlatform running;
#endif
  return running;
}

QString applescript_string(const QString &text) {
  QString escaped = text;
  // Backslashes go first: done second, this step would double the ones added before the quotes.
  // For example, a"b\c becomes "a\"b\\c" with its outer quotes.
  escaped.replace('\\', "\\\\");
  escaped.replace('"', "\\\"");
  return '"' + escaped + '"';
}

QStringList osascript_arguments(const QString &title, const QString &text) {
  // The two-argument arg() fills both places in one pass, so a "%2" inside the error text is shown
  // as it is rather than replaced by the title.
  return {"-e",
          QString("display dialog %1 with title %2 buttons {\"OK\"} default button \"OK\" with icon stop")
              .arg(applescript_string(text), applescript_string(title))};
}

bool is_in_applications(const QString &bundle_path, const QString &user_home) {
  // Both sides are cleaned before the comparison, so a trailing slash or a ".." in the path does
  // not matter. The comparison is exact: a renamed bundle is refused even in the right folder.
  const QString bundle = QDir::cleanPath(bundle_path);
  const QString name = APP_NAME + ".app";
  return bundle == "/Applications/" + name || bundle == QDir::cleanPath(user_home + "/Applications/" + name);
}

QString wrong_place_text(const QString &bundle_path) {
  return QString(
             "You are running this app from %1. However, for all features to run normally, the application "
             "must be named '%2.app' and located in the /Applications directory.")
      .arg(bundle_path, APP_NAME);
}

void set_wrong_place_screen(WrongPlaceScreen value) {
  wrong_place_screen() = std::move(value);
}

QString os_version_error(const QString &os, int major, int minor) {
  // 10.12 is refused, while 10.13 and 11.0 pass: the minor number counts only when the major one
  // is 10.
  if (os == "macos" && (major < 10 || (major == 10 && minor < 13)))
    return QString("macOS 10.13 (High Sierra) or newer is required (your version is %1.%2).")
        .arg(major)
        .arg(minor);
  // Windows 8 reports itself as 6.2, so 6.1 is refused and 10.0 passes.
  if (os == "windows" && (major < 6 || (major == 6 && minor < 2)))
    return "Windows 8 or newer is required.";
  return QString();
}

bool check_os_version() {
  FatalErrorPlatform &platform = fatal_error_platform();
  const auto [major, minor] = platform.os_version();
  const QString error = os_version_error(platform.os(), major, minor);
  if (error.isEmpty())
    return true;
  platform.show_native_error(FATAL_ERROR_NATIVE_TITLE, error);
  return false;
}

bool check_executable_path() {
  FatalErrorPlatform &platform = fatal_error_platform();
  // Only a packaged macOS application has a bundle whose place matters; a run from the sources
  // passes.
  if (platform.os() != "macos" || !Options::is_frozen())
    return true;
  const QString bundle = platform.bundle_path();
  if (is_in_applications(bundle, QDir::homePath()))
    return true;
  // Kept as the details of the native message when no screen is registered; a screen that throws
  // replaces it with its own reason.
  QString failure = "The message box is not available in this build.";
  if (wrong_place_screen()) {
    try {
      wrong_place_screen()(bundle);
      // Showing the box does not make the place acceptable: the answer stays false so that the
      // caller stops the start-up.
      return false;
    } catch (const std::exception &exc) {
      failure = QString::fromUtf8(exc.what());
    }
  }
  platform.show_native_error(FATAL_ERROR_NATIVE_TITLE,
                             broken_installation_text(wrong_place_text(bundle), failure));
  return false;
}

void set_fatal_error_screen(FatalErrorScreen value) {
  screen() = std::move(value);
}

void set_crash_file_path(const QString &path) {
  crash_file_override() = path;
}

QString broken_installation_text(const QString &original_error, const QString &details) {
  return QString("Orvane Tessal cannot start, the entire installation is broken.\n\nOriginal "
                 "error:\n%1\n\nDetails:\n%2")
      .arg(original_error, details);
}

void show_critical_error(const QString &error, const QStringList &arguments) {
  // The marker is written before any screen is tried, so the error is kept even if showing it
  // fails or the process dies meanwhile.
  const QString path = crash_file_override().isEmpty() ? HealthCheck::default_path() : crash_file_override();
  // Any failure here is ignored: the message below matters more.
  if (QDir().mkpath(QFileInfo(path).absolutePath())) {
    // The trace is sent later with the crash metrics: masked like a log line, and readable by
    // the user only.
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
      // The permissions are narrowed on the temporary file before the text goes in. commit() then
      // renames it over the marker, so a failed write leaves the previous marker whole.
      file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
      file.write(mask_secrets(error).toUtf8());
      file.commit();
    }
  }

  QString failure;
  if (screen()) {
    try {
      screen()(error, arguments);
      // A screen that returns normally has shown the error; the native message below is only for
      // the other outcomes.
      return;
    } catch (const std::exception &exc) {
      failure = QString::fromUtf8(exc.what());
    } catch (...) {
      failure = "The fatal-error screen failed with an unknown error.";
    }
  } else {
    failure = "The fatal-error screen is not available in this build.";
  }
  fatal_error_platform().show_native_error(FATAL_ERROR_NATIVE_TITLE,
                                           broken_installation_text(error, failure));
}

} // namespace ovtessal
