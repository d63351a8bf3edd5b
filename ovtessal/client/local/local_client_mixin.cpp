/*
 * Reads, lists and changes the items below one root folder, and keeps server ids on them through
 * the attribute store given to the constructor. A reference becomes a path through `abspath`; the
 * operations that change an item by reference then mostly check with `refuse_links` that no
 * symbolic link leads to it, lift the read-only protection, and leave a `PathRelock` to put it
 * back at the end of the scope. Listing has two stages: `list_folder` filters the raw entries, and
 * `entry_info` turns one of them into a `FileInfo`, which reads its id and may rename it to its
 * composed form. Platform clients override the hooks at the end and the trash.
 */
#include "ovtessal/client/local/local_client_mixin.h"

#include "orvane/digest.h"
#include "ovtessal/core/constants.h"
#include "ovtessal/core/options.h"
#include "ovtessal/core/utils_digest.h"
#include "ovtessal/core/utils_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.client.local")

QByteArray encode(const QString &path) {
  return QFile::encodeName(path);
}

// Milliseconds are the finest step kept, the rest is cut off: 1 s and 999999999 ns give 1999 ms.
QDateTime from_timespec(const timespec &ts) {
  return QDateTime::fromMSecsSinceEpoch(qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000, Qt::UTC);
}

// Normalization leaves ASCII text as it is, so this cheap test lets callers skip it.
bool is_ascii(const QString &text) {
  for (const QChar c : text)
    if (c.unicode() >= 0x80)
      return false;
  return true;
}

// ASCII without any character a safe name replaces on any platform, nor a trailing space or dot.
bool is_plain_name(const QString &name) {
  if (name.isEmpty() || name.endsWith(' ') || name.endsWith('.'))
    return false;
  for (const QChar c : name) {
    const ushort u = c.unicode();
    // The range tests come before strchr: a code of 0 would match the end of the set, and a code
    // above 0xFF would be cut to some other character by the cast.
    if (u >= 0x80 || u < 0x20 || std::strchr("?*/\\\"<>:|", char(u)))
      return false;
  }
  return true;
}

// The composed form: an "e" followed by a combining acute accent becomes the single character "é".
// Two spellings of one name compare equal after this.
QString nfc(const QString &text) {
  return is_ascii(text) ? text : text.normalized(QString::NormalizationForm_C);
}

// UTF-8 text of an attribute value; bytes that are not UTF-8 are dropped.
QString decode_value(const QByteArray &raw) {
  // Qt decodes an invalid byte to the replacement character, which is then removed, as are zero
  // characters: the bytes 61 FF 62 00 read as "ab".
  QString text = QString::fromUtf8(raw);
  text.remove(QChar(QChar::ReplacementCharacter));
  text.remove(QChar(0));
  return nfc(text);
}

// The code travels in the exception as well as in the text, so that callers can tell a vanished
// item from other failures.
OSError os_error(const QString &what, const QString &path, int err) {
  return OSError(QString("%1 '%2': %3").arg(what, path, QString::fromLocal8Bit(strerror(err))), err);
}

// What an item that is neither a regular file nor a folder is, for the log; empty for those two.
const char *unsupported_kind(mode_t mode) {
  // An empty string and not null, so that callers can test its first character directly.
  if (S_ISREG(mode) || S_ISDIR(mode))
    return "";
  if (S_ISLNK(mode))
    return "symbolic link";
  if (S_ISFIFO(mode))
    return "named pipe";
  if (S_ISSOCK(mode))
    return "socket";
  if (S_ISCHR(mode) || S_ISBLK(mode))
    return "device";
  return "special file";
}

// Removes a tree without following symbolic links; goes on past errors and remembers the first.
void remove_tree_at(int dirfd, const char *name, const QString &shown, int &first_error,
                    QString &first_path) {
  // Names are resolved from the parent's open descriptor and not from a full path, so a folder
  // replaced higher up during the work does not lead the deletion elsewhere. `shown` is the full
  // path and serves error messages only.
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // An entry that has vanished is as good as deleted.
    if (errno != ENOENT && !first_error) {
      first_error = errno;
      first_path = shown;
    }
    return;
  }
  // A symbolic link lands here too and is removed itself, its target untouched.
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(dirfd, name, 0) != 0 && errno != ENOENT && !first_error) {
      first_error = errno;
      first_path = shown;
    }
    return;
  }
  // The owner needs read, write and search rights to list a folder and empty it: mode 0500 becomes
  // 0700. A failure is not tested here, it shows in the calls below.
  if ((st.st_mode & S_IRWXU) != S_IRWXU)
    fchmodat(dirfd, name, st.st_mode | S_IRWXU, 0);
  // O_NOFOLLOW makes the open fail if the folder has been replaced by a link since it was
  // examined.
  const int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT && !first_error) {
      first_error = errno;
      first_path = shown;
    }
    return;
  }
  // From here `fd` belongs to `dir`: it still serves as the base for the children, and `closedir`
  // closes it.
  DIR *dir = fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  // The names are gathered first, because removing entries while readdir walks the folder could
  // disturb the walk.
  std::vector<QByteArray> names;
  while (dirent *entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
      continue;
    names.emplace_back(entry->d_name);
  }
  for (const auto &child : names)
    remove_tree_at(fd, child.constData(), shown + "/" + QFile::decodeName(child), first_error, first_path);
  closedir(dir);
  // If a child could not be removed, this fails too, but the child's error came first and is the
  // one reported.
  if (unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && !first_error) {
    first_error = errno;
    first_path = shown;
  }
}

} // namespace

