#include "ovtessal/core/utils_digest.h"

#include <QFile>
#include <QLoggingCategory>
#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

#include "orvane/digest.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/utils_paths.h"

namespace ovtessal::utils {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.utils.digest")
}

bool open_regular_file(const QString &path, QFile &file, QString *error) {
#ifdef Q_OS_UNIX
  // Opened without blocking, then checked: opening a named pipe for reading waits for a writer,
  // for ever if none comes; a device or a socket has no content of ours either.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (error)
      *error = QString::fromLocal8Bit(strerror(errno));
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (error)
      *error = QStringLiteral("not a regular file");
    return false;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  file.setFileName(path);
  if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    if (error)
      *error = file.errorString();
    return false;
  }
  return true;
#else
  file.setFileName(path);
  if (file.open(QIODevice::ReadOnly))
    return true;
  if (error)
    *error = file.errorString();
  return false;
#endif
}

QString compute_digest(const QString &path, const QString &algorithm,
                       const std::function<void(const QString &path)> &callback) {
  std::unique_ptr<orvane::DigestHash> hash = orvane::get_digest_hash(algorithm);
  if (!hash)
    throw UnknownDigest(algorithm);
  try {
    QFile file;
    QString error;
    if (!open_regular_file(safe_long_path(path), file, &error)) {
      qCDebug(lc).noquote() << QStringLiteral("Cannot open %1 to compute its digest: %2").arg(path, error);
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
  if (digest.contains('-'))
    return DigestStatus::REMOTE_HASH_ASYNC;
  if (orvane::get_digest_algorithm(digest))
    return DigestStatus::OK;
  return DigestStatus::REMOTE_HASH_EXOTIC;
}

#ifdef Q_OS_UNIX
namespace {

qint64 ns_of(const timespec &t) {
  return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// How long after a change its time may still be given to the next change. File systems that
// keep whole seconds or hundredths (their times fall on whole milliseconds) get two seconds;
// others the kernel's coarse clock step, twice, with a margin.
qint64 granularity_ns(const FileStamp &stamp) {
  if (stamp.ctime_ns % 1000000 == 0 && stamp.mtime_ns % 1000000 == 0)
    return 2000000000;
  timespec resolution{};
  if (::clock_getres(CLOCK_REALTIME_COARSE, &resolution) != 0)
    return 2000000000;
  return 2 * ns_of(resolution) + 10000000;
}

// How long until the stamp is settled; 0 when it is.
qint64 unsettled_for_ns(const FileStamp &stamp) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const qint64 age = ns_of(now) - std::max(stamp.ctime_ns, stamp.mtime_ns);
  const qint64 needed = granularity_ns(stamp);
  if (age < 0)
    return needed; // a change time ahead of the clock: wait a full step
  return age > needed ? 0 : needed - age + 1;
}

std::optional<FileStamp> read_stamp(const QString &path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  FileStamp stamp;
  stamp.device = quint64(st.st_dev);
  stamp.inode = quint64(st.st_ino);
  stamp.size = qint64(st.st_size);
#ifdef Q_OS_DARWIN
  stamp.mtime_ns = ns_of(st.st_mtimespec);
  stamp.ctime_ns = ns_of(st.st_ctimespec);
#else
  stamp.mtime_ns = ns_of(st.st_mtim);
  stamp.ctime_ns = ns_of(st.st_ctim);
#endif
  return stamp;
}

} // namespace

std::optional<FileStamp> file_stamp(const QString &path, int settle_ms) {
  std::optional<FileStamp> stamp = read_stamp(path);
  if (!stamp)
    return stamp;
  qint64 wait = unsettled_for_ns(*stamp);
  if (wait > 0 && wait <= qint64(settle_ms) * 1000000) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
    stamp = read_stamp(path);
    if (!stamp)
      return stamp;
    wait = unsettled_for_ns(*stamp);
  }
  stamp->settled = wait == 0;
  return stamp;
}
#else
std::optional<FileStamp> file_stamp(const QString &, int) {
  return std::nullopt;
}
#endif

} // namespace ovtessal::utils
