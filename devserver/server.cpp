#include "devserver/server.h"

#include "devserver/batch_manager.h"
#include "devserver/crypto.h"
#include "devserver/document_types.h"
#include "devserver/http_error.h"
#include "devserver/json.h"
#include "devserver/operations.h"
#include "devserver/repository.h"
#include "devserver/views.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace devserver {

namespace {

const std::string kBase = "/orvane/";
const std::string kApi = kBase + "api/v1/";
const std::string kServerVersion = "11.1.0";
constexpr int64_t kBatchIdleMs = 60LL * 60 * 1000;
constexpr int64_t kIdempotencyLifetimeMs = 24LL * 60 * 60 * 1000;
constexpr int64_t kAccessTokenSeconds = 3600;
constexpr int64_t kRefreshTokenMs = 30LL * 24 * 60 * 60 * 1000;
constexpr size_t kStreamBuffer = 1 << 20;

// A fault injected by the test controls for the next matching requests.
struct Fault {
  int64_t id = 0;
  std::string method; // empty matches any
  std::string path;   // a part of the request path; empty matches any
  int status = 0;
  int64_t delay_ms = 0;
  bool cut = false;
  int64_t cut_after = -1; // bytes of the body sent before the cut; -1 is half
  bool ignore_range = false;
  int64_t remaining = 1;
  std::string message;
  std::string code;
  // Held requests wait until the test releases the fault (or 120 s pass): before the route
  // runs, or with `after`, once the route has acted and before its answer is sent.
  bool hold = false;
  bool after = false;
  int64_t delay_after_ms = 0; // a pause between the route's work and its answer
};

Json fault_json(const Fault &f) {
  return {{"id", f.id},
          {"method", f.method},
          {"path", f.path},
          {"status", f.status},
          {"delayMs", f.delay_ms},
          {"cut", f.cut},
          {"cutAfter", f.cut_after},
          {"ignoreRange", f.ignore_range},
          {"count", f.remaining},
          {"message", f.message},
          {"code", f.code},
          {"hold", f.hold},
          {"after", f.after},
          {"delayAfterMs", f.delay_after_ms}};
}

// The fault that applies to the request this thread is serving.
thread_local std::optional<Fault> t_fault;
// The request-log entry of the request this thread is handling (0: none yet).
thread_local int64_t t_log_id = 0;

std::string dump(const Json &j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json parse_body(const std::string &body) {
  if (body.empty())
    return Json::object();
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded())
    throw bad_request("Malformed JSON body");
  return j;
}

std::string html_escape(const std::string &s) {
  std::string out;
  for (char c : s) {
    switch (c) {
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '&':
      out += "&amp;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += "&#39;";
      break;
    default:
      out.push_back(c);
    }
  }
  return out;
}

bool same_name(const std::string &a, const char *b) {
  const size_t n = std::strlen(b);
  if (a.size() != n)
    return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i])
      return false;
  return true;
}

std::string mask_header(const std::string &name, const std::string &value) {
  if (same_name(name, "authorization")) {
    auto sp = value.find(' ');
    return (sp == std::string::npos ? std::string() : value.substr(0, sp + 1)) + "***";
  }
  if (same_name(name, "x-authentication-token") || same_name(name, "cookie"))
    return "***";
  return value;
}

// Sends a body, or only its first part before cutting the connection when a cut is injected.
void send_body(httplib::Response &res, int status, const std::string &body, const std::string &type) {
  res.status = status;
  if (t_fault && t_fault->cut) {
    auto shared = std::make_shared<std::string>(body);
    size_t limit = t_fault->cut_after >= 0 ? size_t(t_fault->cut_after) : body.size() / 2;
    limit = std::min(limit, body.size());
    res.set_content_provider(body.size(), type,
                             [shared, limit](size_t offset, size_t, httplib::DataSink &sink) {
                               if (offset < limit)
                                 sink.write(shared->data() + offset, limit - offset);
                               return false;
                             });
    return;
  }
  res.set_content(body, type);
}

void send_json(httplib::Response &res, int status, const Json &j) {
  send_body(res, status, dump(j), "application/json");
}

void send_error(httplib::Response &res, int status, const std::string &message,
                const std::string &code = {}) {
  Json j = {{"entity-type", "exception"}, {"status", status}, {"message", message}};
  if (!code.empty())
    j["code"] = code;
  res.headers.erase("Content-Range");
  send_json(res, status, j);
}

std::string header(const httplib::Request &req, const std::string &name) {
  return req.get_header_value(name);
}

std::set<std::string> header_list(const httplib::Request &req, const std::string &name) {
  std::set<std::string> out;
  for (size_t i = 0; i < req.get_header_value_count(name); ++i) {
    std::string v = req.get_header_value(name, i);
    size_t start = 0;
    while (start <= v.size()) {
      size_t comma = v.find(',', start);
      std::string part = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      while (!part.empty() && part.front() == ' ')
        part.erase(part.begin());
      while (!part.empty() && part.back() == ' ')
        part.pop_back();
      if (!part.empty())
        out.insert(part);
      if (comma == std::string::npos)
        break;
      start = comma + 1;
    }
  }
  return out;
}

DocumentViewOptions view_options(const httplib::Request &req) {
  auto enrichers = header_list(req, "enrichers.document");
  for (const auto &e : header_list(req, "enrichers-document"))
    enrichers.insert(e);
  DocumentViewOptions o;
  o.permissions = enrichers.count("permissions") != 0;
  o.subtypes = enrichers.count("subtypes") != 0;
  o.has_folderish_child = enrichers.count("hasFolderishChild") != 0;
  auto fetch = header_list(req, "fetch-document");
  for (const auto &e : header_list(req, "fetch.document"))
    fetch.insert(e);
  o.lock = fetch.count("lock") != 0;
  return o;
}

int64_t to_int(const std::string &text, const std::string &what) {
  try {
    size_t used = 0;
    int64_t v = std::stoll(text, &used);
    if (used == text.size())
      return v;
  } catch (const std::exception &) {
  }
  throw bad_request("Invalid " + what + ": " + text);
}

