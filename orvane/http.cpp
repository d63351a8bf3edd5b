/*
 * Sends HTTP requests through pooled libcurl handles and turns the outcome into a Response or a
 * typed exception. HttpSession::perform sets up a new Transfer for each attempt and gives its
 * address to libcurl, whose C callbacks first record status and headers, then route body bytes to
 * a file, a sink or memory. The read, write and progress callbacks park exceptions in the
 * Transfer, since these must not unwind through C code, and perform rethrows them once libcurl has
 * returned. An HTTP error status comes back as an ordinary Response; raise_for_status is the
 * separate step that turns it into an exception. Abort checks are kept per thread and run before
 * each attempt and from the progress callback.
 */
#include "orvane/http.h"

#include "orvane/errors.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QUrlQuery>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <curl/curl.h>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace orvane {

// ---------------------------------------------------------------------------------------------
// Headers

namespace {

bool is_token_char(char c) {
  if (c >= '0' && c <= '9')
    return true;
  // Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 'a' (0x61), while '['
  // (0x5b) becomes 0x7b, just past 'z', and is refused here.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
    return true;
  // strchr also finds the terminating NUL of the list, so NUL has to be excluded explicitly.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool same_name(const QByteArray &a, const QByteArray &b) {
  return a.compare(b, Qt::CaseInsensitive) == 0;
}

// all_of is true for an empty range, hence the separate test for an empty name.
bool valid_name(const QByteArray &name) {
  return !name.isEmpty() && std::all_of(name.cbegin(), name.cend(), is_token_char);
}

// An empty value passes; perform has a special form for sending it.
bool valid_value(const QByteArray &value) {
  return std::none_of(value.cbegin(), value.cend(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

// Goes through set, so a name repeated in the list keeps its first position but takes the last
// value, and a bad entry throws out of the constructor.
Headers::Headers(std::initializer_list<std::pair<QByteArray, QByteArray>> items) {
  for (const auto &[name, value] : items)
    set(name, value);
}

// The name is tested before the value, so the second message can quote it as it is. A bad name is
// percent-encoded in its message because it may hold control characters.
void Headers::check(const QByteArray &name, const QByteArray &value) {
  if (name.isEmpty())
    throw InvalidRequest("Empty header name");
  if (!valid_name(name))
    throw InvalidRequest(
        QString("Invalid header name %1").arg(QString::fromLatin1(name.toPercentEncoding())));
  if (!valid_value(value))
    throw InvalidRequest(QString("Invalid value for the header %1: line breaks are not allowed")
                             .arg(QString::fromLatin1(name)));
}

bool Headers::valid(const QByteArray &name, const QByteArray &value) {
  return valid_name(name) && valid_value(value);
}

// The non-throwing way in, used for headers received from a server, where one bad line must not
// end the transfer.
bool Headers::try_add(const QByteArray &name, const QByteArray &value) {
  if (!valid(name, value))
    return false;
  items_.emplace_back(name, value);
  return true;
}

void Headers::set(const QByteArray &name, const QByteArray &value) {
  check(name, value);
  assign(name, value);
}

// Keeps the position of the first match. The caller must have checked the pair, because nothing is
// validated here.
void Headers::assign(const QByteArray &name, const QByteArray &value) {
  for (auto &item : items_) {
    if (same_name(item.first, name)) {
      item.second = value;
      // Drop later duplicates so that exactly one value remains.
      items_.erase(std::remove_if(items_.begin() + (&item - items_.data()) + 1, items_.end(),
                                  [&](const auto &i) { return same_name(i.first, name); }),
                   items_.end());
      // The erase has invalidated the iterators of the enclosing loop, so it must not go on.
      return;
    }
  }
  items_.emplace_back(name, value);
}

void Headers::add(const QByteArray &name, const QByteArray &value) {
  check(name, value);
  items_.emplace_back(name, value);
}

void Headers::remove(const QByteArray &name) {
  items_.erase(
      std::remove_if(items_.begin(), items_.end(), [&](const auto &i) { return same_name(i.first, name); }),
      items_.end());
}

bool Headers::contains(const QByteArray &name) const {
  return std::any_of(items_.begin(), items_.end(), [&](const auto &i) { return same_name(i.first, name); });
}

QByteArray Headers::value(const QByteArray &name, const QByteArray &fallback) const {
  for (const auto &item : items_)
    if (same_name(item.first, name))
      return item.second;
  return fallback;
}

// Repeated names in the other list collapse, since each assign replaces the one before: a source
// with X: 1 and X: 2 leaves only X: 2 here. Use add to keep repeats.
void Headers::update(const Headers &other) {
  // Every header of a list was checked when it was added.
  for (const auto &[name, value] : other.items_)
    assign(name, value);
}

// ---------------------------------------------------------------------------------------------
// Proxies, answers, errors

QString Proxies::for_url(const QUrl &url) const {
  // A resolver takes over completely: when it is set, the map is not consulted, even if the
  // resolver returns an empty string.
  if (resolver)
    return resolver(url);
  const QString scheme = url.scheme().toLower();
  // Testing for presence instead of a non-empty value lets an empty entry for one scheme mean a
  // direct connection while "all" still names a proxy for the others.
  if (by_scheme.contains(scheme))
    return by_scheme.value(scheme);
  return by_scheme.value("all");
}

// A missing header reads as an empty array, which fails to parse and so gives -1, just like a
// value that is not a number.
qint64 Response::content_length() const {
  bool ok = false;
  const qint64 n = header("Content-Length").trimmed().toLongLong(&ok);
  return ok ? n : -1;
}

QJsonValue Response::json() const {
  // all_of holds for an empty body too, so both an empty and a blank body give null and never
  // reach the parser.
  if (std::all_of(body.cbegin(), body.cend(), is_blank))
    return QJsonValue(QJsonValue::Null);
  QJsonParseError error{};
  // Maps and lists, nearly every answer, are read as they are.
  const QJsonDocument whole = QJsonDocument::fromJson(body, &error);
  if (error.error == QJsonParseError::NoError)
    return whole.isObject() ? QJsonValue(whole.object()) : QJsonValue(whole.array());
  // QJsonDocument reads only objects and arrays; wrap the body to accept any JSON value.
  const QJsonDocument doc = QJsonDocument::fromJson("[" + body + "]", &error);
  // The element count guards the wrapping: a body of 42 becomes [42] and is accepted, but 1,2
  // becomes [1,2], which parses although the body was not one JSON value. The query is kept out of
  // the message.
  if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
    throw BadResponse(
        QString("Invalid JSON answer from %1: %2").arg(url.toString(QUrl::RemoveQuery), error.errorString()));
  return doc.array().at(0);
}

// Each path throws, even for a 2xx status, so callers must test the status first. The exception
// carries at most the first 1 MiB of the body; a longer JSON object is cut before parsing, fails
// to parse and is reported as plain text.
void raise_for_status(const Response &response) {
  const int status = response.status;
  QString message;
  QString code;
  const QByteArray body = response.body.left(1024 * 1024);
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
  if (error.error == QJsonParseError::NoError && doc.isObject()) {
    const QJsonObject obj = doc.object();
    message = obj.value("message").toString();
    code = obj.value("code").toString();
  }
  // Reached when the body is not a JSON object, or when its "message" is missing, empty or not a
  // string. The first 500 bytes of the raw body then serve as the message, and the bare status
  // code if these are blank.
  if (message.isEmpty()) {
    message = QString::fromUtf8(body.left(500)).trimmed();
    if (message.isEmpty())
      message = QString("status code: %1").arg(status);
  }
  switch (status) {
  case 400:
    throw BadQuery(status, message, body);
  case 401:
    throw Unauthorized(status, message, body);
  case 403:
    throw Forbidden(status, message, body);
  case 409:
    if (code == "ONGOING_REQUEST")
      throw OngoingRequestError(status, message, body);
    throw Conflict(status, message, body);
  default:
    throw HTTPError(status, message, body);
  }
}

// Text is parsed as a 64-bit integer, while a number passes through a double, which is exact up to
// 2^53. A fraction is cut, so 12.7 gives 12; null, booleans and unparsable text give 0.
qint64 json_int(const QJsonValue &value) {
  if (value.isString())
    return value.toString().trimmed().toLongLong();
  return qint64(value.toDouble());
}

// Encoding works on the UTF-8 bytes, so "é" becomes %C3%A9 and a space %20. A slash becomes %2F
// unless it is listed in keep.
QString quote(const QString &text, const QByteArray &keep) {
  return QString::fromLatin1(text.toUtf8().toPercentEncoding(keep));
}

// ---------------------------------------------------------------------------------------------
// Abort checks

namespace {
// One check per thread: installing it in one thread leaves requests running in other threads
// unaffected.
thread_local AbortCheck t_abort_check;
} // namespace

// The exchange saves the outer check while installing the new one, so scopes nest. They must end
// in reverse order and on the thread that created them, because the destructor writes that
// thread's variable.
ScopedAbortCheck::ScopedAbortCheck(AbortCheck check)
    : previous_(std::exchange(t_abort_check, std::move(check))) {}

ScopedAbortCheck::~ScopedAbortCheck() {
  t_abort_check = std::move(previous_);
}

void ScopedAbortCheck::check() {
  if (t_abort_check)
    t_abort_check();
}

// Sleeps in slices of at most 100 ms with a check before each and one at the end. For 250 ms the
// slices are about 100, 100 and 50, with four checks; a zero duration still runs one. The deadline
// is fixed at the start, so time spent inside the check counts towards the sleep.
void ScopedAbortCheck::sleep_for(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  for (;;) {
    check();
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
      return;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100)));
  }
}

// ---------------------------------------------------------------------------------------------
// Session

namespace {

// Sessions may be created from several threads at once, but the library's global set-up must run a
// single time.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// Sole owner of a file descriptor, with -1 for none. Copying is deleted because two owners would
// close the same number twice, possibly hitting a file opened in between.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() { reset(); }
  void reset(int f = -1) {
    if (fd >= 0)
      ::close(fd);
    fd = f;
  }
};

// Owns a libcurl string list. curl_slist_append copies the text, so temporary lines may be passed,
// but the list itself must outlive the transfer that uses it.
struct SList {
  curl_slist *list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  void append(const QByteArray &line) { append(line.constData()); }
  void append(const char *line) {
    // A failed append returns null and leaves the old list intact, so the member is overwritten
    // only after the test and the destructor can still free the old list.
    curl_slist *next = curl_slist_append(list, line);
    if (!next)
      throw std::bad_alloc();
    list = next;
  }
};

// Calls the chunk callbacks each time `chunk_size` more bytes moved, and once for a remainder.
struct ChunkTicker {
  const Request *request = nullptr;
  qint64 since_last = 0;
  // Carries the remainder from block to block: with a chunk size of 100, advance(250) fires twice
  // and leaves 50, and a later finish fires once more.
  void advance(qint64 n) {
    since_last += n;
    // A chunk size of zero or less falls back to 1 MiB; with zero the loop below would not end.
    const qint64 size = request->chunk_size > 0 ? request->chunk_size : 1024 * 1024;
    while (since_last >= size) {
      since_last -= size;
      fire();
    }
  }
  void finish() {
    if (since_last > 0) {
      // Cleared before firing, so that a second finish cannot report the same remainder again.
      since_last = 0;
      fire();
    }
  }
  void fire() const {
    for (const auto &cb : request->callbacks)
      if (cb)
        cb();
  }
};

// Limit on how much of a non-2xx body is kept in memory; raise_for_status cuts at the same size.
constexpr qint64 kMaxErrorBody = 1024 * 1024;

// State of one transfer, reached from the C callbacks.
struct Transfer {
  const Request *request = nullptr;
  CURL *easy = nullptr;
  Response response;
  // Exception caught in a callback. It takes precedence over libcurl's result code, which would
  // tell only that a callback stopped the transfer.
  std::exception_ptr error;

