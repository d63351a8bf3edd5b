// The HTTP transport of the library: headers, requests, answers, certificate verification and
// proxy choices, and the libcurl session that sends them. A session is shared by every thread of
// its owner: its pooled handles keep their connections open for the next request of any thread,
// and name resolutions and TLS sessions are shared by all handles.
#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace orvane {

// Ordered header list with case-insensitive names. Values holding CR, LF or NUL are refused
// when set, so that no value can add a header or split a request.
class Headers {
public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<QByteArray, QByteArray>> items);

  // Replaces any header of the same name; throws InvalidRequest for a bad name or value.
  void set(const QByteArray &name, const QByteArray &value);
  // Adds without replacing (for headers that may repeat).
  void add(const QByteArray &name, const QByteArray &value);
  void remove(const QByteArray &name);
  bool contains(const QByteArray &name) const;
  QByteArray value(const QByteArray &name, const QByteArray &fallback = {}) const;
  // Copies every header of `other` over this list (same names replaced).
  void update(const Headers &other);
  // Adds when the name and value pass `check`; false (nothing added) otherwise.
  bool try_add(const QByteArray &name, const QByteArray &value);
  bool empty() const { return items_.empty(); }
  const std::vector<std::pair<QByteArray, QByteArray>> &items() const { return items_; }

  // Throws InvalidRequest when the name is not an HTTP token or the value holds CR, LF or NUL.
  static void check(const QByteArray &name, const QByteArray &value);
  static bool valid(const QByteArray &name, const QByteArray &value);

private:
  // Replaces or adds a header already checked.
  void assign(const QByteArray &name, const QByteArray &value);

  std::vector<std::pair<QByteArray, QByteArray>> items_;
};

// Certificate verification of a connection: off, on with the system's authorities, or on with a
// given CA bundle file. A host with a pin (lower-case host -> SHA-256 digest of the certificate's
// DER form) passes only with that very certificate, whatever its chain and names.
struct Verify {
  bool enabled = true;
  QString ca_bundle;
  QMap<QString, QByteArray> pins;
  static Verify off() { return Verify{false, {}, {}}; }
  static Verify bundle(const QString &path) { return Verify{true, path, {}}; }
  bool operator==(const Verify &o) const {
    return enabled == o.enabled && ca_bundle == o.ca_bundle && pins == o.pins;
  }
};

// Client certificate and its key (the key may sit in the certificate file).
struct ClientCertificate {
  QString cert_file;
  QString key_file;
  bool empty() const { return cert_file.isEmpty(); }
};

// Proxy choice: a fixed proxy per URL scheme ("http", "https", or "all"), or a function that
// gives the proxy URL for each request URL. An empty proxy URL means a direct connection; the
// environment's proxy variables are never read.
struct Proxies {
  using Resolver = std::function<QString(const QUrl &)>;
  QMap<QString, QString> by_scheme;
  Resolver resolver;
  QString for_url(const QUrl &url) const;
};

// Called after every transferred chunk of the transfer's body (the file sent when there is one,
// else the answer received); may throw to stop the transfer (the
// exception reaches the caller of the request unchanged).
using ChunkCallback = std::function<void()>;
// Bytes of the body moved so far (for a resumed download: including the bytes already present).
using ProgressCallback = std::function<void(qint64 done, qint64 total)>;

// Tells whether the requests of a thread must stop, by throwing: it runs before each request,
// while the request runs (about once a second even when no byte moves, as while connecting or
// while the server holds the answer) and while a retry waits. The exception reaches the caller
// of the request unchanged; a partial output file stays as it was written, so that a resumed
// download goes on from it.
using AbortCheck = std::function<void()>;

// Installs an abort check for every request of the calling thread while it lives; the check
// that was installed before comes back afterwards.
class ScopedAbortCheck {
public:
  explicit ScopedAbortCheck(AbortCheck check);
  ~ScopedAbortCheck();
  ScopedAbortCheck(const ScopedAbortCheck &) = delete;
  ScopedAbortCheck &operator=(const ScopedAbortCheck &) = delete;

  // Runs the calling thread's check, if one is installed.
  static void check();
  // Sleeps, running the calling thread's check about ten times a second.
  static void sleep_for(std::chrono::milliseconds duration);

private:
  AbortCheck previous_;
};

