/*
 * Tests a cache of fixed capacity: which entry is dropped when it is full, how a missing value is
 * computed, and that threads can share it. Reading an entry counts as use, so the order of get and
 * put calls decides what is evicted.
 */
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <vector>

#include "ovtessal/core/lru_cache.h"
#include "qt_printers.h"

using namespace ovtessal::utils;

TEST(LruCache, KeepsTheMostRecentlyUsed) {
  LruCache<QString, int> cache(2);
  cache.put("a", 1);
  cache.put("b", 2);
  EXPECT_EQ(cache.get("a"), 1); // "b" is now the least recently used
  cache.put("c", 3);
  EXPECT_FALSE(cache.get("b").has_value());
  EXPECT_EQ(cache.get("a"), 1);
  EXPECT_EQ(cache.get("c"), 3);
  cache.put("a", 10); // replacing does not grow the cache
  EXPECT_EQ(cache.size(), 2);
  EXPECT_EQ(cache.get("a"), 10);
}

TEST(LruCache, ComputesOnceAndNeverKeepsAFailure) {
  LruCache<QString, int> cache(4);
  int computed = 0;
  EXPECT_EQ(cache.get_or_compute("x", [&] { return ++computed; }), 1);
  // Running this function would return 2, so getting 1 shows that the kept value was used.
  EXPECT_EQ(cache.get_or_compute("x", [&] { return ++computed; }), 1);
  EXPECT_EQ(computed, 1);
  // The return type is spelled out because a lambda that only throws would be deduced as void.
  EXPECT_THROW(cache.get_or_compute("y", []() -> int { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_FALSE(cache.get("y").has_value());
}

TEST(LruCache, SharedBetweenThreads) {
  LruCache<QString, int> cache(16);
  std::atomic<int> wrong{0};
  std::vector<std::unique_ptr<QThread>> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back(QThread::create([&cache, &wrong, t] {
      for (int i = 0; i < 2000; ++i) {
        // Forty keys compete for sixteen places, so entries are evicted all the time, and the
        // offset t makes the threads overlap on neighbouring keys.
        const QString key = QString::number((i + t) % 40);
        const int value = cache.get_or_compute(key, [&] { return key.toInt(); });
        if (value != key.toInt())
          ++wrong;
      }
    }));
  for (auto &thread : threads)
    thread->start();
  for (auto &thread : threads)
    thread->wait();
  EXPECT_EQ(wrong, 0);
  EXPECT_LE(cache.size(), 16);
  for (int i = 0; i < 40; ++i) {
    // At most sixteen keys are still present, and which ones depends on timing; any that remain
    // must hold their own number.
    if (auto value = cache.get(QString::number(i))) {
      EXPECT_EQ(*value, i);
    }
  }
}
