/*
 * Keeps the progress of Direct Transfer sessions and the documents they created. Changes run on
 * the write connection under the engine database's write lock, while plain lookups use the read
 * connection without it. The methods that change a session or its uploads emit their signals after
 * the locked block has ended, so a directly connected slot can call back into the database without
 * this lock still being held. Uploads are tied to a session only through States: Uploads.doc_pair
 * names a States row, whose session column names the session.
 */
#include "ovtessal/dao/sessions_dao.h"

#include "ovtessal/core/exceptions.h"
#include "ovtessal/dao/bound_values.h"
#include "ovtessal/dao/engine_dao.h"

#include <QJsonDocument>

#include <algorithm>

namespace ovtessal {

namespace {

using dao::now_utc;

// The fixed key list gives callers the same keys whatever other columns the table has.
QVariantMap session_map(const sqlite::Row &row) {
  QVariantMap map;
  for (const char *key : {"uid", "status", "remote_path", "remote_ref", "uploaded", "total", "engine",
                          "created_on", "completed_on", "description", "planned_items"})
    map.insert(key, row[key]);
  return map;
}

} // namespace

// Sessions

qint64 SessionsDAO::create_session(const QString &remote_path, const QString &remote_ref, qint64 total,
                                   const QString &engine_uid, const QString &description) {
  qint64 uid = 0;
  {
    QMutexLocker locker(&dao_.lock());
    sqlite::Connection &c = dao_.write_connection();
    // The creation time is written here: a table upgraded from an old layout has no default for it.
    c.execute(
        "INSERT INTO Sessions (status, remote_path, remote_ref, total, planned_items, engine, description, "
        "created_on) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {to_value(TransferStatus::ONGOING), remote_path, remote_ref, qlonglong(total), qlonglong(total),
         engine_uid, description, now_utc()});
    // Read before the lock is released: the value belongs to the connection's latest insert, which
    // another writer could replace.
    uid = c.last_insert_rowid();
  }
  Q_EMIT dao_.sessionUpdated(false);
  return uid;
}

std::optional<Session> SessionsDAO::get_session(qint64 uid) const {
  const sqlite::Row row = dao_.read_connection().query_one("SELECT * FROM Sessions WHERE uid = ?", {uid});
  if (row.empty())
    return std::nullopt;
  return Session::from_row(row.to_map());
}

// Reads, counts and writes under one lock, so two uploads finishing together cannot both start
// from the same count. With 2 of 3 uploaded, the call stores 3, which reaches the total and makes
// the session DONE with a completion time. An unknown uid returns nothing and emits no signal.
std::optional<Session> SessionsDAO::update_session(qint64 uid) {
  std::optional<Session> session;
  {
    QMutexLocker locker(&dao_.lock());
    sqlite::Connection &c = dao_.write_connection();
    const sqlite::Row row = c.query_one("SELECT * FROM Sessions WHERE uid = ?", {uid});
    if (row.empty())
      return std::nullopt;
    session = Session::from_row(row.to_map());
    session->uploaded_items += 1;
    if (session->uploaded_items >= session->total_items) {
      session->status = TransferStatus::DONE;
      session->completed_on = now_utc();
    }
    c.execute("UPDATE Sessions SET uploaded = ?, status = ?, completed_on = ? WHERE uid = ?",
              {qlonglong(session->uploaded_items), to_value(session->status),
               session->completed_on.isEmpty() ? QVariant() : QVariant(session->completed_on), uid});
  }
  Q_EMIT dao_.sessionUpdated(false);
  return session;
}

