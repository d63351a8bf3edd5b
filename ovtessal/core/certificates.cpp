/*
 * Turns certificate files, servers and settings into what an HTTPS client needs: decoded
 * certificate details, a merged CA bundle, a SslVerify choice and a probe of a server URL.
 * get_verify goes through requests_verify, which hands a file or folder to
 * concat_all_certificates, and then lets the config file switch verification off. Merged bundles
 * are stored in the home folder under the MD5 of their content, so the same input finds the same
 * file again. The short overloads near the end take their values from Options. Lookups are cached
 * between calls, and the pin map is shared behind a mutex.
 */
#include "ovtessal/core/certificates.h"

#include <QMutex>
#include <QMutexLocker>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QSysInfo>

#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "ovtessal/core/config_ini.h"
#include "ovtessal/core/constants.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/lru_cache.h"
#include "ovtessal/core/options.h"

#include "ovtessal/core/utils_text.h"

namespace ovtessal::utils {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.utils.certificates")

struct BioFree {
  void operator()(BIO *b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509 *x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct CurlFree {
  void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct CurlListFree {
  void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

const QString NOT_AVAILABLE = QStringLiteral("N/A");

// Parses the first certificate in the data and ignores later ones; null means none could be read.
// The BIO reads the bytes in place, so data must outlive it.
X509Ptr decode_pem(const QByteArray &data) {
  Bio bio(BIO_new_mem_buf(data.constData(), data.size()));
  if (!bio)
    return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// OpenSSL allocates the UTF-8 buffer, which is why it is freed here after the copy. A negative
// size means the conversion failed, and the text is then empty.
QString asn1_text(const ASN1_STRING *value) {
  unsigned char *utf8 = nullptr;
  const int size = ASN1_STRING_to_UTF8(&utf8, value);
  if (size < 0)
    return QString();
  const QString text = QString::fromUtf8(reinterpret_cast<const char *>(utf8), size);
  OPENSSL_free(utf8);
  return text;
}

// Keeps the attributes in certificate order as pairs of long name and text, for example
// {"commonName", "example.org"}. A null name gives an empty list, and an attribute type OpenSSL
// does not know is labelled "unknown".
QVariantList name_entries(const X509_NAME *name) {
  QVariantList entries;
  for (int i = 0; name && i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
    const char *label = nid != NID_undef ? OBJ_nid2ln(nid) : "unknown";
    entries.append(QStringList{QString::fromLatin1(label), asn1_text(X509_NAME_ENTRY_get_data(entry))});
  }
  return entries;
}

QString time_text(const ASN1_TIME *time) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || !time || ASN1_TIME_print(bio.get(), time) != 1)
    return NOT_AVAILABLE;
  char *data = nullptr;
  // The pointer leads into the BIO's own memory, so the text has to be copied before bio is
  // destroyed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return QString::fromLatin1(data, static_cast<int>(size));
}

// Each branch sets kind, so callers may read it whatever the type. Types without a branch still
// yield an entry, with a placeholder as the value.
QString general_name_text(const GENERAL_NAME *name, QString *kind) {
  switch (name->type) {
  case GEN_DNS:
    *kind = QStringLiteral("DNS");
    return asn1_text(name->d.dNSName);
  case GEN_URI:
    *kind = QStringLiteral("URI");
    return asn1_text(name->d.uniformResourceIdentifier);
  case GEN_EMAIL:
    *kind = QStringLiteral("email");
    return asn1_text(name->d.rfc822Name);
  case GEN_IPADD: {
    *kind = QStringLiteral("IP Address");
    const ASN1_OCTET_STRING *ip = name->d.iPAddress;
    const auto *bytes = ASN1_STRING_get0_data(ip);
    const int size = ASN1_STRING_length(ip);
    if (size == 4)
      return QStringLiteral("%1.%2.%3.%4").arg(bytes[0]).arg(bytes[1]).arg(bytes[2]).arg(bytes[3]);
    QStringList groups;
    // An IPv6 address is built from byte pairs: 0x20 and 0x01 give 2001, 0x0D and 0xB8 give DB8.
    // Leading zeros are dropped, but runs of zero groups are not shortened to "::".
    for (int i = 0; i + 1 < size; i += 2)
      groups.append(QString::number((bytes[i] << 8) | bytes[i + 1], 16).toUpper());
    return groups.join(':');
  }
  default:
    *kind = QStringLiteral("othername");
    return QStringLiteral("<unsupported>");
  }
}

// The answer when nothing could be read or decoded. The empty subject matters:
// is_valid_ssl_certificate() takes it as the sign of failure. "version", "subjectAltName" and
// "OCSP" have no default, so readers must expect them to be absent.
QVariantMap default_details() {
  return {{"subject", QVariantList()},     {"issuer", QVariantList()},  {"caIssuers", QVariantList()},
          {"serialNumber", NOT_AVAILABLE}, {"notAfter", NOT_AVAILABLE}, {"notBefore", NOT_AVAILABLE}};
}

// Starts from the defaults and overwrites what the certificate provides. Throws ValueError when
// the data holds no PEM certificate; get_certificate_details() turns that into the defaults.
QVariantMap decode_details(const QByteArray &pem) {
  X509Ptr cert = decode_pem(pem);
  if (!cert)
    throw ValueError(QStringLiteral("not a PEM certificate"));
  QVariantMap details = default_details();
  details["subject"] = name_entries(X509_get_subject_name(cert.get()));
  details["issuer"] = name_entries(X509_get_issuer_name(cert.get()));
  // The encoded version counts from zero: a stored 2 means X.509 v3 and becomes 3 here.
  details["version"] = static_cast<int>(X509_get_version(cert.get()) + 1);
  // A serial number can be wider than any native integer, so it goes through a BIGNUM into
  // hexadecimal text. Both the number and the text belong to this block and are freed in it.
  if (BIGNUM *serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr)) {
    char *hex = BN_bn2hex(serial);
    details["serialNumber"] = QString::fromLatin1(hex);
    OPENSSL_free(hex);
    BN_free(serial);
  }
  details["notBefore"] = time_text(X509_get0_notBefore(cert.get()));
  details["notAfter"] = time_text(X509_get0_notAfter(cert.get()));

  // Returns a decoded copy that the caller must free, or null when the extension is absent, in
  // which case the key is not added to the details.
  if (auto *names = static_cast<GENERAL_NAMES *>(
          X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr))) {
    QVariantList alt;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      QString kind;
      const QString value = general_name_text(sk_GENERAL_NAME_value(names, i), &kind);
      alt.append(QStringList{kind, value});
    }
    details["subjectAltName"] = alt;
    GENERAL_NAMES_free(names);
  }
  // One extension carries both kinds of address, told apart by the access method; other methods
  // are ignored. "caIssuers" is replaced even by an empty list, while "OCSP" appears only when
  // there is an entry.
  if (auto *access = static_cast<AUTHORITY_INFO_ACCESS *>(
          X509_get_ext_d2i(cert.get(), NID_info_access, nullptr, nullptr))) {
    QVariantList issuers, ocsp;
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(access); ++i) {
      const ACCESS_DESCRIPTION *description = sk_ACCESS_DESCRIPTION_value(access, i);
      QString kind;
      const QString value = general_name_text(description->location, &kind);
      const int method = OBJ_obj2nid(description->method);
      if (method == NID_ad_ca_issuers)
        issuers.append(value);
      else if (method == NID_ad_OCSP)
        ocsp.append(value);
    }
    details["caIssuers"] = issuers;
    if (!ocsp.isEmpty())
      details["OCSP"] = ocsp;
    AUTHORITY_INFO_ACCESS_free(access);
  }
  return details;
}

