// Digests of local files, read in blocks of FILE_BUFFER_SIZE bytes, and whether a remote
// digest can be compared with them.
#pragma once

#include <QString>
#include <functional>

#include "ovtessal/constants.h"

namespace ovtessal::utils {

// The lower-case hexadecimal digest of a file for an algorithm name ("md5", "sha256", ...).
// `callback` runs with the path before every read (to report progress or to abort by raising;
// what it raises goes through). A file that cannot be opened or read, or a lack of memory,
// gives UNACCESSIBLE_HASH ("TO_COMPUTE"). Raises UnknownDigest for an unknown algorithm.
QString compute_digest(const QString &path, const QString &algorithm,
                       const std::function<void(const QString &path)> &callback = {});

// Empty: REMOTE_HASH_EMPTY; holding "-" (still being computed by the server):
// REMOTE_HASH_ASYNC; of a known algorithm: OK; otherwise REMOTE_HASH_EXOTIC.
DigestStatus digest_status(const QString &digest);

} // namespace ovtessal::utils
