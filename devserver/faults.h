// Faults the test controls inject into the next matching requests (an error status, a delay, a
// cut connection, a hold until the test releases it), and the fault of the request a thread is
// serving.
#pragma once

#include "devserver/json.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace devserver {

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

  // The fault a test control body asks for (without id); a bad request when it makes no sense.
  static Fault from_json(const Json &body);
  Json json() const;
};

// The fault that applies to the request this thread is serving; null when none does.
const Fault *current_fault();
void set_current_fault(std::optional<Fault> fault);

// The injected faults in the order they were added, and the requests their holds keep waiting.
class FaultTable {
public:
  // Adds the fault under a new id; the fault as stored.
  Fault add(Fault fault);
  Json list();
  // Removes every fault and lets every held request go.
  void clear();
  // The first fault matching the request, counted as used once (it is gone when used up).
  std::optional<Fault> take(const std::string &method, const std::string &path);

  // Waits while the fault holds the request this thread serves.
  void wait_for_release(const Fault &fault);
  // Releases the requests the fault holds, and those it would hold later.
  void release(int64_t id);
  struct Held {
    bool reached = false;
    int now = 0;
    int in_all = 0;
  };
  // Waits up to `timeout_ms` until the fault holds at least `count` requests at once.
  Held wait_held(int64_t id, int count, int64_t timeout_ms);
  // Lets every held request go and holds none from now on (the server stops).
  void stop_holding();

private:
  std::mutex mutex_;
  std::vector<Fault> faults_;
  int64_t next_id_ = 1;
  // The ids released by the tests, and how many requests each fault holds right now.
  std::condition_variable hold_cv_;
  std::set<int64_t> released_;
  std::unordered_map<int64_t, int> held_now_;
  std::unordered_map<int64_t, int> held_total_;
  bool stopping_ = false;
};

} // namespace devserver
