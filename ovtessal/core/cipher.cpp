/*
 * Enciphers byte strings with AES-256 and keeps the installation secret that the key depends on.
 * To write a value, encrypt gets or creates the secret, mixes it with the caller's key text in
 * derived_key, runs the cipher under a fresh IV and puts the marker in front. To read one, decrypt
 * lets the marker decide between the derived key and the bare key text. The secret file is shared
 * between processes, so its creation is arranged to survive a race.
 */
#include "ovtessal/core/cipher.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/options.h"

namespace ovtessal::utils {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.utils.cipher")

constexpr int KEY_SIZE = 32;
constexpr int IV_SIZE = 16;
constexpr int SECRET_SIZE = 32;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// A file descriptor closed on every path.
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  // A copy would close the same descriptor twice, perhaps after its number was reused for another
  // file.
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

QString error_text(int error) {
  return QString::fromLocal8Bit(std::strerror(error));
}

// Runs both directions and returns nothing if an OpenSSL step fails. The key must hold 32 bytes
// and the IV 16: OpenSSL reads that many through the raw pointers without knowing the array sizes.
std::optional<QByteArray> run_cipher(const QByteArray &input, const QByteArray &key, const QByteArray &iv,
                                     bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx)
    return std::nullopt;
  const auto *k = reinterpret_cast<const unsigned char *>(key.constData());
  const auto *v = reinterpret_cast<const unsigned char *>(iv.constData());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cfb8(), nullptr, k, v, encrypt ? 1 : 0) != 1)
    return std::nullopt;
  // CFB8 works byte by byte without padding, so 5 bytes in give 5 bytes out. The 16 extra bytes
  // are spare room that the resize below cuts off.
  QByteArray output(input.size() + IV_SIZE, Qt::Uninitialized);
  int written = 0, final_written = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char *>(output.data()), &written,
                       reinterpret_cast<const unsigned char *>(input.constData()), input.size()) != 1)
    return std::nullopt;
  if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(output.data()) + written,
                         &final_written) != 1)
    return std::nullopt;
  output.resize(written + final_written);
  return output;
}

// The checks use the open descriptor, not the path, so they apply to the very file that is then
// read, even if the name is replaced meanwhile.
QByteArray read_secret(int fd, const QString &path) {
  struct stat st;
  if (::fstat(fd, &st) != 0)
    throw OSError(QStringLiteral("Cannot read '%1': %2").arg(path, error_text(errno)), errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    throw OSError(
        QStringLiteral("'%1' is not a file of this user: the installation secret cannot be used").arg(path));
  // One group or other bit is enough: mode 0640 becomes 0600, while 0400 stays as it is.
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    qCWarning(lc).noquote() << QStringLiteral("Narrowing the permissions of %1 to the user").arg(path);
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
      throw OSError(QStringLiteral("Cannot protect '%1': %2").arg(path, error_text(errno)), errno);
  }
  // One byte more than expected is asked for, so a longer file gives a total of 33 and is refused
  // like one that is too short.
  QByteArray secret(SECRET_SIZE + 1, Qt::Uninitialized);
  qint64 total = 0;
  while (total < secret.size()) {
    const ssize_t n = ::read(fd, secret.data() + total, static_cast<size_t>(secret.size() - total));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      throw OSError(QStringLiteral("Cannot read '%1': %2").arg(path, error_text(errno)), errno);
    if (n == 0)
      break;
    total += n;
  }
  if (total != SECRET_SIZE)
    throw OSError(QStringLiteral("The installation secret '%1' is damaged").arg(path));
  secret.resize(SECRET_SIZE);
  return secret;
}

void write_all(int fd, const QByteArray &data, const QString &path) {
  qint64 total = 0;
  while (total < data.size()) {
    const ssize_t n = ::write(fd, data.constData() + total, static_cast<size_t>(data.size() - total));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      throw OSError(QStringLiteral("Cannot write '%1': %2").arg(path, error_text(errno)), errno);
    total += n;
  }
}

// HMAC-SHA256 with the secret as key and the normalized key text as message. The result has
// exactly 32 bytes, so the later normalize_cipher_key in the bare cipher leaves it unchanged.
QByteArray derived_key(const QByteArray &secret, const QByteArray &key) {
  const QByteArray text = normalize_cipher_key(key);
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t out_size = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.constData(), secret.size(),
                 reinterpret_cast<const unsigned char *>(text.constData()), text.size(), out, sizeof out,
                 &out_size) ||
      out_size != KEY_SIZE)
    throw OSError(QStringLiteral("Cannot derive the cipher key"));
  return QByteArray(reinterpret_cast<const char *>(out), KEY_SIZE);
}

} // namespace

QByteArray normalize_cipher_key(const QByteArray &key) {
  if (key.size() >= KEY_SIZE)
    return key.left(KEY_SIZE);
  // A key of 30 bytes gets two bytes of value 2. Stored values depend on this rule; changing it
  // would make them decipher to wrong bytes.
  const int n = KEY_SIZE - key.size();
  return key + QByteArray(n, static_cast<char>(n));
}

// The fresh IV makes two results for the same text differ. Plaintext of 5 bytes gives 16 + 5 = 21
// bytes, encoded as 28 characters.
QString encrypt_with_key(const QByteArray &plaintext, const QByteArray &key) {
  QByteArray iv(IV_SIZE, Qt::Uninitialized);
  if (RAND_bytes(reinterpret_cast<unsigned char *>(iv.data()), IV_SIZE) != 1)
    throw OSError(QStringLiteral("The system's random source failed"));
  const auto ciphertext = run_cipher(plaintext, normalize_cipher_key(key), iv, true);
  if (!ciphertext)
    throw OSError(QStringLiteral("The cipher failed"));
  return QString::fromLatin1((iv + *ciphertext).toBase64());
}

