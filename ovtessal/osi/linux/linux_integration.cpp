#include "ovtessal/osi/linux/linux_integration.h"

#include "ovtessal/core/constants.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/options.h"
#include "ovtessal/core/utils_paths.h"
#include "ovtessal/osi/file_status.h"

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
  // The cast also gives null when no application object exists yet, so that case counts as having
  // no GUI.
  return qobject_cast<QGuiApplication *>(QCoreApplication::instance()) != nullptr;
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

QString env(const char *name) {
  return QProcessEnvironment::systemEnvironment().value(QString::fromLatin1(name));
}

bool xclip_usable() {
  return !QStandardPaths::findExecutable("xclip").isEmpty() && !qEnvironmentVariableIsEmpty("DISPLAY");
}

bool has_control_character(const QString &text) {
  for (const QChar c : text)
    if (c.category() == QChar::Other_Control)
      return true;
  return false;
}

// Writes a whole file at once, or nothing.
void write_file(const QString &file, const QByteArray &content) {
  if (!QDir().mkpath(QFileInfo(file).absolutePath()))
    throw OSError(QString("Cannot create %1").arg(QFileInfo(file).absolutePath()));
  QSaveFile out(file);
  if (!out.open(QIODevice::WriteOnly) || out.write(content) != content.size() || !out.commit())
    throw OSError(QString("Cannot write %1: %2").arg(file, out.errorString()));
}

QByteArray read_file(const QString &file) {
  QFile in(file);
  return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

const QString URL_SCHEME = QStringLiteral("ovtessal");
const QString URL_HANDLER = QStringLiteral("ovtessal.desktop");

} // namespace

LinuxIntegration::LinuxIntegration(QObject *parent) : AbstractOSIntegration(parent) {
  install_emblems();
}

QString LinuxIntegration::data_home() {
  const QString given = env("XDG_DATA_HOME");
  return QDir::cleanPath(QDir::isAbsolutePath(given) ? given : QDir::home().filePath(".local/share"));
}

QString LinuxIntegration::url_handler_file() {
  return QDir(data_home()).filePath("applications/" + URL_HANDLER);
}

QString LinuxIntegration::emblem_folder() {
  return QDir(data_home()).filePath("icons");
}

QString LinuxIntegration::autostart_file() {
  const QString given = env("XDG_CONFIG_HOME");
  const QString config = QDir::isAbsolutePath(given) ? given : QDir::home().filePath(".config");
  return QDir(config).filePath("autostart/" + BUNDLE_IDENTIFIER + ".desktop");
}

std::optional<QString> LinuxIntegration::exec_line(const QString &executable, const QString &arguments) {
  if (has_control_character(executable))
    return std::nullopt;
  // Inside the double quotes, a backslash goes before " ` $ and \; then the backslashes are
  // doubled again as in every string value of the file; "%" starts a field code unless doubled.
  QString quoted;
  for (const QChar c : executable) {
    if (c == '"' || c == '`' || c == '$' || c == '\\')
      quoted += '\\';
    quoted += c;
  }
  quoted.replace('\\', QStringLiteral("\\\\"));
  // Launchers check that the program named first exists before they undo the doubled "%": a
  // path holding one is then given to "env" as its argument.
  const QString launcher = executable.contains('%') ? QStringLiteral("env ") : QString();
  quoted.replace('%', QStringLiteral("%%"));
  return launcher + '"' + quoted + '"' + arguments;
}

void LinuxIntegration::install_emblems() {
  const QString folder = emblem_folder();
  if (!QDir().mkpath(folder)) {
    qCWarning(lc).noquote() << QString("Could not create the emblem folder %1").arg(folder);
    return;
  }
  const QString badges = utils::find_icon("overlay/linux");
  for (const FileStatus status : FILE_STATUSES) {
    const QString badge = QDir(badges).filePath(QString("badge_%1.svg").arg(status_name(status)));
    const QString icon = QDir(folder).filePath(emblem_name(status) + ".svg");
    QFile source(badge);
    if (!source.open(QIODevice::ReadOnly)) {
      qCWarning(lc).noquote()
          << QString("Could not copy %1 to %2: %3").arg(badge, folder, source.errorString());
      continue;
    }
    const QByteArray bytes = source.readAll();
    if (QFileInfo::exists(icon) && read_file(icon) == bytes)
      continue;
    try {
      write_file(icon, bytes);
    } catch (const OSError &error) {
      qCWarning(lc).noquote() << QString("Could not copy %1 to %2: %3").arg(badge, folder, error.message());
    }
  }
}

QString LinuxIntegration::executable() const {
  const QString appimage = env("APPIMAGE");
  return appimage.isEmpty() ? QCoreApplication::applicationFilePath() : appimage;
}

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
  QString target = path;
  if (select) {
    qCInfo(lc).noquote() << QString("Showing %1 selected is not supported: opening its folder").arg(path);
    target = QFileInfo(path).absolutePath();
  }
  const ToolResult type = tools_.run("xdg-mime", {"query", "filetype", target});
  const QString mime_type = QString::fromUtf8(type.output).trimmed();
  if (!type.ok() || mime_type.isEmpty())
    throw OSError(QString("Cannot tell the type of %1: %2").arg(target, type.reason()));
  const ToolResult handler = tools_.run("xdg-mime", {"query", "default", mime_type});
  if (QString::fromUtf8(handler.output).trimmed().isEmpty())
    throw NoAssociatedSoftware(QFileInfo(target).fileName(), mime_type);
  tools_.start("xdg-open", {target});
}

