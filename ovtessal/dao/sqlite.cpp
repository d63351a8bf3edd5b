/*
 * Runs SQL on SQLite databases and turns failures into exceptions that carry the result code. A
 * call such as execute or query locks its connection, takes the prepared statement for that text
 * from the cache, binds values, steps it and resets it; retrying drives this and starts over while
 * the database is locked. Results are copied out before the reset, with column names shared
 * between the rows of a statement. Scripts bypass the cache and have a retry loop of their own.
 * Transactions are built from these same calls, and a process-wide counter gives each connection
 * and each outer transaction a new epoch.
 */
#include "ovtessal/dao/sqlite.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStorageInfo>
#include <QTimeZone>
#include <QUrl>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovtessal::sqlite {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.dao.sqlite")

const QStringList &secret_names() {
  static const QStringList names = {
      "remote_token",  "proxy_url",      "proxy_password",   "proxy_username",
      "proxy_pac_url", "tmp_oauth2_url", "tmp_oauth2_state", "tmp_oauth2_code_verifier"};
  return names;
}

// Renders a value for log text only. Quotes inside a text are not doubled, so the result is not
// meant to be run as SQL. A blob of the bytes 0x01 0xAB becomes X'01ab'.
QString repr(const QVariant &value) {
  if (!value.isValid() || value.isNull())
    return "NULL";
  switch (value.userType()) {
  case QMetaType::Bool:
    return value.toBool() ? "1" : "0";
  case QMetaType::Int:
  case QMetaType::UInt:
  case QMetaType::LongLong:
  case QMetaType::ULongLong:
  case QMetaType::Double:
    return value.toString();
  case QMetaType::QByteArray:
    return QString("X'%1'").arg(QString::fromLatin1(value.toByteArray().toHex()));
  default:
    return "'" + value.toString() + "'";
  }
}
// Below this, a disk counts as full.
constexpr qint64 NO_SPACE_BYTES = 64 * 1024;

} // namespace

DatabaseError::DatabaseError(const QString &message, int code)
    : std::runtime_error(message.toStdString()), code_(code) {}

// Compares the primary code, the low byte, so extended variants count too: SQLITE_BUSY_SNAPSHOT is
// 517, and 517 & 0xff is 5, SQLITE_BUSY.
bool DatabaseError::is_locked() const {
  return primary_code() == SQLITE_BUSY || primary_code() == SQLITE_LOCKED;
}

bool DatabaseError::is_no_space() const {
  return primary_code() == SQLITE_FULL || primary_code() == SQLITE_NOMEM;
}

bool DatabaseError::is_constraint() const {
  return primary_code() == SQLITE_CONSTRAINT;
}

// A default-built row has no column list, so a static empty one stands in and the returned
// reference stays valid.
const QStringList &Row::columns() const {
  static const QStringList none;
  return columns_ ? columns_->names : none;
}

// An unknown column and a stored NULL both come back as a null QVariant; `has` tells them apart.
// When a name occurs twice, this finds the first column, while `to_map` keeps the last.
QVariant Row::value(const QString &column) const {
  if (!columns_)
    return {};
  const int index = int(columns_->names.indexOf(column));
  return index < 0 ? QVariant() : values_.value(index);
}

bool Row::has(const QString &column) const {
  return columns_ && columns_->names.contains(column);
}

// Columns without a matching value are left out, so a value list shorter than the names is never
// read past its end.
QVariantMap Row::to_map() const {
  QVariantMap map;
  if (!columns_)
    return map;
  // Keys in ascending order, each appended at the end: no search per insertion.
  for (const int i : columns_->sorted)
    if (i < values_.size())
      map.insert(map.constEnd(), columns_->names.at(i), values_.at(i));
  return map;
}

bool is_secret_config_name(const QString &name) {
  return secret_names().contains(name);
}

const QStringList &secret_config_names() {
  return secret_names();
}

