// The event watcher on the real file system: every case changes a temporary tree and waits for the
// queued signals on the main thread.
#include "ovtessal/client/local/fs_watcher.h"
#include "ovtessal/core/exceptions.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

using ovtessal::FsEvent;
using ovtessal::FsWatcher;
using Type = ovtessal::FsEvent::Type;

namespace {

// The four values of an event that the tests compare. A dest written as {} is a null QString,
// which Qt compares equal to an empty one, so events without a destination match it.
struct Seen {
  Type type;
  QString src;
  QString dest;
  bool folder;
  bool operator==(const Seen &o) const {
    return type == o.type && src == o.src && dest == o.dest && folder == o.folder;
  }
};

// GoogleTest finds this function by its name and the namespace of Seen, and uses it to print
// readable events in failure messages.
void PrintTo(const Seen &s, std::ostream *os) {
  FsEvent e{s.type, s.src, s.dest, s.folder};
  *os << e.describe().toStdString();
}

// The connections are queued, so the slots run in the thread this object lives in, and only while
// that thread processes events, as wait_for() and settle() do. That is why the lists need no lock.
// They are not cleared between steps, so a wait can also be met by an event that arrived earlier.
class Collector : public QObject {
public:
  std::vector<FsEvent> events;
  QStringList overflows;
  QStringList failures;
  // The thread that ran the latest event's slot, null before the first event.
  QThread *delivered_on = nullptr;

  explicit Collector(FsWatcher &watcher) {
    connect(
        &watcher, &FsWatcher::fileSystemEvent, this,
        [this](const FsEvent &event) {
          delivered_on = QThread::currentThread();
          events.push_back(event);
        },
        Qt::QueuedConnection);
    connect(
        &watcher, &FsWatcher::overflowed, this, [this](const QString &root) { overflows << root; },
        Qt::QueuedConnection);
    connect(
        &watcher, &FsWatcher::failed, this, [this](const QString &message) { failures << message; },
        Qt::QueuedConnection);
  }

  // The condition is tested before the deadline, so a condition already met returns at once and
  // the last round of events is still judged before giving up. Queued signals are delivered by
  // processEvents() here; sleeping alone would leave them waiting.
  bool wait_for(const std::function<bool()> &condition, int ms = 20000) {
    QDeadlineTimer deadline(ms);
    while (!condition()) {
      if (deadline.hasExpired())
        return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      QThread::msleep(2);
    }
    return true;
  }

  bool has(const Seen &wanted) const { return count(wanted) > 0; }
  // Counts exact matches, so a test can tell one report from a repeated one, which has() cannot.
  int count(const Seen &wanted) const {
    int n = 0;
    for (const auto &e : events)
      n += Seen{e.type, e.src_path, e.dest_path, e.is_folder} == wanted;
    return n;
  }
  bool wait_has(const Seen &wanted) {
    return wait_for([&] { return has(wanted); });
  }
  // Lets straggling events arrive, so that tests can check that something did not happen.
  void settle() {
    size_t last = events.size();
    // Ends after ten rounds in a row without a new event, at least 200 ms of sleeping. An event in
    // the seventh round sets quiet from 6 back to 0, and ten more quiet rounds are needed.
    // Overflows and failures do not prolong it.
    for (int quiet = 0; quiet < 10;) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      QThread::msleep(20);
      quiet = events.size() == last ? quiet + 1 : 0;
      last = events.size();
    }
  }
  std::vector<Seen> all() const {
    std::vector<Seen> out;
    for (const auto &e : events)
      out.push_back({e.type, e.src_path, e.dest_path, e.is_folder});
    return out;
  }
};

// The file is closed when the function returns, so a new file yields a creation and then a
// modification once it is watched.
void write_file(const QString &path, const QByteArray &data = "data") {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
  file.write(data);
}

// Members are destroyed in reverse order: the collector first, then the watcher it listens to, and
// the temporary directory last, so the tree is removed when no watcher is left on it.
class FsWatcherTest : public ::testing::Test {
protected:
  QTemporaryDir tmp;
  QString root;
  FsWatcher watcher;
  Collector collector{watcher};

  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    root = tmp.path() + "/root";
    ASSERT_TRUE(QDir().mkpath(root));
  }
  QString at(const QString &rel) const { return root + "/" + rel; }
  // Whatever a test makes before this call is part of the initial tree and is not reported as
  // created.
  void go() {
    watcher.watch(root);
    watcher.start();
  }
};