// Sees the bytes of an answer written to the output file, in order and as they are written, so
// that a digest needs no second pass over the file. `start` runs when the file is opened, with
// the number of bytes it keeps: the partial file's size when a 206 continues it, 0 when it is
// written from the start (a new file, a 200 rewriting it, a second attempt without a range after
// a 416 or a 206 at another offset). `start` may run again for such a second attempt; what was
// seen before it no longer counts. `data` runs for every block written, after the write. Both may
// throw to stop the transfer (the exception reaches the caller of the request unchanged).
struct OutputObserver {
  std::function<void(qint64 kept)> start;
  std::function<void(const char *data, qint64 size)> data;
  explicit operator bool() const { return start || data; }
};

struct Request {
  QByteArray method = "GET";
  QString url; // absolute (http or https)
  Headers headers;
  QList<QPair<QString, QString>> query; // added to the URL, form-encoded

  // Body in memory.
  QByteArray body;
  // Body read from a file while it is sent: `body_length` bytes from `body_offset`
  // (-1: up to the end of the file).
  QString body_file;
  qint64 body_offset = 0;
  qint64 body_length = -1;

  // A 2xx answer's body is written to this file instead of memory.
  QString output_file;
  // With `output_file`: continue a partial file. A "Range: bytes=<size>-" is sent; the bytes are
  // appended only to a 206 whose range starts at the file's size; a 200 rewrites the file, and a
  // 416 or a 206 at another offset starts over without a range.
  bool resume = false;
  // With `output_file`: told of every byte written to it.
  OutputObserver observer;
  // A 2xx answer's body is handed to this function, block by block, instead of memory (without
  // `output_file`); it may throw to stop the transfer.
  std::function<void(const char *data, qint64 size)> sink;

  // Seconds to connect and to wait for each byte; 0 or less: the session's default.
  int timeout = 0;
  // Seconds to connect when it differs from `timeout` (0: `timeout`).
  int connect_timeout = 0;
  // The transfer fails when fewer than `low_speed_limit` bytes a second move for
  // `low_speed_time` seconds (0: no such limit).
  int low_speed_limit = 0;
  int low_speed_time = 0;
  std::optional<Verify> verify;
  qint64 chunk_size = 1024 * 1024;
  std::vector<ChunkCallback> callbacks;
  ProgressCallback progress;
  // Only with `method` HEAD or when nothing is expected.
  bool no_body = false;
};

struct Response {
  int status = 0;
  QUrl url;
  Headers headers;
  QByteArray body;         // the body, unless written to a file
  QString file;            // the output file when the body went there
  qint64 received = 0;     // bytes of the body received by this request
  bool resumed = false;    // the output file was continued
  int new_connections = 0; // connections opened for this request (0: an open one was reused)

  QByteArray header(const QByteArray &name) const { return headers.value(name); }
  // Content-Length, or -1 when absent.
  qint64 content_length() const;
  // The body as JSON: null for an empty body; throws BadResponse when it is not JSON.
  QJsonValue json() const;
  bool ok() const { return status >= 200 && status < 300; }
};

// Raises the typed error for an error answer (status 400 and above): 401 Unauthorized,
// 403 Forbidden, 409 Conflict (OngoingRequestError for the code "ONGOING_REQUEST"),
// 400 BadQuery, others HTTPError; the message is the error body's "message" when it has one.
[[noreturn]] void raise_for_status(const Response &response);

// An integer of a JSON answer given as a number or as a text (0 otherwise).
qint64 json_int(const QJsonValue &value);

// Percent-encodes one path segment or query value (UTF-8; unreserved characters kept).
QString quote(const QString &text, const QByteArray &keep = QByteArray());

// A libcurl session: easy handles kept in a pool for reuse, each with its open connections, and a
// share object for DNS and TLS sessions. `perform` may be called from any thread at the same time.
class HttpSession {
public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession &) = delete;
  HttpSession &operator=(const HttpSession &) = delete;

  void set_default_timeout(int seconds) { default_timeout_ = seconds; }
  int default_timeout() const { return default_timeout_; }

  // Sends the request once (no retry, no status check). Transport failures raise the
  // ConnectionError kinds; exceptions from callbacks propagate as they were thrown.
  Response perform(const Request &request, const Verify &verify, const ClientCertificate &cert,
                   const QString &proxy);

  // Number of easy handles created so far (connections are reused by the handle that opened them).
  int handles_created() const;

private:
  struct Impl;
  std::unique_ptr<Impl> d;
  int default_timeout_ = 60;
};

} // namespace orvane
