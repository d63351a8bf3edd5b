// A worker told to stop right after it was started, before its thread ran any of its code,
// still stops: the stop is not lost to the thread's start.
#include "ovtessal/core/workers.h"

#include <gtest/gtest.h>

namespace ovtessal {
namespace {

class IdleWorker : public Worker {
public:
  IdleWorker() : Worker(QStringLiteral("Idle")) {
    QObject::connect(worker_thread(), &QThread::started, this, &Worker::run, Qt::DirectConnection);
  }
};

TEST(WorkerStop, StopRightAfterStartEndsTheThread) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    IdleWorker worker;
    worker.start();
    ASSERT_TRUE(worker.stop(2000)) << "attempt " << attempt;
    EXPECT_FALSE(worker.worker_thread()->isRunning());
  }
}

TEST(WorkerStop, SuspendBeforeTheThreadRunsIsKept) {
  IdleWorker worker;
  worker.start();
  worker.suspend();
  QThread::msleep(50);
  EXPECT_TRUE(worker.is_paused());
  EXPECT_TRUE(worker.stop(2000));
}

} // namespace
} // namespace ovtessal