// One secret name among the parameters masks the whole list except names and nulls, because the
// value's position relative to its name is unknown here. For example ("proxy_password", "abc", 3)
// gives ('proxy_password', '********', '********'), while ("theme", 3) is shown in full.
QString describe_parameters(const QVariantList &params) {
  bool secret = false;
  for (const QVariant &value : params)
    if (value.userType() == QMetaType::QString && is_secret_config_name(value.toString()))
      secret = true;
  QStringList parts;
  for (const QVariant &value : params) {
    const bool is_name = value.userType() == QMetaType::QString && is_secret_config_name(value.toString());
    if (secret && !is_name && !value.isNull())
      parts << "'********'";
    else
      parts << repr(value);
  }
  return "(" + parts.join(", ") + ")";
}

// Doubles embedded quotes, as SQL requires inside a quoted name: a"b becomes "a""b".
QString quote_identifier(const QString &name) {
  QString quoted = name;
  quoted.replace('"', "\"\"");
  return '"' + quoted + '"';
}

// Statement

Statement::Statement(Connection &connection, const QString &sql) : connection_(connection), sql_(sql) {
  const QByteArray text = sql.toUtf8();
  const int rc = sqlite3_prepare_v3(connection.handle(), text.constData(), int(text.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
  // The destructor does not run when a constructor throws, so the handle is released here before
  // raising.
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    connection.raise(rc, sql);
  }
  auto columns = std::make_shared<Columns>();
  const int count = sqlite3_column_count(stmt_);
  for (int i = 0; i < count; ++i) {
    columns->names.append(QString::fromUtf8(sqlite3_column_name(stmt_, i)));
    columns->sorted.push_back(i);
  }
  // Sorts column indexes, not names. The sort must be stable so that columns with equal names stay
  // in column order, which the removal of duplicates below relies on.
  std::stable_sort(columns->sorted.begin(), columns->sorted.end(),
                   [&names = columns->names](int a, int b) { return names.at(a) < names.at(b); });
  // A repeated name keeps its last value, as plain insertion would.
  auto last = std::unique(columns->sorted.rbegin(), columns->sorted.rend(),
                          [&names = columns->names](int a, int b) { return names.at(a) == names.at(b); });
  // Working through reverse iterators keeps the last index of each name and packs the kept ones at
  // the back, so the leftovers to erase are at the front. Columns a, b, a sort to 0, 2, 1 and end
  // as 2, 1.
  columns->sorted.erase(columns->sorted.begin(), last.base());
  columns_ = std::move(columns);
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

int Statement::column_count() const {
  return int(columns_->names.size());
}

// Parameter indexes start at 1. The temporary buffers made here die when their case ends, so they
// are passed as SQLITE_TRANSIENT, which makes SQLite take its own copy at once.
void Statement::bind(int index, const QVariant &value) {
  int rc = SQLITE_OK;
  // Only a value-less QVariant is NULL: a null QString is empty text, as Qt code treats it.
  if (!value.isValid() || (value.isNull() && value.userType() != QMetaType::QString)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else {
    switch (value.userType()) {
    case QMetaType::Bool:
      rc = sqlite3_bind_int64(stmt_, index, value.toBool() ? 1 : 0);
      break;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
      rc = sqlite3_bind_int64(stmt_, index, value.toLongLong());
      break;
    case QMetaType::Double:
    case QMetaType::Float:
      rc = sqlite3_bind_double(stmt_, index, value.toDouble());
      break;
    case QMetaType::QByteArray: {
      const QByteArray data = value.toByteArray();
      rc = sqlite3_bind_blob64(stmt_, index, data.constData(), sqlite3_uint64(data.size()), SQLITE_TRANSIENT);
      break;
    }
    // Dates are stored as UTC text to the second; milliseconds and the original zone are dropped.
    // 09:30:05.250 at UTC+2 on 5 March 2024 becomes "2024-03-05 07:30:05". The fixed width makes
    // text order match time order for four-digit years.
    case QMetaType::QDateTime: {
      const QDateTime utc = value.toDateTime().toUTC();
      const QDate d = utc.date();
      const QTime t = utc.time();
      char text[32];
      const int size = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", d.year(), d.month(),
                                     d.day(), t.hour(), t.minute(), t.second());
      rc = sqlite3_bind_text64(stmt_, index, text, sqlite3_uint64(size), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    default: {
      const QByteArray text = value.toString().toUtf8();
      rc = sqlite3_bind_text64(stmt_, index, text.constData(), sqlite3_uint64(text.size()), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
    }
    }
  }
  if (rc != SQLITE_OK)
    connection_.raise(rc, sql_);
}

void Statement::bind_int(int index, qint64 value) {
  if (const int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK)
    connection_.raise(rc, sql_);
}

void Statement::bind_null(int index) {
  if (const int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK)
    connection_.raise(rc, sql_);
}

void Statement::bind_text(int index, const QString &value) {
  // SQLite turns the text into the database's encoding as it stores it; no copy of ours.
  static const char16_t empty = 0;
  // SQLite binds a null data pointer as NULL, so a null string points at a static zero instead. It
  // has to be static because SQLITE_STATIC means SQLite keeps the pointer.
  const void *data = value.isNull() ? static_cast<const void *>(&empty) : value.utf16();
  if (const int rc =
          sqlite3_bind_text16(stmt_, index, data, int(value.size() * sizeof(char16_t)), SQLITE_STATIC);
      rc != SQLITE_OK)
    connection_.raise(rc, sql_);
}

void Statement::bind_all(const QVariantList &params) {
  // The count is checked up front because SQLite itself treats a parameter left unbound as NULL
  // and would run the statement anyway.
  const int expected = sqlite3_bind_parameter_count(stmt_);
  if (expected != params.size())
    throw DatabaseError(
        QString("Statement expects %1 parameters, %2 given: %3").arg(expected).arg(params.size()).arg(sql_),
        SQLITE_RANGE);
  for (int i = 0; i < params.size(); ++i)
    bind(i + 1, params.at(i));
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW)
    return true;
  if (rc == SQLITE_DONE)
    return false;
  // The code and message are read before the reset, since they belong to the connection and later
  // calls on it can overwrite them. The reset ends the failed run but keeps the bindings.
  const int code = sqlite3_extended_errcode(connection_.handle());
  const QString message = QString::fromUtf8(sqlite3_errmsg(connection_.handle()));
  sqlite3_reset(stmt_);
  throw DatabaseError(message, code ? code : rc);
}

// A reset alone keeps the bindings. Clearing them too drops the pointers that `bind_text` left to
// the caller's strings, so a cached statement holds none of them between runs.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// Copies the current row, so the result stays usable after the next step, the reset or even the
// statement's end. Types follow what is stored in each value, not the declared column type, and
// NULL becomes an invalid QVariant.
Row Statement::row() const {
  QVariantList values;
  const int count = int(columns_->names.size());
  values.reserve(count);
  for (int i = 0; i < count; ++i) {
    switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      values.append(QVariant(qlonglong(sqlite3_column_int64(stmt_, i))));
      break;
    case SQLITE_FLOAT:
      values.append(QVariant(sqlite3_column_double(stmt_, i)));
      break;
    case SQLITE_TEXT: {
      // The text is fetched before its byte count: fetching may convert the value, and the count
      // must describe the converted form.
      const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, i));
      values.append(QVariant(QString::fromUtf8(text, sqlite3_column_bytes(stmt_, i))));
      break;
    }
    case SQLITE_BLOB: {
      const auto *data = static_cast<const char *>(sqlite3_column_blob(stmt_, i));
      values.append(QVariant(QByteArray(data, sqlite3_column_bytes(stmt_, i))));
      break;
    }
    default:
      values.append(QVariant());
    }
  }
  return Row(columns_, std::move(values));
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

QString Statement::text(int column) const {
  const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, column));
  return data ? QString::fromUtf8(data, sqlite3_column_bytes(stmt_, column)) : QString();
}

