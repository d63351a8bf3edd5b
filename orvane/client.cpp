/*
 * Turns paths and named operations into HTTP requests and runs them through one loop in send.
 * url_for fixes the target, the settings shared between threads are copied under the read lock,
 * the authentication signs each attempt, and the loop decides whether to renew the credential,
 * wait and retry, raise or return. The JSON, form, operation, status and token calls end up in
 * send. The operation list and the server version are kept once read. lock_ is not held across a
 * request, because send takes it too and a refresher may change the client's settings.
 */
#include "orvane/client.h"

#include "orvane/documents.h"
#include "orvane/errors.h"
#include "orvane/settings.h"
#include "orvane/uploads.h"

#include <QJsonDocument>
#include <QLoggingCategory>
#include <QReadLocker>
#include <QWriteLocker>
#include <chrono>
#include <cmath>
#include <thread>

namespace orvane {
namespace {

Q_LOGGING_CATEGORY(lc, "ovtessal.orvane.client")

QString with_slash(QString url) {
  if (!url.endsWith('/'))
    url += '/';
  return url;
}

int default_port(const QUrl &url) {
  return url.port(url.scheme() == "https" ? 443 : 80);
}

// Seconds to wait before the next attempt.
double retry_delay(const Response &response, int attempt) {
  bool ok = false;
  // A number of seconds is taken, at most 30: "120" waits 30 s. Anything else, such as an HTTP
  // date, falls back to the exponential delay, which with a factor of 1 is 1, 2 and 4 s for
  // attempts 0, 1 and 2.
  const double after = response.header("Retry-After").trimmed().toDouble(&ok);
  if (ok && after >= 0)
    return std::min(after, 30.0);
  return Settings::backoff_factor() * std::pow(2.0, attempt);
}

} // namespace

Client::Client(const QString &host, std::shared_ptr<Auth> auth, const QString &application_name,
               const QString &version, const QString &repository, const Verify &verify,
               const ClientCertificate &cert)
    : host_(with_slash(host)), host_url_(with_slash(host)), repository_(repository), auth_(std::move(auth)),
      verify_(verify), cert_(cert) {
  // The message leaves out the user name and password that a URL can carry.
  if (!host_url_.isValid() || (host_url_.scheme() != "http" && host_url_.scheme() != "https") ||
      host_url_.host().isEmpty())
    throw InvalidRequest(QString("Invalid server URL %1").arg(host_url_.toString(QUrl::RemoveUserInfo)));
  if (!application_name.isEmpty())
    headers_.set("X-Application-Name", application_name.toUtf8());
  if (!version.isEmpty())
    headers_.set("X-Client-Version", version.toUtf8());
  user_agent_ = application_name.isEmpty() ? QStringLiteral("orvane-client") : application_name;
  if (!version.isEmpty())
    user_agent_ += "/" + version;
  headers_.set("User-Agent", user_agent_.toUtf8());
  documents_ = std::make_unique<Documents>(*this);
  uploads_ = std::make_unique<Uploads>(*this);
}

// Defined here, where Documents and Uploads are complete types; the header just declares them, and
// unique_ptr needs the full type to delete them.
Client::~Client() = default;

namespace {

// Refuses a path whose segments climb ("..", also percent-encoded) or use backslashes.
void check_segments(const QString &original, const QString &path_part) {
  for (const QString &segment : path_part.split('/')) {
    const QString decoded = QUrl::fromPercentEncoding(segment.toUtf8());
    if (decoded == ".." || decoded == "." || decoded.contains('\\'))
      throw InvalidRequest(
          QString("Refusing the path %1: it must stay inside the server's URL").arg(original));
  }
}

} // namespace

QString Client::url_for(const QString &path) const {
  static const QRegularExpression query_start(QStringLiteral("[?#]"));
  QString relative = path;
  const bool absolute =
      path.startsWith("http://", Qt::CaseInsensitive) || path.startsWith("https://", Qt::CaseInsensitive);
  if (absolute) {
    const int authority = path.indexOf("//") + 2;
    const int slash = path.indexOf('/', authority);
    relative = slash < 0 ? QString() : path.mid(slash + 1);
  }
  while (relative.startsWith('/'))
    relative.remove(0, 1);
  // The query and fragment are left out of the check, so "api/x?q=../y" is accepted.
  const int end = relative.indexOf(query_start);
  check_segments(path, end < 0 ? relative : relative.left(end));
  return absolute ? path : host_ + relative;
}

bool Client::same_origin(const QUrl &url) const {
  return url.scheme().compare(host_url_.scheme(), Qt::CaseInsensitive) == 0 &&
         url.host().compare(host_url_.host(), Qt::CaseInsensitive) == 0 &&
         default_port(url) == default_port(host_url_);
}

// Hands out a copy: changing it has no effect on the client until it goes back through set_header
// or update_headers.
Headers Client::headers() const {
  QReadLocker g(&lock_);
  return headers_;
}

void Client::set_header(const QByteArray &name, const QByteArray &value) {
  QWriteLocker g(&lock_);
  headers_.set(name, value);
}

void Client::remove_header(const QByteArray &name) {
  QWriteLocker g(&lock_);
  headers_.remove(name);
}

void Client::update_headers(const Headers &headers) {
  QWriteLocker g(&lock_);
  headers_.update(headers);
}

std::shared_ptr<Auth> Client::auth() const {
  QReadLocker g(&lock_);
  return auth_;
}

// Requests already running keep the object they copied, and their shared_ptr keeps it alive until
// they end.
void Client::set_auth(std::shared_ptr<Auth> auth) {
  QWriteLocker g(&lock_);
  auth_ = std::move(auth);
}

Proxies Client::proxies() const {
  QReadLocker g(&lock_);
  return proxies_;
}

void Client::set_proxies(const Proxies &proxies) {
  QWriteLocker g(&lock_);
  proxies_ = proxies;
}

Verify Client::verify() const {
  QReadLocker g(&lock_);
  return verify_;
}

void Client::set_verify(const Verify &verify) {
  QWriteLocker g(&lock_);
  verify_ = verify;
}

ClientCertificate Client::client_certificate() const {
  QReadLocker g(&lock_);
  return cert_;
}

void Client::set_client_certificate(const ClientCertificate &cert) {
  QWriteLocker g(&lock_);
  cert_ = cert;
}

// Zero or a negative value restores 60 s.
void Client::set_timeout(int seconds) {
  session_.set_default_timeout(seconds > 0 ? seconds : 60);
}

int Client::timeout() const {
  return session_.default_timeout();
}

Response Client::send(Request request, bool raise_errors) {
  request.url = url_for(request.url);
  const QUrl url(request.url);
  const bool own = same_origin(url);

  Headers headers;
  std::shared_ptr<Auth> auth;
  Proxies proxies;
  Verify verify;
  ClientCertificate cert;
  {
    // One copy serves the whole send, so settings changed meanwhile apply from the next request.
    // For another origin auth stays null, which also turns off the signing and the 401 renewal
    // below.
    QReadLocker g(&lock_);
    if (own) {
      headers = headers_;
      auth = auth_;
    } else {
      headers.set("User-Agent", user_agent_.toUtf8());
    }
    proxies = proxies_;
    verify = verify_;
    cert = cert_;
  }
  headers.update(request.headers);
  const QString proxy = proxies.for_url(url);

  // Runs once per send, not before each retry, and after the lock is released, since a renewal may
  // need the write lock of this client.
  if (auth)
    auth->prepare(*this);
  bool refreshed = false;
  const std::set<int> retry = Settings::retry_statuses();
  const int max_retries = Settings::max_retries();
  for (int attempt = 0;; ++attempt) {
    // A fresh copy per attempt keeps the credential out of `headers`, so apply signs with whatever
    // token is current after a renewal.
    Request r = request;
    r.headers = headers;
    if (auth)
      auth->apply(r.headers);
    qCDebug(lc).noquote() << "Calling" << r.method << url.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo);
    Response response = session_.perform(r, verify, own ? cert : ClientCertificate(), proxy);
    if (response.status == 401 && auth && !refreshed) {
      refreshed = true;
      if (auth->refresh(*this, r.headers)) {
        // Cancels the loop's increment, so this resend uses up no retry. `refreshed` allows it
        // once; a second 401 is handled like any other status.
        --attempt;
        continue;
      }
    }
    // With max_retries at 3, attempts 0 to 2 may be repeated and attempt 3 is final: at most four
    // sends, plus one after a renewed credential. When the retries run out, the last response goes
    // on to the error check below.
    if (retry.count(response.status) && attempt < max_retries) {
      const double delay = retry_delay(response, attempt);
      qCInfo(lc).noquote() << QString("Status %1 for %2, retrying in %3 s")
                                  .arg(response.status)
                                  .arg(url.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo))
                                  .arg(delay);
      ScopedAbortCheck::sleep_for(std::chrono::milliseconds(qint64(delay * 1000)));
      continue;
    }
    if (raise_errors && response.status >= 400)
      raise_for_status(response);
    return response;
  }
}

