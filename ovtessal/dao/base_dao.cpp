/*
 * Opens an SQLite database, repairing or restoring a damaged file first, then gives each thread
 * its own connection and runs schema migrations, dumps and backups. The constructor checks the
 * file, opens the main connection and records the schema version from which `migrate` later
 * starts. `read_connection` and `write_connection` make other threads wait on `tx_lock_` while a
 * migration works on the main connection; `lock_` keeps write groups, forced checkpoints, backups
 * and restores apart. In WAL mode a hook on every pooled connection tells the `Checkpointer` how
 * long the log is after each commit.
 */
#include "ovtessal/dao/base_dao.h"
#include "ovtessal/core/utils_paths.h"

#include "ovtessal/core/exceptions.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTemporaryFile>
#include <QThread>

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.dao.base_dao")

std::function<void(const QString &)> &error_hook() {
  // One hook for the whole process, shared by every database object. While none is set,
  // `report_error` does nothing.
  static std::function<void(const QString &)> hook;
  return hook;
}

void report_error(const QString &message) {
  if (error_hook())
    error_hook()(message);
}

bool is_no_space(int code) {
  // SQLite's extended result codes keep the primary code in their low 8 bits: 266 (a read error) &
  // 0xff is 10, the general I/O error.
  switch (code & 0xff) {
  case SQLITE_FULL:
  case SQLITE_NOMEM:
  case SQLITE_TOOBIG:
    return true;
  default:
    return false;
  }
}

// A value as an SQL literal of the dump.
QString sql_literal(const QVariant &v) {
  switch (v.userType()) {
  case QMetaType::UnknownType:
    return "NULL";
  case QMetaType::LongLong:
    return QString::number(v.toLongLong());
  case QMetaType::Double: {
    // NaN has no SQL literal and becomes NULL. 1e999 is beyond the range of a double, so SQLite
    // reads it back as infinity, and 17 significant digits bring any finite double back exactly.
    const double d = v.toDouble();
    if (std::isnan(d))
      return "NULL";
    return std::isinf(d) ? (d > 0 ? "1e999" : "-1e999") : QString::number(d, 'g', 17);
  }
  case QMetaType::QByteArray:
    return QString("X'%1'").arg(QString::fromLatin1(v.toByteArray().toHex()));
  default: {
    // "a", a line feed and "b" become CAST(X'610a62' AS TEXT), while "it's" is written as 'it''s'.
    const QByteArray data = v.toString().toUtf8();
    // Texts with control characters (line breaks, NUL) are written as hexadecimal so that
    // every statement keeps to one line and comes back byte for byte.
    for (const char c : data)
      if (static_cast<unsigned char>(c) < 0x20)
        return QString("CAST(X'%1' AS TEXT)").arg(QString::fromLatin1(data.toHex()));
    QString text = v.toString();
    text.replace('\'', "''");
    return "'" + text + "'";
  }
  }
}

QString one_line(QString sql) {
  // The pair goes first, so a CRLF becomes one space and not two.
  sql.replace("\r\n", " ");
  sql.replace('\n', ' ');
  sql.replace('\r', ' ');
  return sql;
}

void sync_file(QFile &file) {
  // fsync only covers what the system already holds, so Qt's own buffer has to be written out
  // first.
  file.flush();
  if (::fsync(file.handle()) != 0)
    throw OSError(QString("Unable to sync %1").arg(file.fileName()), errno);
}

// What SQLite keeps beside a database: the write-ahead log, its shared index and the rollback
// journal. The log can hold committed pages that the main file lacks, so these files move with it.
const char *const COMPANIONS[] = {"-wal", "-shm", "-journal"};

// Moves a database with its companions to another name; false when the main file failed.
bool move_db_files(const QString &from, const QString &to) {
  // `QFile::rename` does not overwrite an existing file, so the target name is cleared first,
  // companions included.
  BaseDAO::remove_db_files(to);
  if (!QFile::rename(from, to))
    return false;
  for (const char *suffix : COMPANIONS)
    if (QFile::exists(from + suffix))
      QFile::rename(from + suffix, to + suffix);
  return true;
}

} // namespace

