/*
 * Keeps user-approved certificate fingerprints by host name as one JSON object in the
 * configuration. Writing reads the whole object, replaces one entry, stores it and loads
 * everything again, so a new pin takes effect through the same path as at startup. Host names and
 * fingerprints are checked on both paths, because the stored text may hold entries that do not
 * parse.
 */
#include "ovtessal/certificate_pins.h"

#include "ovtessal/core/certificates.h"
#include "ovtessal/dao/manager_dao.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRegularExpression>

namespace ovtessal {

namespace {

Q_LOGGING_CATEGORY(lc, "ovtessal.certificates")

const QString PINS_KEY = QStringLiteral("ssl_pins");

// A colon is a port separator when it is the single one: "Example.org:443" gives "example.org",
// while the IPv6 address "::1" stays whole and "[::1]" loses its brackets.
QString host_of(const QString &host) {
  QString name = host.trimmed().toLower();
  const int colon = name.lastIndexOf(':');
  if (colon > 0 && !name.endsWith(']') && name.indexOf(':') == colon)
    name = name.left(colon);
  if (name.startsWith('[') && name.endsWith(']'))
    name = name.mid(1, name.size() - 2);
  return name;
}

QJsonObject stored_pins(ManagerDAO &dao) {
  const QVariant value = dao.get_config(PINS_KEY);
  if (value.isNull())
    return {};
  return QJsonDocument::fromJson(value.toString().toUtf8()).object();
}

} // namespace

QByteArray fingerprint_digest(const QString &fingerprint) {
  QString hex = fingerprint.trimmed();
  hex.remove(':');
  // A SHA-256 digest has 32 bytes, hence exactly 64 digits once the colons are gone.
  if (!QRegularExpression("^[0-9a-fA-F]{64}$").match(hex).hasMatch())
    return {};
  return QByteArray::fromHex(hex.toLatin1());
}

void pin_certificate(ManagerDAO &dao, const QString &host, const QString &fingerprint) {
  const QString name = host_of(host);
  if (name.isEmpty() || fingerprint_digest(fingerprint).isEmpty()) {
    qCWarning(lc).noquote() << QString("Refusing to pin %1 for the host %2").arg(fingerprint, host);
    return;
  }
  QJsonObject pins = stored_pins(dao);
  pins[name] = fingerprint.toUpper();
  dao.update_config(PINS_KEY, QString::fromUtf8(QJsonDocument(pins).toJson(QJsonDocument::Compact)));
  qCInfo(lc).noquote() << QString("Pinned the certificate %1 for %2").arg(fingerprint, name);
  load_certificate_pins(dao);
}

QMap<QString, QByteArray> load_certificate_pins(ManagerDAO &dao) {
  QMap<QString, QByteArray> pins;
  const QJsonObject stored = stored_pins(dao);
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    const QByteArray digest = fingerprint_digest(it.value().toString());
    if (digest.isEmpty()) {
      qCWarning(lc).noquote() << "Skipping an unreadable certificate pin for" << it.key();
      continue;
    }
    pins.insert(host_of(it.key()), digest);
  }
  // This replaces the applied set even when it is empty.
  utils::set_certificate_pins(pins);
  return pins;
}

} // namespace ovtessal
