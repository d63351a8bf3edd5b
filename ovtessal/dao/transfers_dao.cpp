/*
 * Stores and finds transfers as rows of the Downloads and Uploads tables, using the connections
 * that the engine database object lends. Readers use the read connection without the lock. Writers
 * hold dao_.lock() while they use the write connection, and those that announce a change emit
 * their signal after the locked block has ended. Synchronization and Direct Transfer uploads share
 * the Uploads table and are told apart by is_direct_transfer, so upload lookups carry that
 * condition. An insert gives the caller's record its uid, which the later updates use to find the
 * row.
 */
#include "ovtessal/dao/transfers_dao.h"

#include "ovtessal/dao/bound_values.h"
#include "ovtessal/dao/engine_dao.h"

#include <QLoggingCategory>

namespace ovtessal {

namespace {
// Messages from here come out under the engine DAO's category name, so a logging rule set for that
// category governs both.
Q_LOGGING_CATEGORY(lc, "ovtessal.dao.engine_dao")

using dao::opt;

// A missing value prints as a bare None, while the text version below puts quotes around a present
// value. In the log, a path that reads None therefore still differs from no path.
QString printed(const std::optional<qint64> &value) {
  return value ? QString::number(*value) : "None";
}
QString printed(const std::optional<QString> &value) {
  return value ? "'" + *value + "'" : "None";
}

// SQL placeholders cannot stand for a table name, so the name is put into the statement text. That
// is acceptable here because the result is one of two fixed words and holds no outside input.
QString table_of(TransferKind kind) {
  return kind == TransferKind::Download ? QStringLiteral("Downloads") : QStringLiteral("Uploads");
}

// The rows of one status. A stored value that is no status reads as DONE in the records, so
// DONE also takes those.
QString status_condition(TransferStatus status) {
  if (status != TransferStatus::DONE)
    return QStringLiteral("status = ?");
  // The outer parentheses keep the OR together when the condition follows "is_direct_transfer = ?
  // AND". NULL needs its own test because NULL NOT IN (...) is not true in SQL, so such a row
  // would be missed. Both forms hold one placeholder, so callers bind one status value in either
  // case.
  return QStringLiteral("(status = ? OR status IS NULL OR status NOT IN (%1, %2, %3, %4))")
      .arg(to_value(TransferStatus::ONGOING))
      .arg(to_value(TransferStatus::PAUSED))
      .arg(to_value(TransferStatus::SUSPENDED))
      .arg(to_value(TransferStatus::CANCELLED));
}

// T needs a static from_row that takes the row as a map. The queries used here have no ORDER BY,
// so callers must not rely on the order of the list.
template <typename T>
QList<T> read_all(sqlite::Connection &c, const QString &sql, const QVariantList &params) {
  QList<T> list;
  for (const sqlite::Row &row : c.query(sql, params))
    list.append(T::from_row(row.to_map()));
  return list;
}

// The bound values follow the order of the placeholders: the kind of upload first, then the status
// that status_condition() expects.
QList<Upload> uploads_with_status(sqlite::Connection &c, int is_dt, TransferStatus status) {
  return read_all<Upload>(
      c, "SELECT * FROM Uploads WHERE is_direct_transfer = ? AND " + status_condition(status),
      {is_dt, to_value(status)});
}

// The first key given decides, in the order uid, pair, path, and the others are ignored: with uid
// 7 and a path, the path is not looked at. Because is_dt is part of each query, the uid of a
// Direct Transfer upload finds nothing when is_dt is 0. With no key no query runs, and the
// untouched row is taken as empty.
std::optional<Upload> find_upload(sqlite::Connection &c, int is_dt, std::optional<qint64> uid,
                                  std::optional<qint64> doc_pair, const std::optional<QString> &path) {
  sqlite::Row row;
  if (uid)
    row = c.query_one("SELECT * FROM Uploads WHERE uid = ? AND is_direct_transfer = ?", {*uid, is_dt});
  else if (doc_pair)
    row = c.query_one("SELECT * FROM Uploads WHERE doc_pair = ? AND is_direct_transfer = ?",
                      {*doc_pair, is_dt});
  else if (path)
    row = c.query_one("SELECT * FROM Uploads WHERE path = ? AND is_direct_transfer = ?", {*path, is_dt});
  if (row.empty())
    return std::nullopt;
  return Upload::from_row(row.to_map());
}

// The status is a separate argument because save_dt_upload() stores its session's status and not
// the one in the record. The caller must hold the write lock.
void insert_upload(sqlite::Connection &c, Upload &upload, int status) {
  c.execute("INSERT INTO Uploads (path, status, engine, is_direct_edit, is_direct_transfer, filesize, batch, "
            "chunk_size, remote_parent_path, remote_parent_ref, doc_pair, request_uid) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {upload.path, status, upload.engine, upload.is_direct_edit ? 1 : 0,
             upload.is_direct_transfer ? 1 : 0, qlonglong(upload.filesize), upload.batch_json(),
             qlonglong(upload.chunk_size), upload.remote_parent_path, upload.remote_parent_ref,
             opt(upload.doc_pair), opt(upload.request_uid)});
  // SQLite keeps the last row id per connection. Another insert on the write connection before
  // this line would give the record a wrong uid, so the lock has to cover both statements.
  upload.uid = c.last_insert_rowid();
}

// "/a/b.txt" gives "b.txt", a text without a slash comes back whole, and one that ends in a slash
// gives an empty name.
QString last_component(const QString &path) {
  const int slash = path.lastIndexOf('/');
  return slash < 0 ? path : path.mid(slash + 1);
}

} // namespace