namespace detail {

// Checkpoints of a write-ahead log, run on a thread of their own. A checkpoint copies the logged
// pages into the database and syncs both files to disk; run by the committing thread, as SQLite
// does by default, it makes one commit in every few hundred wait for the disk. Here the
// committing thread only asks, and the checkpoint runs beside the next writes.
//
// A checkpoint that new commits overtake leaves the log as long as it was: SQLite starts the log
// again from its beginning only once every page in it has been copied. So when the log reaches
// FORCE_PAGES, the committing thread (the only writer, under the database's write lock) waits
// for the checkpoint under way and copies the pages left itself, and the log starts again.
//
// While a group of bulk writes is under way (a scan writing thousands of rows a second) that
// limit is BULK_FORCE_PAGES: the pages such writes change are mostly the same index pages again
// and again, so a longer log holds fewer copies of them to write back, and the writer stops for
// far fewer checkpoints. The log still never grows past that limit and one transaction.
class Checkpointer {
public:
  // Pages in the log from which a checkpoint is asked for (SQLite's own default), and from which
  // the committing thread completes one (about 40 MiB of log; 160 MiB during bulk writes).
  static constexpr int ASK_PAGES = 1000;
  static constexpr int FORCE_PAGES = 10 * ASK_PAGES;
  static constexpr int BULK_FORCE_PAGES = 4 * FORCE_PAGES;

  explicit Checkpointer(QString path) : path_(std::move(path)) {}
  ~Checkpointer() { stop(); }

  // Installed on every connection of the database in place of the automatic checkpoint. Asks
  // once per ASK_PAGES pages of growth, not on every commit, which would run checkpoints back
  // to back.
  static int on_commit(void *self, sqlite3 *db, const char *schema, int pages) {
    auto &me = *static_cast<Checkpointer *>(self);
    // With no bulk writes, a log growing through 999, 1000, 1800 and 2000 pages asks at 1000 and
    // again at 2000; from 10,000 the copy is made right here. During bulk writes that last step
    // waits until 40,000.
    if (pages >= (me.bulk_writers_.load() > 0 ? BULK_FORCE_PAGES : FORCE_PAGES)) {
      // Blocks until a checkpoint of the background thread is over, since that one holds the same
      // mutex throughout.
      std::lock_guard running(me.running_);
      sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      me.asked_at_ = 0;
    } else if (pages < ASK_PAGES) {
      me.asked_at_ = 0; // the log started again from its beginning
    } else if (pages - me.asked_at_ >= ASK_PAGES) {
      me.asked_at_ = pages;
      me.ask();
    }
    // An error returned by a WAL hook would be reported by the statement that committed, although
    // its commit stands.
    return SQLITE_OK;
  }

  // A group of bulk writes begins or ends.
  void begin_bulk() { ++bulk_writers_; }
  // A count and not a flag: with two groups open, the end of the first keeps the higher limit for
  // the second.
  void end_bulk() { --bulk_writers_; }

  // Ends the thread (a checkpoint under way completes first). A later request starts it again.
  void stop() {
    std::thread ending;
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
      // Moved out under the mutex but joined without it: the thread needs `mutex_` to wake and see
      // `stopping_`, so joining while holding it would never end.
      ending = std::move(thread_);
    }
    wake_.notify_all();
    if (ending.joinable())
      ending.join();
    std::lock_guard guard(mutex_);
    // Both flags are cleared so that the next `ask` can start a fresh thread.
    stopping_ = false;
    asked_ = false;
  }

private:
  void ask() {
    std::lock_guard guard(mutex_);
    if (stopping_)
      return;
    asked_ = true;
    // Starts the thread on the first request, and again after `stop`, which leaves `thread_`
    // empty.
    if (!thread_.joinable())
      thread_ = std::thread([this] { run(); });
    wake_.notify_one();
  }

  void run() {
    std::unique_lock guard(mutex_);
    while (true) {
      wake_.wait(guard, [this] { return asked_ || stopping_; });
      if (stopping_)
        return;
      // Cleared before the work, so a request made during the checkpoint leads to another round;
      // several such requests merge into one.
      asked_ = false;
      // Unlocked during the checkpoint, otherwise `ask` would make the committing thread wait for
      // the disk.
      guard.unlock();
      checkpoint();
      guard.lock();
    }
  }

  // A connection of its own for each checkpoint, never creating the file: a database removed
  // meanwhile is not brought back empty.
  void checkpoint() {
    std::lock_guard running(running_);
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path_.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) == SQLITE_OK) {
      // A connection finds the log on its first read; before that a checkpoint has nothing to do.
      sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
      const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      // Busy and locked are ordinary outcomes: the pages stay in the log for a later checkpoint.
      if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED)
        qCWarning(lc).noquote() << QString("Checkpoint of %1 failed: %2").arg(path_, sqlite3_errmsg(db));
    }
    // Runs after a failed open too, since SQLite usually hands out a handle even then; a null
    // handle is accepted.
    sqlite3_close_v2(db);
  }

  const QString path_;
  std::mutex running_; // held through every checkpoint
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  bool asked_ = false;
  bool stopping_ = false;
  // Atomic because the hook runs on whichever thread commits.
  std::atomic<int> asked_at_{0}; // log length at the last request
  std::atomic<int> bulk_writers_{0};
};

