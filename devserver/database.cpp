#include "devserver/database.h"

#include <sqlite3.h>
#include <stdexcept>

namespace devserver {

namespace {
thread_local int t_transaction_depth = 0;
}

Statement::Statement(Database &db, sqlite3_stmt *stmt) : db_(&db), stmt_(stmt) {}

Statement::Statement(Statement &&other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Statement &Statement::bind(int index, const SqlValue &value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(value))
    rc = sqlite3_bind_null(stmt_, index);
  else if (auto i = std::get_if<int64_t>(&value))
    rc = sqlite3_bind_int64(stmt_, index, *i);
  else if (auto d = std::get_if<double>(&value))
    rc = sqlite3_bind_double(stmt_, index, *d);
  else {
    const auto &s = std::get<std::string>(value);
    rc = sqlite3_bind_text(stmt_, index, s.data(), int(s.size()), SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK)
    db_->fail("bind");
  return *this;
}

Statement &Statement::bind_opt(int index, const std::optional<std::string> &value) {
  return value ? bind(index, *value) : bind_null(index);
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW)
    return true;
  if (rc == SQLITE_DONE)
    return false;
  db_->fail("step");
}

void Statement::run() {
  while (step()) {
  }
}

bool Statement::is_null(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}
int64_t Statement::int64(int col) const {
  return sqlite3_column_int64(stmt_, col);
}
std::string Statement::text(int col) const {
  auto p = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, col));
  return p ? std::string(p, size_t(sqlite3_column_bytes(stmt_, col))) : std::string();
}
std::optional<std::string> Statement::opt_text(int col) const {
  if (is_null(col))
    return std::nullopt;
  return text(col);
}

Database::Database(const std::string &path) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("cannot open database " + path + ": " + msg);
  }
  sqlite3_busy_timeout(db_, 5000);
  // One connection of one process owns the store: no file locks per statement.
  exec("PRAGMA locking_mode=EXCLUSIVE");
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=NORMAL");
  exec("PRAGMA foreign_keys=ON");
}

Database::~Database() {
  for (auto &[sql, stmt] : cache_)
    sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

Statement Database::prepare(const std::string &sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end())
    return Statement(*this, it->second);
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.c_str(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
      SQLITE_OK)
    fail("prepare " + sql);
  cache_.emplace(sql, stmt);
  return Statement(*this, stmt);
}

void Database::exec(const std::string &sql) {
  char *err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    throw std::runtime_error("SQL error: " + msg);
  }
}

int64_t Database::last_insert_id() const {
  return sqlite3_last_insert_rowid(db_);
}
int Database::changes() const {
  return sqlite3_changes(db_);
}

void Database::fail(const std::string &what) const {
  throw std::runtime_error("SQL error (" + what + "): " + sqlite3_errmsg(db_));
}

Transaction::Transaction(Database &db) : lock_(db.mutex()), db_(db), nested_(t_transaction_depth > 0) {
  if (!nested_)
    db_.exec("BEGIN IMMEDIATE");
  ++t_transaction_depth;
}

void Transaction::commit() {
  if (!nested_)
    db_.exec("COMMIT");
  done_ = true;
}

Transaction::~Transaction() {
  --t_transaction_depth;
  if (!done_ && !nested_) {
    try {
      db_.exec("ROLLBACK");
    } catch (const std::exception &) {
      // The transaction is already gone (the failing statement ended it); nothing is kept.
    }
  }
}

} // namespace devserver
