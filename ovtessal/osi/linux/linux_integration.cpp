#include "ovtessal/osi/linux/linux_integration.h"

#include "ovtessal/core/constants.h"
#include "ovtessal/core/exceptions.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.osi.linux")

bool has_gui() {
  return qobject_cast<QGuiApplication *>(QCoreApplication::instance()) != nullptr;
}

// Runs a desktop tool detached from this process (argument list, no shell).
void start_tool(const QString &program, const QStringList &arguments) {
  if (QStandardPaths::findExecutable(program).isEmpty())
    throw OSError(QString("The program %1 is not installed").arg(program));
  if (!QProcess::startDetached(program, arguments))
    throw OSError(QString("Cannot start %1").arg(program));
}

// Starts a desktop opener and waits a moment for its verdict. An opener that cannot open the
// target (no browser, no handler) ends at once with a failure code; one that hands the target
// to the desktop ends with 0; one still running after the wait runs the application itself
// (a text browser, a browser started for the occasion) and is left to it, in a session of its
// own so that an interrupt of this process does not reach it.
void run_opener(const QString &program, const QStringList &arguments, int wait_ms = 3000) {
  const QString path = QStandardPaths::findExecutable(program);
  if (path.isEmpty())
    throw OSError(QString("The program %1 is not installed").arg(program));
  // What it says goes to an unnamed file: a pipe would break under an opener that outlives us.
  const int messages = ::memfd_create("opener-messages", MFD_CLOEXEC);
  if (messages < 0)
    throw OSError(QString("Cannot start %1").arg(program), errno);
  std::vector<QByteArray> words{path.toLocal8Bit()};
  for (const QString &argument : arguments)
    words.push_back(argument.toLocal8Bit());
  std::vector<char *> argv;
  for (QByteArray &word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, messages, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD, SIGHUP})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    ::close(messages);
    throw OSError(QString("Cannot start %1").arg(program), spawned);
  }

  int status = 0;
  pid_t ended = 0;
  QElapsedTimer waited;
  waited.start();
  while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && waited.elapsed() < wait_ms)
    QThread::msleep(20);
  if (ended == 0) {
    // Still running: it is reaped whenever it ends, so that it never stays a zombie.
    std::thread([pid] {
      int ignored = 0;
      ::waitpid(pid, &ignored, 0);
    }).detach();
    ::close(messages);
    return;
  }
  QByteArray said(2048, '\0');
  const ssize_t read = ::pread(messages, said.data(), size_t(said.size()), 0);
  said.resize(read > 0 ? int(read) : 0);
  ::close(messages);
  if (ended == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return;
  QString reason = QString::fromLocal8Bit(said).trimmed().split('\n').value(0);
  if (reason.isEmpty())
    reason = WIFEXITED(status) ? QString("exit code %1").arg(WEXITSTATUS(status)) : QString("it was stopped");
  throw OSError(QString("%1 failed: %2").arg(program, reason));
}

} // namespace

void LinuxIntegration::open_url(const QString &url) {
  const QUrl parsed(url, QUrl::StrictMode);
  if (!parsed.isValid() || parsed.scheme().isEmpty())
    throw ValueError(QString("Invalid URL %1").arg(url));
  if (has_gui()) {
    if (!QDesktopServices::openUrl(parsed))
      throw OSError(QString("Cannot open %1").arg(url));
    return;
  }
  run_opener("xdg-open", {parsed.toString(QUrl::FullyEncoded)});
}

void LinuxIntegration::open_local_file(const QString &path, bool select) {
  const QString target = select ? QFileInfo(path).absolutePath() : path;
  if (has_gui()) {
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(target)))
      throw OSError(QString("Cannot open %1").arg(target));
    return;
  }
  start_tool("xdg-open", {QUrl::fromLocalFile(target).toString(QUrl::FullyEncoded)});
}

void LinuxIntegration::cb_set(const QString &text) {
  // xclip first: the text stays on the clipboard after this process ends (an X11 selection
  // served by the application itself would end with it, and the fatal-error screen's does).
  if (QStandardPaths::findExecutable("xclip").isEmpty() || qEnvironmentVariableIsEmpty("DISPLAY")) {
    if (has_gui()) {
      QGuiApplication::clipboard()->setText(text);
      return;
    }
    if (QStandardPaths::findExecutable("xclip").isEmpty())
      throw OSError("No clipboard: xclip is not installed and no graphical application runs");
  }
  QProcess xclip;
  // xclip keeps serving the selection from its own background process.
  xclip.start("xclip", {"-selection", "clipboard", "-in"});
  if (!xclip.waitForStarted(5000))
    throw OSError("Cannot start xclip");
  xclip.write(text.toUtf8());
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
  if (!xclip.waitForFinished(10000) || xclip.exitCode() != 0)
    throw OSError("xclip failed");
  return QString::fromUtf8(xclip.readAllStandardOutput());
}

QString LinuxIntegration::autostart_file() {
  QString config = QProcessEnvironment::systemEnvironment().value("XDG_CONFIG_HOME");
  if (config.isEmpty())
    config = QDir::home().filePath(".config");
  return QDir(config).filePath("autostart/" + BUNDLE_IDENTIFIER + ".desktop");
}

bool LinuxIntegration::is_registered_for_startup() {
  return QFileInfo(autostart_file()).isFile();
}

void LinuxIntegration::register_startup() {
  const QString file = autostart_file();
  if (!QDir().mkpath(QFileInfo(file).absolutePath()))
    throw OSError(QString("Cannot create %1").arg(QFileInfo(file).absolutePath()));
  QString executable = QProcessEnvironment::systemEnvironment().value("APPIMAGE");
  if (executable.isEmpty())
    executable = QCoreApplication::applicationFilePath();
  QSaveFile out(file);
  if (!out.open(QIODevice::WriteOnly))
    throw OSError(QString("Cannot write %1").arg(file));
  // Exec quoting rules of desktop entries: the path in double quotes, with \ " ` $ escaped.
  QString quoted = executable;
  for (const char *c : {"\\", "\"", "`", "$"})
    quoted.replace(c, QString("\\") + c);
  const QString entry = QString("[Desktop Entry]\nType=Application\nName=%1\nExec=\"%2\"\n"
                                "X-GNOME-Autostart-enabled=true\n")
                            .arg(APP_NAME, quoted);
  out.write(entry.toUtf8());
  if (!out.commit())
    throw OSError(QString("Cannot write %1").arg(file));
  qCDebug(lc).noquote() << QString("Registered start at login in %1").arg(file);
}

void LinuxIntegration::unregister_startup() {
  const QString file = autostart_file();
  if (QFileInfo::exists(file) && !QFile::remove(file))
    throw OSError(QString("Cannot remove %1").arg(file));
}

} // namespace ovtessal