// The connections of one database object, one per thread. A thread's connection is closed
// when the thread ends (through a thread-local hook) or when the object is disposed.
struct ConnectionPool : std::enable_shared_from_this<ConnectionPool> {
  // First, so that it outlives every connection that may call it.
  std::unique_ptr<Checkpointer> checkpointer; // write-ahead-log databases only
  QString path;
  QString synchronous;
  // Guards `main` and `by_thread`. The other fields are set up by the constructor of `BaseDAO`
  // before another thread can use the pool.
  std::mutex mutex;
  std::thread::id main_thread;
  std::shared_ptr<sqlite::Connection> main;
  std::map<std::thread::id, std::shared_ptr<sqlite::Connection>> by_thread;

  // Temporary storage, sync level and WAL hook belong to a connection and not to the file, so each
  // new connection needs them again.
  std::shared_ptr<sqlite::Connection> open() const {
    auto connection = std::make_shared<sqlite::Connection>(path);
    connection->execute_script("PRAGMA temp_store=MEMORY");
    connection->execute_script("PRAGMA synchronous=" + synchronous);
    if (checkpointer)
      sqlite3_wal_hook(connection->handle(), &Checkpointer::on_commit, checkpointer.get());
    return connection;
  }

  void release(std::thread::id thread) {
    // Declared before the guard and therefore destroyed after it: if this is the last reference,
    // the connection closes with the mutex already released.
    std::shared_ptr<sqlite::Connection> closing;
    std::lock_guard guard(mutex);
    auto found = by_thread.find(thread);
    if (found != by_thread.end()) {
      closing = std::move(found->second);
      by_thread.erase(found);
    }
  }

  sqlite::Connection &for_thread();
};

namespace {
struct ThreadHook {
  // Weak references, so that a running thread does not keep the pool of a deleted database alive.
  // Releasing at thread end also matters because the system may reuse a thread id, and the new
  // thread would then find the old connection.
  std::vector<std::weak_ptr<ConnectionPool>> pools;
  ~ThreadHook() {
    const auto me = std::this_thread::get_id();
    for (auto &weak : pools)
      if (auto pool = weak.lock())
        pool->release(me);
  }
};
thread_local ThreadHook thread_hook;
} // namespace

sqlite::Connection &ConnectionPool::for_thread() {
  const auto me = std::this_thread::get_id();
  std::lock_guard guard(mutex);
  // The main thread's connection is kept apart from the map and is not closed by the thread hook;
  // it stays until `dispose` or the destructor.
  if (me == main_thread) {
    if (!main)
      main = open();
    return *main;
  }
  auto found = by_thread.find(me);
  if (found != by_thread.end())
    return *found->second;
  auto connection = open();
  sqlite::Connection &ref = *connection;
  by_thread.emplace(me, std::move(connection));
  // Registered when a connection is opened, not on each call. The returned reference holds until
  // the thread ends or the connection is disposed of.
  thread_hook.pools.push_back(weak_from_this());
  return ref;
}

} // namespace detail

// Opening

BaseDAO::BaseDAO(const QString &db, Settings settings, QObject *parent)
    : QObject(parent), db_(db), settings_(std::move(settings)),
      pool_(std::make_shared<detail::ConnectionPool>()) {
  qCInfo(lc).noquote() << QString("Create %1 on %2").arg(settings_.class_name, db_);
  existed_ = QFileInfo::exists(db_);
  if (existed_) {
    try {
      // Throws a DatabaseError only when the damaged file cannot even be dumped. The newest backup
      // is tried next, and an empty database comes last.
      fix_db(db_);
    } catch (const sqlite::DatabaseError &) {
      // When the disk is full this throws an OSError instead of returning false. It leaves the
      // constructor, so the database is not deleted for want of space.
      if (!restore_backup()) {
        qCWarning(lc).noquote() << QString("Unable to restore %1, starting from an empty database").arg(db_);
        remove_db_files(db_);
        existed_ = false;
      }
    }
  }

  pool_->path = db_;
  pool_->synchronous = settings_.synchronous;
  // Has to exist before the first `open`, which installs the hook only when there is a
  // checkpointer.
  if (settings_.journal_mode.compare("WAL", Qt::CaseInsensitive) == 0)
    pool_->checkpointer = std::make_unique<detail::Checkpointer>(db_);
  // The thread that constructs the object counts as its main thread from here on.
  pool_->main_thread = std::this_thread::get_id();
  const QFileInfo info(db_);
  qCInfo(lc).noquote() << QString("Create main connection on %1 (dir_exists=%2, file_exists=%3)")
                              .arg(db_, info.dir().exists() ? "True" : "False",
                                   info.exists() ? "True" : "False");
  try {
    pool_->main = pool_->open();
  } catch (const sqlite::DatabaseError &error) {
    throw sqlite::DatabaseError("Unable to connect to database.", error.code());
  }
  sqlite::Connection &main = *pool_->main;
  main.scalar("PRAGMA journal_mode=" + settings_.journal_mode);
  if (existed_) {
    // A file that was there, even one just repaired or restored, tells its own version; a new one
    // is stamped 0, from which the whole migration list runs.
    initial_version_ = read_schema_version(main, true);
  } else {
    set_schema_version(main, 0);
    initial_version_ = 0;
  }
}

