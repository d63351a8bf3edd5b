// Shared path helpers: normalisation, long paths, safe file names, renames that replace,
// default and temporary folders, the Direct Transfer tree walk, read-only handling with lock
// masks, and the detection of temporary files written by other applications.
//
// Functions that depend on options (the home folder, ignore lists, `big_file`, `res_dir`)
// come in two forms: one that reads the options registry at call time, and one that takes
// the values as parameters.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace ovtessal::utils {

// The platform whose naming rules apply. Functions default to the running one; the others can
// be asked for so that their rules are tested everywhere.
enum class PathPlatform { Linux, Mac, Windows };
PathPlatform host_platform();

// Expands a leading "~", makes the path absolute and resolves symbolic links (the part of the
// path that does not exist is kept as given, cleaned of "." and "..").
QString normalized_path(const QString &path);
QString normalized_path(const QByteArray &path); // file-system encoding
inline QString normalized_path(const char *path) {
  return normalized_path(QString::fromUtf8(path));
}

// Expands environment variables ($NAME and ${NAME}; %NAME% on Windows; unknown ones are kept),
// then `normalized_path`.
QString normalize_and_expand_path(const QString &text);

// Windows: the normalised path with the long-path marker "\\?\" unless it already starts with
// two backslashes. Elsewhere: the path unchanged.
QString safe_long_path(const QString &path);
// The Windows rule on a path that is already normalised.
QString windows_long_path(const QString &normalized);

// Windows only: the text starts with two backslashes and is either "\\?\UNC\..." or its third
// character is not "?".
bool path_is_unc_name(const QString &path, PathPlatform platform = host_platform());

// Replaces each character that the platform or the server forbids in a name by `replacement`:
// macOS / \ : |; Windows (after stripping trailing spaces and dots) ? * / \ " < > : |; Linux / \ |.
// NUL is always replaced. The result is never "", "." or "..": such a name is made of
// replacements instead. A replacement that could not itself appear in a name gives "-".
QString safe_filename(const QString &name, const QString &replacement = QStringLiteral("-"),
                      PathPlatform platform = host_platform());

// Unicode NFC form of an event's path with a safe last component; with `action` the file is
// renamed on disk to that form (and, outside Windows, stripped of surrounding whitespace).
QString normalize_event_filename(const QString &path, bool action = true,
                                 PathPlatform platform = host_platform());

// Renames like POSIX rename over a file on every platform: an existing destination file is
// deleted ("Deleting {dst} to rename {src} in its place") and the rename done again. Raises
// OSError when the destination is a folder or the rename fails.
void safe_rename(const QString &src, const QString &dst);

// `name` in `base` when that is not an existing folder, else "name 2", "name 3", ...
QString increment_local_folder(const QString &base, const QString &name);

// The first free "Orvane Tessal" folder in `home` (the option of the same name).
QString get_default_local_folder(const QString &home);
QString get_default_local_folder(); // in the option `home`

// The folder for temporary download files, on the file system of the local root. Raises
// ValueError when the sync folder is a mount point ("The local sync folder cannot be the
// mount point itself").
QString find_suitable_tmp_dir(const QString &sync_folder, const QString &home_folder);
// The Windows rule, on drive names: the home folder when both are on one drive (or share),
// else the sync folder's parent joined with the home folder's name. Raises ValueError when the
// sync folder is the drive itself ("The local sync folder cannot be the drive itself").
QString find_suitable_tmp_dir_windows(const QString &sync_folder, const QString &home_folder);

// `predefined` unless it is a UNC name; then a new folder "direct-edit-<uuid>" in the system
// temporary folder, created readable by the user only.
QString find_suitable_direct_edit_dir(const QString &predefined, PathPlatform platform = host_platform());

// Walks a tree for Direct Transfer, depth first in listing order: the folder itself with size
// 0, then every file with its size; ignored names and symbolic links are skipped. `visit`
// returns false to stop the walk. Returns false when it was stopped.
bool get_tree_list(const QString &path, const QStringList &ignored_prefixes,
                   const QStringList &ignored_suffixes,
                   const std::function<bool(const QString &path, qint64 size)> &visit);
// With the options `ignored_prefixes` and `ignored_suffixes`.
bool get_tree_list(const QString &path, const std::function<bool(const QString &path, qint64 size)> &visit);

// `folder`/`file` below the normalised resource folder (option `res_dir`); `file` may be empty.
QString find_resource(const QString &folder, const QString &file = QString());
QString find_icon(const QString &name);
// The same below a given resource folder.
QString find_resource_in(const QString &res_dir, const QString &folder, const QString &file = QString());
QString find_icon_in(const QString &res_dir, const QString &name);

// (used, free) bytes of the file system holding `folder` or its nearest parent that can be
// queried; (0, 0) when none can.
std::pair<quint64, quint64> disk_space(const QString &folder);

// Read-only handling. A lock mask tells what `unlock_path` made writable: bit 1 the path,
// bit 2 its parent folder; `lock_path` protects them again.
enum LockMask : int { LOCK_NONE = 0, LOCK_PATH = 1, LOCK_PARENT = 2 };

// Folders: owner and group read and execute; files: owner and group read.
void set_path_readonly(const QString &path);
// When one of these bits is missing: folders owner read, write and execute, group read and
// execute; files owner read and write, group read. Write permission goes to the user only.
void unset_path_readonly(const QString &path);
int unlock_path(const QString &path, bool unlock_parent = true);
void lock_path(const QString &path, int mask);
// Protects a path again (`lock_path` with the mask `unlock_path` answered) when it goes out of
// scope, however the scope ends. A failure then is only logged: it may come while the enclosing
// operation's own error is on its way out.
class PathRelock {
public:
  PathRelock(const QString &path, int mask) : path_(path), mask_(mask) {}
  ~PathRelock();
  PathRelock(const PathRelock &) = delete;
  PathRelock &operator=(const PathRelock &) = delete;

  // The item moved: it is protected at its new path.
  void moved_to(const QString &path) { path_ = path; }
  // The path is left as it is.
  void dismiss() { active_ = false; }

private:
  QString path_;
  int mask_;
  bool active_ = true;
};
// Whether the process may write the path; for its own files, whether the owner's write bit is
// set (a superuser could write anyway, but the file is still protected).
bool is_path_writable(const QString &path);

// Whether a file name was written by another application for itself (ignore), and whether it
// must be checked again later because it may become the real file (delay).
struct GeneratedTmpFile {
  bool ignore = false;
  std::optional<bool> delay;
  bool operator==(const GeneratedTmpFile &other) const = default;
};
GeneratedTmpFile is_generated_tmp_file(const QString &name, const QStringList &ignored_suffixes,
                                       const QStringList &ignored_files);
// With the options `ignored_suffixes` and `ignored_files`.
GeneratedTmpFile is_generated_tmp_file(const QString &name);

// True when the whole text is a hexadecimal number (an optional "0x" prefix allowed).
bool is_hexastring(const QString &text);

// True from `big_file` MiB on (by default the option of the same name).
bool is_large_file(qint64 size, qint64 big_file_mib);
bool is_large_file(qint64 size);

// Whether `path` is `folder` or lies inside it, comparing whole path components.
bool path_is_same_or_inside(const QString &path, const QString &folder);

// The application's own records (databases, logs, backups, configuration) are the owner's only,
// whatever the umask: they name every synchronized path. Creates the folder and its missing
// parents, and makes the folder itself 0700; false when it cannot be created.
bool make_private_folder(const QString &path);
// Makes an existing file 0600 (nothing for a missing one).
void make_private_file(const QString &path);

} // namespace ovtessal::utils
