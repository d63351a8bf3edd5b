// The local client: the engine's and Direct Edit's only way to the files below one base folder.
//
// `LocalClientMixin` holds everything that does not depend on the platform: references and paths,
// `FileInfo`s, the ignore rules, digests, creation, renames and moves that never replace an existing
// item, trash and final deletion, dates, and the read-only handling around every change. Each
// platform's `LocalClient` supplies the attribute store (where server ids are kept), the no-replace
// rename, the trash and the folder icon.
#pragma once

#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/file_info.h"
#include "ovtessal/core/local_path.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace ovtessal {

// Where a platform keeps the named attributes of items.
class AttributeStore {
public:
  virtual ~AttributeStore() = default;
  // The raw value, or nothing when the item has no such attribute (or does not exist).
  virtual std::optional<QByteArray> read(const QString &path, const QString &name) const = 0;
  // Raises OSError on failure.
  virtual void write(const QString &path, const QString &name, const QByteArray &value) = 0;
  // Removes it; a missing item, a missing attribute and no attribute support are not errors.
  virtual void remove(const QString &path, const QString &name) = 0;
};

// A trash that could not take the item; the caller deletes permanently instead.
class TrashNotPossible : public OSError {
public:
  explicit TrashNotPossible(const QString &message) : OSError(message, EIO) {}
};

// An item that could be neither trashed nor deleted (typically held open by another application).
class TrashError : public OSError {
public:
  TrashError(const QString &message, int error_code) : OSError(message, error_code) {}
};

// One entry of a folder as a listing finds it, before its attributes are read.
struct FolderEntry {
  QByteArray os_name; // the name's bytes on disk (folders only)
  QString name;       // decoded
  bool normal = true; // the name is already in the form the client keeps (no renaming needed)
  bool folderish = false;
  // The name's bytes are no valid UTF-8: `name` holds replacement characters, and no path made
  // from it reaches the item. Such an item is kept unsynchronized.
  bool undecodable = false;
  qint64 size = 0;      // bytes, 0 for a folder
  qint64 mtime_sec = 0; // modification time, UTC
  qint64 mtime_nsec = 0;
};

struct NewFile {
  QString ref;
  QString os_path;
  QString name;
};

inline const QString REMOTE_ID_NAME = QStringLiteral("otessal");
inline const QString ROOT_ID_NAME = QStringLiteral("otessalroot");

class LocalClientMixin {
public:
  LocalClientMixin(const QString &base_folder, std::shared_ptr<AttributeStore> attributes,
                   DigestCallback digest_callback = {}, const QString &download_dir = QString());
  virtual ~LocalClientMixin();

  LocalClientMixin(const LocalClientMixin &) = delete;
  LocalClientMixin &operator=(const LocalClientMixin &) = delete;

  QString base_folder() const { return root_.folder(); }
  QString download_dir() const { return download_dir_; }
  void set_download_dir(const QString &folder) { download_dir_ = folder; }
  QString default_digest_algorithm() const { return QStringLiteral("md5"); }

  // References are relative to the base folder with "/" separators ("" is the base itself; a
  // leading "/" is accepted). Raises ValueError for a reference that leaves the base folder.
  QString abspath(const QString &ref) const;
  // The reference of an absolute path, or "" for a path outside the base folder.
  QString get_path(const QString &absolute) const;

  FileInfo get_info(const QString &ref, bool check = true) const;
  std::optional<FileInfo> try_get_info(const QString &ref) const;
  std::vector<FileInfo> get_children_info(const QString &ref) const;
  // The entries `get_children_info` answers for the folder `ref`, open as `dir_fd` (left open),
  // unsorted and without their attributes: one pass over the folder and one status read per
  // entry relative to it. `folder_checked`: the caller knows the folder lies in no ignored one.
  std::vector<FolderEntry> list_folder(int dir_fd, const QString &ref, bool folder_checked = false) const;
  // The info of an entry `list_folder` found in the folder `ref` (server id read, name normalised
  // on disk when it has to be).
  FileInfo entry_info(const QString &ref, const FolderEntry &entry) const;

  bool is_ignored(const QString &parent_ref, const QString &name) const;
  static bool is_temp_file(const QString &path);
  virtual bool is_case_sensitive();
  bool can_use_trash() const { return !is_unc_; }
  bool is_equal_digests(const QString &local_digest, const QString &remote_digest, const QString &ref,
                        const QString &remote_digest_algorithm = QString()) const;