// Lowers the total and the planned count, neither below 0, and then checks whether nothing is left
// to upload. With 2 of 3 uploaded, the total becomes 2 and the session is DONE; with 0 of 1, the
// total becomes 0 and it is CANCELLED, as nothing was ever sent.
std::optional<Session> SessionsDAO::decrease_session_counts(qint64 uid) {
  std::optional<Session> session;
  {
    QMutexLocker locker(&dao_.lock());
    sqlite::Connection &c = dao_.write_connection();
    const sqlite::Row row = c.query_one("SELECT * FROM Sessions WHERE uid = ?", {uid});
    if (row.empty())
      return std::nullopt;
    session = Session::from_row(row.to_map());
    session->total_items = std::max<qint64>(0, session->total_items - 1);
    session->planned_items = std::max<qint64>(0, session->planned_items - 1);
    if (session->uploaded_items == session->total_items) {
      session->status = session->total_items > 0 ? TransferStatus::DONE : TransferStatus::CANCELLED;
      session->completed_on = now_utc();
    }
    c.execute("UPDATE Sessions SET total = ?, planned_items = ?, status = ?, completed_on = ? WHERE uid = ?",
              {qlonglong(session->total_items), qlonglong(session->planned_items), to_value(session->status),
               session->completed_on.isEmpty() ? QVariant() : QVariant(session->completed_on), uid});
  }
  Q_EMIT dao_.sessionUpdated(false);
  return session;
}

// Writes the status alone: completed_on, the counts and the uploads stay as they are. When no row
// matches the uid, no signal is emitted.
void SessionsDAO::change_session_status(qint64 uid, TransferStatus status) {
  {
    QMutexLocker locker(&dao_.lock());
    if (dao_.write_connection().execute("UPDATE Sessions SET status = ? WHERE uid = ?",
                                        {to_value(status), uid}) == 0)
      return;
  }
  Q_EMIT dao_.sessionUpdated(false);
}

void SessionsDAO::pause_session(qint64 uid) {
  {
    QMutexLocker locker(&dao_.lock());
    sqlite::Connection &c = dao_.write_connection();
    // One transaction, so that a failure between the two updates cannot leave a paused session
    // with running uploads.
    sqlite::Transaction tx(c);
    c.execute("UPDATE Sessions SET status = ? WHERE uid = ?", {to_value(TransferStatus::PAUSED), uid});
    c.execute("UPDATE Uploads SET status = ? WHERE doc_pair IN (SELECT id FROM States WHERE session = ?)",
              {to_value(TransferStatus::PAUSED), uid});
    tx.commit();
  }
  Q_EMIT dao_.directTransferUpdated();
}

void SessionsDAO::resume_session(qint64 uid) {
  PairQueue *queue = dao_.queue_manager();
  // Checked before any write, so uploads are not marked ONGOING with no queue to take them.
  if (!queue)
    return;
  {
    QMutexLocker locker(&dao_.lock());
    sqlite::Connection &c = dao_.write_connection();
    c.execute("UPDATE Uploads SET status = ? WHERE doc_pair IN (SELECT id FROM States WHERE session = ?)",
              {to_value(TransferStatus::ONGOING), uid});
    const DocPairs with_upload =
        dao_.many("SELECT * FROM States WHERE session = ? AND id IN (SELECT doc_pair "
                  "FROM Uploads WHERE doc_pair IS NOT NULL) "
                  "ORDER BY id",
                  {uid});
    // The IS NOT NULL filter is essential: in SQL, NOT IN against a list containing a null is
    // never true, so a single upload without a doc_pair would make this query return no items at
    // all.
    const DocPairs others = dao_.many("SELECT * FROM States WHERE session = ? AND id NOT IN "
                                      "(SELECT doc_pair FROM Uploads WHERE doc_pair IS NOT NULL) ORDER BY id",
                                      {uid});
    // The pushes run with the write lock held, so the queue must not wait here for a thread that
    // needs that lock.
    for (const DocPair &pair : with_upload)
      queue->push(pair);
    for (const DocPair &pair : others)
      queue->push(pair);
  }
  Q_EMIT dao_.directTransferUpdated();
}

