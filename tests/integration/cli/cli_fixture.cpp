/*
 * Runs the otessal program as a child process for the command line tests, with a home and a
 * working folder of its own. `run` is `start` followed by `finish`; a test that must act while the
 * program is running calls the two itself. Each process stays in `started_` until `TearDown`,
 * which kills those still running. Settings for the child go through `environment()`, which is
 * read at each start.
 */
#include "cli_fixture.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QThread>

namespace ovtessal::testing {

void CliTest::SetUp() {
  ASSERT_TRUE(home_.isValid());
  ASSERT_TRUE(work_.isValid());
}

void CliTest::TearDown() {
  for (auto &process : started_) {
    if (process->state() != QProcess::NotRunning) {
      process->kill();
      process->waitForFinished(10000);
    }
  }
  // Destroys the processes, so pointers returned by `start` are invalid from here on.
  started_.clear();
}

// A copy made by `use_executable_copy` comes first, then the build folder from the environment,
// then the compiled-in one.
QString CliTest::executable() const {
  if (!executable_.isEmpty())
    return executable_;
  return QDir(qEnvironmentVariable("OVTESSAL_BUILD_DIR", OVTESSAL_BUILD_DIR)).filePath("otessal");
}

// To be called once per test at most, since `QFile::copy` does not overwrite an existing file.
QString CliTest::use_executable_copy() {
  const QString copy = QDir(bin_.path()).filePath("otessal");
  EXPECT_TRUE(QFile::copy(executable(), copy));
  QFile::setPermissions(copy, QFile::permissions(copy) | QFile::ExeOwner);
  executable_ = copy;
  return bin_.path();
}

QProcessEnvironment CliTest::environment() const {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home_.path());
  env.remove("OVTESSAL_URL");
  // The command line as a terminal without a desktop meets it: a fatal error is printed on
  // standard error instead of opening its screen.
  env.remove("DISPLAY");
  env.remove("WAYLAND_DISPLAY");
  // Applied last, so a test can replace any value set above or put back a removed one.
  for (auto it = extra_environment.begin(); it != extra_environment.end(); ++it)
    env.insert(it.key(), it.value());
  return env;
}

QString CliTest::log_text(const QString &home) const {
  return QString::fromUtf8(read_file(QDir(home.isEmpty() ? app_home() : home).filePath("logs/ovtessal.log")));
}

RunResult CliTest::run(const QStringList &arguments, int timeout_ms) {
  return finish(start(arguments), timeout_ms);
}

QProcess *CliTest::start(const QStringList &arguments) {
  auto process = std::make_unique<QProcess>();
  process->setProcessEnvironment(environment());
  process->setWorkingDirectory(work_.path());
  process->setProgram(executable());
  process->setArguments(arguments);
  process->start();
  EXPECT_TRUE(process->waitForStarted(10000)) << process->errorString().toStdString();
  // The list owns the process; the caller gets a plain pointer, which stays valid as the list
  // grows.
  started_.push_back(std::move(process));
  return started_.back().get();
}

RunResult CliTest::finish(QProcess *process, int timeout_ms) {
  RunResult result;
  const bool ended = wait_until([process] { return process->state() == QProcess::NotRunning; }, timeout_ms);
  EXPECT_TRUE(ended) << "otessal did not end in time";
  // A process that overran its time is killed first, so the output it had written can still be
  // collected.
  if (!ended) {
    process->kill();
    process->waitForFinished(10000);
  }
  result.exit_code = process->exitCode();
  result.status = process->exitStatus();
  result.out = QString::fromUtf8(process->readAllStandardOutput());
  result.err = QString::fromUtf8(process->readAllStandardError());
  return result;
}

void CliTest::write_file(const QString &path, const QByteArray &content) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(content);
}

// A file that cannot be opened reads as empty, so a missing log looks like an empty one.
QByteArray CliTest::read_file(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return {};
  return file.readAll();
}

} // namespace ovtessal::testing
