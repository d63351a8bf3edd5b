// The queue manager against a real engine database: routing of pair states to the four queues,
// the processors it starts and their getters, error delays and give-up, suspend and resume.
#include "ovtessal/core/file_info.h"
#include "ovtessal/core/workers.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/engine/queue_manager.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutex>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <memory>
#include <tuple>
#include <vector>

using namespace ovtessal;

namespace {

const QString ENGINE_UID = QStringLiteral("0123456789abcdef0123456789abcdef");

// Drains its getter and records what it got.
class DrainingProcessor : public Worker {
public:
  DrainingProcessor(QueueGetter getter, const QString &role, QMutex *mutex, QList<qint64> *seen)
      : Worker(role), getter_(std::move(getter)), mutex_(mutex), seen_(seen) {}

protected:
  // The getter returning nothing ends the loop, and with it the work of this processor. The mutex
  // is taken after the getter has returned, so processors wait for each other only while they
  // record an id.
  void _execute() override {
    while (auto item = getter_()) {
      QMutexLocker locker(mutex_);
      seen_->append(item->id);
    }
  }

private:
  QueueGetter getter_;
  QMutex *mutex_;
  QList<qint64> *seen_;
};

// Replaces the engine the manager talks to: it hands out draining processors and records the
// requested roles and the cancelled pairs. It always reports itself as running, so a pause seen in
// these tests comes from the manager.
class FakeEngine : public QueueEngine {
public:
  std::shared_ptr<Worker> create_processor(QueueGetter getter, const QString &role) override {
    auto worker = std::make_shared<DrainingProcessor>(std::move(getter), role, &mutex, &seen);
    // The worker is only wired to its thread here and the thread is not started; run follows once
    // something else starts it.
    QObject::connect(worker->worker_thread(), &QThread::started, worker.get(), &Worker::run);
    roles.append(role);
    workers.push_back(worker);
    return worker;
  }
  void cancel_action_on(qint64 pair_id) override { cancelled.append(pair_id); }
  bool is_paused() const override { return false; }
  bool is_stopped() const override { return false; }

  // Processors hold raw pointers to this object's mutex and list, so they are told to stop before
  // those members are destroyed.
  ~FakeEngine() override {
    for (auto &worker : workers)
      worker->stop();
  }

  // Copies the list under the lock, because processors may still be appending to it from their own
  // threads.
  QList<qint64> seen_ids() {
    QMutexLocker locker(&mutex);
    return seen;
  }

  QMutex mutex;
  QList<qint64> seen;
  QStringList roles;
  QList<qint64> cancelled;
  // Declared last and therefore destroyed first, ahead of the mutex and the list its workers point
  // to.
  std::vector<std::shared_ptr<Worker>> workers;
};

// Records the emissions of one signal (the first argument, when there is one).
struct Spy {
  // Deduces the argument types from the signal itself. The first argument has to convert to
  // qint64, and a signal without arguments is recorded as 0, so count() works for both.
  template <typename Sender, typename... Args> Spy(Sender *sender, void (Sender::*signal)(Args...)) {
    // With the context object as receiver, an emission from another thread is queued to the thread
    // that made the spy. The list then needs no lock, but such emissions are counted only once
    // events are processed. Destroying the context ends the connection.
    QObject::connect(sender, signal, &context, [this](auto... args) {
      // Has to be decided at compile time: std::get<0> on an empty tuple would not compile.
      if constexpr (sizeof...(args) > 0)
        values.append(static_cast<qint64>(std::get<0>(std::make_tuple(args...))));
      else
        values.append(0);
    });
  }
  int count() const { return static_cast<int>(values.size()); }
  QObject context;
  QList<qint64> values;
};

// Polls the condition while running the event loop, which timers and queued signals need in order
// to be delivered. Returns false when the time is up with the condition still unmet.
bool wait_for(const std::function<bool()> &condition, int timeout_ms = 20000) {
  QDeadlineTimer deadline(timeout_ms);
  while (!condition()) {
    if (deadline.hasExpired())
      return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // processEvents returns at once when nothing is pending; the sleep keeps the loop from
    // spinning.
    QThread::msleep(5);
  }
  return true;
}

class QueueManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    dao = std::make_unique<EngineDAO>(dir.filePath("otessal_" + ENGINE_UID + ".db"));
  }

  // Inserts a pair as a local scan result, without touching the disk. The parent is what precedes
  // the last slash: "folder/child.txt" goes under "folder", while "a.txt", which has no slash,
  // goes under "/". The parent row should be inserted first.
  qint64 local_pair(const QString &path, bool folder) {
    FileInfo info;
    info.path = path;
    info.filepath = dir.filePath(path);
    info.name = path.section('/', -1);
    info.folderish = folder;
    info.size = folder ? 0 : 3;
    info.last_modification_time = QDateTime::currentDateTimeUtc();
    const int slash = path.lastIndexOf('/');
    return dao->insert_local_state(info, slash <= 0 ? QStringLiteral("/") : path.left(slash));
  }

  QTemporaryDir dir;
  std::unique_ptr<EngineDAO> dao;
  // Managers are local to the tests and keep a pointer to this engine, so they are gone before it
  // is destroyed.
  FakeEngine engine;
};