const char *Statement::text_data(int column, int &size) const {
  const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, column));
  size = data ? sqlite3_column_bytes(stmt_, column) : 0;
  return data;
}

// Skips the slashes in SQLite's own buffer and decodes only the rest: "//a/b" gives "a/b" and "/"
// gives an empty text. NULL gives a null string.
QString Statement::text_without_leading_slashes(int column) const {
  const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, column));
  if (!data)
    return QString();
  int size = sqlite3_column_bytes(stmt_, column);
  while (size > 0 && *data == '/') {
    ++data;
    --size;
  }
  return QString::fromUtf8(data, size);
}

QString Statement::text_among(int column, const QStringList &known, const QString &fallback) const {
  const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, column));
  if (!data)
    return fallback;
  // For an ASCII value the byte count equals the QString length, so the size test cheaply rules
  // out most candidates before the comparison, and a match needs no decoding.
  const int size = sqlite3_column_bytes(stmt_, column);
  const QLatin1String bytes(data, size);
  for (const QString &value : known)
    if (value.size() == size && value == bytes)
      return value;
  return QString::fromUtf8(data, size);
}

// Reads leniently whatever type is stored: 2.9 is cut to 2, the text "12" gives 12, and NULL gives
// 0, so use `is_null` where NULL and zero differ.
qint64 Statement::integer(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
  case SQLITE_INTEGER:
    return sqlite3_column_int64(stmt_, column);
  case SQLITE_FLOAT:
    return qint64(sqlite3_column_double(stmt_, column));
  case SQLITE_NULL:
    return 0;
  default: {
    bool ok = false;
    const qint64 number = text(column).toLongLong(&ok);
    return ok ? number : 0;
  }
  }
}

