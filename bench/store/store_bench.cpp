// Recording new local pairs and reading them back by parent folder, beside plain prepared
// inserts of the same rows through the SQLite C API in the same run.
//
//   bench_store [pairs]     (100000 by default: 100 folders of 1000 files)
//
// The files do not exist and count as large (a zero large-file size), so that their digest is
// "TO_COMPUTE" and no file is read: the figures are those of the store alone.
#include "ovtessal/dao/engine_dao.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace ovtessal;

namespace {

constexpr int FILES_PER_FOLDER = 1000;

struct Row {
  QString path;
  QString parent;
  bool folderish;
};

std::vector<Row> make_rows(int pairs) {
  std::vector<Row> rows;
  const int folders = std::max(1, pairs / FILES_PER_FOLDER);
  for (int f = 0; f < folders; ++f)
    rows.push_back({QString("folder_%1").arg(f), QString(), true});
  for (int f = 0; f < folders; ++f)
    for (int i = 0; i < FILES_PER_FOLDER && int(rows.size()) < pairs + folders; ++i)
      rows.push_back({QString("folder_%1/file_%2.txt").arg(f).arg(i), QString("folder_%1").arg(f), false});
  return rows;
}

FileInfo info_of(const Row &row) {
  FileInfo info;
  info.path = row.path;
  info.filepath = "/nonexistent/" + row.path;
  info.folderish = row.folderish;
  info.size = row.folderish ? 0 : 1234;
  info.last_modification_time = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
  return info;
}

QString db_path(const QTemporaryDir &dir, int n) {
  return dir.filePath(QString("otessal_%1.db").arg(n, 32, 10, QChar('0')));
}

// Plain prepared inserts of the same columns, straight through the C API.
double raw_inserts(const QString &path, const std::vector<Row> &rows, bool one_transaction) {
  sqlite3 *db = nullptr;
  sqlite3_open(path.toUtf8().constData(), &db);
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  sqlite3_stmt *stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO States (last_local_updated, local_digest, local_path, local_parent_path, "
                     "local_name, folderish, size, local_state, remote_state, pair_state) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, 'created', 'unknown', 'locally_created')",
                     -1, &stmt, nullptr);
  QElapsedTimer timer;
  timer.start();
  if (one_transaction)
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (const Row &row : rows) {
    const QByteArray path_text = ("/" + row.path).toUtf8();
    const QByteArray parent_text = (row.parent.isEmpty() ? QString("/") : "/" + row.parent).toUtf8();
    const QByteArray name = row.path.mid(row.path.lastIndexOf('/') + 1).toUtf8();
    sqlite3_bind_text(stmt, 1, "2023-11-14 22:13:20", -1, SQLITE_STATIC);
    if (row.folderish)
      sqlite3_bind_null(stmt, 2);
    else
      sqlite3_bind_text(stmt, 2, "d41d8cd98f00b204e9800998ecf8427e", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, path_text.constData(), int(path_text.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 4, parent_text.constData(), int(parent_text.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 5, name.constData(), int(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(stmt, 6, row.folderish ? 1 : 0);
    sqlite3_bind_int(stmt, 7, row.folderish ? 0 : 1234);
    if (sqlite3_step(stmt) != SQLITE_DONE)
      std::fprintf(stderr, "insert failed: %s\n", sqlite3_errmsg(db));
    sqlite3_reset(stmt);
  }
  if (one_transaction)
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const double seconds = double(timer.nsecsElapsed()) / 1e9;
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return seconds;
}

double dao_inserts(EngineDAO &dao, const std::vector<Row> &rows, int group) {
  QElapsedTimer timer;
  timer.start();
  if (group <= 1) {
    for (const Row &row : rows)
      dao.insert_local_state(info_of(row), row.parent);
  } else {
    for (size_t start = 0; start < rows.size(); start += size_t(group)) {
      BaseDAO::WriteGroup write(dao);
      const size_t end = std::min(rows.size(), start + size_t(group));
      for (size_t i = start; i < end; ++i)
        dao.insert_local_state(info_of(rows[i]), rows[i].parent);
      write.commit();
    }
  }
  return double(timer.nsecsElapsed()) / 1e9;
}

// Plain prepared select of one folder's children, every column read into Qt values.
double raw_children(const QString &path, const QString &folder, bool convert) {
  sqlite3 *db = nullptr;
  sqlite3_open(path.toUtf8().constData(), &db);
  sqlite3_stmt *stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT * FROM States WHERE local_parent_path = ?", -1, &stmt, nullptr);
  const QByteArray parent = ("/" + folder).toUtf8();
  QElapsedTimer timer;
  timer.start();
  sqlite3_bind_text(stmt, 1, parent.constData(), int(parent.size()), SQLITE_STATIC);
  QList<QVariantList> rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    if (!convert)
      continue;
    QVariantList values;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (sqlite3_column_type(stmt, i) == SQLITE_INTEGER)
        values << QVariant(qlonglong(sqlite3_column_int64(stmt, i)));
      else if (sqlite3_column_type(stmt, i) == SQLITE_NULL)
        values << QVariant();
      else
        values << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, i)));
    }
    rows << values;
  }
  const double ms = double(timer.nsecsElapsed()) / 1e6;
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return ms;
}