BaseDAO::~BaseDAO() {
  if (pool_) {
    {
      std::lock_guard guard(pool_->mutex);
      pool_->by_thread.clear();
      pool_->main.reset();
    }
    // The connections are closed first, so no commit through them can ask for a checkpoint once
    // the thread is stopped.
    if (pool_->checkpointer)
      pool_->checkpointer->stop();
  }
}

QString BaseDAO::to_string() const {
  return QString("<%1 db=%2, exists=%3>")
      .arg(settings_.class_name, db_, QFileInfo::exists(db_) ? "True" : "False");
}

const QMap<QString, int> &BaseDAO::version_table() {
  // Schema version by application version. An application version that is not listed has no
  // target, so `migrate` never downgrades for it.
  static const QMap<QString, int> table = {{"5.2.8", 21}, {"5.3.0", 22}};
  return table;
}

void BaseDAO::set_error_hook(std::function<void(const QString &)> hook) {
  error_hook() = std::move(hook);
}

// Connections

sqlite::Connection &BaseDAO::main_connection() const {
  std::lock_guard guard(pool_->mutex);
  // Opens the main connection again if it was disposed of.
  if (!pool_->main)
    pool_->main = pool_->open();
  return *pool_->main;
}

sqlite::Connection &BaseDAO::own_connection() const {
  return pool_->for_thread();
}

void BaseDAO::wait_for_migration() const {
  qCDebug(lc).noquote() << "In transaction wait for read connection";
  // Only a barrier: it blocks until `migrate` releases the lock, then lets go of it on return.
  QMutexLocker wait(&tx_lock_);
}

sqlite::Connection &BaseDAO::read_connection() const {
  // Holds the id of the migrating thread, null otherwise. That thread must read through the main
  // connection to see the changes it has not committed yet.
  const Qt::HANDLE migrating = in_tx_.load();
  if (migrating) {
    if (migrating == QThread::currentThreadId())
      return main_connection();
    wait_for_migration();
  }
  return own_connection();
}

sqlite::Connection &BaseDAO::write_connection() const {
  const Qt::HANDLE migrating = in_tx_.load();
  if (migrating) {
    if (migrating == QThread::currentThreadId())
      return main_connection();
    // Another thread's writes must not land inside the migration's transaction.
    wait_for_migration();
  }
  return own_connection();
}

int BaseDAO::open_connections() const {
  std::lock_guard guard(pool_->mutex);
  return int(pool_->by_thread.size()) + (pool_->main ? 1 : 0);
}

void BaseDAO::dispose() {
  qCInfo(lc).noquote() << QString("Disposing SQLite database %1").arg(db_);
  // Both are declared outside the locked block, so the connections close after the pool's mutex is
  // released. Only the calling thread's and the main one are taken; those of other threads close
  // when their threads end.
  std::shared_ptr<sqlite::Connection> mine;
  std::shared_ptr<sqlite::Connection> main;
  {
    std::lock_guard guard(pool_->mutex);
    auto found = pool_->by_thread.find(std::this_thread::get_id());
    if (found != pool_->by_thread.end()) {
      mine = std::move(found->second);
      pool_->by_thread.erase(found);
    }
    main = std::move(pool_->main);
  }
  if (pool_->checkpointer)
    pool_->checkpointer->stop();
}

// Groups many writes under the write lock and one transaction, and raises the log limit for as
// long as the group lives.
BaseDAO::WriteGroup::WriteGroup(BaseDAO &dao)
    : locker_(&dao.lock()), tx_(dao.write_connection()), pool_(dao.pool_) {
  if (pool_->checkpointer)
    pool_->checkpointer->begin_bulk();
}

BaseDAO::WriteGroup::~WriteGroup() {
  if (pool_->checkpointer)
    pool_->checkpointer->end_bulk();
}

