// Start-up checks and the fallback of the fatal-error path.
#include "ovtessal/fatal_errors.h"

#include "ovtessal/core/options.h"

#include <QDir>

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace ovtessal::testing {
namespace {

// Calls the start-up checks and the fatal-error display directly, with everything that would open
// a window or ask the real system replaced. RecordingPlatform supplies an invented system, version
// and bundle path and keeps the native messages, while callbacks stand in for the error screen and
// the message box. These replacements are set through free functions and outlive the call that
// sets them, so each test must take them out again: PlatformChecks does so at tear-down, the
// screen test in its last lines.
TEST(FatalErrors, OperatingSystemVersionsBelowTheMinimumAreRefused) {
  struct Case {
    const char *os;
    int major;
    int minor;
    QString error;
  };
  // The major number decides before the minor one: 9.20 is too old although 20 is above 13, and
  // 11.0 is new enough although 0 is below it.
  const std::vector<Case> cases{
      {"macos", 10, 12, "macOS 10.13 (High Sierra) or newer is required (your version is 10.12)."},
      {"macos", 10, 13, ""},
      {"macos", 11, 0, ""},
      {"macos", 9, 20, "macOS 10.13 (High Sierra) or newer is required (your version is 9.20)."},
      {"windows", 6, 1, "Windows 8 or newer is required."},
      {"windows", 6, 2, ""},
      {"windows", 10, 0, ""},
      {"", 1, 0, ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(os_version_error(c.os, c.major, c.minor), c.error) << c.os << " " << c.major << "." << c.minor;
  // The machine running the tests is supported.
  EXPECT_TRUE(check_os_version());
}

TEST(FatalErrors, ScreenFailureFallsBackToTheBrokenInstallationText) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  // The test does not create the folders in this path, so saving the error has to create them.
  const QString crash_file = folder.filePath("home/.orvane-tessal/crash.state");
  set_crash_file_path(crash_file);
  QString shown;
  // A screen that works comes first, to show that it receives both the error and the arguments.
  set_fatal_error_screen(
      [&](const QString &error, const QStringList &arguments) { shown = error + "|" + arguments.join(','); });
  show_critical_error("first error", {"console", "--debug"});
  EXPECT_EQ(shown, "first error|console,--debug");

  // The exception must not leave show_critical_error(); its text becomes the Details part of the
  // message on standard error.
  set_fatal_error_screen(
      [](const QString &, const QStringList &) { throw std::runtime_error("no display"); });
  ::testing::internal::CaptureStderr();
  show_critical_error("second error", {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, broken_installation_text("second error", "no display").toStdString() + "\n");
  // The literal pins the wording itself, which the comparison with broken_installation_text()
  // alone would let change unnoticed.
  EXPECT_EQ(err, "Orvane Tessal cannot start, the entire installation is broken.\n\nOriginal error:\nsecond "
                 "error\n\nDetails:\nno display\n");

  // The last error is remembered for the next start.
  QFile file(crash_file);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // Only the second error is left, so the file is overwritten rather than appended to.
  EXPECT_EQ(file.readAll(), "second error");
  set_fatal_error_screen({});
  // The temporary folder goes away with the test, so the path must not stay set.
  set_crash_file_path(QString());
}

// A platform of the test's choosing that records the native messages instead of showing them.
class RecordingPlatform : public FatalErrorPlatform {
public:
  RecordingPlatform(QString os, std::pair<int, int> version, QString bundle = QString())
      : os_(std::move(os)), version_(version), bundle_(std::move(bundle)) {}
  QString os() const override { return os_; }
  std::pair<int, int> os_version() const override { return version_; }
  QString bundle_path() const override { return bundle_; }
  // Title and text are joined with a bar, so one comparison covers both.
  void show_native_error(const QString &title, const QString &text) override { shown << title + "|" + text; }
  QStringList shown;

private:
  QString os_;
  std::pair<int, int> version_;
  QString bundle_;
};

class PlatformChecks : public ::testing::Test {
protected:
  // Runs after a failed assertion too. The callbacks set by the tests can refer to local variables
  // of a finished test, and is_frozen would otherwise carry over into later tests.
  void TearDown() override {
    set_fatal_error_platform(nullptr);
    set_wrong_place_screen({});
    Options::reset();
  }
};

TEST_F(PlatformChecks, TooOldSystemsGetANativeMessage) {
  const struct {
    const char *os;
    std::pair<int, int> version;
    bool supported;
  } cases[] = {{"macos", {10, 12}, false},
               {"macos", {12, 1}, true},
               {"windows", {6, 1}, false},
               {"windows", {10, 0}, true},
               {"linux", {2, 0}, true}};
  for (const auto &c : cases) {
    // A new recorder for each row keeps the count of messages to that row; the test holds its own
    // pointer to read them after the check.
    auto platform = std::make_shared<RecordingPlatform>(c.os, c.version);
    set_fatal_error_platform(platform);
    EXPECT_EQ(check_os_version(), c.supported) << c.os;
    EXPECT_EQ(platform->shown.size(), c.supported ? 0 : 1) << c.os;
    if (!c.supported) {
      // value(0) gives an empty string if nothing was recorded, so a failed size check above does
      // not lead to a read outside the list.
      EXPECT_EQ(platform->shown.value(0),
                "Orvane Tessal Fatal Error|" + os_version_error(c.os, c.version.first, c.version.second));
    }
  }
}

TEST_F(PlatformChecks, PackagedMacBundleOutsideTheApplicationsFolderIsRefused) {
  const QString home = QDir::homePath();
  // The check of the location applies to packaged runs only, so this run has to pass for one.
  Options::set("is_frozen", true, Setter::MANUAL);
  // Both the system's and the user's Applications folder are accepted. The third row is in the
  // right folder under another bundle name and is still refused.
  const struct {
    QString bundle;
    bool accepted;
  } cases[] = {{"/Applications/Orvane Tessal.app", true},
               {home + "/Applications/Orvane Tessal.app", true},
               {"/Applications/Orvane Tessal 2.app", false},
               {home + "/Downloads/Orvane Tessal.app", false}};
  for (const auto &c : cases) {
    auto platform = std::make_shared<RecordingPlatform>("macos", std::pair{12, 0}, c.bundle);
    set_fatal_error_platform(platform);
    QStringList boxes;
    set_wrong_place_screen([&](const QString &bundle) { boxes << bundle; });
    EXPECT_EQ(check_executable_path(), c.accepted) << c.bundle.toStdString();
    // Comparing whole lists also shows that the box appeared just once and named the right bundle.
    EXPECT_EQ(boxes, c.accepted ? QStringList() : QStringList{c.bundle});
    EXPECT_TRUE(platform->shown.isEmpty());
  }

  // Without a message box, the native dialog explains; unpackaged and other systems are not checked.
  auto platform = std::make_shared<RecordingPlatform>("macos", std::pair{12, 0}, "/tmp/Orvane Tessal.app");
  set_fatal_error_platform(platform);
  set_wrong_place_screen([](const QString &) { throw std::runtime_error("no box"); });
  EXPECT_FALSE(check_executable_path());
  // Stops the test here if nothing was recorded, because the next lines index the list.
  ASSERT_EQ(platform->shown.size(), 1);
  EXPECT_EQ(platform->shown[0],
            "Orvane Tessal Fatal Error|" +
                broken_installation_text(wrong_place_text("/tmp/Orvane Tessal.app"), "no box"));
  EXPECT_TRUE(platform->shown[0].contains("You are running this app from /tmp/Orvane Tessal.app. However"));
  Options::set("is_frozen", false, Setter::MANUAL);
  EXPECT_TRUE(check_executable_path());
  // Set back to true so that the last acceptance comes from the system being Windows and not from
  // the flag.
  Options::set("is_frozen", true, Setter::MANUAL);
  set_fatal_error_platform(std::make_shared<RecordingPlatform>("windows", std::pair{10, 0}, "C:/anywhere"));
  EXPECT_TRUE(check_executable_path());
}

TEST_F(PlatformChecks, MacDialogGoesThroughTheScriptingToolAsAnArgumentList) {
  QString program;
  QStringList arguments;
  // The function given here takes the place of starting the program: it keeps the call and reports
  // success with 0.
  MacFatalErrorPlatform mac([&](const QString &p, const QStringList &a) {
    program = p;
    arguments = a;
    return 0;
  });
  // Quotes and backslashes must be escaped, or the first quote would end the AppleScript string
  // and the rest would be read as script. The line break passes unchanged.
  mac.show_native_error("Orvane Tessal Fatal Error", "a \"quoted\" C:\\path\nline; do shell script \"x\"");
  EXPECT_EQ(program, "osascript");
  EXPECT_EQ(
      arguments,
      (QStringList{
          "-e", "display dialog \"a \\\"quoted\\\" C:\\\\path\nline; do shell script \\\"x\\\"\" with title "
                "\"Orvane Tessal Fatal Error\" buttons {\"OK\"} default button \"OK\" with icon stop"}));
}

} // namespace
} // namespace ovtessal::testing