void report(const char *what, int rows, double seconds) {
  std::printf("%-58s %8d rows %8.3f s %10.0f rows/s\n", what, rows, seconds, rows / seconds);
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  QLoggingCategory::setFilterRules("ovtessal.*.debug=false\novtessal.*.info=false");
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 100000;
  const std::vector<Row> rows = make_rows(pairs);
  const int count = int(rows.size());
  QTemporaryDir dir;
  std::printf("SQLite %s, %d pairs (%d folders of up to %d files)\n", sqlite3_libversion(), count,
              std::max(1, pairs / FILES_PER_FOLDER), FILES_PER_FOLDER);

  // Baselines: the same rows, plain prepared inserts into the same schema.
  { EngineDAO schema(db_path(dir, 1)); }
  const double raw_each = raw_inserts(db_path(dir, 1), rows, false);
  report("baseline: prepared insert, one commit per row", count, raw_each);
  { EngineDAO schema(db_path(dir, 2)); }
  const double raw_one = raw_inserts(db_path(dir, 2), rows, true);
  report("baseline: prepared insert, one transaction", count, raw_one);

  double each = 0;
  {
    EngineDAO dao(db_path(dir, 3), QString(), 0);
    each = dao_inserts(dao, rows, 1);
    report("insert_local_state, one write per call", count, each);

    // Children of one folder of 1000 pairs, best and median of 50 reads.
    std::vector<double> times;
    qsizetype children = 0;
    for (int i = 0; i < 50; ++i) {
      QElapsedTimer timer;
      timer.start();
      children =
          dao.get_local_children(QString("folder_%1").arg(i % std::max(1, pairs / FILES_PER_FOLDER))).size();
      times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    const int folders = std::max(1, pairs / FILES_PER_FOLDER);
    for (const bool convert : {false, true}) {
      std::vector<double> raw_times;
      for (int i = 0; i < 50; ++i)
        raw_times.push_back(raw_children(db_path(dir, 3), QString("folder_%1").arg(i % folders), convert));
      std::sort(raw_times.begin(), raw_times.end());
      std::printf("%-58s %8d rows %8.3f ms median, %.3f ms best\n",
                  convert ? "baseline: prepared select, columns read into Qt values"
                          : "baseline: prepared select, rows stepped only",
                  FILES_PER_FOLDER, raw_times[raw_times.size() / 2], raw_times.front());
    }
    std::printf("%-58s %8lld rows %8.3f ms median, %.3f ms best\n", "get_local_children of one folder",
                static_cast<long long>(children), times[times.size() / 2], times.front());
  }
  double grouped = 0;
  {
    EngineDAO dao(db_path(dir, 4), QString(), 0);
    grouped = dao_inserts(dao, rows, 1000);
    report("insert_local_state, grouped by 1000 per transaction", count, grouped);
  }
  std::printf(
      "ratios to the baselines: one per call %.2f of per-row commits; grouped %.2f of one transaction\n",
      raw_each / each, raw_one / grouped);
  return 0;
}
