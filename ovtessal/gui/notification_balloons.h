// Notifications on screen: a balloon of the tray icon for each one with the bubble flag (10 s,
// the icon of its level), a click on it triggering the notification shown last, and the
// dispatch of a triggered action to the interface's method of that name.
#pragma once

#include "ovtessal/notification_service.h"

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

namespace ovtessal::gui {

class NotificationBalloons : public QObject {
  Q_OBJECT

public:
  static constexpr int BALLOON_MS = 10000;

  // `api` receives the triggered actions (its invokable methods of those names).
  NotificationBalloons(NotificationService &service, QSystemTrayIcon *tray, QObject *api,
                       QObject *parent = nullptr);

  static QSystemTrayIcon::MessageIcon icon_for(const QString &level);
  // The notification last shown as a balloon (invalid before the first).
  Notification current_notification() const { return current_; }

public Q_SLOTS:
  void show(const ovtessal::Notification &notification);
  void balloon_clicked();
  // Calls the interface's method `action` with `args`; an unknown name is logged.
  void dispatch(const QString &action, const QVariantList &args);

private:
  NotificationService &service_;
  QPointer<QSystemTrayIcon> tray_;
  QPointer<QObject> api_;
  Notification current_;
};

// The exports of the notifications of an account and the global ones, as the interface's JSON.
QByteArray notifications_json(const NotificationService &service, const QString &engine_uid);

} // namespace ovtessal::gui