void BaseDAO::WriteGroup::commit() {
  // Called while the group is still counted as bulk, so the hook that this commit triggers applies
  // the higher limit.
  tx_.commit();
}

void BaseDAO::force_commit() {
  // Other journal modes have no write-ahead log to copy back.
  if (settings_.journal_mode.compare("WAL", Qt::CaseInsensitive) != 0)
    return;
  qCInfo(lc).noquote() << QString("Forcing WAL checkpoint on %1").arg(db_);
  QMutexLocker locker(&lock_);
  write_connection().query("PRAGMA wal_checkpoint(PASSIVE)");
}

// Schema versions and migrations

void BaseDAO::set_schema_version(sqlite::Connection &cursor, int version) {
  // A pragma takes no bound parameter; the version is an integer formatted here.
  cursor.execute_script(QString("PRAGMA user_version = %1").arg(version));
}

int BaseDAO::get_schema_version() const {
  return read_schema_version(read_connection(), existed_);
}

int BaseDAO::read_schema_version(sqlite::Connection &cursor, bool existed) const {
  // Zero is ambiguous: a database without a version yet, or an older one that keeps it in the
  // Configuration table. The result is 0 without that table and -1 when the table has no version
  // row, which makes the upgrade run the old migrations.
  const int version = cursor.scalar("PRAGMA user_version").toInt();
  if (version != 0 || !existed)
    return version;
  if (!table_exists(cursor, "Configuration"))
    return 0;
  const sqlite::Row row =
      cursor.query_one("SELECT value FROM Configuration WHERE name = ?", {"schema_version"});
  if (row.empty())
    return -1;
  return row.value(0).toInt();
}

bool BaseDAO::table_exists(sqlite::Connection &cursor, const QString &name) {
  return !cursor.query_one("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?", {name})
              .empty();
}

QStringList BaseDAO::_get_columns(sqlite::Connection &cursor, const QString &table) {
  QStringList columns;
  for (const sqlite::Row &row : cursor.query("SELECT name FROM pragma_table_info(?)", {table}))
    columns << row.value(0).toString();
  return columns;
}

void BaseDAO::_create_table(sqlite::Connection &cursor, const QString &name, bool force) {
  if (name == "Configuration") {
    // With `force` the statement fails if the table is still there; `_migrate_table` uses it right
    // after renaming the old table away.
    cursor.execute_script(QString("CREATE TABLE %1Configuration (name VARCHAR NOT NULL, value VARCHAR, "
                                  "PRIMARY KEY (name))")
                              .arg(force ? "" : "IF NOT EXISTS "));
    return;
  }
  throw ValueError(QString("Unknown table %1").arg(name));
}

void BaseDAO::_migrate_table(sqlite::Connection &cursor, const QString &name) {
  const QString backup = sqlite::quote_identifier(name + "Migration");
  // A backup table left under this name would make the rename below fail.
  cursor.execute_script("DROP TABLE IF EXISTS " + backup);
  cursor.execute_script(QString("ALTER TABLE %1 RENAME TO %2").arg(sqlite::quote_identifier(name), backup));
  _create_table(cursor, name, true);
  const QStringList target = _get_columns(cursor, name);
  // Only columns present on both sides are copied, by name, so their order may differ. From (a, b)
  // to (b, c) only b is carried over: a is lost and c takes its default.
  QStringList shared;
  for (const QString &column : _get_columns(cursor, name + "Migration"))
    if (target.contains(column))
      shared << sqlite::quote_identifier(column);
  const QString list = shared.join(", ");
  cursor.execute_script(
      QString("INSERT INTO %1 (%2) SELECT %2 FROM %3").arg(sqlite::quote_identifier(name), list, backup));
  cursor.execute_script("DROP TABLE " + backup);
}

void BaseDAO::migrate() {
  // Locked before `in_tx_` is set, so a thread that sees the id also finds the lock taken and
  // waits.
  QMutexLocker tx(&tx_lock_);
  in_tx_ = QThread::currentThreadId();
  try {
    Migrations list = migrations();
    const int version = initial_version_;
    const auto target = version_table().constFind(settings_.app_version);
    // A database at version 22 opened by application 5.2.8, whose target is 21, is downgraded; one
    // at 21 or below takes the upgrade path.
    if (target != version_table().constEnd() && version > *target)
      execute_database_donwgrade(version, *target, settings_.old_migrations_max_schema_version, list);
    else
      execute_database_upgrade(version, settings_.old_migrations_max_schema_version, list);
    migration_success_ = true;
  } catch (const std::exception &error) {
    qCCritical(lc).noquote() << QString("Migration of %1 failed: %2").arg(db_, error.what());
    // A failure is not thrown to the caller, only logged and recorded here.
    migration_success_ = false;
  }
  // Reached on success and on a caught failure, while `tx_lock_` is still held; waiting threads go
  // on once the function returns.
  in_tx_ = nullptr;
}