// One readable certificate is enough to pass. The capped read keeps a large unrelated file from
// being loaded whole just to be rejected.
bool is_certificate_file(const QString &file) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly))
    return false;
  return decode_pem(f.read(MAX_CA_BUNDLE_SIZE + 1)) != nullptr;
}

// Must run before a curl handle is created here. With call_once, a second thread waits until the
// setup has finished instead of going on with it half done.
void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Reporting the full size tells curl the data was consumed; any smaller number would abort the
// transfer with a write error.
size_t discard_body(char *, size_t size, size_t count, void *) {
  return size * count;
}

// OpenSSL calls this only when the key needs a passphrase, so the flag records that the key is
// encrypted. is_encrypted_private_key() passes the flag in through the last argument.
int flag_password_request(char *, int, int, void *asked) {
  *static_cast<bool *>(asked) = true;
  return -1; // no passphrase: never prompt on a terminal
}

} // namespace

// Fetches the server's own certificate as PEM, without its chain, and remembers it by host and
// port. Failures throw OSError before the cache is touched, so they are tried again on the next
// call.
QString retrieve_ssl_certificate(const QString &host, int port, int timeout_ms) {
  static LruCache<QString, QString> cache(4);
  const QString key = QStringLiteral("%1:%2").arg(host).arg(port);
  if (auto pem = cache.get(key))
    return *pem;
  QSslSocket socket;
  QSslConfiguration configuration = socket.sslConfiguration();
  // With peer checks on, the handshake would fail for a self-signed or expired certificate and
  // there would be nothing to show. No application data is sent over this session.
  configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
  socket.setSslConfiguration(configuration);
  socket.connectToHostEncrypted(host, static_cast<quint16>(port), host);
  if (!socket.waitForEncrypted(timeout_ms))
    throw OSError(QStringLiteral("Cannot open a TLS session with %1:%2: %3")
                      .arg(host)
                      .arg(port)
                      .arg(socket.errorString()));
  const QSslCertificate certificate = socket.peerCertificate();
  socket.abort();
  if (certificate.isNull())
    throw OSError(QStringLiteral("%1:%2 sent no certificate").arg(host).arg(port));
  const QString pem = QString::fromLatin1(certificate.toPem());
  cache.put(key, pem);
  return pem;
}

