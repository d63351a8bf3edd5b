// The processor's own writes in a real engine database: the release of the pair a thread holds,
// and a handler's writes grouped in one transaction.
#include "ovtessal/core/file_info.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/dao/sqlite.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <memory>
#include <stdexcept>

using namespace ovtessal;

namespace {

// Gives each test its own database file. A pair is held by a thread when its processor field
// carries that thread's number, and is free when the field is 0; the numbers used here are
// arbitrary and no real threads run.
class ProcessorWritesTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    dao = std::make_unique<EngineDAO>(dir.filePath("otessal_0123456789abcdef0123456789abcdef.db"));
  }

  // Adds only the database row, directly under the root; no file is created on disk. Returns the
  // row id.
  qint64 local_file(const QString &name) {
    FileInfo info;
    info.path = name;
    info.filepath = dir.filePath(name);
    info.name = name;
    info.size = 3;
    info.last_modification_time = QDateTime::currentDateTimeUtc();
    return dao->insert_local_state(info, QStringLiteral("/"));
  }

  // Turns the refusal, a DatabaseError, into false. On success the pair really is held by the
  // given thread afterwards, so the call changes the state it probes.
  bool can_acquire(qint64 thread, qint64 row) {
    try {
      dao->acquire_state(thread, row);
      return true;
    } catch (const sqlite::DatabaseError &) {
      return false;
    }
  }

  // Declared before the DAO, hence destroyed after it: the database object goes first, then the
  // directory with its file.
  QTemporaryDir dir;
  std::unique_ptr<EngineDAO> dao;
};

TEST_F(ProcessorWritesTest, ReleaseFreesOnlyThePairHeldByThatThread) {
  const qint64 a = local_file("a.txt");
  const qint64 b = local_file("b.txt");
  dao->acquire_state(11, a);
  dao->acquire_state(12, b);

  dao->release_pair(12, a); // not the holder of a
  EXPECT_FALSE(can_acquire(13, a));

  dao->release_pair(11, a);
  EXPECT_EQ(dao->get_state_from_id(a)->processor, 0);
  EXPECT_EQ(dao->get_state_from_id(b)->processor, 12);
  EXPECT_TRUE(can_acquire(13, a));
  EXPECT_FALSE(can_acquire(13, b));
}

TEST_F(ProcessorWritesTest, AcquirePairHoldsAndReadsThePairOrRefusesIt) {
  const qint64 row = local_file("a.txt");
  const DocPair held = dao->acquire_pair(11, row);
  EXPECT_EQ(held.id, row);
  EXPECT_EQ(held.processor, 11);
  EXPECT_EQ(held.local_path, "a.txt");
  // Held by another thread, or gone: refused as the generic hold refuses.
  EXPECT_THROW(dao->acquire_pair(12, row), sqlite::DatabaseError);
  EXPECT_EQ(dao->get_state_from_id(row)->processor, 11);
  // The table has a single row, so this id matches nothing.
  EXPECT_THROW(dao->acquire_pair(12, row + 100), sqlite::DatabaseError);
  // The same thread again keeps its hold.
  EXPECT_EQ(dao->acquire_pair(11, row).processor, 11);
}

TEST_F(ProcessorWritesTest, GroupedWritesAreCommittedTogetherOrNotAtAll) {
  const qint64 row = local_file("a.txt");
  DocPair pair = dao->acquire_state(11, row);

  // The exception passes through grouped_writes to the caller, and both updates made before it are
  // undone in the database, including the release that a successful synchronization brings.
  EXPECT_THROW(dao->grouped_writes([&] {
    dao->update_last_transfer(row, TransferKind::Upload);
    pair.local_digest = QStringLiteral("0123456789abcdef0123456789abcdef");
    dao->synchronize_state(pair);
    throw std::runtime_error("the handler failed after its writes");
  }),
               std::runtime_error);
  DocPair stored = *dao->get_state_from_id(row);
  EXPECT_TRUE(stored.last_transfer.isEmpty());
  EXPECT_EQ(stored.pair_state, PairState::LocallyCreated);
  EXPECT_EQ(stored.processor, 11);

  // The rollback covers the database only: the in-memory pair still carries the digest set in the
  // failed attempt, so the second attempt starts from the stored row.
  pair = stored;
  bool synchronized = false;
  dao->grouped_writes([&] {
    dao->update_last_transfer(row, TransferKind::Upload);
    synchronized = dao->synchronize_state(pair);
  });
  EXPECT_TRUE(synchronized);
  stored = *dao->get_state_from_id(row);
  EXPECT_EQ(stored.last_transfer, "upload");
  EXPECT_EQ(stored.pair_state, PairState::Synchronized);
  // Synchronizing also gives up the hold, without a call to release_pair.
  EXPECT_EQ(stored.processor, 0);
}

} // namespace
