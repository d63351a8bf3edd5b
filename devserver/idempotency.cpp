/*
 * Runs a request that carries an idempotency key at most once at a time, and replays its stored
 * answer when the same user sends the key again within the lifetime. The table holds the answers;
 * in memory, running_ marks the keys at work and answered_ the times of stored answers, both under
 * mutex_. Call start() first, so that answers from before a restart are known.
 */
#include "devserver/idempotency.h"

#include "devserver/crypto.h"
#include "devserver/http_error.h"
#include "devserver/request_handling.h"

#include <httplib.h>

namespace devserver {

namespace {

constexpr int64_t kLifetimeMs = 24LL * 60 * 60 * 1000;

} // namespace

IdempotentRequests::IdempotentRequests(Repository &repo) : repo_(repo) {}

void IdempotentRequests::start() {
  {
    Transaction tx(repo_.db());
    repo_.db().exec("DELETE FROM idempotency WHERE state = 'running'");
    tx.commit();
  }
  ReadScope read(repo_.db());
  // Loads only the times; status and body stay in the table until a replay needs them.
  auto st =
      repo_.db().prepare("SELECT key, user, created FROM idempotency WHERE state = 'done' AND created >= ?");
  st.bind(1, now_ms() - kLifetimeMs);
  std::lock_guard lock(mutex_);
  while (st.step())
    answered_[st.text(1) + '\n' + st.text(0)] = st.int64(2);
}

void IdempotentRequests::forget_old_answers() {
  // One cutoff serves the map and the table, so both drop the same answers. The map goes first:
  // run() reads the table only for keys found there.
  const int64_t cutoff = now_ms() - kLifetimeMs;
  {
    std::lock_guard lock(mutex_);
    for (auto it = answered_.begin(); it != answered_.end();)
      it = it->second < cutoff ? answered_.erase(it) : std::next(it);
  }
  Transaction tx(repo_.db());
  repo_.db().prepare("DELETE FROM idempotency WHERE created < ?").bind(1, cutoff).run();
  tx.commit();
}

void IdempotentRequests::run(const httplib::Request &req, httplib::Response &res, const std::string &user,
                             const std::function<void()> &prepare, const std::function<void()> &fn) {
  const std::string key = req.get_header_value("Idempotency-Key");
  if (key.empty()) {
    prepare();
    fn();
    return;
  }
  const std::string running = user + '\n' + key;
  {
    std::lock_guard lock(mutex_);
    if (running_.count(running))
      throw HttpError(409, "The request " + key + " is still running", "ONGOING_REQUEST");
    // The answer of a finished request is committed before its key leaves the running set.
    auto answered = answered_.find(running);
    if (answered != answered_.end() && answered->second >= now_ms() - kLifetimeMs) {
      ReadScope read(repo_.db());
      auto st = repo_.db().prepare("SELECT status, content_type, body FROM idempotency WHERE key = ? AND "
                                   "user = ? AND state = 'done' AND created >= ?");
      st.bind(1, key).bind(2, user).bind(3, now_ms() - kLifetimeMs);
      if (st.step()) {
        res.status = int(st.int64(0));
        if (res.status != 204)
          res.set_content(st.text(2), st.text(1));
        return;
      }
    }
    running_.insert(running);
  }
  // Frees the key on every way out, exceptions included. Declared before the transaction, it is
  // destroyed after it, so a rollback is done before a retry can enter. Both sets change under one
  // lock, so a repeat finds the key either running or answered.
  struct Release {
    IdempotentRequests &requests;
    const std::string &running;
    int64_t stored = 0; // when the answer was stored
    ~Release() {
      std::lock_guard lock(requests.mutex_);
      requests.running_.erase(running);
      if (stored > 0)
        requests.answered_[running] = stored;
    }
  } release{*this, running};
  prepare();
  auto &db = repo_.db();
  // The writes of fn() and the stored answer share this transaction: if fn() throws, neither is
  // kept and the key can be tried again. prepare() stays ahead of it, so its work does not hold
  // the write lock.
  Transaction tx(db);
  take_cut_answer();
  fn();
  const int64_t stored = now_ms();
  // An answer cut by a fault is kept whole: the request did its work, only the client missed
  // the end of the answer. Other streamed answers are not kept.
  const std::optional<std::pair<std::string, std::string>> cut = take_cut_answer();
  // Answers of 400 and above are not stored, so a repeat runs the request again.
  const bool store = res.status < 400 && (cut || !res.content_provider_);
  if (store)
    db.prepare("INSERT OR REPLACE INTO idempotency(key, user, state, status, content_type, body, created) "
               "VALUES(?, ?, 'done', ?, ?, ?, ?)")
        .bind(1, key)
        .bind(2, user)
        .bind(3, res.status)
        .bind(4, cut ? cut->first : res.get_header_value("Content-Type"))
        .bind(5, cut ? cut->second : res.body)
        .bind(6, stored)
        .run();
  tx.commit();
  // Set only after the commit: if that throws, the key is not listed as answered.
  if (store)
    release.stored = stored;
}

void IdempotentRequests::run(const httplib::Request &req, httplib::Response &res, const std::string &user,
                             const std::function<void()> &fn) {
  run(
      req, res, user, [] {}, fn);
}

} // namespace devserver