// Uses one source only, in the order cert_file, cert_data, host: a file given together with a host
// means the host is not contacted. Read and decode errors are logged and answered with
// default_details() instead of being passed on.
QVariantMap get_certificate_details(const QString &host, const QString &cert_data, const QString &cert_file) {
  // Failures are not kept: the next call tries again.
  static LruCache<QString, QVariantMap> cache(4);
  // The lengths in front keep different arguments from sharing a key. Host "ab" with data "c"
  // gives "2:1:0:abc", while host "a" with data "bc" gives "1:2:0:abc"; the joined text alone
  // would be the same.
  const QString key =
      QStringLiteral("%1:%2:%3:").arg(host.size()).arg(cert_data.size()).arg(cert_file.size()) + host +
      cert_data + cert_file;
  if (auto details = cache.get(key))
    return *details;
  QByteArray pem;
  try {
    if (!cert_file.isEmpty()) {
      QFile file(cert_file);
      if (!file.open(QIODevice::ReadOnly))
        throw OSError(QStringLiteral("Cannot read '%1': %2").arg(cert_file, file.errorString()));
      pem = file.read(MAX_CA_BUNDLE_SIZE);
    } else if (!cert_data.isEmpty()) {
      pem = cert_data.toLatin1();
    } else {
      pem = retrieve_ssl_certificate(host).toLatin1();
    }
  } catch (const OSError &error) {
    qCWarning(lc).noquote()
        << QStringLiteral("Error while retrieving the SSL certificate: %1").arg(error.message());
    return default_details();
  }
  try {
    const QVariantMap details = decode_details(pem);
    cache.put(key, details);
    return details;
  } catch (const ValueError &error) {
    qCWarning(lc).noquote()
        << QStringLiteral("Error while decoding the SSL certificate: %1").arg(error.message());
    return default_details();
  }
}

// Tells whether the file decodes to a certificate with a subject. An unreadable file gives the
// default empty subject and so false. Validity dates and the chain of trust are not looked at.
bool is_valid_ssl_certificate(const QString &file) {
  return !get_certificate_details(QString(), QString(), file).value("subject").toList().isEmpty();
}