Response Client::request(const QByteArray &method, const QString &path, const Headers &headers,
                         const QByteArray &data, int timeout, const std::optional<Verify> &verify) {
  Request r;
  r.method = method;
  r.url = path;
  r.headers = headers;
  r.body = data;
  r.timeout = timeout;
  r.verify = verify;
  return send(std::move(r));
}

QJsonValue Client::get_json(const QString &path, const Headers &headers) {
  Headers h = headers;
  if (!h.contains("Accept"))
    h.set("Accept", "application/json");
  return request("GET", path, h).json();
}

QJsonValue Client::post_form(const QString &path, const QList<QPair<QString, QString>> &fields,
                             const Headers &headers) {
  // Fields keep their order and repeats: a=1 followed by a=2 gives "a=1&a=2".
  QByteArray body;
  for (const auto &[key, value] : fields) {
    if (!body.isEmpty())
      body += '&';
    body += quote(key).toLatin1() + '=' + quote(value).toLatin1();
  }
  Headers h = headers;
  h.set("Content-Type", "application/x-www-form-urlencoded");
  if (!h.contains("Accept"))
    h.set("Accept", "application/json");
  return request("POST", path, h, body).json();
}

Response Client::execute(const Operation &operation) {
  if (operation.command.isEmpty())
    throw InvalidRequest("An operation needs a name");
  // With this setting on, the first operation also fetches the operation list.
  if (Settings::check_params() && !can_use(operation.command))
    throw InvalidRequest(QString("Unknown operation %1").arg(operation.command));

  QJsonObject body;
  body.insert("params", operation.params);
  if (!operation.context.isEmpty())
    body.insert("context", operation.context);
  Request r;
  r.method = "POST";
  // The uploaded file is the input here, so operation.input is ignored. Batch "b", file 0 and
  // command "X" post to "api/v1/upload/b/0/execute/X".
  if (!operation.batch_id.isEmpty()) {
    r.url = QString("%1/upload/%2/%3/execute/%4")
                .arg(api_path(), quote(operation.batch_id))
                .arg(operation.file_idx)
                .arg(quote(operation.command));
  } else {
    r.url = QString("%1/automation/%2").arg(api_path(), quote(operation.command));
    if (!operation.input.isEmpty())
      body.insert("input", operation.input);
  }
  r.headers = operation.headers;
  r.headers.set("Content-Type", "application/json");
  if (!r.headers.contains("Accept"))
    r.headers.set("Accept", "application/json, */*");
  if (!operation.enrichers.isEmpty())
    r.headers.set("enrichers.document", operation.enrichers.join(',').toUtf8());
  r.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
  r.timeout = operation.timeout;
  r.output_file = operation.file_out;
  r.chunk_size = operation.chunk_size;
  r.callbacks = operation.callbacks;
  return send(std::move(r));
}

