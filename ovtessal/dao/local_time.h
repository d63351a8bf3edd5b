// The text a file's local modification time is stored in: UTC with its milliseconds, so that a
// full scan tells apart two writes made within the same second. Times stored by older versions
// have whole seconds only; readers accept both.
#pragma once

#include <QDateTime>
#include <QString>
#include <QVariant>

namespace ovtessal {

inline QString local_time_text(const QDateTime &time) {
  return time.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

// The bound value: null for an invalid time, as the generic date binding gives.
inline QVariant local_time_value(const QDateTime &time) {
  return time.isValid() ? QVariant(local_time_text(time)) : QVariant();
}

} // namespace ovtessal