// The certificate and its key are useful only as a pair, so one without the other counts as none.
// Switching verification off drops the client certificate as well.
std::optional<std::pair<QString, QString>> client_certificate(bool ssl_no_verify, const QString &cert_file,
                                                              const QString &cert_key_file) {
  if (ssl_no_verify || cert_file.isEmpty() || cert_key_file.isEmpty())
    return std::nullopt;
  return std::make_pair(cert_file, cert_key_file);
}

// Asks libcurl for the CA file it was built to use and falls back to a common Linux path if it
// names none. The result is worked out once per process and is not checked for existence.
QString default_ca_bundle() {
  ensure_curl();
  static const QString bundle = [] {
    QString path;
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    char *info = nullptr;
    if (curl && curl_easy_getinfo(curl.get(), CURLINFO_CAINFO, &info) == CURLE_OK && info)
      path = QString::fromLocal8Bit(info);
    if (path.isEmpty())
      path = QStringLiteral("/etc/ssl/certs/ca-certificates.crt");
    return path;
  }();
  return bundle;
}

// Appends the valid certificates to the default bundle and returns the path of the merged file.
// Returns nullopt when no file was added or the result could not be stored, which
// requests_verify() treats as having no bundle.
std::optional<QString> concat_all_certificates(const QStringList &files, const QString &home,
                                               const QString &default_bundle) {
  QByteArray bundle;
  {
    // An unreadable default bundle is not fatal: the merged file then holds only the given
    // certificates.
    QFile base(default_bundle);
    if (base.open(QIODevice::ReadOnly))
      bundle = base.readAll();
    else
      qCWarning(lc).noquote() << QStringLiteral("Cannot read the default CA bundle %1").arg(default_bundle);
  }
  // The MD5 depends on the order of the bytes. Sorting gives the same set of paths the same file
  // name, however the caller or the folder listing ordered them.
  QStringList sorted = files;
  sorted.sort();
  QStringList added;
  int processed = 0;
  for (const QString &file : sorted) {
    ++processed;
    const QFileInfo info(file);
    if (!info.isFile())
      continue;
    if (!is_certificate_file(file)) {
      qCWarning(lc).noquote() << QStringLiteral("Skipped invalid certificate %1").arg(file);
      continue;
    }
    QFile source(file);
    if (!source.open(QIODevice::ReadOnly)) {
      qCWarning(lc).noquote() << QStringLiteral("Skipped invalid certificate %1").arg(file);
      continue;
    }
    QByteArray data = source.readAll();
    // Without this line break, the END line of one certificate and the BEGIN line of the next
    // would run together, and PEM readers could not separate them.
    if (!bundle.isEmpty() && !bundle.endsWith('\n'))
      data.prepend('\n');
    // The first file that does not fit ends the loop, even if a later one is small enough. It is
    // itself counted as left: if the third of five files is too big, processed is 3 and the
    // message says 2 processed, 3 left.
    if (bundle.size() + data.size() > MAX_CA_BUNDLE_SIZE) {
      qCWarning(lc).noquote() << QStringLiteral(
                                     "No all certificate where processed due to the maximum file size "
                                     "(5 MiB). %1 files were processed, %2 were left.")
                                     .arg(processed - 1)
                                     .arg(sorted.size() - processed + 1);
      break;
    }
    bundle += data;
    added.append(file);
  }
  // The default bundle alone is not worth a merged file, so the caller falls back to the system
  // setting.
  if (added.isEmpty()) {
    qCWarning(lc).noquote() << QStringLiteral("No valid certificate found.");
    return std::nullopt;
  }

  // The digest only names the content, so that a changed bundle gets a new path and an unchanged
  // one is reused without writing.
  const QString md5 = QString::fromLatin1(QCryptographicHash::hash(bundle, QCryptographicHash::Md5).toHex());
  const QDir dir(home);
  const QString final_path = dir.filePath(QStringLiteral("otessal_%1.pem").arg(md5));
  if (QFileInfo::exists(final_path)) {
    qCInfo(lc).noquote() << QStringLiteral("Will use the final certificate from %1").arg(final_path);
    return final_path;
  }
  // No file has the new name at this point, so the matches hold other content. Removing them keeps
  // merged bundles from piling up in the home folder.
  for (const QString &old : dir.entryList({QStringLiteral("otessal_*.pem")}, QDir::Files)) {
    if (QFile::remove(dir.filePath(old)))
      qCInfo(lc).noquote() << QStringLiteral("Removed obsolete certificate %1").arg(dir.filePath(old));
  }
  QStringList lines{QStringLiteral("Saved the final certificate to %1, including:").arg(final_path)};
  for (const QString &file : added)
    lines.append(QStringLiteral(" >>> %1").arg(file));
  qCInfo(lc).noquote() << lines.join('\n');
  if (!QDir().mkpath(home)) {
    qCWarning(lc).noquote() << QStringLiteral("Cannot create the folder %1").arg(home);
    return std::nullopt;
  }
  // QSaveFile writes to a temporary file and renames it on commit. A file under the final name is
  // therefore complete, which the existence test above relies on when it reuses one without
  // reading it.
  QSaveFile out(final_path);
  if (!out.open(QIODevice::WriteOnly) || out.write(bundle) != bundle.size() || !out.commit()) {
    qCWarning(lc).noquote() << QStringLiteral("Cannot write %1: %2").arg(final_path, out.errorString());
    return std::nullopt;
  }
  return final_path;
}