  // Sending from a file.
  Fd in;
  // Absolute file positions, with in_end exclusive. The rule in_pos = body_offset + sent holds
  // throughout: reads advance both and a seek sets both. For offset 100 and length 50, in_pos runs
  // from 100 to 150 and send_total is 50.
  qint64 in_pos = 0;
  qint64 in_end = 0;
  qint64 sent = 0;
  qint64 send_total = 0;
  ChunkTicker send_ticker;

  // Idle time-out: no byte moved either way for `idle_limit_ms`.
  qint64 idle_limit_ms = 0;
  // -1 differs from any real byte count, so the first progress call restarts the idle clock.
  qint64 last_moved = -1;
  std::chrono::steady_clock::time_point last_move_time = std::chrono::steady_clock::now();
  bool timed_out = false;

  // Receiving.
  qint64 range_start = 0; // bytes already in the output file when a range was asked
  bool body_started = false;
  bool to_file = false;
  bool to_sink = false;
  bool restart = false; // the answer cannot continue the partial file: ask again without a range
  Fd out;
  // Body length announced for this answer, or -1 when unknown. For a 206 it covers just the
  // remaining part, not the whole file.
  qint64 expected = -1;
  ChunkTicker recv_ticker;

  void start_body();
  size_t write(const char *data, size_t size);
};

// Chooses where the body goes, once per attempt: at the first block, or from perform when a
// successful answer had no body. It relies on on_header having stored the status already. When it
// sets restart it returns before opening the file, so the partial file is left untouched.
void Transfer::start_body() {
  body_started = true;
  const int status = response.status;
  // Only a 2xx body may reach the output file; an error page would otherwise overwrite or extend a
  // partial download.
  to_file = !request->output_file.isEmpty() && status >= 200 && status < 300;
  curl_off_t cl = -1;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
  expected = cl;
  to_sink = !to_file && request->sink && status >= 200 && status < 300;
  if (!to_file)
    return;
  bool append = false;
  // With 1000 bytes on disk, a 206 with "bytes 1000-4999/5000" is appended, while one starting at
  // 0 sets restart, since appending it would corrupt the file. A 200 leaves append false, so the
  // file is truncated and written anew.
  if (range_start > 0) {
    if (status == 206) {
      static const QRegularExpression re(QStringLiteral("^\\s*bytes\\s+(\\d+)-"));
      const auto m = re.match(QString::fromLatin1(response.header("Content-Range")));
      if (!m.hasMatch() || m.captured(1).toLongLong() != range_start) {
        restart = true;
        return;
      }
      append = true;
    }
  } else if (status == 206) {
    // A range we did not ask for cannot be a whole file.
    restart = true;
    return;
  }
  const QByteArray path = QFile::encodeName(request->output_file);
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  out.reset(::open(path.constData(), flags, 0644));
  if (out.fd < 0)
    throw std::system_error(errno, std::generic_category(),
                            "Cannot open " + request->output_file.toStdString());
  response.file = request->output_file;
  response.resumed = append;
  // Runs after the open succeeded and before the first data call, so an observer can prepare its
  // state for the kept bytes.
  if (request->observer.start)
    request->observer.start(append ? range_start : 0);
}

// Takes one block of body. It must return the full size for libcurl to go on, and may throw, which
// on_write turns into an abort.
size_t Transfer::write(const char *data, size_t size) {
  if (!body_started)
    start_body();
  // A count smaller than the block makes libcurl stop with an error; perform recognises the case
  // by the restart flag.
  if (restart)
    return 0;
  if (to_file) {
    size_t done = 0;
    // A single write may accept just part of the block or be interrupted by a signal, so it
    // repeats until every byte is stored.
    while (done < size) {
      const ssize_t n = ::write(out.fd, data + done, size - done);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        throw std::system_error(errno, std::generic_category(),
                                "Cannot write " + request->output_file.toStdString());
      }
      done += size_t(n);
    }
    if (request->observer.data)
      request->observer.data(data, qint64(size));
  } else if (to_sink) {
    request->sink(data, qint64(size));
  } else {
    // Surplus error text is dropped, but the block still counts as consumed, so the answer can be
    // read to its end. With 1,048,000 bytes held, a block of 1,000 has room for 576 and loses 424.
    if (!response.ok() && response.body.size() + qint64(size) > kMaxErrorBody) {
      const qint64 room = std::max<qint64>(0, kMaxErrorBody - response.body.size());
      response.body.append(data, int(std::min<qint64>(room, qint64(size))));
    } else {
      response.body.append(data, int(size));
    }
  }
  response.received += qint64(size);
  // Progress and chunk callbacks follow the body that is the transfer: the file being sent, or
  // else the answer being received.
  if (response.ok() && request->body_file.isEmpty()) {
    // Progress is reported against the whole file: resuming at 1000 with 4000 bytes announced, the
    // first 500 received give (1500, 5000). The total is -1 when the length is unknown.
    if (request->progress)
      request->progress(range_start * (response.resumed ? 1 : 0) + response.received,
                        expected >= 0 ? expected + (response.resumed ? range_start : 0) : -1);
    recv_ticker.advance(qint64(size));
  }
  return size;
}

