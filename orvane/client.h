// Client of one server: a base URL and an authentication, default headers sent with every
// request, certificate verification, a client certificate and proxies. It sends REST requests
// and named operations, retries the statuses the settings name, and turns error answers into
// typed errors. One client serves many threads at once.
#pragma once

#include "orvane/auth.h"
#include "orvane/http.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QReadWriteLock>
#include <QStringList>
#include <memory>
#include <optional>

namespace orvane {

class Documents;
class Uploads;

// A named server operation: `POST {api_path}/automation/{command}`.
struct Operation {
  QString command;
  QString input; // "doc:<uid or path>", a bare server path, or empty
  QJsonObject params;
  QJsonObject context;
  Headers headers;
  QStringList enrichers; // document enrichers of the answer
  int timeout = 0;
  // Blob input: the file `file_idx` of the upload batch `batch_id` (posted to the batch's
  // execute endpoint instead of the automation one).
  QString batch_id;
  int file_idx = 0;
  // Raw answer (such as "Blob.Get") streamed to this file, with the chunk callbacks.
  QString file_out;
  qint64 chunk_size = 1024 * 1024;
  std::vector<ChunkCallback> callbacks;
};

class Client {
public:
  Client(const QString &host, std::shared_ptr<Auth> auth = nullptr,
         const QString &application_name = QString(), const QString &version = QString(),
         const QString &repository = QStringLiteral("default"), const Verify &verify = Verify(),
         const ClientCertificate &cert = ClientCertificate());
  ~Client();
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  // Base URL, always ending with "/".
  QString host() const { return host_; }
  QString api_path() const { return QStringLiteral("api/v1"); }
  QString repository() const { return repository_; }
  // Absolute URL of a path relative to the base URL; refuses paths that climb with "..".
  QString url_for(const QString &path) const;
  // True when the URL names the base URL's scheme, host and port.
  bool same_origin(const QUrl &url) const;

  // Headers sent with every request to the server.
  Headers headers() const;
  void set_header(const QByteArray &name, const QByteArray &value);
  void remove_header(const QByteArray &name);
  void update_headers(const Headers &headers);

  std::shared_ptr<Auth> auth() const;
  void set_auth(std::shared_ptr<Auth> auth);
  Proxies proxies() const;
  void set_proxies(const Proxies &proxies);
  Verify verify() const;
  void set_verify(const Verify &verify);
  ClientCertificate client_certificate() const;
  void set_client_certificate(const ClientCertificate &cert);
  // Seconds to connect and between bytes for requests that give no timeout (60 by default).
  void set_timeout(int seconds);
  int timeout() const;

  // Sends a request; `request.url` is relative to the base URL or absolute. Credentials and
  // default headers go only to the base URL's origin; any other origin gets the request's own
  // headers and the user agent. Error statuses raise the typed errors unless `raise_errors` is
  // off. Retried statuses are sent again after a back-off.
  Response send(Request request, bool raise_errors = true);
  Response request(const QByteArray &method, const QString &path, const Headers &headers = {},
                   const QByteArray &data = {}, int timeout = 0, const std::optional<Verify> &verify = {});
  // A GET whose answer must be JSON.
  QJsonValue get_json(const QString &path, const Headers &headers = {});
  // A form-encoded POST (application/x-www-form-urlencoded); the answer's JSON.
  QJsonValue post_form(const QString &path, const QList<QPair<QString, QString>> &fields,
                       const Headers &headers = {});

  // A named operation; the Response's json() gives the decoded answer (null for 204), or its
  // body holds the raw bytes, or its file the written answer.
  Response execute(const Operation &operation);
  // Whether the server offers the named operation (the list is read once).
  bool can_use(const QString &operation);
  QStringList operations();

  // The server's status endpoint answers.
  bool is_reachable();
  // The server's version ("" when unknown), read once.
  QString server_version();

  // Asks for this device's token with the current authentication and, unless revoking, switches
  // the client to token authentication with it. Returns the token ("" when the answer is not one).
  QString request_auth_token(const QString &device_id, const QString &permission,
                             const QString &application_name, const QString &device_description,
                             bool revoke = false);

  Documents &documents();
  Uploads &uploads();
  HttpSession &session() { return session_; }

private:
  QString host_;
  QUrl host_url_;
  QString repository_;
  mutable QReadWriteLock lock_;
  std::shared_ptr<Auth> auth_;
  Headers headers_;
  Proxies proxies_;
  Verify verify_;
  ClientCertificate cert_;
  QString user_agent_;
  QString server_version_;
  std::optional<QStringList> operations_;
  HttpSession session_;
  std::unique_ptr<Documents> documents_;
  std::unique_ptr<Uploads> uploads_;
};

} // namespace orvane