// A file already named like a merged bundle is returned as it is, judged by name alone. Merging it
// again would add the default bundle a second time, change the MD5, and remove the file itself if
// it lies in the home folder.
std::optional<QString> get_final_certificate(const QString &file, const QString &home,
                                             const QString &default_bundle) {
  const QString name = QFileInfo(file).fileName();
  if (name.startsWith(QLatin1String("otessal_")) && name.endsWith(QLatin1String(".pem")))
    return file;
  return concat_all_certificates({file}, home, default_bundle);
}

// Takes the direct entries of the folder, hidden ones included. Subfolders are listed too but not
// entered, as concat_all_certificates() skips whatever is not a file.
std::optional<QString> get_final_certificate_from_folder(const QString &folder, const QString &home,
                                                         const QString &default_bundle) {
  QStringList files;
  const QDir dir(folder);
  for (const QString &entry :
       dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
    files.append(dir.filePath(entry));
  return concat_all_certificates(files, home, default_bundle);
}

namespace {
QMutex pins_mutex;
// Built on first use, so it does not depend on the order in which globals are set up. Hold
// pins_mutex for as long as the returned reference is used.
QMap<QString, QByteArray> &pins_map() {
  static QMap<QString, QByteArray> pins;
  return pins;
}
} // namespace

// Replaces the whole set; pins missing from the new map are gone. SslVerify values handed out
// earlier keep the pins they were given.
void set_certificate_pins(const QMap<QString, QByteArray> &pins) {
  QMutexLocker locker(&pins_mutex);
  pins_map() = pins;
}

// Returns a copy made under the lock, so the caller can read it without holding the mutex.
QMap<QString, QByteArray> certificate_pins() {
  QMutexLocker locker(&pins_mutex);
  return pins_map();
}

// An empty path, a path that does not exist and a failed merge all end in system verification,
// never in verification switched off. Only no_verify does that, and it returns before pins are
// attached.
SslVerify requests_verify(const QString &ca_bundle, bool no_verify, const QString &home,
                          const QString &default_bundle) {
  if (no_verify)
    return SslVerify::off();
  SslVerify verify = SslVerify::system();
  const QFileInfo info(ca_bundle);
  std::optional<QString> bundle;
  if (ca_bundle.isEmpty())
    bundle.reset();
  else if (info.isFile())
    bundle = get_final_certificate(ca_bundle, home, default_bundle);
  else if (info.isDir())
    bundle = get_final_certificate_from_folder(ca_bundle, home, default_bundle);
  if (bundle)
    verify = SslVerify::bundle(*bundle);
  verify.pins = certificate_pins();
  return verify;
}

// The argument is looked at first, then the config file. A missing, unreadable or incomplete
// config file leaves the result of requests_verify() in force, with a warning in the last two
// cases.
SslVerify get_verify_with_config(const QString &ca_bundle, bool ssl_no_verify, const QString &home,
                                 const QString &config_path, const QString &default_bundle) {
  if (ssl_no_verify)
    return SslVerify::off();
  const SslVerify verify = requests_verify(ca_bundle, false, home, default_bundle);
  if (!QFileInfo(config_path).isFile())
    return verify;
  try {
    const IniDocument doc = IniDocument::read_file(config_path);
    // "env" in the DEFAULT section names the section to read: env = prod means the options under
    // [prod] are searched.
    const std::optional<QString> env = doc.value(IniDocument::DEFAULT_SECTION, QStringLiteral("env"));
    // Caught a few lines below, so a config file without "env" costs a warning and nothing more.
    if (!env)
      throw ValueError(QStringLiteral("No option 'env' in section: 'DEFAULT'"));
    for (const auto &[key, value] : doc.items(*env)) {
      // Only a switch-off is taken from here: a false must not drop a configured bundle.
      if (normalize_config_key(key) == QLatin1String("ssl_no_verify") && get_value(value) == QVariant(true))
        return SslVerify::off();
    }
  } catch (const ValueError &error) {
    qCWarning(lc).noquote()
        << QStringLiteral("Exception when trying to read config file: %1").arg(error.message());
  } catch (const OSError &error) {
    qCWarning(lc).noquote()
        << QStringLiteral("Exception when trying to read config file: %1").arg(error.message());
  }
  return verify;
}

SslVerify get_verify(const QString &ca_bundle, bool ssl_no_verify, const QString &home,
                     const QString &default_bundle) {
  return get_verify_with_config(ca_bundle, ssl_no_verify, home, get_config_path(home), default_bundle);
}

// True only if OpenSSL asked for a passphrase and got no key. A plain key loads without asking,
// and a file that holds no key fails without asking, so both give false.
bool is_encrypted_private_key(const QString &key_file) {
  QFile file(key_file);
  if (!file.open(QIODevice::ReadOnly))
    return false;
  const QByteArray data = file.read(MAX_CA_BUNDLE_SIZE);
  Bio bio(BIO_new_mem_buf(data.constData(), data.size()));
  bool asked = false;
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, flag_password_request, &asked));
  return asked && !key;
}

