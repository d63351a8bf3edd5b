// The engine database as a full local scan reads it: the few fields that tell an unchanged
// item from a changed one, for every pair at once.
#include "ovtessal/dao/engine_dao.h"

#include <cstring>
#include <sqlite3.h>

namespace ovtessal {

namespace {

constexpr const char *SCAN_COLUMNS =
    "SELECT id, local_parent_path, local_name, last_local_updated, processor, pair_state, remote_state, "
    "folderish FROM States";

// Days since 1970-01-01 of a proleptic Gregorian date.
qint64 days_from_civil(qint64 y, unsigned m, unsigned d) {
  y -= m <= 2;
  const qint64 era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + qint64(doe) - 719468;
}

bool leap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// "yyyy-MM-dd HH:mm:ss" with an optional ".zzz" (anything after it ignored) to seconds since the
// epoch and milliseconds (-1 without a fraction). Only a text that is exactly the form a time is
// written in counts: any other text compares as a change.
bool parse_seconds(const char *text, int size, qint64 &seconds, int &millis) {
  if (size < 19)
    return false;
  millis = -1;
  if (size >= 23 && text[19] == '.') {
    int value = 0;
    for (int i = 20; i < 23; ++i) {
      if (text[i] < '0' || text[i] > '9')
        return false;
      value = value * 10 + (text[i] - '0');
    }
    millis = value;
  }
  static const char shape[] = "dddd-dd-dd dd:dd:dd";
  int field[6] = {0, 0, 0, 0, 0, 0};
  int index = 0;
  for (int i = 0; i < 19; ++i) {
    const char c = text[i];
    if (shape[i] == 'd') {
      if (c < '0' || c > '9')
        return false;
      field[index] = field[index] * 10 + (c - '0');
    } else {
      if (c != shape[i])
        return false;
      ++index;
    }
  }
  static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int year = field[0], month = field[1], day = field[2];
  if (month < 1 || month > 12 || day < 1)
    return false;
  if (day > month_days[month - 1] + (month == 2 && leap(year) ? 1 : 0))
    return false;
  if (field[3] > 23 || field[4] > 59 || field[5] > 59)
    return false;
  seconds = days_from_civil(year, unsigned(month), unsigned(day)) * 86400 + field[3] * 3600 + field[4] * 60 +
            field[5];
  return true;
}

QString column_text(sqlite3_stmt *stmt, int column) {
  const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
  return data ? QString::fromUtf8(data, sqlite3_column_bytes(stmt, column)) : QString();
}

bool column_is(sqlite3_stmt *stmt, int column, const char *value) {
  const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
  return data && std::strcmp(data, value) == 0;
}

EngineDAO::ScanPair scan_pair_from(sqlite3_stmt *stmt) {
  EngineDAO::ScanPair pair;
  pair.id = sqlite3_column_int64(stmt, 0);
  pair.local_name = column_text(stmt, 2);
  if (const auto *time = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 3)); time && *time)
    pair.time = parse_seconds(time, sqlite3_column_bytes(stmt, 3), pair.mtime, pair.mtime_ms)
                    ? EngineDAO::ScanPair::Time::Known
                    : EngineDAO::ScanPair::Time::Unreadable;
  pair.processed = sqlite3_column_int64(stmt, 4) != 0;
  // The stored texts of the states end with a NUL: they compare as they are.
  pair.awaiting_download = column_is(stmt, 5, to_text(PairState::RemotelyCreated).latin1()) ||
                           column_is(stmt, 6, to_text(RemoteState::Created).latin1());
  pair.folderish = sqlite3_column_int64(stmt, 7) != 0;
  return pair;
}

// Runs the scan query on the calling thread's connection and hands every row to `row`. The
// statement is stepped directly: reading 100,000 rows through the generic row accessors costs
// more than the scan itself.
template <typename Row> void each_scan_row(sqlite::Connection &connection, const QString &path, Row &&row) {
  QByteArray sql(SCAN_COLUMNS);
  if (!path.isNull())
    sql += " WHERE local_parent_path = ?";
  sqlite3_stmt *stmt = nullptr;
  int rc = sqlite3_prepare_v2(connection.handle(), sql.constData(), int(sql.size()), &stmt, nullptr);
  struct Finalize {
    sqlite3_stmt *stmt;
    ~Finalize() { sqlite3_finalize(stmt); }
  } finalize{stmt};
  if (rc != SQLITE_OK)
    connection.raise(rc, QString::fromLatin1(sql));
  QByteArray bound;
  if (!path.isNull()) {
    bound = path.toUtf8();
    rc = sqlite3_bind_text(stmt, 1, bound.constData(), int(bound.size()), SQLITE_STATIC);
    if (rc != SQLITE_OK)
      connection.raise(rc, QString::fromLatin1(sql));
  }
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
    row(stmt);
  if (rc != SQLITE_DONE)
    connection.raise(rc, QString::fromLatin1(sql));
}

} // namespace

EngineDAO::ScanIndex EngineDAO::get_scan_index() const {
  ScanIndex index;
  // Rows come in insertion order, so the children of one folder mostly follow each other: the
  // folder's list is looked up again only when the parent changes.
  QByteArray last_parent;
  std::vector<ScanPair> *current = nullptr;
  each_scan_row(read_connection(), QString(), [&](sqlite3_stmt *stmt) {
    const auto *parent = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 1));
    const int size = sqlite3_column_bytes(stmt, 1);
    if (!current || size != last_parent.size() ||
        std::memcmp(parent, last_parent.constData(), size_t(size)) != 0 ||
        (parent == nullptr) != last_parent.isNull()) {
      last_parent = parent ? QByteArray(parent, size) : QByteArray();
      current = &index[parent ? QString::fromUtf8(parent, size) : QString()];
    }
    current->push_back(scan_pair_from(stmt));
  });
  return index;
}

std::vector<EngineDAO::ScanPair> EngineDAO::get_scan_children(const QString &path) const {
  std::vector<ScanPair> pairs;
  each_scan_row(read_connection(), to_db_path(path),
                [&pairs](sqlite3_stmt *stmt) { pairs.push_back(scan_pair_from(stmt)); });
  return pairs;
}

} // namespace ovtessal
