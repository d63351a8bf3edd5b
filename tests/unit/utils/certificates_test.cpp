/*
 * Checks how certificates are read, joined into CA bundles and used for connections, with real
 * certificates made by the openssl command line tool and servers on the loopback address. The
 * certificates are made on the first call of certs() and then shared, so tests only read them and
 * write their own files to temporary folders. Tests that connect start a server, build a bundle
 * and hand its path to probe_url, whose empty result means success. TlsServer runs openssl as a
 * process, while StatusServer answers from a thread and keeps what it was sent. The openssl tool
 * must be on the search path.
 */
#include "tests/support/loopback.h"
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "ovtessal/core/certificates.h"
#include "ovtessal/core/exceptions.h"
#include "qt_printers.h"

using namespace ovtessal;
using namespace ovtessal::utils;

using ovtessal::test_support::can_connect;
using ovtessal::test_support::free_port;

namespace {

// An unreadable file gives the same empty array as an empty file.
QByteArray read_all(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failed ASSERT leaves only this function, and the calling test goes on. The file is flushed and
// closed when the object goes out of scope, so its content can be read as soon as this returns.
void write_all(const QString &path, const QByteArray &data) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(data);
}

// Starts the tool without a shell, so paths need no quoting. A failure is recorded for the running
// test and also returned.
bool run_openssl(const QStringList &arguments) {
  QProcess process;
  process.start("openssl", arguments);
  // The exit code is looked at only once the process has finished within the minute allowed.
  if (!process.waitForFinished(60000) || process.exitCode() != 0) {
    // Records the failure without leaving the function, which a fatal assertion could not do in a
    // function that returns a value.
    ADD_FAILURE() << "openssl " << arguments.join(' ').toStdString() << ": "
                  << process.readAllStandardError().toStdString();
    return false;
  }
  return true;
}

// Certificates made once per test program: a CA, a server and a client certificate it signed,
// a self-signed certificate, and a client key protected by a passphrase.
class Certificates {
public:
  // The order counts: signing needs the CA's certificate and key, the server's extension file must
  // exist before the loop, and the encrypted key is made from the client key the loop leaves.
  Certificates() {
    const QString d = dir.path() + '/';
    // Elliptic curve keys are quick to generate. With -nodes the keys are stored unencrypted, so
    // openssl does not stop to ask for a passphrase.
    const QStringList ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    run_openssl(
        QStringList{"req", "-x509"} + ec +
        QStringList{"-keyout", d + "ca.key", "-out", d + "ca.pem", "-days", "2", "-subj", "/CN=Test CA"});
    write_all(d + "server.ext",
              "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
              "authorityInfoAccess=caIssuers;URI:http://ca.test/ca.crt,OCSP;URI:http://ocsp.test\n");
    for (const QString name : {"server", "client"}) {
      run_openssl(QStringList{"req"} + ec +
                  QStringList{"-keyout", d + name + ".key", "-out", d + name + ".csr", "-subj",
                              "/CN=localhost/O=Tessal"});
      // Signs the request with the CA. -CAcreateserial makes the CA's serial number file when
      // there is none, so the numbers are not known in advance.
      QStringList sign = {"x509",
                          "-req",
                          "-in",
                          d + name + ".csr",
                          "-CA",
                          d + "ca.pem",
                          "-CAkey",
                          d + "ca.key",
                          "-CAcreateserial",
                          "-days",
                          "2",
                          "-out",
                          d + name + ".pem"};
      // The client certificate gets no extensions.
      if (name == "server")
        sign += QStringList{"-extfile", d + "server.ext"};
      run_openssl(sign);
    }
    // Not signed by the CA, so a bundle holding only this one cannot verify the server.
    run_openssl(
        QStringList{"req", "-x509"} + ec +
        QStringList{"-keyout", d + "self.key", "-out", d + "self.pem", "-days", "2", "-subj", "/CN=self"});
    // The same client key, now encrypted, to be used with the unchanged client certificate.
    run_openssl({"pkey", "-in", d + "client.key", "-out", d + "client-enc.key", "-aes256", "-passout",
                 "pass:secret"});
  }
  QString path(const QString &name) const { return dir.filePath(name); }

private:
  // Removes the folder with all keys and certificates when the object is destroyed.
  QTemporaryDir dir;
};

// The static object is built on the first call, so a run without certificate tests does not start
// openssl. It lives until the program ends.
const Certificates &certs() {
  static Certificates instance;
  return instance;
}

// An openssl TLS server answering every GET with 200, stopped with the object.
class TlsServer {
public:
  // The port is chosen before the process starts, because openssl is told which one to use.
  explicit TlsServer(bool require_client_cert = false) : port(free_port()) {
    QStringList arguments = {"s_server",
                             "-accept",
                             QStringLiteral("127.0.0.1:%1").arg(port),
                             "-cert",
                             certs().path("server.pem"),
                             "-key",
                             certs().path("server.key"),
                             "-www"};
    // The capital -Verify makes a client certificate mandatory, where -verify would only ask for
    // one. The CA file is what the client's certificate is checked against.
    if (require_client_cert)
      arguments += QStringList{"-Verify", "1", "-CAfile", certs().path("ca.pem")};
    // With both streams merged, the ready message is found on either one, and error texts end up
    // in the failure message below.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("openssl", arguments);
    QElapsedTimer timer;
    timer.start();
    QByteArray output;
    // Connecting before openssl prints ACCEPT could be refused. The wait also ends after 30
    // seconds or when the process exits, for example because the port was taken.
    while (!output.contains("ACCEPT") && timer.elapsed() < 30000 && process.state() != QProcess::NotRunning) {
      process.waitForReadyRead(1000);
      // The output is gathered and searched as a whole, since the word may arrive in two pieces.
      output += process.readAll();
    }
    EXPECT_TRUE(output.contains("ACCEPT")) << output.toStdString();
  }
  ~TlsServer() {
    process.kill();
    // Waits for the process to be gone, so the port is released and no running process is left to
    // the destructor of QProcess.
    process.waitForFinished();
  }
  QString url() const { return QStringLiteral("https://127.0.0.1:%1").arg(port); }
  const int port;

private:
  QProcess process;
};

// A plain HTTP server answering every request with one status; it keeps the requests.
class StatusServer {
public:
  // The socket is already listening when the constructor returns, so a client may connect at once:
  // the system queues it until the thread accepts.
  explicit StatusServer(int status) : status_(status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which is read back with getsockname after binding.
    address.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size);
    port = ntohs(address.sin_port);
    // Started last, when the socket is ready and all the members the thread uses have been
    // initialised.
    thread_ = std::thread([this] { serve(); });
  }
  // The thread must have ended before the socket is closed, or it could poll a descriptor that is
  // closed or already reused. An idle thread sees the flag within about 50 milliseconds.
  ~StatusServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }
  // Returns a copy taken under the lock, as the thread may be appending at the same time.
  QByteArray requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  int port = 0;

