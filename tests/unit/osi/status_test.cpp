// The status of a file for the file managers, and its queue towards the OS integration.
#include "ovtessal/osi/file_status.h"
#include "ovtessal/osi/os_integration.h"
#include "ovtessal/osi/sync_status_queue.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace ovtessal {
namespace {

// Covers the two halves of a file's status: how it is worked out from pair and permissions, and
// how the queue passes it on. SyncStatusQueue sends on a thread other than the pusher's, and
// HoldingIntegration stops that thread inside a send so that further pushes pile up. The order is
// therefore push, wait_entered(), more pushes, release() and flush(), after which the sent list
// can be read.
DocPair make_pair(LocalState local, PairState state, int errors = 0, qint64 processor = 0) {
  DocPair pair;
  pair.local_state = local;
  pair.pair_state = state;
  pair.error_count = errors;
  pair.processor = processor;
  return pair;
}

TEST(FileStatus, PairAndPermissionsGiveTheStatus) {
  QTemporaryDir tmp;
  const QString file = tmp.filePath("f.txt");
  QFile(file).open(QIODevice::WriteOnly);
  const QString read_only = tmp.filePath("ro.txt");
  QFile(read_only).open(QIODevice::WriteOnly);
  // Read bits for everyone and no write bit: this is what makes the status Locked, with or without
  // a pair.
  QFile::setPermissions(read_only, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);

  struct Case {
    const char *what;
    std::optional<DocPair> pair;
    QString path;
    FileStatus expected;
  };
  // Several cases meet two conditions and so fix their order: two errors outweigh a conflict, and
  // missing write bits outweigh a synchronized pair. The two locally modified pairs differ only in
  // the processor: 7 gives Syncing, 0 gives Unsynced.
  const Case cases[] = {
      {"synchronized", make_pair(LocalState::Synchronized, PairState::Synchronized), file,
       FileStatus::Synced},
      {"write bits cleared", make_pair(LocalState::Synchronized, PairState::Synchronized), read_only,
       FileStatus::Locked},
      {"no pair, read-only", std::nullopt, read_only, FileStatus::Locked},
      {"errors before the conflict", make_pair(LocalState::Modified, PairState::Conflicted, 2), file,
       FileStatus::Error},
      {"conflicted", make_pair(LocalState::Modified, PairState::Conflicted), file, FileStatus::Conflicted},
      {"unsynchronized", make_pair(LocalState::Unsynchronized, PairState::Unsynchronized), file,
       FileStatus::Unsynced},
      {"held by a processor", make_pair(LocalState::Modified, PairState::LocallyModified, 0, 7), file,
       FileStatus::Syncing},
      {"waiting", make_pair(LocalState::Modified, PairState::LocallyModified), file, FileStatus::Unsynced},
      {"no pair", std::nullopt, file, FileStatus::Unsynced},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The function takes a pointer, so an absent pair is passed as null.
    const std::optional<QJsonObject> status = get_formatted_status(c.pair ? &*c.pair : nullptr, c.path);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->value("value").toString(), QString::number(static_cast<int>(c.expected)));
    EXPECT_EQ(status->value("path").toString(), c.path);
  }
  // With neither a pair nor a file there is no status at all, whereas an existing file without a
  // pair is Unsynced.
  EXPECT_FALSE(get_formatted_status(nullptr, tmp.filePath("missing")));
  EXPECT_EQ(emblem_name(FileStatus::Conflicted), "emblem-orvane_conflicted");
}

// Holds every status until released, and fails on a path named "fail".
class HoldingIntegration : public MemoryOSIntegration {
public:
  void send_sync_status(const DocPair &pair, const QString &path) override {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    entered_cv.notify_all();
    // Waiting gives up the mutex, so wait_entered() and release() can take it meanwhile. Once
    // released, the flag stays true and later sends pass straight through.
    release_cv.wait(lock, [this] { return released; });
    lock.unlock();
    if (path == "fail")
      throw std::runtime_error("refused");
    MemoryOSIntegration::send_sync_status(pair, path);
  }
  void wait_entered() {
    std::unique_lock<std::mutex> lock(mutex);
    // The flag covers a send that began before this wait; a bare notification would have been
    // missed.
    entered_cv.wait(lock, [this] { return entered; });
  }
  void release() {
    const std::lock_guard<std::mutex> lock(mutex);
    released = true;
    release_cv.notify_all();
  }
  std::mutex mutex;
  std::condition_variable entered_cv, release_cv;
  bool entered = false, released = false;
};

TEST(SyncStatusQueue, WaitingStatusesCoalescePerPathInTheirOrder) {
  HoldingIntegration osi;
  SyncStatusQueue queue(osi);
  // Processor 1 marks this first status, so it can be told from the later one for the same path.
  queue.push(make_pair(LocalState::Modified, PairState::LocallyModified, 0, 1), "/a");
  osi.wait_entered(); // "/a" is being sent: what follows waits
  for (int errors = 1; errors <= 3; ++errors)
    queue.push(make_pair(LocalState::Modified, PairState::LocallyModified, errors), "/b");
  queue.push(make_pair(LocalState::Modified, PairState::LocallyModified), "fail");
  queue.push(make_pair(LocalState::Synchronized, PairState::Synchronized), "/a");
  // Pending are "/b", whose three pushes became one, "fail" and the second "/a". The first "/a" is
  // already being sent, so it is neither counted nor replaced.
  EXPECT_EQ(queue.pending(), 3);
  osi.release();
  queue.flush();

  const auto sent = osi.item_statuses();
  ASSERT_EQ(sent.size(), 3); // the failing one is logged and the next still sent
  EXPECT_EQ(sent[0].first, "/a");
  EXPECT_EQ(sent[0].second.processor, 1);
  EXPECT_EQ(sent[1].first, "/b");
  // The last of the three pushes wins.
  EXPECT_EQ(sent[1].second.error_count, 3);
  EXPECT_EQ(sent[2].first, "/a");
  EXPECT_EQ(sent[2].second.pair_state, PairState::Synchronized);
}

} // namespace
} // namespace ovtessal
