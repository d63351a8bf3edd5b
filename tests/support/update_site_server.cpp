/*
 * Runs python3 web servers as child processes for tests and reads back what was asked of them.
 * Both ways to create a server pick a free port first and then go through start(), which returns
 * once that port accepts connections, so a test can use url() at once. The child's standard error
 * is the channel that is kept: requests() gathers it in log_ and picks the GET paths out of it.
 * The other functions prepare a site's files, hash and certificate, and the recording runner notes
 * commands under its mutex instead of running them.
 */
#include "tests/support/update_site_server.h"

#include "tests/support/loopback.h"
#include "tests/support/wait_until.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <stdexcept>

namespace ovtessal::test_support {
namespace {

// Serves a folder over https: the standard server with its socket wrapped in TLS.
const char *TLS_SERVER = R"(import functools, http.server, ssl, sys
port, root, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
)";

// Answers in the odd ways of its first argument.
const char *ODD_SERVER = R"(import http.server, sys, time
mode, port, versions = sys.argv[1], int(sys.argv[2]), sys.argv[3]
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        sys.stderr.write('"GET %s HTTP/1.1"\n' % self.path)
        sys.stderr.flush()
        if self.path.endswith("/versions.yml"):
            body = open(versions, "rb").read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if mode == "redirect":
            self.send_response(302)
            self.send_header("Location", "http://192.0.2.1/package")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if mode == "slow":
            self.send_response(200)
            self.send_header("Content-Length", str(64 * 1024 * 1024))
            self.end_headers()
            while True:
                self.wfile.write(b"s" * 8192)
                self.wfile.flush()
                time.sleep(0.5)
        if mode == "silent":
            time.sleep(600)
            return
        self.send_response(200)
        if mode == "short":
            self.send_header("Content-Length", "100000")
        self.end_headers()
        self.wfile.write(b"x" * 5000)
        self.wfile.flush()
        self.close_connection = True
http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
)";

} // namespace

// Creates missing parent folders and replaces an existing file. A failed open or a short write
// throws, so a test does not go on with half a site.
void put_site_file(const QString &path, const QByteArray &data) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size())
    throw std::runtime_error("cannot write " + path.toStdString());
}

// A file that cannot be opened reads as empty, just like a file without content; a caller who
// needs the difference must check for the file itself.
QByteArray site_file_bytes(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString sha256_hex(const QByteArray &data) {
  return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

std::pair<QString, QString> make_certificate(const QString &folder) {
  const QString cert = QDir(folder).filePath("site.pem");
  const QString key = QDir(folder).filePath("site.key");
  QProcess openssl;
  // -nodes leaves the key without a passphrase, which nobody could type for the server. The
  // address is repeated in subjectAltName because TLS clients match an IP address against that
  // entry.
  openssl.start("openssl",
                {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                 "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
  // waitForFinished also returns false when openssl cannot be started, so a missing program ends
  // here as well as a run of over 60 seconds.
  if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
    throw std::runtime_error("openssl failed: " + openssl.readAllStandardError().toStdString());
  return {cert, key};
}

UpdateSiteServer::UpdateSiteServer(const QString &root, const QString &cert, const QString &key) {
  // The port is chosen on this side because url() and the connection check in start() both need to
  // know it.
  port_ = free_port();
  // The certificate alone decides between https and http; the key is only passed along to the TLS
  // script.
  tls_ = !cert.isEmpty();
  if (tls_)
    start("python3", {"-c", TLS_SERVER, QString::number(port_), root, cert, key});
  else
    start("python3",
          {"-m", "http.server", QString::number(port_), "--bind", "127.0.0.1", "--directory", root});
}

std::unique_ptr<UpdateSiteServer> UpdateSiteServer::odd(const QString &mode, const QString &script_folder,
                                                        const QString &versions_file) {
  // make_unique cannot reach the private default constructor, hence the plain new. That
  // constructor leaves tls_ false, so url() gives an http address.
  std::unique_ptr<UpdateSiteServer> server(new UpdateSiteServer());
  server->port_ = free_port();
  const QString script = QDir(script_folder).filePath("odd_site.py");
  put_site_file(script, ODD_SERVER);
  // The script unpacks its arguments by position: mode, port, versions file.
  server->start("python3", {script, mode, QString::number(server->port_), versions_file});
  return server;
}

void UpdateSiteServer::start(const QString &program, const QStringList &arguments) {
  // The request log comes on standard error, so that channel is kept apart and made the read
  // channel: waitForReadyRead() in requests() watches the read channel only. Standard output is
  // discarded.
  process_.setProcessChannelMode(QProcess::SeparateChannels);
  process_.setStandardOutputFile(QProcess::nullDevice());
  process_.setReadChannel(QProcess::StandardError);
  process_.start(program, arguments);
  // A started process is not yet a listening server, so the port is polled for up to 30 seconds
  // more. port_ must be set before this call.
  if (!process_.waitForStarted(10000) || !wait_until([this] { return can_connect(port_); }, 30000))
    throw std::runtime_error("the update site did not start");
}

UpdateSiteServer::~UpdateSiteServer() {
  process_.kill();
  process_.waitForFinished(5000);
}

QString UpdateSiteServer::url() const {
  return QString("%1://127.0.0.1:%2/").arg(tls_ ? "https" : "http").arg(port_);
}

// Reads until 300 ms pass without new output. log_ keeps what earlier calls read, so each call
// lists the requests from the first one on, repeated paths included.
QStringList UpdateSiteServer::requests() {
  // The server logs each request as it answers it: what came by now is there within moments.
  while (process_.waitForReadyRead(300))
    log_ += process_.readAllStandardError();
  log_ += process_.readAllStandardError();
  QStringList paths;
  static const QRegularExpression line(QStringLiteral("\"GET (\\S+) HTTP"));
  for (auto it = line.globalMatch(QString::fromUtf8(log_)); it.hasNext();)
    paths << it.next().captured(1);
  return paths;
}

// The answer is looked up by program and first argument: run("tool", {"stop", "x"}) takes the
// entry "tool stop". Without arguments the key ends in a space, "tool ". A command with no entry
// gets Result{0, {}}.
CommandRunner::Result RecordingRunner::run(const QString &program, const QStringList &arguments) {
  std::lock_guard lock(mutex);
  ran << (QStringList{program} + arguments);
  return answers.value(program + " " + arguments.value(0), Result{0, {}});
}

// Nothing is started or waited for; the delay is only noted for the test to compare.
void RecordingRunner::start_detached(const QString &program, const QStringList &arguments,
                                     int delay_seconds) {
  std::lock_guard lock(mutex);
  started << Started{program, arguments, delay_seconds};
}

} // namespace ovtessal::test_support
