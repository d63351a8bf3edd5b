#include "devserver/request_handling.h"

#include "devserver/crypto.h"
#include "devserver/http_error.h"

#include <chrono>
#include <set>
#include <thread>
#include <utility>

namespace devserver {

namespace {

// The request-log entry of the request this thread is handling (0: none yet).
thread_local int64_t t_log_id = 0;
thread_local std::optional<std::pair<std::string, std::string>> t_cut_answer;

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

bool has_body(const httplib::Request &req) {
  const std::string length = req.get_header_value("Content-Length");
  return (!length.empty() && length != "0") || req.get_header_value("Transfer-Encoding") == "chunked";
}

bool is_test_control(const httplib::Request &req) {
  return req.path.rfind(kTestBase, 0) == 0;
}

} // namespace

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

std::string header(const httplib::Request &req, const std::string &name) {
  return req.get_header_value(name);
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

void send_body(httplib::Response &res, int status, const std::string &body, const std::string &type) {
  res.status = status;
  const Fault *fault = current_fault();
  if (fault && fault->cut) {
    auto shared = std::make_shared<std::string>(body);
    size_t limit = fault->cut_after >= 0 ? size_t(fault->cut_after) : body.size() / 2;
    limit = std::min(limit, body.size());
    t_cut_answer.emplace(type, body);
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

std::optional<std::pair<std::string, std::string>> take_cut_answer() {
  return std::exchange(t_cut_answer, std::nullopt);
}

void send_json(httplib::Response &res, int status, const Json &j) {
  send_body(res, status, dump(j), "application/json");
}

void send_error(httplib::Response &res, int status, const std::string &message, const std::string &code) {
  Json j = {{"entity-type", "exception"}, {"status", status}, {"message", message}};
  if (!code.empty())
    j["code"] = code;
  res.headers.erase("Content-Range");
  send_json(res, status, j);
}

RequestHandling::RequestHandling(Repository &repo, FaultTable &faults, RequestLog &log, bool compress)
    : repo_(repo), faults_(faults), log_(log), compress_(compress) {}

std::optional<std::string> RequestHandling::basic_user(const httplib::Request &req) {
  auto auth = header(req, "Authorization");
  if (auth.rfind("Basic ", 0) != 0)
    return std::nullopt;
  std::string decoded = base64_decode(auth.substr(6));
  auto colon = decoded.find(':');
  if (colon == std::string::npos)
    throw HttpError(401, "Malformed basic credentials");
  std::string user = decoded.substr(0, colon);
  if (!repo_.check_password(user, decoded.substr(colon + 1)))
    throw HttpError(401, "Wrong user name or password");
  return user;
}

std::string RequestHandling::authenticate(const httplib::Request &req) {
  auto token = header(req, "X-Authentication-Token");
  if (!token.empty()) {
    auto user = repo_.user_for_token(token);
    if (!user)
      throw HttpError(401, "Invalid or revoked token");
    return *user;
  }
  auto auth = header(req, "Authorization");
  if (auth.rfind("Bearer ", 0) == 0) {
    auto user = repo_.oauth_token_user(auth.substr(7), "access");
    if (!user)
      throw HttpError(401, "Invalid or expired access token");
    return *user;
  }
  if (auto user = basic_user(req))
    return *user;
  throw HttpError(401, "Authentication required");
}

void RequestHandling::guarded(httplib::Response &res, const std::function<void()> &fn) {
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

bool RequestHandling::answer_fault(httplib::Response &res) {
  const Fault *fault = current_fault();
  if (!fault || fault->status <= 0)
    return false;
  send_error(res, fault->status, fault->message.empty() ? "Injected failure" : fault->message, fault->code);
  return true;
}

httplib::Server::Handler RequestHandling::wrap(bool auth, Fn fn) {
  return [this, auth, fn](const httplib::Request &req, httplib::Response &res) {
    if (answer_fault(res))
      return;
    guarded(res, [&] { fn(req, res, auth ? authenticate(req) : std::string()); });
  };
}

httplib::Server::HandlerWithContentReader RequestHandling::wrap_reader(bool auth, ReaderFn fn) {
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

void RequestHandling::install(httplib::Server &http) {
  http.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
    set_current_fault(std::nullopt);
    t_log_id = 0;
    // Ranges are served by the download handler alone.
    const_cast<httplib::Request &>(req).ranges.clear();
    if (is_test_control(req))
      return httplib::Server::HandlerResponse::Unhandled;
    // Logged on arrival, so the entry exists before any answer reaches the client.
    t_log_id = log_.arrived(req);
    // Compressing answers costs more than sending them on loopback: without --compress the
    // server answers as if the client accepted no encoding (the log above keeps its header).
    if (!compress_)
      const_cast<httplib::Request &>(req).headers.erase("Accept-Encoding");
    std::optional<Fault> fault = faults_.take(req.method, req.path);
    if (!fault)
      return httplib::Server::HandlerResponse::Unhandled;
    if (fault->delay_ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
    if (fault->hold && !fault->after)
      faults_.wait_for_release(*fault);
    set_current_fault(fault);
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
  http.set_post_routing_handler([this](const httplib::Request &, httplib::Response &) {
    const Fault *fault = current_fault();
    if (!fault)
      return;
    if (fault->delay_after_ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_after_ms));
    if (fault->hold && fault->after)
      faults_.wait_for_release(*fault);
  });
  http.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request &, httplib::Response &res) {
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
  http.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr ep) {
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
  http.set_logger([this](const httplib::Request &req, const httplib::Response &res) {
    if (is_test_control(req))
      return;
    log_.answered(req, std::exchange(t_log_id, 0), res.status);
  });
}

} // namespace devserver
