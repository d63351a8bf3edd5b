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

bool is_absolute(const QString &path) {
  return path.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
         path.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

// Refuses a path whose segments climb ("..", also percent-encoded) or use backslashes. `path`
// from `begin` to `end` is the path part of `original`.
void check_segments(const QString &original, const QString &path, int begin, int end) {
  while (begin <= end) {
    int slash = path.indexOf('/', begin);
    if (slash < 0 || slash > end)
      slash = end;
    const QStringView segment = QStringView(path).mid(begin, slash - begin);
    bool refused;
    if (segment.contains('%')) {
      const QString decoded = QUrl::fromPercentEncoding(segment.toUtf8());
      refused = decoded == QLatin1String("..") || decoded == QLatin1String(".") || decoded.contains('\\');
    } else {
      refused = segment == QLatin1String("..") || segment == QLatin1String(".") || segment.contains('\\');
    }
    if (refused)
      throw InvalidRequest(
          QString("Refusing the path %1: it must stay inside the server's URL").arg(original));
    begin = slash + 1;
  }
}

} // namespace

QString Client::url_for(const QString &path) const {
  int start = 0;
  const bool absolute = is_absolute(path);
  if (absolute) {
    const int authority = path.indexOf(QLatin1String("//")) + 2;
    const int slash = path.indexOf('/', authority);
    start = slash < 0 ? path.size() : slash + 1;
  }
  while (start < path.size() && path.at(start) == '/')
    ++start;
  int end = start;
  while (end < path.size() && path.at(end) != '?' && path.at(end) != '#')
    ++end;
  check_segments(path, path, start, end);
  return absolute ? path : host_ + path.midRef(start);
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
  // A path relative to the base URL goes to the client's own server; only an absolute URL needs
  // to be parsed to tell.
  const bool absolute = is_absolute(request.url);
  request.url = url_for(request.url);
  QUrl url;
  if (absolute)
    url = QUrl(request.url);
  const bool own = !absolute || same_origin(url);

  Headers headers;
  std::shared_ptr<Auth> auth;
  Proxies::Resolver resolver;
  QString proxy;
  Verify verify;
  ClientCertificate cert;
  {
    QReadLocker g(&lock_);
    if (own) {
      headers = headers_;
      auth = auth_;
    } else {
      headers.set("User-Agent", user_agent_.toUtf8());
    }
    // A resolver is called outside of the lock (it may take its time); fixed proxies are read here.
    if (proxies_.resolver)
      resolver = proxies_.resolver;
    else if (!proxies_.by_scheme.isEmpty())
      proxy = proxies_.for_url(own ? host_url_ : url);
    verify = verify_;
    cert = cert_;
  }
  headers.update(request.headers);
  if (resolver)
    proxy = resolver(absolute ? url : QUrl(request.url));
  // The URL without its query and credentials, for the log.
  const auto shown = [&] {
    return (absolute ? url : QUrl(request.url)).toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo);
  };

  if (auth)
    auth->prepare(*this);
  bool refreshed = false;
  for (int attempt = 0;; ++attempt) {
    request.headers = headers;
    if (auth)
      auth->apply(request.headers);
    qCDebug(lc).noquote() << "Calling" << request.method << shown();
    Response response = session_.perform(request, verify, own ? cert : ClientCertificate(), proxy);
    if (response.status == 401 && auth && !refreshed) {
      refreshed = true;
      if (auth->refresh(*this, request.headers)) {
        --attempt;
        continue;
      }
    }
    if (!response.ok() && Settings::is_retried(response.status) && attempt < Settings::max_retries()) {
      const double delay = retry_delay(response, attempt);
      qCInfo(lc).noquote() << QString("Status %1 for %2, retrying in %3 s")
                                  .arg(response.status)
                                  .arg(shown())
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
  if (Settings::check_params() && !can_use(operation.command))
    throw InvalidRequest(QString("Unknown operation %1").arg(operation.command));

  Request r;
  r.method = "POST";
  const bool with_input = operation.batch_id.isEmpty() && !operation.input.isEmpty();
  if (!operation.batch_id.isEmpty()) {
    r.url = QString("%1/upload/%2/%3/execute/%4")
                .arg(api_path(), quote(operation.batch_id))
                .arg(operation.file_idx)
                .arg(quote(operation.command));
  } else {
    r.url = QString("%1/automation/%2").arg(api_path(), quote(operation.command));
  }
  // The body's keys in the order of a JSON object's text ("context", "input", "params"), written
  // without building the whole object first.
  QByteArray body = "{";
  if (!operation.context.isEmpty())
    body += "\"context\":" + QJsonDocument(operation.context).toJson(QJsonDocument::Compact) + ',';
  if (with_input) {
    const QByteArray input = QJsonDocument(QJsonArray{operation.input}).toJson(QJsonDocument::Compact);
    body += "\"input\":" + input.mid(1, input.size() - 2) + ',';
  }
  body += "\"params\":" + QJsonDocument(operation.params).toJson(QJsonDocument::Compact) + '}';
  r.headers = operation.headers;
  r.headers.set("Content-Type", "application/json");
  if (!r.headers.contains("Accept"))
    r.headers.set("Accept", "application/json, */*");
  if (!operation.enrichers.isEmpty())
    r.headers.set("enrichers.document", operation.enrichers.join(',').toUtf8());
  r.body = std::move(body);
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
