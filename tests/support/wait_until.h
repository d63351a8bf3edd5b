// Waiting on a condition in tests: polls it, and meanwhile delivers the calling thread's queued
// signals and events (engines and watchers talk to the main thread through queued connections).
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <functional>

namespace ovtessal::test_support {

inline bool wait_until(const std::function<bool()> &condition, int timeout_ms = 90000) {
  QDeadlineTimer deadline(timeout_ms);
  while (!condition()) {
    if (deadline.hasExpired())
      return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(20);
  }
  return true;
}

} // namespace ovtessal::test_support
