// A small RAII layer over the SQLite C API: connections, prepared statements and
// transactions. Values only ever reach SQLite as bound parameters; statements that fail on a
// locked or busy database are retried, and every logged statement carries its parameters
// beside it (masked for secret configuration keys), never spliced into the text.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace ovtessal::sqlite {

// A failed database operation. `code` is the extended SQLite result code.
class DatabaseError : public std::runtime_error {
public:
  DatabaseError(const QString &message, int code);
  int code() const { return code_; }
  int primary_code() const { return code_ & 0xff; }
  QString message() const { return QString::fromStdString(what()); }
  // A locked or busy database: the statement may succeed when tried again.
  bool is_locked() const;
  // A uniqueness or other constraint refused the change.
  bool is_constraint() const;
  // The disk (or the memory) is full: the statement may succeed once space is freed.
  bool is_no_space() const;

private:
  int code_;
};

// The column names of a statement, with their alphabetical order for building maps quickly.
struct Columns {
  QStringList names;
  std::vector<int> sorted;
};

// One result row: the column names in their order with their values.
class Row {
public:
  Row() = default;
  Row(std::shared_ptr<const Columns> columns, QVariantList values)
      : columns_(std::move(columns)), values_(std::move(values)) {}
  bool empty() const { return values_.isEmpty(); }
  int size() const { return values_.size(); }
  const QStringList &columns() const;
  QVariant value(int index) const { return values_.value(index); }
  // The value of the named column, null when the row has no such column.
  QVariant value(const QString &column) const;
  QVariant operator[](const QString &column) const { return value(column); }
  bool has(const QString &column) const;
  QVariantMap to_map() const;

private:
  std::shared_ptr<const Columns> columns_;
  QVariantList values_;
};

using Rows = QList<Row>;

// The parameters of a statement as a log text: secret configuration values are masked.
QString describe_parameters(const QVariantList &params);
// Configuration names whose values never appear in a log line.
bool is_secret_config_name(const QString &name);
// The configuration keys whose values are secrets (tokens, proxy credentials, OAuth2 temporaries).
const QStringList &secret_config_names();

// Copies one database into another file through SQLite's online backup: a consistent copy, what
// is still in the write-ahead log included; the source is only read.
void backup_into(const QString &source, const QString &target);

class Connection;

// A prepared statement. Bind, then step; `reset` makes it ready for new parameters.
class Statement {
public:
  Statement(Connection &connection, const QString &sql);
  ~Statement();
  Statement(const Statement &) = delete;
  Statement &operator=(const Statement &) = delete;

  const QString &sql() const { return sql_; }
  void bind_all(const QVariantList &params);
  // Typed values for a statement run row after row, without a list of QVariant: a text is bound
  // as it is held (UTF-16) and must live until the statement is reset; a null QString is an
  // empty text, as `bind_all` has it.
  void bind_int(int index, qint64 value);
  void bind_null(int index);
  void bind_text(int index, const QString &value);
  void bind_value(int index, const QVariant &value) { bind(index, value); }
  // One step: true when a row is available.
  bool step();
  void reset();
  Row row() const;
  int column_count() const;
  const Columns &columns() const { return *columns_; }

  // Values of the current row, read in place.
  bool is_null(int column) const;
  QString text(int column) const;
  // The UTF-8 bytes of the value as text, valid until the next step; null for NULL (only a
  // NULL value has no text, an empty one has an empty text).
  const char *text_data(int column, int &size) const;
  // The text without its leading "/" characters.
  QString text_without_leading_slashes(int column) const;
  // The text, shared with an equal one of `known` when there is one (saves a copy per row for
  // the few values a column can hold); `fallback` for NULL.
  QString text_among(int column, const QStringList &known, const QString &fallback = QString()) const;
  // An integer, 0 for a text that is not a number.
  qint64 integer(int column) const;
  // 1/0 (or any number), else a text read as a boolean; nothing for NULL.
  std::optional<bool> boolean(int column) const;

private:
  friend class Connection;
  void bind(int index, const QVariant &value);
  Connection &connection_;
  QString sql_;
  sqlite3_stmt *stmt_ = nullptr;
  std::shared_ptr<const Columns> columns_;
};

