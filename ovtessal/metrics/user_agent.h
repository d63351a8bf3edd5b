// The application's identity strings sent with every HTTP request: the OS description and the
// user agent.
#pragma once

#include <QString>

namespace ovtessal {

// Name and versions of the running operating system.
struct OsDetails {
  QString name;               // "macOS", "Windows", or the Linux distribution's name
  QString version;            // the full version
  QString simplified_version; // the first two dot-separated parts of the full version
};

// Builds the details from what the platform reports. `platform` is "macos", "windows" or
// anything else for Linux; a macOS version gets ".0" appended unless it has three parts.
OsDetails make_os_details(const QString &platform, const QString &name, const QString &version);

// The details of the running system, computed once.
const OsDetails &os_details();

// "<name> <version>", with the simplified version unless `full`: "macOS 10.15", "Windows 10.0".
QString current_os(bool full = false);

// "<application name with '-' for spaces>/<version> (<current_os()>)", computed once per run.
QString user_agent();

// The same from explicit parts (for the tests and the one-time computation).
QString make_user_agent(const QString &app_name, const QString &version, const QString &os);

} // namespace ovtessal
