// The native crash handler writes the traces of every thread before the process dies.
#include "ovtessal/crash_handler.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

namespace ovtessal::testing {
namespace {

// Blocks the calling thread until the process ends.
void park(std::atomic<int> &ready) {
  static std::mutex mutex;
  static std::condition_variable never;
  std::unique_lock<std::mutex> lock(mutex);
  ++ready;
  never.wait(lock, [] { return false; });
}

// The invalid write is the point: the undefined-behaviour check must let it fault.
[[noreturn]] __attribute__((no_sanitize("undefined"))) void crash_with_threads(const QString &log_path,
                                                                               int sig) {
  if (!CrashHandler::install(log_path))
    std::_Exit(3);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&ready] { park(ready); });
  while (ready.load() < 3)
    std::this_thread::yield();
  if (sig == SIGSEGV) {
    volatile int *nowhere = nullptr;
    *nowhere = 1;
  }
  std::raise(sig);
  std::_Exit(4);
}

TEST(CrashHandler, FatalSignalsWriteEveryThreadsTraceAndKeepTheirEffect) {
  for (const auto &[sig, name] : std::vector<std::pair<int, const char *>>{
           {SIGSEGV, "Fatal signal 11 (Segmentation fault)"}, {SIGABRT, "Fatal signal 6 (Aborted)"}}) {
    SCOPED_TRACE(name);
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString path = CrashHandler::log_path_for_home(home.path());
    // An earlier run's traces stay in the file.
    QDir().mkpath(QDir(home.path()).filePath("logs"));
    {
      QFile earlier(path);
      ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
      earlier.write("earlier run\n");
    }
    EXPECT_EXIT(crash_with_threads(path, sig), ::testing::KilledBySignal(sig), "");

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.startsWith("earlier run\n\n\n\n>>> ")) << text.toStdString();
    EXPECT_TRUE(text.contains(name)) << text.toStdString();
    EXPECT_EQ(text.count(" (crashed) (most recent call first):"), 1);
    // The crashing thread, the three parked ones and the main thread of the death test.
    EXPECT_GE(
        text.count(QRegularExpression("\\nThread \\d+( \\(crashed\\))? \\(most recent call first\\):\\n")), 4)
        << text.toStdString();
    EXPECT_FALSE(text.contains("did not answer"));
    EXPECT_TRUE(text.contains("crash_with_threads") || text.contains("[0x")) << text.toStdString();
  }
}

} // namespace
} // namespace ovtessal::testing
