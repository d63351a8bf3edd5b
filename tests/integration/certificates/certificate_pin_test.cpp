// A certificate the user trusted is pinned for its host: requests to that host pass with that
// very certificate and no other, every other host keeps full verification, and nothing turns
// verification off. Against the development server on self-signed certificates.
#include "orvane/errors.h"
#include "orvane/http.h"
#include "ovtessal/certificate_pins.h"
#include "ovtessal/core/certificates.h"
#include "ovtessal/core/options.h"
#include "ovtessal/dao/manager_dao.h"
#include "tests/support/devserver_harness.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace ovtessal;

namespace {

bool make_certificate(const QString &cert, const QString &key) {
  QProcess openssl;
  openssl.start("openssl",
                {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
                 "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  return openssl.waitForFinished(60000) && openssl.exitCode() == 0;
}

struct TlsServer {
  explicit TlsServer(const QTemporaryDir &dir, const QString &name) {
    cert = dir.filePath(name + ".pem");
    const QString key = dir.filePath(name + ".key");
    made = make_certificate(cert, key);
    test_support::DevServerHarness::Options options;
    options.tls_cert = cert;
    options.tls_key = key;
    if (made)
      server = std::make_unique<test_support::DevServerHarness>(options);
  }
  QString fingerprint() const {
    const QList<QSslCertificate> list = QSslCertificate::fromPath(cert);
    return list.isEmpty() ? QString()
                          : QString::fromLatin1(list[0].digest(QCryptographicHash::Sha256).toHex(':'));
  }
  QString url(const QString &host = "127.0.0.1") const {
    return QString("https://%1:%2/orvane/api/v1/server/status").arg(host).arg(server->port());
  }
  QString cert;
  bool made = false;
  std::unique_ptr<test_support::DevServerHarness> server;
};

long status_of(const QString &url) {
  static orvane::HttpSession session;
  orvane::Request request;
  request.url = url;
  request.timeout = 20;
  const utils::SslVerify verify = utils::requests_verify(QString(), false, QString());
  return session
      .perform(request, orvane::Verify{verify.enabled, verify.ca_bundle, verify.pins}, {}, QString())
      .status;
}

TEST(CertificatePin, OnlyThePinnedCertificatePassesAndOnlyForItsHost) {
  QTemporaryDir dir;
  TlsServer trusted(dir, "trusted"), changed(dir, "changed");
  ASSERT_TRUE(trusted.made && changed.made);
  ManagerDAO dao(dir.filePath("manager.db"));
  utils::set_certificate_pins({});

  EXPECT_THROW(status_of(trusted.url()), orvane::ConnectionError);

  // The fingerprint as the dialog shows it, read from the server itself.
  const QString pem = utils::retrieve_ssl_certificate("127.0.0.1", trusted.server->port());
  const QSslCertificate seen = QSslCertificate::fromData(pem.toUtf8()).value(0);
  EXPECT_EQ(QString::fromLatin1(seen.digest(QCryptographicHash::Sha256).toHex(':')), trusted.fingerprint());
  pin_certificate(dao, QString("127.0.0.1:%1").arg(trusted.server->port()), trusted.fingerprint().toUpper());

  EXPECT_EQ(status_of(trusted.url()), 200);
  // The same host with another certificate (as after the server's certificate changed).
  EXPECT_THROW(status_of(changed.url()), orvane::ConnectionError);
  // Another host on the pinned certificate's server: fully verified, so refused.
  EXPECT_THROW(status_of(trusted.url("localhost")), orvane::ConnectionError);
  EXPECT_FALSE(Options::ssl_no_verify());

  // The pins come back from manager.db at the next start.
  utils::set_certificate_pins({});
  EXPECT_EQ(load_certificate_pins(dao).keys(), QStringList{"127.0.0.1"});
  EXPECT_EQ(status_of(trusted.url()), 200);

  // Bad fingerprints are refused; a damaged stored value is skipped.
  pin_certificate(dao, "localhost", "not-a-fingerprint");
  dao.update_config("ssl_pins", "{\"127.0.0.1\": \"zz\", \"localhost\": 3}");
  EXPECT_TRUE(load_certificate_pins(dao).isEmpty());
  EXPECT_THROW(status_of(trusted.url()), orvane::ConnectionError);
}

} // namespace
