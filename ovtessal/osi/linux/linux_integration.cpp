/*
 * Reaches the desktop by one of two routes, chosen on each call by whether a QGuiApplication is
 * running: Qt's own services if so, otherwise external command-line tools. URL, file and clipboard
 * calls share that choice. Start at login ignores it and keeps its whole state in one desktop
 * entry file, whose path the query, register and unregister calls all take from the same function.
 * Failures surface as exceptions, not return values.
 */
#include "ovtessal/osi/linux/linux_integration.h"

#include "ovtessal/constants.h"
#include "ovtessal/exceptions.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.osi.linux")

bool has_gui() {
  // The cast also gives null when no application object exists yet, so that case counts as having
  // no GUI.
  return qobject_cast<QGuiApplication *>(QCoreApplication::instance()) != nullptr;
}

// Runs a desktop tool detached from this process (argument list, no shell).
void start_tool(const QString &program, const QStringList &arguments) {
  if (QStandardPaths::findExecutable(program).isEmpty())
    throw OSError(QString("The program %1 is not installed").arg(program));
  // Success here means only that the tool was launched; its later exit code is not seen.
  if (!QProcess::startDetached(program, arguments))
    throw OSError(QString("Cannot start %1").arg(program));
}

} // namespace

void LinuxIntegration::open_url(const QString &url) {
  const QUrl parsed(url, QUrl::StrictMode);
  // A relative reference such as "example.org/x" parses as valid but has no scheme, so it needs
  // the second test to be rejected.
  if (!parsed.isValid() || parsed.scheme().isEmpty())
    throw ValueError(QString("Invalid URL %1").arg(url));
  if (has_gui()) {
    if (!QDesktopServices::openUrl(parsed))
      throw OSError(QString("Cannot open %1").arg(url));
    return;
  }
  start_tool("xdg-open", {parsed.toString(QUrl::FullyEncoded)});
}

void LinuxIntegration::open_local_file(const QString &path, bool select) {
  // With select, the containing folder is opened instead: "/home/u/a.txt" becomes "/home/u".
  const QString target = select ? QFileInfo(path).absolutePath() : path;
  if (has_gui()) {
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(target)))
      throw OSError(QString("Cannot open %1").arg(target));
    return;
  }
  start_tool("xdg-open", {QUrl::fromLocalFile(target).toString(QUrl::FullyEncoded)});
}

void LinuxIntegration::cb_set(const QString &text) {
  if (has_gui()) {
    QGuiApplication::clipboard()->setText(text);
    return;
  }
  if (QStandardPaths::findExecutable("xclip").isEmpty())
    throw OSError("No clipboard: xclip is not installed and no graphical application runs");
  QProcess xclip;
  // xclip keeps serving the selection from its own background process.
  xclip.start("xclip", {"-selection", "clipboard", "-in"});
  if (!xclip.waitForStarted(5000))
    throw OSError("Cannot start xclip");
  xclip.write(text.toUtf8());
  // Closing the channel signals end of input; without it xclip would keep waiting for more text
  // and the wait below would time out.
  xclip.closeWriteChannel();
  if (!xclip.waitForFinished(10000) || xclip.exitCode() != 0)
    throw OSError(QString("xclip failed: %1").arg(QString::fromUtf8(xclip.readAllStandardError()).trimmed()));
}

QString LinuxIntegration::cb_get() {
  if (has_gui())
    return QGuiApplication::clipboard()->text();
  if (QStandardPaths::findExecutable("xclip").isEmpty())
    throw OSError("No clipboard: xclip is not installed and no graphical application runs");
  QProcess xclip;
  xclip.start("xclip", {"-selection", "clipboard", "-out"});
  // This wait also returns false when the program failed to start, so no separate start check is
  // needed.
  if (!xclip.waitForFinished(10000) || xclip.exitCode() != 0)
    throw OSError("xclip failed");
  return QString::fromUtf8(xclip.readAllStandardOutput());
}

QString LinuxIntegration::autostart_file() {
  QString config = QProcessEnvironment::systemEnvironment().value("XDG_CONFIG_HOME");
  // An empty variable is treated like an unset one.
  if (config.isEmpty())
    config = QDir::home().filePath(".config");
  return QDir(config).filePath("autostart/" + BUNDLE_IDENTIFIER + ".desktop");
}

bool LinuxIntegration::is_registered_for_startup() {
  return QFileInfo(autostart_file()).isFile();
}

void LinuxIntegration::register_startup() {
  const QString file = autostart_file();
  // Must come before the save, since QSaveFile does not create missing folders; mkpath also
  // succeeds when the folder already exists.
  if (!QDir().mkpath(QFileInfo(file).absolutePath()))
    throw OSError(QString("Cannot create %1").arg(QFileInfo(file).absolutePath()));
  // Inside an AppImage the application path lies in a temporary mount that vanishes on exit, so
  // the image's own path is preferred.
  QString executable = QProcessEnvironment::systemEnvironment().value("APPIMAGE");
  if (executable.isEmpty())
    executable = QCoreApplication::applicationFilePath();
  QSaveFile out(file);
  if (!out.open(QIODevice::WriteOnly))
    throw OSError(QString("Cannot write %1").arg(file));
  // Exec quoting rules of desktop entries: the path in double quotes, with \ " ` $ escaped.
  QString quoted = executable;
  // Backslash must go first, or those added for the other characters would be doubled: a$b becomes
  // a\$b, not a\\$b.
  for (const char *c : {"\\", "\"", "`", "$"})
    quoted.replace(c, QString("\\") + c);
  const QString entry = QString("[Desktop Entry]\nType=Application\nName=%1\nExec=\"%2\"\n"
                                "X-GNOME-Autostart-enabled=true\n")
                            .arg(APP_NAME, quoted);
  out.write(entry.toUtf8());
  // The entry replaces any earlier one only here, and commit also reports a failed write.
  if (!out.commit())
    throw OSError(QString("Cannot write %1").arg(file));
  qCDebug(lc).noquote() << QString("Registered start at login in %1").arg(file);
}

void LinuxIntegration::unregister_startup() {
  const QString file = autostart_file();
  // A missing file counts as already unregistered, so repeated calls succeed.
  if (QFileInfo::exists(file) && !QFile::remove(file))
    throw OSError(QString("Cannot remove %1").arg(file));
}

} // namespace ovtessal
