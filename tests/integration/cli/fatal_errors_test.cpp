// Start-up checks and the fallback of the fatal-error path.
#include "ovtessal/fatal_errors.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace ovtessal::testing {
namespace {

// Checks the version gate against fixed system names and numbers, then the critical-error path
// with a replaceable screen callback. The callback and the crash file path outlive a single call,
// so the second test sets them before reporting an error and clears both at the end.
TEST(FatalErrors, OperatingSystemVersionsBelowTheMinimumAreRefused) {
  struct Case {
    const char *os;
    int major;
    int minor;
    QString error;
  };
  // The major number decides first: 9.20 is refused although 20 exceeds 13, and 11.0 passes with
  // minor 0. An empty system name has no minimum, so even 1.0 gives no error.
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
  // The folders below the temporary one are not created here, so opening this file later also
  // proves that the error path made them.
  const QString crash_file = folder.filePath("home/.orvane-tessal/crash.state");
  set_crash_file_path(crash_file);
  QString shown;
  set_fatal_error_screen(
      [&](const QString &error, const QStringList &arguments) { shown = error + "|" + arguments.join(','); });
  show_critical_error("first error", {"console", "--debug"});
  EXPECT_EQ(shown, "first error|console,--debug");

  // A throwing screen drives the fallback: the exception's text becomes the details part on
  // standard error.
  set_fatal_error_screen(
      [](const QString &, const QStringList &) { throw std::runtime_error("no display"); });
  ::testing::internal::CaptureStderr();
  show_critical_error("second error", {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, broken_installation_text("second error", "no display").toStdString() + "\n");
  EXPECT_EQ(err, "Orvane Tessal cannot start, the entire installation is broken.\n\nOriginal error:\nsecond "
                 "error\n\nDetails:\nno display\n");

  // The last error is remembered for the next start.
  QFile file(crash_file);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // Exact equality shows that the later message replaced the first one instead of being appended.
  EXPECT_EQ(file.readAll(), "second error");
  set_fatal_error_screen({});
  set_crash_file_path(QString());
}

} // namespace
} // namespace ovtessal::testing