  QString get_remote_id(const QString &ref, const QString &name = REMOTE_ID_NAME) const;
  void set_remote_id(const QString &ref, const QString &value, const QString &name = REMOTE_ID_NAME);
  void remove_remote_id(const QString &ref, const QString &name = REMOTE_ID_NAME, bool cleanup = false);
  QString get_path_remote_id(const QString &path, const QString &name = REMOTE_ID_NAME) const;
  void set_path_remote_id(const QString &path, const QString &value, const QString &name = REMOTE_ID_NAME);
  QString get_root_id() const;
  void set_root_id(const QString &value);
  void remove_root_id(bool cleanup = false);
  void clean_xattr_root();

  // Attribute access on an absolute path through a given store, for callers without an instance.
  static QString read_path_remote_id(const AttributeStore &store, const QString &path, const QString &name);
  static void write_path_remote_id(AttributeStore &store, const QString &path, const QString &value,
                                   const QString &name);
  static void erase_path_remote_id(AttributeStore &store, const QString &path, const QString &name,
                                   bool cleanup);

  void set_readonly(const QString &ref);
  void unset_readonly(const QString &ref);
  int unlock_ref(const QString &ref, bool unlock_parent = true, bool is_abs = false);
  void lock_ref(const QString &ref, int mask, bool is_abs = false);

  QString make_folder(const QString &parent, const QString &name);
  NewFile get_new_file(const QString &parent, const QString &name);
  FileInfo rename(const QString &ref, const QString &new_name);
  FileInfo move(const QString &ref, const QString &new_parent, const QString &name = QString());
  // Moves the item to the trash (falls back on a permanent deletion when there is no trash for it).
  void delete_item(const QString &ref);
  void delete_final(const QString &ref);
  bool exists(const QString &ref) const;

  // Dates as local-time texts "yyyy-MM-dd HH:mm:ss"; empty texts are left alone.
  void change_file_date(const QString &path, const QString &mtime, const QString &ctime = QString());
  virtual void change_created_time(const QString &path, const QDateTime &date);
  virtual void set_file_attribute(const QString &path);
  virtual bool has_folder_icon(const QString &ref);
  virtual void set_folder_icon(const QString &ref, const QString &icon);
  // Raises TrashNotPossible when the item cannot go to a trash, OSError for other failures.
  virtual void trash(const QString &path);

protected:
  // Renames without ever replacing: an existing target raises DuplicationDisabledError.
  virtual void rename_noreplace(const QString &src, const QString &dst);
  // Windows: whether the item is hidden or a system item; nothing when its attributes are unreadable.
  virtual std::optional<bool> is_hidden_or_system(const QString &path) const;
  // Whether names found in another Unicode form are renamed to NFC (everywhere but macOS).
  virtual bool normalizes_names() const { return true; }
  // Whether items can be hidden by an attribute (`is_hidden_or_system` answers something).
  virtual bool has_hidden_attribute() const { return false; }

  AttributeStore &attributes() const { return *attributes_; }
  // `size_known`: the size comes from the item's status (0 is then a real empty file).
  FileInfo make_info(const QString &os_path, bool folderish, qint64 size, const QDateTime &mtime,
                     bool size_known = false) const;
  QString checked_name(const QString &name) const;
  // 0 when every folder between the root and `os_path` is a real folder, else an error code
  // (ELOOP for a symbolic link among them).
  int link_below_root(const QString &os_path) const;
  // Raises OSError (ELOOP) when a symbolic link lies between the root and `os_path`: nothing is
  // ever changed through one.
  void refuse_links(const QString &os_path) const;
  // The info of an item just renamed or moved.
  FileInfo moved_info(const QString &ref) const;

private:
  struct NameRules;
  bool name_is_ignored(const QString &name) const;
  static bool name_is_ignored(const QString &name, const QStringList &prefixes, const QStringList &suffixes);
  std::optional<bool> hidden_check(const QString &parent_ref, const QString &name) const;
  void clean_below(const QString &ref, int depth);

  LocalRoot root_;
  std::shared_ptr<AttributeStore> attributes_;
  DigestCallback digest_callback_;
  QString download_dir_;
  bool is_unc_ = false;
  std::atomic<int> case_sensitive_{-1};
};

} // namespace ovtessal
