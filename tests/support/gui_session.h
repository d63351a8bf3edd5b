// The real otessal with its QML windows on a virtual X display of its own: each test gets its own
// Xvfb (a free display number chosen by the server itself), optionally a tray host (trayer), and
// drives the windows with xdotool. Pictures of the windows (Qt's own grab, through the
// application's test folder) and of the whole screen (imagemagick) go to the build tree.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace ovtessal::test_support {

// What a program printed and its exit code.
struct ToolResult {
  int exit_code = -1;
  QString out;
  QString err;
};

class GuiSession {
public:
  struct Options {
    bool tray_host = true;
    double scale = 1.0; // QT_SCALE_FACTOR
    int width = 1280;
    int height = 1024;
  };

  GuiSession();
  explicit GuiSession(Options options);
  ~GuiSession();
  GuiSession(const GuiSession &) = delete;
  GuiSession &operator=(const GuiSession &) = delete;

  QString display() const { return display_; }
  QString user_home() const { return home_.path(); }
  QString app_home() const;
  QString log_text() const;
  QProcess *process() const { return otessal_.get(); }
  // Environment of every program started on the display.
  QProcessEnvironment environment() const;

  // Starts otessal with the arguments; returns once its windows exist (the log says so) or
  // false after the timeout.
  bool start(const QStringList &arguments = {}, const QProcessEnvironment &extra = {});
  // Ends otessal as a user would (SIGTERM, the graceful quit); its exit code, -1 if it had to be killed.
  int stop();
  bool running() const;
  qint64 pid() const;

  // Runs another program on the display to its end.
  ToolResult run(const QString &program, const QStringList &arguments, int timeout_ms = 30000) const;
  // Runs a second otessal with the same home to its end.
  ToolResult run_otessal(const QStringList &arguments, int timeout_ms = 60000) const;

  bool wait_log(const QString &text, int timeout_ms = 20000) const;

  // X windows of otessal: ids of the visible windows whose name matches the pattern exactly.
  QStringList visible_windows(const QString &name_pattern) const;
  bool wait_visible(const QString &name_pattern, bool visible, int timeout_ms = 10000) const;
  // The tray icon's place on the screen, when a tray host embeds it.
  std::optional<QRect> tray_icon_geometry() const;
  // Clicks a mouse button (1 left, 2 middle, 3 right) at a point of the screen.
  void click(const QPoint &point, int button = 1) const;
  void key(const QString &keys) const;

  // The folder of this test's pictures in the build tree: screenshots/{test suite}.{test}.
  static QString picture_folder();
  // Pictures of the four windows as Qt draws them ("{label}-{object name}.png" in the picture
  // folder); their paths, empty on failure.
  QStringList grab_windows(const QString &label) const;
  // A picture of the whole screen ("{label}-screen.png"); its path, empty on failure.
  QString grab_screen(const QString &label) const;

private:
  bool start_x();
  bool start_tray_host();

  Options options_;
  QTemporaryDir home_;
  QTemporaryDir grab_dir_;
  QString display_;
  std::unique_ptr<QProcess> xvfb_;
  std::unique_ptr<QProcess> tray_;
  std::unique_ptr<QProcess> otessal_;
};

} // namespace ovtessal::test_support