private:
  // Serves one connection after another until told to stop.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Waiting in short steps instead of blocking in accept lets the loop see the stop flag.
      if (::poll(&p, 1, 50) <= 0)
        continue;
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0)
        continue;
      QByteArray request;
      char buffer[4096];
      // Reads up to the blank line that ends the headers, which may arrive split over several
      // reads. A request body is not waited for. The size limit and the five seconds of silence
      // keep a faulty client from holding the thread forever.
      while (!request.contains("\r\n\r\n") && request.size() < 65536) {
        pollfd c{client, POLLIN, 0};
        if (::poll(&c, 1, 5000) <= 0)
          break;
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0)
          break;
        request.append(buffer, static_cast<int>(n));
      }
      {
        // Stored before the answer is sent, so a test that has received its answer is sure to find
        // the request.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_ += request;
      }
      // The length of 2 is that of the body "ok". The client is told that the connection closes,
      // because it is closed right after the write.
      const QByteArray answer =
          QStringLiteral("HTTP/1.1 %1 Status\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
              .arg(status_)
              .toLatin1();
      (void)!::write(client, answer.constData(), answer.size());
      ::close(client);
    }
  }
  int status_;
  int fd_ = -1;
  // Written by the thread that destroys the server and read by the serving thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  QByteArray requests_;
};