TEST_F(QueueManagerTest, StatesAreRoutedToTheirQueue) {
  // Without a database the manager works on its queues alone, so ids need no matching rows.
  QueueManager manager(&engine, nullptr);
  struct Case {
    PairState state;
    bool folder;
    // Cast to QueueKind below. In these cases 0 and 2 receive the folders, 1 and 3 the files.
    int queue; // -1: not queued
  } cases[] = {
      {PairState::LocallyCreated, true, 0},    {PairState::LocallyModified, false, 1},
      {PairState::DirectTransfer, false, 1},   {PairState::RemotelyCreated, true, 2},
      {PairState::RemotelyModified, false, 3}, {PairState::ParentRemotelyDeleted, false, 3},
      {PairState::Synchronized, false, -1},    {PairState::Unsynchronized, false, -1},
      {PairState::Conflicted, false, -1},      {PairState::Unknown, true, -1},
      {PairState::Deleted, false, -1},         {PairState::UnknownDeleted, false, -1},
      {PairState::DeletedUnknown, false, -1},  {PairState::None, false, -1},
  };
  qint64 id = 1;
  for (const Case &c : cases) {
    // All four sizes are compared before and after each push, so a pair that lands in a wrong
    // queue, or in two, is noticed.
    int before[4];
    for (int q = 0; q < 4; ++q)
      before[q] = manager.queue_size(static_cast<QueueManager::QueueKind>(q));
    manager.push_ref(id++, c.folder, c.state);
    for (int q = 0; q < 4; ++q) {
      const int grown = manager.queue_size(static_cast<QueueManager::QueueKind>(q)) - before[q];
      EXPECT_EQ(grown, q == c.queue ? 1 : 0) << to_text(c.state).data() << " queue " << q;
    }
  }
  // Six of the fourteen cases name a queue; the two in the remote file queue are RemotelyModified
  // and ParentRemotelyDeleted.
  EXPECT_EQ(manager.get_overall_size(), 6);
  EXPECT_EQ(manager.get_metrics()["total_queue"].toInt(), 6);
  EXPECT_EQ(manager.get_metrics()["remote_file_queue"].toInt(), 2);
}

TEST_F(QueueManagerTest, DeletedFilesQuitTheirProcessorFirst) {
  QueueManager manager(&engine, nullptr);
  manager.push_ref(7, false, PairState::LocallyDeleted);
  manager.push_ref(8, true, PairState::RemotelyDeleted); // a folder: no cancel
  manager.push_ref(9, false, PairState::RemotelyDeleted);
  manager.push_ref(10, false, PairState::LocallyModified);
  // A deletion on either side cancels the running action on a file. The folder 8 and the mere
  // modification 10 leave the engine alone.
  EXPECT_EQ(engine.cancelled, (QList<qint64>{7, 9}));
}

