// Custom metrics sent to the server in the background: maps queued from any thread and sent one
// request each by a polling worker ("CustomMetrics") on its own thread, every
// `custom_metrics_poll_interval` seconds and when forced.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QThread;
class QTimer;

namespace ovtessal {

class CustomPollMetrics : public QObject {
  Q_OBJECT
public:
  // Sends one map; throws on failure.
  using Sender = std::function<void(const QJsonObject &metrics)>;

  // `interval_s` <= 0 reads option `custom_metrics_poll_interval`.
  explicit CustomPollMetrics(Sender sender, int interval_s = 0);
  ~CustomPollMetrics() override;

  // Starts the worker's thread; `stop` ends it (the queue is kept).
  void start();
  void stop();
  bool running() const;

  // Queues a non-empty map when option `custom_metrics` is on; drops it otherwise. Thread-safe.
  void send(const QJsonObject &metrics);
  // Sends every queued map at once, on the calling thread.
  void force_poll();
  // Maps waiting.
  int queued() const;

public Q_SLOTS:
  // End of one processed pair: "sync.action" = the handler name, "sync.time" = nanoseconds of the
  // monotonic clock since `start_ns`.
  void push_sync_event(const QString &handler, qint64 start_ns);

private:
  void poll();

  Sender sender_;
  int interval_s_;
  mutable std::mutex queue_lock_;
  std::deque<QJsonObject> queue_;
  std::mutex send_lock_;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<QThread> thread_;
  QTimer *timer_ = nullptr; // lives on the worker's thread
};

} // namespace ovtessal
