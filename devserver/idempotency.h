// Requests run once per idempotency key: a finished one replays its stored answer for a day, a
// running one answers 409 ONGOING_REQUEST, a failed one is forgotten.
#pragma once

#include "devserver/repository.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace devserver {

class IdempotentRequests {
public:
  explicit IdempotentRequests(Repository &repo);

  // At start: forgets the requests an earlier run left running (their keys may be used again)
  // and learns which keys have stored answers.
  void start();
  // Forgets the answers older than a day.
  void forget_old_answers();

  // Runs `prepare` and then `fn`, which answers into `res`, once for the request's
  // Idempotency-Key (both simply when it has none). `fn` runs in one write transaction with the
  // storing of its answer, so that a repeat sees both or neither.
  void run(const httplib::Request &req, httplib::Response &res, const std::string &user,
           const std::function<void()> &prepare, const std::function<void()> &fn);
  void run(const httplib::Request &req, httplib::Response &res, const std::string &user,
           const std::function<void()> &fn);

private:
  Repository &repo_;
  // Requests running under an idempotency key, as "user\nkey". A restart forgets them: no
  // request of an earlier run is still running.
  std::mutex mutex_;
  std::set<std::string> running_;
  // The keys whose answers are stored, with the time they were stored: only these are looked
  // up in the store.
  std::unordered_map<std::string, int64_t> answered_;
};

} // namespace devserver
