// The status a file manager shows on an item of an account folder, from the item's pair and
// its permissions, and its wire form {"value": number as text, "path": path}.
#pragma once

#include "ovtessal/core/objects.h"

#include <QJsonObject>
#include <QString>

#include <array>
#include <optional>

namespace ovtessal {

enum class FileStatus { Synced = 1, Syncing = 2, Conflicted = 3, Error = 4, Locked = 5, Unsynced = 6 };

inline constexpr std::array<FileStatus, 6> FILE_STATUSES{FileStatus::Synced,     FileStatus::Syncing,
                                                         FileStatus::Conflicted, FileStatus::Error,
                                                         FileStatus::Locked,     FileStatus::Unsynced};

// "synced", "syncing", "conflicted", "error", "locked", "unsynced".
QString status_name(FileStatus status);
// The desktop emblem of a status: "emblem-orvane_{name}".
QString emblem_name(FileStatus status);

// None when nothing exists at `path`. A file without write permission for its owner and its
// group is locked whatever its pair; an unreadable mode counts as such.
std::optional<FileStatus> file_status(const DocPair *pair, const QString &path);
std::optional<QJsonObject> get_formatted_status(const DocPair *pair, const QString &path);

} // namespace ovtessal
