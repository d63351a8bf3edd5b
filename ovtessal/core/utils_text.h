// Small shared helpers for texts, numbers and time: size and name formatting, the value
// parser of the configuration sources, dates of the databases and a few process facts.
#pragma once

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace ovtessal::utils {

// Bytes are decoded as UTF-8 (invalid sequences become U+FFFD); text is returned as is.
QString force_decode(const QByteArray &value);
inline QString force_decode(const QString &value) {
  return value;
}

// Text is encoded as UTF-8; bytes are returned as is.
QByteArray force_encode(const QString &value);
inline QByteArray force_encode(const QByteArray &value) {
  return value;
}

// "157.4 GiB" style: one decimal, binary prefixes up to "Zi", then "Yi" with thousands separators.
QString sizeof_fmt(double number, const QString &suffix = QStringLiteral("B"));

// Cuts a text longer than `limit` characters to exactly `limit` characters around a "…".
QString shortify(const QString &text, int limit = 50);

// Names shown in notifications: `shortify` with a limit of 70.
QString short_name(const QString &name);
QString short_name(const QByteArray &name);

// Parses a value given on the command line, in the registry or in config.ini: booleans
// (true/1/on/yes/oui, false/0/off/no/non/none, any case), a multi-line text as the sorted
// QStringList of its words, digits with exactly one "." as a double, anything else as text.
QVariant get_value(const QString &text);

// Successive groups of `count` items, the last one shorter.
template <typename T> QList<QList<T>> grouper(const QList<T> &sequence, int count) {
  QList<QList<T>> groups;
  if (count <= 0)
    return groups;
  for (int start = 0; start < sequence.size(); start += count)
    groups.append(sequence.mid(start, count));
  return groups;
}

// Milliseconds since the epoch.
qint64 current_milli_time();

// The operating system's identifier of the calling thread.
qint64 current_thread_id();

// Parses a database date ("%Y-%m-%d %H:%M:%S", anything from the first "." dropped) as UTC.
std::optional<QDateTime> get_date_from_sqlite(const QString &text);

// Seconds since the epoch of a date taken as UTC; 0 for no date.
qint64 get_timestamp_from_date(const std::optional<QDateTime> &date);

// True for the last days of December (UTC day of the year 354 or later) or when the
// environment variable I_LOVE_XMAS is "1".
bool today_is_special(const QDate &utc_today = QDateTime::currentDateTimeUtc().date());

// CRC-32 of the path in UTF-8 (characters that cannot be encoded are dropped); stands in for a
// process id when the opener of a file cannot be known.
quint32 compute_fake_pid_from_path(const QString &path);
quint32 compute_fake_pid_from_path(const QByteArray &path);

// "language_TERRITORY.ENCODING" of the user's default locale; each part empty when unknown.
QString get_current_locale();

// Parses a POSIX locale name such as "fr_FR.utf8@euro" into (language, encoding).
std::pair<QString, QString> parse_locale_name(const QString &name);

// Wraps `function` so that it only runs in a packaged build (`is_frozen` asked at call time);
// otherwise the call returns false without running it.
std::function<bool()> if_frozen(std::function<bool()> function, std::function<bool()> is_frozen);
// With the option `is_frozen`.
std::function<bool()> if_frozen(std::function<bool()> function);

} // namespace ovtessal::utils
