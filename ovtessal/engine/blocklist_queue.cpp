/*
 * Keeps paths waiting until a point on a monotonic clock, with one map entry per path. push() sets
 * the first wait; get() takes out the entries whose time has passed and hands them to a visitor,
 * which can give an item back through repush(). The mutex guards the map and is also held while
 * the clock is read.
 */
#include "ovtessal/engine/blocklist_queue.h"

#include <QElapsedTimer>
#include <QList>
#include <QLoggingCategory>
#include <QMutexLocker>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.engine.blocklist_queue")

qint64 monotonic_seconds() {
  static QElapsedTimer timer = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  // Offset so that a first next-try time is never 0.
  return timer.elapsed() / 1000 + 1;
}
} // namespace

QString BlocklistItem::to_text() const {
  return QString("BlocklistItem<name=%1, count=%2>").arg(path).arg(count);
}

BlocklistQueue::BlocklistQueue(qint64 delay, Clock clock)
    : delay_(delay), clock_(clock ? std::move(clock) : Clock(monotonic_seconds)) {}

void BlocklistQueue::push(const QString &path) {
  QMutexLocker locker(&mutex_);
  BlocklistItem item{path, delay_, clock_() + delay_, 1};
  qCDebug(lc).noquote() << QString("Adding %1 for %2 sec").arg(item.to_text()).arg(delay_);
  items_.insert(path, item);
}

void BlocklistQueue::repush(BlocklistItem item, bool increase_wait) {
  QMutexLocker locker(&mutex_);
  item.count += 1;
  // With an interval of 30, the first repush raises count to 2 and waits 60 seconds, the next one
  // 90.
  item.next_try = clock_() + (increase_wait ? item.count * item.interval : delay_);
  qCDebug(lc).noquote() << QString("Repushing %1").arg(item.to_text());
  items_.insert(item.path, item);
}

void BlocklistQueue::get(const std::function<void(const BlocklistItem &)> &visit) {
  QMutexLocker locker(&mutex_);
  const qint64 now = clock_();
  // Ready items leave the map before the first visit, so a repush by the visitor cannot disturb
  // this iteration.
  QList<BlocklistItem> ready;
  for (auto it = items_.begin(); it != items_.end();) {
    if (it->next_try < now) {
      ready.append(*it);
      it = items_.erase(it);
    } else {
      ++it;
    }
  }
  for (const BlocklistItem &item : ready) {
    qCDebug(lc).noquote() << "Releasing" << item.to_text();
    visit(item);
  }
}

bool BlocklistQueue::empty() const {
  QMutexLocker locker(&mutex_);
  return items_.isEmpty();
}

} // namespace ovtessal
