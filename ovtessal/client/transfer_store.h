// What the remote client and the uploaders need from the engine database: the download and
// upload records (their status carries pause and cancel from the interface), filters and the
// Direct Transfer bookkeeping. The engine database implements it; the names and arguments are
// those of its transfer operations.
#pragma once

#include "ovtessal/core/objects_transfer.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace ovtessal {

class TransferStore {
public:
  virtual ~TransferStore() = default;

  virtual std::optional<Download> get_download(std::optional<qint64> uid = std::nullopt,
                                               const std::optional<QString> &path = std::nullopt,
                                               std::optional<qint64> doc_pair = std::nullopt) const = 0;
  virtual std::optional<Upload> get_upload(std::optional<qint64> uid = std::nullopt,
                                           std::optional<qint64> doc_pair = std::nullopt,
                                           const std::optional<QString> &path = std::nullopt) const = 0;
  virtual std::optional<Upload> get_dt_upload(std::optional<qint64> uid = std::nullopt,
                                              std::optional<qint64> doc_pair = std::nullopt,
                                              const std::optional<QString> &path = std::nullopt) const = 0;
  // Inserts the record and fills its uid.
  virtual void save_download(Download &download) = 0;
  virtual void save_upload(Upload &upload) = 0;
  virtual void save_dt_upload(Upload &upload) = 0;
  // Stores status, progress, batch and chunk size of a stored upload.
  virtual void update_upload(const Upload &upload) = 0;
  virtual void update_upload_requestid(const Upload &upload) = 0;
  virtual void set_transfer_progress(TransferKind kind, const Transfer &transfer) = 0;
  virtual void set_transfer_status(TransferKind kind, const Transfer &transfer) = 0;
  virtual void remove_transfer(TransferKind kind, std::optional<qint64> doc_pair = std::nullopt,
                               const std::optional<QString> &path = std::nullopt,
                               bool is_direct_transfer = false) = 0;

  // Whether a remote path is filtered out of the synchronization.
  virtual bool is_filter(const QString &path) const = 0;

  // Direct Transfer: the created document of an item, and the children of a created folder that
  // wait for its path and uid.
  virtual void save_session_item(qint64 session_uid, const QJsonObject &item) = 0;
  virtual void update_remote_parent_path_dt(const QString &local_parent_path,
                                            const QString &remote_parent_path,
                                            const QString &remote_parent_ref) = 0;
};

} // namespace ovtessal
