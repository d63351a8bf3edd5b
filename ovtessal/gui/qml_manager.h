// The `manager` object of the QML files: the user's settings of the Manager as QML slots.
#pragma once

#include <QObject>
#include <QString>

namespace ovtessal {

class Manager;

// Q_INVOKABLE is what lets QML call these methods by name; a method declared without it stays
// invisible to the QML files.
class QmlManager : public QObject {
  Q_OBJECT
public:
  explicit QmlManager(Manager &manager, QObject *parent = nullptr);

  Q_INVOKABLE bool get_direct_edit_auto_lock() const;
  Q_INVOKABLE void set_direct_edit_auto_lock(bool value);
  Q_INVOKABLE bool get_feature_state(const QString &name) const;
  // Takes the feature by its name, so one pair of methods serves the switches that have no getter
  // and setter of their own here.
  Q_INVOKABLE void set_feature_state(const QString &name, bool value);
  Q_INVOKABLE bool get_auto_update() const;
  Q_INVOKABLE void set_auto_update(bool value);
  Q_INVOKABLE bool get_auto_start();
  Q_INVOKABLE void set_auto_start(bool value);
  Q_INVOKABLE bool use_light_icons() const;
  Q_INVOKABLE void set_light_icons(bool value);
  Q_INVOKABLE bool use_sentry() const;
  Q_INVOKABLE void set_sentry(bool value);
  Q_INVOKABLE QString get_update_channel() const;
  Q_INVOKABLE void set_update_channel(const QString &value);
  Q_INVOKABLE QString get_log_level() const;
  Q_INVOKABLE void set_log_level(const QString &value);
  Q_INVOKABLE void open_local_file(const QString &path);

private:
  // Held by reference and not owned: the Manager must outlive this object, whatever its QObject
  // parent is.
  Manager &manager_;
};

} // namespace ovtessal
