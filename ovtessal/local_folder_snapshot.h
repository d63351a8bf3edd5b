// The local folder of an account being bound: whether it can hold the account at all, and what
// the bind changed on it, put back when the bind fails.
#pragma once

#include <QMap>
#include <QString>

namespace ovtessal {

// Throws LocalFolderUnusable when `folder` cannot hold an account: a file, a missing folder whose
// parent is missing too, a folder that cannot be written (or, missing, created), or, with
// `owner_check`, an existing folder of another user, whose permissions the account could not
// change. Runs before a bind writes anything.
void check_local_folder_usable(const QString &folder, bool owner_check);

class LocalFolderSnapshot {
public:
  // Records whether the folder exists, its permissions and the account marks it carries.
  explicit LocalFolderSnapshot(const QString &folder);

  // Puts the folder back as recorded: a folder the bind made is removed, an existing one gets
  // its marks and permissions back. Never throws: what cannot be put back is logged.
  void restore() const noexcept;

private:
  QString folder_;
  bool existed_ = false;
  unsigned mode_ = 0;
  QMap<QString, QString> marks_; // attribute name to value, "" when absent
};

} // namespace ovtessal
