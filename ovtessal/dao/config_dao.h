// The key-value Configuration table of a database, on the database's connections and under its
// write lock. Values are stored as text; an empty or missing value reads as the default.
#pragma once

#include <QString>
#include <QVariant>

namespace ovtessal {

class BaseDAO;

class ConfigDAO {
public:
  explicit ConfigDAO(BaseDAO &dao) : dao_(dao) {}
  ConfigDAO(const ConfigDAO &) = delete;
  ConfigDAO &operator=(const ConfigDAO &) = delete;

  QVariant get_config(const QString &name, const QVariant &default_value = QVariant()) const;
  // A stored integer, 0 being false; otherwise the default when it is a boolean, else false.
  bool get_bool(const QString &name, const QVariant &default_value = false) const;
  // A stored integer; otherwise the default when it is an integer, else 0.
  qint64 get_int(const QString &name, const QVariant &default_value = 0) const;
  void update_config(const QString &name, const QVariant &value);
  void store_bool(const QString &name, bool value);
  void store_int(const QString &name, qint64 value);
  void delete_config(const QString &name);

private:
  BaseDAO &dao_;
};

} // namespace ovtessal
