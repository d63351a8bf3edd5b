// Times as the engine database stores them. A file's local modification time is stored as UTC
// text with its milliseconds, so that a full scan tells apart two writes made within the same
// second; times stored by older versions have whole seconds only, and readers accept both.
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

// A time as the database stores it ("yyyy-MM-dd HH:mm:ss" in UTC, anything after the seconds
// ignored) as the same instant in local time, the form file dates are set from. A text of any
// other form comes back as it is, for the caller to refuse.
inline QString local_text_of_stored_time(const QString &stored) {
  if (stored.size() < 19 || stored.at(10) != QLatin1Char(' '))
    return stored;
  const QDate date = QDate::fromString(stored.left(10), Qt::ISODate);
  const QTime time = QTime::fromString(stored.mid(11, 8), Qt::ISODate);
  if (!date.isValid() || !time.isValid())
    return stored;
  return QDateTime(date, time, Qt::UTC).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

} // namespace ovtessal
