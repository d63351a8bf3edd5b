// The cipher of stored secrets (account tokens, the manual proxy URL, OAuth2 login state):
// AES-256 in CFB8 mode, Base64 of a random 16-byte IV followed by the ciphertext.
//
// The key is built from a random secret of this installation, kept in the application home
// folder in a file that only the user can read, together with a key text that the caller
// builds at run time (for example the user name followed by the server URL). Values written
// so carry a marker; values without it were enciphered with the key text alone by earlier
// versions: they are still read, and `needs_reencryption` tells the caller to write them again.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace ovtessal::utils {

// Default of the six characters that end the key text of the stored manual proxy URL.
inline const QString DEFAULT_CIPHER_KEY_SUFFIX = QStringLiteral("Tessal");

// The option `cipher_key_suffix` when the registry has a value for it, else the default.
QString cipher_key_suffix();

// Key text of the stored manual proxy URL: the token, or the device id, then the suffix.
QString proxy_cipher_key(const QString &token_or_device_id);

// Marker of values enciphered with the installation secret.
inline const QString CIPHER_MARKER = QStringLiteral("$ot2$");

// File of the installation secret in the application home folder.
inline const QString INSTALLATION_SECRET_FILE = QStringLiteral("installation.secret");

// Enciphers with the installation secret of `home` (created on first use, with the home
// folder if needed). Raises OSError when the secret cannot be created or read safely.
QString encrypt(const QByteArray &plaintext, const QByteArray &key, const QString &home);
inline QString encrypt(const QString &plaintext, const QString &key, const QString &home) {
  return encrypt(plaintext.toUtf8(), key.toUtf8(), home);
}

// Deciphers a value written by `encrypt`, or one without marker with the key text alone.
// Nothing on any failure (never raises). A wrong key gives wrong bytes, not a failure.
std::optional<QByteArray> decrypt(const QString &data, const QByteArray &key, const QString &home);
inline std::optional<QByteArray> decrypt(const QString &data, const QString &key, const QString &home) {
  return decrypt(data, key.toUtf8(), home);
}

// The same with the home folder of the option `ovtessal_home`.
QString encrypt(const QByteArray &plaintext, const QByteArray &key);
QString encrypt(const QString &plaintext, const QString &key);
std::optional<QByteArray> decrypt(const QString &data, const QByteArray &key);
std::optional<QByteArray> decrypt(const QString &data, const QString &key);

// True for a value written without the installation secret.
bool needs_reencryption(const QString &data);

// The 32 bytes of the installation secret of `home`, created when missing. The file must be a
// regular file of the user; permissions wider than the user's are narrowed. Raises OSError.
QByteArray installation_secret(const QString &home);

// The bare cipher: `key` cut to 32 bytes, or padded with n bytes of value n (n = 32 - length).
QString encrypt_with_key(const QByteArray &plaintext, const QByteArray &key);
std::optional<QByteArray> decrypt_with_key(const QString &data, const QByteArray &key);
QByteArray normalize_cipher_key(const QByteArray &key);

} // namespace ovtessal::utils
