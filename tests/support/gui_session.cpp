/*
 * Brings up a private X server, optionally a tray host, and then the application, and drives it
 * from outside with short-lived X tools. The display must be up before anything else runs, because
 * environment() passes its name to each program started on it. start() waits for a line in the
 * application's log, and the later helpers learn the state of the windows by polling tool output.
 * Pictures of single windows are asked for through files in a shared folder. The destructor ends
 * the application and the tray host before the X server they are connected to.
 */
#include "tests/support/gui_session.h"

#include "tests/support/private_home.h"
#include "tests/support/wait_until.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>
#include <signal.h>

namespace ovtessal::test_support {
namespace {

QString build_dir() {
  return qEnvironmentVariable("OVTESSAL_BUILD_DIR", OVTESSAL_BUILD_DIR);
}

QString read_text(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Asks politely first and kills after 5 seconds. The pointer is null afterwards, so a second call
// does nothing.
void end(std::unique_ptr<QProcess> &process) {
  if (!process)
    return;
  if (process->state() != QProcess::NotRunning) {
    process->terminate();
    if (!process->waitForFinished(5000)) {
      process->kill();
      process->waitForFinished(5000);
    }
  }
  process.reset();
}

} // namespace

GuiSession::GuiSession() : GuiSession(Options()) {}

// Failures are recorded with ADD_FAILURE and the constructor still returns, so the test body goes
// on to run. Without the tray_host option the tray is never started and tray_ stays null, which
// tray_icon_geometry() answers with no value.
GuiSession::GuiSession(Options options) : options_(options) {
  // The tray host is tried on a second server too: the first may have gone under it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!start_x()) {
      ADD_FAILURE() << "the virtual X server did not start";
      return;
    }
    if (!options_.tray_host || start_tray_host())
      return;
    end(tray_);
    end(xvfb_);
  }
  ADD_FAILURE() << "the tray host did not start";
}

GuiSession::~GuiSession() {
  end(otessal_);
  end(tray_);
  end(xvfb_);
}

bool GuiSession::start_x() {
  // A display number drawn at random from a wide range: tests side by side almost never draw the
  // same, and a server that finds its number taken ends at once and is replaced. (The server's
  // own choice of a free number races between servers starting at the same moment.) A server
  // counts once it answers and is still ours a moment later.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // bounded(30000) gives 0 to 29999, so the displays run from :200 to :30199.
    display_ = QString(":%1").arg(200 + QRandomGenerator::global()->bounded(30000));
    xvfb_ = std::make_unique<QProcess>();
    xvfb_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    xvfb_->start("Xvfb", {display_, "-screen", "0",
                          QString("%1x%2x24").arg(options_.width).arg(options_.height), "-nolisten", "tcp"});
    // A program that cannot be started at all would fail under any other number too, so there is
    // no retry here.
    if (!xvfb_->waitForStarted(10000))
      return false;
    const bool answers = wait_until(
        [&] {
          return xvfb_->state() == QProcess::Running &&
                 run("xdpyinfo", {"-display", display_}, 5000).exit_code == 0;
        },
        10000);
    // xdpyinfo may have been answered by a foreign server holding the same number, while ours is
    // about to exit. waitForFinished() also returns false for a process that has already ended,
    // hence the second look at the state.
    if (answers && !xvfb_->waitForFinished(300) && xvfb_->state() == QProcess::Running)
      return true;
    end(xvfb_);
  }
  display_.clear();
  return false;
}

bool GuiSession::start_tray_host() {
  tray_ = std::make_unique<QProcess>();
  tray_->setProcessEnvironment(environment());
  tray_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  tray_->start("trayer", {"--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width", "160",
                          "--heighttype", "pixel", "--height", "36", "--SetDockType", "true"});
  if (!tray_->waitForStarted(10000))
    return false;
  // The tray host counts as ready once its window, named `panel`, exists; xdotool search exits
  // with an error while nothing matches.
  return wait_until([&] { return run("xdotool", {"search", "--name", "^panel$"}).exit_code == 0; }, 20000);
}

