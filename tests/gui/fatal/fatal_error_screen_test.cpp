// The fatal-error screen of a real start failure under the test display: the real otessal stops
// on a configuration error, its screen is photographed, its details copied and read back with
// xclip once the screen has closed.
#include "ovtessal/gui/fatal_error_screen.h"
#include "tests/support/private_home.h"
#include "tests/support/wait_until.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace ovtessal;
using namespace ovtessal::test_support;

namespace {

QString tool(const QString &program, const QStringList &arguments) {
  QProcess process;
  process.start(program, arguments);
  if (!process.waitForFinished(20000))
    return QString();
  return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

QString read(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

class FatalErrorScreenTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY")) << "the interface tests run under a display";
    home = QDir(tmp.path()).filePath("home");
    QDir().mkpath(home + "/.orvane-tessal");
    QFile ini(home + "/.orvane-tessal/config.ini");
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[DEFAULT]\nenv = prod\n[prod]\nunknown_key = 1\n");
  }

  // Starts the failing command; returns once its screen is on the display (its window id).
  QString start(QProcess &process, const QProcessEnvironment &extra = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    use_home(env, home);
    env.insert(extra);
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(tmp.path());
    process.start(QStringLiteral(OVTESSAL_BUILD_DIR "/otessal"),
                  {"bind-server", "--password", "secret", "--local-folder", QDir(tmp.path()).filePath("sync"),
                   "alice", "http://127.0.0.1:9/orvane",
                   "ovtessal://token/0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b"});
    QString window;
    wait_until(
        [&] {
          // This process's window only: other interface tests may run beside it.
          window = tool("xdotool", {"search", "--all", "--pid", QString::number(process.processId()),
                                    "--name", "Orvane Tessal - Fatal error"})
                       .section('\n', 0, 0);
          return !window.isEmpty() || process.state() == QProcess::NotRunning;
        },
        30000);
    return window;
  }

  void shoot(const QString &window, const QString &name) {
    const QString folder = QStringLiteral(OVTESSAL_BUILD_DIR "/screenshots");
    QDir().mkpath(folder);
    // The window is mapped before its first paint: wait until a shot holds more than one colour.
    const QString path = QDir(folder).filePath(name);
    wait_until(
        [&] {
          tool("import", {"-window", window, path});
          return tool("identify", {"-format", "%k", path}).toInt() > 2;
        },
        20000);
    EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
  }

  QTemporaryDir tmp;
  QString home;
};

TEST_F(FatalErrorScreenTest, StartFailureShowsTheScreenAndCopiesMaskedDetails) {
  QProcess otessal;
  const QString window = start(otessal);
  ASSERT_FALSE(window.isEmpty()) << otessal.readAllStandardError().toStdString();
  EXPECT_EQ(tool("xdotool", {"getwindowgeometry", window}).section("Geometry: ", 1).trimmed(), "800x600");
  shoot(window, "fatal_error_100.png");

  tool("xdotool", {"windowfocus", "--sync", window});
  tool("xdotool", {"key", "space"}); // the copy button has the focus
  ASSERT_TRUE(wait_until(
      [&] {
        return tool("xclip", {"-selection", "clipboard", "-o"}).contains("```");
      },
      20000));
  shoot(window, "fatal_error_copied_100.png");
  tool("xdotool", {"key", "Escape"});
  ASSERT_TRUE(otessal.waitForFinished(20000));
  EXPECT_EQ(otessal.exitCode(), 1);

  // Read after the screen's process ended.
  const QString copied = tool("xclip", {"-selection", "clipboard", "-o"});
  EXPECT_TRUE(copied.startsWith("Command line\n```\nbind-server\n--password\n********\n"))
      << copied.toStdString();
  EXPECT_TRUE(copied.contains("ovtessal://token/*********"));
  EXPECT_TRUE(copied.contains(
      "\nError\n```\novtessal::UnknownOptionError: 'unknown_key' is not a recognized parameter"));
  EXPECT_TRUE(copied.contains("\nLast lines of the log\n```\n"));
  const QString crash = read(home + "/.orvane-tessal/crash.state");
  EXPECT_TRUE(crash.contains("unknown_key"));
  EXPECT_EQ(QFileInfo(home + "/.orvane-tessal/crash.state").permissions() &
                (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                 QFileDevice::WriteOther),
            QFileDevice::Permissions());
  for (const QString &text : {copied, crash}) {
    EXPECT_FALSE(text.contains("secret")) << text.toStdString();
    EXPECT_FALSE(text.contains("0f1e2d3c")) << text.toStdString();
  }
}

TEST_F(FatalErrorScreenTest, ScreenAtDoubleScale) {
  QProcess otessal;
  QProcessEnvironment scale;
  scale.insert("QT_SCALE_FACTOR", "2");
  const QString window = start(otessal, scale);
  ASSERT_FALSE(window.isEmpty()) << otessal.readAllStandardError().toStdString();
  shoot(window, "fatal_error_200.png");
  tool("xdotool", {"windowfocus", "--sync", window});
  tool("xdotool", {"key", "Escape"});
  ASSERT_TRUE(otessal.waitForFinished(20000));
  EXPECT_EQ(otessal.exitCode(), 1);
}

TEST_F(FatalErrorScreenTest, WithoutADisplayTheTextGoesToStandardError) {
  QProcess otessal;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  use_home(env, home);
  for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    env.remove(name);
  otessal.setProcessEnvironment(env);
  otessal.start(QStringLiteral(OVTESSAL_BUILD_DIR "/otessal"),
                {"bind-server", "--password", "secret", "alice", "http://127.0.0.1:9/orvane"});
  ASSERT_TRUE(otessal.waitForFinished(30000));
  EXPECT_EQ(otessal.exitCode(), 1);
  const QString err = QString::fromUtf8(otessal.readAllStandardError());
  EXPECT_TRUE(
      err.contains("Orvane Tessal cannot start, the entire installation is broken.\n\nOriginal error:\n"
                   "ovtessal::UnknownOptionError: 'unknown_key'"))
      << err.toStdString();
  EXPECT_TRUE(err.contains("Details:\nNo display to show the fatal-error screen on"));
  EXPECT_FALSE(err.contains("secret"));
}

TEST(FatalErrorScreen, DownloadOfEachPlatform) {
  for (const auto &[platform, file] :
       {std::pair{"linux", "orvane-tessal-x86_64.AppImage"}, std::pair{"windows", "orvane-tessal.exe"},
        std::pair{"macos", "orvane-tessal.dmg"}})
    for (const QString site : {"https://u.example/tessal", "https://u.example/tessal/"})
      EXPECT_EQ(gui::FatalErrorDialog::download_url(site, platform),
                QString("https://u.example/tessal/") + file);
}

} // namespace
