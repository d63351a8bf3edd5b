/*
 * Keeps engines, notifications and path locks in one SQLite database, with plain SQL behind each
 * operation. Construction runs the migrations, so the tables are in place before a caller can read
 * or write. Writers take the DAO lock and use the write connection, while readers go through the
 * read connection without taking that lock here. Rows are turned into value structs on the way
 * out, so callers hold copies that don't follow later changes to the database.
 */
#include "ovtessal/dao/manager_dao.h"

namespace ovtessal {

namespace {

StoredNotification notification_from(const sqlite::Row &row) {
  StoredNotification n;
  n.uid = row["uid"].toString();
  n.engine_uid = row["engine"].toString();
  n.level = row["level"].toString();
  n.title = row["title"].toString();
  n.description = row["description"].toString();
  n.action = row["action"].toString();
  n.flags = row["flags"].toInt();
  return n;
}
} // namespace

ManagerDAO::ManagerDAO(const QString &db, const QString &app_version, QObject *parent)
    : BaseDAO(db, Settings{"ManagerDAO", "DELETE", "FULL", 4, app_version}, parent) {
  // Called from this constructor's body because virtual calls reach the overrides below only once
  // the BaseDAO part is built; from the base constructor they would not.
  migrate();
}

Migrations ManagerDAO::migrations() const {
  return migrations::manager_migrations();
}

// Brings a database from before version 4 up step by step. The tests are not exclusive: version 1
// runs all three blocks, version 3 only the last. Each block records its version once its tables
// exist, so the order must stay ascending.
void ManagerDAO::old_migrations(sqlite::Connection &cursor, int version) {
  if (version < 2) {
    cursor.execute_script(
        "CREATE TABLE IF NOT EXISTS Notifications (uid VARCHAR, engine VARCHAR, level VARCHAR, "
        "title VARCHAR, description VARCHAR, action VARCHAR, flags INT, PRIMARY KEY (uid))");
    set_schema_version(cursor, 2);
  }
  if (version < 3) {
    cursor.execute_script(
        "CREATE TABLE IF NOT EXISTS AutoLock (path VARCHAR, remote_id VARCHAR, process INT, "
        "PRIMARY KEY (path))");
    set_schema_version(cursor, 3);
  }
  if (version < 4) {
    _create_table(cursor, "Configuration");
    // The update comes first so that an existing schema_version row is overwritten; the insert
    // runs only when no row matched, as in a newly created table.
    if (cursor.execute("UPDATE Configuration SET value = ? WHERE name = ?", {4, "schema_version"}) == 0)
      cursor.execute("INSERT INTO Configuration (name, value) VALUES (?, ?)", {"schema_version", 4});
    set_schema_version(cursor, 4);
  }
}

QList<EngineDef> ManagerDAO::get_engines() const {
  QList<EngineDef> engines;
  for (const sqlite::Row &row : read_connection().query("SELECT * FROM Engines ORDER BY rowid"))
    engines.append(EngineDef::from_row(row.to_map()));
  return engines;
}

EngineDef ManagerDAO::add_engine(const QString &engine_type, const QString &local_folder, const QString &uid,
                                 const QString &name) {
  QMutexLocker locker(&lock());
  sqlite::Connection &c = write_connection();
  c.execute("INSERT INTO Engines (local_folder, engine, uid, name) VALUES (?, ?, ?, ?)",
            {local_folder, engine_type, uid, name});
  // Reads the row back on the write connection, with the lock still held, so the result is what
  // the database stored, including columns the insert did not name.
  return EngineDef::from_row(c.query_one("SELECT * FROM Engines WHERE uid = ?", {uid}).to_map());
}

void ManagerDAO::update_engine_path(const QString &uid, const QString &path) {
  QMutexLocker locker(&lock());
  write_connection().execute("UPDATE Engines SET local_folder = ? WHERE uid = ?", {path, uid});
}

void ManagerDAO::delete_engine(const QString &uid) {
  QMutexLocker locker(&lock());
  write_connection().execute("DELETE FROM Engines WHERE uid = ?", {uid});
}

void ManagerDAO::insert_notification(const StoredNotification &n) {
  QMutexLocker locker(&lock());
  // An empty engine_uid is stored as NULL, and notification_from turns NULL back into an empty
  // string. The uid is the primary key, so inserting one that is already present fails.
  write_connection().execute("INSERT INTO Notifications (uid, engine, level, title, description, action, "
                             "flags) VALUES (?, ?, ?, ?, ?, ?, ?)",
                             {n.uid, n.engine_uid.isEmpty() ? QVariant() : QVariant(n.engine_uid), n.level,
                              n.title, n.description, n.action, n.flags});
}

void ManagerDAO::update_notification(const StoredNotification &n) {
  QMutexLocker locker(&lock());
  // Engine, action and flags keep their stored values, so an update does not bring a discarded
  // notification back.
  write_connection().execute("UPDATE Notifications SET level = ?, title = ?, description = ? WHERE uid = ?",
                             {n.level, n.title, n.description, n.uid});
}

// With discarded true every row is returned; otherwise rows with bit 1 set are left out. Flags 4
// is listed, flags 5 (4 | 1) is not.
QList<StoredNotification> ManagerDAO::get_notifications(bool discarded) const {
  QList<StoredNotification> list;
  const sqlite::Rows rows =
      discarded
          ? read_connection().query("SELECT * FROM Notifications")
          : read_connection().query("SELECT * FROM Notifications WHERE (flags & ?) = 0", {FLAG_DISCARD});
  for (const sqlite::Row &row : rows)
    list.append(notification_from(row));
  return list;
}

void ManagerDAO::discard_notification(const QString &uid) {
  QMutexLocker locker(&lock());
  // Sets the discard bit only where the discardable bit is present: flags 4 becomes 5, flags 0
  // stays 0, and a repeated call leaves 5 as it is.
  write_connection().execute("UPDATE Notifications SET flags = (flags | ?) WHERE uid = ? AND (flags & ?) = ?",
                             {FLAG_DISCARD, uid, FLAG_DISCARDABLE, FLAG_DISCARDABLE});
}

void ManagerDAO::remove_notification(const QString &uid) {
  QMutexLocker locker(&lock());
  write_connection().execute("DELETE FROM Notifications WHERE uid = ?", {uid});
}

void ManagerDAO::lock_path(const QString &path, qint64 process, const QString &doc_id) {
  QMutexLocker locker(&lock());
  sqlite::Connection &c = write_connection();
  try {
    c.execute("INSERT INTO AutoLock (path, process, remote_id) VALUES (?, ?, ?)", {path, process, doc_id});
  } catch (const sqlite::DatabaseError &error) {
    // The path is the primary key, so locking a path again breaks the constraint and the existing
    // row takes the new process and document instead. Other database errors go on to the caller.
    if (!error.is_constraint())
      throw;
    c.execute("UPDATE AutoLock SET process = ?, remote_id = ? WHERE path = ?", {process, doc_id, path});
  }
}

void ManagerDAO::unlock_path(const QString &path) {
  QMutexLocker locker(&lock());
  write_connection().execute("DELETE FROM AutoLock WHERE path = ?", {path});
}

QList<AutoLockRow> ManagerDAO::get_locks() const {
  QList<AutoLockRow> locks;
  for (const sqlite::Row &row : read_connection().query("SELECT * FROM AutoLock"))
    locks.append({row["path"].toString(), row["remote_id"].toString(), row["process"].toLongLong()});
  return locks;
}

QStringList ManagerDAO::get_locked_paths() const {
  QStringList paths;
  for (const sqlite::Row &row : read_connection().query("SELECT path FROM AutoLock"))
    paths << row.value(0).toString();
  return paths;
}

} // namespace ovtessal
