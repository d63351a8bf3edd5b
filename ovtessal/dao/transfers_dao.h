// The transfers of one engine database: the Downloads and Uploads rows (synchronization and
// Direct Transfer uploads), on the engine database's connections and under its write lock.
// Changes are announced by the engine database's transferUpdated and directTransferUpdated.
#pragma once

#include "ovtessal/core/objects_transfer.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace ovtessal {

class EngineDAO;

class TransfersDAO {
public:
  explicit TransfersDAO(EngineDAO &dao) : dao_(dao) {}
  TransfersDAO(const TransfersDAO &) = delete;
  TransfersDAO &operator=(const TransfersDAO &) = delete;

  QList<Download> get_downloads() const;
  QList<Upload> get_uploads() const;
  QList<Upload> get_dt_uploads() const;
  QList<QVariantMap> get_dt_uploads_raw(int limit = 1, bool chunked = false) const;
  // A stored status that is no status reads as DONE, here as in the records.
  QList<Download> get_downloads_with_status(TransferStatus status) const;
  QList<Upload> get_uploads_with_status(TransferStatus status) const;
  QList<Upload> get_dt_uploads_with_status(TransferStatus status) const;
  std::optional<Download> get_download(std::optional<qint64> uid = std::nullopt,
                                       const std::optional<QString> &path = std::nullopt,
                                       std::optional<qint64> doc_pair = std::nullopt) const;
  std::optional<Upload> get_upload(std::optional<qint64> uid = std::nullopt,
                                   std::optional<qint64> doc_pair = std::nullopt,
                                   const std::optional<QString> &path = std::nullopt) const;
  std::optional<Upload> get_dt_upload(std::optional<qint64> uid = std::nullopt,
                                      std::optional<qint64> doc_pair = std::nullopt,
                                      const std::optional<QString> &path = std::nullopt) const;
  // Insert the record and fill its uid.
  void save_download(Download &download);
  void save_upload(Upload &upload);
  // A Direct Transfer upload starts with the status of its session (cancelled without one).
  void save_dt_upload(Upload &upload);
  void update_upload(const Upload &upload);
  void update_upload_requestid(const Upload &upload);
  void pause_transfer(TransferKind kind, qint64 uid, double progress, bool is_direct_transfer = false);
  void resume_transfer(TransferKind kind, qint64 uid, bool is_direct_transfer = false);
  // Every ongoing transfer becomes suspended (the application stops).
  void suspend_transfers();
  void set_transfer_doc(TransferKind kind, qint64 transfer_uid, const QString &engine_uid, qint64 pair_id);
  void set_transfer_progress(TransferKind kind, const Transfer &transfer);
  void set_transfer_status(TransferKind kind, const Transfer &transfer);
  // By pair when given, else by path.
  void remove_transfer(TransferKind kind, std::optional<qint64> doc_pair = std::nullopt,
                       const std::optional<QString> &path = std::nullopt, bool is_direct_transfer = false);

private:
  void emit_transfer_signal(bool is_direct_transfer);

  EngineDAO &dao_;
};

} // namespace ovtessal
