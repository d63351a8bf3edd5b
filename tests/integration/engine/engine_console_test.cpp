// The real executable against the development server: bind-server with a password, then the
// console mode synchronizing a server tree down and a local file up.
#include "tests/support/devserver_harness.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <functional>

namespace {

using ovtessal::test_support::DevServerHarness;

bool wait_until(const std::function<bool()> &condition, int timeout_ms = 90000) {
  QDeadlineTimer deadline(timeout_ms);
  while (!condition()) {
    if (deadline.hasExpired())
      return false;
    QThread::msleep(100);
  }
  return true;
}

class EngineConsole : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    user_home = tmp.filePath("user");
    app_home = QDir(user_home).filePath(".orvane-tessal");
    QDir().mkpath(app_home);
    // The synchronization feature on.
    QFile config(QDir(app_home).filePath("config.ini"));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write("[DEFAULT]\nenv = test\n\n[test]\nfeature.synchronization = true\n");
    config.close();
    env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", user_home);
    env.remove("DISPLAY");
  }
  void TearDown() override {
    if (console.state() != QProcess::NotRunning) {
      console.kill();
      console.waitForFinished(10000);
    }
  }

  void start(QProcess &process, const QStringList &arguments) {
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(tmp.path());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QString(OVTESSAL_BUILD_DIR) + "/otessal", arguments);
    ASSERT_TRUE(process.waitForStarted(10000));
  }

  // The end of the application's log, shown when a step fails.
  std::string log_tail() const {
    QFile file(QDir(app_home).filePath("logs/ovtessal.log"));
    if (!file.open(QIODevice::ReadOnly))
      return "(no log)";
    return file.readAll().right(6000).toStdString();
  }

  QTemporaryDir tmp;
  QString user_home;
  QString app_home;
  QProcessEnvironment env;
  QProcess console;
};

TEST_F(EngineConsole, BoundAccountSynchronizesInConsoleMode) {
  DevServerHarness server;
  // The engines start once the server's client configuration was read.
  QFile configuration(QDir(server.dataDir()).filePath("tessal-configuration.json"));
  ASSERT_TRUE(configuration.open(QIODevice::WriteOnly));
  configuration.write(R"({"ui": "web", "delay": 1})");
  configuration.close();
  const QJsonObject ws = server.control(
      "documents/create",
      {{"as", "alice"}, {"parent", "/default-domain/workspaces"}, {"type", "Workspace"}, {"title", "Team"}});
  const QString ws_path = ws.value("path").toString();
  server.control("documents/create",
                 {{"as", "alice"},
                  {"parent", ws_path},
                  {"title", "hello.txt"},
                  {"contentBase64", QString::fromLatin1(QByteArray("hello").toBase64())}});
  server.control("sync-roots", {{"as", "alice"}, {"doc", ws.value("uid")}});

  const QString root = QDir(user_home).filePath("Orvane Tessal");
  QProcess bind;
  start(bind,
        {"bind-server", "--password", "alice-password", "--local-folder", root, "alice", server.baseUrl()});
  ASSERT_TRUE(bind.waitForFinished(60000));
  ASSERT_EQ(bind.exitCode(), 0) << bind.readAll().toStdString();
  EXPECT_TRUE(QDir(root).exists());

  start(console, {"console"});
  QString ws_local;
  const bool down = wait_until([&] {
    for (const QString &name : QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
      if (QFile(QDir(root).filePath(name + "/hello.txt")).size() == 5)
        ws_local = QDir(root).filePath(name);
    return !ws_local.isEmpty();
  });
  ASSERT_TRUE(down) << log_tail();

  {
    QFile up(ws_local + "/local.txt");
    ASSERT_TRUE(up.open(QIODevice::WriteOnly));
    up.write("from the desktop");
  }
  const bool uploaded = wait_until([&] {
    try {
      return !server.control("documents/get", {{"doc", ws_path + "/local.txt"}})
                  .value("uid")
                  .toString()
                  .isEmpty();
    } catch (const std::exception &) {
      return false;
    }
  });
  EXPECT_TRUE(uploaded) << log_tail();

  ::kill(static_cast<pid_t>(console.processId()), SIGINT);
  ASSERT_TRUE(console.waitForFinished(30000));
  EXPECT_EQ(console.exitStatus(), QProcess::NormalExit);
}

} // namespace
