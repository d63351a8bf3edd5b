/*
 * Gives QML access to the settings and to the opening of local files by passing each call on to
 * the manager. No value is kept here, so a read shows what the settings hold at that moment.
 * Writes and file opening go through guarded(), which logs a standard exception as a warning,
 * while reads are passed on without it. A caller gets no sign of a failed write and has to read
 * the value again to see the outcome.
 */
#include "ovtessal/gui/qml_manager.h"

#include "ovtessal/manager.h"

#include <QLoggingCategory>

namespace ovtessal {
namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.gui")

// A setting QML cannot apply is logged, never thrown into the QML engine.
template <typename F> void guarded(const char *what, F &&f) {
  // Only exceptions derived from std::exception stop here; others still reach the caller.
  try {
    f();
  } catch (const std::exception &error) {
    // The label must complete the sentence: "change the icon set" is logged as "Cannot change the
    // icon set: " and the error's text.
    qCWarning(lc).noquote() << QString("Cannot %1: %2").arg(what, error.what());
  }
}
} // namespace

QmlManager::QmlManager(Manager &manager, QObject *parent) : QObject(parent), manager_(manager) {}

bool QmlManager::get_direct_edit_auto_lock() const {
  return manager_.settings().get_direct_edit_auto_lock();
}
void QmlManager::set_direct_edit_auto_lock(bool value) {
  // Capturing by reference works because guarded() runs the lambda before it returns.
  guarded("change the auto-lock", [&] { manager_.settings().set_direct_edit_auto_lock(value); });
}
bool QmlManager::get_feature_state(const QString &name) const {
  return manager_.settings().get_feature_state(name);
}
void QmlManager::set_feature_state(const QString &name, bool value) {
  guarded("change a feature", [&] { manager_.settings().set_feature_state(name, value); });
}
bool QmlManager::get_auto_update() const {
  return manager_.settings().get_auto_update();
}
void QmlManager::set_auto_update(bool value) {
  guarded("change the automatic update", [&] { manager_.settings().set_auto_update(value); });
}
bool QmlManager::get_auto_start() {
  return manager_.settings().get_auto_start();
}
void QmlManager::set_auto_start(bool value) {
  guarded("change the start with the session", [&] { manager_.settings().set_auto_start(value); });
}
bool QmlManager::use_light_icons() const {
  return manager_.settings().use_light_icons();
}
void QmlManager::set_light_icons(bool value) {
  guarded("change the icon set", [&] { manager_.settings().set_light_icons(value); });
}
bool QmlManager::use_sentry() const {
  return manager_.settings().use_sentry();
}
void QmlManager::set_sentry(bool value) {
  guarded("change the error reporting", [&] { manager_.settings().set_sentry(value); });
}
QString QmlManager::get_update_channel() const {
  return manager_.settings().get_update_channel();
}
void QmlManager::set_update_channel(const QString &value) {
  guarded("change the update channel", [&] { manager_.settings().set_update_channel(value); });
}
QString QmlManager::get_log_level() const {
  return manager_.settings().get_log_level();
}
void QmlManager::set_log_level(const QString &value) {
  guarded("change the log level", [&] { manager_.settings().set_log_level(value); });
}
void QmlManager::open_local_file(const QString &path) {
  // The label does not include the path, so the log names the file only if the error's own text
  // does.
  guarded("open a file", [&] { manager_.documents().open_local_file(path); });
}

} // namespace ovtessal
