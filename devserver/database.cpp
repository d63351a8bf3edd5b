#include "devserver/database.h"

#include <algorithm>
#include <chrono>
#include <sqlite3.h>
#include <stdexcept>

namespace devserver {

struct Database::Connection {
  sqlite3 *db = nullptr;
  std::map<std::string, sqlite3_stmt *> cache;

  Connection(const std::string &path, int flags) {
    if (sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
      sqlite3_close(db);
      throw std::runtime_error("cannot open database " + path + ": " + msg);
    }
    sqlite3_busy_timeout(db, 5000);
    // Pages of the database file are read through a mapping: a reader whose cache a commit made
    // stale reads them again without a copy.
    sqlite3_exec(db, "PRAGMA mmap_size=1073741824", nullptr, nullptr, nullptr);
  }
  ~Connection() {
    for (auto &[sql, stmt] : cache)
      sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  void exec(const std::string &sql) {
    char *err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "unknown error";
      sqlite3_free(err);
      throw std::runtime_error("SQL error: " + msg);
    }
  }
  // Runs a statement without rows through the cache (BEGIN, COMMIT, ...).
  void run(const std::string &sql) { prepare(sql).run(); }
  Statement prepare(const std::string &sql) {
    auto it = cache.find(sql);
    if (it != cache.end())
      return Statement(db, it->second);
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v3(db, sql.c_str(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
        SQLITE_OK)
      throw std::runtime_error("SQL error (prepare " + sql + "): " + sqlite3_errmsg(db));
    cache.emplace(sql, stmt);
    return Statement(db, stmt);
  }
};

namespace {

// The read connections this thread is using, one per database, with the depth of its scopes.
struct ActiveReader {
  const Database *db;
  Database::Connection *connection;
  int depth;
};
thread_local std::vector<ActiveReader> t_readers;

ActiveReader *active_reader(const Database *db) {
  for (auto &r : t_readers)
    if (r.db == db)
      return &r;
  return nullptr;
}

} // namespace

Statement::Statement(sqlite3 *connection, sqlite3_stmt *stmt) : connection_(connection), stmt_(stmt) {}

Statement::Statement(Statement &&other) noexcept : connection_(other.connection_), stmt_(other.stmt_) {
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

void Statement::fail(const std::string &what) const {
  throw std::runtime_error("SQL error (" + what + "): " + sqlite3_errmsg(connection_));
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
    fail("bind");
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
  fail("step");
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

void WriteMutex::lock() {
  if (held_here()) {
    mutex_.lock();
    ++depth_;
    return;
  }
  waiters_.fetch_add(1, std::memory_order_acq_rel);
  mutex_.lock();
  waiters_.fetch_sub(1, std::memory_order_acq_rel);
  depth_ = 1;
  owner_.store(std::this_thread::get_id(), std::memory_order_release);
}

void WriteMutex::unlock() {
  if (depth_ == 1 && db_)
    db_->on_release();
  if (--depth_ == 0)
    owner_.store(std::thread::id(), std::memory_order_release);
  mutex_.unlock();
}

namespace {

// Before the first connection: no global memory statistics, whose mutex every allocation of
// every connection would otherwise take.
const std::string &configured(const std::string &path) {
  static const bool once = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  static_cast<void>(once);
  return path;
}

} // namespace

Database::Database(const std::string &path)
    : path_(configured(path)),
      writer_(std::make_unique<Connection>(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) {
  mutex_.db_ = this;
  // WAL: readers on their own connections see the last commit while the writer works.
  writer_->exec("PRAGMA journal_mode=WAL");
  writer_->exec("PRAGMA synchronous=NORMAL");
  writer_->exec("PRAGMA foreign_keys=ON");
  // The writer's cache keeps its pages across transactions (no other connection writes): big
  // enough for the whole working set, a lookup does not read the journal again.
  writer_->exec("PRAGMA cache_size=-65536");
  // Checkpoints (and their syncs) run on a connection of their own, never in a commit.
  writer_->exec("PRAGMA wal_autocheckpoint=0");
  checkpointer_ = std::make_unique<Connection>(path, SQLITE_OPEN_READWRITE);
  checkpointer_->exec("PRAGMA journal_mode=WAL"); // opens the journal: a checkpoint needs it open
  checkpoint_thread_ = std::thread([this] { checkpoint_loop(); });
}

Database::~Database() {
  {
    std::lock_guard lock(checkpoint_mutex_);
    stopping_ = true;
  }
  checkpoint_wanted_.notify_all();
  if (checkpoint_thread_.joinable())
    checkpoint_thread_.join();
}

int Database::checkpoint() {
  // Passive: it copies what no reader still needs and waits for nobody.
  int frames = 0, copied = 0;
  sqlite3_wal_checkpoint_v2(checkpointer_->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
  return frames;
}

void Database::checkpoint_loop() {
  // Journal frames above which the journal is started anew (about 16 MiB).
  constexpr int kRestartFrames = 4096;
  auto last_restart = std::chrono::steady_clock::now();
  std::unique_lock lock(checkpoint_mutex_);
  while (!stopping_) {
    checkpoint_wanted_.wait_for(lock, std::chrono::milliseconds(100));
    if (stopping_ || commits_.exchange(0) == 0)
      continue;
    lock.unlock();
    const int frames = checkpoint();
    const auto now = std::chrono::steady_clock::now();
    if (frames > kRestartFrames && now - last_restart > std::chrono::seconds(1)) {
      // The journal only starts again from its beginning once every frame is copied when a
      // writer begins: the few frames written since are copied with the writers held back.
      std::lock_guard writers(mutex_);
      checkpoint();
      last_restart = now;
    }
    lock.lock();
  }
}

std::unique_ptr<Database::Connection> Database::open_reader() {
  {
    std::lock_guard lock(pool_mutex_);
    if (!idle_readers_.empty()) {
      auto c = std::move(idle_readers_.back());
      idle_readers_.pop_back();
      return c;
    }
  }
  auto c = std::make_unique<Connection>(path_, SQLITE_OPEN_READONLY);
  c->exec("PRAGMA query_only=ON");
  return c;
}

Database::Connection *Database::current() {
  if (mutex_.held_here())
    return writer_.get();
  if (auto r = active_reader(this))
    return r->connection;
  // Neither a write lock nor a read scope: the writer, as the caller is meant to hold its lock.
  return writer_.get();
}

Statement Database::prepare(const std::string &sql) {
  return current()->prepare(sql);
}

void Database::exec(const std::string &sql) {
  writer_->exec(sql);
}

int64_t Database::last_insert_id() const {
  return sqlite3_last_insert_rowid(writer_->db);
}
int Database::changes() const {
  return sqlite3_changes(writer_->db);
}

void Database::fail(const std::string &what) const {
  throw std::runtime_error("SQL error (" + what + "): " + sqlite3_errmsg(writer_->db));
}

ReadScope::ReadScope(Database &db) : db_(db) {
  if (db_.mutex_.held_here())
    return;
  if (auto r = active_reader(&db_)) {
    ++r->depth;
    nested_ = true;
    return;
  }
  connection_ = db_.open_reader();
  connection_->run("BEGIN");
  t_readers.push_back({&db_, connection_.get(), 1});
}

ReadScope::~ReadScope() {
  if (nested_) {
    if (auto r = active_reader(&db_))
      --r->depth;
    return;
  }
  if (!connection_)
    return;
  t_readers.erase(std::remove_if(t_readers.begin(), t_readers.end(),
                                 [this](const ActiveReader &a) { return a.db == &db_; }),
                  t_readers.end());
  try {
    connection_->run("COMMIT");
  } catch (const std::exception &) {
    // A read transaction has nothing to keep; a connection that cannot end it is dropped.
    return;
  }
  std::lock_guard lock(db_.pool_mutex_);
  db_.idle_readers_.push_back(std::move(connection_));
}

namespace {

// A group takes the writes of this many transactions at most, or of this long: enough to
// share a commit among the writers that queue for the lock, short enough that the first of
// them does not wait long for its answer.
constexpr int kGroupMembers = 8;
constexpr auto kGroupAge = std::chrono::milliseconds(2);

} // namespace

std::shared_ptr<Database::Group> Database::join_group() {
  if (group_ && sqlite3_get_autocommit(writer_->db)) {
    // A failed statement ended the whole transaction: its group is lost.
    ++rollbacks_;
    end_group("the transaction was rolled back by a failed statement");
  }
  if (!group_) {
    writer_->run("BEGIN IMMEDIATE");
    group_ = std::make_shared<Group>();
    group_members_ = 0;
    group_started_ = std::chrono::steady_clock::now();
  }
  ++group_members_;
  return group_;
}

void Database::finish_group() {
  if (!group_)
    return;
  std::string error;
  if (sqlite3_get_autocommit(writer_->db)) {
    ++rollbacks_;
    error = "the transaction was rolled back by a failed statement";
  } else {
    try {
      writer_->run("COMMIT");
    } catch (const std::exception &e) {
      error = e.what();
      ++rollbacks_;
      try {
        writer_->run("ROLLBACK");
      } catch (const std::exception &) {
        // Nothing is kept either way; the members learn the commit's error.
      }
    }
  }
  commits_.fetch_add(1, std::memory_order_relaxed);
  end_group(error);
}

void Database::end_group(const std::string &error) {
  if (group_tree_change_) {
    // Counted once readers see it (or once it failed).
    tree_changes_.fetch_add(1, std::memory_order_acq_rel);
    group_tree_change_ = false;
  }
  std::shared_ptr<Group> group = std::move(group_);
  {
    std::lock_guard lock(group_mutex_);
    group->done = true;
    group->error = error;
  }
  group_done_.notify_all();
}

void Database::on_release() {
  if (group_ && (!mutex_.contended() || group_members_ >= kGroupMembers ||
                 std::chrono::steady_clock::now() - group_started_ >= kGroupAge))
    finish_group();
}

void Database::wait_for(const std::shared_ptr<Group> &group) {
  std::unique_lock lock(group_mutex_);
  group_done_.wait(lock, [&] { return group->done; });
  if (!group->error.empty())
    throw std::runtime_error("SQL error (commit): " + group->error);
}

Transaction::Transaction(Database &db) : lock_(db.mutex()), db_(db), nested_(db.transaction_depth_ > 0) {
  if (!nested_) {
    db_.join_group();
    db_.writer_->run("SAVEPOINT tx");
  }
  ++db_.transaction_depth_;
}

void Transaction::commit() {
  if (nested_) {
    done_ = true;
    return;
  }
  db_.writer_->run("RELEASE tx");
  done_ = true;
  std::shared_ptr<Database::Group> group = db_.group_;
  if (db_.mutex().depth() == 1) {
    // Another writer may go on while this one waits for the common commit.
    --db_.transaction_depth_;
    released_ = true;
    lock_.unlock();
  } else {
    db_.finish_group(); // the lock stays held above this transaction: nobody could commit
  }
  db_.wait_for(group);
}

void Transaction::commit_now() {
  if (nested_) {
    done_ = true;
    return;
  }
  db_.writer_->run("RELEASE tx");
  done_ = true;
  std::shared_ptr<Database::Group> group = db_.group_;
  db_.finish_group();
  db_.wait_for(group);
}

Transaction::~Transaction() {
  if (released_)
    return;
  --db_.transaction_depth_;
  if (!done_ && !nested_) {
    ++db_.rollbacks_;
    try {
      // Only this transaction's writes go; the others of its group stay.
      db_.writer_->run("ROLLBACK TO tx");
      db_.writer_->run("RELEASE tx");
    } catch (const std::exception &) {
      // The failing statement ended the whole transaction; its group learns it at its commit.
    }
  }
}

} // namespace devserver
