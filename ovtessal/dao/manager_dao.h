// The application-wide database manager.db (rollback journal, full synchronisation): bound
// accounts, application settings, notifications that outlive a restart and the files the
// auto-locker holds locked on the server.
#pragma once

#include "ovtessal/core/objects.h"
#include "ovtessal/dao/base_dao.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace ovtessal {

// A notification as stored (the notification service builds its objects from these).
struct StoredNotification {
  QString uid;
  QString engine_uid; // empty for none
  QString level;
  QString title;
  QString description;
  QString action;
  int flags = 0;
};

// One row of AutoLock.
struct AutoLockRow {
  QString path;
  QString remote_id;
  qint64 process = 0;
};

class ManagerDAO : public BaseDAO {
  Q_OBJECT

public:
  // Notification flag of a discarded notification, and of one that may be discarded.
  static constexpr int FLAG_DISCARD = 1;
  static constexpr int FLAG_DISCARDABLE = 4;

  explicit ManagerDAO(const QString &db, const QString &app_version = QStringLiteral(OVTESSAL_VERSION),
                      QObject *parent = nullptr);

  QList<EngineDef> get_engines() const;
  EngineDef add_engine(const QString &engine_type, const QString &local_folder, const QString &uid,
                       const QString &name);
  void update_engine_path(const QString &uid, const QString &path);
  void delete_engine(const QString &uid);

  void insert_notification(const StoredNotification &notification);
  void update_notification(const StoredNotification &notification);
  QList<StoredNotification> get_notifications(bool discarded = true) const;
  void discard_notification(const QString &uid);
  void remove_notification(const QString &uid);

  void lock_path(const QString &path, qint64 process, const QString &doc_id);
  void unlock_path(const QString &path);
  QList<AutoLockRow> get_locks() const;
  QStringList get_locked_paths() const;

protected:
  Migrations migrations() const override;
  void old_migrations(sqlite::Connection &cursor, int version) override;
};

} // namespace ovtessal