LocalClientMixin::LocalClientMixin(const QString &base_folder, std::shared_ptr<AttributeStore> attributes,
                                   DigestCallback digest_callback, const QString &download_dir)
    : root_(base_folder), attributes_(std::move(attributes)), digest_callback_(std::move(digest_callback)),
      download_dir_(download_dir) {
  // A network path starts with two backslashes, as in `\\server\share`, or has the long form
  // `\\?\UNC\server\share`. A long local path such as `\\?\C:\data` has "?" as its third character
  // and does not count.
  is_unc_ = base_folder.startsWith("\\\\") &&
            (base_folder.startsWith("\\\\?\\UNC\\") || base_folder.size() < 3 || base_folder.at(2) != '?');
}

LocalClientMixin::~LocalClientMixin() = default;

QString LocalClientMixin::abspath(const QString &ref) const {
  return utils::safe_long_path(root_.absolute(ref));
}

QString LocalClientMixin::get_path(const QString &absolute) const {
  return root_.reference(absolute);
}

// Answers 0 or a system error code. With the root "/r" and the path "/r/a/b/c", the folders tested
// are "/r/a" and "/r/a/b"; the last component is left to the caller, and the root itself may be a
// link.
int LocalClientMixin::link_below_root(const QString &os_path) const {
  const QString root = root_.folder();
  // The root and any path outside it have no folder to test.
  if (!os_path.startsWith(root + "/"))
    return 0;
  // The folders between the root and the item: one of them replaced by a link would lead the
  // item's path out of the root.
  for (int at = os_path.indexOf('/', root.size() + 1); at > 0; at = os_path.indexOf('/', at + 1)) {
    struct stat st;
    if (::lstat(encode(os_path.left(at)).constData(), &st) != 0)
      return errno;
    // ELOOP is the code that `refuse_links` and `get_info` look for to recognise a link on the
    // way.
    if (S_ISLNK(st.st_mode))
      return ELOOP;
    if (!S_ISDIR(st.st_mode))
      return ENOTDIR;
  }
  return 0;
}

// `get_info` reports a link as missing, so a move of a link that went well would end in an
// exception without the test made here first.
FileInfo LocalClientMixin::moved_info(const QString &ref) const {
  const QString os_path = abspath(ref);
  struct stat st;
  // A link renamed or moved as such (never by the synchronization) is described as itself.
  if (::lstat(encode(os_path).constData(), &st) == 0 && S_ISLNK(st.st_mode))
    return make_info(os_path, false, 0, from_timespec(st.st_mtim), true);
  return get_info(ref);
}

void LocalClientMixin::refuse_links(const QString &os_path) const {
  // Only a link stops the caller. Any other code, such as that of a missing parent, is left to the
  // operation that follows.
  if (const int err = link_below_root(os_path); err == ELOOP)
    throw os_error("Not synchronized, a symbolic link leads to", os_path, err);
}

// Builds the description from data the caller has already read. It may change the disk: where the
// client normalizes names, an item whose name is not in composed form is renamed on the way.
FileInfo LocalClientMixin::make_info(const QString &given_path, bool folderish, qint64 size,
                                     const QDateTime &mtime, bool size_known) const {
  QString os_path = given_path;
  const QString name = os_path.mid(os_path.lastIndexOf('/') + 1);
  if (normalizes_names() && !is_ascii(name)) {
    const QString normal = name.normalized(QString::NormalizationForm_C);
    if (normal != name) {
      // Only the last component is replaced; the folders above keep their spelling.
      const QString target = os_path.left(os_path.lastIndexOf('/')) + "/" + normal;
      qCInfo(lc).noquote() << QString("Forcing normalization of %1 to %2").arg(os_path, target);
      try {
        // When another item already has the composed name the rename throws, and the description
        // is built on the old path.
        const_cast<LocalClientMixin *>(this)->rename_noreplace(os_path, target);
        os_path = target;
      } catch (const std::exception &error) {
        qCWarning(lc).noquote() << QString("Cannot normalize %1: %2").arg(os_path, error.what());
      }
    }
  }
  FileInfo info;
  // The description gives the composed form even if the disk kept another one. Reading the id
  // below needs `os_path`, the name that really exists.
  info.filepath = nfc(os_path);
  // The root has an empty reference; for the root "/r", the item "/r/a/b" gets "a/b", the extra 1
  // skipping the slash.
  info.path = os_path == root_.folder() ? QString() : nfc(os_path.mid(root_.folder().size() + 1));
  info.name = info.filepath.mid(info.filepath.lastIndexOf('/') + 1);
  info.folderish = folderish;
  info.size = folderish ? 0 : size;
  info.last_modification_time = mtime;
  info.remote_ref = read_path_remote_id(*attributes_, os_path, REMOTE_ID_NAME);
  info.digest_algorithm = default_digest_algorithm();
  info.digest_callback = digest_callback_;
  // A size of 0 may mean that the caller did not know it; only then is the disk asked.
  if (!folderish && size == 0 && !size_known)
    info.size = QFileInfo(os_path).size();
  return info;
}

// With `check`, an item that is missing, unsupported or reached through a link raises NotFound;
// without it the same cases raise OSError with the code. Other errors, such as a refused access,
// raise OSError either way.
FileInfo LocalClientMixin::get_info(const QString &ref, bool check) const {
  const QString os_path = abspath(ref);
  const bool is_root = os_path == root_.folder();
  struct stat st;
  // The root is the folder the user chose, wherever it is; anything below it is read as it is,
  // never through a symbolic link.
  int err = 0;
  if ((is_root ? ::stat(encode(os_path).constData(), &st) : ::lstat(encode(os_path).constData(), &st)) != 0)
    err = errno;
  else if (!is_root)
    err = link_below_root(os_path);
  if (!err && *unsupported_kind(st.st_mode)) {
    qCInfo(lc).noquote() << QString("Ignoring %1 %2: only files and folders are synchronized")
                                .arg(unsupported_kind(st.st_mode), os_path);
    // Callers then handle a link, a pipe or a device as they handle an item that is not there.
    err = ENOENT;
  }
  if (err) {
    if (check && (err == ENOENT || err == ENOTDIR || err == ELOOP))
      throw NotFound(
          QString("Could not find doc into %1: ref=%2, os_path=%3").arg(root_.folder(), ref, os_path));
    throw os_error("Cannot read", os_path, err);
  }
  return make_info(os_path, S_ISDIR(st.st_mode), st.st_size, from_timespec(st.st_mtim), true);
}

