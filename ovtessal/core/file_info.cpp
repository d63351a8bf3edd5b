/*
 * Computes a file's digest on demand and remembers the last usable one in mutable members, so
 * const callers share it.
 */
#include "ovtessal/core/file_info.h"

#include "ovtessal/core/constants.h"
#include "ovtessal/core/utils_digest.h"
#include "ovtessal/core/utils_paths.h"

namespace ovtessal {

QString FileInfo::get_digest(const QString &algorithm) const {
  const QString wanted = algorithm.isEmpty() ? digest_algorithm : algorithm;
  // One result is kept: asking for A, B, then A again computes three times.
  if (!cached_digest_.isEmpty() && cached_algorithm_ == wanted)
    return cached_digest_;
  const QString digest = utils::compute_digest(filepath, wanted, digest_callback);
  // A failed read is not cached, so the next call retries.
  if (digest != UNACCESSIBLE_HASH) {
    cached_algorithm_ = wanted;
    cached_digest_ = digest;
  }
  return digest;
}

QString FileInfo::describe() const {
  return QString("FileInfo<path=%1, folderish=%2, size=%3, remote_ref=%4>")
      .arg(path, folderish ? "1" : "0", QString::number(size), remote_ref);
}

} // namespace ovtessal