// A single "bytes=a-" or "bytes=a-b" range; nullopt when absent or not of that form.
std::optional<std::pair<int64_t, int64_t>> parse_range(const std::string &value) {
  if (value.rfind("bytes=", 0) != 0 || value.find(',') != std::string::npos)
    return std::nullopt;
  std::string spec = value.substr(6);
  auto dash = spec.find('-');
  if (dash == std::string::npos || dash == 0)
    return std::nullopt;
  try {
    int64_t first = std::stoll(spec.substr(0, dash));
    int64_t last = dash + 1 < spec.size() ? std::stoll(spec.substr(dash + 1)) : -1;
    if (first < 0 || (last >= 0 && last < first))
      return std::nullopt;
    return std::make_pair(first, last);
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

struct FileHandle {
  int fd = -1;
  explicit FileHandle(const std::filesystem::path &p) : fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileHandle() {
    if (fd >= 0)
      ::close(fd);
  }
};

// One entry of the request log, as it was received (credentials masked); its map is made only
// when the log is read.
struct LoggedRequest {
  int64_t id = 0;
  int64_t time = 0;
  std::string method, path;
  std::vector<std::pair<std::string, std::string>> params, headers;
  int status = 0;

  Json json() const {
    Json h = Json::object();
    for (const auto &[name, value] : headers) {
      auto &slot = h[name];
      slot = slot.is_null() ? Json(value) : Json(slot.get<std::string>() + ", " + value);
    }
    Json p = Json::object();
    for (const auto &[name, value] : params)
      p[name] = value;
    return {{"id", id},    {"time", time}, {"method", method}, {"path", path},
            {"params", p}, {"headers", h}, {"status", status}};
  }
};

} // namespace

struct Server::Impl {
  ServerOptions options;
  Repository repo;
  std::unique_ptr<S3Storage> s3;
  BatchManager batches;
  Operations operations;
  std::unique_ptr<httplib::Server> http;
  int port = 0;

  std::mutex faults_mutex;
  std::vector<Fault> faults;
  int64_t next_fault_id = 1;
  // Holds: the ids released by the tests, and how many requests each fault holds right now.
  std::condition_variable hold_cv;
  std::set<int64_t> released_holds;
  std::unordered_map<int64_t, int> held_now;
  std::unordered_map<int64_t, int> held_total;
  bool stopping_holds = false;

  // Waits while the fault holds the request this thread serves.
  void wait_for_release(const Fault &f) {
    std::unique_lock lock(faults_mutex);
    ++held_now[f.id];
    ++held_total[f.id];
    hold_cv.notify_all();
    hold_cv.wait_for(lock, std::chrono::seconds(120),
                     [&] { return stopping_holds || released_holds.count(f.id) > 0; });
    --held_now[f.id];
    hold_cv.notify_all();
  }

  std::mutex log_mutex;
  // Entries recorded on arrival whose answer has not been sent yet. A reader of the log waits
  // for them briefly, since a client may see an answer before the server's logger has run.
  std::set<int64_t> pending_log;
  std::condition_variable log_done;
  std::deque<LoggedRequest> request_log;
  int64_t next_request_id = 1;

  std::mutex purge_mutex;
  std::condition_variable purge_cv;
  bool stopping = false;
  std::thread purge_thread;

  explicit Impl(ServerOptions o)
      : options(std::move(o)), repo(options.data_dir),
        s3(options.s3.enabled() ? std::make_unique<S3Storage>(options.s3) : nullptr),
        batches(repo, options.digest, s3.get()), operations(repo, batches) {
    for (const auto &[name, password] : options.users)
      repo.ensure_user(name, password);
    {
      // No request of an earlier run is still running: its key may be used again.
      Transaction tx(repo.db());
      repo.db().exec("DELETE FROM idempotency WHERE state = 'running'");
      tx.commit();
    }
    load_answered_keys();
    if (!options.tls_cert.empty())
      http = std::make_unique<httplib::SSLServer>(options.tls_cert.c_str(), options.tls_key.c_str());
    else
      http = std::make_unique<httplib::Server>();
    if (!http->is_valid())
      throw std::runtime_error("cannot set up the server (check the TLS certificate and key)");
    int threads = options.threads;
    http->new_task_queue = [threads] { return new httplib::ThreadPool(size_t(threads)); };
    http->set_keep_alive_max_count(100000);
    http->set_keep_alive_timeout(30);
    http->set_read_timeout(60);
    http->set_write_timeout(60);
    http->set_tcp_nodelay(true);
    // Address reuse lets a restart bind while the last run's connections linger; port reuse
    // (httplib's default) would let a second server share a port that is in use, and split the
    // requests between the two.
    http->set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    http->set_payload_max_length(size_t(6) << 30);
    setup_hooks();
    setup_routes();
  }

  std::string base_url() const {
    return std::string(options.tls_cert.empty() ? "http" : "https") + "://" + options.host + ":" +
           std::to_string(port) + kBase;
  }

  // Changes in one summary above which the client is asked for a full scan.
  std::atomic<int64_t> change_limit_value{-1};
  int64_t change_limit() {
    int64_t v = change_limit_value.load();
    if (v < 0) {
      auto stored = repo.setting("change_limit");
      v = stored ? std::stoll(*stored) : 1000;
      change_limit_value = v;
    }
    return v;
  }

  // ---- authentication ---------------------------------------------------------------------

  std::optional<std::string> basic_user(const httplib::Request &req) {
    auto auth = header(req, "Authorization");
    if (auth.rfind("Basic ", 0) != 0)
      return std::nullopt;
    std::string decoded = base64_decode(auth.substr(6));
    auto colon = decoded.find(':');
    if (colon == std::string::npos)
      throw HttpError(401, "Malformed basic credentials");
    std::string user = decoded.substr(0, colon);
    if (!repo.check_password(user, decoded.substr(colon + 1)))
      throw HttpError(401, "Wrong user name or password");
    return user;
  }

  std::string authenticate(const httplib::Request &req) {
    auto token = header(req, "X-Authentication-Token");
    if (!token.empty()) {
      auto user = repo.user_for_token(token);
      if (!user)
        throw HttpError(401, "Invalid or revoked token");
      return *user;
    }
    auto auth = header(req, "Authorization");
    if (auth.rfind("Bearer ", 0) == 0) {
      auto user = repo.oauth_token_user(auth.substr(7), "access");
      if (!user)
        throw HttpError(401, "Invalid or expired access token");
      return *user;
    }
    if (auto user = basic_user(req))
      return *user;
    throw HttpError(401, "Authentication required");
  }

  // ---- routing helpers --------------------------------------------------------------------

  using Fn = std::function<void(const httplib::Request &, httplib::Response &, const std::string &user)>;
  using ReaderFn = std::function<void(const httplib::Request &, httplib::Response &,
                                      const httplib::ContentReader &, const std::string &user)>;

  void guarded(httplib::Response &res, const std::function<void()> &fn) {
    try {
      fn();
    } catch (const HttpError &e) {
      send_error(res, e.status(), e.what(), e.code());
    } catch (const Json::exception &e) {
      send_error(res, 400, std::string("Invalid JSON value: ") + e.what());
    } catch (const std::exception &e) {
      send_error(res, 500, e.what());
    }
  }

  httplib::Server::Handler wrap(bool auth, Fn fn) {
    return [this, auth, fn](const httplib::Request &req, httplib::Response &res) {
      if (answer_fault(res))
        return;
      guarded(res, [&] { fn(req, res, auth ? authenticate(req) : std::string()); });
    };
  }

  httplib::Server::HandlerWithContentReader wrap_reader(bool auth, ReaderFn fn) {
    return [this, auth, fn](const httplib::Request &req, httplib::Response &res,
                            const httplib::ContentReader &reader) {
      // The body is always read to its end, even when the answer needs none of it: bytes left
      // in the connection would be taken for the start of its next request.
      bool called = false;
      const auto discard = [](const char *, size_t) { return true; };
      const httplib::ContentReader whole(
          [&](httplib::ContentReceiver receiver) {
            called = true;
            bool stopped = false;
            const bool read = reader([&](const char *data, size_t size) {
              if (!stopped && !receiver(data, size))
                stopped = true;
              return true;
            });
            return read && !stopped;
          },
          [&](httplib::MultipartContentHeader header, httplib::ContentReceiver receiver) {
            called = true;
            return reader(std::move(header), std::move(receiver));
          });
      if (answer_fault(res)) {
        reader(discard);
        return;
      }
      guarded(res, [&] { fn(req, res, whole, auth ? authenticate(req) : std::string()); });
      if (!called)
        reader(discard);
    };
  }

  // Answers the status of an injected fault that was left for the route to send once the
  // request's body was read.
  static bool answer_fault(httplib::Response &res) {
    if (!t_fault || t_fault->status <= 0)
      return false;
    send_error(res, t_fault->status, t_fault->message.empty() ? "Injected failure" : t_fault->message,
               t_fault->code);
    return true;
  }

  static bool has_body(const httplib::Request &req) {
    const std::string length = req.get_header_value("Content-Length");
    return (!length.empty() && length != "0") || req.get_header_value("Transfer-Encoding") == "chunked";
  }

  void setup_hooks() {
    http->set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
      t_fault.reset();
      t_log_id = 0;
      // Ranges are served by the download handler alone.
      const_cast<httplib::Request &>(req).ranges.clear();
      if (req.path.rfind(kBase + "__test__/", 0) == 0)
        return httplib::Server::HandlerResponse::Unhandled;
      {
        // Logged on arrival, so the entry exists before any answer reaches the client.
        LoggedRequest entry = log_entry(req);
        std::lock_guard lock(log_mutex);
        t_log_id = next_request_id++;
        entry.id = t_log_id;
        request_log.push_back(std::move(entry));
        pending_log.insert(t_log_id);
        while (request_log.size() > 20000)
          request_log.pop_front();
      }
      // Compressing answers costs more than sending them on loopback: without --compress the
      // server answers as if the client accepted no encoding (the log above keeps its header).
      if (!options.compress)
        const_cast<httplib::Request &>(req).headers.erase("Accept-Encoding");
      std::optional<Fault> fault;
      {
        std::lock_guard lock(faults_mutex);
        for (auto it = faults.begin(); it != faults.end(); ++it) {
          if (!it->method.empty() && it->method != req.method)
            continue;
          if (!it->path.empty() && req.path.find(it->path) == std::string::npos)
            continue;
          fault = *it;
          if (--it->remaining <= 0)
            faults.erase(it);
          break;
        }
      }
      if (!fault)
        return httplib::Server::HandlerResponse::Unhandled;
      if (fault->delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
      if (fault->hold && !fault->after)
        wait_for_release(*fault);
      t_fault = fault;
      if (fault->status > 0) {
        // Answered here the body would stay unread in the connection: a request with a body is
        // answered by its route, once the body was read.
        if (has_body(req))
          return httplib::Server::HandlerResponse::Unhandled;
        answer_fault(res);
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    http->set_post_routing_handler([this](const httplib::Request &, httplib::Response &) {
      if (!t_fault)
        return;
      if (t_fault->delay_after_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(t_fault->delay_after_ms));
      if (t_fault->hold && t_fault->after)
        wait_for_release(*t_fault);
    });
    http->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request &,
                                                                    httplib::Response &res) {
      if (res.body.empty() && !res.content_provider_) {
        std::string message = res.status == 404   ? "Not found"
                              : res.status == 400 ? "Bad request (malformed request line or headers)"
                              : res.status == 413 ? "Payload too large"
                              : res.status == 414 ? "Request URI too long"
                              : res.status == 416 ? "Range not satisfiable"
                                                  : "Request failed";
        res.set_content(dump({{"entity-type", "exception"}, {"status", res.status}, {"message", message}}),
                        "application/json");
      }
      return httplib::Server::HandlerResponse::Handled;
    }));
    http->set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr ep) {
      std::string message = "Internal error";
      try {
        if (ep)
          std::rethrow_exception(ep);
      } catch (const std::exception &e) {
        message = e.what();
      } catch (...) {
        message = "Internal error of an unknown kind";
      }
      send_error(res, 500, message);
    });
    http->set_logger([this](const httplib::Request &req, const httplib::Response &res) {
      if (req.path.rfind(kBase + "__test__/", 0) == 0)
        return;
      const int64_t id = std::exchange(t_log_id, 0);
      std::lock_guard lock(log_mutex);
      if (id > 0 && pending_log.erase(id)) {
        for (auto it = request_log.rbegin(); it != request_log.rend(); ++it) {
          if (it->id == id) {
            it->status = res.status;
            break;
          }
        }
        log_done.notify_all();
        return;
      }
      // Refused before routing (a malformed request): logged here only.
      LoggedRequest entry = log_entry(req);
      entry.id = next_request_id++;
      entry.status = res.status;
      request_log.push_back(std::move(entry));
      while (request_log.size() > 20000)
        request_log.pop_front();
    });
  }

  // A request-log entry without id and status; credentials are masked.
  static LoggedRequest log_entry(const httplib::Request &req) {
    LoggedRequest entry;
    entry.time = now_ms();
    entry.method = req.method;
    entry.path = req.path;
    entry.headers.reserve(req.headers.size());
    for (const auto &[name, value] : req.headers)
      if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT")
        entry.headers.emplace_back(name, mask_header(name, value));
    for (const auto &[name, value] : req.params)
      entry.params.emplace_back(name, name == "password" || name == "code_verifier" || name == "refresh_token"
                                          ? std::string("***")
                                          : value);
    return entry;
  }

  // ---- downloads --------------------------------------------------------------------------

  void send_bytes(const httplib::Request &req, httplib::Response &res,
                  std::optional<std::filesystem::path> file, std::shared_ptr<std::string> memory,
                  int64_t total, const std::string &mime, const std::string &filename) {
    int64_t first = 0, last = total - 1;
    int status = 200;
    auto range = parse_range(header(req, "Range"));
    if (range && !(t_fault && t_fault->ignore_range)) {
      if (range->first >= total && !(total == 0 && range->first == 0)) {
        res.set_header("Content-Range", "bytes */" + std::to_string(total));
        send_error(res, 416, "Range starts past the end (" + std::to_string(total) + " bytes)");
        return;
      }
      first = range->first;
      last = range->second < 0 ? total - 1 : std::min(range->second, total - 1);
      status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                          std::to_string(total));
    }
    res.status = status;
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("Content-Disposition", "attachment; filename*=UTF-8''" + url_encode(filename));
    int64_t length = total == 0 ? 0 : last - first + 1;
    int64_t limit = length;
    if (t_fault && t_fault->cut)
      limit = t_fault->cut_after >= 0 ? std::min(t_fault->cut_after, length) : length / 2;
    bool cut = t_fault && t_fault->cut;
    if (length == 0 && !cut) {
      res.set_content("", mime);
      return;
    }
    std::shared_ptr<FileHandle> handle;
    if (file) {
      handle = std::make_shared<FileHandle>(*file);
      if (handle->fd < 0)
        throw not_found("The blob is missing from the store");
    }
    res.set_content_provider(
        size_t(length), mime,
        [handle, memory, first, limit, cut](size_t offset, size_t remaining, httplib::DataSink &sink) {
          if (int64_t(offset) >= limit)
            return !cut;
          size_t n = std::min({remaining, kStreamBuffer, size_t(limit - int64_t(offset))});
          if (memory) {
            sink.write(memory->data() + first + int64_t(offset), n);
            return true;
          }
          std::vector<char> buf(n);
          ssize_t got = ::pread(handle->fd, buf.data(), n, off_t(first + int64_t(offset)));
          if (got <= 0)
            return false;
          return sink.write(buf.data(), size_t(got));
        });
  }

  void send_document_blob(const httplib::Request &req, httplib::Response &res, const Document &d,
                          const std::string &xpath) {
    if (xpath == "note:note") {
      if (d.type != "Note")
        throw not_found("No note in document " + d.uid);
      auto text = std::make_shared<std::string>(d.note.value_or(""));
      send_bytes(req, res, std::nullopt, text, int64_t(text->size()),
                 d.note_mime.empty() ? "text/plain" : d.note_mime, d.title);
      return;
    }
    if (xpath != "file:content" && xpath != "blobholder:0")
      throw not_found("No blob at " + xpath);
    if (!d.blob)
      throw not_found("Document " + d.uid + " has no file");
    send_bytes(req, res, batches.blob_path(d.blob->digest), nullptr, d.blob->length, d.blob->mime,
               d.blob->name);
  }

  // ---- operations -------------------------------------------------------------------------

  // Requests running under an idempotency key, as "user\nkey". A restart forgets them: no
  // request of an earlier run is still running.
  std::mutex running_mutex;
  std::set<std::string> running_keys;
  // The keys whose answers are stored, with the time they were stored: only these are looked
  // up in the store.
  std::unordered_map<std::string, int64_t> answered_keys;

  void load_answered_keys() {
    ReadScope read(repo.db());
    auto st =
        repo.db().prepare("SELECT key, user, created FROM idempotency WHERE state = 'done' AND created >= ?");
    st.bind(1, now_ms() - kIdempotencyLifetimeMs);
    std::lock_guard lock(running_mutex);
    while (st.step())
      answered_keys[st.text(1) + '\n' + st.text(0)] = st.int64(2);
  }

  void forget_old_answers() {
    const int64_t cutoff = now_ms() - kIdempotencyLifetimeMs;
    {
      std::lock_guard lock(running_mutex);
      for (auto it = answered_keys.begin(); it != answered_keys.end();)
        it = it->second < cutoff ? answered_keys.erase(it) : std::next(it);
    }
    Transaction tx(repo.db());
    repo.db().prepare("DELETE FROM idempotency WHERE created < ?").bind(1, cutoff).run();
    tx.commit();
  }

  // Runs a request once per idempotency key: a finished one replays its answer, a running one
  // answers 409 ONGOING_REQUEST, a failed one is forgotten. The work runs in one write
  // transaction with the storing of its answer, so that a repeat sees both or neither.
  void idempotent(const httplib::Request &req, httplib::Response &res, const std::string &user,
                  const std::function<void()> &prepare, const std::function<void()> &fn) {
    const std::string key = header(req, "Idempotency-Key");
    if (key.empty()) {
      prepare();
      fn();
      return;
    }
    const std::string running = user + '\n' + key;
    {
      std::lock_guard lock(running_mutex);
      if (running_keys.count(running))
        throw HttpError(409, "The request " + key + " is still running", "ONGOING_REQUEST");
      // The answer of a finished request is committed before its key leaves the running set.
      auto answered = answered_keys.find(running);
      if (answered != answered_keys.end() && answered->second >= now_ms() - kIdempotencyLifetimeMs) {
        ReadScope read(repo.db());
        auto st = repo.db().prepare("SELECT status, content_type, body FROM idempotency WHERE key = ? AND "
                                    "user = ? AND state = 'done' AND created >= ?");
        st.bind(1, key).bind(2, user).bind(3, now_ms() - kIdempotencyLifetimeMs);
        if (st.step()) {
          res.status = int(st.int64(0));
          if (res.status != 204)
            res.set_content(st.text(2), st.text(1));
          return;
        }
      }
      running_keys.insert(running);
    }
    struct Release {
      Impl &impl;
      const std::string &running;
      int64_t stored = 0; // when the answer was stored
      ~Release() {
        std::lock_guard lock(impl.running_mutex);
        impl.running_keys.erase(running);
        if (stored > 0)
          impl.answered_keys[running] = stored;
      }
    } release{*this, running};
    prepare();
    auto &db = repo.db();
    Transaction tx(db);
    fn();
    const int64_t stored = now_ms();
    const bool store = res.status < 400 && !res.content_provider_;
    if (store)
      db.prepare("INSERT OR REPLACE INTO idempotency(key, user, state, status, content_type, body, created) "
                 "VALUES(?, ?, 'done', ?, ?, ?, ?)")
          .bind(1, key)
          .bind(2, user)
          .bind(3, res.status)
          .bind(4, res.get_header_value("Content-Type"))
          .bind(5, res.body)
          .bind(6, stored)
          .run();
    tx.commit();
    if (store)
      release.stored = stored;
  }

  void idempotent(const httplib::Request &req, httplib::Response &res, const std::string &user,
                  const std::function<void()> &fn) {
    idempotent(
        req, res, user, [] {}, fn);
  }

  // The call of a named operation from its request; what it can read before the write lock
  // is read here (see Operations::prepare).
  OperationCall operation_call(const httplib::Request &req, const std::string &user, const std::string &name,
                               const Json &body, std::optional<BlobInfo> blob) {
    if (!body.is_object())
      throw bad_request("The body must be a map with params");
    if (!operations.has(name))
      throw not_found("No operation with id " + name);
    OperationCall call;
    call.user = user;
    call.base_url = base_url();
    call.params = body.value("params", Json::object());
    call.context = body.value("context", Json::object());
    if (!call.context.is_object())
      throw bad_request("context must be a map");
    if (body.contains("input")) {
      if (!body["input"].is_string())
        throw bad_request("input must be a text");
      call.input = body["input"].get<std::string>();
    }
    call.blob = std::move(blob);
    call.view = view_options(req);
    call.change_limit = change_limit();
    operations.prepare(name, call);
    return call;
  }

  void run_operation(const httplib::Request &req, httplib::Response &res, const std::string &name,
                     const OperationCall &call) {
    OperationResult result = operations.run(name, call);
    if (result.blob_of) {
      send_document_blob(req, res, *result.blob_of, result.xpath);
      return;
    }
    if (result.no_content) {
      res.status = 204;
      return;
    }
    send_json(res, result.status, result.json);
  }

  // ---- routes -----------------------------------------------------------------------------

  void setup_routes() {
    auto &s = *http;
    s.Get(kApi + "server/status", wrap(false, [](auto &, auto &res, auto &) {
            send_json(res, 200, {{"status", "ok"}, {"version", kServerVersion}});
          }));

    // Tokens.
    s.Get(kBase + "authentication/token", wrap(false, [this](const httplib::Request &req, auto &res, auto &) {
            std::string device = req.get_param_value("deviceId");
            std::string app = req.get_param_value("applicationName");
            bool revoke = req.get_param_value("revoke") == "true";
            std::string token = header(req, "X-Authentication-Token");
            if (revoke && !token.empty()) {
              if (!repo.user_for_token(token))
                throw HttpError(401, "Invalid or revoked token");
              repo.revoke_token(token);
              send_body(res, 200, "", "text/plain");
              return;
            }
            auto user = basic_user(req);
            if (!user)
              throw HttpError(401, "Basic authentication required");
            if (device.empty() || app.empty())
              throw bad_request("Missing parameter: deviceId and applicationName are required");
            if (revoke) {
              repo.revoke_device_token(*user, device, app);
              send_body(res, 200, "", "text/plain");
              return;
            }
            std::string permission = req.get_param_value("permission");
            send_body(res, 200,
                      repo.issue_token(*user, device, app, req.get_param_value("deviceDescription"),
                                       permission.empty() ? "ReadWrite" : permission),
                      "text/plain");
          }));

    // Browser login.
    s.Get(kBase + "tessal_login.jsp", wrap(false, [](auto &, auto &res, auto &) {
            send_body(res, 200, "<html><body>Orvane</body></html>", "text/html");
          }));
    s.Get(kBase + "tessal_browser_login.jsp",
          wrap(false, [this](const httplib::Request &req, auto &res, auto &) {
            send_body(res, 200, login_page(req, kBase + "tessal_browser_login.jsp", ""), "text/html");
          }));
    s.Post(kBase + "tessal_browser_login.jsp",
           wrap(false, [this](const httplib::Request &req, auto &res, auto &) {
             std::string user = req.get_param_value("username");
             if (!repo.check_password(user, req.get_param_value("password"))) {
               send_body(res, 401,
                         login_page(req, kBase + "tessal_browser_login.jsp", "Wrong user name or password"),
                         "text/html");
               return;
             }
             std::string device = req.get_param_value("deviceId");
             std::string app = req.get_param_value("applicationName");
             if (device.empty() || app.empty())
               throw bad_request("Missing parameter: deviceId and applicationName are required");
             std::string token =
                 repo.issue_token(user, device, app, req.get_param_value("deviceDescription"), "ReadWrite");
             res.set_redirect("ovtessal://token/" + token + "/user/" + url_encode(user), 302);
           }));

    // OAuth2 with PKCE.
    s.Get(kBase + "oauth2/.well-known/openid-configuration", wrap(false, [this](auto &, auto &res, auto &) {
            std::string b = base_url();
            send_json(res, 200,
                      {{"issuer", b + "oauth2"},
                       {"authorization_endpoint", b + "oauth2/authorize"},
                       {"token_endpoint", b + "oauth2/token"},
                       {"response_types_supported", {"code"}},
                       {"grant_types_supported", {"authorization_code", "refresh_token"}},
                       {"code_challenge_methods_supported", {"S256"}},
                       {"token_endpoint_auth_methods_supported",
                        {"none", "client_secret_post", "client_secret_basic"}}});
          }));
    s.Get(kBase + "oauth2/authorize", wrap(false, [this](const httplib::Request &req, auto &res, auto &) {
            check_authorize_request(req);
            send_body(res, 200, login_page(req, kBase + "oauth2/authorize", ""), "text/html");
          }));
    s.Post(kBase + "oauth2/authorize", wrap(false, [this](const httplib::Request &req, auto &res, auto &) {
             check_authorize_request(req);
             std::string user = req.get_param_value("username");
             if (!repo.check_password(user, req.get_param_value("password"))) {
               send_body(res, 401, login_page(req, kBase + "oauth2/authorize", "Wrong user name or password"),
                         "text/html");
               return;
             }
             std::string code = to_hex(random_bytes(24));
             std::string redirect = req.get_param_value("redirect_uri");
             repo.store_oauth_code(code, user, req.get_param_value("client_id"), redirect,
                                   req.get_param_value("code_challenge"));
             std::string sep = redirect.find('?') == std::string::npos ? "?" : "&";
             res.set_redirect(
                 redirect + sep + "code=" + code + "&state=" + url_encode(req.get_param_value("state")), 302);
           }));
    s.Post(kBase + "oauth2/token", [this](const httplib::Request &req, httplib::Response &res) {
      if (answer_fault(res))
        return;
      auto oauth_error = [&](const std::string &error, const std::string &description) {
        send_json(res, 400, {{"error", error}, {"error_description", description}});
      };
      try {
        std::string grant = req.get_param_value("grant_type");
        std::string client_id = req.get_param_value("client_id");
        if (client_id.empty()) {
          // Confidential clients may send their id with basic authentication.
          auto auth = header(req, "Authorization");
          if (auth.rfind("Basic ", 0) == 0) {
            std::string decoded = base64_decode(auth.substr(6));
            client_id = url_decode(decoded.substr(0, decoded.find(':')), true);
          }
        }
        std::optional<std::string> user;
        if (grant == "authorization_code") {
          user =
              repo.take_oauth_code(req.get_param_value("code"), client_id,
                                   req.get_param_value("redirect_uri"), req.get_param_value("code_verifier"));
          if (!user)
            return oauth_error("invalid_grant", "Unknown, expired or used code, or a wrong code verifier");
        } else if (grant == "refresh_token") {
          user = repo.oauth_token_user(req.get_param_value("refresh_token"), "refresh", true);
          if (!user)
            return oauth_error("invalid_grant", "Unknown or expired refresh token");
        } else {
          return oauth_error("unsupported_grant_type", "Unsupported grant type: " + grant);
        }
        std::string access = to_hex(random_bytes(24)), refresh = to_hex(random_bytes(24));
        repo.store_oauth_token(access, "access", *user, client_id, now_ms() + kAccessTokenSeconds * 1000);
        repo.store_oauth_token(refresh, "refresh", *user, client_id, now_ms() + kRefreshTokenMs);
        send_json(res, 200,
                  {{"access_token", access},
                   {"token_type", "bearer"},
                   {"expires_in", kAccessTokenSeconds},
                   {"refresh_token", refresh}});
      } catch (const std::exception &e) {
        send_error(res, 500, e.what());
      }
    });

    // Operations.
    s.Get(kApi + "automation", wrap(true, [this](auto &, auto &res, auto &) {
            Json ops = Json::array();
            for (const auto &name : operations.names())
              ops.push_back({{"id", name}, {"label", name}});
            send_json(res, 200, {{"operations", ops}});
          }));
    s.Post(kApi + "automation/([^/]+)",
           wrap(true, [this](const httplib::Request &req, auto &res, auto &user) {
             std::string name = req.matches[1];
             Json body = parse_body(req.body);
             std::optional<OperationCall> call;
             idempotent(
                 req, res, user, [&] { call = operation_call(req, user, name, body, std::nullopt); },
                 [&] { run_operation(req, res, name, *call); });
           }));

    // Documents.
    s.Get(kApi + "id/([^/]+)", wrap(true, [this](const httplib::Request &req, auto &res, auto &user) {
            send_document(req, res, user, repo.get(req.matches[1]), req.matches[1]);
          }));
    s.Get(kApi + "path(/.*)", wrap(true, [this](const httplib::Request &req, auto &res, auto &user) {
            send_document(req, res, user, repo.get_by_path(req.matches[1]), req.matches[1]);
          }));
    s.Post(kApi + "path(/.*)", wrap(true, [this](const httplib::Request &req, auto &res, auto &user) {
             idempotent(req, res, user, [&] { create_from_entity(req, res, user); });
           }));
    s.Get(kApi + "me", wrap(true, [this](auto &, auto &res, auto &user) { send_user(res, user); }));
    s.Get("/site/api/v1/me", wrap(true, [this](auto &, auto &res, auto &user) { send_user(res, user); }));
    s.Get(kBase + "site/api/v1/me",
          wrap(true, [this](auto &, auto &res, auto &user) { send_user(res, user); }));
    s.Get(kApi + "user/([^/]+)", wrap(true, [this](const httplib::Request &req, auto &res, auto &) {
            send_user(res, req.matches[1]);
          }));
    s.Get(kApi + "query/([^/]+)", wrap(true, [this](const httplib::Request &req, auto &res, auto &user) {
            page_provider(req, res, user, req.matches[1]);
          }));
    s.Get(kApi + "tessal/configuration", wrap(true, [this](auto &, auto &res, auto &) {
            auto path = repo.data_dir() / "tessal-configuration.json";
            std::ifstream in(path, std::ios::binary);
            if (!in)
              throw not_found("No client configuration on this server");
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            send_json(res, 200, parse_body(text));
          }));
    s.Get(kApi + "config/types",
          wrap(true, [](auto &, auto &res, auto &) { send_json(res, 200, types_configuration()); }));

    // Downloads.
    s.Get(kBase + "tessalfiles/([^/]+)/([^/]+)/(.+)/([^/]+)",
          wrap(true, [this](const httplib::Request &req, auto &res, auto &user) {
            if (req.matches[1] != "default")
              throw not_found("Unknown repository " + std::string(req.matches[1]));
            std::optional<Document> d;
            {
              ReadScope read(repo.db());
              d = repo.get(req.matches[2]);
              if (!d || !repo.can_read(user, *d))
                throw not_found("Unknown document " + std::string(req.matches[2]));
            }
            send_document_blob(req, res, *d, req.matches[3]);
          }));

    setup_upload_routes();
    if (options.test_controls)
      setup_test_controls();
  }

  void check_authorize_request(const httplib::Request &req) {
    if (req.get_param_value("response_type") != "code")
      throw bad_request("response_type must be code");
    if (req.get_param_value("client_id").empty())
      throw bad_request("Missing parameter: client_id");
    if (req.get_param_value("code_challenge").empty() ||
        req.get_param_value("code_challenge_method") != "S256")
      throw bad_request("PKCE with code_challenge_method S256 is required");
    std::string redirect = req.get_param_value("redirect_uri");
    // Only the application's own scheme and loopback addresses receive codes.
    bool allowed = redirect.rfind("ovtessal://", 0) == 0 || redirect.rfind("http://127.0.0.1", 0) == 0 ||
                   redirect.rfind("http://localhost", 0) == 0;
    if (!allowed)
      throw bad_request("redirect_uri not allowed: " + redirect);
  }

  std::string login_page(const httplib::Request &req, const std::string &action, const std::string &error) {
    std::string hidden;
    for (const auto &[name, value] : req.params)
      if (name != "username" && name != "password")
        hidden += "<input type=\"hidden\" name=\"" + html_escape(name) + "\" value=\"" + html_escape(value) +
                  "\">\n";
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Orvane login</title></head><body>\n"
           "<h1>Orvane</h1>\n" +
           (error.empty() ? std::string() : "<p class=\"error\">" + html_escape(error) + "</p>\n") +
           "<form method=\"post\" action=\"" + html_escape(action) + "\">\n" + hidden +
           "<label>User name <input name=\"username\"></label>\n"
           "<label>Password <input type=\"password\" name=\"password\"></label>\n"
           "<button type=\"submit\">Log in</button>\n</form>\n</body></html>\n";
  }

  void send_user(httplib::Response &res, const std::string &name) {
    auto u = repo.user(name);
    if (!u)
      throw not_found("Unknown user " + name);
    send_json(res, 200, user_json(*u));
  }

  void send_document(const httplib::Request &req, httplib::Response &res, const std::string &user,
                     const std::optional<Document> &d, const std::string &ref) {
    if (!d)
      throw not_found("Failed to get document " + ref);
    if (!repo.can_read(user, *d))
      throw forbidden("Privilege 'Read' is not granted to '" + user + "'");
    send_json(res, 200, document_json(repo, *d, user, base_url(), view_options(req)));
  }

  void create_from_entity(const httplib::Request &req, httplib::Response &res, const std::string &user) {
    Json entity = parse_body(req.body);
    if (!entity.is_object() || entity.value("entity-type", "") != "document")
      throw bad_request("The body must be a document entity");
    std::string type = entity.value("type", "");
    if (type.empty())
      throw bad_request("The entity needs a type");
    Json props = entity.value("properties", Json::object());
    if (!props.is_object())
      throw bad_request("properties must be a map");
    std::string title = props.value("dc:title", entity.value("name", ""));
    if (title.empty())
      throw bad_request("The entity needs a name or a dc:title");
    Document parent = repo.require(req.matches[1]);
    if (!repo.can_read(user, parent))
      throw forbidden("Privilege 'Read' is not granted to '" + user + "'");
    NewContent content;
    if (props.contains("file:content") && props["file:content"].is_object()) {
      const Json &fc = props["file:content"];
      std::string batch = fc.value("upload-batch", "");
      Json idx = fc.value("upload-fileId", Json("0"));
      int64_t file_idx =
          idx.is_string() ? to_int(idx.get<std::string>(), "upload-fileId") : idx.get<int64_t>();
      content.blob = batches.take_blob(user, batch, file_idx, header(req, "X-Batch-No-Drop") != "true");
    }
    if (props.contains("note:note") && props["note:note"].is_string())
      content.note = props["note:note"].get<std::string>();
    for (const auto &key : {"dc:title", "file:content", "note:note"})
      props.erase(key);
    content.props = props;
    auto d = repo.create(user, parent.uid, type, title, content);
    send_json(res, 201, document_json(repo, d, user, base_url(), view_options(req)));
  }

  void page_provider(const httplib::Request &req, httplib::Response &res, const std::string &user,
                     const std::string &provider) {
    if (provider != "tree_children")
      throw not_found("Unknown page provider " + provider);
    std::string parent_uid = req.get_param_value("queryParams");
    if (parent_uid.empty())
      throw bad_request("Missing parameter: queryParams");
    auto parent = repo.get(parent_uid);
    if (!parent || !repo.can_read(user, *parent))
      throw not_found("Failed to get document " + parent_uid);
    std::vector<Document> docs;
    for (const auto &c : repo.children(parent->uid))
      if (c.folderish() && repo.can_read(user, c))
        docs.push_back(c);
    int64_t page_size = req.has_param("pageSize") ? to_int(req.get_param_value("pageSize"), "pageSize") : 0;
    int64_t page =
        req.has_param("currentPageIndex") ? to_int(req.get_param_value("currentPageIndex"), "page") : 0;
    size_t start = page_size > 0 ? size_t(page * page_size) : 0;
    size_t end = page_size > 0 ? std::min(docs.size(), start + size_t(page_size)) : docs.size();
    if (page_size <= 0 && page > 0)
      start = end;
    Json entries = Json::array();
    auto view = view_options(req);
    for (size_t i = start; i < end; ++i)
      entries.push_back(document_json(repo, docs[i], user, base_url(), view));
    send_json(res, 200,
              {{"entity-type", "documents"},
               {"entries", entries},
               {"totalSize", docs.size()},
               {"currentPageIndex", page},
               {"pageSize", page_size},
               {"isNextPageAvailable", end < docs.size()}});
  }

  // ---- uploads ----------------------------------------------------------------------------

  void setup_upload_routes() {
    auto &s = *http;
    const std::string batch_re = "(batchId-[0-9a-f-]+)";
    s.Get(kApi + "upload/handlers", wrap(true, [this](auto &, auto &res, auto &) {
            Json list = Json::array();
            for (const auto &name : batches.handlers())
              list.push_back({{"name", name}});
            send_json(res, 200, {{"handlers", list}});
          }));
    s.Post(kApi + "upload/new/([^/]+)",
           wrap(true, [this](const httplib::Request &req, auto &res, auto &user) {
             send_json(res, 201, batches.create(user, req.matches[1]));
           }));
    s.Post(kApi + "upload/" + batch_re + "/refreshToken",
           wrap(true, [this](const httplib::Request &req, auto &res, auto &user) {
             send_json(res, 200, batches.refresh_credentials(user, req.matches[1]));
           }));
    s.Post(kApi + "upload/" + batch_re + "/([0-9]+)/complete",
           wrap(true, [this](const httplib::Request &req, auto &res, auto &user) {
             send_json(res, 200,
                       batches.complete(user, req.matches[1], to_int(req.matches[2], "file index"),
                                        parse_body(req.body)));
           }));
    s.Post(kApi + "upload/" + batch_re + "/([0-9]+)/execute/([^/]+)",
           wrap(true, [this](const httplib::Request &req, auto &res, auto &user) {
             std::string batch = req.matches[1];
             int64_t idx = to_int(req.matches[2], "file index");
             std::string name = req.matches[3];
             Json body = parse_body(req.body);
             const bool drop = header(req, "X-Batch-No-Drop") != "true";
             std::optional<BlobInfo> blob;
             std::optional<OperationCall> call;
             // The blob goes into the store before the write transaction of the operation.
             idempotent(
                 req, res, user,
                 [&] {
                   if (!operations.has(name))
                     throw not_found("No operation with id " + name);
                   blob = batches.take_blob(user, batch, idx, false);
                   call = operation_call(req, user, name, body, blob);
                 },
                 [&] { run_operation(req, res, name, *call); });
             if (blob && drop && res.status < 400)
               batches.cancel(user, batch);
           }));
    s.Post(kApi + "upload/" + batch_re + "/([0-9]+)",
           wrap_reader(true, [this](const httplib::Request &req, auto &res,
                                    const httplib::ContentReader &reader, auto &user) {
             UploadHeaders h;
             h.file_name = url_decode(header(req, "X-File-Name"));
             if (h.file_name.empty())
               h.file_name = "file";
             if (req.has_header("X-File-Size"))
               h.file_size = to_int(header(req, "X-File-Size"), "X-File-Size");
             h.mime = header(req, "X-File-Type");
             if (req.has_header("Content-Length"))
               h.content_length = to_int(header(req, "Content-Length"), "Content-Length");
             h.chunked = header(req, "X-Upload-Type") == "chunked";
             if (h.chunked) {
               h.chunk_index = to_int(header(req, "X-Upload-Chunk-Index"), "X-Upload-Chunk-Index");
               h.chunk_count = to_int(header(req, "X-Upload-Chunk-Count"), "X-Upload-Chunk-Count");
             }
             BodyReader body = [&reader](const std::function<bool(const char *, size_t)> &sink) {
               return reader([&sink](const char *data, size_t size) { return sink(data, size); });
             };
             if (t_fault && t_fault->cut) {
               // The connection breaks during the upload: nothing of this body is kept.
               body([](const char *, size_t) { return true; });
               batches.require(user, req.matches[1]);
               send_json(
                   res, 201,
                   {{"batchId", std::string(req.matches[1])}, {"fileIdx", std::string(req.matches[2])}});
               return;
             }
             auto [info, whole] =
                 batches.receive(user, req.matches[1], to_int(req.matches[2], "file index"), h, body);
             send_json(res, whole ? 201 : 202, info);
           }));
    s.Get(kApi + "upload/" + batch_re + "/([0-9]+)",
          wrap(true, [this](const httplib::Request &req, auto &res, auto &user) {
            send_json(res, 200,
                      batches.file_info(user, req.matches[1], to_int(req.matches[2], "file index")));
          }));
    s.Get(kApi + "upload/" + batch_re, wrap(true, [this](const httplib::Request &req, auto &res, auto &user) {
            send_json(res, 200, batches.batch_info(user, req.matches[1]));
          }));
    s.Delete(kApi + "upload/" + batch_re + "/([0-9]+)",
             wrap(true, [this](const httplib::Request &req, auto &res, auto &user) {
               batches.remove_file(user, req.matches[1], to_int(req.matches[2], "file index"));
               res.status = 204;
             }));
    s.Delete(kApi + "upload/" + batch_re,
             wrap(true, [this](const httplib::Request &req, auto &res, auto &user) {
               batches.cancel(user, req.matches[1]);
               res.status = 204;
             }));
  }

  // ---- test controls ----------------------------------------------------------------------

  static std::string as_user(const Json &body) {
    std::string user = body.value("as", "");
    if (user.empty())
      throw bad_request("Missing field: as (the acting user)");
    return user;
  }

  std::optional<BlobInfo> content_of(const Json &body, const std::string &name) {
    std::string mime = body.value("mimeType", "application/octet-stream");
    if (body.contains("content"))
      return batches.store_bytes(body["content"].get<std::string>(), name, mime);
    if (body.contains("contentBase64"))
      return batches.store_bytes(base64_decode(body["contentBase64"].get<std::string>()), name, mime);
    if (body.contains("size")) {
      // Generated bytes, written in blocks so that large contents never sit in memory.
      int64_t size = body["size"].get<int64_t>();
      if (size < 0)
        throw bad_request("size must not be negative");
      auto tmp = repo.data_dir() / "batches" / ("generated-" + random_uuid() + ".tmp");
      {
        std::ofstream out(tmp, std::ios::binary);
        std::string block(kStreamBuffer, '\0');
        int64_t seed = body.value("seed", int64_t(0));
        for (size_t i = 0; i < block.size(); ++i)
          block[i] = char('a' + (i + size_t(seed)) % 26);
        for (int64_t left = size; left > 0;) {
          int64_t n = std::min<int64_t>(left, int64_t(block.size()));
          out.write(block.data(), n);
          left -= n;
        }
      }
      BlobInfo blob = batches.import_file(tmp, name, mime);
      std::filesystem::remove(tmp);
      return blob;
    }
    return std::nullopt;
  }

  void test_post(const std::string &path, std::function<Json(const Json &, httplib::Response &)> fn) {
    http->Post(kBase + "__test__/" + path, [this, fn](const httplib::Request &req, httplib::Response &res) {
      guarded(res, [&] {
        Json body = parse_body(req.body);
        if (!body.is_object())
          throw bad_request("The body must be a map");
        res.status = 200;
        Json out = fn(body, res);
        send_json(res, res.status, out);
      });
    });
  }

  Json doc_answer(const Document &d, const std::string &user) {
    return document_json(repo, d, user, base_url());
  }

  void setup_test_controls() {
    test_post("documents/create", [this](const Json &b, httplib::Response &res) {
      std::string user = as_user(b);
      Document parent = repo.require(b.value("parent", std::string("/default-domain/workspaces")));
      std::string type = b.value("type", "File");
      std::string title = b.at("title").get<std::string>();
      NewContent content;
      if (type == "Note")
        content.note = b.value("content", "");
      else
        content.blob = content_of(b, title);
      if (b.contains("properties"))
        content.props = b["properties"];
      res.status = 201;
      return doc_answer(repo.create(user, parent.uid, type, title, content), user);
    });
    test_post("documents/modify", [this](const Json &b, httplib::Response &) {
      std::string user = as_user(b);
      Transaction tx(repo.db());
      Document d = repo.require(b.at("doc").get<std::string>());
      if (d.type == "Note" && b.contains("content"))
        d = repo.set_note(user, d.uid, b["content"].get<std::string>(), b.value("mimeType", "text/plain"));
      else if (auto blob = content_of(b, b.value("name", d.blob ? d.blob->name : d.title)))
        d = repo.set_blob(user, d.uid, blob);
      if (b.contains("properties"))
        d = repo.set_properties(user, d.uid, b["properties"]);
      tx.commit();
      return doc_answer(d, user);
    });
    test_post("documents/rename", [this](const Json &b, httplib::Response &) {
      std::string user = as_user(b);
      return doc_answer(repo.rename(user, repo.require(b.at("doc").get<std::string>()).uid,
                                    b.at("name").get<std::string>()),
                        user);
    });
    test_post("documents/move", [this](const Json &b, httplib::Response &) {
      std::string user = as_user(b);
      auto d = repo.require(b.at("doc").get<std::string>());
      auto target = repo.require(b.at("target").get<std::string>());
      return doc_answer(repo.move(user, d.uid, target.uid), user);
    });
    test_post("documents/delete", [this](const Json &b, httplib::Response &) {
      std::string user = as_user(b);
      auto d = repo.require(b.at("doc").get<std::string>());
      if (b.value("permanent", false)) {
        repo.remove(user, d.uid);
        return Json{{"deleted", d.uid}};
      }
      return doc_answer(repo.trash(user, d.uid), user);
    });
    test_post("documents/untrash", [this](const Json &b, httplib::Response &) {
      std::string user = as_user(b);
      return doc_answer(repo.untrash(user, repo.require(b.at("doc").get<std::string>()).uid), user);
    });
    test_post("documents/lock", [this](const Json &b, httplib::Response &) {
      std::string user = as_user(b);
      return doc_answer(repo.lock(user, repo.require(b.at("doc").get<std::string>()).uid), user);
    });
    test_post("documents/unlock", [this](const Json &b, httplib::Response &) {
      std::string user = as_user(b);
      return doc_answer(repo.unlock(user, repo.require(b.at("doc").get<std::string>()).uid), user);
    });
    test_post("documents/version", [this](const Json &b, httplib::Response &) {
      std::string user = as_user(b);
      bool major = b.value("increment", "minor") == "major";
      return doc_answer(repo.create_version(user, repo.require(b.at("doc").get<std::string>()).uid, major),
                        user);
    });
    test_post("documents/get", [this](const Json &b, httplib::Response &) {
      auto d = repo.require(b.at("doc").get<std::string>());
      return doc_answer(d, b.value("as", "system"));
    });
    test_post("rights", [this](const Json &b, httplib::Response &) {
      auto d = repo.require(b.at("doc").get<std::string>());
      std::string principal = b.at("user").get<std::string>();
      if (b.value("inherit", false)) {
        repo.set_rights(d.uid, principal, std::nullopt);
      } else {
        Rights r = Rights::none();
        for (const auto &p : b.at("permissions")) {
          std::string name = p.get<std::string>();
          if (name == "Read")
            r.read = true;
          else if (name == "Write")
            r.write = true;
          else if (name == "ReadWrite")
            r.read = r.write = true;
          else if (name == "Remove")
            r.remove = true;
          else if (name == "AddChildren")
            r.add_children = true;
          else if (name == "Everything")
            r = Rights{};
          else
            throw bad_request("Unknown permission " + name);
        }
        repo.set_rights(d.uid, principal, r);
      }
      return Json{{"doc", d.uid},
                  {"user", principal},
                  {"permissions", repo.rights(principal, d.uid).permission_names()}};
    });
    test_post("sync-roots", [this](const Json &b, httplib::Response &) {
      std::string user = as_user(b);
      auto d = repo.require(b.at("doc").get<std::string>());
      repo.set_sync_root(user, d.uid, b.value("enable", true));
      return Json{{"roots", repo.sync_roots(user)}};
    });
    test_post("users", [this](const Json &b, httplib::Response &res) {
      std::string name = b.at("name").get<std::string>();
      repo.ensure_user(name, b.at("password").get<std::string>(), b.value("firstName", ""),
                       b.value("lastName", ""));
      res.status = 201;
      return user_json(*repo.user(name));
    });
    test_post("change-limit", [this](const Json &b, httplib::Response &) {
      int64_t limit = b.at("limit").get<int64_t>();
      if (limit < 0)
        throw bad_request("limit must not be negative");
      repo.set_setting("change_limit", std::to_string(limit));
      change_limit_value = limit;
      return Json{{"limit", limit}};
    });
    test_post("batches/purge", [this](const Json &b, httplib::Response &) {
      return Json{{"purged", batches.purge_idle(b.value("idleMs", int64_t(0)))}};
    });
    test_post("configuration", [this](const Json &b, httplib::Response &) {
      auto path = repo.data_dir() / "tessal-configuration.json";
      auto tmp = path;
      tmp += ".tmp";
      {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << dump(b);
      }
      std::filesystem::rename(tmp, path);
      return b;
    });
    test_post("faults", [this](const Json &b, httplib::Response &res) {
      Fault f;
      f.method = b.value("method", "");
      if (f.method == "*")
        f.method.clear();
      f.path = b.value("path", "");
      f.status = b.value("status", 0);
      f.delay_ms = b.value("delayMs", int64_t(0));
      f.cut = b.value("cut", false);
      f.cut_after = b.value("cutAfter", int64_t(-1));
      f.ignore_range = b.value("ignoreRange", false);
      f.remaining = b.value("count", int64_t(1));
      f.message = b.value("message", "");
      f.code = b.value("code", "");
      f.hold = b.value("hold", false);
      f.after = b.value("after", false);
      f.delay_after_ms = b.value("delayAfterMs", int64_t(0));
      if (f.status != 0 && (f.status < 100 || f.status > 599))
        throw bad_request("status must be an HTTP status");
      if (f.remaining < 1)
        throw bad_request("count must be at least 1");
      std::lock_guard lock(faults_mutex);
      f.id = next_fault_id++;
      faults.push_back(f);
      res.status = 201;
      return fault_json(f);
    });
    http->Get(kBase + "__test__/faults", [this](const httplib::Request &, httplib::Response &res) {
      std::lock_guard lock(faults_mutex);
      Json list = Json::array();
      for (const auto &f : faults)
        list.push_back(fault_json(f));
      send_json(res, 200, {{"faults", list}});
    });
    http->Delete(kBase + "__test__/faults", [this](const httplib::Request &, httplib::Response &res) {
      std::lock_guard lock(faults_mutex);
      // Clearing the faults lets every held request go as well.
      for (const auto &[id, count] : held_total)
        released_holds.insert(id);
      faults.clear();
      hold_cv.notify_all();
      res.status = 204;
    });
    // Releases the requests a holding fault holds, and those it would hold later.
    test_post("holds/release", [this](const Json &b, httplib::Response &) {
      int64_t id = b.at("id").get<int64_t>();
      std::lock_guard lock(faults_mutex);
      released_holds.insert(id);
      hold_cv.notify_all();
      return Json{{"id", id}, {"released", true}};
    });
    // Waits (up to `timeoutMs`, 30 s by default) until the fault holds at least `count` requests
    // at once; answers how many it holds now and has held in all.
    test_post("holds/wait", [this](const Json &b, httplib::Response &res) {
      int64_t id = b.at("id").get<int64_t>();
      int count = b.value("count", 1);
      int64_t timeout = b.value("timeoutMs", int64_t(30000));
      std::unique_lock lock(faults_mutex);
      bool reached = hold_cv.wait_for(lock, std::chrono::milliseconds(timeout),
                                      [&] { return held_now[id] >= count; });
      if (!reached)
        res.status = 408;
      return Json{{"id", id}, {"held", held_now[id]}, {"heldInAll", held_total[id]}};
    });
    http->Get(kBase + "__test__/requests", [this](const httplib::Request &req, httplib::Response &res) {
      guarded(res, [&] {
        int64_t since = req.has_param("since") ? to_int(req.get_param_value("since"), "since") : 0;
        std::string path = req.get_param_value("path");
        std::unique_lock lock(log_mutex);
        // Let answers already sent reach their entries; a request still running (a long
        // download, say) keeps status 0 once the short wait is over.
        log_done.wait_for(lock, std::chrono::seconds(2), [&] { return pending_log.empty(); });
        Json list = Json::array();
        for (const auto &entry : request_log)
          if (entry.id > since && (path.empty() || entry.path.find(path) != std::string::npos))
            list.push_back(entry.json());
        send_json(res, 200, {{"requests", list}, {"last", next_request_id - 1}});
      });
    });
    http->Delete(kBase + "__test__/requests", [this](const httplib::Request &, httplib::Response &res) {
      std::lock_guard lock(log_mutex);
      request_log.clear();
      res.status = 204;
    });
    http->Get(kBase + "__test__/events", [this](const httplib::Request &req, httplib::Response &res) {
      guarded(res, [&] {
        int64_t since = req.has_param("since") ? to_int(req.get_param_value("since"), "since") : 0;
        Json list = Json::array();
        for (const auto &e : repo.events_between(since, repo.max_event_id()))
          list.push_back({{"id", e.id},
                          {"date", e.date},
                          {"name", e.name},
                          {"doc", e.doc},
                          {"principal", e.principal},
                          {"scopeUser", e.scope_user},
                          {"pathBefore", e.path_before},
                          {"pathAfter", e.path_after}});
        send_json(res, 200, {{"events", list}});
      });
    });
  }

  void start_purge_thread() {
    purge_thread = std::thread([this] {
      std::unique_lock lock(purge_mutex);
      while (!stopping) {
        purge_cv.wait_for(lock, std::chrono::seconds(60));
        if (stopping)
          break;
        lock.unlock();
        try {
          batches.purge_idle(kBatchIdleMs);
          forget_old_answers();
        } catch (const std::exception &e) {
          std::cerr << "orvane-devserver: purge failed: " << e.what() << std::endl;
        }
        lock.lock();
      }
    });
  }

  void stop_purge_thread() {
    {
      std::lock_guard lock(purge_mutex);
      stopping = true;
    }
    purge_cv.notify_all();
    if (purge_thread.joinable())
      purge_thread.join();
  }
};