TEST_F(QueueManagerTest, GenericPoolSize) {
  QueueManager manager(&engine, nullptr);
  for (auto [count, expected] :
       std::vector<std::pair<int, int>>{{12, 10}, {10, 8}, {3, 1}, {2, 0}, {1, 0}, {0, 0}}) {
    // Two of the allowed processors are set aside, and the result never drops below zero: 12 gives
    // 10, 3 gives 1, and 1 gives 0 rather than -1.
    manager.set_max_processors(count);
    EXPECT_EQ(manager.max_generic_processors(), expected) << count;
  }
}

TEST_F(QueueManagerTest, ErrorDelaysGrowThenGiveUp) {
  QueueManager manager(&engine, dao.get());
  ASSERT_EQ(manager.get_error_threshold(), 3);
  const qint64 id = local_pair("a.txt", false);
  DocPair pair = *dao->get_state_from_id(id);
  Spy errors(&manager, &QueueManager::newError);
  Spy give_ups(&manager, &QueueManager::newErrorGiveUp);

  for (int count = 1; count <= 3; ++count) {
    // Raises the count in the row and in the pair object alike, so the push below sees the new
    // count without reading the pair again.
    dao->increase_error(pair, "SERVER_ERROR");
    // The clock is read before and after the push, because a second may pass in between. With a
    // count of 2 the next try must lie from 120 seconds after the first reading to 120 seconds
    // after the second.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    manager.push_error(pair);
    const auto next = manager.error_next_try(id);
    ASSERT_TRUE(next.has_value());
    // A pair already waiting takes the later next try: the delay of its new error count.
    EXPECT_GE(*next, before + 60 * count);
    EXPECT_LE(*next, QDateTime::currentSecsSinceEpoch() + 60 * count);
  }
  // The three pushes concern one pair that stayed in the error map, so only the first one is
  // announced as a new error.
  EXPECT_EQ(errors.count(), 1);
  // A short postponement meanwhile does not cut the wait short.
  const qint64 waiting = *manager.error_next_try(id);
  // Three seconds from now is earlier than the 180 seconds already set by the third error, and the
  // later time wins.
  manager.push_error(pair, QStringLiteral("Pair in use"), 3);
  EXPECT_EQ(*manager.error_next_try(id), waiting);
  EXPECT_EQ(errors.count(), 1);

  // Next-try times of fresh entries: 60 s times the count.
  QueueManager other(&engine, nullptr);
  // Ids 101 to 103 are unknown to this manager, so each delay is computed from the error count
  // alone, with no earlier time to compare against.
  for (int count = 1; count <= 3; ++count) {
    DocPair fresh = pair;
    fresh.id = 100 + count;
    fresh.error_count = count;
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    other.push_error(fresh);
    const qint64 next = *other.error_next_try(fresh.id);
    EXPECT_GE(next, before + 60 * count);
    EXPECT_LE(next, QDateTime::currentSecsSinceEpoch() + 60 * count);
  }

  dao->increase_error(pair, "SERVER_ERROR");
  ASSERT_EQ(pair.error_count, 4);
  DocPair given_up = pair;
  given_up.id = 555;
  // Three errors equal the threshold and still lead to another wait; giving up takes a count above
  // it, as the fourth error shows next.
  EXPECT_EQ(give_ups.count(), 0);
  Spy other_give_ups(&other, &QueueManager::newErrorGiveUp);
  other.push_error(given_up);
  ASSERT_EQ(other_give_ups.count(), 1);
  EXPECT_EQ(other_give_ups.values.at(0), 555);
  EXPECT_FALSE(other.in_error_map(555));
  // The entries 101 to 103 are still waiting; the abandoned pair was not added to them.
  EXPECT_EQ(other.get_errors_count(), 3);
}