QList<QVariantMap> SessionsDAO::cancel_session(qint64 uid) {
  QList<QVariantMap> batches;
  {
    QMutexLocker locker(&dao_.lock());
    sqlite::Connection &c = dao_.write_connection();
    sqlite::Transaction tx(c);
    const QString of_session = "doc_pair IN (SELECT id FROM States WHERE session = ?)";
    // The batches are collected first because the rows holding them are about to be deleted. A
    // batch that is not a JSON object still adds an empty map, so the list has one entry per
    // upload.
    for (const sqlite::Row &row : c.query("SELECT batch FROM Uploads WHERE " + of_session, {uid})) {
      const QJsonDocument doc = QJsonDocument::fromJson(row.value(0).toString().toUtf8());
      batches.append(doc.object().toVariantMap());
    }
    // Uploads go before States: the subquery finds them through the States rows and would match
    // nothing once those were gone.
    c.execute("DELETE FROM Uploads WHERE " + of_session, {uid});
    c.execute("DELETE FROM States WHERE session = ?", {uid});
    // The total shrinks to what was really sent, so 5 of 8 becomes 5 of 5, while planned_items is
    // left alone.
    c.execute("UPDATE Sessions SET total = uploaded, status = ?, completed_on = ? WHERE uid = ?",
              {to_value(TransferStatus::CANCELLED), now_utc(), uid});
    tx.commit();
  }
  Q_EMIT dao_.directTransferUpdated();
  Q_EMIT dao_.sessionUpdated(false);
  return batches;
}

QList<QVariantMap> SessionsDAO::get_active_sessions_raw() const {
  QList<QVariantMap> list;
  for (const sqlite::Row &row :
       dao_.read_connection().query("SELECT * FROM Sessions WHERE status IN (?, ?)",
                                    {to_value(TransferStatus::ONGOING), to_value(TransferStatus::PAUSED)}))
    list.append(session_map(row));
  return list;
}

// Latest completion first. SQLite sorts nulls last in descending order, so a finished session
// without a completion time comes after the dated ones.
QList<QVariantMap> SessionsDAO::get_completed_sessions_raw(int limit) const {
  QList<QVariantMap> list;
  for (const sqlite::Row &row : dao_.read_connection().query(
           "SELECT * FROM Sessions WHERE status IN (?, ?) ORDER BY completed_on DESC LIMIT ?",
           {to_value(TransferStatus::DONE), to_value(TransferStatus::CANCELLED), limit}))
    list.append(session_map(row));
  return list;
}

void SessionsDAO::save_session_item(qint64 session_uid, const QJsonObject &item) {
  QMutexLocker locker(&dao_.lock());
  dao_.write_connection().execute(
      "INSERT INTO SessionItems (session_id, data) VALUES (?, ?)",
      {session_uid, QString::fromUtf8(QJsonDocument(item).toJson(QJsonDocument::Compact))});
}

// Lets SQLite extract the three fields and hands them over row by row, so no list of items is
// built. As a retry repeats rows already delivered, begin has to discard whatever fields has
// gathered.
void SessionsDAO::each_session_item_fields(qint64 session_uid, const std::function<void()> &begin,
                                           const ItemFields &fields) const {
  const auto bytes = [](const sqlite::Statement &statement, int column) {
    int size = 0;
    // fromRawData does not copy, and copying the QByteArray still shares the same memory; a
    // callback that keeps a value must make a deep copy. A field absent from the JSON arrives as a
    // null QByteArray.
    const char *data = statement.text_data(column, size);
    return data ? QByteArray::fromRawData(data, size) : QByteArray();
  };
  dao_.read_connection().query_each(
      "SELECT json_extract(data, '$.path'), json_extract(data, '$.properties.\"dc:title\"'), "
      "json_extract(data, '$.type') FROM SessionItems WHERE session_id = ? ORDER BY rowid",
      {session_uid}, begin, [&](const sqlite::Statement &statement) {
        fields(bytes(statement, 0), bytes(statement, 1), bytes(statement, 2));
      });
}

QList<QJsonObject> SessionsDAO::get_session_items(qint64 session_uid) const {
  QList<QJsonObject> items;
  // Ordering by rowid matches each_session_item_fields, so both give the items in the same
  // sequence. Data that does not parse as an object comes back as an empty one.
  for (const sqlite::Row &row : dao_.read_connection().query(
           "SELECT data FROM SessionItems WHERE session_id = ? ORDER BY rowid", {session_uid}))
    items.append(QJsonDocument::fromJson(row.value(0).toString().toUtf8()).object());
  return items;
}

} // namespace ovtessal
