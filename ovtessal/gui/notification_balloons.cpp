/*
 * Shows notifications through the tray icon and turns triggered actions into calls on the
 * interface object. A new notification reaches show(), which remembers it; a click on the balloon
 * asks the service to trigger that one, and the service's trigger signal leads to dispatch(),
 * which finds the method by name at run time. The tray icon and the interface may be absent or
 * destroyed earlier, so both are checked before use.
 */
#include "ovtessal/gui/notification_balloons.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QMetaMethod>

namespace ovtessal::gui {

namespace {

Q_LOGGING_CATEGORY(lc, "ovtessal.gui.notifications")

} // namespace

NotificationBalloons::NotificationBalloons(NotificationService &service, QSystemTrayIcon *tray, QObject *api,
                                           QObject *parent)
    : QObject(parent), service_(service), tray_(tray), api_(api) {
  connect(&service_, &NotificationService::newNotification, this, &NotificationBalloons::show);
  connect(&service_, &NotificationService::triggerNotification, this, &NotificationBalloons::dispatch);
  if (tray_)
    connect(tray_, &QSystemTrayIcon::messageClicked, this, &NotificationBalloons::balloon_clicked);
}

QSystemTrayIcon::MessageIcon NotificationBalloons::icon_for(const QString &level) {
  if (level == Notification::LEVEL_DANGER)
    return QSystemTrayIcon::Critical;
  if (level == Notification::LEVEL_WARNING)
    return QSystemTrayIcon::Warning;
  // Any other level, an unknown one included, gets the information icon.
  return QSystemTrayIcon::Information;
}

void NotificationBalloons::show(const Notification &notification) {
  if (!notification.has(Notification::FLAG_BUBBLE))
    return;
  // Stored because messageClicked does not tell which balloon was clicked.
  current_ = notification;
  if (tray_)
    // The tray's balloon shows its texts as plain text.
    tray_->showMessage(notification.title(), notification.description(), icon_for(notification.level()),
                       BALLOON_MS);
}

void NotificationBalloons::balloon_clicked() {
  if (current_.is_valid())
    service_.trigger_notification(current_.uid());
}

void NotificationBalloons::dispatch(const QString &action, const QVariantList &args) {
  const QMetaObject *meta = api_ ? api_->metaObject() : nullptr;
  int index = -1;
  for (int i = 0; meta && i < meta->methodCount() && index < 0; ++i) {
    const QMetaMethod method = meta->method(i);
    // The number of parameters must fit too, and signals are passed over. Parameter types are not
    // compared, and the first match wins, starting with the methods of the base classes.
    if (method.name() == action.toUtf8() && method.parameterCount() == args.size() &&
        (method.methodType() == QMetaMethod::Slot || method.methodType() == QMetaMethod::Method))
      index = i;
  }
  if (index < 0) {
    qCCritical(lc).noquote() << QString("Action %1() is not defined in %2")
                                    .arg(action, api_ ? api_->metaObject()->className() : "no interface");
    return;
  }
  const QMetaMethod method = meta->method(index);
  QGenericArgument values[3];
  QList<QVariant> converted;
  for (int i = 0; i < args.size() && i < 3; ++i) {
    QVariant value = args[i];
    value.convert(method.parameterType(i));
    converted.append(value);
  }
  // QGenericArgument keeps only a raw pointer to the value. The pointers are therefore taken after
  // the list is complete, since an append may move its elements.
  for (int i = 0; i < converted.size(); ++i)
    values[i] = QGenericArgument(QMetaType::typeName(method.parameterType(i)), converted[i].constData());
  // The direct connection runs the method before invoke() returns, while the converted values
  // still exist.
  method.invoke(api_, Qt::DirectConnection, values[0], values[1], values[2]);
}

QByteArray notifications_json(const NotificationService &service, const QString &engine_uid) {
  // Without notifications the result is an empty JSON array.
  QJsonArray list;
  for (const Notification &n : service.get_notifications(engine_uid))
    list.append(n.exported());
  return QJsonDocument(list).toJson(QJsonDocument::Compact);
}

} // namespace ovtessal::gui
