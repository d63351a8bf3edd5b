#include <QDate>
#include <QThread>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include "ovtessal/core/utils_text.h"
#include "qt_printers.h"

using namespace ovtessal::utils;

TEST(Text, SizeofFmt) {
  // The unit advances at 1024 and the sign is kept: 168963795964 / 1024^3 is about 157.36, hence
  // 157.4 GiB. 2^80 is 1 YiB, the last unit here, so larger numbers just grow and get thousands
  // separators.
  const struct {
    double number;
    const char *suffix;
    const char *expected;
  } cases[] = {
      {0, "B", "0.0 B"},
      {1023, "B", "1023.0 B"},
      {1024, "B", "1.0 KiB"},
      {-1024, "B", "-1.0 KiB"},
      {168963795964.0, "B", "157.4 GiB"},
      {168963795964.0, "o", "157.4 Gio"},
      {1048576.0 * 1048576 * 1048576 * 1024, "B", "1.0 ZiB"},
      {1048576.0 * 1048576 * 1048576 * 1048576, "B", "1.0 YiB"},
      {1048576.0 * 1048576 * 1048576 * 1048576 * 1234567, "B", "1,234,567.0 YiB"},
      {-1048576.0 * 1048576 * 1048576 * 1048576 * 1234, "B", "-1,234.0 YiB"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(sizeof_fmt(c.number, c.suffix), QString(c.expected)) << c.expected;
}

TEST(Text, Shortify) {
  QString hundred;
  for (int i = 0; i < 100; ++i)
    hundred.append(QChar('a' + i % 26));
  const QString short50 = shortify(hundred);
  EXPECT_EQ(short50.size(), 50);
  // The ellipsis counts toward the limit: 24 + 1 + 25 = 50. A limit of 51 gives its extra
  // character to the tail, 24 + 1 + 26.
  EXPECT_EQ(short50, hundred.left(24) + QChar(0x2026) + hundred.right(25));
  EXPECT_EQ(shortify(hundred, 51), hundred.left(24) + QChar(0x2026) + hundred.right(26));
  EXPECT_EQ(shortify("exactly", 7), QString("exactly"));
  // Characters outside the basic plane count as one and are never cut in two.
  QString emoji;
  // This character takes two UTF-16 units, so ten of them have a QString size of 20. The check
  // below counts code points through toUcs4 instead.
  for (int i = 0; i < 10; ++i)
    emoji += QString::fromUtf8("\xF0\x9F\x98\x80");
  EXPECT_EQ(shortify(emoji, 6).toUcs4().size(), 6);
  EXPECT_EQ(short_name(QByteArray(80, 'x')).size(), 70);
  EXPECT_EQ(short_name(QString(70, 'y')), QString(70, 'y'));
}

TEST(Text, GetValue) {
  // Only unsigned digits with a single dot become a double, so "60", "-1.5" and "1.2.3" stay text,
  // while "1" and "0" become booleans.
  const struct {
    const char *text;
    QVariant expected;
  } cases[] = {
      {"true", true},   {"ON", true},     {"Yes", true},  {"1", true},        {"OUI", true},  {"oui", true},
      {"false", false}, {"0", false},     {"Off", false}, {"no", false},      {"NON", false}, {"None", false},
      {"1.5", 1.5},     {".5", 0.5},      {"5.", 5.0},    {"1.2.3", "1.2.3"}, {".", "."},     {"60", "60"},
      {"abc", "abc"},   {"-1.5", "-1.5"}, {"", ""},
  };
  for (const auto &c : cases) {
    const QVariant value = get_value(c.text);
    // QVariant equality may convert between types, so the type is compared on its own to tell text
    // from a number or a boolean.
    EXPECT_EQ(value.type(), c.expected.type()) << c.text;
    EXPECT_EQ(value, c.expected) << c.text;
  }
  // Text with line breaks becomes a list, split at spaces and tabs too, without empty entries and
  // sorted.
  EXPECT_EQ(get_value("\n.tmp .zz\n\t.aa\n"), QVariant(QStringList({".aa", ".tmp", ".zz"})));
}

TEST(Text, Grouper) {
  const QList<int> items = {1, 2, 3, 4, 5};
  EXPECT_EQ(grouper(items, 2), (QList<QList<int>>{{1, 2}, {3, 4}, {5}}));
  EXPECT_EQ(grouper(items, 5), (QList<QList<int>>{{1, 2, 3, 4, 5}}));
  EXPECT_TRUE(grouper(QList<int>(), 3).isEmpty());
  // A group size of 0 gives no groups, even though the list has items.
  EXPECT_TRUE(grouper(items, 0).isEmpty());
}

TEST(Text, DatesOfTheDatabase) {
  const auto date = get_date_from_sqlite("2024-02-29 13:14:15.123456");
  ASSERT_TRUE(date.has_value());
  EXPECT_EQ(date->timeSpec(), Qt::UTC);
  // The expected time has no milliseconds, so the fraction .123456 must be dropped in parsing.
  EXPECT_EQ(*date, QDateTime(QDate(2024, 2, 29), QTime(13, 14, 15), Qt::UTC));
  EXPECT_EQ(get_timestamp_from_date(date), 1709212455);
  EXPECT_FALSE(get_date_from_sqlite("2024-02-30 13:14:15").has_value());
  EXPECT_FALSE(get_date_from_sqlite("").has_value());
  EXPECT_FALSE(get_date_from_sqlite("yesterday").has_value());
  EXPECT_EQ(get_timestamp_from_date(std::nullopt), 0);
  // A local date is read as UTC by its fields.
  EXPECT_EQ(get_timestamp_from_date(QDateTime(QDate(1970, 1, 2), QTime(0, 0), Qt::LocalTime)), 86400);
}

TEST(Text, TodayIsSpecial) {
  // Cleared first, so that a value inherited from the caller's environment cannot decide the date
  // checks.
  qunsetenv("I_LOVE_XMAS");
  EXPECT_FALSE(today_is_special(QDate(2023, 12, 19))); // day 353
  EXPECT_TRUE(today_is_special(QDate(2023, 12, 20)));  // day 354
  EXPECT_TRUE(today_is_special(QDate(2023, 12, 31)));
  EXPECT_FALSE(today_is_special(QDate(2024, 1, 1)));
  qputenv("I_LOVE_XMAS", "1");
  EXPECT_TRUE(today_is_special(QDate(2024, 6, 1)));
  // The value matters, not just the presence of the variable: "0" leaves the date to decide.
  qputenv("I_LOVE_XMAS", "0");
  EXPECT_FALSE(today_is_special(QDate(2024, 6, 1)));
  qunsetenv("I_LOVE_XMAS");
}

TEST(Text, FakePidIsTheCrcOfTheUtf8Path) {
  const QByteArray utf8 = QString::fromUtf8("/tmp/é.txt").toUtf8();
  const quint32 expected =
      static_cast<quint32>(crc32(0, reinterpret_cast<const Bytef *>(utf8.data()), utf8.size()));
  EXPECT_EQ(compute_fake_pid_from_path(QString::fromUtf8("/tmp/é.txt")), expected);
  EXPECT_EQ(compute_fake_pid_from_path(utf8), expected);
  EXPECT_EQ(compute_fake_pid_from_path(QByteArray("123456789")), 0xCBF43926u); // the CRC-32 check value
  // A lone surrogate has no UTF-8 form. It must be left out of the checksum, not replaced by
  // another character.
  QString lone = QStringLiteral("/tmp/a");
  lone.append(QChar(0xD800));
  EXPECT_EQ(compute_fake_pid_from_path(lone), compute_fake_pid_from_path(QByteArray("/tmp/a")));
}

TEST(Text, LocaleNames) {
  using Pair = std::pair<QString, QString>;
  EXPECT_EQ(parse_locale_name("fr_FR.utf8@euro"), Pair("fr_FR", "UTF-8"));
  EXPECT_EQ(parse_locale_name("en_US.UTF-8"), Pair("en_US", "UTF-8"));
  EXPECT_EQ(parse_locale_name("de_DE.ISO-8859-1"), Pair("de_DE", "ISO-8859-1"));
  EXPECT_EQ(parse_locale_name("ja_JP"), Pair("ja_JP", ""));
  // "C" names no language, so both parts stay empty even when an encoding follows it.
  EXPECT_EQ(parse_locale_name("C"), Pair("", ""));
  EXPECT_EQ(parse_locale_name("C.UTF-8"), Pair("", ""));
  EXPECT_EQ(parse_locale_name(""), Pair("", ""));

  const QByteArray saved = qgetenv("LC_ALL");
  qputenv("LC_ALL", "pt_BR.utf8");
  EXPECT_EQ(get_current_locale(), QString("pt_BR.UTF-8"));
  qputenv("LC_ALL", saved);
}

TEST(Text, ThreadIdsAndTime) {
  const qint64 main_id = current_thread_id();
  EXPECT_EQ(main_id, static_cast<qint64>(getpid())); // the main thread's id is the process id
  qint64 other_id = 0;
  // The lambda writes other_id on the new thread; wait() returns after that thread has ended, so
  // the reads below need no lock.
  std::unique_ptr<QThread> thread(QThread::create([&other_id] { other_id = current_thread_id(); }));
  thread->start();
  thread->wait();
  EXPECT_NE(other_id, 0);
  EXPECT_NE(other_id, main_id);
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  EXPECT_LE(std::llabs(current_milli_time() - now), 1000);
}

TEST(Text, IfFrozenRunsOnlyInPackagedBuilds) {
  bool frozen = false;
  int runs = 0;
  // The condition is asked at each call, not at wrapping time, so changing frozen later changes
  // what wrapped() does.
  auto wrapped = if_frozen(
      [&runs] {
        ++runs;
        return true;
      },
      [&frozen] { return frozen; });
  EXPECT_FALSE(wrapped());
  EXPECT_EQ(runs, 0);
  frozen = true;
  EXPECT_TRUE(wrapped());
  EXPECT_EQ(runs, 1);
}

TEST(Text, ForceDecodeAndEncode) {
  EXPECT_EQ(force_decode(QByteArray("\xC3\xA9t\xC3\xA9")), QString::fromUtf8("été"));
  EXPECT_EQ(force_decode(QString("as is")), QString("as is"));
  EXPECT_EQ(force_encode(QString::fromUtf8("été")), QByteArray("\xC3\xA9t\xC3\xA9"));
  // Bytes pass through untouched, even 0xFF, which can never occur in UTF-8.
  EXPECT_EQ(force_encode(QByteArray("\xff")), QByteArray("\xff"));
}
