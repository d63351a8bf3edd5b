#include "ovtessal/core/error_capture.h"

#include <mutex>

namespace ovtessal {
namespace {
std::mutex &capture_lock() {
  static std::mutex lock;
  return lock;
}
ErrorCapture &registered() {
  static ErrorCapture capture;
  return capture;
}
} // namespace

void set_error_capture(ErrorCapture capture) {
  std::lock_guard guard(capture_lock());
  registered() = std::move(capture);
}

void capture_error(const std::exception &error, std::source_location where) {
  ErrorCapture capture;
  {
    std::lock_guard guard(capture_lock());
    capture = registered();
  }
  if (!capture)
    return;
  try {
    capture(error, where);
  } catch (...) {
    // Reporting an error must never raise another one in the code that caught the first.
  }
}

} // namespace ovtessal