// Built afresh on each call from the current display_, so it is of use only after start_x().
// Removing WAYLAND_DISPLAY and forcing xcb keeps Qt off the desktop session the tests may be run
// from.
QProcessEnvironment GuiSession::environment() const {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", display_);
  env.remove("WAYLAND_DISPLAY");
  env.remove("OVTESSAL_URL");
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("QT_SCALE_FACTOR", QString::number(options_.scale));
  use_home(env, home_.path());
  env.insert("OVTESSAL_TEST_GRAB_DIR", grab_dir_.path());
  return env;
}

QString GuiSession::app_home() const {
  return QDir(home_.path()).filePath(".orvane-tessal");
}

QString GuiSession::log_text() const {
  return read_text(QDir(app_home()).filePath("logs/ovtessal.log"));
}

bool GuiSession::start(const QStringList &arguments, const QProcessEnvironment &extra) {
  otessal_ = std::make_unique<QProcess>();
  // Values in `extra` are inserted last and so win over the session's own.
  QProcessEnvironment env = environment();
  for (const QString &key : extra.keys())
    env.insert(key, extra.value(key));
  otessal_->setProcessEnvironment(env);
  otessal_->setWorkingDirectory(home_.path());
  otessal_->setProcessChannelMode(QProcess::MergedChannels);
  otessal_->start(QDir(build_dir()).filePath("otessal"), arguments);
  if (!otessal_->waitForStarted(10000))
    return false;
  return wait_log("Listening for ovtessal:// calls on", 60000);
}

// A process that has already ended gives its exit code. The result is -1 if none was started, if
// it had to be killed, or if the signal itself ended it, so a code of 0 or more means that it
// exited by itself.
int GuiSession::stop() {
  if (!otessal_ || otessal_->state() == QProcess::NotRunning)
    return otessal_ ? otessal_->exitCode() : -1;
  ::kill(pid_t(otessal_->processId()), SIGTERM);
  if (!wait_until([&] { return otessal_->state() == QProcess::NotRunning; }, 30000)) {
    otessal_->kill();
    otessal_->waitForFinished(5000);
    return -1;
  }
  return otessal_->exitStatus() == QProcess::NormalExit ? otessal_->exitCode() : -1;
}

bool GuiSession::running() const {
  return otessal_ && otessal_->state() == QProcess::Running;
}

qint64 GuiSession::pid() const {
  return otessal_ ? otessal_->processId() : 0;
}

// exit_code keeps its initial -1 when the program does not start, times out or crashes; in the
// first two cases err says which, and any output is dropped.
ToolResult GuiSession::run(const QString &program, const QStringList &arguments, int timeout_ms) const {
  QProcess process;
  process.setProcessEnvironment(environment());
  process.start(program, arguments);
  ToolResult result;
  if (!process.waitForStarted(10000)) {
    result.err = process.errorString();
    return result;
  }
  if (!wait_until([&] { return process.state() == QProcess::NotRunning; }, timeout_ms)) {
    process.kill();
    process.waitForFinished(5000);
    result.err = "timed out";
    return result;
  }
  result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  result.out = QString::fromUtf8(process.readAllStandardOutput());
  result.err = QString::fromUtf8(process.readAllStandardError());
  return result;
}

ToolResult GuiSession::run_otessal(const QStringList &arguments, int timeout_ms) const {
  return run(QDir(build_dir()).filePath("otessal"), arguments, timeout_ms);
}

// Searches the whole log each time, so text logged before the call counts as well.
bool GuiSession::wait_log(const QString &text, int timeout_ms) const {
  return wait_until([&] { return log_text().contains(text); }, timeout_ms);
}

QStringList GuiSession::visible_windows(const QString &name_pattern) const {
  const ToolResult found = run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid())});
  QStringList ids = found.out.split('\n', Qt::SkipEmptyParts);
  // xdotool's own name search also matches other names of a window (its icon name): the title is
  // compared here.
  const QRegularExpression pattern(name_pattern);
  ids.erase(std::remove_if(ids.begin(), ids.end(),
                           [&](const QString &id) {
                             const QString title = run("xdotool", {"getwindowname", id}).out.trimmed();
                             // hasMatch() finds the pattern anywhere in the title; a caller who
                             // wants the full title must anchor it with ^ and $.
                             return !pattern.match(title).hasMatch();
                           }),
            ids.end());
  // The tray icon embedded in the tray host and Qt's helper windows carry the application's name
  // too: only windows of a real size count.
  static const QRegularExpression size("Geometry: (\\d+)x(\\d+)");
  ids.erase(
      std::remove_if(
          ids.begin(), ids.end(),
          [&](const QString &id) {
            const QRegularExpressionMatch match = size.match(run("xdotool", {"getwindowgeometry", id}).out);
            // Both sides must reach 100: a 24x24 icon is dropped, a 100x100 window stays. A window
            // that closed since the search reports no geometry and is dropped too.
            return !match.hasMatch() || match.captured(1).toInt() < 100 || match.captured(2).toInt() < 100;
          }),
      ids.end());
  return ids;
}

