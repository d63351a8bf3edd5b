#include "ovtessal/metrics/custom_poll_metrics.h"

#include "ovtessal/client/transfer_action.h"
#include "ovtessal/options.h"

#include <QLoggingCategory>
#include <QThread>
#include <QTimer>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.metrics.custom_poll_metrics")
}

CustomPollMetrics::CustomPollMetrics(Sender sender, int interval_s)
    : sender_(std::move(sender)),
      interval_s_(interval_s > 0 ? interval_s : int(Options::get_int("custom_metrics_poll_interval"))) {
  if (interval_s_ <= 0) {
    interval_s_ = 900;
  }
}

CustomPollMetrics::~CustomPollMetrics() {
  stop();
}

void CustomPollMetrics::start() {
  if (thread_) {
    return;
  }
  stopping_ = false;
  thread_ = std::make_unique<QThread>();
  thread_->setObjectName(QStringLiteral("CustomMetrics"));
  // The timer lives on the worker's thread and is deleted there when the thread ends.
  auto *timer = new QTimer();
  timer->setInterval(interval_s_ * 1000);
  timer->moveToThread(thread_.get());
  timer_ = timer;
  connect(thread_.get(), &QThread::started, timer, qOverload<>(&QTimer::start));
  connect(
      timer, &QTimer::timeout, timer, [this] { poll(); }, Qt::DirectConnection);
  connect(thread_.get(), &QThread::finished, timer, &QObject::deleteLater);
  thread_->start();
}

void CustomPollMetrics::stop() {
  if (!thread_) {
    return;
  }
  stopping_ = true;
  thread_->quit();
  thread_->wait();
  thread_.reset();
  timer_ = nullptr;
}

bool CustomPollMetrics::running() const {
  return thread_ && thread_->isRunning();
}

void CustomPollMetrics::send(const QJsonObject &metrics) {
  if (metrics.isEmpty() || !Options::get_bool("custom_metrics")) {
    return;
  }
  std::lock_guard g(queue_lock_);
  queue_.push_back(metrics);
}

void CustomPollMetrics::push_sync_event(const QString &handler, qint64 start_ns) {
  if (!Options::get_bool("custom_metrics")) {
    return;
  }
  QJsonObject metrics;
  metrics["sync.action"] = handler;
  metrics["sync.time"] = double(TransferAction::monotonic_ns() - start_ns);
  send(metrics);
}

int CustomPollMetrics::queued() const {
  std::lock_guard g(queue_lock_);
  return int(queue_.size());
}

void CustomPollMetrics::force_poll() {
  poll();
}

void CustomPollMetrics::poll() {
  std::lock_guard sending(send_lock_);
  const bool on_worker = thread_ && QThread::currentThread() == thread_.get();
  for (;;) {
    // Stopping the worker interrupts its own sending at once.
    if (on_worker && stopping_) {
      break;
    }
    QJsonObject metrics;
    {
      std::lock_guard g(queue_lock_);
      if (queue_.empty()) {
        break;
      }
      metrics = queue_.front();
      queue_.pop_front();
    }
    try {
      sender_(metrics);
    } catch (const std::exception &error) {
      // Only this map is lost.
      qCWarning(lc).noquote() << "Could not send metrics:" << error.what();
    }
  }
}

} // namespace ovtessal
