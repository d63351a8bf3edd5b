// What every database of the application shares: one connection per thread (closed when the
// thread ends), the re-entrant write lock, the key-value Configuration table (config()),
// schema versions and migrations, the integrity check with repair by dump and reload, and rotating backups
// made with SQLite's online-backup API.
#pragma once

#include "ovtessal/dao/config_dao.h"
#include "ovtessal/dao/migration.h"
#include "ovtessal/dao/sqlite.h"

#include <QMap>
#include <QMutex>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>
#include <QVariant>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace ovtessal {

namespace detail {
struct ConnectionPool;
}

class BaseDAO : public QObject {
  Q_OBJECT

public:
  ~BaseDAO() override;

  const QString &db() const { return db_; }
  bool migration_success() const { return migration_success_; }
  QString class_name() const { return settings_.class_name; }

  // The key-value Configuration table.
  ConfigDAO &config() { return config_; }
  const ConfigDAO &config() const { return config_; }
  // Shorthands for config(), kept for the many readers of single keys.
  QVariant get_config(const QString &name, const QVariant &default_value = QVariant()) const {
    return config_.get_config(name, default_value);
  }
  bool get_bool(const QString &name, const QVariant &default_value = false) const {
    return config_.get_bool(name, default_value);
  }
  qint64 get_int(const QString &name, const QVariant &default_value = 0) const {
    return config_.get_int(name, default_value);
  }
  void update_config(const QString &name, const QVariant &value) { config_.update_config(name, value); }
  void store_bool(const QString &name, bool value) { config_.store_bool(name, value); }
  void store_int(const QString &name, qint64 value) { config_.store_int(name, value); }
  void delete_config(const QString &name) { config_.delete_config(name); }

  // Passive WAL checkpoint (WAL databases only).
  void force_commit();
  bool save_backup();
  bool restore_backup();
  // Closes the calling thread's connection and the main connection.
  void dispose();
  QString to_string() const;
  // Connections open right now: the main one and those of the threads.
  int open_connections() const;

  int get_schema_version() const;

  // The write lock; every write holds it. Re-entrant, so locked operations may call others.
  QRecursiveMutex &lock() const { return lock_; }

  // Several writes of the calling thread in one transaction: holds the lock and an open
  // transaction on the thread's connection until `commit` (rolled back otherwise). Meant for
  // bulk writes: while a group is open the log may grow longer before its writer has to copy
  // it back itself.
  class WriteGroup {
  public:
    explicit WriteGroup(BaseDAO &dao);
    ~WriteGroup();
    void commit();

  private:
    QMutexLocker locker_;
    sqlite::Transaction tx_;
    std::shared_ptr<detail::ConnectionPool> pool_;
  };

  // Health check on a fresh connection: `PRAGMA integrity_check(1)` answers "ok".
  static bool is_healthy(const QString &path);
  // Writes the whole content of the database as SQL text, one statement per line, keeping
  // its user_version. Raises sqlite::DatabaseError when the content cannot be read.
  static void dump(const QString &path, const QString &dump_path);
  // Checks the database and rebuilds it from its dump when it is damaged. Raises
  // sqlite::DatabaseError when the database cannot be dumped at all ("not recoverable").
  static void fix_db(const QString &path);
  // Removes the database file with its -wal, -shm and -journal companions.
  static void remove_db_files(const QString &path);

  // Called with the message of unexpected backup and restore failures (crash reporting).
  static void set_error_hook(std::function<void(const QString &)> hook);

  // Application version to engine schema version.
  static const QMap<QString, int> &version_table();

protected:
  struct Settings {
    QString class_name;
    QString journal_mode; // "WAL" or "DELETE"
    QString synchronous;  // "NORMAL" or "FULL"
    int old_migrations_max_schema_version = 0;
    QString app_version; // the running application's version, for the downgrade rule
  };
  BaseDAO(const QString &db, Settings settings, QObject *parent = nullptr);

  // Runs the migrations from the version read at opening. Called by the subclass
  // constructor; errors leave migration_success false.
  void migrate();

  // Hooks for the subclasses.
  virtual Migrations migrations() const = 0;
  virtual void old_migrations(sqlite::Connection &cursor, int version) = 0;
  // Creates one of this database's tables ("Configuration" in the base).
  virtual void _create_table(sqlite::Connection &cursor, const QString &name, bool force = false);

  void execute_database_upgrade(int version, int old_max, Migrations &list);
  void execute_database_donwgrade(int version, int target, int old_max, Migrations &list);
  static void set_schema_version(sqlite::Connection &cursor, int version);
  static QStringList _get_columns(sqlite::Connection &cursor, const QString &table);
  void _migrate_table(sqlite::Connection &cursor, const QString &name);
  static bool table_exists(sqlite::Connection &cursor, const QString &name);

  // Connections of the calling thread.
  sqlite::Connection &read_connection() const;
  sqlite::Connection &write_connection() const;

  int initial_version() const { return initial_version_; }
  const Settings &settings() const { return settings_; }

private:
  sqlite::Connection &own_connection() const;
  sqlite::Connection &main_connection() const;
  void wait_for_migration() const;
  int read_schema_version(sqlite::Connection &cursor, bool existed) const;

  QString db_;
  Settings settings_;
  mutable QRecursiveMutex lock_;
  std::shared_ptr<detail::ConnectionPool> pool_;
  std::atomic<Qt::HANDLE> in_tx_{nullptr};
  mutable QMutex tx_lock_;
  bool migration_success_ = false;
  bool existed_ = false;
  int initial_version_ = 0;
  ConfigDAO config_{*this};

  friend class ConfigDAO; // on this database's connections and lock
};

} // namespace ovtessal
