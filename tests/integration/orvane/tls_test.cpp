// Certificate verification and client certificates against a real TLS server (openssl s_server)
// on the loopback, with a certificate authority made for the test.
#include "orvane/client.h"
#include "tests/support/loopback.h"
#include "orvane/errors.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using ovtessal::test_support::can_connect;
using ovtessal::test_support::free_port;

namespace {



class Tls : public ::testing::Test {
protected:
  static void run_openssl(const QStringList &args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start("openssl", args);
    ASSERT_TRUE(p.waitForFinished(30000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAll().toStdString();
  }

  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    const QString d = dir.path();
    // A test authority, a server certificate for 127.0.0.1 and a client certificate, both signed by it.
    run_openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Test CA",
                 "-keyout", d + "/ca.key", "-out", d + "/ca.pem"});
    for (const QString &who : {QString("server"), QString("client")}) {
      run_openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
                   d + "/" + who + ".key", "-out", d + "/" + who + ".csr"});
      QFile ext(d + "/" + who + ".ext");
      ASSERT_TRUE(ext.open(QIODevice::WriteOnly));
      ext.write(who == "server" ? "subjectAltName=IP:127.0.0.1\n" : "extendedKeyUsage=clientAuth\n");
      ext.close();
      run_openssl({"x509", "-req", "-in", d + "/" + who + ".csr", "-CA", d + "/ca.pem", "-CAkey",
                   d + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", d + "/" + who + ".ext", "-out",
                   d + "/" + who + ".pem"});
    }
  }

  void TearDown() override {
    if (server.state() != QProcess::NotRunning) {
      server.kill();
      server.waitForFinished(5000);
    }
  }

  // Starts openssl's test web server; with `require_client_cert`, a client certificate signed by
  // the test authority is demanded.
  QString start_server(bool require_client_cert) {
    const QString d = dir.path();
    port = free_port();
    QStringList args{"s_server",
                     "-accept",
                     QString("127.0.0.1:%1").arg(port),
                     "-cert",
                     d + "/server.pem",
                     "-key",
                     d + "/server.key",
                     "-www",
                     "-quiet"};
    if (require_client_cert)
      args << "-Verify"
           << "1"
           << "-CAfile" << d + "/ca.pem";
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start("openssl", args);
    EXPECT_TRUE(server.waitForStarted(10000));
    QDeadlineTimer deadline(15000);
    while (!can_connect(port) && !deadline.hasExpired())
      QThread::msleep(20);
    EXPECT_TRUE(can_connect(port));
    return QString("https://127.0.0.1:%1/").arg(port);
  }

  QTemporaryDir dir;
  QProcess server;
  int port = 0;
};

TEST_F(Tls, VerificationValues) {
  const QString url = start_server(false);
  const QString ca = dir.filePath("ca.pem");

  orvane::Client with_bundle(url, nullptr, "Orvane Tessal", "5.4.0", "default", orvane::Verify::bundle(ca));
  EXPECT_EQ(with_bundle.request("GET", "").status, 200);

  // Verification on with the system's authorities: the test authority is unknown.
  orvane::Client system(url);
  EXPECT_THROW(system.request("GET", ""), orvane::SSLError);

  orvane::Client off(url, nullptr, "Orvane Tessal", "5.4.0", "default", orvane::Verify::off());
  EXPECT_EQ(off.request("GET", "").status, 200);

  // A per-request value replaces the client's.
  EXPECT_THROW(off.request("GET", "", {}, {}, 0, orvane::Verify()), orvane::SSLError);
}

TEST_F(Tls, ClientCertificate) {
  const QString url = start_server(true);
  const orvane::Verify verify = orvane::Verify::bundle(dir.filePath("ca.pem"));

  orvane::Client without(url, nullptr, "Orvane Tessal", "5.4.0", "default", verify);
  EXPECT_THROW(without.request("GET", ""), orvane::ConnectionError);

  orvane::Client with(url, nullptr, "Orvane Tessal", "5.4.0", "default", verify,
                      orvane::ClientCertificate{dir.filePath("client.pem"), dir.filePath("client.key")});
  EXPECT_EQ(with.request("GET", "").status, 200);
}

} // namespace
