#include "ovtessal/core/url_protocol.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QUrl>

#include "ovtessal/core/constants.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/lru_cache.h"

namespace ovtessal::utils {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.utils.protocol")

const QString PREFIX = QStringLiteral("ovtessal://");

// Anchors the text at its start only. The closing "(.*)" of the patterns takes the rest of the
// URL, line breaks included, because the dot matches everything.
QRegularExpression pattern(const QString &text) {
  return QRegularExpression(QStringLiteral("^") + text, QRegularExpression::CaseInsensitiveOption |
                                                            QRegularExpression::DotMatchesEverythingOption);
}

QString decode_query_part(QString text) {
  // Must come before the percent decoding, so that an escaped plus survives: "a+b%2Bc" becomes "a
  // b+c".
  text.replace('+', ' ');
  return QUrl::fromPercentEncoding(text.toUtf8());
}

QString simplify(const QString &url) {
  QString result = url;
  // The lookahead wants the port to end there, so ":80" is cut but ":8080" stays.
  static const QRegularExpression http(QStringLiteral("^(http://[^/?#]*?):80(?=[/?#]|$)"),
                                       QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression https(QStringLiteral("^(https://[^/?#]*?):443(?=[/?#]|$)"),
                                        QRegularExpression::CaseInsensitiveOption);
  result.replace(http, QStringLiteral("\\1"));
  result.replace(https, QStringLiteral("\\1"));
  while (result.endsWith('/'))
    result.chop(1);
  return result;
}

std::optional<ProtocolUrl> parse(const QString &url);
} // namespace

QString direct_transfer_url(const QString &path) {
  // Only "/" and the unreserved characters stay as they are: a "+", "?", "#" or "%" of a file
  // name is escaped, and every byte of a non-ASCII name too.
  return PREFIX + QStringLiteral("direct-transfer/") +
         QString::fromLatin1(QUrl::toPercentEncoding(path, "/"));
}

QString decode_protocol_path(const QString &filepath) {
  QString text = filepath;
  // The cut is made on the encoded text: an escaped "%3F" or "%23" belongs to the name and becomes
  // "?" or "#" only afterwards.
  const int cut = text.indexOf(QRegularExpression(QStringLiteral("[?#]")));
  if (cut >= 0)
    text.truncate(cut);
  return decode_query_part(text);
}

namespace {
std::optional<ProtocolUrl> parse(const QString &url) {
  // This test is case-sensitive although the patterns are not, so the scheme must be in lower case
  // while the command may be in any case.
  if (!url.startsWith(PREFIX))
    return std::nullopt;
  // Matches none of the patterns below, so without this test it would end in the ValueError at the
  // bottom.
  if (url == QLatin1String("ovtessal://trigger-watch")) {
    qCInfo(lc).noquote() << QStringLiteral("Outdated FinderSync extension is running. Skipping %1.").arg(url);
    return std::nullopt;
  }

  static const QRegularExpression edit = pattern(
      QStringLiteral("ovtessal://(edit)/(\\w*)/(.*)/user/(.*)/repo/(.*)/ovdocid/([0-9a-f-]*)/filename/"
                     "([^/]*)/downloadUrl/(.*)"));
  static const QRegularExpression path_command = pattern(
      QStringLiteral("ovtessal://(access-online|copy-share-link|direct-transfer|edit-metadata)/(.*)"));
  // DOC_UID_REG must bring no capturing group of its own, or captured(3) would no longer be the
  // user name.
  static const QRegularExpression token =
      pattern(QStringLiteral("ovtessal://(token)/(%1)/user/(.*)").arg(DOC_UID_REG));
  static const QRegularExpression authorize = pattern(QStringLiteral("ovtessal://(authorize)/?\\?(.*)"));

  ProtocolUrl result;
  if (const auto match = edit.match(url); match.hasMatch()) {
    const QString scheme = match.captured(2).toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
      throw ValueError(QStringLiteral("Invalid command %1: scheme should be http or https").arg(url));
    result.insert("command", "download_edit");
    result.insert("server_url", scheme + "://" + match.captured(3));
    result.insert("user", match.captured(4));
    result.insert("repo", match.captured(5));
    result.insert("doc_id", match.captured(6));
    result.insert("filename", match.captured(7));
    result.insert("download_url", match.captured(8));
    return result;
  }
  if (const auto match = path_command.match(url); match.hasMatch()) {
    result.insert("command", match.captured(1).toLower());
    result.insert("filepath", match.captured(2));
    return result;
  }
  if (const auto match = token.match(url); match.hasMatch()) {
    result.insert("command", "token");
    result.insert("token", match.captured(2));
    result.insert("username", match.captured(3));
    return result;
  }
  if (const auto match = authorize.match(url); match.hasMatch()) {
    const QString query = match.captured(2);
    // Splitting comes before decoding, so "%26" and "%3D" inside a value do not break it up.
    // "a=1&b&a=2" gives a = "2", since a later insert replaces the earlier one, and b with a null
    // value.
    for (const QString &item : query.split('&', Qt::SkipEmptyParts)) {
      const int equal = item.indexOf('=');
      const QString key = decode_query_part(equal < 0 ? item : item.left(equal));
      const QString value = equal < 0 ? QString() : decode_query_part(item.mid(equal + 1));
      if (!key.isEmpty() && key != QLatin1String("command"))
        result.insert(key, value);
    }
    // Set after the loop, which also skips a "command" key, so the query cannot choose the
    // command.
    result.insert("command", "authorize");
    return result;
  }
  throw ValueError(QStringLiteral("Unsupported command %1 in protocol handler").arg(url));
}

} // namespace

QString simplify_url(const QString &url) {
  static LruCache<QString, QString> cache(4);
  return cache.get_or_compute(url, [&] { return simplify(url); });
}

std::optional<ProtocolUrl> parse_protocol_url(const QString &url) {
  static LruCache<QString, std::optional<ProtocolUrl>> cache(16);
  // Refused URLs raise every time: only results are kept.
  return cache.get_or_compute(url, [&] { return parse(url); });
}

} // namespace ovtessal::utils