std::optional<bool> Statement::boolean(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
  case SQLITE_NULL:
    return std::nullopt;
  case SQLITE_INTEGER:
    return sqlite3_column_int64(stmt_, column) != 0;
  case SQLITE_FLOAT:
    return sqlite3_column_double(stmt_, column) != 0.0;
  default: {
    const QString value = text(column);
    bool ok = false;
    const qint64 number = value.toLongLong(&ok);
    // A text that is not a whole number follows Qt's rule: empty and "false" in any case are
    // false, other words are true, so "no" reads as true.
    return ok ? number != 0 : QVariant(value).toBool();
  }
  }
}

// Connection

namespace {
// Once, before the first connection: no global memory statistics, whose mutex every allocation
// and release of every connection would otherwise take (the processor threads meet there).
void configure_library() {
  // SQLite accepts this setting only before it is initialised, which the first open does. The
  // static's initialiser runs once even when several threads open connections together.
  static const bool once = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  static_cast<void>(once);
}
} // namespace

namespace {
// A database and its companions are the owner's only, whatever the umask: SQLite gives its
// write-ahead log and shared-memory files the mode of the database file, so a new database is
// made 0600 before SQLite opens it, and older ones with wider modes are narrowed.
void keep_private(const QString &path) {
  const QByteArray native = QFile::encodeName(path);
  // O_EXCL makes the call succeed only for a file that did not exist. The empty file it leaves is
  // a valid new database to SQLite. When the call fails, for an existing file or a missing
  // directory, the loop below narrows whatever is there and SQLite's own open reports any trouble.
  const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
    const QByteArray file = native + suffix;
    // Only regular files owned by the effective user are touched, and only when group or others
    // have some access. The mask keeps the owner's bits: 0644 becomes 0600.
    struct stat st {};
    if (::stat(file.constData(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) &&
        st.st_uid == ::geteuid())
      ::chmod(file.constData(), st.st_mode & 0700);
  }
}
} // namespace