// Returning 0 for a non-empty block aborts the transfer; the stored exception tells perform why.
size_t on_write(char *data, size_t size, size_t nmemb, void *user) {
  auto *t = static_cast<Transfer *>(user);
  try {
    return t->write(data, size * nmemb);
  } catch (...) {
    t->error = std::current_exception();
    return 0;
  }
}

// Receives one header line at a time, without a terminating NUL, so all searches are bounded by n.
// The status has to be taken from the status line here, because start_body needs it before
// curl_easy_perform returns.
size_t on_header(char *data, size_t size, size_t nmemb, void *user) {
  auto *t = static_cast<Transfer *>(user);
  const size_t n = size * nmemb;
  if (n >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
    // A new answer (after an interim 100 or a proxy's CONNECT answer): start afresh.
    t->response.headers = Headers();
    // "HTTP/1.1 206 Partial Content" splits at the spaces and the second part gives 206; a line
    // without one gives 0.
    const QList<QByteArray> parts = QByteArray(data, int(n)).trimmed().split(' ');
    t->response.status = parts.size() > 1 ? parts.at(1).toInt() : 0;
    return n;
  }
  const char *end = data + n;
  const char *colon = static_cast<const char *>(std::memchr(data, ':', n));
  // The blank line that ends the headers has no colon and is passed over, as is a line starting
  // with one. For the rest, blanks are trimmed on both sides, which also removes the line's CR LF.
  if (colon && colon > data) {
    const char *name_begin = data, *name_end = colon;
    while (name_begin < name_end && is_blank(*name_begin))
      ++name_begin;
    while (name_end > name_begin && is_blank(name_end[-1]))
      --name_end;
    const char *value_begin = colon + 1, *value_end = end;
    while (value_begin < value_end && is_blank(*value_begin))
      ++value_begin;
    while (value_end > value_begin && is_blank(value_end[-1]))
      --value_end;
    // A malformed header line from the server is skipped, not fatal.
    t->response.headers.try_add(QByteArray(name_begin, int(name_end - name_begin)),
                                QByteArray(value_begin, int(value_end - value_begin)));
  }
  return n;
}

