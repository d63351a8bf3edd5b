// Synchronization in one process: the development server's library on a thread, the real
// Manager and engine on temporary folders, alice's workspace "Team" as synchronization root. A
// test changes one side, runs until the engine is idle, and compares the local tree, the server
// tree and the pairs:
//
//   sync.write("a.txt", "hello");
//   ASSERT_TRUE(sync.run_until_idle());
//   EXPECT_EQ(sync.differences(), "");
#pragma once

#include "tests/support/console_harness.h"
#include "tests/support/devserver_harness.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace ovtessal {
class Engine;
class Manager;
} // namespace ovtessal

namespace ovtessal::test_support {

class SyncHarness {
public:
  struct Setup {
    // Called once the workspace exists on the server, before the account is bound: server
    // content and faults the first scan meets.
    std::function<void(SyncHarness &)> before_start;
    // Whether the constructor waits until the engine is idle, or only until the workspace's
    // folder is down.
    bool idle_at_start = true;
  };

  // Starts the server and the engine and waits until the workspace is down and the engine idle;
  // throws std::runtime_error when it cannot.
  SyncHarness();
  explicit SyncHarness(const Setup &setup);
  ~SyncHarness();
  SyncHarness(const SyncHarness &) = delete;
  SyncHarness &operator=(const SyncHarness &) = delete;

  // Runs the main event loop until the engine is idle: nothing queued, no processor at work, no
  // local event waiting, and the server polled since the call and since the last work. False
  // when that did not happen within the timeout.
  bool run_until_idle(int timeout_ms = 30000);

  // Local side; `rel` is a path below the workspace's local folder ("a/b.txt").
  QString local(const QString &rel = {}) const;
  void write(const QString &rel, const QByteArray &content) const; // makes the parent folders
  QByteArray read(const QString &rel) const;
  void make_folder(const QString &rel) const;
  void rename(const QString &from, const QString &to) const; // also a move
  void remove(const QString &rel) const;                     // a file or a whole folder

  // Server side; `rel` is a path below the workspace, changes made as `as`.
  QString server_path(const QString &rel = {}) const;
  QJsonObject remote_file(const QString &parent_rel, const QString &title, const QByteArray &content,
                          const QString &as = "alice") const;
  QJsonObject remote_folder(const QString &parent_rel, const QString &title,
                            const QString &as = "alice") const;
  QJsonObject remote_modify(const QString &rel, const QByteArray &content, const QString &as = "bob") const;
  QJsonObject remote_rename(const QString &rel, const QString &name, const QString &as = "alice") const;
  QJsonObject remote_move(const QString &rel, const QString &target_rel, const QString &as = "alice") const;
  void remote_delete(const QString &rel, const QString &as = "alice") const; // to the trash
  // The live document at the path as alice sees it, or nothing.
  std::optional<QJsonObject> remote(const QString &rel) const;

  // The trees below the workspace: a path per entry, "folder" for a folder, else the MD5 of the
  // content.
  QMap<QString, QString> local_tree() const;
  QMap<QString, QString> server_tree() const;
  // The pair at a path below the workspace.
  std::optional<PairRow> pair(const QString &rel) const;
  // Every pair of the engine, of all synchronization roots.
  QList<PairRow> pairs() const;
  // The local folder the synchronization roots come down into.
  QString root() const { return root_; }
  // The application home: the databases, logs and backups.
  QString home() const { return home_; }
  // One line per entry where the local tree, the server tree and the pairs disagree (an entry
  // missing on one side, another content, a pair missing or not synchronized); empty when the
  // three are in step.
  QString differences() const;

  // The files of the user's trash, where local deletions go.
  QString trash() const;

  DevServerHarness &server() { return *server_; }
  Engine &engine() { return *engine_; }
  Manager &manager() { return *manager_; }
  QString workspace_uid() const { return ws_uid_; }

private:
  bool quiet();
  void server_walk(const QString &uid, const QString &prefix, QMap<QString, QString> &tree) const;

  QTemporaryDir tmp_;
  QString home_, root_;
  std::unique_ptr<DevServerHarness> server_;
  std::unique_ptr<Manager> manager_;
  Engine *engine_ = nullptr;
  QString ws_uid_, ws_path_, ws_local_;
  std::atomic<int> polls_{0};
  QByteArray saved_data_home_;
  bool had_data_home_ = false;
};

} // namespace ovtessal::test_support
