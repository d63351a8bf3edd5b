// Reading operations run side by side with changes: every read sees each change committed before
// it was sent, and a reader never goes back to an older state.
#include "tests/support/devserver_harness.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

using ovtessal::test_support::DevServerHarness;

namespace {

TEST(DevServerConcurrency, ReadersBesideAWriterSeeEveryCommitInOrder) {
  DevServerHarness server;
  const QString alice = server.token("alice", "alice-password");
  QJsonObject folder =
      server.control("documents/create", {{"as", "alice"}, {"type", "Folder"}, {"title", "Busy"}});
  ASSERT_EQ(server
                .operation(alice, "OrvaneTessal.SetSynchronization", {{"enable", true}},
                           "doc:" + folder["uid"].toString())
                .status,
            200);
  const QString root = "defaultSyncRootFolderItemFactory#default#" + folder["uid"].toString();

  constexpr int kFiles = 40;
  constexpr int kReaders = 6;
  std::atomic<int> committed{0};
  std::atomic<bool> writing{true};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  auto fail = [&](const std::string &what) {
    std::lock_guard lock(failures_mutex);
    failures.push_back(what);
  };

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&, r] {
      int last = 0;
      // Bounded: the writer is done long before this many reads.
      for (int i = 0; i < 5000 && (writing || i < 3); ++i) {
        const int before = committed;
        auto reply = server.operation(alice, "OrvaneTessal.GetChildren", {{"id", root}});
        if (reply.status != 200) {
          fail("reader " + std::to_string(r) + " got status " + std::to_string(reply.status));
          return;
        }
        const int seen = int(QJsonDocument::fromJson(reply.body).array().size());
        if (seen < before)
          fail("reader " + std::to_string(r) + " saw " + std::to_string(seen) + " children after " +
               std::to_string(before) + " were committed");
        if (seen < last)
          fail("reader " + std::to_string(r) + " went back from " + std::to_string(last) + " to " +
               std::to_string(seen));
        last = seen;
      }
    });
  for (int i = 0; i < kFiles; ++i) {
    server.control(
        "documents/create",
        {{"as", "alice"}, {"parent", folder["uid"]}, {"title", QString("f%1.txt").arg(i)}, {"content", "x"}});
    ++committed;
  }
  writing = false;
  for (auto &t : readers)
    t.join();

  EXPECT_TRUE(failures.empty()) << (failures.empty() ? std::string() : failures.front()) << " ("
                                << failures.size() << " failures)";
  auto final_reply = server.operation(alice, "OrvaneTessal.GetChildren", {{"id", root}});
  EXPECT_EQ(QJsonDocument::fromJson(final_reply.body).array().size(), kFiles);
}

} // namespace
