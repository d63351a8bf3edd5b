// The rich text of message boxes. The texts of the translation files are ours and may hold
// markup; every value put into them comes from outside (names, paths, URLs, certificate fields)
// and is escaped, isolated from the surrounding text direction and, when long, elided in the
// middle. Only http and https URLs from outside become links; the program's own links come as
// DialogLink values.
#pragma once

#include "ovtessal/dialog_host.h"
#include "ovtessal/notification.h"

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

namespace ovtessal::gui {

// Values longer than this are elided in the middle.
inline constexpr int MAX_VALUE_LENGTH = 80;

// One value as rich text.
QString rich_value(const QVariant &value, int limit = MAX_VALUE_LENGTH);
// The translation of `key` with its values as rich text.
QString rich_text(const Translate &tr, const QString &key, const QVariantList &values = {});
// Whether an outside text is an http or https URL.
bool is_web_url(const QString &text);
// The duplicates as list items: the first four, then "…" when there are more.
QString duplicates_list(const QStringList &names);
// The serial number as lower-case hexadecimal pairs joined by ":".
QString serial_pairs(const QString &serial);
// The untrusted-certificate text (details from get_certificate_details) with the SHA-256
// fingerprint that trusting it pins.
QString certificate_html(const Translate &tr, const QString &hostname, const QVariantMap &details,
                         const QString &fingerprint);

} // namespace ovtessal::gui
