// The forms a path below a local root takes, each produced in one place:
//   - the reference: relative to the root, "/" separators, no leading "/", "" for the root;
//   - the stored form: what the database keeps, with a leading "/" ("/" for the root);
//   - the absolute path: the root joined with the reference, never outside the root.
#pragma once

#include <QString>

namespace ovtessal {

// A reference relative to a local root. Built from a reference, its stored form or "." (the
// root): the leading "/" characters go.
class LocalRef {
public:
  LocalRef() = default;
  explicit LocalRef(const QString &text);

  const QString &text() const { return text_; }
  bool is_root() const { return text_.isEmpty(); }
  // The stored form of this reference.
  QString stored() const;

private:
  QString text_;
};

// Reference helpers: "a/b" + "c" -> "a/b/c" (a parent "" or "/" is the root); the parent of "a/b"
// is "a", of "a" is ""; the name of "a/b" is "b".
QString join_ref(const QString &parent, const QString &name);
QString parent_ref(const QString &ref);
QString ref_name(const QString &ref);

// The stored form of a path: "\" becomes "/", "" and "." become "/", and a leading "/" is added
// unless the path has one or starts with a drive ("C:/").
QString stored_path(const QString &path);

// A local root folder: the folder as given, made absolute with its symbolic links resolved (the
// part that does not exist kept as given, cleaned of "." and "..").
class LocalRoot {
public:
  LocalRoot() = default;
  explicit LocalRoot(const QString &folder);

  const QString &folder() const { return folder_; }
  // The absolute path of a reference (any form `LocalRef` takes). Raises ValueError for a
  // reference that leaves the root.
  QString absolute(const QString &ref) const;
  // The reference of an absolute path (its links resolved); "" for the root itself and for a path
  // outside the root.
  QString reference(const QString &absolute) const;

private:
  QString folder_;
};

} // namespace ovtessal