// Supplies the next part of the body file. The end fixed when the file was opened bounds each
// read, so bytes appended to the file meanwhile are not sent; returning 0 signals the end of the
// body.
size_t on_read(char *buffer, size_t size, size_t nitems, void *user) {
  auto *t = static_cast<Transfer *>(user);
  try {
    const qint64 want = std::min<qint64>(qint64(size * nitems), t->in_end - t->in_pos);
    if (want <= 0)
      return 0;
    ssize_t n;
    do {
      // pread takes an explicit position, so a rewind needs no more than a change of in_pos.
      n = ::pread(t->in.fd, buffer, size_t(want), t->in_pos);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
      throw std::system_error(errno, std::generic_category(),
                              "Cannot read " + t->request->body_file.toStdString());
    // The end of the file came before in_end. The announced length can no longer be met, so the
    // transfer must fail instead of ending short.
    if (n == 0)
      throw std::system_error(EIO, std::generic_category(),
                              "File shrank while sending " + t->request->body_file.toStdString());
    t->in_pos += n;
    t->sent += n;
    if (t->request->progress)
      t->request->progress(t->sent, t->send_total);
    t->send_ticker.advance(n);
    return size_t(n);
  } catch (...) {
    t->error = std::current_exception();
    // A plain 0 would mean a normal end of the body, so failure needs this special value.
    return CURL_READFUNC_ABORT;
  }
}

// libcurl calls this regularly, also while no data flows, which makes it the place for both the
// abort check and the idle limit. A non-zero return stops the transfer.
int on_progress(void *user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto *t = static_cast<Transfer *>(user);
  try {
    ScopedAbortCheck::check();
  } catch (...) {
    t->error = std::current_exception();
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  // Both directions are added up, so a long upload with no answer yet still counts as activity.
  const qint64 moved = qint64(dlnow) + qint64(ulnow);
  if (moved != t->last_moved) {
    t->last_moved = moved;
    t->last_move_time = now;
    return 0;
  }
  // The time is measured from the last change of the byte count. With a time-out of 60 the limit
  // is 60000 ms, and a server that stays silent longer than that ends the request even though the
  // connection is open.
  const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - t->last_move_time).count();
  if (t->idle_limit_ms > 0 && idle > t->idle_limit_ms) {
    t->timed_out = true;
    return 1;
  }
  return 0;
}

// Lets libcurl rewind the body when it must be sent again, for example after a proxy asked for
// authentication. The offset counts from the start of the body, not of the file: with body_offset
// 100, a seek to 0 sets in_pos to 100 and sent back to 0.
int on_seek(void *user, curl_off_t offset, int origin) {
  auto *t = static_cast<Transfer *>(user);
  if (origin != SEEK_SET || offset < 0 || t->request->body_offset + offset > t->in_end)
    return CURL_SEEKFUNC_CANTSEEK;
  t->in_pos = t->request->body_offset + offset;
  t->sent = offset;
  return CURL_SEEKFUNC_OK;
}

// Translates a libcurl failure into the library's exception kinds. The caller must have dealt with
// stored exceptions, idle time-outs and restarts first, because these also surface as libcurl
// errors. Query and user info are stripped from the URL in the message, as they may hold
// credentials.
[[noreturn]] void raise_transport(CURLcode code, const char *errbuf, CURL *easy, const Transfer &t,
                                  const QString &proxy) {
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  long connect_code = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  QString message = QString::fromUtf8(curl_easy_strerror(code));
  if (errbuf && *errbuf)
    message += QString(": %1").arg(QString::fromUtf8(errbuf).trimmed());
  message =
      QString("%1 (%2)").arg(message, t.response.url.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo));
  const int c = int(code);
  const int e = int(os_errno);
  // Tested before the switch, because the result code alone does not say that the proxy demanded a
  // login.
  if (!proxy.isEmpty() && connect_code == 407)
    throw ProxyError("Proxy authentication required: " + message, c, e);
  switch (code) {
  case CURLE_OPERATION_TIMEDOUT:
    throw TimeoutError(message, c, e);
  case CURLE_COULDNT_RESOLVE_PROXY:
  case CURLE_PROXY:
    throw ProxyError(message, c, e);
  case CURLE_COULDNT_CONNECT:
    // With a proxy configured, the connection that failed was the one to the proxy, not to the
    // target host.
    if (!proxy.isEmpty())
      throw ProxyError(message, c, e);
    throw ConnectionError(message, c, e);
  case CURLE_PEER_FAILED_VERIFICATION:
  case CURLE_SSL_CONNECT_ERROR:
  case CURLE_SSL_CERTPROBLEM:
  case CURLE_SSL_CIPHER:
  case CURLE_SSL_CACERT_BADFILE:
  case CURLE_SSL_ISSUER_ERROR:
  case CURLE_SSL_CRL_BADFILE:
  case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
  case CURLE_SSL_ENGINE_NOTFOUND:
  case CURLE_SSL_ENGINE_SETFAILED:
  case CURLE_SSL_ENGINE_INITFAILED:
  case CURLE_SSL_INVALIDCERTSTATUS:
  case CURLE_SSL_SHUTDOWN_FAILED:
  case CURLE_USE_SSL_FAILED:
    throw SSLError(message, c, e);
  case CURLE_PARTIAL_FILE:
  case CURLE_BAD_CONTENT_ENCODING:
  case CURLE_HTTP2_STREAM:
    throw ChunkedEncodingError(message, c, e);
  case CURLE_RECV_ERROR:
  case CURLE_SEND_ERROR:
    // A stored status means that an answer had begun, so the failure cut it short; without one the
    // connection failed before any answer.
    if (t.response.status != 0)
      throw ChunkedEncodingError(message, c, e);
    throw ConnectionError(message, c, e);
  default:
    throw ConnectionError(message, c, e);
  }
}

} // namespace