// To be called once the lock is released: a slot connected directly runs inside the emit, and
// would otherwise run while this thread still holds the lock.
void TransfersDAO::emit_transfer_signal(bool is_direct_transfer) {
  if (is_direct_transfer)
    Q_EMIT dao_.directTransferUpdated();
  else
    Q_EMIT dao_.transferUpdated();
}

QList<Download> TransfersDAO::get_downloads() const {
  return read_all<Download>(dao_.read_connection(), "SELECT * FROM Downloads", {});
}

QList<Upload> TransfersDAO::get_uploads() const {
  return read_all<Upload>(dao_.read_connection(), "SELECT * FROM Uploads WHERE is_direct_transfer = 0", {});
}

QList<Upload> TransfersDAO::get_dt_uploads() const {
  return read_all<Upload>(dao_.read_connection(), "SELECT * FROM Uploads WHERE is_direct_transfer = 1", {});
}

QList<QVariantMap> TransfersDAO::get_dt_uploads_raw(int limit, bool chunked) const {
  QList<QVariantMap> list;
  // The optional condition is a constant text, and the limit is bound. With chunked set, a file of
  // exactly one chunk is left out, since its size is not greater than chunk_size. Without an ORDER
  // BY, the database chooses which rows a small limit keeps.
  const QString sql =
      QString("SELECT uid, path, filesize, status, engine, progress, doc_pair, remote_parent_path, "
              "remote_parent_ref FROM Uploads WHERE is_direct_transfer = 1%1 LIMIT ?")
          .arg(chunked ? " AND filesize > chunk_size" : "");
  for (const sqlite::Row &row : dao_.read_connection().query(sql, {limit})) {
    QVariantMap map;
    map["uid"] = row["uid"];
    map["name"] = last_component(row["path"].toString());
    map["filesize"] = row["filesize"];
    // This is the stored column value, not passed through the record class, so a value that is no
    // status is not turned into DONE here.
    map["status"] = row["status"];
    map["engine"] = row["engine"];
    // A row inserted by insert_upload() names no progress, so NULL is expected here and reads as
    // 0.0.
    map["progress"] = row["progress"].isNull() ? 0.0 : row["progress"].toDouble();
    map["doc_pair"] = row["doc_pair"];
    map["remote_parent_path"] = row["remote_parent_path"];
    map["remote_parent_ref"] = row["remote_parent_ref"];
    list.append(map);
  }
  return list;
}

QList<Download> TransfersDAO::get_downloads_with_status(TransferStatus status) const {
  return read_all<Download>(dao_.read_connection(),
                            "SELECT * FROM Downloads WHERE " + status_condition(status), {to_value(status)});
}

QList<Upload> TransfersDAO::get_uploads_with_status(TransferStatus status) const {
  return uploads_with_status(dao_.read_connection(), 0, status);
}

QList<Upload> TransfersDAO::get_dt_uploads_with_status(TransferStatus status) const {
  return uploads_with_status(dao_.read_connection(), 1, status);
}

