// The application home on a disk that fills up: the engine suspends without losing anything
// (nothing escapes it, not even while it stops), tells the user, and resumes by itself once space
// is freed; every change made meanwhile then reaches the server. The home is a small memory file
// system mounted for the test, which needs root: the test is skipped otherwise.
#include "tests/integration/sync_roads/sync_roads.h"

#include "ovtessal/core/options.h"
#include "ovtessal/engine/engine.h"
#include "tests/support/wait_until.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

namespace ovtessal::sync_roads_test {
namespace {

using test_support::wait_until;

bool mount_small(const QString &folder) {
  return ::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, "size=96m,mode=0700") == 0;
}

class FullDisk : public SyncRoads {
protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "mounting a small file system for the home needs root";
    QTemporaryDir probe;
    if (!mount_small(probe.path()))
      GTEST_SKIP() << "cannot mount a memory file system here: " << std::strerror(errno);
    ::umount2(QFile::encodeName(probe.path()).constData(), MNT_DETACH);
    SyncRoads::SetUp();
  }
  SyncHarness::Setup setup() override {
    SyncHarness::Setup setup;
    setup.before_start = [this](SyncHarness &harness) {
      Options::set("no_space_check_interval", 1, Setter::CLI);
      mounted = harness.home();
      QDir().mkpath(mounted);
      if (!mount_small(mounted))
        throw std::runtime_error("cannot mount the home");
    };
    return setup;
  }
  void TearDown() override {
    // Detached first: the databases stay open on it until the engine is gone, and the folder
    // under it is then removed with the rest.
    if (!mounted.isEmpty())
      ::umount2(QFile::encodeName(mounted).constData(), MNT_DETACH);
    SyncRoads::TearDown();
  }

  // Fills the home's disk to the last block.
  void fill() {
    QFile filler(mounted + "/filler");
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Append));
    for (const int block : {1 << 20, 4096}) {
      const QByteArray bytes(block, 'x');
      while (filler.write(bytes) == block && filler.flush()) {
      }
    }
  }
  void free_space() {
    ASSERT_TRUE(QFile::remove(mounted + "/filler"));
  }

  QString mounted;
};

TEST_F(FullDisk, SuspendsWithoutLossAndResumesOnceSpaceIsFreed) {
  int told = 0, back = 0;
  QObject::connect(&sync->engine(), &Engine::noSpaceLeftOnDevice, [&told] { ++told; });
  QObject::connect(&sync->engine(), &Engine::diskSpaceBack, [&back] { ++back; });
  fill();
  // Enough changes to need new space in the database.
  for (int i = 0; i < 300; ++i)
    sync->write(QString("full/f%1.txt").arg(i), "while full " + QByteArray::number(i));
  ASSERT_TRUE(wait_until([&] { return sync->engine().is_paused(); }, 60000)) << "the engine did not suspend";
  EXPECT_GE(told, 1) << "the user was not told";

  free_space();
  ASSERT_TRUE(wait_until([&] { return !sync->engine().is_paused(); }, 60000))
      << "the engine did not resume by itself";
  EXPECT_EQ(back, 1);
  ASSERT_TRUE(sync->run_until_idle(60000));
  EXPECT_EQ(sync->differences(), "");

  // Stopped while the disk is full: the stop ends cleanly, the next start goes on.
  fill();
  for (int i = 0; i < 300; ++i)
    sync->write(QString("again/f%1.txt").arg(i), "again " + QByteArray::number(i));
  ASSERT_TRUE(wait_until([&] { return sync->engine().is_paused(); }, 60000));
  EXPECT_NO_THROW(sync->engine().stop());
  free_space();
  sync->engine().start();
  ASSERT_TRUE(wait_until([&] { return !sync->engine().is_paused(); }, 60000));
  ASSERT_TRUE(sync->run_until_idle(60000));
  EXPECT_EQ(sync->differences(), "");
}

} // namespace
} // namespace ovtessal::sync_roads_test
