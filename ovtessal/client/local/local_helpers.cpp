/*
 * Prepares paths and names for use on disk, hashes files, and lifts and restores write protection
 * through permission bits. unlock_path reports what it changed as a mask, which goes back to
 * lock_path after the write, so that only what refused writing before is made read-only again. The
 * option readers share one lock-guarded record that set_local_options replaces as a whole; until
 * then they answer built-in defaults.
 */
#include "ovtessal/client/local/local_helpers.h"

#include "orvane/digest.h"
#include "ovtessal/constants.h"
#include "ovtessal/exceptions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QReadWriteLock>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ovtessal::local_detail {

namespace {

// While `set` is false the stored values are ignored and the defaults answered; once it is true,
// even an empty list counts.
struct LocalOptions {
  QReadWriteLock lock;
  bool set = false;
  QStringList prefixes;
  QStringList suffixes;
  QString home;
};

LocalOptions &local_options() {
  static LocalOptions options;
  return options;
}

QStringList default_prefixes() {
  return {".", "desktop.ini", "icon\r", "thumbs.db", "~$"};
}

QStringList default_suffixes() {
  return {".bak",    ".crdownload", ".dwl",     ".dwl2", ".idlk", ".lnk", ".lock",
          ".ovpart", ".part",       ".partial", ".swp",  ".tmp",  "~"};
}

// Closes the descriptor on early returns and when a digest callback raises.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0)
      ::close(fd);
  }
};

} // namespace

QString safe_long_path(const QString &path) {
  if constexpr (WINDOWS) {
    // A path that starts with two backslashes, such as a network share or a marked path, stays as
    // it is. The marker turns off Windows' own path normalization, so slashes are converted here:
    // "C:/a" becomes "\\?\C:\a".
    if (path.startsWith("\\\\"))
      return path;
    return "\\\\?\\" + QDir::toNativeSeparators(path);
  }
  return path;
}

QString safe_filename(const QString &name, const QString &replacement) {
  QString safe = name;
  for (QChar &c : safe) {
    if (c == '/' || c == '\\' || c == '|' || c == QChar(0))
      c = replacement.isEmpty() ? QChar('-') : replacement.at(0);
  }
  // A longer replacement does not fit in place of one character, so the name is rebuilt from the
  // original: "a/b" with "__" gives "a__b".
  if (replacement.size() > 1) {
    QString expanded;
    for (int i = 0; i < name.size(); ++i) {
      const QChar c = name.at(i);
      expanded += (c == '/' || c == '\\' || c == '|' || c == QChar(0)) ? replacement : QString(c);
    }
    safe = expanded;
  }
  if (safe.isEmpty() || safe == "." || safe == "..") {
    const QString fill = replacement.isEmpty() ? QStringLiteral("-") : replacement;
    // ".." becomes "--"; the minimum of 1 keeps an empty name from staying empty.
    safe = fill.repeated(qMax(1, safe.size()));
  }
  return safe;
}

QString compute_digest(const QString &path, const QString &algorithm, const DigestCallback &callback) {
  auto hash = orvane::get_digest_hash(algorithm);
  if (!hash)
    throw UnknownDigest(algorithm);
  Fd file{::open(QFile::encodeName(safe_long_path(path)).constData(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0)
    return UNACCESSIBLE_HASH;
  posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[FILE_BUFFER_SIZE]);
  if (!buffer)
    return UNACCESSIBLE_HASH;
  for (;;) {
    // Also runs before the read that finds the end of the file and before a retry after EINTR.
    if (callback)
      callback(path);
    ssize_t got = ::read(file.fd, buffer.get(), FILE_BUFFER_SIZE);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return UNACCESSIBLE_HASH;
    }
    if (got == 0)
      break;
    hash->update(buffer.get(), got);
  }
  return hash->hexdigest();
}

void set_path_readonly(const QString &path) {
  const QByteArray p = QFile::encodeName(path);
  struct stat st;
  if (::stat(p.constData(), &st) != 0)
    return;
  // Others lose their access too: folders end at 0550, files at 0440.
  const mode_t mode = S_ISDIR(st.st_mode) ? (S_IRUSR | S_IXUSR | S_IRGRP | S_IXGRP) : (S_IRUSR | S_IRGRP);
  ::chmod(p.constData(), mode);
}

void unset_path_readonly(const QString &path) {
  const QByteArray p = QFile::encodeName(path);
  struct stat st;
  if (::stat(p.constData(), &st) != 0)
    return;
  const bool folder = S_ISDIR(st.st_mode);
  // The user alone gets the write permission back.
  const mode_t wanted = folder ? (S_IRWXU | S_IRGRP | S_IXGRP) : (S_IRUSR | S_IWUSR | S_IRGRP);
  // Nothing changes when the wanted bits are all present. Otherwise read and execute for others
  // survive: a file at 0444 becomes 0640 | 0004 = 0644.
  if ((st.st_mode & wanted) != wanted)
    ::chmod(p.constData(), wanted | (st.st_mode & (S_IROTH | S_IXOTH)));
}

int unlock_path(const QString &path, bool unlock_parent) {
  int mask = 0;
  if (unlock_parent) {
    const QString parent = QFileInfo(path).absolutePath();
    const QByteArray p = QFile::encodeName(parent);
    // Only an existing path that refuses writing is changed and recorded, so a mask of 0 makes
    // lock_path do nothing.
    if (::access(p.constData(), F_OK) == 0 && ::access(p.constData(), W_OK) != 0) {
      unset_path_readonly(parent);
      mask |= 2;
    }
  }
  const QByteArray p = QFile::encodeName(path);
  if (::access(p.constData(), F_OK) == 0 && ::access(p.constData(), W_OK) != 0) {
    unset_path_readonly(path);
    mask |= 1;
  }
  return mask;
}

void lock_path(const QString &path, int mask) {
  if (mask & 1)
    set_path_readonly(path);
  if (mask & 2)
    set_path_readonly(QFileInfo(path).absolutePath());
}

QStringList ignored_prefixes() {
  auto &o = local_options();
  QReadLocker lock(&o.lock);
  return o.set ? o.prefixes : default_prefixes();
}

QStringList ignored_suffixes() {
  auto &o = local_options();
  QReadLocker lock(&o.lock);
  return o.set ? o.suffixes : default_suffixes();
}

QString ovtessal_home() {
  auto &o = local_options();
  QReadLocker lock(&o.lock);
  return o.set ? o.home : QDir::homePath() + "/.orvane-tessal";
}

void set_local_options(const QStringList &prefixes, const QStringList &suffixes, const QString &home) {
  auto &o = local_options();
  QWriteLocker lock(&o.lock);
  o.set = true;
  o.prefixes = prefixes;
  o.suffixes = suffixes;
  o.home = home;
}

} // namespace ovtessal::local_detail
