/*
 * Turns outside values into HTML that can stand inside translated texts. Values pass through
 * escaped(), either directly or by way of link(), pairs_list() and rich_value(), which also
 * decides whether a value becomes a link. rich_text() fills a translation with such values, and
 * certificate_html() joins several translated headings and lists into one text. The exceptions are
 * the serial number, reduced to hexadecimal digits, and the fingerprint, which is escaped but not
 * isolated. The functions keep no state.
 */
#include "ovtessal/gui/rich_text.h"

#include "ovtessal/core/utils_text.h"

#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

namespace ovtessal::gui {

namespace {

// First-strong isolate and pop directional isolate: a right-to-left mark inside a value cannot
// turn the text around it.
const QChar FSI(0x2068);
const QChar PDI(0x2069);

// A limit of 0 or less keeps the whole text. Shortening comes before escaping, so the limit counts
// the characters the user sees and an entity such as "&amp;" cannot be cut in half.
QString escaped(const QString &text, int limit) {
  QString shown = limit > 0 ? utils::shortify(text, limit) : text;
  // A line break inside a name would read as two names.
  shown.replace(QRegularExpression("[\\r\\n\\t]+"), " ");
  return FSI + shown.toHtmlEscaped() + PDI;
}

// Only the shown text is shortened; the target stays whole, or the link would lead elsewhere.
// toHtmlEscaped() also replaces double quotes, so a target cannot close the href attribute.
QString link(const QString &target, const QString &text, int limit) {
  return QString("<a href=\"%1\">%2</a>").arg(target.toHtmlEscaped(), escaped(text, limit));
}

// Entries without exactly two fields are skipped. `style` goes in unescaped right after "<ul", so
// it must be the program's own text and begin with a space.
QString pairs_list(const QVariant &pairs, const QString &style) {
  QStringList items;
  for (const QVariant &pair : pairs.toList()) {
    const QVariantList fields = pair.toList();
    if (fields.size() == 2)
      items << QString("<li>%1: %2</li>")
                   .arg(escaped(fields[0].toString(), 0), escaped(fields[1].toString(), 0));
  }
  // The finished items are sorted; they share the same opening characters, so the field name
  // decides the order.
  std::sort(items.begin(), items.end());
  return QString("<ul%1>%2</ul>").arg(style, items.join(QString()));
}

} // namespace

bool is_web_url(const QString &text) {
  if (text.contains(QRegularExpression("\\s")))
    return false;
  const QUrl url(text, QUrl::StrictMode);
  return url.isValid() && (url.scheme() == "http" || url.scheme() == "https") && !url.host().isEmpty();
}

QString rich_value(const QVariant &value, int limit) {
  // Only a value that really holds a DialogLink gets here. Its target skips the is_web_url() test,
  // so it may have another scheme; an empty text falls back to the target.
  if (value.canConvert<DialogLink>() && value.userType() == qMetaTypeId<DialogLink>()) {
    const DialogLink l = value.value<DialogLink>();
    return link(l.target, l.text.isEmpty() ? l.target : l.text, limit);
  }
  const QString text = value.toString();
  if (is_web_url(text))
    return link(text, text, limit);
  return escaped(text, limit);
}

QString rich_text(const Translate &tr, const QString &key, const QVariantList &values) {
  QStringList rendered;
  for (const QVariant &value : values)
    rendered << rich_value(value);
  return tr(key, rendered);
}

QString duplicates_list(const QStringList &names) {
  QString html;
  // Four names give four items; six give the first four and the "…" item.
  for (int i = 0; i < std::min<int>(4, int(names.size())); ++i)
    html += "<li>" + escaped(names[i], MAX_VALUE_LENGTH) + "</li>";
  if (names.size() > 4)
    html += QString::fromUtf8("<li>…</li>");
  return html;
}

// Characters other than hexadecimal digits are dropped, and an odd count gets a leading zero so
// that the pairs line up from the right: "ABC" becomes "0abc", then "0a:bc". A serial without
// digits gives an empty string.
QString serial_pairs(const QString &serial) {
  QString hex = serial.toLower();
  hex.remove(QRegularExpression("[^0-9a-f]"));
  if (hex.size() % 2)
    hex.prepend('0');
  QStringList pairs;
  for (int i = 0; i < hex.size(); i += 2)
    pairs << hex.mid(i, 2);
  return pairs.join(':');
}

QString certificate_html(const Translate &tr, const QString &hostname, const QVariantMap &details,
                         const QString &fingerprint) {
  QString html;
  html += "<h2>" + tr("SSL_CANNOT_CONNECT", {escaped(hostname, 0)}) + "</h2>";
  html += "<p style=\"color:red\">" + tr("SSL_HOSTNAME_ERROR", {}) + "</p>";
  html += "<h2>" + tr("SSL_CERTIFICATE", {}) + "</h2>";
  html += pairs_list(details.value("subject"), QString());
  html += "<h2>" + tr("SSL_SERIAL_NUMBER", {}) + "</h2>";
  html += "<p><small><code>" + serial_pairs(details.value("serialNumber").toString()) + "</code></small></p>";
  html += "<h2>" + tr("SSL_FINGERPRINT", {}) + "</h2>";
  html += "<p><small><code>" + fingerprint.toHtmlEscaped() + "</code></small></p>";
  html += "<h2>" + tr("SSL_DATE_FROM", {escaped(details.value("notBefore").toString(), 0)}) + "</h2>";
  html += "<h2>" + tr("SSL_DATE_EXPIRATION", {escaped(details.value("notAfter").toString(), 0)}) + "</h2>";
  html += "<h2>" + tr("SSL_ISSUER", {}) + "</h2>";
  html += pairs_list(details.value("issuer"), " style=\"list-style-type:square\"");
  const QVariantList urls = details.value("caIssuers").toList();
  // The section is left out when there are no issuer URLs. They are shown at full length, and one
  // that is not a web URL appears as plain text.
  if (!urls.isEmpty()) {
    html += "<h2>" + tr("URL", {}) + "</h2>";
    for (const QVariant &url : urls)
      html += "<p>" + rich_value(url, 0) + "</p>";
  }
  return html;
}

} // namespace ovtessal::gui
