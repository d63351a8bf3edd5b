// Every proxy kind against a real proxy server (tinyproxy) in front of the development server,
// with and without proxy authentication, and PAC scripts fetched over HTTP.
#include "proxy_servers.h"

#include "orvane/client.h"
#include "orvane/errors.h"
#include "ovtessal/client/proxy.h"
#include "tests/support/devserver_harness.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace ovtessal;
using proxy_test::FileServer;
using proxy_test::TinyProxy;

namespace {

class ProxyKinds : public ::testing::Test {
protected:
  static void SetUpTestSuite() { server = new test_support::DevServerHarness(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    for (const char *name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                             "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"})
      qunsetenv(name);
  }
  void TearDown() override { SetUp(); }

  // A request to the server through the client's proxies, as a `Remote` makes them.
  int status_through(const Proxy &proxy) {
    orvane::Client client(server->baseUrl());
    client.set_proxies(proxy.proxies(server->baseUrl()));
    return client.request("GET", "api/v1/server/status").status;
  }
  // What the proxy log shows of a request to the server: the base URL without its scheme.
  QString target() const { return server->baseUrl().mid(QString("http://").size()); }

  static test_support::DevServerHarness *server;
};
test_support::DevServerHarness *ProxyKinds::server = nullptr;

} // namespace

TEST_F(ProxyKinds, ManualWithoutAuthentication) {
  TinyProxy tiny;
  const auto proxy = get_proxy("Manual", QString("127.0.0.1:%1").arg(tiny.port()));
  EXPECT_TRUE(validate_proxy(*proxy, server->baseUrl()));
  EXPECT_EQ(status_through(*proxy), 200);
  EXPECT_TRUE(tiny.forwarded(target() + "api/v1/server/status")) << tiny.log().toStdString();
}

TEST_F(ProxyKinds, ManualWithAuthentication) {
  TinyProxy tiny("bob", "pw-1234");
  const QString good = QString("http://bob:pw-1234@127.0.0.1:%1").arg(tiny.port());
  const QString bad = QString("http://bob:wrong@127.0.0.1:%1").arg(tiny.port());
  const QString none = tiny.url();
  EXPECT_TRUE(validate_proxy(ManualProxy(good), server->baseUrl()));
  EXPECT_EQ(status_through(ManualProxy(good)), 200);
  EXPECT_TRUE(tiny.forwarded(target() + "api/v1/server/status"));
  // The proxy's own refusal (407) is not an answer of the server.
  EXPECT_FALSE(validate_proxy(ManualProxy(none), server->baseUrl()));
  // Wrong credentials: this proxy answers 401 itself; the answer is the proxy's, not the server's.
  try {
    status_through(ManualProxy(bad));
    ADD_FAILURE() << "wrong proxy credentials must fail";
  } catch (const orvane::Unauthorized &error) {
    EXPECT_TRUE(error.body.contains("tinyproxy"));
  }
}

TEST_F(ProxyKinds, NoneBypassesTheEnvironmentWhileSystemUsesIt) {
  TinyProxy tiny;
  qputenv("http_proxy", tiny.url().toUtf8());
  EXPECT_EQ(status_through(NoProxy()), 200);
  EXPECT_FALSE(tiny.forwarded(target())) << tiny.log().toStdString();
  EXPECT_EQ(status_through(SystemProxy()), 200);
  EXPECT_TRUE(tiny.forwarded(target() + "api/v1/server/status")) << tiny.log().toStdString();
  EXPECT_TRUE(validate_proxy(SystemProxy(), server->baseUrl()));
  // The environment's exceptions hold.
  qputenv("no_proxy", "127.0.0.1");
  EXPECT_EQ(system_proxy_for(server->baseUrl()), "");
}

TEST_F(ProxyKinds, SystemWithAuthenticationFromTheEnvironment) {
  TinyProxy tiny("bob", "pw-5678");
  qputenv("http_proxy", QString("http://bob:pw-5678@127.0.0.1:%1").arg(tiny.port()).toUtf8());
  EXPECT_EQ(status_through(SystemProxy()), 200);
  EXPECT_TRUE(tiny.forwarded(target() + "api/v1/server/status"));
}

TEST_F(ProxyKinds, AutomaticFromAFetchedScript) {
  TinyProxy tiny("bob", "pw");
  const QByteArray script = QString("function FindProxyForURL(url, host) {\n"
                                    "  if (host == '127.0.0.1' && shExpMatch(url, '*:%1/*'))\n"
                                    "    return 'PROXY 127.0.0.1:%2; DIRECT';\n"
                                    "  return 'DIRECT';\n"
                                    "}\n")
                                .arg(server->port())
                                .arg(tiny.port())
                                .toUtf8();
  FileServer pac(script, "application/x-ns-proxy-autoconfig");
  // The script is fetched directly even when the environment names a proxy.
  qputenv("http_proxy", tiny.url().toUtf8());
  const auto proxy = get_proxy("Automatic", "", pac.url());
  EXPECT_EQ(pac.requests(), 1);
  EXPECT_FALSE(tiny.forwarded("proxy.pac"));
  const auto settings = proxy->settings(server->baseUrl());
  EXPECT_EQ(settings.value("http"), QString("http://127.0.0.1:%1").arg(tiny.port()));
  EXPECT_EQ(proxy->settings("http://127.0.0.1:1/").value("http"), "");
  // The PAC answer has no credentials: the proxy refuses, the validation says so.
  EXPECT_FALSE(validate_proxy(*proxy, server->baseUrl()));

  TinyProxy open;
  FileServer open_pac(
      QString("function FindProxyForURL(u, h) { return 'PROXY 127.0.0.1:%1'; }").arg(open.port()).toUtf8(),
      "application/x-javascript-config; charset=utf-8");
  const auto automatic = get_proxy("Automatic", "", open_pac.url());
  EXPECT_TRUE(validate_proxy(*automatic, server->baseUrl()));
  EXPECT_EQ(status_through(*automatic), 200);
  EXPECT_TRUE(open.forwarded(target() + "api/v1/server/status"));
}

