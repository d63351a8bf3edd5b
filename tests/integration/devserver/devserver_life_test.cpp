// A development server lives no longer than the test that started it: a test killed for its
// time (or crashing) leaves no server behind.
#include "tests/support/devserver_harness.h"
#include "tests/support/wait_until.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

using ovtessal::test_support::DevServerHarness;
using ovtessal::test_support::wait_until;

namespace {

const char *const HOLD = "OVTESSAL_TEST_HOLD_DEVSERVER";

// Whether a process is still there (a zombie is gone for this purpose: it holds no port).
bool alive(qint64 pid) {
  QFile stat(QString("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly))
    return false;
  const QByteArray text = stat.readAll();
  const int end = text.lastIndexOf(')');
  return end > 0 && text.mid(end + 2, 1) != "Z";
}

// Run only by the test below, in a process of its own: starts a server, says its id, waits.
TEST(DevServerLife, HolderStartsAServerAndWaits) {
  if (!qEnvironmentVariableIsSet(HOLD))
    GTEST_SKIP() << "started only by DevServerLife.ServerEndsWithTheProcessThatStartedIt";
  DevServerHarness server;
  std::printf("SERVER_PID %lld\n", static_cast<long long>(server.pid()));
  std::fflush(stdout);
  for (;;)
    QThread::sleep(1);
}

TEST(DevServerLife, ServerEndsWithTheProcessThatStartedIt) {
  QProcess holder;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(HOLD, "1");
  holder.setProcessEnvironment(env);
  holder.start(QCoreApplication::applicationFilePath(),
               {"--gtest_filter=DevServerLife.HolderStartsAServerAndWaits"});
  qint64 server = 0;
  QByteArray out;
  ASSERT_TRUE(wait_until(
      [&] {
        holder.waitForReadyRead(50);
        out += holder.readAllStandardOutput();
        const int at = out.indexOf("SERVER_PID ");
        if (at >= 0 && out.indexOf('\n', at) > at)
          server = out.mid(at + 11, out.indexOf('\n', at) - at - 11).toLongLong();
        return server > 0;
      },
      60000))
      << out.toStdString();
  ASSERT_TRUE(alive(server));
  ::kill(pid_t(holder.processId()), SIGKILL);
  holder.waitForFinished(10000);
  EXPECT_TRUE(wait_until([&] { return !alive(server); }, 20000)) << "the server outlived its test";
  if (alive(server))
    ::kill(pid_t(server), SIGKILL);
}

} // namespace