void LinuxIntegration::cb_set(const QString &text) {
  // xclip first: the text stays on the clipboard after this process ends (an X11 selection
  // served by the application itself would end with it). Without xclip or an X display, the
  // application's own clipboard.
  if (!xclip_usable()) {
    if (!has_gui())
      throw OSError("No clipboard: xclip is not installed and no graphical application runs");
    QGuiApplication::clipboard()->setText(text);
    return;
  }
  // xclip serves the selection from a process of its own that keeps the pipes it was given:
  // its output goes to the null device so that waiting for its end does not wait for that one.
  const ToolResult result = tools_.run("xclip", {"-selection", "c"}, text.toUtf8(), false);
  if (!result.ok())
    throw OSError(QString("xclip failed: %1").arg(result.reason()));
}

QString LinuxIntegration::cb_get() {
  if (!xclip_usable()) {
    if (!has_gui())
      throw OSError("No clipboard: xclip is not installed and no graphical application runs");
    return QGuiApplication::clipboard()->text();
  }
  const ToolResult result = tools_.run("xclip", {"-selection", "c", "-o"});
  if (!result.ok())
    throw OSError(QString("xclip failed: %1").arg(result.reason()));
  return QString::fromUtf8(result.output);
}

bool LinuxIntegration::startup_enabled() {
  return packaged() && QFileInfo(autostart_file()).isFile();
}

void LinuxIntegration::write_autostart(const QString &program) {
  const std::optional<QString> exec = exec_line(program);
  if (!exec)
    throw OSError(QString("Cannot start %1 at login: its path holds a control character").arg(program));
  const QString entry = QString("[Desktop Entry]\nType=Application\nName=%1\nExec=%2\n"
                                "X-GNOME-Autostart-enabled=true\n")
                            .arg(APP_NAME, *exec);
  write_file(autostart_file(), entry.toUtf8());
  qCDebug(lc).noquote() << QString("Registered %1 for startup in %2").arg(program, autostart_file());
}

void LinuxIntegration::register_startup() {
  if (!packaged() || startup_enabled())
    return;
  write_autostart(executable());
}

void LinuxIntegration::unregister_startup() {
  if (!packaged())
    return;
  const QString file = autostart_file();
  if (QFileInfo::exists(file) && !QFile::remove(file))
    throw OSError(QString("Cannot remove %1").arg(file));
}

void LinuxIntegration::register_protocol_handlers() {
  if (!packaged())
    return;
  // The start at login follows the executable when a new version has another file name.
  if (startup_enabled()) {
    const std::optional<QString> exec = exec_line(executable());
    if (!exec || !QString::fromUtf8(read_file(autostart_file())).contains("\nExec=" + *exec + "\n")) {
      try {
        write_autostart(executable());
      } catch (const OSError &error) {
        qCWarning(lc).noquote() << "Cannot update the start at login:" << error.message();
      }
    }
  }

  const QString appimage = env("APPIMAGE");
  if (appimage.isEmpty()) {
    qCInfo(lc).noquote() << "Impossible to guess the original file location, skipping custom protocol URL "
                            "handler installation.";
    return;
  }
  try {
    const std::optional<QString> exec = exec_line(appimage, " %u");
    if (!exec)
      throw OSError(QString("the path %1 holds a control character").arg(appimage));
    const QString entry = QString("[Desktop Entry]\nType=Application\nName=%1\nNoDisplay=true\n"
                                  "StartupNotify=false\nTerminal=false\nExec=%2\n"
                                  "MimeType=x-scheme-handler/%3;\n")
                              .arg(APP_NAME, *exec, URL_SCHEME);
    write_file(url_handler_file(), entry.toUtf8());
    const ToolResult result =
        tools_.run("xdg-mime", {"default", URL_HANDLER, "x-scheme-handler/" + URL_SCHEME});
    if (!result.ok())
      throw OSError(QString("xdg-mime failed: %1").arg(result.reason()));
    qCInfo(lc).noquote() << QString("Registered %1 for URL scheme %2").arg(appimage, URL_SCHEME);
  } catch (const OSError &error) {
    qCWarning(lc).noquote() << "Error while registering the URL scheme:" << error.message();
  }
}

void LinuxIntegration::send_sync_status(const DocPair &pair, const QString &path) {
  if (!packaged())
    return;
  QString emblem;
  try {
    const std::optional<FileStatus> status = file_status(&pair, path);
    if (!status)
      return;
    emblem = emblem_name(*status);
    qCDebug(lc).noquote() << QString("Setting status to %1: %2").arg(path, status_name(*status));
    const ToolResult result = tools_.run("gio", {"set", "-t", "stringv", path, "metadata::emblems", emblem});
    if (!result.ok())
      qCWarning(lc).noquote()
          << QString("Could not set the %1 emblem on %2: %3").arg(emblem, path, result.reason());
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << QString("Error while setting the status to %1: %2").arg(path, error.what());
  }
}

} // namespace ovtessal
