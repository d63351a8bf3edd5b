/*
 * Orders version strings by parsing each into a key and comparing the keys field by field:
 * numbers, hotfix, phase, phase number, then leftover text. The first difference decides, so
 * "1.2-rc1" comes before "1.2", which comes before "1.2-hf01". The two boolean helpers only test
 * the sign of version_compare().
 */
#include "orvane/version.h"

#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <vector>

namespace orvane {
namespace {

// Ranks of the pre-release phases; a release is above all of them.
enum Phase { DEV = 0, ALPHA = 1, BETA = 2, CANDIDATE = 3, RELEASE = 4 };

// The defaults describe a plain release, so a suffix changes only the fields it names.
struct VersionKey {
  std::vector<qint64> numbers;
  qint64 hotfix = 0;
  int phase = RELEASE;
  qint64 phase_number = 0;
  QString rest; // whatever could not be read, compared as text last
};

VersionKey parse(const QString &text) {
  static const QRegularExpression head(QStringLiteral("^\\s*v?(\\d+(?:\\.\\d+)*)(.*?)\\s*$"),
                                       QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression hotfix(QStringLiteral("^-hf(\\d+)"),
                                         QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression snapshot(QStringLiteral("^-snapshot"),
                                           QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression build(QStringLiteral("^-i(.*)$"),
                                        QRegularExpression::CaseInsensitiveOption);
  // Long names stand before single letters; otherwise "alpha1" would match as "a" and leave
  // "lpha1" behind.
  static const QRegularExpression pre(QStringLiteral("^[.-]?(dev|alpha|beta|rc|a|b|c)(\\d*)"),
                                      QRegularExpression::CaseInsensitiveOption);

  VersionKey key;
  const auto m = head.match(text);
  if (!m.hasMatch()) {
    key.phase = DEV; // not a version at all: older than any real one
    key.rest = text;
    return key;
  }
  for (const QString &part : m.captured(1).split('.'))
    key.numbers.push_back(part.toLongLong());
  // Trailing zeros are dropped, so "1.2.0" and "1.2" get the same key.
  while (!key.numbers.empty() && key.numbers.back() == 0)
    key.numbers.pop_back();

  QString rest = m.captured(2);
  // Each turn removes a matched prefix or empties the text, so the loop ends. Suffixes can add up:
  // "-hf05-snapshot" sets hotfix 5 and then phase DEV.
  while (!rest.isEmpty()) {
    if (auto h = hotfix.match(rest); h.hasMatch()) {
      key.hotfix = h.captured(1).toLongLong();
      rest = rest.mid(h.capturedLength());
    } else if (auto s = snapshot.match(rest); s.hasMatch()) {
      key.phase = DEV;
      rest = rest.mid(s.capturedLength());
    } else if (auto b = build.match(rest); b.hasMatch()) {
      key.phase = DEV;
      key.rest = b.captured(1);
      rest.clear();
    } else if (auto p = pre.match(rest); p.hasMatch()) {
      const QString name = p.captured(1).toLower();
      key.phase = name == "dev"                      ? DEV
                  : (name == "a" || name == "alpha") ? ALPHA
                  : (name == "b" || name == "beta")  ? BETA
                                                     : CANDIDATE;
      key.phase_number = p.captured(2).toLongLong();
      rest = rest.mid(p.capturedLength());
    } else {
      // The phase is left alone, so "1.0-foo" still counts as a release and sorts just after "1.0"
      // by its text.
      key.rest = rest;
      rest.clear();
    }
  }
  return key;
}

template <typename T> int cmp(const T &a, const T &b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

} // namespace

int version_compare(const QString &x, const QString &y) {
  const VersionKey a = parse(x);
  const VersionKey b = parse(y);
  const size_t n = std::max(a.numbers.size(), b.numbers.size());
  for (size_t i = 0; i < n; ++i) {
    // A missing number counts as 0: "1.2" against "1.2.1" compares 0 with 1 and gives -1.
    const qint64 ai = i < a.numbers.size() ? a.numbers[i] : 0;
    const qint64 bi = i < b.numbers.size() ? b.numbers[i] : 0;
    if (int c = cmp(ai, bi))
      return c;
  }
  if (int c = cmp(a.hotfix, b.hotfix))
    return c;
  if (int c = cmp(a.phase, b.phase))
    return c;
  if (int c = cmp(a.phase_number, b.phase_number))
    return c;
  // Plain text order, not numeric: build "10" sorts before build "9".
  return cmp(a.rest, b.rest);
}

bool version_lt(const QString &x, const QString &y) {
  return version_compare(x, y) < 0;
}

bool version_le(const QString &x, const QString &y) {
  return version_compare(x, y) <= 0;
}

} // namespace orvane
