/*
 * Keeps the table of injected faults, and for each thread the fault of the request it serves.
 * take() hands a matching request its own copy of a fault; a request to be held then blocks in
 * wait_for_release() until release(), clear(), stop_holding() or the time limit lets it go. One
 * mutex guards the table and the hold counts, and one condition variable wakes both the held
 * requests and the callers of wait_held().
 */
#include "devserver/faults.h"

#include "devserver/http_error.h"

#include <chrono>

namespace devserver {

namespace {

thread_local std::optional<Fault> t_fault;

} // namespace

// The pointer leads into this thread's storage, so use it only until the next set_current_fault()
// here. A fault stays set until that call replaces or clears it.
const Fault *current_fault() {
  return t_fault ? &*t_fault : nullptr;
}

void set_current_fault(std::optional<Fault> fault) {
  t_fault = std::move(fault);
}

Fault Fault::from_json(const Json &b) {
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
  return f;
}

Json Fault::json() const {
  return {{"id", id},
          {"method", method},
          {"path", path},
          {"status", status},
          {"delayMs", delay_ms},
          {"cut", cut},
          {"cutAfter", cut_after},
          {"ignoreRange", ignore_range},
          {"count", remaining},
          {"message", message},
          {"code", code},
          {"hold", hold},
          {"after", after},
          {"delayAfterMs", delay_after_ms}};
}

Fault FaultTable::add(Fault fault) {
  std::lock_guard lock(mutex_);
  fault.id = next_id_++;
  faults_.push_back(fault);
  return fault;
}

Json FaultTable::list() {
  std::lock_guard lock(mutex_);
  Json list = Json::array();
  for (const auto &f : faults_)
    list.push_back(f.json());
  return list;
}

void FaultTable::clear() {
  std::lock_guard lock(mutex_);
  // Goes by the hold counts and not by faults_: a fault with count 1 has already left the table
  // when its request waits.
  for (const auto &[id, count] : held_total_)
    released_.insert(id);
  faults_.clear();
  hold_cv_.notify_all();
}

std::optional<Fault> FaultTable::take(const std::string &method, const std::string &path) {
  std::lock_guard lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->method.empty() && it->method != method)
      continue;
    if (!it->path.empty() && path.find(it->path) == std::string::npos)
      continue;
    // Copied before the count drops, as the entry may be erased. With count 2, the first match
    // leaves 1 and the second removes the fault.
    Fault fault = *it;
    if (--it->remaining <= 0)
      faults_.erase(it);
    return fault;
  }
  return std::nullopt;
}

void FaultTable::wait_for_release(const Fault &f) {
  std::unique_lock lock(mutex_);
  ++held_now_[f.id];
  ++held_total_[f.id];
  hold_cv_.notify_all();
  // The mutex is free during the wait. An id released beforehand passes at once, and since ids are
  // not reused, it can stay in released_.
  hold_cv_.wait_for(lock, std::chrono::seconds(120), [&] { return stopping_ || released_.count(f.id) > 0; });
  --held_now_[f.id];
  hold_cv_.notify_all();
}

void FaultTable::release(int64_t id) {
  std::lock_guard lock(mutex_);
  released_.insert(id);
  hold_cv_.notify_all();
}

FaultTable::Held FaultTable::wait_held(int64_t id, int count, int64_t timeout_ms) {
  std::unique_lock lock(mutex_);
  Held held;
  held.reached =
      hold_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return held_now_[id] >= count; });
  held.now = held_now_[id];
  held.in_all = held_total_[id];
  return held;
}

void FaultTable::stop_holding() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  hold_cv_.notify_all();
}

} // namespace devserver
