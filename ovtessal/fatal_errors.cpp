#include "ovtessal/fatal_errors.h"

#include "ovtessal/core/logging_config.h"
#include "ovtessal/health_check.h"

#include <QDir>
#include <QFileInfo>
#include <QOperatingSystemVersion>
#include <QSaveFile>

#include <cstdio>

namespace ovtessal {
namespace {

FatalErrorScreen &screen() {
  static FatalErrorScreen value;
  return value;
}

QString &crash_file_override() {
  static QString value;
  return value;
}

void show_native(const QString &text) {
  // Linux has no native dialog to rely on here: standard error is where the user of a
  // broken installation looks.
  const QByteArray bytes = text.toUtf8();
  std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

} // namespace

QString os_version_error(const QString &os, int major, int minor) {
  if (os == "macos" && (major < 10 || (major == 10 && minor < 13)))
    return QString("macOS 10.13 (High Sierra) or newer is required (your version is %1.%2).")
        .arg(major)
        .arg(minor);
  if (os == "windows" && (major < 6 || (major == 6 && minor < 2)))
    return "Windows 8 or newer is required.";
  return QString();
}

bool check_os_version() {
  const QOperatingSystemVersion current = QOperatingSystemVersion::current();
  QString os;
  if (current.type() == QOperatingSystemVersion::MacOS)
    os = "macos";
  else if (current.type() == QOperatingSystemVersion::Windows)
    os = "windows";
  const QString error = os_version_error(os, current.majorVersion(), current.minorVersion());
  if (error.isEmpty())
    return true;
  show_native(error);
  return false;
}

bool check_executable_path() {
  return true;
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
  const QString path = crash_file_override().isEmpty() ? HealthCheck::default_path() : crash_file_override();
  // Any failure here is ignored: the message below matters more.
  if (QDir().mkpath(QFileInfo(path).absolutePath())) {
    // The trace is sent later with the crash metrics: masked like a log line, and readable by
    // the user only.
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
      file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
      file.write(mask_secrets(error).toUtf8());
      file.commit();
    }
  }

  QString failure;
  if (screen()) {
    try {
      screen()(error, arguments);
      return;
    } catch (const std::exception &exc) {
      failure = QString::fromUtf8(exc.what());
    } catch (...) {
      failure = "The fatal-error screen failed with an unknown error.";
    }
  } else {
    failure = "The fatal-error screen is not available in this build.";
  }
  show_native(broken_installation_text(error, failure));
}

} // namespace ovtessal