Connection::Connection(const QString &path, Mode mode, int busy_timeout_ms) : path_(path) {
  configure_library();
  int flags =
      (mode == Mode::ReadWrite ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY) |
      SQLITE_OPEN_NOMUTEX; // every use goes through mutex_, so SQLite's own per-call locking is not needed
  QByteArray name = path.toUtf8();
  // In-memory databases and names starting with "file:" are not plain paths, so no file is created
  // for them beforehand.
  if (mode == Mode::ReadWrite && !path.isEmpty() && path != ":memory:" && !path.startsWith("file:"))
    keep_private(path);
  if (mode == Mode::Immutable) {
    // A URI, with the characters that would end its path part escaped.
    flags |= SQLITE_OPEN_URI;
    // Slashes stay as they are, while a character such as "?" is escaped so that it cannot start
    // the query part: /a/b?c.db becomes file:/a/b%3Fc.db?immutable=1.
    name = "file:" + QUrl::toPercentEncoding(path, "/") + "?immutable=1";
  }
  const int rc = sqlite3_open_v2(name.constData(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. It supplies the message and must
    // then be closed here, as the destructor will not run; without a handle only the general text
    // for the code is available.
    const QString message = db_ ? QString::fromUtf8(sqlite3_errmsg(db_)) : QString(sqlite3_errstr(rc));
    sqlite3_close_v2(db_);
    db_ = nullptr;
    // A connection opened on a full disk cannot create what it needs beside the database, and
    // SQLite says only that it cannot open it: said as a full disk, the engine suspends and waits
    // for space as it does for a full disk met by a write.
    const QStorageInfo storage(QFileInfo(path).absolutePath());
    // With 40,000 bytes left, under the limit of 65,536, the error is raised as SQLITE_FULL and
    // `is_no_space` answers true; otherwise the code from the open is kept.
    const bool full = storage.isValid() && storage.bytesAvailable() < NO_SPACE_BYTES;
    throw DatabaseError(
        QString("Unable to open %1: %2").arg(path, full ? "database or disk is full" : message),
        full ? SQLITE_FULL : rc);
  }
  sqlite3_extended_result_codes(db_, 1);
  set_busy_timeout(busy_timeout_ms);
  new_epoch();
}

Connection::~Connection() {
  // Statements must be finalised before their connection goes. Members are destroyed only after
  // this body, and sqlite3_close_v2 puts off the real close while statements remain.
  cache_.clear();
  sqlite3_close_v2(db_);
}

void Connection::set_busy_timeout(int ms) {
  sqlite3_busy_timeout(db_, ms);
}

// Prefers the connection's own last error to `rc`, so it must be called before anything else runs
// on the handle and replaces that error.
void Connection::raise(int rc, const QString &context) const {
  const int code = db_ ? sqlite3_extended_errcode(db_) : rc;
  const QString message = db_ ? QString::fromUtf8(sqlite3_errmsg(db_)) : QString(sqlite3_errstr(rc));
  throw DatabaseError(QString("%1 (%2)").arg(message, context), code ? code : rc);
}

// The key is the exact text and entries stay until the connection closes, so values belong in
// parameters: text that varies per call would add a statement each time. References stay valid as
// the map grows because each statement has its own heap object. A failed prepare caches nothing.
Statement &Connection::cached(const QString &sql) {
  auto found = cache_.find(sql);
  if (found != cache_.end())
    return *found->second;
  auto stmt = std::make_unique<Statement>(*this, sql);
  Statement &ref = *stmt;
  cache_.emplace(sql, std::move(stmt));
  return ref;
}

// Binding and body run again from the start on each attempt, so a body must build its result
// afresh. There is no pause here; waiting comes from the busy timeout inside SQLite, so five
// attempts at the default 10 s can take about 50 s. The caller must hold the mutex.
template <typename B, typename F, typename D>
auto Connection::retrying(const QString &sql, B &&bind, F &&body, D &&parameters) {
  for (int attempt = 1;; ++attempt) {
    Statement *stmt = nullptr;
    try {
      // Preparing reads the schema, which a locked database can refuse as well.
      stmt = &cached(sql);
      bind(*stmt);
      auto result = body(*stmt);
      stmt->reset();
      return result;
    } catch (const DatabaseError &error) {
      // Null when preparing itself failed. Otherwise the reset frees the statement for the next
      // attempt or the next caller, whichever comes.
      if (stmt)
        stmt->reset();
      if (!error.is_locked() || attempt >= MAX_ATTEMPTS)
        throw;
      // Parameters are described only when a retry is logged, so ordinary runs do not pay for the
      // formatting.
      const QString described = parameters();
      qCInfo(lc).noquote() << QString("Retry locked database #%1, sql=%2%3 (%4)")
                                  .arg(attempt + 1)
                                  .arg(sql, described.isEmpty() ? QString() : ", parameters=" + described,
                                       error.message());
    }
  }
}

template <typename F> auto Connection::with_retry(const QString &sql, const QVariantList &params, F &&body) {
  return retrying(
      sql, [&](Statement &s) { s.bind_all(params); }, std::forward<F>(body),
      [&] { return describe_parameters(params); });
}

int Connection::execute(const QString &sql, const QVariantList &params) {
  std::lock_guard guard_(mutex_);
  return with_retry(sql, params, [this](Statement &s) {
    while (s.step()) {
    }
    // Read under the same lock as the run, so another thread cannot change it first. SQLite
    // updates this count only for INSERT, UPDATE and DELETE; after other statements it still shows
    // the earlier one.
    return sqlite3_changes(db_);
  });
}

Rows Connection::query(const QString &sql, const QVariantList &params) {
  std::lock_guard guard_(mutex_);
  return with_retry(sql, params, [](Statement &s) {
    Rows rows;
    while (s.step())
      rows.append(s.row());
    return rows;
  });
}

Row Connection::query_one(const QString &sql, const QVariantList &params) {
  std::lock_guard guard_(mutex_);
  // Stops at the first row; the reset in `retrying` then ends the statement, so remaining rows are
  // never computed.
  return with_retry(sql, params, [](Statement &s) { return s.step() ? s.row() : Row(); });
}

// The mutex is recursive, so `row` may run other statements on this connection. It must not run
// this same text, which would reuse and reset the cached statement being stepped.
void Connection::query_each(const QString &sql, const QVariantList &params,
                            const std::function<void()> &begin,
                            const std::function<void(const Statement &)> &row) {
  std::lock_guard guard_(mutex_);
  with_retry(sql, params, [&](Statement &s) {
    begin();
    while (s.step())
      row(s);
    // `retrying` stores what the body returns, so the body needs a value even though nobody reads
    // it.
    return true;
  });
}

// The untyped function and context let the templates in the header stay thin while the work is
// done here. The context points at the caller's binder, which outlives this synchronous call.
qint64 Connection::run_bound(const QString &sql, BindFunction bind, const void *context, bool first_integer) {
  std::lock_guard guard_(mutex_);
  return retrying(
      sql, [&](Statement &s) { bind(context, s); },
      [&](Statement &s) -> qint64 {
        if (first_integer)
          return s.step() ? s.integer(0) : 0;
        while (s.step()) {
        }
        return sqlite3_changes(db_);
      },
      [] { return QString(); });
}

QVariant Connection::scalar(const QString &sql, const QVariantList &params) {
  const Row row = query_one(sql, params);
  return row.empty() ? QVariant() : row.value(0);
}

// Prepares one statement at a time, with `next` marking where the following one starts. Nothing is
// wrapped in a transaction here, so when a statement fails, those before it keep their effect
// unless the caller has a transaction open.
void Connection::execute_script(const QString &sql) {
  std::lock_guard guard_(mutex_);
  const QByteArray text = sql.toUtf8();
  const char *tail = text.constData();
  const char *end = text.constData() + text.size();
  while (tail < end) {
    sqlite3_stmt *raw = nullptr;
    const char *next = nullptr;
    int rc = sqlite3_prepare_v2(db_, tail, int(end - tail), &raw, &next);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(raw);
      raise(rc, "script");
    }
    if (!raw) { // blank or comment
      tail = next;
      continue;
    }
    // Finalises the statement on every way out, including when raising.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> guard(raw, sqlite3_finalize);
    for (int attempt = 1;; ++attempt) {
      rc = sqlite3_step(raw);
      while (rc == SQLITE_ROW)
        rc = sqlite3_step(raw);
      if (rc == SQLITE_DONE)
        break;
      const int code = sqlite3_extended_errcode(db_);
      const QString statement = QString::fromUtf8(tail, int(next - tail)).trimmed();
      // Only the locked statement is retried, not the script. The mask reduces extended codes to
      // primary ones, and at most 200 characters of the statement go into the error or log.
      if (((code & 0xff) != SQLITE_BUSY && (code & 0xff) != SQLITE_LOCKED) || attempt >= MAX_ATTEMPTS)
        raise(rc, statement.left(200));
      sqlite3_reset(raw);
      qCInfo(lc).noquote() << QString("Retry locked database #%1, sql=%2, parameters=()")
                                  .arg(attempt + 1)
                                  .arg(statement.left(200));
    }
    tail = next;
  }
}

