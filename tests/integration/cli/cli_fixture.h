// Runs the real otessal executable with a temporary HOME, home folder and working folder.
#pragma once

#include "tests/support/wait_until.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

// Readable QString values in failure messages.
inline void PrintTo(const QString &text, std::ostream *os) {
  *os << '"' << text.toStdString() << '"';
}

namespace ovtessal::testing {

struct RunResult {
  int exit_code = -1;
  QProcess::ExitStatus status = QProcess::CrashExit;
  QString out;
  QString err;
};

// Processes events until `condition` holds or the deadline passes.
using test_support::wait_until;

class CliTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // The otessal in use: the build's own, or a copy in a temporary folder of the test's
  // (so that a config.ini beside it stays private to the test).
  QString executable() const;
  QString use_executable_copy();
  // The user's home (HOME), the default application home below it, the working folder.
  QString user_home() const { return home_.path(); }
  QString app_home() const { return QDir(home_.path()).filePath(".orvane-tessal"); }
  QString work_dir() const { return work_.path(); }
  QString crash_file() const { return QDir(app_home()).filePath("crash.state"); }
  QString pid_file() const { return QDir(app_home()).filePath("ovtessal_qt.pid"); }
  QString log_text(const QString &home = QString()) const;

  // Runs otessal to its end.
  RunResult run(const QStringList &arguments, int timeout_ms = 60000);
  // Starts otessal and leaves it running; the fixture ends it at tear-down.
  QProcess *start(const QStringList &arguments);
  // Waits for a started process to end and collects its output.
  RunResult finish(QProcess *process, int timeout_ms = 30000);

  static void write_file(const QString &path, const QByteArray &content);
  static QByteArray read_file(const QString &path);

  // Variables given to every otessal the test runs, over the fixture's own.
  QMap<QString, QString> extra_environment;

private:
  QProcessEnvironment environment() const;

  QTemporaryDir home_;
  QTemporaryDir bin_;
  QString executable_;
  QTemporaryDir work_;
  std::vector<std::unique_ptr<QProcess>> started_;
};

} // namespace ovtessal::testing
