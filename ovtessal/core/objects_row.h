// Reading typed values out of a database row given as a map from column names to values.
// Internal to the record types.
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>

namespace ovtessal::row {

inline bool is_null(const QVariant &value) {
  return !value.isValid() || value.isNull();
}

// The column's value, nothing when the column is missing or SQL NULL.
inline std::optional<QVariant> get(const QVariantMap &row, const QString &column) {
  const auto it = row.constFind(column);
  if (it == row.constEnd() || is_null(*it)) {
    return std::nullopt;
  }
  return *it;
}

inline bool has_column(const QVariantMap &row, const QString &column) {
  return row.contains(column);
}

// Text, or `fallback` when missing or NULL.
inline QString text(const QVariantMap &row, const QString &column, const QString &fallback = QString()) {
  const auto value = get(row, column);
  return value ? value->toString() : fallback;
}

inline std::optional<QString> optional_text(const QVariantMap &row, const QString &column) {
  const auto value = get(row, column);
  if (!value) {
    return std::nullopt;
  }
  return value->toString();
}

inline qint64 integer(const QVariantMap &row, const QString &column, qint64 fallback = 0) {
  const auto value = get(row, column);
  if (!value) {
    return fallback;
  }
  bool ok = false;
  const qint64 number = value->toLongLong(&ok);
  return ok ? number : fallback;
}

inline std::optional<qint64> optional_integer(const QVariantMap &row, const QString &column) {
  const auto value = get(row, column);
  if (!value) {
    return std::nullopt;
  }
  bool ok = false;
  const qint64 number = value->toLongLong(&ok);
  if (!ok) {
    return std::nullopt;
  }
  return number;
}

inline double real(const QVariantMap &row, const QString &column, double fallback = 0.0) {
  const auto value = get(row, column);
  if (!value) {
    return fallback;
  }
  bool ok = false;
  const double number = value->toDouble(&ok);
  return ok ? number : fallback;
}

// Booleans are stored as 1 and 0.
inline std::optional<bool> optional_boolean(const QVariantMap &row, const QString &column) {
  const auto value = get(row, column);
  if (!value) {
    return std::nullopt;
  }
  bool ok = false;
  const qint64 number = value->toLongLong(&ok);
  return ok ? number != 0 : value->toBool();
}

inline bool boolean(const QVariantMap &row, const QString &column, bool fallback = false) {
  return optional_boolean(row, column).value_or(fallback);
}

} // namespace ovtessal::row
