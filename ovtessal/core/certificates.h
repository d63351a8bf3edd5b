// TLS certificate handling: what verification the HTTP clients use (system roots, an
// all-in-one CA bundle built in the application home folder, or none), client certificates,
// the details of a server's certificate, and the probe of a server URL.
//
// Functions that depend on options (`ca_bundle`, `ssl_no_verify`, `cert_file`, `cert_key_file`,
// `ovtessal_home`, `startup_page`) come in two forms: one that reads the options registry at
// call time, and one that takes the values as parameters.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>
#include <utility>

namespace ovtessal::utils {

// The verification value: off, on with the system's roots, or on with a CA bundle file. A host
// with a pin passes only with the certificate whose SHA-256 digest (of its DER form) is pinned,
// whatever its chain; every other host is verified in full.
struct SslVerify {
  bool enabled = true;
  QString ca_bundle;              // empty: the system's roots
  QMap<QString, QByteArray> pins; // host (lower case) -> SHA-256 digest, raw bytes

  static SslVerify off() { return {false, {}, {}}; }
  static SslVerify system() { return {true, {}, {}}; }
  static SslVerify bundle(const QString &path) { return {true, path, {}}; }
  bool operator==(const SslVerify &other) const = default;
};

// The certificates the user trusted, one per host (lower case): the verification values made
// from now on carry them.
void set_certificate_pins(const QMap<QString, QByteArray> &pins);
QMap<QString, QByteArray> certificate_pins();

// Bundles bigger than this are not built further.
inline constexpr qint64 MAX_CA_BUNDLE_SIZE = 5 * 1024 * 1024;

// The peer certificate of host:port (TLS without verification, server name sent) as PEM text.
// Raises OSError when no TLS session can be opened within `timeout_ms`.
QString retrieve_ssl_certificate(const QString &host, int port = 443, int timeout_ms = 10000);

// The certificate details map: `subject` and `issuer` (lists of [name, value] pairs, such as
// ["commonName", "server"]), `caIssuers`, `subjectAltName` (lists), `serialNumber`, `notAfter`,
// `notBefore` (texts such as "Jun  1 12:00:00 2030 GMT", "N/A" by default) and `version`.
// Decoded from `cert_file`, else from the PEM `cert_data`, else from the certificate of `host`.
// Failures are logged and give the defaults.
QVariantMap get_certificate_details(const QString &host = QString(), const QString &cert_data = QString(),
                                    const QString &cert_file = QString());

// True when the file decodes to a certificate with a subject.
bool is_valid_ssl_certificate(const QString &file);

// (certificate file, key file) when verification is on and both files are given.
std::optional<std::pair<QString, QString>> client_certificate(bool ssl_no_verify, const QString &cert_file,
                                                              const QString &cert_key_file);
std::optional<std::pair<QString, QString>> client_certificate();

// The HTTP client's default CA bundle file.
QString default_ca_bundle();

// Builds "otessal_<md5>.pem" in `home` from the default bundle and the given certificate
// files (sorted, invalid ones skipped, up to MAX_CA_BUNDLE_SIZE); older bundles are removed.
// Nothing when no file could be added.
std::optional<QString> concat_all_certificates(const QStringList &files, const QString &home,
                                               const QString &default_bundle = default_ca_bundle());
std::optional<QString> concat_all_certificates(const QStringList &files);

// A file already named "otessal_*.pem" as it is, else the bundle built with it.
std::optional<QString> get_final_certificate(const QString &file, const QString &home,
                                             const QString &default_bundle = default_ca_bundle());
std::optional<QString> get_final_certificate(const QString &file);
// The bundle built with every entry of the folder.
std::optional<QString> get_final_certificate_from_folder(const QString &folder, const QString &home,
                                                         const QString &default_bundle = default_ca_bundle());
std::optional<QString> get_final_certificate_from_folder(const QString &folder);

// Off with `no_verify`; the system's roots without a bundle; otherwise the bundle built from
// the file or folder, or the system's roots when none can be built.
SslVerify requests_verify(const QString &ca_bundle, bool no_verify, const QString &home,
                          const QString &default_bundle = default_ca_bundle());
SslVerify requests_verify(const QString &ca_bundle, bool no_verify);

// The verification value of the HTTP clients: `requests_verify`, switched off when the option
// `ssl_no_verify` is true or when the env section of the user's config.ini (found from `home`)
// sets ssl_no_verify to true. A false there changes nothing. A config.ini that cannot be read
// is logged ("Exception when trying to read config file: ...") and changes nothing.
SslVerify get_verify(const QString &ca_bundle, bool ssl_no_verify, const QString &home,
                     const QString &default_bundle = default_ca_bundle());
SslVerify get_verify();
// The same with the config.ini at `config_path`.
SslVerify get_verify_with_config(const QString &ca_bundle, bool ssl_no_verify, const QString &home,
                                 const QString &config_path,
                                 const QString &default_bundle = default_ca_bundle());

// Whether a PEM key file is protected by a passphrase.
bool is_encrypted_private_key(const QString &key_file);

// Probes a server URL with GET "{url}/{login_page}". The empty text when the server answers
// 200, 401 or 403; "CONNECTION_ERROR" otherwise. Raises InvalidSSLCertificate when the server's
// certificate does not verify, MissingClientSSLCertificate when the server asks for a client
// certificate that is not given, EncryptedSSLCertificateKey when the client key has a passphrase.
// `proxy` is the proxy URL for this URL (nothing: the environment's proxy settings).
QString probe_url(const QString &url, const QString &login_page, const std::optional<QString> &proxy,
                  int timeout_seconds, const SslVerify &verify,
                  const std::optional<std::pair<QString, QString>> &client_cert, const QString &user_agent);
// `probe_url` with the option `startup_page` for an empty login page, the verification of
// `requests_verify(option ca_bundle, option ssl_no_verify)`, `client_certificate()` and the
// application's user agent.
QString test_url(const QString &url, const QString &login_page = QString(),
                 const std::optional<QString> &proxy = std::nullopt, int timeout_seconds = 5);

// "Orvane-Tessal/5.4.0 (<operating system>)".
QString default_user_agent();

} // namespace ovtessal::utils