namespace {

// Why the listening socket cannot be bound, found by binding a socket of our own the same way
// (the HTTP library says only that it failed).
std::string bind_problem(const std::string &host, int port) {
  const std::string where = host + ":" + std::to_string(port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    return "cannot listen on " + where + ": not an IPv4 address";
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  int error = errno;
  if (fd >= 0) {
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    error = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 ? 0 : errno;
    close(fd);
  }
  if (error == EADDRINUSE)
    return "port " + std::to_string(port) + " on " + host +
           " is already in use: stop what listens there, or choose another port (--port 0 picks a free one)";
  if (error == EACCES)
    return "cannot listen on " + where + ": permission denied (ports below 1024 need privileges)";
  return "cannot listen on " + where + (error ? ": " + std::string(std::strerror(error)) : std::string());
}

} // namespace

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
  stop();
  impl_->stop_purge_thread();
}

int Server::bind() {
  auto &o = impl_->options;
  if (o.port == 0)
    impl_->port = impl_->http->bind_to_any_port(o.host);
  else
    impl_->port = impl_->http->bind_to_port(o.host, o.port) ? o.port : -1;
  if (impl_->port <= 0)
    throw std::runtime_error(bind_problem(o.host, o.port));
  return impl_->port;
}

std::vector<std::string> Server::user_names() const {
  return impl_->repo.user_names();
}

std::string Server::base_url() const {
  return impl_->base_url();
}

void Server::run() {
  impl_->start_purge_thread();
  impl_->http->listen_after_bind();
}

void Server::stop() {
  {
    std::lock_guard lock(impl_->faults_mutex);
    impl_->stopping_holds = true;
    impl_->hold_cv.notify_all();
  }
  if (impl_->http->is_running())
    impl_->http->stop();
}

} // namespace devserver
