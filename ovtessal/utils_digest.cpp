/*
 * Hashes a file block by block through a hash object chosen by algorithm name, and sorts remote
 * digests by their text alone, without touching a file. An open, read or memory failure comes back
 * as a marker string rather than an exception, so a caller must compare the result with
 * UNACCESSIBLE_HASH before using it as a digest.
 */
#include "ovtessal/utils_digest.h"

#include <QFile>
#include <QLoggingCategory>
#include <new>

#include "orvane/digest.h"
#include "ovtessal/exceptions.h"
#include "ovtessal/utils_paths.h"

namespace ovtessal::utils {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.utils.digest")
}

QString compute_digest(const QString &path, const QString &algorithm,
                       const std::function<void(const QString &path)> &callback) {
  std::unique_ptr<orvane::DigestHash> hash = orvane::get_digest_hash(algorithm);
  if (!hash)
    throw UnknownDigest(algorithm);
  try {
    QFile file(safe_long_path(path));
    if (!file.open(QIODevice::ReadOnly)) {
      qCDebug(lc).noquote()
          << QStringLiteral("Cannot open %1 to compute its digest: %2").arg(path, file.errorString());
      return UNACCESSIBLE_HASH;
    }
    QByteArray buffer(static_cast<int>(FILE_BUFFER_SIZE), Qt::Uninitialized);
    while (true) {
      if (callback)
        callback(path);
      const qint64 read = file.read(buffer.data(), buffer.size());
      if (read < 0) {
        qCDebug(lc).noquote()
            << QStringLiteral("Cannot read %1 to compute its digest: %2").arg(path, file.errorString());
        return UNACCESSIBLE_HASH;
      }
      if (read == 0)
        break;
      // A read may be shorter than the buffer, whose bytes start uninitialized, so just the `read`
      // bytes returned go into the hash.
      hash->update(buffer.constData(), read);
    }
  } catch (const std::bad_alloc &) {
    return UNACCESSIBLE_HASH;
  }
  return hash->hexdigest();
}

DigestStatus digest_status(const QString &digest) {
  if (digest.isEmpty())
    return DigestStatus::REMOTE_HASH_EMPTY;
  // Tested before the algorithm lookup, so a dash decides whatever the rest of the text is.
  if (digest.contains('-'))
    return DigestStatus::REMOTE_HASH_ASYNC;
  if (orvane::get_digest_algorithm(digest))
    return DigestStatus::OK;
  return DigestStatus::REMOTE_HASH_EXOTIC;
}

} // namespace ovtessal::utils