void BaseDAO::execute_database_upgrade(int version, int old_max, Migrations &list) {
  sqlite::Connection &cursor = main_connection();
  try {
    // One transaction covers every step. The schema version lives in the database header and is
    // part of it, so version and tables change together.
    sqlite::Transaction tx(cursor);
    // With an old maximum of 20, version 5 runs the old migrations and goes on from 20. Version 0,
    // a new database, skips them and runs the whole list.
    if ((version > 0 && version < old_max) || version == -1) {
      old_migrations(cursor, version);
      version = old_max;
    }
    for (auto &migration : list) {
      // The list runs in its own order and must be ascending, since the last migration applied
      // decides the version that is stored.
      if (migration->version() <= version)
        continue;
      qCDebug(lc).noquote() << QString("Running migration %1.").arg(migration->name());
      migration->upgrade(cursor);
      set_schema_version(cursor, migration->version());
      qCInfo(lc).noquote() << QString(
                                  "Migration %1 upgrade applied successfully. Schema is now at version %2.")
                                  .arg(migration->name())
                                  .arg(migration->version());
    }
    tx.commit();
  } catch (const std::exception &error) {
    qCCritical(lc).noquote() << "Database upgrade failed." << error.what();
    throw;
  }
}

void BaseDAO::execute_database_donwgrade(int version, int target, int old_max, Migrations &list) {
  sqlite::Connection &cursor = main_connection();
  try {
    sqlite::Transaction tx(cursor);
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      Migration &migration = **it;
      if (migration.version() > version)
        continue;
      // Stops at the first migration to keep, which again needs an ascending list. From 22 to 21,
      // migration 22 is undone and 21 ends the loop; migrations up to `old_max` are never undone.
      if (migration.version() <= target || migration.version() <= old_max)
        break;
      migration.downgrade(cursor);
      set_schema_version(cursor, migration.previous_version());
      qCInfo(lc).noquote() << QString(
                                  "Migration %1 downgrade applied successfully.Schema is now at version %2.")
                                  .arg(migration.name())
                                  .arg(migration.previous_version());
    }
    tx.commit();
  } catch (const std::exception &error) {
    qCCritical(lc).noquote() << "Database downgrade failed." << error.what();
    throw;
  }
}

// Health, dump and repair

bool BaseDAO::is_healthy(const QString &path) {
  qCInfo(lc).noquote() << QString("Checking database integrity: %1").arg(path);
  try {
    sqlite::Connection connection(path, sqlite::Connection::Mode::ReadOnly);
    // The check stops at the first problem. A sound database answers with exactly one row, "ok".
    const sqlite::Rows rows = connection.query("PRAGMA integrity_check(1)");
    return rows.size() == 1 && rows.first().value(0).toString() == "ok";
  } catch (const sqlite::DatabaseError &error) {
    qCWarning(lc).noquote() << QString("Integrity check of %1 failed: %2").arg(path, error.message());
    return false;
  }
}

// Writes the database as an SQL script. An unreadable database ends in a DatabaseError and a file
// that cannot be written in an OSError; `fix_db` treats the two differently.
void BaseDAO::dump(const QString &path, const QString &dump_path) {
  qCInfo(lc).noquote() << QString("Dumping the database %1 into %2...").arg(path, dump_path);
  QFile out(dump_path);
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
    throw OSError(QString("Unable to write %1: %2").arg(dump_path, out.errorString()));
  auto write = [&out, &dump_path](const QString &line) {
    const QByteArray data = line.toUtf8() + '\n';
    if (out.write(data) != data.size())
      throw OSError(QString("Unable to write %1: %2").arg(dump_path, out.errorString()));
  };

  sqlite::Connection connection(path, sqlite::Connection::Mode::ReadOnly);
  const sqlite::Rows tables = connection.query(
      "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND sql NOT NULL ORDER BY rowid");
  const int version = connection.scalar("PRAGMA user_version").toInt();
  // Rows are loaded table by table, so a row may come before the one it refers to.
  write("PRAGMA foreign_keys=OFF;");
  write("BEGIN TRANSACTION;");
  for (const sqlite::Row &table : tables) {
    const QString name = table.value(0).toString();
    // SQLite makes this table itself for AUTOINCREMENT and refuses a CREATE for it, so it is
    // emptied and filled with the saved counters. Other internal tables are left out.
    if (name == "sqlite_sequence") {
      write("DELETE FROM sqlite_sequence;");
    } else if (name.startsWith("sqlite_")) {
      continue;
    } else {
      write(one_line(table.value(1).toString()) + ";");
    }
    sqlite::Statement rows(connection, "SELECT * FROM " + sqlite::quote_identifier(name));
    rows.bind_all({});
    const QString prefix = "INSERT INTO " + sqlite::quote_identifier(name) + " VALUES(";
    while (rows.step()) {
      const sqlite::Row row = rows.row();
      QStringList values;
      values.reserve(row.size());
      for (int i = 0; i < row.size(); ++i)
        values << sql_literal(row.value(i));
      write(prefix + values.join(",") + ");");
    }
  }
  // Written after the rows, so that triggers do not fire on the inserts and the indexes are built
  // over loaded tables.
  for (const sqlite::Row &other : connection.query(
           "SELECT sql FROM sqlite_master WHERE type IN ('index', 'trigger', 'view') AND sql NOT NULL "
           "AND name NOT LIKE 'sqlite_%' ORDER BY rowid"))
    write(one_line(other.value(0).toString()) + ";");
  // The version is stored outside the tables; left out, the rebuilt database would report 0.
  write(QString("PRAGMA user_version=%1;").arg(version));
  write("COMMIT;");
  sync_file(out);
  out.close();
  qCInfo(lc).noquote() << "Dump finished with success.";
}