TEST_F(QueueManagerTest, OngoingRequestIsNotPutInTheErrorMap) {
  QueueManager manager(&engine, nullptr);
  DocPair pair;
  pair.id = 3;
  pair.error_count = 1;
  Spy errors(&manager, &QueueManager::newError);
  // The reason text decides here: although the pair has an error count of 1, it is neither
  // announced nor delayed by the manager.
  manager.push_error(pair, QStringLiteral("OngoingRequest: request 12 is still running"));
  EXPECT_EQ(errors.count(), 0);
  EXPECT_FALSE(manager.in_error_map(3));
}

TEST_F(QueueManagerTest, ItemsOfWaitingPairsAreDrainedAndTheTimerQueuesThePairAgain) {
  QueueManager manager(&engine, nullptr);
  DocPair pair;
  pair.id = 42;
  pair.pair_state = PairState::LocallyModified;
  pair.error_count = 1;
  // With an interval of 0 the pair is due at once, yet it stays in the map for now, since no
  // events are processed before wait_for.
  manager.push_error(pair, std::nullopt, 0);
  ASSERT_TRUE(manager.in_error_map(42));
  // A waiting pair is still accepted into the queue; it is filtered out only when the getter takes
  // items.
  manager.push(pair);
  manager.push_ref(43, false, PairState::LocallyModified);
  // The getter skips the waiting pair.
  auto item = manager.get_item(QueueManager::QueueKind::LocalFile);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->id, 43);
  // The item of pair 42 was dropped, not put back, so the queue is empty until the timer acts.
  EXPECT_FALSE(manager.get_item(QueueManager::QueueKind::LocalFile).has_value());

  // The timer puts it back once its delay passed, and stops when the map is empty.
  ASSERT_TRUE(wait_for([&] { return manager.queue_size(QueueManager::QueueKind::LocalFile) == 1; }, 5000));
  EXPECT_FALSE(manager.in_error_map(42));
  item = manager.get_item(QueueManager::QueueKind::LocalFile);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->id, 42);
  // There is no database to ask, so the state must have been kept with the entry in the error map.
  EXPECT_EQ(item->pair_state, PairState::LocallyModified);
}

TEST_F(QueueManagerTest, GenericGetterTakesTheLongerFileQueue) {
  QueueManager manager(&engine, nullptr);
  manager.push_ref(1, false, PairState::LocallyCreated);
  manager.push_ref(2, false, PairState::RemotelyCreated);
  manager.push_ref(3, false, PairState::RemotelyCreated);
  manager.push_ref(4, true, PairState::RemotelyCreated);
  QList<qint64> order;
  while (auto item = manager.get_file_item())
    order.append(item->id);
  // remote (2 > 1), then local (1 = 1 goes local), then remote.
  EXPECT_EQ(order, (QList<qint64>{2, 1, 3}));
  // The file getter neither counts nor takes folders: pair 4 is left behind in its own queue.
  EXPECT_EQ(manager.queue_size(QueueManager::QueueKind::RemoteFolder), 1);
}

TEST_F(QueueManagerTest, SuspendAndResume) {
  QueueManager manager(&engine, nullptr);
  Spy processing(&manager, &QueueManager::queueProcessing);
  manager.suspend();
  EXPECT_TRUE(manager.is_paused());
  EXPECT_EQ(manager.get_metrics()["is_paused"].toBool(), true);
  manager.resume();
  EXPECT_FALSE(manager.is_paused());
  EXPECT_EQ(processing.count(), 1);
  // One disabled queue is enough for the manager to count as paused.
  manager.enable_remote_file_queue(false);
  EXPECT_TRUE(manager.is_paused());
}