// The lock covers this call alone, so the id is the caller's own only if no other thread inserts
// through this connection in between.
qint64 Connection::last_insert_rowid() const {
  std::lock_guard guard_(mutex_);
  return sqlite3_last_insert_rowid(db_);
}

int Connection::changes() const {
  std::lock_guard guard_(mutex_);
  return sqlite3_changes(db_);
}

qint64 Connection::total_changes() const {
  std::lock_guard guard_(mutex_);
  return sqlite3_total_changes64(db_);
}

// The counter is shared by all connections and only rises, so no two of them get the same number.
void Connection::new_epoch() {
  static std::atomic<quint64> counter{0};
  epoch_ = ++counter;
}

bool Connection::autocommit() const {
  std::lock_guard guard_(mutex_);
  return sqlite3_get_autocommit(db_) != 0;
}

// Transaction

Transaction::Transaction(Connection &connection, bool immediate) : connection_(connection) {
  // Autocommit is off exactly while a transaction is open, so this detects nesting. A nested one
  // ignores `immediate`, as the outer BEGIN has already settled the locking.
  if (!connection_.autocommit()) {
    static std::atomic<quint64> counter{0};
    nested_ = true;
    savepoint_ = QString("sp_%1").arg(++counter);
    // The name is new each time (sp_1, sp_2, ...), so it runs as a script: through `execute` each
    // would stay in the statement cache.
    connection_.execute_script("SAVEPOINT " + savepoint_);
  } else {
    // Prepared once per connection: a transaction begins and ends for every pair a processor
    // handles, under the write lock.
    connection_.execute(immediate ? QStringLiteral("BEGIN IMMEDIATE") : QStringLiteral("BEGIN"));
    connection_.new_epoch();
  }
}