void BaseDAO::remove_db_files(const QString &path) {
  QFile::remove(path);
  // A log or journal left behind could be taken for that of a new database with the same name.
  for (const char *suffix : COMPANIONS)
    QFile::remove(path + suffix);
}

// Rebuilds a damaged database by dumping it and loading the dump into a new file. It throws only
// when the dump meets a database error; other failures are logged and it returns with the file
// still damaged, so returning does not prove a repair.
void BaseDAO::fix_db(const QString &path) {
  if (is_healthy(path))
    return;
  qCInfo(lc).noquote() << QString("Re-generating the whole database content of %1...").arg(path);
  const qint64 size_before = QFileInfo(path).size();
  const QFileInfo info(path);
  // A private file beside the database: same file system, readable by the user only.
  QTemporaryFile dump_file(info.dir().filePath("." + info.fileName() + ".dump-XXXXXX"));
  if (!dump_file.open()) {
    qCCritical(lc).noquote() << "Dump error" << dump_file.errorString();
    return;
  }
  const QString dump_path = dump_file.fileName();
  // Closing keeps the file and its name; it is deleted when `dump_file` goes out of scope, on
  // every path.
  dump_file.close();
  const QString original = path + ".or";

  try {
    dump(path, dump_path);
  } catch (const sqlite::DatabaseError &error) {
    qCCritical(lc).noquote() << "Database is not recoverable" << error.message();
    throw;
  } catch (const std::exception &error) {
    qCCritical(lc).noquote() << "Dump error" << error.what();
    return;
  }
  if (!move_db_files(path, original)) {
    qCCritical(lc).noquote() << "Dump error: unable to set the damaged database aside";
    return;
  }

  bool restored = false;
  try {
    qCInfo(lc).noquote() << QString("Restoring %1 into the database %2 ...").arg(dump_path, path);
    QFile in(dump_path);
    if (!in.open(QIODevice::ReadOnly))
      throw OSError(QString("Unable to read %1: %2").arg(dump_path, in.errorString()));
    const QString script = QString::fromUtf8(in.readAll());
    {
      // The inner block closes the connection before the new file's size is read or, after a
      // failure, its files are removed.
      sqlite::Connection target(path);
      target.execute_script(script);
    }
    qCInfo(lc).noquote() << "Restoration done with success.";
    restored = true;
  } catch (const std::exception &error) {
    qCCritical(lc).noquote() << "Restoration error" << error.what();
    qCCritical(lc).noquote() << "Cancelling the operation";
  }
  if (restored) {
    remove_db_files(original);
    // From 10,240,000 to 8,192,000 bytes this gives 2000; a database that grew gives a negative
    // number.
    const qint64 saved = (size_before - QFileInfo(path).size()) / 1024;
    qCInfo(lc).noquote() << QString("Re-generation completed, saved %1 Kb.").arg(saved);
  } else {
    // Put the original back whole, never a half-loaded database.
    remove_db_files(path);
    move_db_files(original, path);
  }
}

// Backups

