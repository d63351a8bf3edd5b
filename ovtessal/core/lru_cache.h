// A bounded, thread-safe least-recently-used cache for the results of pure helpers.
#pragma once

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <functional>
#include <list>
#include <optional>
#include <utility>

namespace ovtessal::utils {

// The list keeps entries from most to least recently used, and the hash maps each key to its list
// node, so lookup, promotion and eviction need no scan. Both containers change together under the
// mutex.
template <typename Key, typename Value> class LruCache {
public:
  explicit LruCache(int capacity) : capacity_(capacity) {}

  std::optional<Value> get(const Key &key) {
    QMutexLocker lock(&mutex_);
    auto found = index_.find(key);
    if (found == index_.end())
      return std::nullopt;
    // Splicing relinks the node without copying it, so the iterator held in the hash stays valid.
    order_.splice(order_.begin(), order_, found.value());
    return found.value()->second;
  }

  void put(const Key &key, const Value &value) {
    QMutexLocker lock(&mutex_);
    auto found = index_.find(key);
    if (found != index_.end()) {
      found.value()->second = value;
      order_.splice(order_.begin(), order_, found.value());
      return;
    }
    order_.emplace_front(key, value);
    index_.insert(key, order_.begin());
    if (static_cast<int>(order_.size()) > capacity_) {
      // The key has to be read from the last node before that node is destroyed.
      index_.remove(order_.back().first);
      order_.pop_back();
    }
  }

  // The cached value, or the computed one (stored unless computing raised).
  Value get_or_compute(const Key &key, const std::function<Value()> &compute) {
    if (auto value = get(key))
      return *value;
    // The lock is not held while computing, so other callers are not blocked, but two threads
    // missing the same key may both compute it; the later put wins.
    Value value = compute();
    put(key, value);
    return value;
  }

  void clear() {
    QMutexLocker lock(&mutex_);
    index_.clear();
    order_.clear();
  }

  int size() {
    QMutexLocker lock(&mutex_);
    return static_cast<int>(order_.size());
  }

private:
  const int capacity_;
  QMutex mutex_;
  std::list<std::pair<Key, Value>> order_;
  QHash<Key, typename std::list<std::pair<Key, Value>>::iterator> index_;
};

} // namespace ovtessal::utils