struct HttpSession::Impl {
  CURLSH *share = nullptr;
  // One mutex for each kind of shared data, indexed by libcurl's own enumeration, so that work on
  // DNS entries does not block work on TLS sessions.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // Guards the idle list and the counter, and nothing inside the handles: a handle taken from the
  // list belongs to one thread until it is released.
  std::mutex pool_lock;
  std::vector<CURL *> idle;
  int created = 0;

  // The requested access mode is ignored and readers lock exclusively too, which is stricter than
  // libcurl asks for.
  static void lock(CURL *, curl_lock_data data, curl_lock_access, void *user) {
    static_cast<Impl *>(user)->locks[size_t(data)].lock();
  }
  static void unlock(CURL *, curl_lock_data data, void *user) {
    static_cast<Impl *>(user)->locks[size_t(data)].unlock();
  }

  // Takes the most recently released handle, whose connections are the likeliest to be still open.
  // A new one is made only when none is idle, so the pool grows to the largest number of
  // simultaneous requests. Creation happens outside the lock.
  CURL *acquire() {
    {
      std::lock_guard<std::mutex> guard(pool_lock);
      if (!idle.empty()) {
        CURL *easy = idle.back();
        idle.pop_back();
        return easy;
      }
      ++created;
    }
    CURL *easy = curl_easy_init();
    if (!easy)
      throw std::bad_alloc();
    // Set once: a reset keeps the handle's share (setting it again takes the share's lock twice).
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    return easy;
  }
  void release(CURL *easy) {
    // The reset drops options that point to the finished request's stack variables but keeps open
    // connections. It must come before the push, after which another thread may take the handle.
    curl_easy_reset(easy);
    std::lock_guard<std::mutex> guard(pool_lock);
    idle.push_back(easy);
  }

