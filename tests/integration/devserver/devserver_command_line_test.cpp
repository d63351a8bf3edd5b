// The development server's command line: a port in use is refused, a wrong option is named, and
// passwords can stay out of the process list.
#include "tests/support/devserver_harness.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>
#include <stdexcept>
#include <utility>

using ovtessal::test_support::DevServerHarness;

namespace {

// Runs the real server executable as a child process and judges it by exit code, output and
// behaviour towards clients. The program is looked up in the build folder, which an environment
// variable can replace at run time. Runs expected to end by themselves go through run_server,
// which collects everything into an Outcome; servers that must stay up are run by DevServerHarness
// or by a QProcess in the test. Exit code 1 stands for a port in use, 2 for a wrong command line
// and 0 for help or an orderly stop.
QString server_program() {
  return QDir(qEnvironmentVariable("OVTESSAL_BUILD_DIR", OVTESSAL_BUILD_DIR)).filePath("orvane-devserver");
}

struct Outcome {
  int exit_code = -1; // -1: still running after the deadline (then killed), or crashed
  QString out, err;
};

// The deadline matters when a server that should refuse its arguments starts serving instead: it
// is killed after 5 seconds by default, and exit_code stays -1, which no expectation accepts. A
// program that cannot be started gives -1 with empty texts.
Outcome run_server(const QStringList &arguments,
                   const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(),
                   int deadline_ms = 5000) {
  QProcess process;
  process.setProcessEnvironment(env);
  process.start(server_program(), arguments);
  Outcome run;
  if (!process.waitForStarted(10000))
    return run;
  if (!process.waitForFinished(deadline_ms)) {
    process.kill();
    // Waits for the killed process to be gone; what it wrote until then is still read below.
    process.waitForFinished(5000);
  } else if (process.exitStatus() == QProcess::NormalExit) {
    run.exit_code = process.exitCode();
  }
  run.out = QString::fromUtf8(process.readAllStandardOutput());
  run.err = QString::fromUtf8(process.readAllStandardError());
  return run;
}

TEST(DevServerCommandLine, APortInUseIsRefusedAndTheFirstServerKeepsIt) {
  DevServerHarness first;
  QTemporaryDir other;
  // The second server gets its own data folder and user, so the port is the only thing the two
  // compete for.
  const Outcome second =
      run_server({"--port", QString::number(first.port()), "--data", other.path(), "--user", "eve:eve"});
  EXPECT_EQ(second.exit_code, 1) << second.out.toStdString();
  EXPECT_TRUE(second.err.contains(QString("port %1 on 127.0.0.1 is already in use").arg(first.port())))
      << second.err.toStdString();
  // Every request still reaches the first server's users.
  for (int i = 0; i < 6; ++i)
    EXPECT_FALSE(first.token("alice", "alice-password").isEmpty());
  // A server that runs prints its address first, so a refused one must not have announced any.
  EXPECT_FALSE(second.out.contains("http://")) << second.out.toStdString();
}

TEST(DevServerCommandLine, WrongOptionsAreNamedWithExitCodeTwo) {
  QTemporaryDir data;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // A password inherited from the environment would be given to bob, and the case that expects
  // "has no password" would start a server instead.
  env.remove("ORVANE_DEVSERVER_PASSWORD");
  const struct {
    QStringList arguments;
    QString said;
  } cases[] = {
      {{"--port", "abc", "--data", data.path()}, "--port takes a whole number from 0 to 65535, not 'abc'"},
      {{"--port", "70000", "--data", data.path()},
       "--port takes a whole number from 0 to 65535, not '70000'"},
      {{"--port", "0", "--data", data.path(), "--threads", "2x"}, "--threads takes a whole number"},
      {{"--port", "0", "--data", data.path(), "--bogus"}, "unknown option '--bogus'"},
      {{"--port", "0", "--data", data.path(), "--user", "bob"}, "--user bob has no password"},
      {{"--port", "0", "--data", data.path(), "--user", "bob", "--password-file", data.filePath("none")},
       "--password-file: cannot read"},
      {{"--data", data.path()}, "--port is required"},
  };
  // Each case has one mistake among otherwise usable arguments. The message is compared as a
  // prefix, so details such as a file path may follow.
  for (const auto &c : cases) {
    const Outcome run = run_server(c.arguments, env);
    EXPECT_EQ(run.exit_code, 2) << c.arguments.join(' ').toStdString();
    EXPECT_TRUE(run.err.startsWith("orvane-devserver: " + c.said)) << run.err.toStdString();
    EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
  }

  // The help goes to standard output, with what each option means.
  const Outcome help = run_server({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.err.isEmpty());
  for (const char *option : {"--port P", "--data DIR", "--user NAME[:PASSWORD]", "--password-file FILE"})
    EXPECT_TRUE(help.out.contains(option)) << option;
}

TEST(DevServerCommandLine, PasswordsFromAFileOrTheEnvironmentAndOneLinePerUser) {
  QTemporaryDir tmp;
  QFile file(tmp.filePath("password"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // The password is the first line without its line break; the later check with both lines must be
  // refused.
  file.write("from-file\nnot this line\n");
  file.close();
  DevServerHarness::Options options;
  // The harness adds no users of its own here, so carol and dave are all the data folder knows
  // afterwards.
  options.users = {};
  options.data_dir = tmp.filePath("data");
  options.extra_args =
      QStringList{"--user", "carol", "--password-file", file.fileName(), "--user", "dave:on-the-line"};
  {
    // The harness lives only inside this block, so its server has ended before the next one opens
    // the same data folder.
    const DevServerHarness server(options);
    EXPECT_FALSE(server.token("carol", "from-file").isEmpty());
    EXPECT_FALSE(server.token("dave", "on-the-line").isEmpty());
    EXPECT_THROW(server.token("carol", "from-file\nnot this line"), std::runtime_error);
  }

  // The environment's password, and the users the data folder already knows, one line each.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("ORVANE_DEVSERVER_PASSWORD", "from-environment");
  QProcess process;
  process.setProcessEnvironment(env);
  // Only carol is named; dave has to come from the data folder. Port 0 lets the system choose a
  // free port.
  process.start(server_program(), {"--port", "0", "--data", options.data_dir, "--user", "carol"});
  ASSERT_TRUE(process.waitForStarted(10000));
  QString out;
  // Output arrives in pieces, so reading goes on until four line breaks are there: the address,
  // the listening line and two users. Ten seconds without output end the loop, and the size check
  // then fails.
  while (out.count('\n') < 4 && process.waitForReadyRead(10000))
    out += QString::fromUtf8(process.readAllStandardOutput());
  const QStringList lines = out.split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 4) << out.toStdString() << process.readAllStandardError().toStdString();
  // The port the system chose is known only from this first line.
  const QUrl base(lines[0]);
  EXPECT_EQ(
      lines[1],
      QString("listening on 127.0.0.1:%1 (HTTP), data folder %2").arg(base.port()).arg(options.data_dir));
  EXPECT_EQ(lines.mid(2), QStringList({"user carol", "user dave"}));
  // The password from the environment replaces the one carol had in the data folder: the new one
  // gives 200, the old one 401.
  for (const auto &[password, status] : {std::pair{"from-environment", 200}, {"from-file", 401}}) {
    QProcess curl;
    // The body is thrown away and curl prints just the status code, so its whole output can be
    // read as a number; a configured proxy is bypassed.
    curl.start("curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "*", "-u",
                        QString("carol:") + password, base.toString() + "api/v1/me"});
    ASSERT_TRUE(curl.waitForFinished(10000));
    EXPECT_EQ(curl.readAllStandardOutput().toInt(), status) << password;
  }
  // The server must answer the request to terminate with a normal exit and code 0, not by being
  // ended by the signal.
  process.terminate();
  EXPECT_TRUE(process.waitForFinished(10000));
  EXPECT_EQ(process.exitCode(), 0);
}

} // namespace