QStringList Client::operations() {
  {
    QReadLocker g(&lock_);
    if (operations_)
      return *operations_;
  }
  // Fetched without the lock, so two threads may both ask at first, and the later answer replaces
  // the other. If the request throws, nothing is stored and the next call asks again.
  QStringList names;
  const QJsonValue answer = get_json(api_path() + "/automation");
  for (const QJsonValue &op : answer.toObject().value("operations").toArray())
    names << op.toObject().value("id").toString();
  QWriteLocker g(&lock_);
  operations_ = names;
  return names;
}

bool Client::can_use(const QString &operation) {
  return operations().contains(operation);
}

// raise_errors is off, so an error status gives false instead of an exception. Statuses named for
// retry are still retried first, so a false answer may take a while. Failures other than
// ConnectionError reach the caller.
bool Client::is_reachable() {
  try {
    Request r;
    r.url = api_path() + "/server/status";
    return send(r, false).status == 200;
  } catch (const ConnectionError &) {
    return false;
  }
}

QString Client::server_version() {
  {
    QReadLocker g(&lock_);
    if (!server_version_.isEmpty())
      return server_version_;
  }
  QString version;
  try {
    version = get_json(api_path() + "/server/status").toObject().value("version").toString();
  } catch (const OrvaneError &e) {
    // The failure is not stored, so the next call asks again; an empty server_version_ stands for
    // not read yet.
    qCWarning(lc).noquote() << "Cannot read the server version:" << e.message();
    return QString();
  }
  QWriteLocker g(&lock_);
  server_version_ = version;
  return version;
}

QString Client::request_auth_token(const QString &device_id, const QString &permission,
                                   const QString &application_name, const QString &device_description,
                                   bool revoke) {
  Request r;
  r.url = "authentication/token";
  r.query = {{"applicationName", application_name},
             {"deviceId", device_id},
             {"deviceDescription", device_description},
             {"permission", permission}};
  if (revoke)
    r.query.append(qMakePair(QString("revoke"), QString("true")));
  const Response response = send(r);
  // Trimmed before the test below, so a final line break does not count: "abc" followed by one
  // gives "abc".
  QString token = QString::fromUtf8(response.body).trimmed();
  if (token.contains('\n') || token.contains('\r'))
    token.clear();
  // Revoking, or an answer that is no token, leaves the client's authentication object in place.
  if (revoke || token.isEmpty())
    return token;
  // An existing TokenAuth is updated in place, so whoever else shares it gets the new token too;
  // any other kind is replaced.
  const auto current = std::dynamic_pointer_cast<TokenAuth>(auth());
  if (current)
    current->set_token(token);
  else
    set_auth(std::make_shared<TokenAuth>(token));
  return token;
}

Documents &Client::documents() {
  return *documents_;
}

Uploads &Client::uploads() {
  return *uploads_;
}

} // namespace orvane