TEST_F(QueueManagerTest, ProcessorsStartOnDemandAndDrainEveryItemOnce) {
  // A limit of 4 leaves two generic processors. Of the 40 ids below, odd ones are local and
  // multiples of 5 are folders, so the queues get 4 local folders, 16 local files, 4 remote
  // folders and 16 remote files.
  QueueManager manager(&engine, nullptr, 4);
  Spy finished(&manager, &QueueManager::queueFinishedProcessing);
  // Pairs accumulate until the processors are initialised.
  for (qint64 id = 1; id <= 40; ++id)
    manager.push_ref(id, id % 5 == 0, id % 2 ? PairState::LocallyModified : PairState::RemotelyModified);
  QCoreApplication::processEvents();
  EXPECT_TRUE(engine.roles.isEmpty());

  manager.init_processors();
  ASSERT_TRUE(wait_for([&] { return engine.seen_ids().size() == 40; }));
  QList<qint64> seen = engine.seen_ids();
  // Forty distinct ids among forty records: no item was handed to two processors, and none was
  // lost behind a duplicate.
  EXPECT_EQ(QSet<qint64>(seen.begin(), seen.end()).size(), 40);
  EXPECT_TRUE(engine.roles.contains("LocalFolderProcessor"));
  EXPECT_TRUE(engine.roles.contains("RemoteFileProcessor"));
  EXPECT_LE(engine.roles.count("GenericProcessor"), 2);

  // All processors end once the queues are empty, and the manager says so.
  ASSERT_TRUE(wait_for([&] { return !manager.active(); }));
  ASSERT_TRUE(wait_for([&] { return finished.count() > 0; }));

  // New work starts new processors; a suspended manager starts none.
  manager.suspend();
  // Taken while no processor is active, so any later growth would mean that one was started
  // despite the suspension.
  const int started = engine.roles.size();
  manager.push_ref(99, false, PairState::LocallyCreated);
  QCoreApplication::processEvents();
  // Nothing signals that a start did not happen, so the test leaves some time and handles events
  // on both sides of it.
  QThread::msleep(50);
  QCoreApplication::processEvents();
  EXPECT_EQ(engine.roles.size(), started);
  manager.resume();
  ASSERT_TRUE(wait_for([&] { return engine.seen_ids().contains(99); }));

  // After shutdown, items stay queued.
  manager.shutdown_processors();
  // A processor still running could take the next item, so the push has to wait until all have
  // ended.
  ASSERT_TRUE(wait_for([&] { return !manager.active(); }));
  manager.push_ref(100, false, PairState::LocallyCreated);
  QCoreApplication::processEvents();
  EXPECT_EQ(manager.get_overall_size(), 1);
}

TEST_F(QueueManagerTest, RegistrationQueuesUnfinishedPairsParentsFirst) {
  local_pair("folder", true);
  local_pair("folder/child.txt", false);
  const qint64 loose = local_pair("loose.txt", false);
  DocPair synced = *dao->get_state_from_id(loose);
  // A synchronized pair has nothing left to do and must not be queued at registration.
  ASSERT_TRUE(dao->synchronize_state(synced));
  local_pair("other.txt", false);

  QueueManager manager(&engine, dao.get());
  // Only the folder itself is queued. Its child is held back while the parent is unfinished, which
  // is why the file queue below has one entry and not two.
  EXPECT_EQ(manager.queue_size(QueueManager::QueueKind::LocalFolder), 1);
  EXPECT_EQ(manager.queue_size(QueueManager::QueueKind::LocalFile), 1); // other.txt only
  auto item = manager.get_item(QueueManager::QueueKind::LocalFile);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(dao->get_state_from_id(item->id)->local_path, "other.txt");

  // The database pushes its own changes here once registered.
  DocPair other = *dao->get_state_from_id(item->id);
  // The getter emptied the file queue, so the single entry found next comes from this database
  // change.
  dao->reset_error(other);
  EXPECT_EQ(manager.queue_size(QueueManager::QueueKind::LocalFile), 1);
}

} // namespace
