/*
 * Runs a development server, either as a child process or on a thread of the test process, and
 * talks to it over HTTP with curl. Construction picks the data folder and starts the server, and
 * the base URL and port learned then are used by all later calls. The token, operation and test
 * control helpers all build on request, which reports transport errors in its reply, while some
 * helpers turn a bad status into an exception. Stopping keeps the folder and port, so that a
 * restart finds the same data at the same address.
 */
#include "tests/support/devserver_harness.h"

#include "tests/support/tied_process.h"

#include "devserver/server.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QThread>
#include <QUrl>
#include <curl/curl.h>
#include <stdexcept>

namespace ovtessal::test_support {

namespace {

QString server_program() {
  // The environment variable is looked up at run time and wins over the build folder compiled in.
  QByteArray dir = qgetenv("OVTESSAL_BUILD_DIR");
  if (dir.isEmpty())
    dir = OVTESSAL_BUILD_DIR;
  return QDir(QString::fromLocal8Bit(dir)).filePath("orvane-devserver");
}

// curl may deliver a body in many pieces, so each is appended. Returning anything but the full
// byte count would make curl abort the transfer.
size_t write_body(char *data, size_t size, size_t count, void *user) {
  static_cast<QByteArray *>(user)->append(data, qsizetype(size * count));
  return size * count;
}

// Called once for each header line. The status line and the closing blank line hold no colon and
// are skipped. The split is at the first colon, so "Date: 10:30" gives the key "date" and the
// value "10:30". A repeated header keeps its last value.
size_t write_header(char *data, size_t size, size_t count, void *user) {
  QByteArray line(data, qsizetype(size * count));
  int colon = line.indexOf(':');
  if (colon > 0) {
    auto *headers = static_cast<QMap<QString, QString> *>(user);
    headers->insert(QString::fromLatin1(line.left(colon)).trimmed().toLower(),
                    QString::fromUtf8(line.mid(colon + 1)).trimmed());
  }
  return size * count;
}

} // namespace

QJsonObject HttpReply::json() const {
  return QJsonDocument::fromJson(body).object();
}

DevServerHarness::DevServerHarness() : DevServerHarness(Options()) {}

DevServerHarness::DevServerHarness(Options options) : options_(std::move(options)) {
  if (options_.data_dir.isEmpty()) {
    // Held by a member, so the data survives stop and restart and goes away with the harness.
    temp_dir_ = std::make_unique<QTemporaryDir>();
    if (!temp_dir_->isValid())
      throw std::runtime_error("cannot create a temporary data folder");
    data_dir_ = temp_dir_->path();
  } else {
    data_dir_ = options_.data_dir;
  }
  start();
}

DevServerHarness::~DevServerHarness() {
  stop();
}

bool DevServerHarness::running() const {
  return in_process_ || (process_ && process_->state() == QProcess::Running);
}

void DevServerHarness::start_in_process() {
  // Extra arguments are command line text for the executable; the library takes a ServerOptions
  // and has no place for them.
  if (!options_.extra_args.isEmpty())
    throw std::runtime_error("an in-process development server takes no extra arguments");
  devserver::ServerOptions o;
  // This is 0 on the first start, and bind returns the port really in use. Storing that one makes
  // a later start ask for the same port.
  o.port = port_;
  o.data_dir = QFile::encodeName(data_dir_).toStdString();
  for (const auto &[name, password] : options_.users)
    o.users.emplace_back(name.toStdString(), password.toStdString());
  o.tls_cert = QFile::encodeName(options_.tls_cert).toStdString();
  o.tls_key = QFile::encodeName(options_.tls_key).toStdString();
  o.test_controls = options_.test_controls;
  o.threads = 8;
  in_process_ = std::make_unique<devserver::Server>(o);
  port_ = in_process_->bind();
  base_url_ = QString::fromStdString(in_process_->base_url());
  // The thread uses a plain pointer to the server, so the object has to live until the thread is
  // joined.
  in_process_thread_ = std::thread([server = in_process_.get()] { server->run(); });
  // Stopping works once the server serves: wait for its first answer.
  QDeadlineTimer deadline(options_.startup_timeout_ms);
  // Status 0 means that no HTTP answer came. Any other status will do, even an error, because it
  // shows that the server handles requests.
  while (request("GET", "").status == 0) {
    if (deadline.hasExpired())
      throw std::runtime_error("the in-process development server does not answer");
    QThread::msleep(10);
  }
}

void DevServerHarness::start() {
  if (options_.in_process) {
    start_in_process();
    return;
  }
  // On a restart port_ holds the port of the previous run, so the new process is told to use it
  // again.
  QStringList args{"--port", QString::number(port_), "--data", data_dir_};
  for (const auto &[name, password] : options_.users)
    args << "--user" << name + ":" + password;
  if (!options_.tls_cert.isEmpty())
    args << "--tls-cert" << options_.tls_cert << "--tls-key" << options_.tls_key;
  if (options_.test_controls)
    args << "--test-controls";
  args << options_.extra_args;
  process_ = std::make_unique<TiedProcess>();
  // Standard output has to stay apart from standard error: its first line is taken as the base
  // URL, and the error text is kept for the exception below.
  process_->setProcessChannelMode(QProcess::SeparateChannels);
  process_->setProgram(server_program());
  process_->setArguments(args);
  process_->start();
  if (!process_->waitForStarted(options_.startup_timeout_ms))
    throw std::runtime_error("cannot start " + server_program().toStdString());
  QDeadlineTimer deadline(options_.startup_timeout_ms);
  QByteArray line;
  // Waits for one complete line. Output is checked before the process state, so a line printed
  // just before an early exit is still read.
  while (!deadline.hasExpired()) {
    if (process_->canReadLine()) {
      line = process_->readLine().trimmed();
      break;
    }
    if (process_->state() != QProcess::Running)
      break;
    // Waits in slices of 1 to 200 ms, so the state and the deadline are checked often: with 30000
    // ms left it waits up to 200, with 50 left up to 50.
    process_->waitForReadyRead(int(std::max<qint64>(1, std::min<qint64>(200, deadline.remainingTime()))));
  }
  // Reached after a timeout, after an early exit, or when the first line was blank.
  if (line.isEmpty()) {
    QByteArray err = process_->readAllStandardError();
    process_->kill();
    process_->waitForFinished(5000);
    throw std::runtime_error("the development server did not start: " + err.toStdString());
  }
  base_url_ = QString::fromUtf8(line);
  // The port comes from the printed URL, since the server chose it itself if 0 was passed.
  port_ = QUrl(base_url_).port();
}

// May be called again after the server has stopped: both pointers are then empty and the result is
// 0. The destructor relies on this.
int DevServerHarness::stop() {
  if (in_process_) {
    // The order matters: stop makes run return, join waits for that, and only then may the server
    // object be destroyed.
    in_process_->stop();
    if (in_process_thread_.joinable())
      in_process_thread_.join();
    in_process_.reset();
    return 0;
  }
  if (!process_)
    return 0;
  int code = 0;
  if (process_->state() != QProcess::NotRunning) {
    process_->terminate();
    if (!process_->waitForFinished(10000)) {
      process_->kill();
      process_->waitForFinished(5000);
      code = -1;
    } else {
      // A server that crashed while stopping gives -1, just like one that had to be killed.
      code = process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -1;
    }
  }
  process_.reset();
  return code;
}

void DevServerHarness::restart() {
  stop();
  start();
}

HttpReply DevServerHarness::request(const QByteArray &method, const QString &url, const QByteArray &body,
                                    const QList<QPair<QByteArray, QByteArray>> &headers,
                                    bool path_as_is) const {
  HttpReply reply;
  // The parts are joined as they are, so a relative url is written without a leading slash, as in
  // "api/v1/".
  QByteArray full = (url.startsWith("http") ? url : base_url_ + url).toUtf8();
  CURL *curl = curl_easy_init();
  if (!curl)
    throw std::runtime_error("curl_easy_init failed");
  struct curl_slist *list = nullptr;
  for (const auto &[name, value] : headers)
    list = curl_slist_append(list, (name + ": " + value).constData());
  // An empty Expect header stops curl from announcing larger bodies with "Expect: 100-continue"
  // and pausing for the interim answer.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, full.constData());
  // Sets the method name explicitly, because a body given below would otherwise turn the request
  // into a POST.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.constData());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, write_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  // Ignores proxy settings from the environment, so requests go straight to the local server.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 300L);
  // Tests may run the server with a self-signed certificate, so neither the certificate chain nor
  // the host name is checked.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  // Without this option curl resolves "/../" and "/./" in the path before sending, and the server
  // would not see them.
  if (path_as_is)
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // Tells curl that no body follows; otherwise it would wait for the bytes announced by
  // Content-Length.
  if (method == "HEAD")
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  // Null and empty differ here: the default argument sends no body, while an empty but non-null
  // array sends one of length 0. curl does not copy the data, so body must stay alive until the
  // transfer ends. The explicit size lets zero bytes through.
  if (!body.isNull()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.constData());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  // A failed transfer does not throw. It sets error, and the status stays 0 if no response had
  // arrived.
  if (rc != CURLE_OK)
    reply.error = QString::fromUtf8(curl_easy_strerror(rc));
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // curl keeps using the header list during the transfer, so it is freed only now.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

QString DevServerHarness::token(const QString &user, const QString &password,
                                const QString &device_id) const {
  QByteArray auth = "Basic " + (user + ":" + password).toUtf8().toBase64();
  // The device id is percent-encoded to remain a single query value: "a&b" is sent as "a%26b".
  auto reply = request(
      "GET",
      "authentication/token?applicationName=Orvane%20Tessal&deviceId=" + QUrl::toPercentEncoding(device_id) +
          "&deviceDescription=tests&permission=ReadWrite",
      QByteArray(), {{"Authorization", auth}});
  if (reply.status != 200)
    throw std::runtime_error("token request failed: " + reply.body.toStdString());
  return QString::fromUtf8(reply.body);
}

HttpReply DevServerHarness::operation(const QString &token, const QString &name, const QJsonObject &params,
                                      const QString &input, const QJsonObject &context) const {
  QJsonObject body{{"params", params}};
  // An empty input or context is left out of the JSON, so the server sees no such key and not an
  // empty value.
  if (!input.isEmpty())
    body["input"] = input;
  if (!context.isEmpty())
    body["context"] = context;
  return request("POST", "api/v1/automation/" + name, QJsonDocument(body).toJson(QJsonDocument::Compact),
                 {{"X-Authentication-Token", token.toUtf8()}, {"Content-Type", "application/json"}});
}

QJsonObject DevServerHarness::control(const QString &path, const QJsonObject &body) const {
  auto reply = request("POST", "__test__/" + path, QJsonDocument(body).toJson(QJsonDocument::Compact),
                       {{"Content-Type", "application/json"}});
  // Any 2xx status is a success; a reply without a JSON body then gives an empty object.
  if (reply.status < 200 || reply.status >= 300)
    throw std::runtime_error("test control " + path.toStdString() + " failed: " + reply.body.toStdString());
  return reply.json();
}

QJsonArray DevServerHarness::requestLog(qint64 since) const {
  // The status is not checked, so a failed request looks the same as an empty log.
  auto reply = request("GET", "__test__/requests?since=" + QString::number(since));
  return reply.json().value("requests").toArray();
}

qint64 DevServerHarness::addFault(const QJsonObject &fault) const {
  return control("faults", fault).value("id").toVariant().toLongLong();
}

void DevServerHarness::releaseHold(qint64 fault_id) const {
  control("holds/release", {{"id", fault_id}});
}

bool DevServerHarness::waitHeld(qint64 fault_id, int count, int timeout_ms) const {
  // Does not go through control, which would throw on a status that here just means false. The
  // transfer limit of 300 seconds in request also applies, so a longer timeout_ms has no effect.
  QJsonObject body{{"id", fault_id}, {"count", count}, {"timeoutMs", timeout_ms}};
  auto reply = request("POST", "__test__/holds/wait", QJsonDocument(body).toJson(QJsonDocument::Compact),
                       {{"Content-Type", "application/json"}});
  return reply.status == 200;
}

void DevServerHarness::clearFaults() const {
  // The reply is dropped, so a refused request does not throw as it would through control.
  request("DELETE", "__test__/faults");
}

} // namespace ovtessal::test_support
