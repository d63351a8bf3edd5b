// A small RAII layer over one SQLite connection shared by all request threads: a re-entrant
// lock serialises access, statements are prepared once and cached, and every change runs in
// one transaction that rolls back unless committed.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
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
  Statement(Database &db, sqlite3_stmt *stmt);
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
  Database *db_;
  sqlite3_stmt *stmt_;
};

class Database {
public:
  explicit Database(const std::string &path);
  Database(const Database &) = delete;
  Database &operator=(const Database &) = delete;
  ~Database();

  std::recursive_mutex &mutex() { return mutex_; }
  // The caller must hold the mutex for as long as the statement lives.
  Statement prepare(const std::string &sql);
  void exec(const std::string &sql);
  int64_t last_insert_id() const;
  int changes() const;
  [[noreturn]] void fail(const std::string &what) const;

private:
  sqlite3 *db_ = nullptr;
  std::recursive_mutex mutex_;
  std::map<std::string, sqlite3_stmt *> cache_;
};

// Holds the database lock and one write transaction; rolls back unless committed.
class Transaction {
public:
  explicit Transaction(Database &db);
  Transaction(const Transaction &) = delete;
  Transaction &operator=(const Transaction &) = delete;
  ~Transaction();
  void commit();

private:
  std::unique_lock<std::recursive_mutex> lock_;
  Database &db_;
  bool nested_;
  bool done_ = false;
};

} // namespace devserver
