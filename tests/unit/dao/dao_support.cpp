/*
 * Collects Qt log messages for tests by installing a message handler for the lifetime of a
 * LogCapture. The handler has no object argument, so it finds the capture through one global
 * pointer; only one capture may exist at a time.
 */
#include "dao_support.h"

#include <QMutexLocker>

namespace dao_test {

namespace {
LogCapture *active = nullptr;
}

LogCapture::LogCapture() {
  active = this;
  previous_ = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture() {
  qInstallMessageHandler(previous_);
  active = nullptr;
}

void LogCapture::handler(QtMsgType, const QMessageLogContext &, const QString &message) {
  LogCapture *capture = active;
  if (!capture)
    return;
  {
    QMutexLocker locker(&capture->mutex_);
    capture->lines_ << message;
  }
  // Called after the mutex is released, so the callback may log or call lines() itself.
  if (capture->on_message)
    capture->on_message(message);
}

QStringList LogCapture::lines() const {
  QMutexLocker locker(&mutex_);
  return lines_;
}

int LogCapture::count(const QString &fragment) const {
  int n = 0;
  for (const QString &line : lines())
    if (line.contains(fragment))
      ++n;
  return n;
}

} // namespace dao_test