// The order of the keys is uid, path, pair. For uploads the pair comes before the path, so a call
// that gives both keys is answered differently by the two lookups.
std::optional<Download> TransfersDAO::get_download(std::optional<qint64> uid,
                                                   const std::optional<QString> &path,
                                                   std::optional<qint64> doc_pair) const {
  sqlite::Connection &c = dao_.read_connection();
  sqlite::Row row;
  if (uid)
    row = c.query_one("SELECT * FROM Downloads WHERE uid = ?", {*uid});
  else if (path)
    row = c.query_one("SELECT * FROM Downloads WHERE path = ?", {*path});
  else if (doc_pair)
    row = c.query_one("SELECT * FROM Downloads WHERE doc_pair = ?", {*doc_pair});
  if (row.empty())
    return std::nullopt;
  return Download::from_row(row.to_map());
}

std::optional<Upload> TransfersDAO::get_upload(std::optional<qint64> uid, std::optional<qint64> doc_pair,
                                               const std::optional<QString> &path) const {
  return find_upload(dao_.read_connection(), 0, uid, doc_pair, path);
}

std::optional<Upload> TransfersDAO::get_dt_upload(std::optional<qint64> uid, std::optional<qint64> doc_pair,
                                                  const std::optional<QString> &path) const {
  return find_upload(dao_.read_connection(), 1, uid, doc_pair, path);
}

void TransfersDAO::save_download(Download &download) {
  {
    QMutexLocker locker(&dao_.lock());
    sqlite::Connection &c = dao_.write_connection();
    c.execute(
        "INSERT INTO Downloads (path, status, engine, doc_pair, filesize, is_direct_edit, tmpname, url) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {download.path, to_value(download.status), download.engine, opt(download.doc_pair),
         qlonglong(download.filesize), download.is_direct_edit ? 1 : 0, opt(download.tmpname),
         opt(download.url)});
    // Read while the lock is still held, so that the id belongs to the row just inserted.
    download.uid = c.last_insert_rowid();
  }
  Q_EMIT dao_.transferUpdated();
}

void TransfersDAO::save_upload(Upload &upload) {
  {
    QMutexLocker locker(&dao_.lock());
    insert_upload(dao_.write_connection(), upload, to_value(upload.status));
  }
  emit_transfer_signal(upload.is_direct_transfer);
}

// The session's status is read and the row inserted under one hold of the lock, so a writer that
// takes the same lock cannot change the session between the two steps.
void TransfersDAO::save_dt_upload(Upload &upload) {
  {
    QMutexLocker locker(&dao_.lock());
    sqlite::Connection &c = dao_.write_connection();
    // The path goes from the pair's row in States to its session. The result is null when the pair
    // does not exist or has no session, and the upload is then stored as cancelled.
    const QVariant session_status =
        c.scalar("SELECT Sessions.status FROM States JOIN Sessions ON Sessions.uid = States.session "
                 "WHERE States.id = ?",
                 {opt(upload.doc_pair)});
    const int status = session_status.isNull() ? to_value(TransferStatus::CANCELLED) : session_status.toInt();
    insert_upload(c, upload, status);
    // The record takes its status from the stored row, so whatever the caller had set in
    // upload.status is replaced.
    const QVariant stored = c.scalar("SELECT status FROM Uploads WHERE uid = ?", {opt(upload.uid)});
    upload.status = stored.isNull() ? TransferStatus::CANCELLED
                                    : transfer_status_from_value(stored.toInt(), TransferStatus::CANCELLED);
  }
  Q_EMIT dao_.directTransferUpdated();
}

// Writes the batch alone and emits nothing. Other changes made to the record, such as its status,
// are not saved by this call.
void TransfersDAO::update_upload(const Upload &upload) {
  QMutexLocker locker(&dao_.lock());
  dao_.write_connection().execute("UPDATE Uploads SET batch = ? WHERE uid = ?",
                                  {upload.batch_json(), opt(upload.uid)});
}

void TransfersDAO::update_upload_requestid(const Upload &upload) {
  QMutexLocker locker(&dao_.lock());
  dao_.write_connection().execute("UPDATE Uploads SET request_uid = ? WHERE uid = ?",
                                  {opt(upload.request_uid), opt(upload.uid)});
}