  // RAII return of a pooled handle.
  struct Lease {
    Impl *impl;
    CURL *easy;
    ~Lease() { impl->release(easy); }
  };
};

HttpSession::HttpSession() : d(std::make_unique<Impl>()) {
  // libcurl's global set-up has to precede any other call to it, including the creation of the
  // share.
  global_init();
  d->share = curl_share_init();
  curl_share_setopt(d->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(d->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  // The callbacks receive the address of the Impl, which stays the same because it lives on the
  // heap for as long as the session.
  curl_share_setopt(d->share, CURLSHOPT_USERDATA, d.get());
  // Name resolutions and TLS sessions serve every handle: a thread's first connection to a host
  // skips the look-up and resumes a session another thread made, instead of a full handshake.
  curl_share_setopt(d->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(d->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // Connections stay with the pooled handle that opened them: a cache shared by every thread is
  // searched under one lock for each request, and it keeps only a few idle connections for all
  // handles together, so that busy threads closed and opened connections all the time.
}

// Handles go first, because a share still attached to a handle cannot be freed. No perform may be
// running by then: a handle in use is not in the idle list and would be missed.
HttpSession::~HttpSession() {
  for (CURL *easy : d->idle)
    curl_easy_cleanup(easy);
  curl_share_cleanup(d->share);
}

int HttpSession::handles_created() const {
  std::lock_guard<std::mutex> guard(d->pool_lock);
  return d->created;
}

// Makes at most two attempts. The second happens only when a resumed or partial answer cannot be
// used, and asks without a range; a further unusable partial answer throws BadResponse. HTTP error
// statuses are returned, not thrown.
Response HttpSession::perform(const Request &request, const Verify &verify, const ClientCertificate &cert,
                              const QString &proxy) {
  // Checked on the raw text, before parsing could encode or drop such characters.
  for (const QChar c : request.url)
    if (c.unicode() < 0x20 || c.unicode() == 0x7f)
      throw InvalidRequest("Control characters are not allowed in a URL");
  const QUrl base_url(request.url, QUrl::StrictMode);
  if (!base_url.isValid() || (base_url.scheme() != "http" && base_url.scheme() != "https"))
    throw InvalidRequest(QString("Invalid URL %1").arg(request.url));
  QUrl url = base_url;
  if (!request.query.isEmpty()) {
    // Starts from the query already in the URL: "?a=1" with the pair b, "x y" becomes a=1&b=x%20y.
    QString query = url.query(QUrl::FullyEncoded);
    for (const auto &[key, value] : request.query) {
      if (!query.isEmpty())
        query += '&';
      query += quote(key) + '=' + quote(value);
    }
    url.setQuery(query, QUrl::StrictMode);
  }
  // The headers were checked when they were added to the list.
  qint64 range_start = 0;
  // The size on disk becomes the start of the range. A missing, empty or non-regular file leaves
  // it at 0, which makes this a plain download.
  if (!request.output_file.isEmpty() && request.resume) {
    struct stat st {};
    if (::stat(QFile::encodeName(request.output_file).constData(), &st) == 0 && S_ISREG(st.st_mode))
      range_start = st.st_size;
  }

  for (int attempt = 0;; ++attempt) {
    // A thread told to stop sends nothing more.
    ScopedAbortCheck::check();
    // Declared before the Transfer, the error buffer and the header list, and so destroyed after
    // them. The handle returns to the pool on every way out, including exceptions and the continue
    // statements.
    Impl::Lease lease{d.get(), d->acquire()};
    CURL *easy = lease.easy;
    Transfer t;
    t.request = &request;
    t.easy = easy;
    t.response.url = url;
    t.range_start = range_start;
    t.send_ticker.request = &request;
    t.recv_ticker.request = &request;
    char errbuf[CURL_ERROR_SIZE] = {0};

    const QByteArray url_bytes = url.toEncoded();
    curl_easy_setopt(easy, CURLOPT_URL, url_bytes.constData());
    // Keeps libcurl from using signals for its time-outs, which would be unsafe with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are not followed; a 3xx answer goes back to the caller.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);

    const long timeout = request.timeout > 0 ? request.timeout : default_timeout_;
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT,
                     request.connect_timeout > 0 ? long(request.connect_timeout) : timeout);
    if (request.low_speed_limit > 0 && request.low_speed_time > 0) {
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, long(request.low_speed_limit));
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, long(request.low_speed_time));
    }
    // The time-out also bounds each wait for the next byte, in either direction.
    t.idle_limit_ms = qint64(timeout) * 1000;
    // Progress calls are off by default; without this line neither the abort check nor the idle
    // limit would run during the transfer.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);

    // Settings in the request replace the session's as a whole; the two are not merged.
    const Verify v = request.verify.value_or(verify);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, v.enabled ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, v.enabled ? 2L : 0L);
    const QByteArray ca = QFile::encodeName(v.ca_bundle);
    if (v.enabled && !v.ca_bundle.isEmpty())
      curl_easy_setopt(easy, CURLOPT_CAINFO, ca.constData());
    const QByteArray cert_file = QFile::encodeName(cert.cert_file);
    const QByteArray key_file = QFile::encodeName(cert.key_file);
    if (!cert.empty()) {
      curl_easy_setopt(easy, CURLOPT_SSLCERT, cert_file.constData());
      if (!cert.key_file.isEmpty())
        curl_easy_setopt(easy, CURLOPT_SSLKEY, key_file.constData());
    }
    // Always set, so that the environment's proxy variables are never used behind our back.
    const QByteArray proxy_bytes = proxy.toUtf8();
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy_bytes.constData());
    if (!proxy.isEmpty()) {
      // Lets libcurl choose among the methods the proxy offers, which can take an extra round trip
      // and a resend of the body through on_seek.
      curl_easy_setopt(easy, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
      curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, v.enabled ? 1L : 0L);
      curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, v.enabled ? 2L : 0L);
      if (v.enabled && !v.ca_bundle.isEmpty())
        curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, ca.constData());
    }

    SList headers;
    std::string line;
    for (const auto &[name, value] : request.headers.items()) {
      line.assign(name.constData(), size_t(name.size()));
      // "Name;" is libcurl's notation for a header with an empty value; "Name:" with nothing after
      // it would remove the header instead.
      if (value.isEmpty()) {
        line += ';';
      } else {
        line += ": ";
        line.append(value.constData(), size_t(value.size()));
      }
      headers.append(line.c_str());
    }
    if (range_start > 0)
      headers.append("Range: bytes=" + QByteArray::number(range_start) + "-");
    // Removes the "Expect: 100-continue" that libcurl may add for larger bodies, so the body is
    // sent without waiting for an interim answer.
    headers.append("Expect:");

    const QByteArray method = request.method.toUpper();
    if (!request.body_file.isEmpty()) {
      const QByteArray path = QFile::encodeName(request.body_file);
      // Not blocking on a named pipe put in the file's place: only a regular file is sent.
      t.in.reset(::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      if (t.in.fd < 0)
        throw std::system_error(errno, std::generic_category(),
                                "Cannot open " + request.body_file.toStdString());
      struct stat st {};
      // Examines the open descriptor and not the path, so the type and size belong to the very
      // file that will be read.
      if (::fstat(t.in.fd, &st) != 0)
        throw std::system_error(errno, std::generic_category(),
                                "Cannot read " + request.body_file.toStdString());
      if (!S_ISREG(st.st_mode))
        throw std::system_error(EINVAL, std::generic_category(),
                                "Not a regular file: " + request.body_file.toStdString());
      ::fcntl(t.in.fd, F_SETFL, ::fcntl(t.in.fd, F_GETFL) & ~O_NONBLOCK);
      const qint64 file_size = st.st_size;
      // An offset equal to the file size is accepted and sends an empty body.
      if (request.body_offset < 0 || request.body_offset > file_size)
        throw InvalidRequest(
            QString("Offset %1 past the end of %2").arg(request.body_offset).arg(request.body_file));
      t.in_pos = request.body_offset;
      // The end is clamped to the file: for a file of 1000 bytes, offset 900 and length 500 give
      // an end of 1000 and 100 bytes to send.
      t.in_end = request.body_length < 0 ? file_size
                                         : std::min(file_size, request.body_offset + request.body_length);
      t.send_total = t.in_end - t.in_pos;
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &on_read);
      curl_easy_setopt(easy, CURLOPT_READDATA, &t);
      curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &on_seek);
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(t.send_total));
      // Changes only the method word in the request line; the body is still sent the way a POST
      // sends it.
      if (method != "POST")
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.constData());
    } else if (!request.body.isEmpty() || method == "POST" || method == "PUT" || method == "PATCH") {
      // libcurl keeps this pointer without copying, which works because the request outlives the
      // call. The explicit size on the next line lets the body contain NUL bytes.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.constData());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
      if (method != "POST")
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.constData());
    } else if (method == "HEAD" || request.no_body) {
      // Tells libcurl not to wait for a body, which a HEAD answer lacks even when it announces a
      // length.
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
      if (method != "HEAD")
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.constData());
    } else if (method != "GET") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.constData());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);

    const CURLcode code = curl_easy_perform(easy);
    // The order of these tests matters. A callback's exception, an idle time-out and a restart
    // each make curl_easy_perform return an error code too, so they are examined before that code
    // is.
    if (t.error)
      std::rethrow_exception(t.error);
    if (t.timed_out)
      throw TimeoutError(QString("No data for %1 seconds (%2)")
                             .arg(timeout)
                             .arg(url.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo)),
                         int(CURLE_OPERATION_TIMEDOUT));
    if (t.restart) {
      if (attempt > 0)
        throw BadResponse(QString("Unexpected partial answer from %1").arg(url.toString(QUrl::RemoveQuery)));
      range_start = 0;
      continue;
    }
    if (code != CURLE_OK)
      raise_transport(code, errbuf, easy, t, proxy);

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = int(status);
    long connects = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    t.response.new_connections = int(connects);
    // A file that was already complete also ends up here: with 1000 of 1000 bytes present, the
    // range from 1000 cannot be satisfied, and the file is fetched again in full.
    if (range_start > 0 && status == 416 && attempt == 0) {
      // The partial file is not a prefix of what the server has: start over.
      range_start = 0;
      continue;
    }
    if (t.response.ok() && !request.output_file.isEmpty()) {
      if (!t.body_started)
        t.start_body(); // an empty body still makes (or truncates) the file
      // start_body may just have run for the first time, for a 206 without a body, so restart has
      // to be tested again.
      if (t.restart) {
        if (attempt > 0)
          throw BadResponse(
              QString("Unexpected partial answer from %1").arg(url.toString(QUrl::RemoveQuery)));
        range_start = 0;
        continue;
      }
    }
    if (t.response.ok()) {
      // Reports the last, incomplete chunk. An error answer skips this, and a ticker that counted
      // nothing does not fire.
      t.recv_ticker.finish();
      t.send_ticker.finish();
    }
    // The response is a member, so it would be copied without the explicit move. The Transfer's
    // destructor then closes the output file before the caller goes on.
    return std::move(t.response);
  }
}

} // namespace orvane
