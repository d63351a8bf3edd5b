// A small RAII layer over the SQLite store shared by all request threads. One writer connection
// takes every change, each in one transaction under the write lock; read-only work runs on a
// pool of read connections (the journal is in WAL mode, so readers see the last committed state
// and never wait for the writer). Statements are prepared once per connection and cached.
// Checkpoints run on a thread of their own, so that no commit waits for a sync of the disk.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace devserver {

using SqlValue = std::variant<std::nullptr_t, int64_t, double, std::string>;

class Database;

// A prepared statement with bound parameters; reset when it goes out of scope.
class Statement {
public:
  Statement(sqlite3 *connection, sqlite3_stmt *stmt);
  Statement(const Statement &) = delete;
  Statement &operator=(const Statement &) = delete;
  Statement(Statement &&other) noexcept;
  ~Statement();

  Statement &bind(int index, const SqlValue &value);
  Statement &bind(int index, const std::string &value) { return bind(index, SqlValue(value)); }
  Statement &bind(int index, const char *value) { return bind(index, SqlValue(std::string(value))); }
  Statement &bind(int index, int64_t value) { return bind(index, SqlValue(value)); }
  Statement &bind(int index, int value) { return bind(index, SqlValue(int64_t(value))); }
  Statement &bind(int index, bool value) { return bind(index, SqlValue(int64_t(value ? 1 : 0))); }
  Statement &bind_null(int index) { return bind(index, SqlValue(nullptr)); }
  Statement &bind_opt(int index, const std::optional<std::string> &value);

  // Steps once: true while a row is available.
  bool step();
  // Runs to completion (for statements without rows).
  void run();

  bool is_null(int col) const;
  int64_t int64(int col) const;
  std::string text(int col) const;
  std::optional<std::string> opt_text(int col) const;

private:
  [[noreturn]] void fail(const std::string &what) const;

  sqlite3 *connection_;
  sqlite3_stmt *stmt_;
};

// The write lock: re-entrant, and it knows whether the calling thread holds it and whether
// other threads wait for it. When its last hold is released, the database may commit the
// writes of the transactions that ended while it was held (see Transaction).
class WriteMutex {
public:
  void lock();
  void unlock();
  bool held_here() const { return owner_.load(std::memory_order_acquire) == std::this_thread::get_id(); }
  int depth() const { return depth_; } // for the owner
  bool contended() const { return waiters_.load(std::memory_order_acquire) > 0; }

private:
  friend class Database;
  std::recursive_mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  std::atomic<int> waiters_{0};
  int depth_ = 0; // touched by the owner only
  Database *db_ = nullptr;
};

class Database {
public:
  explicit Database(const std::string &path);
  Database(const Database &) = delete;
  Database &operator=(const Database &) = delete;
  ~Database();

  WriteMutex &mutex() { return mutex_; }
  // On the writer connection when this thread holds the write lock, else on the thread's read
  // connection inside a ReadScope. The caller keeps the lock or the scope while the statement lives.
  Statement prepare(const std::string &sql);
  // These act on the writer connection; the caller holds the write lock.
  void exec(const std::string &sql);
  int64_t last_insert_id() const;
  int changes() const;
  [[noreturn]] void fail(const std::string &what) const;
  // Counts the writes undone so far (a transaction rolled back, a commit failed); read under
  // the write lock by what keeps copies of the writer's state.
  uint64_t rollbacks() const { return rollbacks_; }
  // Changes of the tree (paths, trash, rights, synchronization roots) are counted once their
  // commit is done, so that what was worked out from an earlier read can be checked to hold
  // still. mark_tree_change() and tree_unchanged_since() are called under the write lock.
  void mark_tree_change() { group_tree_change_ = true; }
  uint64_t tree_changes() const { return tree_changes_.load(std::memory_order_acquire); }
  bool tree_unchanged_since(uint64_t seen) const { return !group_tree_change_ && tree_changes() == seen; }

  // One SQLite connection with its statement cache (defined with the implementation).
  struct Connection;

private:
  friend class ReadScope;
  friend class Transaction;
  friend class WriteMutex;

  std::unique_ptr<Connection> open_reader();
  Connection *current();
  // Writes of ended transactions that wait for one commit together (a group commit).
  struct Group {
    bool done = false;
    std::string error; // of the commit, empty when it succeeded
  };
  // Under the write lock: the open group, begun when none is.
  std::shared_ptr<Group> join_group();
  // Under the write lock: commits the open group and tells its members.
  void finish_group();
  // Counts the group's tree change, marks it done with `error` (empty: committed) and wakes
  // its members.
  void end_group(const std::string &error);
  // Under the write lock, at its last release: the group is committed unless the next holder
  // may add to it.
  void on_release();
  // Waits until the group is committed; throws when its commit failed.
  void wait_for(const std::shared_ptr<Group> &group);
  void checkpoint_loop();
  int checkpoint(); // the frames in the journal

  std::string path_;
  std::unique_ptr<Connection> writer_;
  WriteMutex mutex_;
  int transaction_depth_ = 0;      // touched by the write lock's owner only
  uint64_t rollbacks_ = 0;         // likewise
  bool group_tree_change_ = false; // likewise
  std::atomic<uint64_t> tree_changes_{0};
  // The open group (under the write lock), its size and age.
  std::shared_ptr<Group> group_;
  int group_members_ = 0;
  std::chrono::steady_clock::time_point group_started_;
  std::mutex group_mutex_; // Group::done and error
  std::condition_variable group_done_;
  std::mutex pool_mutex_;
  std::vector<std::unique_ptr<Connection>> idle_readers_;
  // Copies committed pages from the journal into the database in the background.
  std::unique_ptr<Connection> checkpointer_;
  std::atomic<int64_t> commits_{0}; // since the last checkpoint
  std::mutex checkpoint_mutex_;
  std::condition_variable checkpoint_wanted_;
  bool stopping_ = false;
  std::thread checkpoint_thread_;
};

// Reads on a read connection of the pool, in one read transaction (one consistent snapshot)
// for the whole scope. Inside a write lock or a transaction it does nothing: the writer's
// connection sees its own changes. Nested scopes share the outer one's connection.
class ReadScope {
public:
  explicit ReadScope(Database &db);
  ReadScope(const ReadScope &) = delete;
  ReadScope &operator=(const ReadScope &) = delete;
  ~ReadScope();

private:
  Database &db_;
  std::unique_ptr<Database::Connection> connection_; // set on the outermost scope only
  bool nested_ = false;
};

// Holds the write lock and one write transaction; rolls back unless committed. Transactions
// that end while other threads wait for the lock are committed together: each one's writes are
// kept (or undone) on their own, and commit() returns once the common commit is done, so that
// what it wrote is then seen by every reader.
class Transaction {
public:
  explicit Transaction(Database &db);
  Transaction(const Transaction &) = delete;
  Transaction &operator=(const Transaction &) = delete;
  ~Transaction();
  // The write lock is released before the commit is waited for: nothing may use the store
  // under this transaction's lock afterwards.
  void commit();
  // Commits at once and keeps the write lock until the transaction goes.
  void commit_now();

private:
  std::unique_lock<WriteMutex> lock_;
  Database &db_;
  bool nested_;
  bool done_ = false;
  bool released_ = false; // the lock was left in commit()
};

} // namespace devserver
