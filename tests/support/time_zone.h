// Sets the process time zone for the lifetime of the object (POSIX TZ texts need no tz data).
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace ovtessal::test {

class TimeZone {
public:
  explicit TimeZone(const char *tz) {
    const char *old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) {
      old_ = old;
    }
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  TimeZone(const TimeZone &) = delete;
  TimeZone &operator=(const TimeZone &) = delete;

private:
  bool had_ = false;
  std::string old_;
};

} // namespace ovtessal::test