// An empty string means the server can be used and "CONNECTION_ERROR" that it cannot. Certificate
// problems the user can act on are thrown as their own exception types instead.
QString probe_url(const QString &url, const QString &login_page, const std::optional<QString> &proxy,
                  int timeout_seconds, const SslVerify &verify,
                  const std::optional<std::pair<QString, QString>> &client_cert, const QString &user_agent) {
  // Checked before any network traffic, since no passphrase is available here to unlock the key.
  if (client_cert && is_encrypted_private_key(client_cert->second))
    throw EncryptedSSLCertificateKey();
  ensure_curl();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl)
    return QStringLiteral("CONNECTION_ERROR");
  QString target = url;
  while (target.endsWith('/'))
    target.chop(1);
  target += '/' + login_page;
  const QByteArray target_bytes = target.toUtf8();
  qCDebug(lc).noquote() << QStringLiteral("Testing URL %1").arg(target);

  // curl writes its detailed message here during the transfer. It starts out empty so that the
  // error path can tell whether there is one.
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL *c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, target_bytes.constData());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout_seconds));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are held to the same two schemes, so a server cannot send the probe on to something
  // like a file URL.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
  const QByteArray agent = user_agent.toUtf8();
  if (!agent.isEmpty())
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.constData());
  const QByteArray proxy_bytes = proxy ? proxy->toUtf8() : QByteArray();
  // A proxy that is set but empty tells curl to use none, even if the environment names one.
  // Without a value, curl follows the environment variables.
  if (proxy)
    curl_easy_setopt(c, CURLOPT_PROXY, proxy_bytes.constData());
  const QByteArray bundle = QFile::encodeName(verify.ca_bundle);
  // When verification is on and no bundle is given, none of these options is set and curl uses its
  // built-in CA store.
  if (!verify.enabled) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (!bundle.isEmpty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, bundle.constData());
  }
  const QByteArray cert = client_cert ? QFile::encodeName(client_cert->first) : QByteArray();
  const QByteArray key = client_cert ? QFile::encodeName(client_cert->second) : QByteArray();
  if (client_cert) {
    curl_easy_setopt(c, CURLOPT_SSLCERT, cert.constData());
    curl_easy_setopt(c, CURLOPT_SSLKEY, key.constData());
  }

  const CURLcode result = curl_easy_perform(c);
  if (result == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200) {
      qCDebug(lc).noquote() << QStringLiteral("Valid URL: %1").arg(url);
      return QString();
    }
    // A server that refuses access has still answered at this address, so the URL counts as valid.
    // Other codes, such as 404 or 500, do not.
    if (status == 401 || status == 403)
      return QString();
    qCDebug(lc).noquote() << QStringLiteral("Status code for %1 = %2").arg(target).arg(status);
    return QStringLiteral("CONNECTION_ERROR");
  }
  const QString error = QString::fromLatin1(error_buffer[0] ? error_buffer : curl_easy_strerror(result));
  qCDebug(lc).noquote() << QStringLiteral("Error while testing %1: %2").arg(target, error);
  // Failed verification of the server is told apart first. The cases after it have no curl code of
  // their own here and are recognised by the wording of the message, in lower case because the
  // spelling varies.
  if (result == CURLE_PEER_FAILED_VERIFICATION || error.contains(QLatin1String("CERTIFICATE_VERIFY_FAILED")))
    throw InvalidSSLCertificate();
  const QString lowered = error.toLower();
  if (lowered.contains(QLatin1String("certificate required")) ||
      lowered.contains(QLatin1String("certificate_required")))
    throw MissingClientSSLCertificate();
  if (lowered.contains(QLatin1String("password is required")))
    throw EncryptedSSLCertificateKey();
  return QStringLiteral("CONNECTION_ERROR");
}

