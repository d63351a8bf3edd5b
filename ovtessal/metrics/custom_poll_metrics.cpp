#include "ovtessal/metrics/custom_poll_metrics.h"

#include "ovtessal/core/activity.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/options.h"

#include <QLoggingCategory>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.metrics.custom_poll_metrics")

int interval_of(int given) {
  if (given > 0) {
    return given;
  }
  const qint64 option = Options::get_int("custom_metrics_poll_interval");
  return option > 0 ? int(option) : 900;
}
} // namespace

CustomPollMetrics::CustomPollMetrics(Sender sender, int interval_s)
    : PollWorker(interval_of(interval_s), QStringLiteral("CustomMetrics")), sender_(std::move(sender)) {}

CustomPollMetrics::~CustomPollMetrics() {
  end_thread();
}

void CustomPollMetrics::send(const QJsonObject &metrics) {
  if (metrics.isEmpty() || !Options::custom_metrics()) {
    return;
  }
  std::lock_guard g(queue_lock_);
  queue_.push_back(metrics);
}

void CustomPollMetrics::push_sync_event(const QString &handler, qint64 start_ns) {
  if (!Options::custom_metrics()) {
    return;
  }
  QJsonObject metrics;
  metrics["sync.action"] = handler;
  metrics["sync.time"] = double(monotonic_ns() - start_ns);
  send(metrics);
}

int CustomPollMetrics::queued() const {
  std::lock_guard g(queue_lock_);
  return int(queue_.size());
}

void CustomPollMetrics::force_poll() {
  send_queued(false);
}

bool CustomPollMetrics::_poll() {
  send_queued(true);
  return true;
}

void CustomPollMetrics::send_queued(bool on_worker) {
  std::lock_guard sending(send_lock_);
  for (;;) {
    if (on_worker) {
      // Stopping the worker interrupts its sending at once.
      _interact();
    }
    QJsonObject metrics;
    {
      std::lock_guard g(queue_lock_);
      if (queue_.empty()) {
        return;
      }
      metrics = queue_.front();
      queue_.pop_front();
    }
    try {
      sender_(metrics);
    } catch (const ThreadInterrupt &) {
      // Told to stop: not a failed send. The map goes back to the head of the queue, so that
      // the sending forced when the engine stops, or the next poll, still sends it.
      std::lock_guard g(queue_lock_);
      queue_.push_front(metrics);
      throw;
    } catch (const std::exception &error) {
      // Only this map is lost.
      qCWarning(lc).noquote() << "Could not send metrics:" << error.what();
    }
  }
}

} // namespace ovtessal
