// A time-based retry list keyed by path: an item comes out again once its delay has passed, and
// each retry can lengthen the delay. Direct Edit keeps its failed uploads there.
#pragma once

#include <QMap>
#include <QMutex>
#include <QString>

#include <functional>

namespace ovtessal {

struct BlocklistItem {
  QString path;
  qint64 interval = 30; // seconds
  qint64 next_try = 0;  // seconds of a monotonic clock
  int count = 1;

  QString to_text() const;
};

class BlocklistQueue {
public:
  // The clock is monotonic seconds; tests may give their own.
  using Clock = std::function<qint64()>;

  explicit BlocklistQueue(qint64 delay = 30, Clock clock = {});

  void push(const QString &path);
  void repush(BlocklistItem item, bool increase_wait = true);
  // Hands out, one by one, every item whose next try has passed, removing it. The mutex is held
  // for the whole hand-out.
  void get(const std::function<void(const BlocklistItem &)> &visit);
  bool empty() const;
  qint64 delay() const { return delay_; }

private:
  qint64 delay_;
  Clock clock_;
  QMap<QString, BlocklistItem> items_;
  // Recursive: a visitor of `get` may repush.
  mutable QRecursiveMutex mutex_;
};

} // namespace ovtessal
