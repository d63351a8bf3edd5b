#include "ovtessal/engine/blocklist_queue.h"

#include <gtest/gtest.h>

#include <QStringList>

using namespace ovtessal;

namespace {

struct Clock {
  qint64 now = 1000;
};

QStringList drain(BlocklistQueue &queue) {
  QStringList out;
  queue.get([&](const BlocklistItem &item) { out.append(item.path); });
  return out;
}

TEST(BlocklistQueueTest, ItemsComeOutOnceAfterTheirDelay) {
  Clock clock;
  BlocklistQueue queue(30, [&] { return clock.now; });
  queue.push("/a");
  EXPECT_TRUE(drain(queue).isEmpty());
  clock.now += 30; // not strictly after yet
  EXPECT_TRUE(drain(queue).isEmpty());
  clock.now += 1;
  EXPECT_EQ(drain(queue), QStringList{"/a"});
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(drain(queue).isEmpty());
}

TEST(BlocklistQueueTest, PushReplacesAndRepushGrowsTheWait) {
  Clock clock;
  BlocklistQueue queue(10, [&] { return clock.now; });
  queue.push("/a");
  clock.now += 5;
  queue.push("/a"); // replaced: next try now + 10
  clock.now += 6;
  EXPECT_TRUE(drain(queue).isEmpty());
  clock.now += 5;
  BlocklistItem item;
  queue.get([&](const BlocklistItem &got) { item = got; });
  ASSERT_EQ(item.path, "/a");
  EXPECT_EQ(item.count, 1);

  // Repushed from inside the hand-out, with a growing wait: count 2 waits 2 x 10 seconds.
  queue.repush(item);
  clock.now += 20;
  EXPECT_TRUE(drain(queue).isEmpty());
  clock.now += 1;
  queue.get([&](const BlocklistItem &got) {
    item = got;
    queue.repush(got, false); // a visitor may repush without deadlock; waits the plain delay
  });
  EXPECT_EQ(item.count, 2);
  EXPECT_FALSE(queue.empty());
  clock.now += 11;
  EXPECT_EQ(drain(queue), QStringList{"/a"});
}

} // namespace
