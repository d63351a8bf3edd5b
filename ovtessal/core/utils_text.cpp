/*
 * Turns sizes, names, configuration values, database dates and locale names into the forms the
 * rest of the program uses, and supplies a few facts about the process. Size formatting, name
 * shortening, value parsing and date parsing each keep a function-local LRU cache in front of the
 * worker that does the job, so their results must depend on nothing but the cache key. Database
 * dates pass from text to an optional UTC date and then to seconds, a failed parse ending as 0.
 * The locale and packaged-build helpers read the environment or the options on each call instead.
 */
#include "ovtessal/core/utils_text.h"

#include "ovtessal/core/lru_cache.h"
#include "ovtessal/core/options.h"

#include <QRegularExpression>
#include <QStringList>
#include <QThread>
#include <QTimeZone>
#include <QVector>
#include <algorithm>
#include <cmath>
#include <zlib.h>

#ifdef Q_OS_LINUX
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace ovtessal::utils {

QString force_decode(const QByteArray &value) {
  return QString::fromUtf8(value);
}

QByteArray force_encode(const QString &value) {
  return value.toUtf8();
}

namespace {

// "1234567.8" -> "1,234,567.8"
QString with_thousands_separators(double number) {
  // The sign is set aside so that it is not counted as a digit when grouping.
  QString text = QString::number(std::fabs(number), 'f', 1);
  const int dot = text.indexOf('.');
  QString integral = text.left(dot);
  const QString decimals = text.mid(dot);
  // Going from right to left keeps the remaining positions valid: "1234567" gets commas at 4, then
  // at 1. Stopping at 0 avoids a leading comma for "123456".
  for (int pos = integral.size() - 3; pos > 0; pos -= 3)
    integral.insert(pos, ',');
  return (number < 0 ? QStringLiteral("-") : QString()) + integral + decimals;
}

} // namespace

namespace {

QString format_size(double number, const QString &suffix) {
  static const char *const prefixes[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei", "Zi"};
  for (const char *prefix : prefixes) {
    // The magnitude is compared, so negative sizes scale too: 1536 fails here once, becomes 1.5
    // and gives "1.5 KiB".
    if (std::fabs(number) < 1024.0)
      return QStringLiteral("%1 %2%3").arg(QString::number(number, 'f', 1), QLatin1String(prefix), suffix);
    number /= 1024.0;
  }
  return QStringLiteral("%1 Yi%2").arg(with_thousands_separators(number), suffix);
}

} // namespace

QString sizeof_fmt(double number, const QString &suffix) {
  static LruCache<QString, QString> cache(4096);
  // Seventeen significant digits identify a double exactly, so two different numbers never share a
  // cached text.
  return cache.get_or_compute(QString::number(number, 'g', 17) + '|' + suffix,
                              [&] { return format_size(number, suffix); });
}

QString shortify(const QString &text, int limit) {
  // Work on code points so that a surrogate pair is never cut in two.
  const QVector<uint> chars = text.toUcs4();
  if (limit < 1 || chars.size() <= limit)
    return text;
  // One place is kept for the ellipsis: a limit of 70 gives 34 + 1 + 35 characters, and 51 gives
  // 24 + 1 + 26.
  const int head = limit / 2 - 1;
  const int tail = (limit + 1) / 2;
  // A negative length would make `mid` return the whole text, hence the floor at 0.
  QVector<uint> result = chars.mid(0, std::max(head, 0));
  result.append(0x2026);
  result += chars.mid(chars.size() - tail);
  return QString::fromUcs4(result.constData(), result.size());
}

QString short_name(const QString &name) {
  static LruCache<QString, QString> cache(32);
  return cache.get_or_compute(name, [&] { return shortify(name, 70); });
}

QString short_name(const QByteArray &name) {
  return short_name(force_decode(name));
}

namespace {

QVariant parse_value(const QString &text) {
  static const QStringList truthy = {"true", "1", "on", "yes", "oui"};
  static const QStringList falsy = {"false", "0", "off", "no", "non", "none"};
  const QString lowered = text.toLower();
  // Booleans are tested before numbers, so "1" and "0" become true and false, while "42" stays
  // text.
  if (truthy.contains(lowered))
    return true;
  if (falsy.contains(lowered))
    return false;
  if (text.contains('\n')) {
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    QStringList words = text.split(whitespace, Qt::SkipEmptyParts);
    words.sort();
    return words;
  }
  static const QRegularExpression decimal(QStringLiteral("^[0-9]*\\.[0-9]*$"));
  // The size test keeps a lone "." as text; ".5" and "5." are numbers, but "-1.5" and "1.2.3" are
  // not matched.
  if (text.size() > 1 && decimal.match(text).hasMatch())
    return text.toDouble();
  return text;
}

} // namespace

QVariant get_value(const QString &text) {
  static LruCache<QString, QVariant> cache(32);
  return cache.get_or_compute(text, [&] { return parse_value(text); });
}

qint64 current_milli_time() {
  return QDateTime::currentMSecsSinceEpoch();
}

qint64 current_thread_id() {
#ifdef Q_OS_LINUX
  // The kernel's thread number, which differs from the pthread handle that Qt returns on Linux.
  return static_cast<qint64>(::syscall(SYS_gettid));
#else
  return reinterpret_cast<qint64>(QThread::currentThreadId());
#endif
}

namespace {

std::optional<QDateTime> parse_sqlite_date(const QString &text) {
  const int dot = text.indexOf('.');
  const QString kept = dot >= 0 ? text.left(dot) : text;
  QDateTime date = QDateTime::fromString(kept, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  if (!date.isValid())
    return std::nullopt;
  // Relabels the parsed clock reading as UTC without shifting it; a conversion would move it by
  // the local offset.
  date.setTimeSpec(Qt::UTC);
  return date;
}

} // namespace

std::optional<QDateTime> get_date_from_sqlite(const QString &text) {
  static LruCache<QString, std::optional<QDateTime>> cache(1024);
  return cache.get_or_compute(text, [&] { return parse_sqlite_date(text); });
}

qint64 get_timestamp_from_date(const std::optional<QDateTime> &date) {
  if (!date || !date->isValid())
    return 0;
  // Rebuilt from the date and time fields, so the clock reading counts as UTC whatever time zone
  // the value carries.
  QDateTime utc(date->date(), date->time(), Qt::UTC);
  return utc.toSecsSinceEpoch();
}

bool today_is_special(const QDate &utc_today) {
  if (qEnvironmentVariable("I_LOVE_XMAS") == QLatin1String("1"))
    return true;
  // Day 354 is 20 December, or 19 December in a leap year.
  return utc_today.dayOfYear() >= 354;
}

quint32 compute_fake_pid_from_path(const QByteArray &path) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef *>(path.constData()), static_cast<uInt>(path.size()));
  return static_cast<quint32>(crc);
}

quint32 compute_fake_pid_from_path(const QString &path) {
  // Lone surrogates cannot be encoded: drop them rather than let the encoder substitute them.
  QString clean;
  clean.reserve(path.size());
  for (int i = 0; i < path.size(); ++i) {
    const QChar c = path.at(i);
    if (c.isHighSurrogate()) {
      if (i + 1 < path.size() && path.at(i + 1).isLowSurrogate()) {
        clean.append(c);
        // Advancing `i` consumes the low half here; otherwise the next turn would drop it as a
        // lone surrogate.
        clean.append(path.at(++i));
      }
      continue;
    }
    if (c.isLowSurrogate())
      continue;
    clean.append(c);
  }
  return compute_fake_pid_from_path(clean.toUtf8());
}

std::pair<QString, QString> parse_locale_name(const QString &name) {
  QString value = name;
  const int at = value.indexOf('@');
  if (at >= 0)
    value = value.left(at);
  // Tested after the modifier is cut; "C.UTF-8" therefore yields two empty parts, not an encoding.
  if (value.isEmpty() || value == QLatin1String("C") || value == QLatin1String("POSIX") ||
      value.startsWith(QLatin1String("C.")))
    return {QString(), QString()};
  const int dot = value.indexOf('.');
  QString language = dot >= 0 ? value.left(dot) : value;
  QString encoding = dot >= 0 ? value.mid(dot + 1) : QString();
  // Used for the comparison only: "utf8" and "UTF8" become "UTF-8", while "ISO-8859-1" keeps its
  // spelling.
  const QString compact = encoding.toLower().remove('-');
  if (compact == QLatin1String("utf8"))
    encoding = QStringLiteral("UTF-8");
  return {language, encoding};
}

QString get_current_locale() {
  // The same variables, in the same order, as the C library's default locale look-up.
  QString name;
  for (const char *variable : {"LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE"}) {
    name = qEnvironmentVariable(variable);
    if (!name.isEmpty()) {
      if (QLatin1String(variable) == QLatin1String("LANGUAGE"))
        name = name.section(':', 0, 0);
      break;
    }
  }
  const auto [language, encoding] = parse_locale_name(name);
  // The dot is added even when both parts are empty, so with no variable set the result is ".".
  return language + '.' + encoding;
}

std::function<bool()> if_frozen(std::function<bool()> function, std::function<bool()> is_frozen) {
  return [function = std::move(function), is_frozen = std::move(is_frozen)]() {
    // An empty `is_frozen` counts as not packaged. Callers cannot tell this false from one
    // returned by `function`.
    if (!is_frozen || !is_frozen())
      return false;
    return function();
  };
}

std::function<bool()> if_frozen(std::function<bool()> function) {
  return if_frozen(std::move(function), [] { return Options::is_frozen(); });
}

} // namespace ovtessal::utils
