// Values as the engine database's statements bind them: null for nothing, and the current
// time in the stored form.
#pragma once

#include <QDateTime>
#include <QString>
#include <QVariant>

#include <optional>

namespace ovtessal::dao {

inline QString now_utc() {
  return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

inline QVariant opt(const std::optional<QString> &value) {
  return value ? QVariant(*value) : QVariant();
}
inline QVariant opt(const std::optional<qint64> &value) {
  return value ? QVariant(qlonglong(*value)) : QVariant();
}
inline QVariant opt(const std::optional<QDateTime> &value) {
  return value ? QVariant(*value) : QVariant();
}

} // namespace ovtessal::dao
