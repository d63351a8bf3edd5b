/*
 * Works out one status from the item's mode on disk and its pair, then turns it into a name, an
 * emblem or the wire object. The tests run in order of priority and the first match wins, so the
 * pair matters only once the item is found writable.
 */
#include "ovtessal/osi/file_status.h"

#include <QFile>

#include <cerrno>
#include <sys/stat.h>

namespace ovtessal {

QString status_name(FileStatus status) {
  switch (status) {
  case FileStatus::Synced:
    return QStringLiteral("synced");
  case FileStatus::Syncing:
    return QStringLiteral("syncing");
  case FileStatus::Conflicted:
    return QStringLiteral("conflicted");
  case FileStatus::Error:
    return QStringLiteral("error");
  case FileStatus::Locked:
    return QStringLiteral("locked");
  case FileStatus::Unsynced:
    break;
  }
  return QStringLiteral("unsynced");
}

QString emblem_name(FileStatus status) {
  return QStringLiteral("emblem-orvane_") + status_name(status);
}

std::optional<FileStatus> file_status(const DocPair *pair, const QString &path) {
  bool read_only = false;
  struct stat mode {};
  if (::stat(QFile::encodeName(path).constData(), &mode) != 0) {
    // EACCES means that a folder on the way cannot be searched, so the item may exist and counts
    // as read-only; other failures give no status.
    if (errno != EACCES)
      return std::nullopt;
    read_only = true;
  } else {
    // Both bits must be missing: 0444 and 0446 are locked, 0464 is not.
    read_only = (mode.st_mode & (S_IWUSR | S_IWGRP)) == 0;
  }
  if (read_only)
    return FileStatus::Locked;
  if (!pair)
    return FileStatus::Unsynced;
  if (pair->error_count > 0)
    return FileStatus::Error;
  if (pair->pair_state == PairState::Conflicted)
    return FileStatus::Conflicted;
  // Tested before the processor, so a locally synchronized pair shows as synced even while one
  // works on it.
  if (pair->local_state == LocalState::Synchronized)
    return FileStatus::Synced;
  if (pair->pair_state == PairState::Unsynchronized)
    return FileStatus::Unsynced;
  if (pair->processor != 0)
    return FileStatus::Syncing;
  return FileStatus::Unsynced;
}

std::optional<QJsonObject> get_formatted_status(const DocPair *pair, const QString &path) {
  const std::optional<FileStatus> status = file_status(pair, path);
  if (!status)
    return std::nullopt;
  // The number travels as text: a locked item gives "5".
  return QJsonObject{{"value", QString::number(static_cast<int>(*status))}, {"path", path}};
}

} // namespace ovtessal
