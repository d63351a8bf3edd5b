// Digests of local files, read in blocks of FILE_BUFFER_SIZE bytes, and whether a remote
// digest can be compared with them.
#pragma once

#include <QFile>
#include <QString>
#include <functional>
#include <optional>

#include "ovtessal/core/constants.h"

namespace ovtessal::utils {

// The lower-case hexadecimal digest of a file for an algorithm name ("md5", "sha256", ...).
// Opens a regular file for reading, never waiting on it and never through a final symbolic
// link: false (with the reason in `error`) for anything else, such as a named pipe or a device.
bool open_regular_file(const QString &path, QFile &file, QString *error = nullptr);

// `callback` runs with the path before every read (to report progress or to abort by raising;
// what it raises goes through). A file that cannot be opened or read, or a lack of memory,
// gives UNACCESSIBLE_HASH ("TO_COMPUTE"). Raises UnknownDigest for an unknown algorithm.
QString compute_digest(const QString &path, const QString &algorithm,
                       const std::function<void(const QString &path)> &callback = {});

// Empty: REMOTE_HASH_EMPTY; holding "-" (still being computed by the server):
// REMOTE_HASH_ASYNC; of a known algorithm: OK; otherwise REMOTE_HASH_EXOTIC.
DigestStatus digest_status(const QString &digest);

// One state of a file: device, inode, size, modification and change times. Any write,
// truncation, replacement or attribute change gives the file another stamp, provided the stamp
// was `settled` when taken: its change and modification times lay far enough in the past for the
// file system's clock granularity that a later change cannot carry the same times.
struct FileStamp {
  quint64 device = 0;
  quint64 inode = 0;
  qint64 size = 0;
  qint64 mtime_ns = 0;
  qint64 ctime_ns = 0;
  bool settled = false;

  bool same_file_state(const FileStamp &other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           mtime_ns == other.mtime_ns && ctime_ns == other.ctime_ns;
  }
  // The stamp as stored text: equal texts are equal file states.
  QString to_text() const {
    return QStringLiteral("%1:%2:%3:%4:%5").arg(device).arg(inode).arg(size).arg(mtime_ns).arg(ctime_ns);
  }
};

// The stamp of a regular file; nothing when it cannot be read or on systems without these
// attributes. With `settle_ms`, a stamp that is not settled yet is taken again once it is,
// waiting at most that long.
std::optional<FileStamp> file_stamp(const QString &path, int settle_ms = 0);

} // namespace ovtessal::utils
