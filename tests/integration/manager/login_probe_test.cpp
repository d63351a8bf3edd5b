// The login-type probe against the development server: the statuses of its login page, the
// headers it sends, and a server that cannot be reached.
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/options.h"
#include "ovtessal/manager.h"
#include "tests/support/devserver_harness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

using namespace ovtessal;
using ovtessal::test_support::DevServerHarness;

namespace {

// One development server serves the whole suite, since starting it belongs to SetUpTestSuite,
// while options, home folder and manager are made anew for each test. Faults live in the shared
// server, so they are cleared on both sides of a test.
class LoginProbe : public ::testing::Test {
protected:
  static void SetUpTestSuite() { server = new DevServerHarness(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    Options::reset();
    // The home option must be set before the manager is built, and it names the same folder that
    // the manager receives.
    Options::set("ovtessal_home", OptionValue::path(tmp.path()), Setter::CLI);
    manager = std::make_unique<Manager>(tmp.path(), std::make_unique<MemoryOSIntegration>());
    server->clearFaults();
  }
  void TearDown() override {
    // The manager goes first, while its options and its temporary home still exist.
    manager.reset();
    server->clearFaults();
    Options::reset();
  }

  static DevServerHarness *server;
  QTemporaryDir tmp;
  std::unique_ptr<Manager> manager;
};

DevServerHarness *LoginProbe::server = nullptr;

TEST_F(LoginProbe, StatusesMapToLoginKinds) {
  // The login page itself answers 200; the others are injected.
  struct Case {
    int status;
    Login expected;
  };
  const QList<Case> cases{{0, Login::NEW},       {404, Login::OLD},     {401, Login::NEW}, {403, Login::NEW},
                          {500, Login::UNKNOWN}, {400, Login::UNKNOWN}, {302, Login::NEW}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    server->clearFaults();
    if (c.status)
      server->addFault({{"path", "tessal_browser_login.jsp"}, {"status", c.status}});
    // A trailing slash of the server URL is not doubled.
    EXPECT_EQ(manager->accounts().get_server_login_type(server->baseUrl()), c.expected);
  }
}

TEST_F(LoginProbe, SendsTheApplicationHeadersToTheStartupPage) {
  const qint64 since = server->requestLog().isEmpty()
                           ? 0
                           : server->requestLog().last().toObject()["id"].toVariant().toLongLong();
  QString url = server->baseUrl();
  while (url.endsWith('/'))
    url.chop(1);
  EXPECT_EQ(manager->accounts().get_server_login_type(url + "///"), Login::NEW);
  // The server logs a request once its answer is sent: wait for the entry.
  QJsonObject request;
  QElapsedTimer timer;
  timer.start();
  while (request.isEmpty() && timer.elapsed() < 20000) {
    for (const QJsonValue &entry : server->requestLog(since))
      if (entry.toObject()["path"].toString().endsWith("tessal_browser_login.jsp"))
        request = entry.toObject();
    if (request.isEmpty())
      QThread::msleep(20);
  }
  ASSERT_FALSE(request.isEmpty());
  EXPECT_TRUE(request["path"].toString().endsWith("/tessal_browser_login.jsp"))
      << request["path"].toString().toStdString();
  EXPECT_FALSE(request["path"].toString().contains("//"));
  EXPECT_EQ(request["method"].toString(), "GET");
  const QJsonObject headers = request["headers"].toObject();
  const auto header = [&headers](const QString &name) {
    for (auto it = headers.begin(); it != headers.end(); ++it)
      if (it.key().compare(name, Qt::CaseInsensitive) == 0)
        return it.value().toString();
    return QString();
  };
  EXPECT_EQ(header("X-Application-Name"), "Orvane Tessal");
  EXPECT_EQ(header("X-Device-Id"), manager->device_id());
  EXPECT_EQ(header("X-Client-Version"), "5.4.0");
  EXPECT_TRUE(header("User-Agent").startsWith("Orvane-Tessal/5.4.0")) << header("User-Agent").toStdString();
}

TEST_F(LoginProbe, UnreachableServer) {
  // A port that was free a moment ago: nothing listens there.
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
  const QString url = QString("http://127.0.0.1:%1/orvane/").arg(probe.serverPort());
  probe.close();
  EXPECT_THROW(manager->accounts().get_server_login_type(url), StartupPageConnectionError);
  EXPECT_EQ(manager->accounts().get_server_login_type(url, false), Login::UNKNOWN);
}

} // namespace