// One database connection. Safe to share between threads: every statement goes through
// `execute`/`query` (which retry on a locked database) under the connection's own mutex, so
// SQLite's per-call locking is left off.
class Connection {
public:
  // Immutable: read-only, and the file is taken as one that nothing writes meanwhile (no locks,
  // no write-ahead log or shared-memory file opened, none created).
  enum class Mode { ReadWrite, ReadOnly, Immutable };
  // Opens (creating when needed) the file. The busy timeout is in milliseconds.
  explicit Connection(const QString &path, Mode mode = Mode::ReadWrite, int busy_timeout_ms = 10000);
  ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  const QString &path() const { return path_; }
  sqlite3 *handle() const { return db_; }
  void set_busy_timeout(int ms);

  // Runs one statement to its end; returns the number of rows it changed.
  int execute(const QString &sql, const QVariantList &params = {});
  // Runs one statement and returns every row.
  Rows query(const QString &sql, const QVariantList &params = {});
  // The first row, or an empty row.
  Row query_one(const QString &sql, const QVariantList &params = {});
  // The first column of the first row, or null.
  QVariant scalar(const QString &sql, const QVariantList &params = {});
  // Runs one statement and hands every row to `row`, read in place; `begin` runs before each
  // attempt, so that a retried statement starts its result anew.
  void query_each(const QString &sql, const QVariantList &params, const std::function<void()> &begin,
                  const std::function<void(const Statement &)> &row);
  // Runs one cached statement whose values `bind(Statement &)` sets with the typed binds, to
  // its end; returns the number of rows it changed. `integer_bound` returns the first column
  // of its first row as an integer instead (0 without a row).
  template <typename Bind> int execute_bound(const QString &sql, const Bind &bind) {
    return int(run_bound(sql, &call_bind<Bind>, &bind, false));
  }
  template <typename Bind> qint64 integer_bound(const QString &sql, const Bind &bind) {
    return run_bound(sql, &call_bind<Bind>, &bind, true);
  }
  // Runs a script of several statements (schema text only, never values).
  void execute_script(const QString &sql);

  qint64 last_insert_rowid() const;
  int changes() const;
  // Rows changed through this connection since it opened.
  qint64 total_changes() const;
  bool autocommit() const;
  // Changes with every transaction begun and every rollback, and differs between connections:
  // a value read under one epoch and no change since (`total_changes`) is still the stored one.
  quint64 epoch() const { return epoch_.load(); }
  void new_epoch();

  // Number of attempts in all for a statement failing on a locked database.
  static constexpr int MAX_ATTEMPTS = 5;

  // Raises the error of the last failed call.
  [[noreturn]] void raise(int rc, const QString &context) const;

private:
  friend class Statement;
  Statement &cached(const QString &sql);
  using BindFunction = void (*)(const void *, Statement &);
  template <typename Bind> static void call_bind(const void *bind, Statement &s) {
    (*static_cast<const Bind *>(bind))(s);
  }
  qint64 run_bound(const QString &sql, BindFunction bind, const void *context, bool first_integer);
  template <typename F> auto with_retry(const QString &sql, const QVariantList &params, F &&body);
  // Runs `body` on the cached statement after `bind`, again while the database is locked (up to
  // MAX_ATTEMPTS); `parameters` describes the values for the retry's log line (empty: none).
  template <typename B, typename F, typename D>
  auto retrying(const QString &sql, B &&bind, F &&body, D &&parameters);

  QString path_;
  sqlite3 *db_ = nullptr;
  std::atomic<quint64> epoch_{0};
  mutable std::recursive_mutex mutex_;
  struct Hash {
    size_t operator()(const QString &s) const { return qHash(s); }
  };
  std::unordered_map<QString, std::unique_ptr<Statement>, Hash> cache_;
};

// A transaction on one connection: BEGIN (IMMEDIATE for writers) at construction, ROLLBACK
// unless `commit` was called. Nested inside another transaction it becomes a savepoint.
class Transaction {
public:
  explicit Transaction(Connection &connection, bool immediate = true);
  ~Transaction();
  Transaction(const Transaction &) = delete;
  Transaction &operator=(const Transaction &) = delete;
  void commit();

private:
  Connection &connection_;
  bool nested_ = false;
  bool done_ = false;
  QString savepoint_;
};

// Quotes a name (table or column) for statement text; names come from the schema, never
// from outside input.
QString quote_identifier(const QString &name);

} // namespace ovtessal::sqlite