// One name and its value in the form the certificate details use for subjects, issuers and
// alternative names.
QStringList pair(const char *a, const char *b) {
  return {a, b};
}

} // namespace

TEST(Certificates, DetailsOfACertificate) {
  // The certificate can be given as PEM text in the second argument or as a path in the third.
  const QVariantMap details = get_certificate_details({}, {}, certs().path("server.pem"));
  // The fields keep the order of the certificate, the common name before the organization, under
  // their long names and not as CN and O.
  EXPECT_EQ(details["subject"].toList(),
            QVariantList({pair("commonName", "localhost"), pair("organizationName", "Tessal")}));
  EXPECT_EQ(details["issuer"].toList(), QVariantList({pair("commonName", "Test CA")}));
  EXPECT_EQ(details["caIssuers"].toList(), QVariantList({"http://ca.test/ca.crt"}));
  EXPECT_EQ(details["OCSP"].toList(), QVariantList({"http://ocsp.test"}));
  EXPECT_EQ(details["subjectAltName"].toList(),
            QVariantList({pair("DNS", "localhost"), pair("IP Address", "127.0.0.1")}));
  // The usual version number: a version 3 certificate stores the value 2.
  EXPECT_EQ(details["version"].toInt(), 3);
  // The day takes two places, and a single digit is padded with a space instead of a zero.
  static const QRegularExpression date("^[A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4} GMT$");
  EXPECT_TRUE(date.match(details["notAfter"].toString()).hasMatch())
      << details["notAfter"].toString().toStdString();
  EXPECT_TRUE(date.match(details["notBefore"].toString()).hasMatch());

  // The serial number as the openssl tool prints it.
  QProcess openssl;
  openssl.start("openssl", {"x509", "-in", certs().path("server.pem"), "-noout", "-serial"});
  ASSERT_TRUE(openssl.waitForFinished());
  // The serial number differs on each run, so the tool's own output is the reference. It ends with
  // a line break, which is trimmed.
  EXPECT_EQ("serial=" + details["serialNumber"].toString(),
            QString(openssl.readAllStandardOutput()).trimmed());

  // The same from PEM text.
  EXPECT_EQ(get_certificate_details({}, read_all(certs().path("server.pem"))), details);
  EXPECT_TRUE(is_valid_ssl_certificate(certs().path("server.pem")));
}

