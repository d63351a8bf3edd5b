// The auto-locker against real processes holding files open: what it finds in /proc, what it
// records in the application database, and what lies inside its folder.
#include "ovtessal/dao/manager_dao.h"
#include "ovtessal/direct_edit/autolocker.h"

#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>

namespace ovtessal {
namespace {

using test_support::wait_until;

// A process holding `path` open until it is killed.
std::unique_ptr<QProcess> holder(const QString &path) {
  auto process = std::make_unique<QProcess>();
  // The path goes in as $0, so spaces or quotes in it need no escaping, and `exec` opens it on
  // descriptor 3 of the shell itself.
  process->start("bash", {"-c", "exec 3<\"$0\"; sleep 60", path});
  // Returns once bash is launched, which can be before it has opened the file, so a test has to
  // wait before it expects the file to be seen.
  process->waitForStarted();
  return process;
}

void touch(const QString &path) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  // A failure leaves only this function: the calling test goes on without its file.
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("x");
}

class AutoLocker : public ::testing::Test {
protected:
  // Built in this order and destroyed in reverse: the worker goes before the database and the
  // folder it was given.
  QTemporaryDir tmp;
  QString folder = tmp.filePath("edit");
  ManagerDAO dao{tmp.filePath("manager.db")};
  ProcessAutoLockerWorker worker{1, dao, folder};

  void SetUp() override {
    QDir().mkpath(folder);
    worker.start();
  }
  void TearDown() override { worker.stop(); }
  QList<AutoLockRow> rows(const QString &path) const {
    QList<AutoLockRow> found;
    for (const AutoLockRow &row : dao.get_locks())
      if (row.path == path)
        found << row;
    return found;
  }
};

TEST_F(AutoLocker, AFileHeldByTwoProcessesIsLockedOnceAndReleasedWhenBothLetGo) {
  const QString path = folder + "/0b3a9c2e-1f4d-4e5a-9b6c-7d8e9f0a1b2c_file:content/a.txt";
  touch(path);
  auto first = holder(path);
  auto second = holder(path);
  // Found open in the folder: scheduled, then locked at a later poll.
  ASSERT_TRUE(wait_until([&] { return rows(path).size() == 1; }, 30000));
  // Either holder may be found first, so both ids are accepted; the one recorded must then stay.
  const qint64 pid = rows(path).first().process;
  EXPECT_TRUE(pid == first->processId() || pid == second->processId()) << pid;
  // Time for further polls, in which the second holder must neither add a row nor replace the
  // process.
  QThread::msleep(2500);
  EXPECT_EQ(rows(path).size(), 1);
  EXPECT_EQ(rows(path).first().process, pid);

  first->kill();
  first->waitForFinished();
  QThread::msleep(2500);
  EXPECT_EQ(rows(path).size(), 1) << "still held by the other process";
  second->kill();
  second->waitForFinished();
  // The row in the database and the worker's own entry must both go.
  EXPECT_TRUE(wait_until([&] { return rows(path).isEmpty() && !worker.autolocked().contains(path); }, 30000));
}

TEST_F(AutoLocker, AScheduledFileNeverSeenOpenIsUnlockedWithoutALock) {
  const QString path = folder + "/0b3a9c2e-1f4d-4e5a-9b6c-7d8e9f0a1b2c_file:content/quick.txt";
  touch(path);
  worker.set_autolock(path, nullptr);
  // 0 is the entry of a file scheduled with no process yet; the fallback of -1 makes a missing
  // entry fail.
  EXPECT_EQ(worker.autolocked().value(path, -1), 0);
  EXPECT_TRUE(wait_until([&] { return !worker.autolocked().contains(path); }, 30000));
  EXPECT_TRUE(rows(path).isEmpty());
}

TEST_F(AutoLocker, AFolderSharingTheNamesStartIsNotInside) {
  // Gives ".../edit2/...", which a bare prefix comparison with ".../edit" would accept.
  const QString outside = folder + "2/0b3a9c2e-1f4d-4e5a-9b6c-7d8e9f0a1b2c_file:content/b.txt";
  touch(outside);
  auto process = holder(outside);
  QThread::msleep(3000);
  EXPECT_FALSE(worker.autolocked().contains(outside));
  EXPECT_TRUE(rows(outside).isEmpty());
  process->kill();
  process->waitForFinished();
}

TEST_F(AutoLocker, RowsLeftByAnEarlierRunAreReportedOnceAsOrphans) {
  // A second worker on the same database, as the next start would have.
  const QString path = folder + "/0b3a9c2e-1f4d-4e5a-9b6c-7d8e9f0a1b2c_file:content/left.txt";
  dao.lock_path(path, 4242, QString());
  ProcessAutoLockerWorker next(1, dao, folder);
  QStringList orphans;
  int signals_seen = 0;
  // With a direct connection the lambda runs in the emitting thread, so the test needs no event
  // loop.
  QObject::connect(
      &next, &ProcessAutoLockerWorker::orphanLocks, &next,
      [&](const QStringList &paths) {
        orphans = paths;
        ++signals_seen;
      },
      Qt::DirectConnection);
  next.start();
  EXPECT_TRUE(wait_until([&] { return signals_seen > 0; }, 10000));
  // Leaves time for a second report, which would raise the count to 2.
  QThread::msleep(2500);
  next.stop();
  EXPECT_EQ(signals_seen, 1);
  EXPECT_EQ(orphans, QStringList{path});
  // Stands in for the receiver of the signal; the row must be gone as soon as this returns.
  next.orphan_unlocked(path);
  EXPECT_TRUE(rows(path).isEmpty());
}

} // namespace
} // namespace ovtessal
