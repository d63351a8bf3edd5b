/*
 * Delivers statuses to the OS integration from one low-priority thread, so that callers of push do
 * not wait for the delivery. order_ holds the waiting paths in arrival order and waiting_ the
 * latest pair of each; one mutex guards both together with the flags. push fills them, run drains
 * them one at a time, and flush waits for the drain.
 */
#include "ovtessal/osi/sync_status_queue.h"

#include "ovtessal/osi/os_integration.h"

#include <QLoggingCategory>
#include <QThread>

#include <exception>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.osi")
} // namespace

SyncStatusQueue::SyncStatusQueue(AbstractOSIntegration &osi) : osi_(osi) {}

SyncStatusQueue::~SyncStatusQueue() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    waiting_.clear();
    order_.clear();
  }
  // run wakes and leaves its loop; the wait below keeps the members alive until a send in progress
  // has ended.
  wake_.notify_all();
  if (thread_)
    thread_->wait();
}

void SyncStatusQueue::push(const DocPair &pair, const QString &path) {
  bool wake = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
      return;
    // The sender waits only on an empty queue: it is woken by the first status alone.
    wake = order_.isEmpty();
    // A path already queued keeps its place: pushing a, b, a sends a with its newest pair, then b.
    auto found = waiting_.find(path);
    if (found != waiting_.end()) {
      *found = pair;
    } else {
      waiting_.insert(path, pair);
      order_.append(path);
    }
    if (!thread_) {
      thread_.reset(QThread::create([this] { run(); }));
      thread_->setObjectName(QStringLiteral("SyncStatusQueue"));
      thread_->start(QThread::LowPriority);
    }
  }
  if (wake)
    wake_.notify_one();
}

void SyncStatusQueue::flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return stopping_ || (order_.isEmpty() && !sending_); });
}

int SyncStatusQueue::pending() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(order_.size());
}

void SyncStatusQueue::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !order_.isEmpty(); });
    if (stopping_)
      break;
    const QString path = order_.takeFirst();
    const DocPair pair = waiting_.take(path);
    sending_ = true;
    // Sent unlocked, so push can go on during a slow send; sending_ keeps flush from taking an
    // empty order_ for finished work.
    lock.unlock();
    try {
      osi_.send_sync_status(pair, path);
    } catch (const std::exception &error) {
      qCWarning(lc).noquote() << QString("Error while setting the status to %1: %2").arg(path, error.what());
    }
    lock.lock();
    sending_ = false;
    if (order_.isEmpty())
      idle_.notify_all();
  }
  idle_.notify_all();
}

} // namespace ovtessal