bool GuiSession::wait_visible(const QString &name_pattern, bool visible, int timeout_ms) const {
  // With `visible` true, one window found gives false != true, which ends the wait; with `visible`
  // false, an empty list gives true != false, which ends it as well.
  return wait_until([&] { return visible_windows(name_pattern).isEmpty() != visible; }, timeout_ms);
}

std::optional<QRect> GuiSession::tray_icon_geometry() const {
  if (!tray_)
    return std::nullopt;
  const ToolResult panel = run("xdotool", {"search", "--name", "^panel$"});
  const QString panel_id = panel.out.section('\n', 0, 0).trimmed();
  if (panel_id.isEmpty())
    return std::nullopt;
  // The icon is a window of otessal below the panel.
  const ToolResult tree = run("xwininfo", {"-id", panel_id, "-tree"});
  // Groups 1 and 2 are the size, 3 and 4 the position on the screen; the offset within the parent
  // is matched but not captured. `24x24+4+6  +1250+994` becomes QRect(1250, 994, 24, 24).
  static const QRegularExpression line(
      "\"[^\"]*\": \\(\"otessal\"[^)]*\\)\\s+(\\d+)x(\\d+)\\+-?\\d+\\+-?\\d+\\s+\\+(-?\\d+)\\+(-?\\d+)");
  const QRegularExpressionMatch match = line.match(tree.out);
  if (!match.hasMatch())
    return std::nullopt;
  return QRect(match.captured(3).toInt(), match.captured(4).toInt(), match.captured(1).toInt(),
               match.captured(2).toInt());
}

void GuiSession::click(const QPoint &point, int button) const {
  // Without --sync: it would wait for a motion that never comes when the pointer is there already.
  run("xdotool", {"mousemove", QString::number(point.x()), QString::number(point.y()), "click",
                  QString::number(button)});
}

void GuiSession::key(const QString &keys) const {
  run("xdotool", {"key", "--clearmodifiers", keys});
}

QString GuiSession::picture_folder() {
  const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
  const QString name =
      info ? QString("%1.%2").arg(info->test_suite_name(), info->name()) : QString("session");
  // Parameterized tests have slashes in their names, which would create nested folders:
  // `Sizes/Grab.Works/0` becomes `Sizes_Grab.Works_0`.
  const QString folder = QDir(build_dir()).filePath("screenshots/" + QString(name).replace('/', '_'));
  QDir().mkpath(folder);
  return folder;
}

QStringList GuiSession::grab_windows(const QString &label) const {
  // The empty file is itself the request; the pictures are collected only once the matching .done
  // file appears.
  QFile request(QDir(grab_dir_.path()).filePath(label + ".request"));
  if (!request.open(QIODevice::WriteOnly))
    return {};
  request.close();
  const QString done = QDir(grab_dir_.path()).filePath(label + ".done");
  if (!wait_until([&] { return QFileInfo::exists(done); }, 30000))
    return {};
  QStringList paths;
  for (const QString &name : QDir(grab_dir_.path()).entryList({label + "-*.png"}, QDir::Files, QDir::Name)) {
    const QString target = QDir(picture_folder()).filePath(name);
    // QFile::copy() refuses to overwrite, so a picture from an earlier run has to go first.
    QFile::remove(target);
    if (QFile::copy(QDir(grab_dir_.path()).filePath(name), target))
      paths << target;
  }
  // Left in place, it would make the next grab with this label return before its pictures are
  // drawn.
  QFile::remove(done);
  return paths;
}

QString GuiSession::grab_screen(const QString &label) const {
  const QString target = QDir(picture_folder()).filePath(label + "-screen.png");
  const ToolResult result = run("import", {"-window", "root", target});
  return result.exit_code == 0 && QFileInfo::exists(target) ? target : QString();
}

} // namespace ovtessal::test_support