bool BaseDAO::save_backup() {
  QMutexLocker locker(&lock_);
  if (!QFileInfo::exists(db_)) {
    qCInfo(lc).noquote() << "No database to backup";
    return false;
  }
  // A damaged copy would become the newest backup, the one `restore_backup` picks.
  if (!is_healthy(db_)) {
    qCWarning(lc).noquote() << QString("%1 is corrupted, won't backup").arg(db_);
    return false;
  }
  const QFileInfo info(db_);
  QDir folder(info.dir().filePath("backups"));
  QString target;
  try {
    if (!folder.exists() && !utils::make_private_folder(folder.path()))
      throw OSError(QString("Unable to create %1").arg(folder.path()), errno);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QString prefix = info.fileName() + "_";
    for (const QString &name : folder.entryList({prefix + "*"}, QDir::Files)) {
      bool ok = false;
      const qint64 stamp = name.mid(prefix.size()).toLongLong(&ok);
      // The name ends in the backup's time in seconds. At 200000, a stamp of 100000 is older than
      // 86400 seconds and goes, while 150000 stays; names without a plain number are left alone.
      if (ok && now - stamp > 24 * 3600) {
        qCDebug(lc).noquote() << QString("Removing old backup %1").arg(name);
        QFile::remove(folder.filePath(name));
      }
    }
    target = folder.filePath(prefix + QString::number(now));
    qCInfo(lc).noquote() << QString("Creating backup %1").arg(target);
    remove_db_files(target);
    sqlite::backup_into(db_, target);
    QFile::remove(target + "-journal");
    return true;
  } catch (const sqlite::DatabaseError &error) {
    // A half-written copy must not stay, since its name would make it the newest candidate. The
    // name is still empty when the failure came before it was chosen.
    if (!target.isEmpty())
      remove_db_files(target);
    // A lack of space is only logged as a warning; other database errors also go to the error
    // hook.
    if (is_no_space(error.code())) {
      qCWarning(lc).noquote() << QString("[OS] Unable to backup %1").arg(db_) << error.message();
    } else {
      qCCritical(lc).noquote() << QString("Unable to backup %1").arg(db_) << error.message();
      report_error(error.message());
    }
    return false;
  } catch (const OSError &error) {
    qCCritical(lc).noquote() << QString("[OS] Unable to backup %1").arg(db_) << error.message();
    report_error(error.message());
    return false;
  }
}

bool BaseDAO::restore_backup() {
  QMutexLocker locker(&lock_);
  if (pool_->checkpointer)
    pool_->checkpointer->stop(); // no checkpoint into a file being replaced
  const QFileInfo info(db_);
  const QDir folder(info.dir().filePath("backups"));
  if (!folder.exists()) {
    qCInfo(lc).noquote() << "No existing backup folder";
    return false;
  }
  const QString prefix = info.fileName() + "_";
  QString newest;
  qint64 newest_stamp = -1;
  for (const QString &name : folder.entryList({prefix + "*"}, QDir::Files)) {
    bool ok = false;
    const qint64 stamp = name.mid(prefix.size()).toLongLong(&ok);
    // Compared as numbers; a file whose ending is not a number, such as a companion of a backup,
    // is never chosen.
    if (ok && stamp > newest_stamp) {
      newest_stamp = stamp;
      newest = name;
    }
  }
  if (newest.isEmpty()) {
    qCInfo(lc).noquote() << QString("No backup available for %1").arg(db_);
    return false;
  }
  const QString candidate = folder.filePath(newest);
  qCInfo(lc).noquote() << QString("Found a backup candidate, trying to restore %1").arg(candidate);
  const QString original = db_ + ".or";
  const bool had_original = QFileInfo::exists(db_);
  if (had_original && !move_db_files(db_, original)) {
    qCCritical(lc).noquote() << QString("[OS] Unable to restore %1").arg(db_);
    report_error(QString("Unable to set %1 aside").arg(db_));
    return false;
  }
  // Clears companions that may lie there without a main file, before the copy creates a new one.
  remove_db_files(db_);
  auto put_back = [&] {
    remove_db_files(db_);
    if (had_original)
      move_db_files(original, db_);
  };
  try {
    sqlite::backup_into(candidate, db_);
    QFile::remove(db_ + "-journal");
  } catch (const sqlite::DatabaseError &error) {
    put_back();
    if (is_no_space(error.code())) {
      qCWarning(lc).noquote() << QString("[OS] Unable to restore %1").arg(db_) << error.message();
      // Thrown and not returned as false, because the constructor answers false by deleting the
      // database and starting empty.
      throw OSError(error.message(), ENOSPC);
    }
    qCCritical(lc).noquote() << QString("Unable to restore %1").arg(db_) << error.message();
    report_error(error.message());
    return false;
  }
  // The file set aside is deleted only once the copy is complete; until then `put_back` can bring
  // it back.
  remove_db_files(original);
  return true;
}

} // namespace ovtessal
