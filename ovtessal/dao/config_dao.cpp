/*
 * Stores named settings as text and reads them back as text, booleans or integers. The typed
 * getters go through get_config on the read connection, and the typed setters through
 * update_config, which holds the write lock.
 */
#include "ovtessal/dao/config_dao.h"

#include "ovtessal/dao/base_dao.h"

namespace ovtessal {

QVariant ConfigDAO::get_config(const QString &name, const QVariant &default_value) const {
  const sqlite::Row row =
      dao_.read_connection().query_one("SELECT value FROM Configuration WHERE name = ?", {name});
  if (row.empty())
    return default_value;
  const QVariant value = row.value(0);
  if (value.isNull() || value.toString().isEmpty())
    return default_value;
  return value.toString();
}

bool ConfigDAO::get_bool(const QString &name, const QVariant &default_value) const {
  // No default is passed on: a missing row must fail the parse below so that the default's type is
  // examined. A stored "2" gives true, while "true" is no integer and gives the default.
  const QVariant value = get_config(name);
  bool ok = false;
  const qint64 number = value.toString().toLongLong(&ok);
  if (ok)
    return number != 0;
  return default_value.userType() == QMetaType::Bool ? default_value.toBool() : false;
}

qint64 ConfigDAO::get_int(const QString &name, const QVariant &default_value) const {
  const QVariant value = get_config(name);
  bool ok = false;
  const qint64 number = value.toString().toLongLong(&ok);
  if (ok)
    return number;
  switch (default_value.userType()) {
  case QMetaType::Int:
  case QMetaType::LongLong:
  case QMetaType::UInt:
  case QMetaType::ULongLong:
    return default_value.toLongLong();
  default:
    return 0;
  }
}

void ConfigDAO::update_config(const QString &name, const QVariant &value) {
  QMutexLocker locker(&dao_.lock());
  sqlite::Connection &c = dao_.write_connection();
  // execute() returns the number of changed rows, so 0 means that the name has no row yet. One
  // hold of the lock covers both statements, otherwise two callers could both insert the name.
  if (c.execute("UPDATE Configuration SET value = ? WHERE name = ?", {value, name}) == 0)
    c.execute("INSERT INTO Configuration (name, value) VALUES (?, ?)", {name, value});
}

void ConfigDAO::store_bool(const QString &name, bool value) {
  update_config(name, value ? 1 : 0);
}

void ConfigDAO::store_int(const QString &name, qint64 value) {
  update_config(name, QVariant(qlonglong(value)));
}

void ConfigDAO::delete_config(const QString &name) {
  QMutexLocker locker(&dao_.lock());
  dao_.write_connection().execute("DELETE FROM Configuration WHERE name = ?", {name});
}

} // namespace ovtessal
