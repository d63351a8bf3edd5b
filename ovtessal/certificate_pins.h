// The certificates the user trusted, one per host, kept in manager.db (configuration value
// "ssl_pins", a JSON object host -> SHA-256 fingerprint) and handed to every verification value
// made afterwards. Trusting a certificate never turns verification off for other hosts.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

namespace ovtessal {

class ManagerDAO;

// "AB:CD:…" or plain hexadecimal, any case; empty for anything else.
QByteArray fingerprint_digest(const QString &fingerprint);
// Pins `fingerprint` for `host` (a "host:port" loses its port) and applies the pins at once.
void pin_certificate(ManagerDAO &dao, const QString &host, const QString &fingerprint);
// The stored pins (unreadable entries are skipped with a log), applied to the verification.
QMap<QString, QByteArray> load_certificate_pins(ManagerDAO &dao);

} // namespace ovtessal