TEST_F(ProxyKinds, AutomaticScriptsThatCannotServe) {
  FileServer html("<html>function FindProxyForURL(u, h) { return 'DIRECT'; }</html>", "text/html");
  const auto wrong_type = get_proxy("Automatic", "", html.url());
  EXPECT_THROW(wrong_type->settings(server->baseUrl()), PacError);
  EXPECT_FALSE(validate_proxy(*wrong_type, server->baseUrl()));

  FileServer nonsense("function FindProxyForURL(u, h) { return 'GO AWAY'; }", "application/octet-stream");
  EXPECT_FALSE(validate_proxy(*get_proxy("Automatic", "", nonsense.url()), server->baseUrl()));

  FileServer huge(QByteArray(int(MAX_PAC_SCRIPT_SIZE) + 10, ' '), "application/octet-stream");
  EXPECT_THROW(get_proxy("Automatic", "", huge.url())->settings(server->baseUrl()), PacError);

  // Nothing listens there.
  EXPECT_THROW(
      get_proxy("Automatic", "", QString("http://127.0.0.1:%1/proxy.pac").arg(proxy_test::free_port()))
          ->settings(server->baseUrl()),
      PacError);
}

TEST_F(ProxyKinds, ValidationOfAProxyThatIsNotThere) {
  EXPECT_FALSE(
      validate_proxy(ManualProxy(QString("127.0.0.1:%1").arg(proxy_test::free_port())), server->baseUrl()));
  EXPECT_TRUE(validate_proxy(NoProxy(), server->baseUrl()));
}

namespace {

// A self-signed certificate for 127.0.0.1 made with the openssl tool.
bool make_certificate(const QString &cert, const QString &key) {
  QProcess openssl;
  openssl.start("openssl",
                {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
                 "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  return openssl.waitForFinished(60000) && openssl.exitCode() == 0;
}

} // namespace

TEST(ProxyTls, HttpsThroughTheProxyAndPacFetchedWithVerification) {
  QTemporaryDir dir;
  const QString cert = dir.filePath("cert.pem"), key = dir.filePath("key.pem");
  ASSERT_TRUE(make_certificate(cert, key));
  test_support::DevServerHarness::Options options;
  options.tls_cert = cert;
  options.tls_key = key;
  test_support::DevServerHarness tls(options);
  ASSERT_TRUE(tls.baseUrl().startsWith("https://"));

  TinyProxy tiny("bob", "pw-9");
  const auto proxy = get_proxy("Manual", QString("http://bob:pw-9@127.0.0.1:%1").arg(tiny.port()));
  ProxyValidation validation;
  validation.verify = orvane::Verify::bundle(cert);
  EXPECT_TRUE(validate_proxy(*proxy, tls.baseUrl(), validation));
  orvane::Client client(tls.baseUrl(), nullptr, QString(), QString(), "default",
                        orvane::Verify::bundle(cert));
  client.set_proxies(proxy->proxies(tls.baseUrl()));
  EXPECT_EQ(client.request("GET", "api/v1/server/status").status, 200);
  EXPECT_TRUE(tiny.forwarded(QString("CONNECT 127.0.0.1:%1").arg(tls.port()))) << tiny.log().toStdString();
  // Without the certificate's authority, the validation fails.
  EXPECT_FALSE(validate_proxy(*proxy, tls.baseUrl()));

  // A PAC address on a server whose certificate does not verify is refused.
  const QString pac_url = tls.baseUrl() + "proxy.pac";
  try {
    load_pac_script(pac_url);
    ADD_FAILURE() << "an unverified PAC server must be refused";
  } catch (const PacError &error) {
    EXPECT_TRUE(error.message().contains("Cannot fetch the PAC script")) << error.message().toStdString();
    EXPECT_FALSE(error.message().contains("HTTP ")) << error.message().toStdString();
  }
  // With its authority the request is made (and this server has no PAC script there).
  try {
    load_pac_script(pac_url, orvane::Verify::bundle(cert));
    ADD_FAILURE() << "no PAC script is served there";
  } catch (const PacError &error) {
    EXPECT_TRUE(error.message().contains("HTTP 404")) << error.message().toStdString();
  }
}