// Status and progress change in one statement, so a reader cannot find the row paused with its
// former progress. The signal goes out even when no row has this uid.
void TransfersDAO::pause_transfer(TransferKind kind, qint64 uid, double progress, bool is_direct_transfer) {
  {
    QMutexLocker locker(&dao_.lock());
    dao_.write_connection().execute(
        QString("UPDATE %1 SET status = ?, progress = ? WHERE uid = ?").arg(table_of(kind)),
        {to_value(TransferStatus::PAUSED), progress, uid});
  }
  emit_transfer_signal(is_direct_transfer);
}

// The progress column is left alone, so the row keeps the value stored when it was paused.
void TransfersDAO::resume_transfer(TransferKind kind, qint64 uid, bool is_direct_transfer) {
  {
    QMutexLocker locker(&dao_.lock());
    dao_.write_connection().execute(QString("UPDATE %1 SET status = ? WHERE uid = ?").arg(table_of(kind)),
                                    {to_value(TransferStatus::ONGOING), uid});
  }
  emit_transfer_signal(is_direct_transfer);
}

void TransfersDAO::suspend_transfers() {
  int changed = 0;
  {
    QMutexLocker locker(&dao_.lock());
    sqlite::Connection &c = dao_.write_connection();
    // The first value is the new status and the second the one to look for. Paused transfers do
    // not match and stay paused, which keeps them distinct from those suspended here.
    const QVariantList params{to_value(TransferStatus::SUSPENDED), to_value(TransferStatus::ONGOING)};
    changed += c.execute("UPDATE Downloads SET status = ? WHERE status = ?", params);
    changed += c.execute("UPDATE Uploads SET status = ? WHERE status = ?", params);
  }
  // The count covers both tables, and Uploads holds both kinds of upload, so it cannot tell which
  // kind changed. Both signals are sent, or neither when no row was ongoing.
  if (changed > 0) {
    Q_EMIT dao_.transferUpdated();
    Q_EMIT dao_.directTransferUpdated();
  }
}

void TransfersDAO::set_transfer_doc(TransferKind kind, qint64 transfer_uid, const QString &engine_uid,
                                    qint64 pair_id) {
  QMutexLocker locker(&dao_.lock());
  dao_.write_connection().execute(
      QString("UPDATE %1 SET doc_pair = ?, engine = ? WHERE uid = ?").arg(table_of(kind)),
      {pair_id, engine_uid, transfer_uid});
}

// Writes the progress without a signal, so a view that needs it has to learn of the change in
// another way.
void TransfersDAO::set_transfer_progress(TransferKind kind, const Transfer &transfer) {
  QMutexLocker locker(&dao_.lock());
  dao_.write_connection().execute(QString("UPDATE %1 SET progress = ? WHERE uid = ?").arg(table_of(kind)),
                                  {transfer.progress, opt(transfer.uid)});
}

void TransfersDAO::set_transfer_status(TransferKind kind, const Transfer &transfer) {
  {
    QMutexLocker locker(&dao_.lock());
    dao_.write_connection().execute(QString("UPDATE %1 SET status = ? WHERE uid = ?").arg(table_of(kind)),
                                    {to_value(transfer.status), opt(transfer.uid)});
  }
  Q_EMIT dao_.directTransferUpdated();
}

// The pair wins when both keys are given. is_direct_transfer chooses the signal and takes no part
// in selecting the rows to delete.
void TransfersDAO::remove_transfer(TransferKind kind, std::optional<qint64> doc_pair,
                                   const std::optional<QString> &path, bool is_direct_transfer) {
  const QString table = table_of(kind);
  int changed = 0;
  {
    QMutexLocker locker(&dao_.lock());
    sqlite::Connection &c = dao_.write_connection();
    if (doc_pair) {
      changed = c.execute(QString("DELETE FROM %1 WHERE doc_pair = ?").arg(table), {*doc_pair});
    } else if (path) {
      changed = c.execute(QString("DELETE FROM %1 WHERE path = ?").arg(table), {*path});
    } else {
      // Without a key there is no condition to delete by, so the call is logged with its arguments
      // and the table is left as it was.
      qCCritical(lc).noquote() << QString("remove_transfert(%1, %2, %3, %4)")
                                      .arg("'" + to_text(kind) + "'", printed(doc_pair), printed(path),
                                           is_direct_transfer ? "True" : "False");
      return;
    }
  }
  if (changed > 0)
    emit_transfer_signal(is_direct_transfer);
}

} // namespace ovtessal
