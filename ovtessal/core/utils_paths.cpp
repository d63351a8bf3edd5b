/*
 * Handles local paths for the application: normalizing them, making file names acceptable to a
 * platform, renaming, switching write permission off and on, walking folder trees and choosing
 * working folders. Most functions take their settings or platform as arguments, and short
 * overloads fill these in from Options. System calls get their bytes through native(), and many of
 * their failures become an OSError carrying errno. unlock_path, lock_path and PathRelock belong
 * together: the mask returned by the first tells the others what to protect again.
 */
#include "ovtessal/core/utils_paths.h"

#include "ovtessal/core/constants.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QUuid>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/lru_cache.h"
#include "ovtessal/core/options.h"

namespace ovtessal::utils {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.utils")

namespace fs = std::filesystem;

fs::path to_fs(const QString &path) {
  return fs::path(QFile::encodeName(path).toStdString());
}

QString from_fs(const fs::path &path) {
  return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

QByteArray native(const QString &path) {
  return QFile::encodeName(path);
}

QString os_error_text(int error) {
  return QString::fromLocal8Bit(std::strerror(error));
}

// Replaces a leading "~" or "~user" by that home folder: "~/x" has an empty user and takes the
// current home, "~ann/x" asks the password database. An unknown user leaves the path as it was.
QString expand_user(const QString &path) {
  if (!path.startsWith('~'))
    return path;
  const int slash = path.indexOf('/');
  const QString user = path.mid(1, slash < 0 ? -1 : slash - 1);
  QString home;
  if (user.isEmpty()) {
    home = QDir::homePath();
  } else {
    const struct passwd *entry = ::getpwnam(user.toLocal8Bit().constData());
    if (!entry)
      return path;
    home = QFile::decodeName(entry->pw_dir);
  }
  return slash < 0 ? home : home + path.mid(slash);
}

// Renames without ever replacing an existing destination. False when the destination exists.
bool rename_no_replace(const QString &src, const QString &dst) {
#ifdef Q_OS_LINUX
  // The kernel checks and renames in one step here. EINVAL and ENOSYS mean that the flag is not
  // supported, and lead to the fallback below; other errors except EEXIST are raised.
  if (::renameat2(AT_FDCWD, native(src).constData(), AT_FDCWD, native(dst).constData(), RENAME_NOREPLACE) ==
      0)
    return true;
  if (errno == EEXIST)
    return false;
  if (errno != EINVAL && errno != ENOSYS)
    throw OSError(QStringLiteral("Cannot rename '%1' to '%2': %3").arg(src, dst, os_error_text(errno)),
                  errno);
#endif
  // File systems without the flag: check, then rename.
  struct stat st;
  // lstat rather than stat, so that a link whose target is gone still counts as an existing
  // destination.
  if (::lstat(native(dst).constData(), &st) == 0)
    return false;
  if (::rename(native(src).constData(), native(dst).constData()) != 0)
    throw OSError(QStringLiteral("Cannot rename '%1' to '%2': %3").arg(src, dst, os_error_text(errno)),
                  errno);
  return true;
}

// Compares device and inode after following links, so two spellings of one file are equal. If
// either path cannot be read the answer is false.
bool same_file(const QString &a, const QString &b) {
  struct stat sa, sb;
  return ::stat(native(a).constData(), &sa) == 0 && ::stat(native(b).constData(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Compares without regard to case. Empty entries are skipped because any name starts and ends with
// the empty text, so one of them would ignore everything.
bool ignored_name(const QString &name, const QStringList &prefixes, const QStringList &suffixes) {
  const QString lowered = name.toLower();
  for (const QString &prefix : prefixes)
    if (!prefix.isEmpty() && lowered.startsWith(prefix.toLower()))
      return true;
  for (const QString &suffix : suffixes)
    if (!suffix.isEmpty() && lowered.endsWith(suffix.toLower()))
      return true;
  return false;
}

// chmod follows links, so a caller that may hold a link has to test for it first, as unlock_path
// does.
void change_mode(const QString &path, mode_t mode) {
  if (::chmod(native(path).constData(), mode) != 0)
    throw OSError(QStringLiteral("Cannot change the permissions of '%1': %2").arg(path, os_error_text(errno)),
                  errno);
}

} // namespace

PathPlatform host_platform() {
#if defined(Q_OS_WIN)
  return PathPlatform::Windows;
#elif defined(Q_OS_MACOS)
  return PathPlatform::Mac;
#else
  return PathPlatform::Linux;
#endif
}

// Expands "~", makes the path absolute from the current folder, then resolves links in the part
// that exists; the rest, which need not exist, is only cleaned as text. If resolving fails, the
// whole path is just cleaned.
QString normalized_path(const QString &path) {
  const QString absolute = QDir(QDir::currentPath()).absoluteFilePath(expand_user(path));
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(to_fs(absolute), error);
  QString result = error ? QDir::cleanPath(absolute) : QDir::cleanPath(from_fs(resolved.lexically_normal()));
  return result;
}

QString normalized_path(const QByteArray &path) {
  return normalized_path(QFile::decodeName(path));
}

// Replaces environment variables, then normalizes. Values put in are not searched again for
// variables, and a variable that is not set stays as written: with HOME set and FOO not,
// "${HOME}/$FOO" keeps its "$FOO".
QString normalize_and_expand_path(const QString &text) {
  static const QRegularExpression posix(QStringLiteral("\\$(\\w+|\\{[^}]*\\})"));
  static const QRegularExpression windows(QStringLiteral("%([^%]+)%"));
  QString result;
  const QRegularExpression &pattern = host_platform() == PathPlatform::Windows ? windows : posix;
  // End of the previous match: the text between two matches is copied from here, and the tail
  // after the loop.
  int last = 0;
  auto it = pattern.globalMatch(text);
  while (it.hasNext()) {
    const auto match = it.next();
    QString name = match.captured(1);
    if (name.startsWith('{'))
      name = name.mid(1, name.size() - 2);
    result += text.mid(last, match.capturedStart() - last);
    if (!name.isEmpty() && qEnvironmentVariableIsSet(name.toLocal8Bit().constData()))
      result += qEnvironmentVariable(name.toLocal8Bit().constData());
    else
      result += match.captured(0);
    last = match.capturedEnd();
  }
  result += text.mid(last);
  return normalized_path(result);
}

// Expects an absolute path with backslashes. "C:\x" becomes "\\?\C:\x"; a path that already starts
// with two backslashes, prefixed or a network share, is returned unchanged.
QString windows_long_path(const QString &normalized) {
  if (normalized.startsWith(QLatin1String("\\\\")))
    return normalized;
  return QStringLiteral("\\\\?\\") + normalized;
}

QString safe_long_path(const QString &path) {
  if (host_platform() != PathPlatform::Windows)
    return path;
  return windows_long_path(QDir::toNativeSeparators(normalized_path(path)));
}

bool path_is_unc_name(const QString &path, PathPlatform platform) {
  if (platform != PathPlatform::Windows || !path.startsWith(QLatin1String("\\\\")))
    return false;
  // "\\server\share" and "\\?\UNC\server\share" are network names, while "\\?\C:\x" is a long
  // local path: its third character is "?" and no "UNC\" follows.
  return path.startsWith(QLatin1String("\\\\?\\UNC\\")) || (path.size() > 2 && path.at(2) != '?');
}

namespace {

QString make_safe_filename(const QString &name, const QString &replacement, PathPlatform platform) {
  QString forbidden;
  switch (platform) {
  case PathPlatform::Mac:
    forbidden = QStringLiteral("/\\:|");
    break;
  case PathPlatform::Windows:
    forbidden = QStringLiteral("?*/\\\"<>:|");
    break;
  case PathPlatform::Linux:
    forbidden = QStringLiteral("/\\|");
    break;
  }
  // A NUL would end the name early in any system call, so it is forbidden on each platform. It is
  // appended as a QChar because a literal would stop at it.
  forbidden.append(QChar(0));

  // One forbidden character in the replacement swaps the whole replacement for "-"; otherwise the
  // result could contain what was to be removed.
  QString rep = replacement;
  for (const QChar c : replacement)
    if (forbidden.contains(c))
      rep = QStringLiteral("-");

  QString value = name;
  // Windows drops trailing spaces and dots itself, so they go before the replacement: "a. ."
  // becomes "a".
  if (platform == PathPlatform::Windows) {
    while (!value.isEmpty() && (value.endsWith(' ') || value.endsWith('.')))
      value.chop(1);
  }
  QString result;
  result.reserve(value.size());
  for (const QChar c : value) {
    if (forbidden.contains(c))
      result += rep;
    else
      result += c;
  }
  // Tested after the replacement, which can itself produce such a name: "/" replaced by "." gives
  // ".".
  if (result.isEmpty() || result == QLatin1String(".") || result == QLatin1String("..")) {
    // Such a name would be no name, or the folder itself or its parent.
    const bool usable = !rep.isEmpty() && rep != QString(rep.size(), '.');
    const QString fill = usable ? rep : QStringLiteral("-");
    // Keeps the length, with at least one character: ".." becomes "--" and an empty name "-". A
    // replacement made of dots alone is not usable here, as it could give ".." again.
    result = fill.repeated(std::max<int>(1, static_cast<int>(result.size())));
  }
  return result;
}

} // namespace

QString safe_filename(const QString &name, const QString &replacement, PathPlatform platform) {
  static LruCache<QString, QString> cache(4096);
  // Platform, then the replacement with its length, then the name: no two calls share a key.
  const QString key =
      QStringLiteral("%1:%2:").arg(static_cast<int>(platform)).arg(replacement.size()) + replacement + name;
  return cache.get_or_compute(key, [&] { return make_safe_filename(name, replacement, platform); });
}

// Returns the path under which the item is to be known, and with `action` renames the item on disk
// to match. There are two steps: surrounding spaces are trimmed for files, then the path is put in
// composed Unicode form and its last part made safe. When a rename finds its destination taken,
// the path still valid on disk is returned instead. Without `action` nothing on disk changes and
// no spaces are trimmed.
QString normalize_event_filename(const QString &path, bool action, PathPlatform platform) {
  // Follows the item's name on disk: it changes only after a rename has succeeded, so the second
  // step starts from the right path.
  QString current = path;
  const QString stripped = path.trimmed();
  if (platform != PathPlatform::Windows && action && stripped != current) {
    const QFileInfo info(current);
    if (info.exists() && !info.isDir()) {
      qCInfo(lc).noquote() << QStringLiteral("Forcing space normalization: %1 -> %2").arg(current, stripped);
      if (rename_no_replace(current, stripped)) {
        current = stripped;
      } else {
        qCWarning(lc).noquote()
            << QStringLiteral("Not renaming %1: %2 already exists").arg(current, stripped);
        return current;
      }
    }
  }

  QString normalized = current.normalized(QString::NormalizationForm_C);
  const int slash = normalized.lastIndexOf('/');
  const QString last = normalized.mid(slash + 1);
  if (!last.isEmpty())
    normalized = normalized.left(slash + 1) + safe_filename(last, QStringLiteral("-"), platform);

  // On Mac the normalized path is returned without a rename.
  if (platform != PathPlatform::Mac && action && normalized != current && QFileInfo::exists(current)) {
    qCInfo(lc).noquote() << QStringLiteral("Forcing normalization: %1 -> %2").arg(current, normalized);
    // An item already named so is another item: it is never replaced.
    if (!same_file(current, normalized) && !rename_no_replace(current, normalized)) {
      qCWarning(lc).noquote()
          << QStringLiteral("Not renaming %1: %2 already exists").arg(current, normalized);
      return current;
    }
  }
  return normalized;
}

// Renames, replacing an existing file. rename() normally does so by itself; deleting the
// destination first is the second attempt, made only if that failed.
void safe_rename(const QString &src, const QString &dst) {
  if (::rename(native(src).constData(), native(dst).constData()) == 0)
    return;
  // Saved at once, because the file checks that follow may overwrite errno.
  const int error = errno;
  const QFileInfo target(dst);
  // ENOENT means that the source or a folder on the way is missing: deleting the destination would
  // then lose it for nothing.
  if (target.exists() && target.isFile() && !target.isDir() && error != ENOENT) {
    qCInfo(lc).noquote() << QStringLiteral("Deleting %1 to rename %2 in its place").arg(dst, src);
    if (::unlink(native(dst).constData()) != 0)
      throw OSError(QStringLiteral("Cannot delete '%1': %2").arg(dst, os_error_text(errno)), errno);
    if (::rename(native(src).constData(), native(dst).constData()) == 0)
      return;
    throw OSError(QStringLiteral("Cannot rename '%1' to '%2': %3").arg(src, dst, os_error_text(errno)),
                  errno);
  }
  throw OSError(QStringLiteral("Cannot rename '%1' to '%2': %3").arg(src, dst, os_error_text(error)), error);
}

// Returns the first of "name", "name 2", "name 3" and so on that is not an existing folder. It
// creates nothing.
QString increment_local_folder(const QString &base, const QString &name) {
  const QDir dir(base);
  QString candidate = dir.filePath(name);
  for (int n = 2; QFileInfo(candidate).isDir(); ++n)
    candidate = dir.filePath(QStringLiteral("%1 %2").arg(name).arg(n));
  return candidate;
}

QString get_default_local_folder(const QString &home) {
  return increment_local_folder(home, QStringLiteral("Orvane Tessal"));
}

namespace {

// "C:" of "c:\\x", "\\\\server\\share" of a UNC path, empty otherwise.
QString windows_drive(const QString &path) {
  // A drive letter is put in upper case and a share in lower case, so callers can compare two
  // results with ==. A server without a share, such as "\\server", gives an empty text.
  const QString p = QString(path).replace('/', '\\');
  if (p.size() >= 2 && p.at(1) == ':' && p.at(0).isLetter())
    return p.left(2).toUpper();
  if (p.startsWith(QLatin1String("\\\\"))) {
    const QStringList parts = p.mid(2).split('\\');
    if (parts.size() >= 2)
      return (QStringLiteral("\\\\") + parts.at(0) + '\\' + parts.at(1)).toLower();
  }
  return QString();
}

} // namespace

// Keeps the temporary folder on the drive of the sync folder. With sync "D:\data\sync" and home
// "C:\Users\ann\.app" the drives differ, and the result is "D:\data\.app": the home folder's name
// beside the sync folder. It works on text alone, so it gives the same answer on any host.
QString find_suitable_tmp_dir_windows(const QString &sync_folder, const QString &home_folder) {
  QString sync = QString(sync_folder).replace('/', '\\');
  // Trailing backslashes must go first: "D:\" becomes "D:", which the next test recognizes as the
  // drive itself.
  while (sync.endsWith('\\'))
    sync.chop(1);
  const QString drive = windows_drive(sync);
  if (!drive.isEmpty() && sync.compare(drive, Qt::CaseInsensitive) == 0)
    throw ValueError(QStringLiteral("The local sync folder cannot be the drive itself"));
  const QString home = QString(home_folder).replace('/', '\\');
  if (drive == windows_drive(home))
    return home_folder;
  QString home_name = home;
  while (home_name.endsWith('\\'))
    home_name.chop(1);
  home_name = home_name.mid(home_name.lastIndexOf('\\') + 1);
  return sync.left(sync.lastIndexOf('\\')) + '\\' + home_name;
}

// The same choice made with device numbers: home_folder when both lie on one file system,
// otherwise a folder of the same name beside the sync folder. Whatever cannot be examined also
// gives home_folder.
QString find_suitable_tmp_dir(const QString &sync_folder, const QString &home_folder) {
  if (host_platform() == PathPlatform::Windows)
    return find_suitable_tmp_dir_windows(sync_folder, home_folder);
  struct stat sync_st, parent_st, home_st;
  const QString parent = QFileInfo(sync_folder).absolutePath();
  if (::stat(native(sync_folder).constData(), &sync_st) != 0 ||
      ::stat(native(parent).constData(), &parent_st) != 0)
    return home_folder;
  // A mounted folder has another device than its parent. The root is its own parent, so there the
  // inodes are equal instead. In both cases no place beside the folder lies on its file system.
  const bool mount_point = sync_st.st_dev != parent_st.st_dev || sync_st.st_ino == parent_st.st_ino;
  if (mount_point)
    throw ValueError(QStringLiteral("The local sync folder cannot be the mount point itself"));
  if (::stat(native(home_folder).constData(), &home_st) != 0)
    return home_folder;
  if (sync_st.st_dev == home_st.st_dev)
    return home_folder;
  // cleanPath drops a trailing "/", with which fileName() would be empty.
  return QDir(parent).filePath(QFileInfo(QDir::cleanPath(home_folder)).fileName());
}

// Returns the predefined folder untouched unless it is a network name; then a new folder in the
// temporary directory, open to its owner alone, takes its place. mkdir fails on an existing path,
// so a folder made by someone else is never taken over.
QString find_suitable_direct_edit_dir(const QString &predefined, PathPlatform platform) {
  if (!path_is_unc_name(predefined, platform))
    return predefined;
  const QString folder =
      QDir(QDir::tempPath())
          .filePath(QStringLiteral("direct-edit-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
  if (::mkdir(native(folder).constData(), S_IRWXU) != 0)
    throw OSError(QStringLiteral("Cannot create the folder '%1': %2").arg(folder, os_error_text(errno)),
                  errno);
  return folder;
}

namespace {

// Visits a folder, with size 0, before its contents, so a visitor meets parents before children.
// False means that `visit` asked to stop, and is passed up through the recursion; unreadable items
// are logged or skipped and the walk goes on.
bool walk_tree(const QString &path, const QStringList &prefixes, const QStringList &suffixes,
               const std::function<bool(const QString &, qint64)> &visit) {
  std::error_code error;
  // The listing is complete before the first visit, so a folder that cannot be read to its end is
  // not reported at all, and no directory stays open during the recursion.
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(to_fs(path), error);
  for (; !error && it != fs::directory_iterator(); it.increment(error))
    entries.push_back(*it);
  if (error) {
    qCWarning(lc).noquote() << QStringLiteral("Cannot browse %1").arg(path);
    return true;
  }
  if (!visit(path, 0))
    return false;
  for (const auto &entry : entries) {
    const QString child = from_fs(entry.path());
    if (ignored_name(from_fs(entry.path().filename()), prefixes, suffixes)) {
      qCDebug(lc).noquote() << QStringLiteral("Ignored path for Direct Transfer: %1").arg(child);
      continue;
    }
    std::error_code status_error;
    // is_directory() follows links, so the link test has to be made separately. Walking into a
    // link could leave the tree or go round in a loop.
    const bool is_link = entry.is_symlink(status_error);
    const bool is_dir = !status_error && entry.is_directory(status_error);
    if (status_error) {
      qCWarning(lc).noquote() << QStringLiteral("Error calling is_dir() on %1").arg(child);
      continue;
    }
    if (is_link) {
      qCDebug(lc).noquote() << QStringLiteral("Ignored symlink path for Direct Transfer: %1").arg(child);
      continue;
    }
    if (is_dir) {
      if (!walk_tree(child, prefixes, suffixes, visit))
        return false;
      continue;
    }
    // Pipes, sockets and devices are passed over without a visit.
    if (entry.is_regular_file(status_error) && !status_error) {
      const auto size = entry.file_size(status_error);
      if (status_error)
        continue; // vanished meanwhile
      if (!visit(child, static_cast<qint64>(size)))
        return false;
    }
  }
  return true;
}

} // namespace

// Applies to the starting path the filters that walk_tree applies to its entries. An ignored start
// returns true, like a finished walk. The path must be a folder: for a file the listing fails and
// nothing is visited.
bool get_tree_list(const QString &path, const QStringList &ignored_prefixes,
                   const QStringList &ignored_suffixes,
                   const std::function<bool(const QString &path, qint64 size)> &visit) {
  const QFileInfo info(path);
  if (ignored_name(info.fileName(), ignored_prefixes, ignored_suffixes)) {
    qCDebug(lc).noquote() << QStringLiteral("Ignored path for Direct Transfer: %1").arg(path);
    return true;
  }
  if (info.isSymLink()) {
    qCDebug(lc).noquote() << QStringLiteral("Ignored symlink path for Direct Transfer: %1").arg(path);
    return true;
  }
  return walk_tree(path, ignored_prefixes, ignored_suffixes, visit);
}

// An empty `file` gives the path of the folder itself. Whether the result exists is not checked.
QString find_resource_in(const QString &res_dir, const QString &folder, const QString &file) {
  QString result = QDir(normalized_path(res_dir)).filePath(folder);
  if (!file.isEmpty())
    result = QDir(result).filePath(file);
  return result;
}

QString find_icon_in(const QString &res_dir, const QString &name) {
  return find_resource_in(res_dir, QStringLiteral("icons"), name);
}

QString find_resource(const QString &folder, const QString &file) {
  return find_resource_in(Options::get_path("res_dir"), folder, file);
}

QString find_icon(const QString &name) {
  return find_icon_in(Options::get_path("res_dir"), name);
}

QString get_default_local_folder() {
  return get_default_local_folder(Options::user_home());
}

bool get_tree_list(const QString &path, const std::function<bool(const QString &path, qint64 size)> &visit) {
  return get_tree_list(path, Options::ignored_prefixes(), Options::ignored_suffixes(), visit);
}

GeneratedTmpFile is_generated_tmp_file(const QString &name) {
  return is_generated_tmp_file(name, Options::ignored_suffixes(), Options::get_list("ignored_files"));
}

bool is_large_file(qint64 size) {
  return is_large_file(size, Options::get_int("big_file"));
}

// Returns the used and free bytes of the file system holding the folder. The folder need not exist
// yet: the loop climbs to the nearest parent that can be queried, and gives {0, 0} if even the
// root fails.
std::pair<quint64, quint64> disk_space(const QString &folder) {
  QString current = QDir::cleanPath(QDir(QDir::currentPath()).absoluteFilePath(folder));
  while (true) {
    struct statvfs st;
    if (::statvfs(native(current).constData(), &st) == 0) {
      // Counts are in units of f_frsize and widened before the product, which could overflow 32
      // bits. f_bavail leaves out blocks reserved for the superuser, so used plus free may be less
      // than the total: 1000 blocks with 400 free and 350 available give 600 used and 350 free.
      const quint64 used = static_cast<quint64>(st.f_blocks - st.f_bfree) * st.f_frsize;
      const quint64 free = static_cast<quint64>(st.f_bavail) * st.f_frsize;
      return {used, free};
    }
    const QString parent = QFileInfo(current).absolutePath();
    if (parent == current)
      return {0, 0};
    current = parent;
  }
}

void set_path_readonly(const QString &path) {
  struct stat st;
  if (::stat(native(path).constData(), &st) != 0)
    throw OSError(QStringLiteral("Cannot read the permissions of '%1': %2").arg(path, os_error_text(errno)),
                  errno);
  // Mode 0550 for a folder and 0440 for a file. The folder keeps its execute bits, without which
  // its contents could not be reached.
  change_mode(path, S_ISDIR(st.st_mode) ? (S_IRUSR | S_IXUSR | S_IRGRP | S_IXGRP) : (S_IRUSR | S_IRGRP));
}

void unset_path_readonly(const QString &path) {
  struct stat st;
  if (::stat(native(path).constData(), &st) != 0)
    throw OSError(QStringLiteral("Cannot read the permissions of '%1': %2").arg(path, os_error_text(errno)),
                  errno);
  // The mode is left alone if it already includes 0750 or 0640, and otherwise set to exactly that:
  // 0755 on a folder stays, while 0444 on a file becomes 0640 and loses the read right of others.
  const mode_t wanted = S_ISDIR(st.st_mode) ? (S_IRWXU | S_IRGRP | S_IXGRP) : (S_IRUSR | S_IWUSR | S_IRGRP);
  if ((st.st_mode & wanted) != wanted)
    change_mode(path, wanted);
}

bool is_path_writable(const QString &path) {
  struct stat st;
  if (::stat(native(path).constData(), &st) != 0)
    return false;
  // For the owner the permission bit decides, not access(): the superuser passes access() whatever
  // the bits say, so a protected file would look writable.
  if (st.st_uid == ::geteuid())
    return (st.st_mode & S_IWUSR) != 0;
  return ::access(native(path).constData(), W_OK) == 0;
}

// Makes the path, and on request its parent, writable, and returns which of them were changed.
// Items already writable stay out of the mask, so lock_path does not protect what was not
// protected before. Keep the mask for that call.
int unlock_path(const QString &path, bool unlock_parent) {
  int mask = LOCK_NONE;
  if (unlock_parent) {
    const QString parent = QFileInfo(path).absolutePath();
    if (QFileInfo::exists(parent) && !is_path_writable(parent)) {
      unset_path_readonly(parent);
      mask |= LOCK_PARENT;
    }
  }
  // A link needs no permission of its own to be renamed or removed; changing its mode would
  // change its target's, which may lie anywhere.
  struct stat st;
  const bool is_link = ::lstat(native(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
  if (!is_link && QFileInfo::exists(path) && !is_path_writable(path)) {
    unset_path_readonly(path);
    mask |= LOCK_PATH;
  }
  return mask;
}

void lock_path(const QString &path, int mask) {
  // A path removed while it was unlocked has nothing left to protect.
  if ((mask & LOCK_PATH) && QFileInfo::exists(path))
    set_path_readonly(path);
  if (mask & LOCK_PARENT) {
    const QString parent = QFileInfo(path).absolutePath();
    if (QFileInfo::exists(parent))
      set_path_readonly(parent);
  }
}

PathRelock::~PathRelock() {
  if (!active_)
    return;
  // lock_path can raise OSError, and an exception leaving a destructor would end the program, so
  // the failure is only logged.
  try {
    lock_path(path_, mask_);
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << QString("Cannot protect %1 again: %2").arg(path_, error.what());
  }
}

// Accepts an optional "0x" prefix but wants at least one digit after it.
bool is_hexastring(const QString &text) {
  static const QRegularExpression hex(QStringLiteral("^(0[xX])?[0-9a-fA-F]+$"));
  static LruCache<QString, bool> cache(32);
  return cache.get_or_compute(text, [&] { return hex.match(text).hasMatch(); });
}

// The tests run from cheapest to dearest and the first hit decides. The second value is true only
// for names of eight hexadecimal characters, such as "A1B2C3D4", and empty when no test applies.
// Suffixes are compared with case here, unlike in ignored_name.
GeneratedTmpFile is_generated_tmp_file(const QString &name, const QStringList &ignored_suffixes,
                                       const QStringList &ignored_files) {
  for (const QString &suffix : ignored_suffixes)
    if (!suffix.isEmpty() && name.endsWith(suffix))
      return {true, false};
  if (name.size() == 8 && is_hexastring(name))
    return {true, true};
  if (name.startsWith('#') && name.endsWith('#'))
    return {true, false};
  // The patterns see the name in lower case, so one with upper-case letters would not match them.
  const QString lowered = name.toLower();
  for (const QString &pattern : ignored_files) {
    const QRegularExpression expression(pattern);
    if (!expression.isValid()) {
      qCWarning(lc).noquote() << QStringLiteral("Invalid pattern of ignored files: %1").arg(pattern);
      continue;
    }
    // Anchored at the start only: the pattern "tmp" also matches "tmpfile". A pattern has to end
    // in "$" to cover the whole name.
    if (expression.match(lowered, 0, QRegularExpression::NormalMatch, QRegularExpression::AnchoredMatchOption)
            .hasMatch())
      return {true, false};
  }
  return {false, std::nullopt};
}

bool is_large_file(qint64 size, qint64 big_file_mib) {
  // The limit itself counts as large: with 20 MiB, a file of 20971520 bytes is large and one byte
  // less is not.
  return size >= big_file_mib * 1048576;
}

// Compares cleaned texts only, without looking at the disk or resolving links. An empty path is
// inside nothing and contains nothing.
bool path_is_same_or_inside(const QString &path, const QString &folder) {
  const QString a = QDir::cleanPath(path);
  const QString b = QDir::cleanPath(folder);
  if (a.isEmpty() || b.isEmpty())
    return false;
  const Qt::CaseSensitivity cs = WINDOWS || MAC ? Qt::CaseInsensitive : Qt::CaseSensitive;
  if (a.compare(b, cs) == 0)
    return true;
  // The closing "/" keeps "/data/ab" from counting as inside "/data/a". The root already ends in
  // one, and "//" would match nothing.
  const QString prefix = b.endsWith('/') ? b : b + '/';
  return a.startsWith(prefix, cs);
}

bool make_private_folder(const QString &path) {
  // mkpath also succeeds for a folder that exists, so its mode is tightened too. Parents created
  // on the way keep their default mode.
  if (!QDir().mkpath(path))
    return false;
  ::chmod(QFile::encodeName(path).constData(), 0700);
  return true;
}

void make_private_file(const QString &path) {
  const QByteArray native = QFile::encodeName(path);
  struct stat st {};
  // lstat keeps a link, and so its target, from being changed. The mask 07777 includes the set-id
  // and sticky bits, so a file with one of these is reset to 0600 as well.
  if (::lstat(native.constData(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600)
    ::chmod(native.constData(), 0600);
}

} // namespace ovtessal::utils