Transaction::~Transaction() {
  if (done_)
    return;
  // Changed before the rollback is tried, so values remembered from inside the transaction are
  // dropped even if the rollback fails.
  connection_.new_epoch();
  try {
    if (nested_) {
      // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE then removes it.
      connection_.execute_script("ROLLBACK TO " + savepoint_);
      connection_.execute_script("RELEASE " + savepoint_);
    } else if (!connection_.autocommit()) {
      connection_.execute_script("ROLLBACK");
    }
  } catch (const DatabaseError &error) {
    qCWarning(lc).noquote() << "Rollback failed:" << error.message();
  }
}

// Releasing a savepoint only hands its changes to the outer transaction, whose own end decides
// their fate. If the statement throws, `done_` stays false and the destructor rolls back.
void Transaction::commit() {
  if (nested_)
    connection_.execute_script("RELEASE " + savepoint_);
  else
    connection_.execute(QStringLiteral("COMMIT"));
  done_ = true;
}

void backup_into(const QString &source, const QString &target) {
  sqlite::Connection from(source, sqlite::Connection::Mode::ReadOnly);
  sqlite::Connection to(target);
  // SQLite records backup errors on the destination connection, which is why `to` raises them.
  sqlite3_backup *backup = sqlite3_backup_init(to.handle(), "main", from.handle(), "main");
  if (!backup)
    to.raise(sqlite3_errcode(to.handle()), "backup " + source);
  int rc = SQLITE_OK;
  // One step copies every page in one read transaction: a writer meanwhile cannot tear it.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // A full copy ends with SQLITE_DONE, not SQLITE_OK. Locked attempts are repeated with 50 ms
    // pauses, about 5 s of sleeping over 100 attempts.
    rc = sqlite3_backup_step(backup, -1);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED)
      break;
    sqlite3_sleep(50);
  }
  // Finishing releases the backup and must happen on failure too, so it comes before either error
  // is thrown and before the two connections close.
  const int finish = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE)
    throw sqlite::DatabaseError(QString("Backup of %1 failed: %2").arg(source, sqlite3_errstr(rc)), rc);
  if (finish != SQLITE_OK)
    to.raise(finish, "backup " + source);
}

} // namespace ovtessal::sqlite