TEST_F(FsWatcherTest, CreationsAndEditsAreReportedOnTheMainThread) {
  write_file(at("before.txt"));
  go();

  write_file(at("new.txt"));
  ASSERT_TRUE(QDir(root).mkdir("folder"));
  {
    // The end of the block closes the file, which flushes the appended text and completes the
    // modification awaited below.
    QFile edit(at("before.txt"));
    ASSERT_TRUE(edit.open(QIODevice::Append));
    edit.write("more");
  }
  ASSERT_TRUE(collector.wait_has({Type::Created, at("new.txt"), {}, false}));
  ASSERT_TRUE(collector.wait_has({Type::Modified, at("new.txt"), {}, false}));
  ASSERT_TRUE(collector.wait_has({Type::Created, at("folder"), {}, true}));
  ASSERT_TRUE(collector.wait_has({Type::Modified, at("before.txt"), {}, false}));
  EXPECT_EQ(collector.delivered_on, QCoreApplication::instance()->thread());

  // Opening for reading, or for writing without closing yet, is no modification.
  int fd = ::open(QFile::encodeName(at("before.txt")).constData(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::close(fd);
  collector.settle();
  // The append is the single modification: the writing before go() came too early to be watched,
  // and the opening for reading adds none.
  EXPECT_EQ(collector.count({Type::Modified, at("before.txt"), {}, false}), 1);
  EXPECT_EQ(collector.count({Type::Created, at("before.txt"), {}, false}), 0);
}

// Each move is awaited before the next one starts, so every source path is the name that the
// previous step left behind.
TEST_F(FsWatcherTest, MovesArePairedWithinAndAcrossFolders) {
  ASSERT_TRUE(QDir().mkpath(at("a")));
  ASSERT_TRUE(QDir().mkpath(at("b")));
  ASSERT_TRUE(QDir().mkpath(at("tree/sub")));
  write_file(at("a/file.txt"));
  write_file(at("tree/sub/deep.txt"));
  go();

  ASSERT_TRUE(QFile::rename(at("a/file.txt"), at("a/renamed.txt")));
  ASSERT_TRUE(collector.wait_has({Type::Moved, at("a/file.txt"), at("a/renamed.txt"), false}));
  ASSERT_TRUE(QFile::rename(at("a/renamed.txt"), at("b/renamed.txt")));
  ASSERT_TRUE(collector.wait_has({Type::Moved, at("a/renamed.txt"), at("b/renamed.txt"), false}));

  // A folder with content moves as one event, and its watches follow it.
  ASSERT_TRUE(QDir().rename(at("tree"), at("b/tree2")));
  ASSERT_TRUE(collector.wait_has({Type::Moved, at("tree"), at("b/tree2"), true}));
  // An inotify watch stays with the folder itself, not its path. This file two levels down is
  // reported under "b/tree2/sub" only if the watcher has also renamed the paths it keeps for the
  // subfolders.
  write_file(at("b/tree2/sub/after.txt"));
  ASSERT_TRUE(collector.wait_has({Type::Created, at("b/tree2/sub/after.txt"), {}, false}));
  ASSERT_TRUE(QFile::rename(at("b/tree2/sub/deep.txt"), at("a/deep.txt")));
  ASSERT_TRUE(collector.wait_has({Type::Moved, at("b/tree2/sub/deep.txt"), at("a/deep.txt"), false}));

  // An editor saving through a temporary file moved over the document.
  write_file(at("a/.doc.txt.swp"), "new content");
  write_file(at("a/doc.txt"), "old content");
  ASSERT_TRUE(collector.wait_has({Type::Created, at("a/doc.txt"), {}, false}));
  // QFile::rename() refuses to replace an existing file, so the system call is used to move the
  // temporary file over the document.
  ASSERT_EQ(::rename(QFile::encodeName(at("a/.doc.txt.swp")).constData(),
                     QFile::encodeName(at("a/doc.txt")).constData()),
            0);
  ASSERT_TRUE(collector.wait_has({Type::Moved, at("a/.doc.txt.swp"), at("a/doc.txt"), false}));

  // Neither the moved sources nor the document that was replaced may show up as deleted, at any
  // point of the test.
  collector.settle();
  for (const auto &e : collector.all())
    EXPECT_NE(e.type, Type::Deleted) << "unexpected " << ::testing::PrintToString(e);
}

TEST_F(FsWatcherTest, HalfMovesBecomeCreationsAndDeletions) {
  // A sibling of the root inside the same temporary directory: it is not watched, so the kernel
  // reports just one half of a move across the border, and a plain rename works since both are on
  // one file system.
  const QString outside = tmp.path() + "/outside";
  ASSERT_TRUE(QDir().mkpath(outside + "/incoming/inner"));
  write_file(outside + "/incoming/inner/x.txt");
  write_file(outside + "/single.txt");
  ASSERT_TRUE(QDir().mkpath(at("leaving/sub")));
  write_file(at("leaving/sub/y.txt"));
  write_file(at("gone.txt"));
  go();

  ASSERT_TRUE(QFile::rename(at("gone.txt"), outside + "/gone.txt"));
  ASSERT_TRUE(collector.wait_has({Type::Deleted, at("gone.txt"), {}, false}));
  ASSERT_TRUE(QFile::rename(outside + "/single.txt", at("single.txt")));
  ASSERT_TRUE(collector.wait_has({Type::Created, at("single.txt"), {}, false}));

  // A folder arriving with content: the folder and everything inside are new.
  ASSERT_TRUE(QDir().rename(outside + "/incoming", at("incoming")));
  ASSERT_TRUE(collector.wait_has({Type::Created, at("incoming"), {}, true}));
  ASSERT_TRUE(collector.wait_has({Type::Created, at("incoming/inner"), {}, true}));
  ASSERT_TRUE(collector.wait_has({Type::Created, at("incoming/inner/x.txt"), {}, false}));

  // A folder leaving the tree is one deletion, and what happens to it afterwards is not ours.
  ASSERT_TRUE(QDir().rename(at("leaving"), outside + "/left"));
  ASSERT_TRUE(collector.wait_has({Type::Deleted, at("leaving"), {}, true}));
  write_file(outside + "/left/sub/later.txt");
  collector.settle();
  for (const auto &e : collector.all())
    EXPECT_FALSE(e.src.contains("later.txt")) << ::testing::PrintToString(e);
  // The tree started with three watches: the root, "leaving" and "leaving/sub". The departure
  // takes two away and the arrival adds two; 5 would mean that the departed folders are still
  // watched.
  EXPECT_EQ(watcher.watch_count(), 3); // the root, "incoming" and "incoming/inner"
}

TEST_F(FsWatcherTest, DeletionsOfFilesAndFoldersWithContent) {
  ASSERT_TRUE(QDir().mkpath(at("dir/sub")));
  write_file(at("dir/sub/f1"));
  write_file(at("dir/f2"));
  write_file(at("alone"));
  go();

  ASSERT_TRUE(QFile::remove(at("alone")));
  ASSERT_TRUE(collector.wait_has({Type::Deleted, at("alone"), {}, false}));
  ASSERT_TRUE(QDir(at("dir")).removeRecursively());
  ASSERT_TRUE(collector.wait_has({Type::Deleted, at("dir"), {}, true}));
  // No wait is needed here: the content is removed before its folder, so its events precede the
  // one for "dir" just seen.
  EXPECT_TRUE(collector.has({Type::Deleted, at("dir/sub/f1"), {}, false}));
  EXPECT_TRUE(collector.has({Type::Deleted, at("dir/sub"), {}, true}));
  EXPECT_TRUE(collector.has({Type::Deleted, at("dir/f2"), {}, false}));
  // The count is polled because the watches of the removed folders may be dropped after their
  // events were delivered. The one left is the root's.
  ASSERT_TRUE(collector.wait_for([&] { return watcher.watch_count() == 1; }));

  // A name used again after its deletion is new again.
  ASSERT_TRUE(QDir().mkpath(at("dir")));
  // "dir" existed before go(), so no creation of it has been collected yet and this wait cannot be
  // met by an old event.
  ASSERT_TRUE(collector.wait_has({Type::Created, at("dir"), {}, true}));
}

// A file made in a brand-new folder can be found by listing the folder, by an event, or by both,
// depending on when the watch is set. The test demands that nothing is missed and nothing reported
// twice.
TEST_F(FsWatcherTest, NewFolderFilledAtOnceIsReportedWholeAndOnce) {
  go();
  // Created as fast as possible right after the folder, racing the watcher's new watches.
  QStringList expected_files;
  QStringList expected_folders;
  for (int top = 0; top < 5; ++top) {
    const QString folder = QString("burst%1/a/b").arg(top);
    // Creates three nested folders in one go, so the inner ones may exist before the outer one is
    // watched.
    ASSERT_TRUE(QDir().mkpath(at(folder)));
    expected_folders << QString("burst%1").arg(top) << QString("burst%1/a").arg(top) << folder;
    for (int i = 0; i < 100; ++i) {
      const QString rel = QString("%1/f%2").arg(folder).arg(i);
      write_file(at(rel));
      expected_files << rel;
    }
  }
  auto all_seen = [&] {
    for (const auto &rel : expected_files)
      if (!collector.has({Type::Created, at(rel), {}, false}))
        return false;
    return true;
  };
  ASSERT_TRUE(collector.wait_for(all_seen));
  // Gives late duplicates time to arrive before the exact counts; the folders, which all_seen does
  // not check, get this time too.
  collector.settle();
  for (const auto &rel : expected_files)
    EXPECT_EQ(collector.count({Type::Created, at(rel), {}, false}), 1) << rel.toStdString();
  for (const auto &rel : expected_folders)
    EXPECT_EQ(collector.count({Type::Created, at(rel), {}, true}), 1) << rel.toStdString();
  // Five bursts of three folders each, plus the root: 16 watches.
  EXPECT_EQ(watcher.watch_count(), 1 + expected_folders.size());
}

TEST_F(FsWatcherTest, OverflowIsReportedAndWatchesAreRepaired) {
  // Used when the limit cannot be read from /proc.
  long queued = 16384;
  {
    QFile limit("/proc/sys/fs/inotify/max_queued_events");
    if (limit.open(QIODevice::ReadOnly))
      queued = limit.readAll().trimmed().toLong();
  }
  if (queued > 200000)
    GTEST_SKIP() << "the kernel queue is too large to overflow here (" << queued << ")";
  watcher.watch(root);
  // Nothing is read before start: the kernel queue fills and overflows. A folder created meanwhile
  // must still be watched afterwards.
  ASSERT_TRUE(QDir().mkpath(at("made/during")));
  const QByteArray dir = QFile::encodeName(root);
  // Each new file queues at least one event, so 1000 files more than the queue holds must overflow
  // it; with 16384 that makes 17384 files. The names differ because the kernel merges identical
  // successive events.
  for (long i = 0; i < queued + 1000; ++i) {
    const QByteArray name = dir + "/n" + QByteArray::number(static_cast<qlonglong>(i));
    int fd = ::open(name.constData(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  watcher.start();
  ASSERT_TRUE(collector.wait_for([&] { return !collector.overflows.isEmpty(); }, 60000));
  EXPECT_EQ(collector.overflows.first(), root);
  // The root, "made" and "made/during". The inner folder was made while "made" had no watch, so no
  // event told of it and only looking through the tree can find it.
  EXPECT_EQ(watcher.watch_count(), 3);

  // Shows that the repaired watch really delivers, not just that it is counted.
  write_file(at("made/during/after.txt"));
  ASSERT_TRUE(collector.wait_has({Type::Created, at("made/during/after.txt"), {}, false}));
}

TEST_F(FsWatcherTest, RootDeletionAndBadRoots) {
  // Both a missing path and a plain file are refused with an exception, and the same watcher can
  // still be given a good root afterwards.
  EXPECT_THROW(watcher.watch(tmp.path() + "/missing"), ovtessal::OSError);
  write_file(tmp.path() + "/plain");
  EXPECT_THROW(watcher.watch(tmp.path() + "/plain"), ovtessal::OSError);

  go();
  // Starting a watcher that already runs is an error, whereas stopping it twice, as below, is
  // allowed.
  EXPECT_THROW(watcher.start(), ovtessal::OSError);
  ASSERT_TRUE(QDir(root).removeRecursively());
  ASSERT_TRUE(collector.wait_has({Type::Deleted, root, {}, true}));
  // The root's deletion event may come before the watcher has finished forgetting the tree, so the
  // count is awaited before the roots are checked.
  ASSERT_TRUE(collector.wait_for([&] { return watcher.watch_count() == 0; }));
  EXPECT_TRUE(watcher.roots().isEmpty());
  watcher.stop();
  watcher.stop();
  EXPECT_FALSE(watcher.is_running());
}

TEST_F(FsWatcherTest, MovedRootEndsItsTree) {
  // Gives the tree a second watch. The kernel keeps watches on folders that were merely moved, so
  // the watcher has to remove this one itself when the root goes.
  ASSERT_TRUE(QDir().mkpath(at("sub")));
  go();
  ASSERT_TRUE(QDir().rename(root, tmp.path() + "/elsewhere"));
  // Where it went cannot be known from inside: the root is gone for the watcher.
  ASSERT_TRUE(collector.wait_has({Type::Deleted, root, {}, true}));
  ASSERT_TRUE(collector.wait_for([&] { return watcher.watch_count() == 0; }));
  write_file(tmp.path() + "/elsewhere/sub/late.txt");
  collector.settle();
  // The root's deletion stands for the whole tree: no separate event for "sub", and none for the
  // file written at the new place.
  EXPECT_EQ(collector.events.size(), 1u);
}

// The watch limit is per user namespace: a child copy of this test binary runs in a namespace of
// its own with a limit of a few watches, so the limit is really reached without touching the
// machine's settings.
TEST(FsWatcherLimit, ReachingTheWatchLimitFailsClearly) {
  // The variable decides which role this run plays: set, the test lowers the limit and checks the
  // error; unset, it launches the child. The child returns before the launching part, so it does
  // not start another one.
  const QByteArray child = qgetenv("OVTESSAL_WATCH_LIMIT_CHILD");
  if (!child.isEmpty()) {
    QFile limit("/proc/sys/user/max_inotify_watches");
    ASSERT_TRUE(limit.open(QIODevice::WriteOnly)) << "cannot lower the limit";
    // The folder and its six subfolders need seven watches, so the limit of three is passed while
    // the tree is being added.
    limit.write("3\n");
    limit.close();
    QTemporaryDir tmp;
    for (int i = 0; i < 6; ++i)
      ASSERT_TRUE(QDir().mkpath(tmp.path() + QString("/d%1").arg(i)));
    FsWatcher watcher;
    try {
      watcher.watch(tmp.path());
      FAIL() << "no error at the limit";
    } catch (const ovtessal::OSError &error) {
      // ENOSPC is what inotify reports when no more watches may be added; the message must also
      // name the setting, so that a user can tell it from a full disk.
      EXPECT_EQ(error.error_code(), ENOSPC);
      EXPECT_TRUE(error.message().contains("max_user_watches")) << error.what();
      EXPECT_TRUE(error.message().contains("limit")) << error.what();
    }
    return;
  }
  QProcess probe;
  // Tries a harmless command in a new user namespace first. A missing tool, a refusal or a timeout
  // skips the test instead of failing it. The -r option maps the user to root inside, which the
  // child needs to write the limit.
  probe.start("unshare", {"-U", "-r", "true"});
  if (!probe.waitForFinished(10000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
    GTEST_SKIP() << "user namespaces are not available here";

  QProcess run;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("OVTESSAL_WATCH_LIMIT_CHILD", "1");
  run.setProcessEnvironment(env);
  // Puts the child's output and errors in one stream, which the checks below print when they fail.
  run.setProcessChannelMode(QProcess::MergedChannels);
  run.start("unshare", {"-U", "-r", QCoreApplication::applicationFilePath(),
                        "--gtest_filter=FsWatcherLimit.ReachingTheWatchLimitFailsClearly"});
  ASSERT_TRUE(run.waitForFinished(60000));
  const QString output = QString::fromUtf8(run.readAll());
  EXPECT_EQ(run.exitCode(), 0) << output.toStdString();
  // The exit code is not enough, since a child that skipped the test or matched no test also ends
  // with 0. This text proves that the one test ran and passed.
  EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

} // namespace
