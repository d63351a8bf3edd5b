// A small RAII layer over the SQLite store shared by all request threads. One writer connection
// takes every change, each in one transaction under the write lock; read-only work runs on a
// pool of read connections (the journal is in WAL mode, so readers see the last committed state
// and never wait for the writer). Statements are prepared once per connection and cached.
// Checkpoints run on a thread of their own, so that no commit waits for a sync of the disk.
#pragma once

#include <atomic>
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

// The write lock: re-entrant, and it knows whether the calling thread holds it.
class WriteMutex {
public:
  void lock();
  void unlock();
  bool held_here() const { return owner_.load(std::memory_order_acquire) == std::this_thread::get_id(); }

private:
  std::recursive_mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0; // touched by the owner only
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

  // One SQLite connection with its statement cache (defined with the implementation).
  struct Connection;

private:
  friend class ReadScope;
  friend class Transaction;

  std::unique_ptr<Connection> open_reader();
  Connection *current();
  void checkpoint_loop();
  int checkpoint(); // the frames in the journal

  std::string path_;
  std::unique_ptr<Connection> writer_;
  WriteMutex mutex_;
  int transaction_depth_ = 0; // touched by the write lock's owner only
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

// Holds the write lock and one write transaction; rolls back unless committed.
class Transaction {
public:
  explicit Transaction(Database &db);
  Transaction(const Transaction &) = delete;
  Transaction &operator=(const Transaction &) = delete;
  ~Transaction();
  void commit();

private:
  std::unique_lock<WriteMutex> lock_;
  Database &db_;
  bool nested_;
  bool done_ = false;
};

} // namespace devserver
