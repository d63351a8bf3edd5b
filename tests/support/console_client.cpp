/*
 * Runs the otessal executable as a child process inside a throwaway home. The constructor lays out
 * the folders, writes config.ini and builds the environment, and both kinds of launch pick these
 * up through prepare. One-shot commands use a process local to run and block until it ends, while
 * the console lives in a member process and prints into a file that can be read while it runs. The
 * client configuration is separate: it goes into the data folder of the development server.
 */
#include "tests/support/console_client.h"

#include "tests/support/devserver_harness.h"
#include "tests/support/private_home.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <csignal>
#include <stdexcept>

namespace ovtessal::test_support {

ConsoleClient::ConsoleClient(const QString &extra_config) {
  if (!tmp_.isValid())
    throw std::runtime_error("cannot create a temporary folder");
  user_home_ = tmp_.filePath("user");
  app_home_ = QDir(user_home_).filePath(".orvane-tessal");
  QDir().mkpath(app_home_);
  QFile config(QDir(app_home_).filePath("config.ini"));
  if (!config.open(QIODevice::WriteOnly))
    throw std::runtime_error("cannot write config.ini");
  config.write("[DEFAULT]\nenv = test\n\n[test]\nfeature.synchronization = true\n");
  // These lines follow the [test] section directly, so they belong to it unless they open a
  // section of their own.
  if (!extra_config.isEmpty())
    config.write(extra_config.toUtf8() + "\n");
  config.close();
  // Starts from a copy of the test's own environment; later changes made through environment()
  // count only for launches after them.
  env_ = QProcessEnvironment::systemEnvironment();
  use_home(env_, user_home_);
  env_.remove("DISPLAY");
}

ConsoleClient::~ConsoleClient() {
  // This runs before the members are destroyed, so the console has stopped using the temporary
  // folder when that is removed.
  if (console_.state() != QProcess::NotRunning) {
    console_.kill();
    console_.waitForFinished(10000);
  }
}

QString ConsoleClient::localFolder() const {
  return QDir(user_home_).filePath("Orvane Tessal");
}

void ConsoleClient::prepare(QProcess &process, const QStringList &arguments) {
  process.setProcessEnvironment(env_);
  // The working folder holds no config.ini of its own.
  process.setWorkingDirectory(tmp_.path());
  // With merged channels, readAll in run and the output file of the console both receive standard
  // error as well.
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.setProgram(QString(OVTESSAL_BUILD_DIR) + "/otessal");
  process.setArguments(arguments);
}

ConsoleClient::Result ConsoleClient::run(const QStringList &arguments, int timeout_ms) {
  QProcess process;
  prepare(process, arguments);
  process.start();
  Result result;
  // A program that cannot start leaves the Result as it was built: exit code -1 and no output.
  if (!process.waitForStarted(10000))
    return result;
  if (!process.waitForFinished(timeout_ms)) {
    process.kill();
    process.waitForFinished(10000);
    result.output = QString::fromUtf8(process.readAll());
    return result;
  }
  // After a crash exitCode() means nothing, so -1 is reported in its place.
  result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  result.output = QString::fromUtf8(process.readAll());
  return result;
}

ConsoleClient::Result ConsoleClient::bindServer(const DevServerHarness &server, const QString &user,
                                                const QString &password, const QStringList &extra_arguments) {
  QStringList arguments{"bind-server", "--password", password, "--local-folder", localFolder()};
  // Extra options have to come before the two positional arguments, the user and the server URL.
  arguments << extra_arguments << user << server.baseUrl();
  return run(arguments);
}

void ConsoleClient::startConsole(const QStringList &extra_arguments) {
  prepare(console_, QStringList{"console"} + extra_arguments);
  // Into a file: a pipe that nobody reads while a test or a benchmark waits would fill up and
  // hold the console's next line, and with it the console.
  console_.setStandardOutputFile(consoleOutputPath(), QIODevice::Truncate);
  console_output_.clear();
  console_.start();
  if (!console_.waitForStarted(10000))
    throw std::runtime_error("the console did not start");
}

qint64 ConsoleClient::consolePid() const {
  return console_.processId();
}

bool ConsoleClient::consoleRunning() const {
  return console_.state() != QProcess::NotRunning;
}

bool ConsoleClient::stopConsole(int timeout_ms) {
  // No signal may be sent once the console has ended: its process id is then 0, and kill with 0
  // would interrupt the test's own process group.
  if (console_.state() == QProcess::NotRunning)
    return console_.exitStatus() == QProcess::NormalExit && console_.exitCode() == 0;
  ::kill(static_cast<pid_t>(console_.processId()), SIGINT);
  if (!console_.waitForFinished(timeout_ms)) {
    console_.kill();
    console_.waitForFinished(10000);
    return false;
  }
  return console_.exitStatus() == QProcess::NormalExit && console_.exitCode() == 0;
}

int ConsoleClient::consoleExitCode() const {
  if (console_.state() != QProcess::NotRunning || console_.exitStatus() != QProcess::NormalExit)
    return -1;
  return console_.exitCode();
}

bool ConsoleClient::waitConsoleEnd(int timeout_ms) {
  // The state is checked first because waitForFinished returns false for a process that has
  // already ended.
  return console_.state() == QProcess::NotRunning || console_.waitForFinished(timeout_ms);
}

QString ConsoleClient::consoleOutputPath() const {
  return tmp_.filePath("console.out");
}

QString ConsoleClient::consoleOutput() {
  QFile file(consoleOutputPath());
  // If the file cannot be opened, the text from the last successful read is returned; startConsole
  // clears it.
  if (file.open(QIODevice::ReadOnly))
    console_output_ = file.readAll();
  return QString::fromUtf8(console_output_);
}

std::string ConsoleClient::logTail(int bytes) const {
  QFile file(QDir(app_home_).filePath("logs/ovtessal.log"));
  if (!file.open(QIODevice::ReadOnly))
    return "(no log)";
  return file.readAll().right(bytes).toStdString();
}

void write_client_configuration(const DevServerHarness &server, int delay_seconds, const QJsonObject &extra) {
  // The two inserts come after the copy, so delay_seconds replaces a "delay" in extra, while a
  // "ui" string in extra is kept and "web" only fills the gap.
  QJsonObject configuration = extra;
  configuration.insert("ui", configuration.value("ui").toString("web"));
  configuration.insert("delay", delay_seconds);
  QFile file(QDir(server.dataDir()).filePath("tessal-configuration.json"));
  if (!file.open(QIODevice::WriteOnly))
    throw std::runtime_error("cannot write the client configuration");
  file.write(QJsonDocument(configuration).toJson(QJsonDocument::Compact));
}

} // namespace ovtessal::test_support
