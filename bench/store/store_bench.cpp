// Recording new local pairs and reading them back by parent folder, beside plain prepared
// inserts and selects of the same rows through the SQLite C API in the same run.
//
//   bench_store [pairs] [folder]     (100000 pairs by default: 100 folders of 1000 files;
//                                      the databases go into a new temporary folder inside
//                                      `folder`, the system's temporary folder by default)
//
// The files do not exist and count as large (a zero large-file size), so that their digest is
// "TO_COMPUTE" and no file is read: the figures are those of the store alone.
//
// Every database is first created by EngineDAO, so the baselines write into the same tables
// and indexes, with the connection settings of the engine: write-ahead log, synchronous=NORMAL,
// temp_store=MEMORY.
#include "ovtessal/dao/engine_dao.h"

#include <QCoreApplication>
#include <QDir>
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
constexpr int GROUP = 1000;
constexpr int READS = 50;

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

// A new, empty engine database.
QString fresh_db(const QTemporaryDir &dir, int n) {
  const QString path = db_path(dir, n);
  { EngineDAO schema(path, QString(), 0); }
  return path;
}

enum class Commits { PerRow, PerRowNoCheckpoint, OneTransaction };

// Plain prepared inserts of the same columns, straight through the C API.
double raw_inserts(const QString &path, const std::vector<Row> &rows, Commits commits) {
  sqlite3 *db = nullptr;
  sqlite3_open(path.toUtf8().constData(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY", nullptr,
               nullptr, nullptr);
  if (commits == Commits::PerRowNoCheckpoint)
    sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr);
  sqlite3_stmt *stmt = nullptr;
  // The states of a new local pair, as the store writes them.
  const QByteArray insert =
      "INSERT INTO States (last_local_updated, local_digest, local_path, local_parent_path, "
      "local_name, folderish, size, local_state, remote_state, pair_state) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, '" +
      QByteArray(to_text(LocalState::Created).data()) + "', '" +
      QByteArray(to_text(RemoteState::Unknown).data()) + "', '" +
      QByteArray(to_text(PairState::LocallyCreated).data()) + "')";
  sqlite3_prepare_v2(db, insert.constData(), -1, &stmt, nullptr);
  QElapsedTimer timer;
  timer.start();
  if (commits == Commits::OneTransaction)
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (const Row &row : rows) {
    const QByteArray path_text = ("/" + row.path).toUtf8();
    const QByteArray parent_text = (row.parent.isEmpty() ? QString("/") : "/" + row.parent).toUtf8();
    const QByteArray name = row.path.mid(row.path.lastIndexOf('/') + 1).toUtf8();
    sqlite3_bind_text(stmt, 1, "2023-11-14 22:13:20", -1, SQLITE_STATIC);
    if (row.folderish)
      sqlite3_bind_null(stmt, 2);
    else
      sqlite3_bind_text(stmt, 2, "TO_COMPUTE", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, path_text.constData(), int(path_text.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 4, parent_text.constData(), int(parent_text.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 5, name.constData(), int(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(stmt, 6, row.folderish ? 1 : 0);
    sqlite3_bind_int(stmt, 7, row.folderish ? 0 : 1234);
    if (sqlite3_step(stmt) != SQLITE_DONE)
      std::fprintf(stderr, "insert failed: %s\n", sqlite3_errmsg(db));
    sqlite3_reset(stmt);
  }
  if (commits == Commits::OneTransaction)
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const double seconds = double(timer.nsecsElapsed()) / 1e9;
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return seconds;
}

// `group` > 1: that many calls in one group of writes (one transaction).
double dao_inserts(EngineDAO &dao, const std::vector<FileInfo> &infos, const std::vector<Row> &rows,
                   int group) {
  QElapsedTimer timer;
  timer.start();
  if (group <= 1) {
    for (size_t i = 0; i < rows.size(); ++i)
      dao.insert_local_state(infos[i], rows[i].parent);
  } else {
    for (size_t start = 0; start < rows.size(); start += size_t(group)) {
      BaseDAO::WriteGroup write(dao);
      const size_t end = std::min(rows.size(), start + size_t(group));
      for (size_t i = start; i < end; ++i)
        dao.insert_local_state(infos[i], rows[i].parent);
      write.commit();
    }
  }
  return double(timer.nsecsElapsed()) / 1e9;
}

// Plain prepared select of one folder's children; with `convert`, every column read into a Qt
// value as a generic row reader would.
double raw_children(sqlite3 *db, const QString &folder, bool convert) {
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
  return ms;
}

void report(const char *what, int rows, double seconds) {
  std::printf("%-64s %7d rows %8.3f s %8.0f rows/s\n", what, rows, seconds, rows / seconds);
}

struct Spread {
  double median;
  double best;
};

Spread spread(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.front()};
}

void report_read(const char *what, qsizetype rows, const Spread &s) {
  std::printf("%-64s %7lld rows %8.3f ms median, %.3f ms best\n", what, static_cast<long long>(rows),
              s.median, s.best);
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  QLoggingCategory::setFilterRules("ovtessal.*.debug=false\novtessal.*.info=false");
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 100000;
  const QString base = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QDir::tempPath();
  QTemporaryDir dir(QDir(base).filePath("bench_store-XXXXXX"));
  if (!dir.isValid()) {
    std::fprintf(stderr, "cannot create a folder in %s\n", qPrintable(base));
    return 1;
  }
  const std::vector<Row> rows = make_rows(pairs);
  std::vector<FileInfo> infos;
  infos.reserve(rows.size());
  for (const Row &row : rows)
    infos.push_back(info_of(row));
  const int count = int(rows.size());
  const int folders = std::max(1, pairs / FILES_PER_FOLDER);
  std::printf("SQLite %s, %d pairs (%d folders of up to %d files), databases in %s\n", sqlite3_libversion(),
              count, folders, FILES_PER_FOLDER, qPrintable(dir.path()));

  // One write per call.
  const double raw_each = raw_inserts(fresh_db(dir, 1), rows, Commits::PerRow);
  report("baseline: prepared insert, one commit per row", count, raw_each);
  const double raw_each_free = raw_inserts(fresh_db(dir, 2), rows, Commits::PerRowNoCheckpoint);
  report("baseline: the same without any checkpoint (the log only grows)", count, raw_each_free);
  double each = 0;
  {
    EngineDAO dao(fresh_db(dir, 3), QString(), 0);
    each = dao_inserts(dao, infos, rows, 1);
  }
  report("insert_local_state, one write per call", count, each);

  // Grouped writes.
  const double raw_one = raw_inserts(fresh_db(dir, 4), rows, Commits::OneTransaction);
  report("baseline: prepared insert, one transaction", count, raw_one);
  double grouped = 0;
  {
    EngineDAO dao(fresh_db(dir, 5), QString(), 0);
    grouped = dao_inserts(dao, infos, rows, GROUP);
  }
  report("insert_local_state, grouped by 1000 per transaction", count, grouped);

  // Children of one folder of 1000 pairs, read from the database written one pair per call.
  const QString read_db = db_path(dir, 3);
  Spread children_time{};
  qsizetype children = 0;
  {
    EngineDAO dao(read_db, QString(), 0);
    std::vector<double> times;
    for (int i = 0; i < READS; ++i) {
      const QString folder = QString("folder_%1").arg(i % folders);
      QElapsedTimer timer;
      timer.start();
      children = dao.get_local_children(folder).size();
      times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    children_time = spread(times);
  }
  sqlite3 *db = nullptr;
  sqlite3_open(read_db.toUtf8().constData(), &db);
  for (const bool convert : {false, true}) {
    std::vector<double> times;
    for (int i = 0; i < READS; ++i)
      times.push_back(raw_children(db, QString("folder_%1").arg(i % folders), convert));
    report_read(convert ? "baseline: prepared select, every column read into a Qt value"
                        : "baseline: prepared select, rows stepped only",
                FILES_PER_FOLDER, spread(times));
  }
  sqlite3_close(db);
  report_read("get_local_children of one folder", children, children_time);

  std::printf("ratios: one write per call %.2f of a commit per row (%.2f of one without checkpoints); "
              "grouped %.2f of one transaction\n",
              raw_each / each, raw_each_free / each, raw_one / grouped);
  return 0;
}
