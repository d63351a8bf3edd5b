/*
 * Works out the operating system's name and version once per process and builds the user agent
 * from them. The platform is chosen at compile time: macOS and Windows ask QSysInfo, the remaining
 * case reads the os-release file and turns to QSysInfo for a value it lacks. make_os_details then
 * normalises the raw values, and the string functions read the cached result.
 */
#include "ovtessal/metrics/user_agent.h"

#include "ovtessal/core/constants.h"

#include <QFile>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTextStream>

namespace ovtessal {

namespace {

// "22.04.3" gives "22.04"; a version with a single part, such as "12", comes back unchanged.
QString first_two_parts(const QString &version) {
  const QStringList parts = version.split('.');
  return parts.mid(0, 2).join('.');
}

// NAME and VERSION_ID of the os-release file, unquoted.
std::pair<QString, QString> read_os_release() {
  QString name;
  QString version;
  for (const char *path : {"/etc/os-release", "/usr/lib/os-release"}) {
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
      continue;
    }
    QTextStream stream(&file);
    while (!stream.atEnd()) {
      const QString line = stream.readLine().trimmed();
      const int eq = line.indexOf('=');
      // Passes over blank lines, lines without '=' and lines with nothing before it.
      if (eq <= 0) {
        continue;
      }
      const QString key = line.left(eq);
      QString value = line.mid(eq + 1);
      // Both ends must carry the same quote character, and the size check keeps a lone quote from
      // counting as a pair.
      if (value.size() >= 2 && (value.startsWith('"') || value.startsWith('\'')) &&
          value.endsWith(value[0])) {
        value = value.mid(1, value.size() - 2);
      }
      if (key == QLatin1String("NAME")) {
        name = value;
      } else if (key == QLatin1String("VERSION_ID")) {
        version = value;
      }
    }
    // The first file that opens settles the result, even when it lacks a key; the caller fills the
    // gaps.
    break;
  }
  return {name, version};
}

} // namespace

OsDetails make_os_details(const QString &platform, const QString &name, const QString &version) {
  OsDetails details;
  if (platform == QLatin1String("macos")) {
    details.name = QStringLiteral("macOS");
    static const QRegularExpression three_parts(QStringLiteral("^\\d{2}\\.\\d{1,2}\\.\\d{1,2}$"));
    // "13.6" becomes "13.6.0" and "10.15.7" stays; a bare "14" becomes "14.0", which gives the
    // simplified version its second part.
    details.version = three_parts.match(version).hasMatch() ? version : version + QStringLiteral(".0");
  } else if (platform == QLatin1String("windows")) {
    details.name = QStringLiteral("Windows");
    details.version = version;
  } else {
    details.name = name;
    details.version = version;
  }
  details.simplified_version = first_two_parts(details.version);
  return details;
}

const OsDetails &os_details() {
  // A function-local static: the first caller computes it and concurrent callers wait for that
  // result.
  static const OsDetails details = [] {
    if constexpr (MAC) {
      return make_os_details(QStringLiteral("macos"), QString(), QSysInfo::productVersion());
    } else if constexpr (WINDOWS) {
      return make_os_details(QStringLiteral("windows"), QString(), QSysInfo::kernelVersion());
    } else {
      auto [name, version] = read_os_release();
      if (name.isEmpty()) {
        name = QSysInfo::productType();
      }
      if (version.isEmpty()) {
        version = QSysInfo::productVersion();
      }
      return make_os_details(QStringLiteral("linux"), name, version);
    }
  }();
  return details;
}

QString current_os(bool full) {
  const OsDetails &details = os_details();
  return QStringLiteral("%1 %2").arg(details.name, full ? details.version : details.simplified_version);
}

QString make_user_agent(const QString &app_name, const QString &version, const QString &os) {
  QString name = app_name;
  name.replace(' ', '-');
  return QStringLiteral("%1/%2 (%3)").arg(name, version, os);
}

QString user_agent() {
  static const QString agent = make_user_agent(APP_NAME, QStringLiteral(OVTESSAL_VERSION), current_os());
  return agent;
}

} // namespace ovtessal
