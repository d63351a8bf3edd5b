// What every route shares: reading bodies and headers, JSON and error answers, authentication,
// and the hooks around every request (injected faults and holds, the request log).
#pragma once

#include "devserver/faults.h"
#include "devserver/json.h"
#include "devserver/repository.h"
#include "devserver/request_log.h"
#include "devserver/views.h"

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace devserver {

inline const std::string kBase = "/orvane/";
inline const std::string kApi = kBase + "api/v1/";
inline const std::string kTestBase = kBase + "__test__/";
// The size of the pieces a large body is streamed or written in.
constexpr size_t kStreamBuffer = 1 << 20;

std::string dump(const Json &j);
// The JSON of a request body (an empty map for an empty body); a bad request when malformed.
Json parse_body(const std::string &body);
std::string header(const httplib::Request &req, const std::string &name);
// What the enricher and fetch headers ask to see of a document.
DocumentViewOptions view_options(const httplib::Request &req);
// A whole decimal number; a bad request naming `what` otherwise.
int64_t to_int(const std::string &text, const std::string &what);

// Sends a body, or only its first part before cutting the connection when a cut is injected.
void send_body(httplib::Response &res, int status, const std::string &body, const std::string &type);
// The whole answer (content type, body) of the last body this thread sent cut by a fault, taken
// once: the client sees part of it, a repeat under the same idempotency key gets all of it.
std::optional<std::pair<std::string, std::string>> take_cut_answer();
void send_json(httplib::Response &res, int status, const Json &j);
// The exception body {"entity-type":"exception","status","message"[,"code"]}.
void send_error(httplib::Response &res, int status, const std::string &message, const std::string &code = {});

class RequestHandling {
public:
  // A route's work; `user` is the authenticated user (empty for a route without authentication).
  using Fn = std::function<void(const httplib::Request &, httplib::Response &, const std::string &user)>;
  using ReaderFn = std::function<void(const httplib::Request &, httplib::Response &,
                                      const httplib::ContentReader &, const std::string &user)>;

  RequestHandling(Repository &repo, FaultTable &faults, RequestLog &log, bool compress);

  // Installs the hooks around every request: faults and holds, the request log, the answers of
  // unrouted and failed requests.
  void install(httplib::Server &http);

  // A route that authenticates its user if asked and answers its errors as exception bodies.
  httplib::Server::Handler wrap(bool auth, Fn fn);
  // The same for a route that reads its body as it arrives; the body is always read to its end.
  httplib::Server::HandlerWithContentReader wrap_reader(bool auth, ReaderFn fn);
  // Runs the work and answers an exception it throws as the exception body.
  static void guarded(httplib::Response &res, const std::function<void()> &fn);
  // Answers the status of an injected fault that was left for the route to send once the
  // request's body was read; whether it did.
  static bool answer_fault(httplib::Response &res);

  // The user of a token, a bearer access token or basic credentials; 401 without any.
  std::string authenticate(const httplib::Request &req);
  // The user of basic credentials (checked), nullopt when the request has none.
  std::optional<std::string> basic_user(const httplib::Request &req);

private:
  Repository &repo_;
  FaultTable &faults_;
  RequestLog &log_;
  bool compress_;
};

} // namespace devserver
