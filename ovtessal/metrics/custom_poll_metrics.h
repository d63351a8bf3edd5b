// Custom metrics sent to the server in the background: maps queued from any thread and sent one
// request each by a polling worker ("CustomMetrics") on its own thread, every
// `custom_metrics_poll_interval` seconds and when forced.
#pragma once

#include "ovtessal/core/workers.h"

#include <QJsonObject>
#include <QString>

#include <deque>
#include <functional>
#include <mutex>

namespace ovtessal {

class CustomPollMetrics : public PollWorker {
  Q_OBJECT
public:
  // Sends one map; throws on failure.
  using Sender = std::function<void(const QJsonObject &metrics)>;

  // `interval_s` <= 0 reads option `custom_metrics_poll_interval`.
  explicit CustomPollMetrics(Sender sender, int interval_s = 0);
  ~CustomPollMetrics() override;

  // Queues a non-empty map when option `custom_metrics` is on; drops it otherwise. Thread-safe.
  void send(const QJsonObject &metrics);
  // Maps waiting.
  int queued() const;

public Q_SLOTS:
  // Sends every queued map at once, on the calling thread (the engine calls it when it stops).
  void force_poll();
  // End of one processed pair: "sync.action" = the handler name, "sync.time" = nanoseconds of the
  // monotonic clock since `start_ns`.
  void push_sync_event(const QString &handler, qint64 start_ns);

protected:
  bool _poll() override;

private:
  void send_queued(bool on_worker);

  Sender sender_;
  mutable std::mutex queue_lock_;
  std::deque<QJsonObject> queue_;
  std::mutex send_lock_;
};

} // namespace ovtessal