std::optional<QByteArray> decrypt_with_key(const QString &data, const QByteArray &key) {
  const auto decoded = QByteArray::fromBase64Encoding(
      data.toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  // Fewer than 16 bytes cannot hold the IV. Exactly 16 are accepted and stand for an empty
  // plaintext.
  if (!decoded || decoded.decoded.size() < IV_SIZE)
    return std::nullopt;
  return run_cipher(decoded.decoded.mid(IV_SIZE), normalize_cipher_key(key), decoded.decoded.left(IV_SIZE),
                    false);
}

QByteArray installation_secret(const QString &home) {
  if (!QDir().mkpath(home))
    throw OSError(QStringLiteral("Cannot create the folder '%1'").arg(home));
  const QString path = QDir(home).filePath(INSTALLATION_SECRET_FILE);
  const QByteArray native = QFile::encodeName(path);
  // Another round is needed only when the file appeared between the open and the link; the next
  // open then reads that file.
  for (int attempt = 0; attempt < 3; ++attempt) {
    {
      Fd fd(::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.get() >= 0)
        return read_secret(fd.get(), path);
      // Only a missing file leads to creation. Other errors, such as the one O_NOFOLLOW gives for
      // a symbolic link, stop here.
      if (errno != ENOENT)
        throw OSError(QStringLiteral("Cannot read '%1': %2").arg(path, error_text(errno)), errno);
    }
    // Write a whole new secret beside it, then link it into place: a concurrent creator
    // either wins the link or reads the winner's whole file.
    QByteArray secret(SECRET_SIZE, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char *>(secret.data()), SECRET_SIZE) != 1)
      throw OSError(QStringLiteral("The system's random source failed"));
    QByteArray suffix(8, Qt::Uninitialized);
    RAND_bytes(reinterpret_cast<unsigned char *>(suffix.data()), suffix.size());
    const QByteArray temporary = native + ".tmp-" + suffix.toHex();
    {
      // O_EXCL refuses a name already in use, and giving the mode at creation means the secret is
      // never on disk with wider permissions.
      Fd fd(::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   S_IRUSR | S_IWUSR));
      if (fd.get() < 0)
        throw OSError(QStringLiteral("Cannot create '%1': %2").arg(path, error_text(errno)), errno);
      try {
        write_all(fd.get(), secret, path);
        // The bytes must reach the disk before the final name exists, or a crash could leave a
        // secret file that is cut short.
        if (::fsync(fd.get()) != 0)
          throw OSError(QStringLiteral("Cannot write '%1': %2").arg(path, error_text(errno)), errno);
      } catch (...) {
        ::unlink(temporary.constData());
        throw;
      }
    }
    // link fails with EEXIST when the name is taken, where rename would replace the winner's
    // secret and make values enciphered with it unreadable.
    const int linked = ::link(temporary.constData(), native.constData());
    // Saved at once, because the unlink that follows may change errno.
    const int link_error = errno;
    ::unlink(temporary.constData());
    if (linked == 0) {
      qCInfo(lc).noquote() << QStringLiteral("Created the installation secret %1").arg(path);
      return secret;
    }
    if (link_error != EEXIST)
      throw OSError(QStringLiteral("Cannot create '%1': %2").arg(path, error_text(link_error)), link_error);
  }
  throw OSError(QStringLiteral("Cannot create '%1'").arg(path));
}

QString encrypt(const QByteArray &plaintext, const QByteArray &key, const QString &home) {
  return CIPHER_MARKER + encrypt_with_key(plaintext, derived_key(installation_secret(home), key));
}

QString cipher_key_suffix() {
  const QString suffix = Options::cipher_key_suffix();
  return suffix.isEmpty() ? DEFAULT_CIPHER_KEY_SUFFIX : suffix;
}

QString proxy_cipher_key(const QString &token_or_device_id) {
  return token_or_device_id + cipher_key_suffix();
}

QString encrypt(const QByteArray &plaintext, const QByteArray &key) {
  return encrypt(plaintext, key, Options::home());
}

QString encrypt(const QString &plaintext, const QString &key) {
  return encrypt(plaintext.toUtf8(), key.toUtf8(), Options::home());
}

std::optional<QByteArray> decrypt(const QString &data, const QByteArray &key) {
  return decrypt(data, key, Options::home());
}

std::optional<QByteArray> decrypt(const QString &data, const QString &key) {
  return decrypt(data, key.toUtf8(), Options::home());
}

// Base64 has no '$', so the output of encrypt_with_key cannot start with the marker by chance.
bool needs_reencryption(const QString &data) {
  return !data.startsWith(CIPHER_MARKER);
}

std::optional<QByteArray> decrypt(const QString &data, const QByteArray &key, const QString &home) {
  if (needs_reencryption(data))
    return decrypt_with_key(data, key);
  // Covers failures of the secret file and of the key derivation. Bad Base64 needs no handler,
  // since decrypt_with_key returns nothing for it.
  try {
    return decrypt_with_key(data.mid(CIPHER_MARKER.size()), derived_key(installation_secret(home), key));
  } catch (const OSError &error) {
    qCWarning(lc).noquote() << QStringLiteral("Cannot decipher a stored value: %1").arg(error.message());
    return std::nullopt;
  }
}

} // namespace ovtessal::utils
