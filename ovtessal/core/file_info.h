// One local item below a local client's base folder, as the engine sees it.
#pragma once

#include <QDateTime>
#include <QString>
#include <functional>
#include <optional>

namespace ovtessal {

using DigestCallback = std::function<void(const QString &path)>;

struct FileInfo {
  QString path;     // reference relative to the base folder ("" for the base itself), NFC
  QString filepath; // absolute path, NFC
  QString name;     // last component of filepath
  bool folderish = false;
  qint64 size = 0;                  // bytes, 0 for a folder
  QDateTime last_modification_time; // UTC
  QString remote_ref;               // server id stored on the item, empty when none
  QString digest_algorithm = QStringLiteral("md5");
  DigestCallback digest_callback;

  // The digest of the file with `algorithm` (default: digest_algorithm), computed on first use
  // for each algorithm; "TO_COMPUTE" when the file cannot be read.
  QString get_digest(const QString &algorithm = QString()) const;

  // Whether the item was written after `time`, such as the last change of its document on the
  // server: it holds an edit made here since. A download gives a file its document's time.
  bool written_after(const std::optional<QDateTime> &time) const {
    return time && time->isValid() && last_modification_time.isValid() && last_modification_time > *time;
  }

  // "FileInfo<path=..., remote_ref=...>" for log lines.
  QString describe() const;

private:
  mutable QString cached_algorithm_;
  mutable QString cached_digest_;
};

} // namespace ovtessal