// Only absence becomes an empty result; an item that exists but cannot be read still raises.
std::optional<FileInfo> LocalClientMixin::try_get_info(const QString &ref) const {
  try {
    return get_info(ref);
  } catch (const NotFound &) {
    return std::nullopt;
  }
}

// A folder that cannot be opened gives a warning and an empty list, not an exception.
std::vector<FileInfo> LocalClientMixin::get_children_info(const QString &ref) const {
  const QString os_path = abspath(ref);
  std::vector<FileInfo> result;
  const int fd = ::open(encode(os_path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    qCWarning(lc).noquote() << QString("Cannot list %1: %2").arg(os_path, strerror(errno));
    return result;
  }
  // The listing is complete before the first description is built, because building one may rename
  // an item of this same folder.
  const std::vector<FolderEntry> entries = list_folder(fd, ref);
  ::close(fd);
  result.reserve(entries.size());
  for (const FolderEntry &entry : entries)
    result.push_back(entry_info(ref, entry));
  // The system returns entries in no useful order; sorting makes the result repeatable.
  std::sort(result.begin(), result.end(),
            [](const FileInfo &a, const FileInfo &b) { return a.name < b.name; });
  return result;
}

namespace {

// Whether `raw` ends (or starts) with `lowered`, an ASCII lower-case text, ignoring ASCII case.
bool ascii_affix(const char *raw, size_t size, const QByteArray &lowered, bool at_end) {
  // Only the name is lowered, byte by byte. With "Report.TMP" and ".tmp" at the end, the last four
  // bytes are compared and "T" becomes "t", so they match.
  const size_t length = size_t(lowered.size());
  if (length > size)
    return false;
  const char *from = at_end ? raw + size - length : raw;
  for (size_t i = 0; i < length; ++i) {
    char c = from[i];
    if (c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
    if (c != lowered[int(i)])
      return false;
  }
  return true;
}

// The bytes of a name that `is_plain_name` accepts.
bool is_plain_bytes(const char *raw, size_t size) {
  // Must accept the same names as `is_plain_name`: listing relies on this test and
  // `name_is_ignored` on the other, and a difference would make them ignore different items.
  if (size == 0 || raw[size - 1] == ' ' || raw[size - 1] == '.')
    return false;
  for (size_t i = 0; i < size; ++i) {
    // Where char is signed, bytes from 0x80 up are negative; the cast makes the range test hold
    // for them.
    const auto u = static_cast<unsigned char>(raw[i]);
    if (u >= 0x80 || u < 0x20 || std::strchr("?*/\\\"<>:|", raw[i]))
      return false;
  }
  return true;
}

} // namespace

// The ignore rules of one listing. Plain ASCII names are compared on their bytes without
// building their safe lowered form: only the rules that such a name can match are kept for them.
struct LocalClientMixin::NameRules {
  QStringList prefixes, suffixes;
  std::vector<QByteArray> plain_prefixes, plain_suffixes;

  NameRules(QStringList given_prefixes, QStringList given_suffixes)
      : prefixes(std::move(given_prefixes)), suffixes(std::move(given_suffixes)) {
    // The other rules can be left out: a plain name is compared in lower-case ASCII, which no rule
    // with a capital or a non-ASCII character can match.
    for (const QString &prefix : std::as_const(prefixes))
      if (is_ascii(prefix) && prefix == prefix.toLower())
        plain_prefixes.push_back(prefix.toLatin1());
    for (const QString &suffix : std::as_const(suffixes))
      if (is_ascii(suffix) && suffix == suffix.toLower())
        plain_suffixes.push_back(suffix.toLatin1());
  }

  // `plain`: the name's bytes pass `is_plain_bytes`.
  bool ignored(const char *raw, size_t size, bool plain, const QString &name) const {
    // Such a name may change when made safe, so it takes the full comparison with the complete
    // lists.
    if (!plain)
      return name_is_ignored(name, prefixes, suffixes);
    for (const QByteArray &suffix : plain_suffixes)
      if (ascii_affix(raw, size, suffix, true))
        return true;
    for (const QByteArray &prefix : plain_prefixes)
      if (ascii_affix(raw, size, prefix, false))
        return true;
    return false;
  }
};

// Answers the entries that may be synchronized, in the order the system gives them, without
// reading their ids. With `folder_checked` the caller vouches that the folder is not ignored.
// `dir_fd` stays open and remains the caller's.
std::vector<FolderEntry> LocalClientMixin::list_folder(int dir_fd, const QString &ref,
                                                       bool folder_checked) const {
  std::vector<FolderEntry> result;
  // `closedir` closes the descriptor it works on, so it gets a duplicate.
  const int own = ::dup(dir_fd);
  DIR *dir = own < 0 ? nullptr : fdopendir(own);
  if (!dir) {
    if (own >= 0)
      ::close(own);
    qCWarning(lc).noquote() << QString("Cannot list %1: %2").arg(ref, strerror(errno));
    return result;
  }
  // A duplicate shares its reading position with the original; without this, a descriptor already
  // read to its end would list nothing.
  rewinddir(dir);
  const QString folder_ref = LocalRef(ref).text();
  // What lies inside an ignored folder is ignored: the folder chain is checked once for all children.
  const bool inside_ignored =
      !folder_checked && !folder_ref.isEmpty() && is_ignored(parent_ref(folder_ref), ref_name(folder_ref));
  const QString os_path = abspath(ref);
  // The rules are prepared once for the listing, not for each name.
  const NameRules rules(Options::ignored_prefixes(), Options::ignored_suffixes());
  // Only a folder above or inside the application's temporary folder can hold temporary files.
  const QString tmp_dir = QDir::cleanPath(Options::home() + "/tmp");
  // With the temporary folder "/h/tmp", listing "/h", "/h/tmp" or "/h/tmp/x" needs the check for
  // each entry, while "/h/docs" does not.
  const bool may_hold_temp =
      tmp_dir.startsWith(os_path + "/") || os_path == tmp_dir || os_path.startsWith(tmp_dir + "/");
  const bool renames = normalizes_names();
  const bool hides = has_hidden_attribute();
  while (dirent *raw = readdir(dir)) {
    if (strcmp(raw->d_name, ".") == 0 || strcmp(raw->d_name, "..") == 0)
      continue;
    FolderEntry entry;
    const size_t size = std::strlen(raw->d_name);
    const bool plain = is_plain_bytes(raw->d_name, size);
    // For ASCII bytes Latin-1 gives the same text as the file system's encoding, at less cost.
    entry.name = plain ? QString::fromLatin1(raw->d_name, int(size)) : QFile::decodeName(raw->d_name);
    // The name is judged before the item is examined, so an ignored entry costs no further system
    // call.
    if (inside_ignored || rules.ignored(raw->d_name, size, plain, entry.name)) {
      qCDebug(lc).noquote() << QString("Ignoring banned file %1 in %2").arg(entry.name, os_path);
      continue;
    }
    // No answer does not drop the entry: whether it still exists is found out just below.
    if (auto hidden = hides ? is_hidden_or_system(os_path + "/" + entry.name) : std::optional<bool>(false);
        hidden && *hidden) {
      qCDebug(lc).noquote() << QString("Ignoring banned file %1 in %2").arg(entry.name, os_path);
      continue;
    }
    if (may_hold_temp && is_temp_file(os_path + "/" + entry.name)) {
      qCDebug(lc).noquote() << QString("Ignoring banned file %1 in %2").arg(entry.name, os_path);
      continue;
    }
    struct stat st;
    // The raw bytes are used with the folder's descriptor, so this also reaches an item whose name
    // cannot be decoded.
    if (fstatat(dir_fd, raw->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      qCDebug(lc).noquote()
          << "The child file has been deleted in the mean time or while reading some of its attributes";
      continue;
    }
    // A link is never followed (its target may be anywhere, even above the root), and a pipe, a
    // socket or a device has no content to send: only files and folders are synchronized.
    if (const char *kind = unsupported_kind(st.st_mode); *kind) {
      qCInfo(lc).noquote() << QString("Ignoring %1 %2: only files and folders are synchronized")
                                  .arg(kind, os_path + "/" + entry.name);
      continue;
    }
    // False exactly when `make_info` would try to rename the item. The cheap tests come first, so
    // normalization runs only for names that may need it.
    entry.normal = !renames || plain || is_ascii(entry.name) ||
                   entry.name == entry.name.normalized(QString::NormalizationForm_C);
    entry.folderish = S_ISDIR(st.st_mode);
    // The decoded name is encoded again: if the bytes differ, the text no longer leads to the item
    // on disk.
    entry.undecodable = !plain && QFile::encodeName(entry.name) != QByteArray(raw->d_name, int(size));
    // The exact bytes still name the folder when the text does not.
    if (entry.folderish)
      entry.os_name = QByteArray(raw->d_name, int(size));
    entry.size = entry.folderish ? 0 : st.st_size;
    // The time stays in raw numbers here; `entry_info` makes a date of it when a description is
    // wanted.
    entry.mtime_sec = st.st_mtim.tv_sec;
    entry.mtime_nsec = st.st_mtim.tv_nsec;
    result.push_back(std::move(entry));
  }
  closedir(dir);
  return result;
}

// The size is passed as known, so an empty file is not examined a second time.
FileInfo LocalClientMixin::entry_info(const QString &ref, const FolderEntry &entry) const {
  const timespec mtime{time_t(entry.mtime_sec), long(entry.mtime_nsec)};
  return make_info(abspath(ref) + "/" + entry.name, entry.folderish, entry.size, from_timespec(mtime), true);
}

bool LocalClientMixin::name_is_ignored(const QString &name) const {
  return name_is_ignored(name, Options::ignored_prefixes(), Options::ignored_suffixes());
}

// The rules are compared as they are given, one match being enough. A name that is not plain is
// compared in its safe form, since that is the form `checked_name` gives to new items.
bool LocalClientMixin::name_is_ignored(const QString &name, const QStringList &prefixes,
                                       const QStringList &suffixes) {
  // A plain ASCII name is its own safe form: no need to go through the conversion.
  const QString lowered = is_plain_name(name) ? name.toLower() : utils::safe_filename(name.toLower());
  for (const QString &suffix : suffixes)
    if (lowered.endsWith(suffix))
      return true;
  for (const QString &prefix : prefixes)
    if (lowered.startsWith(prefix))
      return true;
  return false;
}

// Answers no value when `is_hidden_or_system` has none, which is not the same as false:
// `is_ignored` stops there.
std::optional<bool> LocalClientMixin::hidden_check(const QString &parent, const QString &name) const {
  QString path;
  try {
    path = abspath(join_ref(parent, name));
  } catch (const ValueError &) {
    return false; // not an item of this folder: only its name counts
  }
  return is_hidden_or_system(path);
}

// Walks from the item up to the top and stops at the first ignored level. For "c" in "/a/b" it
// tests "c", then "b" in "/a", then "a" at the top, so an item inside an ignored folder is ignored
// as well.
bool LocalClientMixin::is_ignored(const QString &parent, const QString &name) const {
  QString folder = parent;
  QString current = name;
  for (;;) {
    if (name_is_ignored(current))
      return true;
    const auto hidden = hidden_check(folder, current);
    // Without an answer the item is not ignored, and the folders above are not tested.
    if (!hidden)
      return false;
    if (*hidden)
      return true;
    if (folder.isEmpty() || folder == "/")
      return false;
    // The name must be taken before `folder` is replaced by its own parent.
    current = ref_name(folder);
    folder = parent_ref(folder);
  }
}

std::optional<bool> LocalClientMixin::is_hidden_or_system(const QString &) const {
  return false;
}

bool LocalClientMixin::is_temp_file(const QString &path) {
  const QString tmp = QDir::cleanPath(Options::home() + "/tmp");
  const QString cleaned = QDir::cleanPath(path);
  // The added slash keeps a neighbour such as "/h/tmp2" from counting as part of "/h/tmp".
  return cleaned == tmp || cleaned.startsWith(tmp + "/");
}

bool LocalClientMixin::is_case_sensitive() {
  // A negative value means that nothing has been tested yet; afterwards the answer is kept as 0 or
  // 1.
  const int known = case_sensitive_.load();
  if (known >= 0)
    return known == 1;
  bool sensitive = false;
  // The test is made in the system's temporary folder, and its answer is used for the root too.
  QTemporaryDir probe(QDir::tempPath() + "/.caseTest_XXXXXX");
  if (probe.isValid()) {
    const QFileInfo info(probe.path());
    // The folder's name contains lower-case letters, so its upper-case form exists only where case
    // makes no difference.
    sensitive = !QFileInfo::exists(info.absolutePath() + "/" + info.fileName().toUpper());
  } else {
    qCWarning(lc).noquote() << "Cannot check for case sensitivity";
  }
  // A probe that could not be created is remembered too, as not sensitive.
  case_sensitive_ = sensitive ? 1 : 0;
  return sensitive;
}

bool LocalClientMixin::is_equal_digests(const QString &local_digest, const QString &remote_digest,
                                        const QString &ref, const QString &remote_digest_algorithm) const {
  // Equal texts need no file access; two empty digests count as equal.
  if (local_digest == remote_digest)
    return true;
  QString algorithm = remote_digest_algorithm;
  // Without a given algorithm it is deduced from the remote digest. An empty one cannot match, and
  // one of an unknown form raises instead of passing for a difference.
  if (algorithm.isEmpty()) {
    if (remote_digest.isEmpty())
      return false;
    const auto recognised = orvane::get_digest_algorithm(remote_digest);
    if (!recognised)
      throw UnknownDigest(remote_digest);
    algorithm = *recognised;
  }
  // The two digests may come from different algorithms: a local MD5 and a remote SHA-256 differ as
  // text for the same content. The local file's digest is therefore taken with the remote
  // algorithm. A file that is gone is not equal.
  const auto file = try_get_info(ref);
  if (!file)
    return false;
  return file->get_digest(algorithm) == remote_digest;
}

// A missing attribute and an empty one both give an empty string.
QString LocalClientMixin::read_path_remote_id(const AttributeStore &store, const QString &path,
                                              const QString &name) {
  const auto raw = store.read(path, name);
  const QString value = raw ? decode_value(*raw) : QString();
  qCDebug(lc).noquote() << QString("Getting xattr %1 from %2: %3").arg(name, path, value);
  return value;
}

void LocalClientMixin::write_path_remote_id(AttributeStore &store, const QString &path, const QString &value,
                                            const QString &name) {
  qCDebug(lc).noquote() << QString("Setting xattr %1 with value %2 on %3").arg(name, value, path);
  const QByteArray p = encode(path);
  struct stat before;
  // Taken before the write, because the times are put back from it at the end.
  if (::lstat(p.constData(), &before) != 0)
    return; // the item vanished
  if (S_ISLNK(before.st_mode))
    throw os_error("Not synchronized, a symbolic link", path, ELOOP);
  // A read-only item refuses attributes; the lock lifted here is put back when the function ends,
  // also by an exception.
  utils::PathRelock relock(path, utils::unlock_path(path, false));
  try {
    // Written in the same form that `decode_value` returns, so a value read back compares equal to
    // a composed one.
    store.write(path, name, nfc(value).toUtf8());
  } catch (const OSError &error) {
    // The item may vanish after the first check; this is treated as it is there.
    if (error.error_code() == ENOENT)
      return;
    throw;
  }
  // Both times go back to what they were, so that storing an id does not pass for a change of the
  // content.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  utimensat(AT_FDCWD, p.constData(), times, AT_SYMLINK_NOFOLLOW);
}

void LocalClientMixin::erase_path_remote_id(AttributeStore &store, const QString &path, const QString &name,
                                            bool cleanup) {
  qCDebug(lc).noquote() << QString("Removing xattr %1 from %2").arg(name, path);
  if (!QFileInfo::exists(path) || QFileInfo(path).isSymLink())
    return; // a link's target is not ours to change
  utils::PathRelock relock(path, utils::unlock_path(path, false));
  // The relock is dismissed, so the item keeps the write access it has just been given.
  if (cleanup)
    relock.dismiss();
  store.remove(path, name);
}

QString LocalClientMixin::get_remote_id(const QString &ref, const QString &name) const {
  return read_path_remote_id(*attributes_, abspath(ref), name);
}

// The two checks complete each other: `refuse_links` covers the folders above the item, and
// `write_path_remote_id` the item itself.
void LocalClientMixin::set_remote_id(const QString &ref, const QString &value, const QString &name) {
  const QString os_path = abspath(ref);
  refuse_links(os_path);
  write_path_remote_id(*attributes_, os_path, value, name);
}

void LocalClientMixin::remove_remote_id(const QString &ref, const QString &name, bool cleanup) {
  const QString os_path = abspath(ref);
  refuse_links(os_path);
  erase_path_remote_id(*attributes_, os_path, name, cleanup);
}

QString LocalClientMixin::get_path_remote_id(const QString &path, const QString &name) const {
  return read_path_remote_id(*attributes_, path, name);
}

void LocalClientMixin::set_path_remote_id(const QString &path, const QString &value, const QString &name) {
  write_path_remote_id(*attributes_, path, value, name);
}

// The root id is an attribute of its own on the root folder, apart from the server id that the
// root may carry under REMOTE_ID_NAME.
QString LocalClientMixin::get_root_id() const {
  return get_remote_id(QString(), ROOT_ID_NAME);
}
void LocalClientMixin::set_root_id(const QString &value) {
  set_remote_id(QString(), value, ROOT_ID_NAME);
}
void LocalClientMixin::remove_root_id(bool cleanup) {
  remove_remote_id(QString(), ROOT_ID_NAME, cleanup);
}

// Removes the ids from the root and everything below. The root id goes first, with `cleanup`, so
// that the root is writable for the rest; the root's own server id goes last. A step that fails is
// logged and the next one still runs.
void LocalClientMixin::clean_xattr_root() {
  try {
    remove_root_id(true);
  } catch (const std::exception &error) {
    qCDebug(lc).noquote() << QString("Cannot remove the root id: %1").arg(error.what());
  }
  clean_below(QString(), 0);
  try {
    remove_remote_id(QString(), REMOTE_ID_NAME, true);
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << QString("Cannot clean %1: %2").arg(root_.folder(), error.what());
  }
}

void LocalClientMixin::clean_below(const QString &ref, int depth) {
  const QString os_path = abspath(ref);
  // Hidden and system entries are asked for, since they may carry ids too.
  const QStringList names = QDir(os_path).entryList(
      QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
  for (const QString &name : names) {
    const QString child = join_ref(ref, name);
    const QFileInfo info(os_path + "/" + name);
    if (info.isSymLink())
      continue; // its target is not ours to change
    try {
      // The content comes before the folder itself. An exception concerns one item: it is logged,
      // and the loop goes on with the next name.
      if (info.isDir())
        clean_below(child, depth + 1);
      // Only the direct children of the root, at depth 0, are left unlocked; deeper items get
      // their protection back.
      remove_remote_id(child, REMOTE_ID_NAME, depth == 0);
    } catch (const std::exception &error) {
      qCWarning(lc).noquote() << QString("Cannot clean %1: %2").arg(info.filePath(), error.what());
    }
  }
}

void LocalClientMixin::set_readonly(const QString &ref) {
  utils::set_path_readonly(abspath(ref));
}

void LocalClientMixin::unset_readonly(const QString &ref) {
  const QString path = abspath(ref);
  if (QFileInfo::exists(path))
    utils::unset_path_readonly(path);
}

// The answer is the mask that `lock_ref` takes to restore the protection. With `is_abs`, `ref` is
// already a path and is used as it stands.
int LocalClientMixin::unlock_ref(const QString &ref, bool unlock_parent, bool is_abs) {
  return utils::unlock_path(is_abs ? ref : abspath(ref), unlock_parent);
}

void LocalClientMixin::lock_ref(const QString &ref, int mask, bool is_abs) {
  utils::lock_path(is_abs ? ref : abspath(ref), mask);
}

// Answers the name as it is written to disk, which may differ from the one given; callers must
// build the reference from the answer.
QString LocalClientMixin::checked_name(const QString &name) const {
  if (name.isEmpty() || name == "." || name == ".." || name.contains(QChar(0)))
    throw ValueError(QString("Invalid file name '%1'").arg(name));
  // The conversion may leave nothing or only dots, so the result is tested again. A slash left in
  // it would put the item in another folder.
  const QString safe = utils::safe_filename(name);
  if (safe.isEmpty() || safe == "." || safe == ".." || safe.contains('/') || safe.contains(QChar(0)))
    throw ValueError(QString("Invalid file name '%1'").arg(name));
  return safe;
}

QString LocalClientMixin::make_folder(const QString &parent, const QString &name) {
  const QString safe = checked_name(name);
  const QString ref = join_ref(parent, safe);
  const QString os_path = abspath(ref);
  refuse_links(os_path);
  // QFileInfo::exists follows links and is false for a broken one; the second test makes that
  // count as taken too.
  if (QFileInfo::exists(os_path) || QFileInfo(os_path).isSymLink())
    throw DuplicationDisabledError();
  const QString parent_path = abspath(parent);
  // Creating an entry needs write access to the parent, not to the new folder.
  utils::PathRelock relock(parent_path, utils::unlock_path(parent_path, false));
  // `mkpath` also creates missing parents, and it succeeds on a folder that exists; the duplicate
  // test above is what reports that case.
  if (!QDir().mkpath(os_path))
    throw OSError(QString("Cannot create the folder '%1'").arg(os_path), errno);
  return ref;
}

// Creates nothing: it only works out and checks where the file goes, and the caller writes it.
NewFile LocalClientMixin::get_new_file(const QString &parent, const QString &name) {
  const QString safe = checked_name(name);
  const QString ref = join_ref(parent, safe);
  const QString os_path = abspath(ref);
  refuse_links(os_path);
  if (QFileInfo::exists(os_path) || QFileInfo(os_path).isSymLink())
    throw DuplicationDisabledError();
  return {ref, os_path, safe};
}

void LocalClientMixin::rename_noreplace(const QString &src, const QString &dst) {
  const QByteArray from = encode(src);
  const QByteArray to = encode(dst);
#if defined(Q_OS_LINUX)
  // Testing the target and renaming are one step here, so an item that appears at the last moment
  // is not overwritten.
  if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
    return;
  if (errno == EEXIST)
    throw DuplicationDisabledError();
  // EINVAL comes from a file system that does not know the flag and ENOSYS from a kernel without
  // the call; both go on to the plain rename below.
  if (errno != EINVAL && errno != ENOSYS)
    throw os_error(QString("Cannot rename to '%1'").arg(dst), src, errno);
#elif defined(Q_OS_MACOS)
  if (::renamex_np(from.constData(), to.constData(), RENAME_EXCL) == 0)
    return;
  if (errno == EEXIST)
    throw DuplicationDisabledError();
  if (errno != ENOTSUP)
    throw os_error(QString("Cannot rename to '%1'").arg(dst), src, errno);
#endif
  // File systems without an atomic no-replace rename.
  struct stat st;
  // A plain rename replaces an existing file silently, hence the test. `lstat` makes a broken link
  // count as taken.
  if (::lstat(to.constData(), &st) == 0)
    throw DuplicationDisabledError();
  if (::rename(from.constData(), to.constData()) != 0)
    throw os_error(QString("Cannot rename to '%1'").arg(dst), src, errno);
}

// The new name goes through `checked_name`, so the item may get another name than the one asked
// for; the answer describes what is on disk. Renaming to the same name touches nothing but the
// protection and attributes.
FileInfo LocalClientMixin::rename(const QString &ref, const QString &new_name) {
  const QString safe = checked_name(new_name);
  const QString os_path = abspath(ref);
  const QString old_name = ref_name(ref);
  const QString new_ref = join_ref(parent_ref(ref), safe);
  const QString new_path = abspath(new_ref);
  refuse_links(os_path);
  // A rename changes the parent folder as well, so both are unlocked.
  utils::PathRelock relock(os_path, utils::unlock_path(os_path, true));

  // From "Photo" to "photo" on such a system the target already exists, being the item itself, and
  // a direct rename would be refused as a duplicate.
  if (old_name != safe && old_name.compare(safe, Qt::CaseInsensitive) == 0 && !is_case_sensitive()) {
    // A case-only rename on a case-insensitive system goes through a name of its own.
    const QString folder = download_dir_.isEmpty() ? QFileInfo(os_path).absolutePath() : download_dir_;
    QDir().mkpath(folder);
    const QString temporary = folder + "/" + QUuid::createUuid().toString(QUuid::WithoutBraces);
    rename_noreplace(os_path, temporary);
    try {
      rename_noreplace(temporary, new_path);
    } catch (...) {
      // The item must not stay under the temporary name: it gets its old one back before the error
      // goes on.
      rename_noreplace(temporary, os_path);
      throw;
    }
  } else if (safe != old_name) {
    // The quick test avoids a needless attempt; `rename_noreplace` repeats it at the moment of the
    // rename.
    if (QFileInfo::exists(new_path) || QFileInfo(new_path).isSymLink())
      throw DuplicationDisabledError();
    rename_noreplace(os_path, new_path);
  }
  // Without this the relock would look for the item at its old path.
  relock.moved_to(new_path);
  set_file_attribute(new_path);
  return moved_info(new_ref);
}

FileInfo LocalClientMixin::move(const QString &ref, const QString &new_parent, const QString &name) {
  const QString rel = LocalRef(ref).text();
  if (rel.isEmpty())
    throw ValueError("Cannot move the toplevel folder.");
  // A name that is kept is used as it is on disk; only a new one is checked and converted.
  const QString target_name = name.isEmpty() ? ref_name(rel) : checked_name(name);
  const QString new_ref = join_ref(new_parent, target_name);
  const QString src = abspath(rel);
  const QString dst = abspath(new_ref);
  // A move to the same place must end here, or the item would be found in its own way and reported
  // as a duplicate.
  if (dst == src)
    return moved_info(rel);
  refuse_links(src);
  refuse_links(dst);
  if (QFileInfo::exists(dst) || QFileInfo(dst).isSymLink())
    throw DuplicationDisabledError();

  // Protected again when the move ends: the new parent, the item (where it is then), its old parent.
  const int mask = utils::unlock_path(src, true);
  // The mask speaks of the item and its parent, but after the move the item has another parent.
  // The parent's bit is therefore turned into a lock on the old parent's own path.
  const utils::PathRelock relock_old_parent(
      QFileInfo(src).absolutePath(), (mask & utils::LOCK_PARENT) ? utils::LOCK_PATH : utils::LOCK_NONE);
  utils::PathRelock relock_item(src, mask & utils::LOCK_PATH);
  const QString new_parent_path = abspath(new_parent);
  // For the new parent only its own lock matters, so only that bit is kept.
  const utils::PathRelock relock_new_parent(new_parent_path,
                                            utils::unlock_path(new_parent_path, false) & utils::LOCK_PATH);
  rename_noreplace(src, dst);
  relock_item.moved_to(dst);
  return moved_info(new_ref);
}

void LocalClientMixin::trash(const QString &path) {
#ifdef Q_OS_LINUX
  // The trash lives in the user's data folder, which a fresh home may not have yet.
  const QString data_home = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (!data_home.isEmpty())
    QDir().mkpath(data_home);
#endif
  QFile file(path);
  if (!file.moveToTrash())
    throw TrashNotPossible(QString("Cannot move '%1' to the trash: %2").arg(path, file.errorString()));
  // Without a trash folder the move may still "succeed" to a relative place below the working
  // folder: the item is put back and the trash counted as impossible.
  if (QFileInfo(file.fileName()).isRelative()) {
    const QString misplaced = QFileInfo(file.fileName()).absoluteFilePath();
    if (!QFile::rename(misplaced, path))
      qCWarning(lc).noquote() << QString("Cannot put %1 back from %2").arg(path, misplaced);
    throw TrashNotPossible(QString("Cannot move '%1' to the trash: no trash folder").arg(path));
  }
}

// Tries the trash first and deletes for good when that is impossible. An item that is already gone
// is no error.
void LocalClientMixin::delete_item(const QString &ref) {
  const QString os_path = abspath(ref);
  refuse_links(os_path);
  struct stat st;
  if (::lstat(encode(os_path).constData(), &st) != 0)
    return;
  qCDebug(lc).noquote() << QString("Trashing %1").arg(os_path);
  const int mask = utils::unlock_path(os_path, true);
  const QString parent = QFileInfo(os_path).absolutePath();
  // Only the parent is protected again; the item is leaving, so its own bit is dropped.
  const utils::PathRelock relock_parent(parent,
                                        (mask & utils::LOCK_PARENT) ? utils::LOCK_PATH : utils::LOCK_NONE);
  try {
    // Two levels are needed: an exception thrown inside a handler is not caught by its neighbours,
    // so only the outer try can turn a failure of `delete_final` into a TrashError.
    try {
      trash(os_path);
    } catch (const TrashNotPossible &) {
      qCInfo(lc).noquote() << QString("Trash not possible, deleting permanently %1").arg(os_path);
      delete_final(ref);
    }
  } catch (const OSError &error) {
    qCWarning(lc).noquote() << QString("Cannot delete %1").arg(os_path);
    throw TrashError(error.message(), error.error_code());
  }
}

void LocalClientMixin::delete_final(const QString &ref) {
  qCDebug(lc).noquote() << QString("Permanently deleting %1").arg(ref);
  const QString os_path = abspath(ref);
  refuse_links(os_path);
  const bool is_root = os_path == abspath(QString());
  const QString parent = QFileInfo(os_path).absolutePath();
  // The root's parent lies outside the tree and its protection is left alone.
  utils::PathRelock relock(parent, is_root ? 0 : utils::unlock_path(parent, false));
  struct stat st;
  if (::lstat(encode(os_path).constData(), &st) != 0) {
    if (errno == ENOENT)
      return;
    throw os_error("Cannot delete", os_path, errno);
  }
  // Changing the rights of a link would reach its target.
  if (!S_ISLNK(st.st_mode))
    utils::unset_path_readonly(os_path);
  int first_error = 0;
  QString first_path;
  const QByteArray name = encode(QFileInfo(os_path).fileName());
  const int parent_fd = ::open(encode(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0)
    throw os_error("Cannot open", parent, errno);
  // Everything that can be removed is removed before the first error, with its own path, is raised
  // below.
  remove_tree_at(parent_fd, name.constData(), os_path, first_error, first_path);
  ::close(parent_fd);
  if (first_error)
    throw os_error("Cannot delete", first_path, first_error);
}

// Follows links, unlike `get_info`: a link to an existing item exists here, and a broken one does
// not.
bool LocalClientMixin::exists(const QString &ref) const {
  struct stat st;
  const QString os_path = abspath(ref);
  if (::stat(encode(os_path).constData(), &st) == 0)
    return true;
  // These codes are ordinary answers for an absent item; others are logged, and the answer is
  // still false.
  if (errno != ENOENT && errno != ENOTDIR && errno != EIO)
    qCWarning(lc).noquote() << QString("Unhandled error on %1: %2").arg(os_path, strerror(errno));
  return false;
}

namespace {
// A date "yyyy-MM-dd HH:mm:ss" in local time; invalid for any other text. Read by hand: the
// generic format parser converts several candidate dates to local time on its way, each under
// the process-wide time-zone lock, and every downloaded file has its date set.
QDateTime local_date_of(const QString &text) {
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':')
    return QDateTime();
  // `ok` only ever goes from true to false, so the order in which the parts are read does not
  // matter. A part such as "07" gives 0, then 0 * 10 + 7 = 7.
  const auto number = [&text](int from, int length, bool &ok) {
    int value = 0;
    for (int i = from; i < from + length; ++i) {
      const char16_t c = text[i].unicode();
      if (c < '0' || c > '9')
        ok = false;
      value = value * 10 + (c - '0');
    }
    return value;
  };
  bool ok = true;
  const QDate date(number(0, 4, ok), number(5, 2, ok), number(8, 2, ok));
  const QTime time(number(11, 2, ok), number(14, 2, ok), number(17, 2, ok));
  // Digits alone are not enough: a month of 13 or an hour of 24 passes the reading and is refused
  // here.
  if (!ok || !date.isValid() || !time.isValid())
    return QDateTime();
  return QDateTime(date, time, Qt::LocalTime);
}
} // namespace

// An empty text leaves that date alone. The modification date is applied first, so it is already
// set if `ctime` turns out to be invalid.
void LocalClientMixin::change_file_date(const QString &path, const QString &mtime, const QString &ctime) {
  qCDebug(lc).noquote() << QString("Setting file dates for %1 (ctime=%2, mtime=%3)").arg(path, ctime, mtime);
  refuse_links(path);
  if (!mtime.isEmpty()) {
    const QDateTime date = local_date_of(mtime);
    if (!date.isValid())
      throw ValueError(QString("Invalid date '%1'").arg(mtime));
    const qint64 seconds = date.toSecsSinceEpoch();
    // The access time gets the same value, in whole seconds.
    const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    if (utimensat(AT_FDCWD, encode(path).constData(), times, 0) != 0)
      throw os_error("Cannot change the dates of", path, errno);
  }
  if (!ctime.isEmpty()) {
    const QDateTime date = local_date_of(ctime);
    if (!date.isValid())
      throw ValueError(QString("Invalid date '%1'").arg(ctime));
    change_created_time(path, date);
  }
}

// From here on, the defaults for platforms without the feature: setting does nothing, and a folder
// icon is reported as absent.
void LocalClientMixin::change_created_time(const QString &, const QDateTime &) {}
void LocalClientMixin::set_file_attribute(const QString &) {}
bool LocalClientMixin::has_folder_icon(const QString &) {
  return false;
}
void LocalClientMixin::set_folder_icon(const QString &, const QString &) {}

} // namespace ovtessal