std::optional<std::pair<QString, QString>> client_certificate() {
  return client_certificate(Options::ssl_no_verify(), Options::cert_file(), Options::cert_key_file());
}

std::optional<QString> concat_all_certificates(const QStringList &files) {
  return concat_all_certificates(files, Options::home());
}

std::optional<QString> get_final_certificate(const QString &file) {
  return get_final_certificate(file, Options::home());
}

std::optional<QString> get_final_certificate_from_folder(const QString &folder) {
  return get_final_certificate_from_folder(folder, Options::home());
}

SslVerify requests_verify(const QString &ca_bundle, bool no_verify) {
  return requests_verify(ca_bundle, no_verify, Options::home());
}

// Also consults the config file under the home folder, which the two-argument requests_verify()
// does not.
SslVerify get_verify() {
  return get_verify(Options::ca_bundle(), Options::ssl_no_verify(), Options::home());
}

// Spaces in the name become hyphens, so that the product part of the header stays one word: "My
// App" would give "My-App". replace() edits in place, hence the local copy.
QString default_user_agent() {
  QString name = APP_NAME;
  return QStringLiteral("%1/%2 (%3)")
      .arg(name.replace(' ', '-'), QStringLiteral(OVTESSAL_VERSION), QSysInfo::prettyProductName());
}

// Probes with the current settings, taking the page from the "startup_page" option if none is
// given. Verification comes from requests_verify(), so an ssl_no_verify entry read from the config
// file by get_verify() is not applied at this point.
QString test_url(const QString &url, const QString &login_page, const std::optional<QString> &proxy,
                 int timeout_seconds) {
  const QString page = login_page.isEmpty() ? Options::get_string("startup_page") : login_page;
  return probe_url(url, page, proxy, timeout_seconds,
                   requests_verify(Options::ca_bundle(), Options::ssl_no_verify()), client_certificate(),
                   default_user_agent());
}

} // namespace ovtessal::utils
