/*
 * Turns text, URLs, sizes and names into the form the server protocol takes. The functions keep no
 * state and don't call each other, so they can be used in whatever order; bad input ends in a
 * ValueError instead of a repaired value. download_path carries most of the rules: it first
 * reduces a URL to a path relative to the host, then checks the segments of that path.
 */
#include "ovtessal/client/remote_protocol.h"

#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/utils_text.h"

#include <QUrl>

#include <algorithm>

namespace ovtessal {

namespace {

constexpr int SYNC_ROOT_NAME_PART = 49 - 3; // the part limit minus the separator's length
const QString SYNC_ROOT_SEPARATOR = QStringLiteral(" - ");

// NUL counts as a line break here, so the error raised for it speaks of a line break too.
bool has_line_break(const QString &text) {
  return text.contains('\n') || text.contains('\r') || text.contains(QChar(0));
}

} // namespace

// Works in one pass over the input, so a backslash it adds is not escaped again. For example it's
// becomes it\'s, while a lone backslash becomes two.
QString escape(const QString &text) {
  QString out;
  out.reserve(text.size() + 8);
  for (const QChar c : text) {
    if (c == '\\') {
      out += QStringLiteral("\\\\");
    } else if (c == '\'') {
      out += QStringLiteral("\\'");
    } else if (c == '\n') {
      out += QStringLiteral("\\n");
    } else if (c == '\r') {
      out += QStringLiteral("\\r");
    } else {
      out += c;
    }
  }
  return out;
}

// Leaves backslashes and quotes as they are, unlike escape.
QString escapeCarriageReturn(const QString &text) {
  QString out = text;
  out.replace('\n', QStringLiteral("\\n"));
  out.replace('\r', QStringLiteral("\\r"));
  return out;
}

QString download_path(const QString &host, const QString &url) {
  if (has_line_break(url)) {
    throw ValueError(QStringLiteral("Refusing a download URL holding a line break"));
  }
  const QUrl base(host);
  QString relative = url;
  const QUrl given(url);
  // A URL such as //other/x has no scheme yet names a host, so it must not pass as relative; its
  // empty scheme then fails the comparison below.
  if (!given.scheme().isEmpty() || url.startsWith(QLatin1String("//"))) {
    const bool same = given.scheme().compare(base.scheme(), Qt::CaseInsensitive) == 0 &&
                      given.host().compare(base.host(), Qt::CaseInsensitive) == 0 &&
                      given.port(base.scheme() == QLatin1String("https") ? 443 : 80) ==
                          base.port(base.scheme() == QLatin1String("https") ? 443 : 80) &&
                      given.userInfo().isEmpty();
    if (!same) {
      throw ValueError(QStringLiteral("Refusing to download from another server: %1")
                           .arg(given.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery)));
    }
    const QString base_path = base.path(QUrl::FullyEncoded);
    const QString path = given.path(QUrl::FullyEncoded);
    // With the base path /app/, the path /app/files/a gives files/a and /apps/a is refused; the
    // ending slash of the base makes that difference.
    if (!path.startsWith(base_path)) {
      throw ValueError(
          QStringLiteral("Refusing a download URL outside of the server's base path: %1").arg(path));
    }
    relative = path.mid(base_path.size());
    if (given.hasQuery()) {
      relative += '?' + given.query(QUrl::FullyEncoded);
    }
  } else if (relative.startsWith('/')) {
    // A path from the server's root: it must stay under the base path.
    const QString base_path = base.path(QUrl::FullyEncoded);
    if (!relative.startsWith(base_path)) {
      throw ValueError(
          QStringLiteral("Refusing a download URL outside of the server's base path: %1").arg(url));
    }
    relative = relative.mid(base_path.size());
  }
  // Dots and slashes in the query are not path steps, so only the part before "?" is checked.
  const QString path_part = relative.section('?', 0, 0);
  const QStringList segments = path_part.split('/');
  for (const QString &segment : segments) {
    const QString decoded = QUrl::fromPercentEncoding(segment.toUtf8());
    // "." and ".." are normalised away by servers and proxies; an encoded "/" would hide one.
    if (decoded == QLatin1String("..") || decoded == QLatin1String(".") || decoded.contains('/') ||
        decoded.contains('\\')) {
      throw ValueError(
          QStringLiteral("Refusing a download URL that climbs out of the server's tree: %1").arg(url));
    }
  }
  return relative;
}

void check_header_value(const QByteArray &name, const QByteArray &value) {
  if (value.contains('\r') || value.contains('\n') || value.contains('\0')) {
    throw ValueError(QStringLiteral("Refusing the header %1: its value holds a line break")
                         .arg(QString::fromLatin1(name)));
  }
}

bool is_chunked_upload(qint64 size, bool chunk_upload, qint64 chunk_limit_bytes) {
  return chunk_upload && size > chunk_limit_bytes;
}

// With a size of 25 and chunks of 10, 3 chunks give 25 and not 30. The upper bound is kept at 0 or
// more because std::clamp is undefined when it lies below the lower one.
qint64 uploaded_bytes(qint64 chunk_size, qint64 chunks, qint64 size) {
  return std::clamp<qint64>(chunk_size * chunks, 0, std::max<qint64>(size, 0));
}

double percentage(qint64 done, qint64 size) {
  if (size <= 0) {
    return 0.0;
  }
  return std::clamp(double(done) * 100.0 / double(size), 0.0, 100.0);
}

QString join_sync_root_name(const QString &own_name, const QStringList &ancestors_nearest_first) {
  QString name = utils::shortify(own_name, SYNC_ROOT_NAME_PART);
  // For own name C and ancestors B, A the name grows from C to "B - C" to "A - B - C".
  for (const QString &ancestor : ancestors_nearest_first) {
    name = utils::shortify(ancestor, SYNC_ROOT_NAME_PART) + SYNC_ROOT_SEPARATOR + name;
  }
  return name;
}

} // namespace ovtessal