TEST(Certificates, UndecodableCertificatesGiveTheDefaults) {
  QTemporaryDir dir;
  // Has the PEM markers around a body that cannot be decoded, unlike the plain text below, which
  // has no markers at all.
  write_all(dir.filePath("junk.pem"), "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  // The whole map is compared, so these six keys must be the only ones: no version, OCSP or
  // subjectAltName appears.
  const QVariantMap defaults = {{"subject", QVariantList()},   {"issuer", QVariantList()},
                                {"caIssuers", QVariantList()}, {"serialNumber", "N/A"},
                                {"notAfter", "N/A"},           {"notBefore", "N/A"}};
  EXPECT_EQ(get_certificate_details({}, {}, dir.filePath("junk.pem")), defaults);
  EXPECT_EQ(get_certificate_details({}, {}, dir.filePath("missing.pem")), defaults);
  EXPECT_EQ(get_certificate_details({}, "plain text"), defaults);
  EXPECT_FALSE(is_valid_ssl_certificate(dir.filePath("junk.pem")));
  EXPECT_FALSE(is_valid_ssl_certificate(dir.filePath("missing.pem")));
}

TEST(Certificates, RetrievesTheServersCertificate) {
  TlsServer server;
  const QString pem = retrieve_ssl_certificate("127.0.0.1", server.port);
  // Trimmed on both sides, so a line break at the end makes no difference.
  EXPECT_EQ(pem.trimmed(), QString(read_all(certs().path("server.pem"))).trimmed());
  EXPECT_EQ(get_certificate_details({}, pem)["subject"],
            get_certificate_details({}, {}, certs().path("server.pem"))["subject"]);
  // Nothing listens on the free port, so the connection fails and is reported as an OSError.
  EXPECT_THROW(retrieve_ssl_certificate("127.0.0.1", free_port(), 2000), OSError);
}

TEST(Certificates, ClientCertificate) {
  using Pair = std::pair<QString, QString>;
  // Flag off and both paths given is the one combination that yields a pair. The test creates
  // neither file, so the paths are simply handed back.
  EXPECT_EQ(client_certificate(false, "/c.pem", "/c.key"), Pair("/c.pem", "/c.key"));
  EXPECT_FALSE(client_certificate(true, "/c.pem", "/c.key").has_value());
  EXPECT_FALSE(client_certificate(false, "", "/c.key").has_value());
  EXPECT_FALSE(client_certificate(false, "/c.pem", "").has_value());
}

TEST(Certificates, AllInOneBundle) {
  QTemporaryDir home, sources, defaults;
  const QString base = defaults.filePath("base.crt");
  write_all(base, read_all(certs().path("self.pem")).trimmed()); // no final line break
  // The prefixes a, b and c make the sorted order differ from the order in which the files are
  // passed below.
  QFile::copy(certs().path("ca.pem"), sources.filePath("b-ca.pem"));
  QFile::copy(certs().path("server.pem"), sources.filePath("a-server.pem"));
  write_all(sources.filePath("c-junk.pem"), "junk");
  QDir(sources.path()).mkdir("folder");
  // Carries the prefix of generated bundles, so making a new one should remove it.
  write_all(home.filePath("otessal_obsolete.pem"), "old");

  // The junk, the missing file and the folder are left out without spoiling the bundle of the two
  // good certificates.
  const auto bundle = concat_all_certificates({sources.filePath("c-junk.pem"), sources.filePath("b-ca.pem"),
                                               sources.filePath("a-server.pem"),
                                               sources.filePath("missing.pem"), sources.filePath("folder")},
                                              home.path(), base);
  ASSERT_TRUE(bundle.has_value());
  // Sorted by path, after the default bundle.
  const QByteArray expected = read_all(base) + '\n' + read_all(sources.filePath("a-server.pem")) +
                              read_all(sources.filePath("b-ca.pem"));
  EXPECT_EQ(read_all(*bundle), expected);
  // The name holds the MD5 of the content, so equal content gives the same path and changed
  // content a new one.
  EXPECT_EQ(*bundle,
            QDir(home.path())
                .filePath("otessal_" + QCryptographicHash::hash(expected, QCryptographicHash::Md5).toHex() +
                          ".pem"));
  // The bundle is the only file left, which shows that the obsolete one was removed.
  EXPECT_EQ(QDir(home.path()).entryList(QDir::Files), QStringList({QFileInfo(*bundle).fileName()}));

  // The same sources again reuse the bundle; a bundle given as the CA file is used as it is.
  EXPECT_EQ(get_final_certificate_from_folder(sources.path(), home.path(), base), bundle);
  // Returned unchanged, not joined with the default bundle a second time.
  EXPECT_EQ(get_final_certificate(*bundle, home.path(), base), bundle);

  // Other sources make another bundle, and the obsolete one goes.
  const auto single = get_final_certificate(sources.filePath("b-ca.pem"), home.path(), base);
  ASSERT_TRUE(single.has_value());
  // With the server certificate gone the content differs, and with it the hash in the name.
  EXPECT_NE(*single, *bundle);
  EXPECT_EQ(read_all(*single), read_all(base) + '\n' + read_all(sources.filePath("b-ca.pem")));
  EXPECT_EQ(QDir(home.path()).entryList(QDir::Files), QStringList({QFileInfo(*single).fileName()}));

  // Nothing valid, or no room left below 5 MiB: no bundle.
  EXPECT_FALSE(concat_all_certificates({sources.filePath("c-junk.pem"), sources.filePath("missing.pem")},
                                       home.path(), base));
  const QString big = defaults.filePath("big.crt");
  // The default bundle alone is 100 bytes below the limit. A PEM certificate takes several hundred
  // bytes, so adding one goes over it.
  write_all(big, QByteArray(MAX_CA_BUNDLE_SIZE - 100, '#'));
  EXPECT_FALSE(concat_all_certificates({sources.filePath("a-server.pem")}, home.path(), big));
  // An unreadable default bundle still gives a bundle of the given files.
  const auto without_base =
      concat_all_certificates({sources.filePath("b-ca.pem")}, home.path(), defaults.filePath("none.crt"));
  ASSERT_TRUE(without_base.has_value());
  // Without a default bundle there is no separating line break in front either.
  EXPECT_EQ(read_all(*without_base), read_all(sources.filePath("b-ca.pem")));
}

TEST(Certificates, VerificationValue) {
  QTemporaryDir home, empty, defaults;
  const QString base = defaults.filePath("base.crt");
  write_all(base, read_all(certs().path("self.pem")));
  // Made here to learn the path to expect: the name follows from the content, so the calls below
  // with the same CA file and base arrive at the same bundle.
  const auto ca_bundle = concat_all_certificates({certs().path("ca.pem")}, home.path(), base);
  ASSERT_TRUE(ca_bundle.has_value());

  // Verification switched off wins over a CA file that is given.
  EXPECT_EQ(requests_verify(certs().path("ca.pem"), true, home.path(), base), SslVerify::off());
  EXPECT_EQ(requests_verify("", false, home.path(), base), SslVerify::system());
  EXPECT_EQ(requests_verify(certs().path("ca.pem"), false, home.path(), base), SslVerify::bundle(*ca_bundle));
  EXPECT_EQ(requests_verify(empty.path(), false, home.path(), base),
            SslVerify::system()); // no certificate inside
  // A path that does not exist falls back to the system's certificates and raises no error.
  EXPECT_EQ(requests_verify(empty.filePath("missing"), false, home.path(), base), SslVerify::system());

  // What config.ini may change: only a switch-off; a false keeps the configured bundle.
  const QString config = home.filePath("config.ini");
  // The env key of [DEFAULT] names the section that is read. With env = dev a switch in [dev]
  // counts and one in [other] does not, and without env even [dev] is ignored. A switch in
  // [DEFAULT] itself counts as well. Case, hyphens and dots in the key make no difference, and yes
  // and 1 work like True. A value such as "maybe" changes nothing, nor does a key outside any
  // section.
  const struct {
    const char *content;
    SslVerify expected;
  } cases[] = {
      {nullptr, SslVerify::bundle(*ca_bundle)},
      {"[DEFAULT]\nenv = dev\n[dev]\nssl_no_verify = True\n", SslVerify::off()},
      {"[DEFAULT]\nenv = dev\n[dev]\nSSL-No-Verify = yes\n", SslVerify::off()},
      {"[DEFAULT]\nenv = dev\nssl.no.verify = 1\n[dev]\n", SslVerify::off()},
      {"[DEFAULT]\nenv = dev\n[dev]\nssl_no_verify = False\n", SslVerify::bundle(*ca_bundle)},
      {"[DEFAULT]\nenv = dev\n[dev]\nssl_no_verify = maybe\n", SslVerify::bundle(*ca_bundle)},
      {"[DEFAULT]\nenv = dev\n[other]\nssl_no_verify = True\n", SslVerify::bundle(*ca_bundle)},
      {"[DEFAULT]\n[dev]\nssl_no_verify = True\n", SslVerify::bundle(*ca_bundle)},
      {"ssl_no_verify = True\n", SslVerify::bundle(*ca_bundle)},
  };
  for (const auto &c : cases) {
    // The first row needs the file to be absent.
    QFile::remove(config);
    if (c.content)
      write_all(config, c.content);
    EXPECT_EQ(get_verify_with_config(certs().path("ca.pem"), false, home.path(), config, base), c.expected)
        << (c.content ? c.content : "no file");
  }
  // The file still holds the last row, which has no effect, so these two results come from the
  // arguments alone.
  EXPECT_EQ(get_verify_with_config(certs().path("ca.pem"), true, home.path(), config, base),
            SslVerify::off());
  EXPECT_EQ(get_verify_with_config("", false, home.path(), config, base), SslVerify::system());
}

TEST(Certificates, TestUrlOverTls) {
  TlsServer server;
  QTemporaryDir home;
  const auto bundle =
      concat_all_certificates({certs().path("ca.pem")}, home.path(), certs().path("self.pem"));
  ASSERT_TRUE(bundle.has_value());
  // The bundle holds the CA that signed the server's certificate, and the address matches its IP
  // entry.
  EXPECT_EQ(probe_url(server.url(), "tessal_login.jsp", std::nullopt, 5, SslVerify::bundle(*bundle),
                      std::nullopt, ""),
            QString());
  EXPECT_EQ(probe_url(server.url(), "tessal_login.jsp", std::nullopt, 5, SslVerify::off(), std::nullopt, ""),
            QString());
  // The test CA is not among the system's certificates, so the same server is now refused.
  EXPECT_THROW(
      probe_url(server.url(), "tessal_login.jsp", std::nullopt, 5, SslVerify::system(), std::nullopt, ""),
      InvalidSSLCertificate);
  // A bundle that can be read but lacks the signing CA ends in the same exception.
  EXPECT_THROW(probe_url(server.url(), "tessal_login.jsp", std::nullopt, 5,
                         SslVerify::bundle(certs().path("self.pem")), std::nullopt, ""),
               InvalidSSLCertificate);
}

TEST(Certificates, TestUrlWithClientCertificates) {
  // This server refuses clients that present no certificate.
  TlsServer server(true);
  QTemporaryDir home;
  const auto bundle =
      concat_all_certificates({certs().path("ca.pem")}, home.path(), certs().path("self.pem"));
  ASSERT_TRUE(bundle.has_value());
  const SslVerify verify = SslVerify::bundle(*bundle);
  // The bundle is right, so the missing client certificate is the only cause and has its own
  // exception.
  EXPECT_THROW(probe_url(server.url(), "tessal_login.jsp", std::nullopt, 5, verify, std::nullopt, ""),
               MissingClientSSLCertificate);
  EXPECT_EQ(probe_url(server.url(), "tessal_login.jsp", std::nullopt, 5, verify,
                      std::make_pair(certs().path("client.pem"), certs().path("client.key")), ""),
            QString());
  EXPECT_TRUE(is_encrypted_private_key(certs().path("client-enc.key")));
  EXPECT_FALSE(is_encrypted_private_key(certs().path("client.key")));
  // The certificate is the one accepted above and only the key file differs. No passphrase is
  // passed along, so the encrypted key is reported by an exception of its own.
  EXPECT_THROW(probe_url(server.url(), "tessal_login.jsp", std::nullopt, 5, verify,
                         std::make_pair(certs().path("client.pem"), certs().path("client-enc.key")), ""),
               EncryptedSSLCertificateKey);
}

TEST(Certificates, TestUrlStatuses) {
  // 401 and 403 count as success like 200: the server was reached, even if it wants a login. 404
  // and 500 do not.
  const struct {
    int status;
    const char *expected;
  } cases[] = {{200, ""}, {401, ""}, {403, ""}, {404, "CONNECTION_ERROR"}, {500, "CONNECTION_ERROR"}};
  for (const auto &c : cases) {
    // A new server for each row, so the requests kept are those of this row alone.
    StatusServer server(c.status);
    // The address ends with a slash and the page has none, so the request line below must show
    // exactly one between them.
    EXPECT_EQ(probe_url(server.url() + "/orvane/", "login.jsp", std::nullopt, 5, SslVerify::system(),
                        std::nullopt, "Orvane-Tessal/5.4.0 (Linux)"),
              QString(c.expected))
        << c.status;
    // Complete at this point, because the server stores a request before answering it.
    const QByteArray requests = server.requests();
    EXPECT_TRUE(requests.startsWith("GET /orvane/login.jsp HTTP/1.1\r\n")) << requests.toStdString();
    EXPECT_TRUE(requests.contains("\r\nUser-Agent: Orvane-Tessal/5.4.0 (Linux)\r\n"))
        << requests.toStdString();
  }
  // A refused connection gives a result text and no exception, and so does a text that is not a
  // URL.
  EXPECT_EQ(test_url(QStringLiteral("http://127.0.0.1:%1").arg(free_port())), QString("CONNECTION_ERROR"));
  EXPECT_EQ(test_url("not a url at all"), QString("CONNECTION_ERROR"));
}
