/*
 * Holds the library's settings in one State object that the static methods of Settings reach
 * through state(). One mutex guards the retry set, the retry count and the back-off; getters
 * return copies taken under it, so two calls in a row may see settings changed in between. The
 * check flag is a separate atomic, and relaxed order is enough as it publishes no other data.
 */
#include "orvane/settings.h"

#include <atomic>
#include <mutex>

namespace orvane {
namespace {

struct State {
  std::mutex lock;
  std::set<int> retry_statuses{429, 502, 503, 504};
  int max_retries = 3;
  double backoff = 0.5;
  // Read before every named operation: no lock.
  std::atomic<bool> check_params{false};
};

State &state() {
  // Built at the first call, which C++ makes thread-safe, so other static initializers may already
  // use it.
  static State s;
  return s;
}

} // namespace

std::set<int> Settings::retry_statuses() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().retry_statuses;
}

void Settings::set_retry_statuses(const std::set<int> &statuses) {
  std::lock_guard<std::mutex> g(state().lock);
  state().retry_statuses = statuses;
}

bool Settings::is_retried(int status) {
  std::lock_guard<std::mutex> g(state().lock);
  return state().retry_statuses.count(status) > 0;
}

void Settings::discard_retry_status(int status) {
  std::lock_guard<std::mutex> g(state().lock);
  state().retry_statuses.erase(status);
}

int Settings::max_retries() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().max_retries;
}

void Settings::set_max_retries(int count) {
  std::lock_guard<std::mutex> g(state().lock);
  state().max_retries = count < 0 ? 0 : count;
}

double Settings::backoff_factor() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().backoff;
}

void Settings::set_backoff_factor(double seconds) {
  std::lock_guard<std::mutex> g(state().lock);
  state().backoff = seconds < 0 ? 0 : seconds;
}

bool Settings::check_params() {
  return state().check_params.load(std::memory_order_relaxed);
}

void Settings::set_check_params(bool on) {
  state().check_params.store(on, std::memory_order_relaxed);
}

} // namespace orvane
