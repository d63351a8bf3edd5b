// The current notifications: kept in memory in the order they came, the persistent ones stored
// in manager.db ("Notifications") and reloaded at the next start. The default service turns the
// signals of the engines, Direct Edit and the auto-locker into notifications.
#pragma once

#include "ovtessal/notification.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QVariantList>

#include <list>

namespace ovtessal {

class EngineInterface;
class ManagerDAO;

class NotificationService : public QObject {
  Q_OBJECT

public:
  // Loads the stored notifications. `translate` defaults to the application's translation.
  explicit NotificationService(ManagerDAO &dao, Translate translate = {}, QObject *parent = nullptr);
  ~NotificationService() override;

  // Every stored row, discarded ones too, becomes a notification of no account, without action
  // arguments. Rows without a uid are skipped; unknown flag bits are dropped (both logged).
  void load_notifications();
  // Without an engine uid, every notification; with one, that account's and, with
  // `include_generic`, those of no account. In the order they came.
  QList<Notification> get_notifications(const QString &engine_uid = QString(),
                                        bool include_generic = true) const;
  // The notification of that uid, or an invalid one.
  Notification get(const QString &uid) const;
  // Stores a persistent notification (insert, or update of its texts when its uid is known),
  // keeps it in place of any previous one of that uid and announces it.
  void send_notification(const Notification &notification);
  // Runs the notification's action when it is actionable and names an interface action with
  // its arguments (a reloaded notification has none: nothing runs), then discards it when its
  // flags say so.
  void trigger_notification(const QString &uid);
  // Takes it out; deletes its row (remove on discard) or marks its row discarded (discardable).
  void discard_notification(const QString &uid);

  const Translate &translate() const { return translate_; }

Q_SIGNALS:
  void newNotification(const ovtessal::Notification &notification);
  void discardNotification(const QString &uid);
  void triggerNotification(const QString &action, const QVariantList &args);

protected:
  ManagerDAO &dao_;

private:
  Translate translate_;
  // Guards the map and the database writes; signals are emitted once it is released.
  mutable QMutex mutex_;
  std::list<Notification> order_;
  QHash<QString, std::list<Notification>::iterator> by_uid_;
  // Uids that have a row in the table (loaded or written since), so a send needs no read.
  QSet<QString> stored_;
};

class DefaultNotificationService : public NotificationService {
  Q_OBJECT

public:
  // How long one turn of the main loop may spend on queued conflicts and errors.
  static constexpr int SLICE_MS = 4;

  explicit DefaultNotificationService(ManagerDAO &dao, Translate translate = {}, QObject *parent = nullptr);

  // Wires every engine the manager announces (its initEngine and newEngine signals).
  void init_signals(QObject *manager);
  // The wiring of the Direct Edit service and of the auto-locker: every signal the object has
  // among those this service listens to is connected (once).
  void connect_direct_edit(QObject *direct_edit);
  void connect_auto_locker(QObject *auto_locker);

public Q_SLOTS:
  // The same for one engine.
  void connect_engine(ovtessal::EngineInterface *engine);
  // Engine signals (the sending engine is the account).
  void handle_new_conflict(qint64 row_id);
  void handle_new_error(qint64 row_id);
  void handle_new_readonly(const QString &name, const QString &parent);
  void handle_delete_readonly(const QString &name);
  void handle_new_locked(const QString &name, const QString &owner, const QString &created);
  void handle_invalid_authentication();
  void handle_online();
  void handle_error_opened_file(const QString &local_path);
  void handle_long_path_error(const QString &local_path);
  void handle_direct_transfer_error(const QString &path);
  void handle_direct_transfer_session_finished(const QString &engine_uid, const QString &remote_ref,
                                               const QString &remote_path);
  // Auto-locker.
  void handle_document_locked(const QString &name);
  void handle_document_unlocked(const QString &name);
  // Direct Edit.
  void handle_direct_edit_lock_error(const QString &action, const QString &name, const QString &ref);
  void handle_direct_edit_starting(const QString &hostname, const QString &name);
  void handle_direct_edit_forbidden(const QString &doc_id, const QString &user_id, const QString &hostname);
  void handle_direct_edit_readonly(const QString &name);
  void handle_direct_edit_locked(const QString &name, const QString &owner, const QString &created);
  void handle_direct_edit_upload_completed(const QString &name);
  // The updater's signal, relayed by the application.
  void handle_update_available(const QString &version, bool downgrade);

private:
  struct PendingPair {
    QPointer<EngineInterface> engine;
    qint64 row_id;
    bool conflict;
  };

  void notify_pair(qint64 row_id, bool conflict);
  // Turns the queued conflicts and errors into notifications for at most SLICE_MS, their rows
  // written in one transaction, and leaves the rest to the next turn of the loop: a burst of
  // them neither blocks the interface nor waits for the disk once per row.
  void run_pairs_slice();
  EngineInterface *sending_engine() const;

  QList<PendingPair> pending_pairs_;
  QTimer pairs_timer_;
};

} // namespace ovtessal
