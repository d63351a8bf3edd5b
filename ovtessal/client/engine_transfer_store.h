// The engine database seen as the remote client's transfer store.
#pragma once

#include "ovtessal/client/transfer_store.h"
#include "ovtessal/dao/engine_dao.h"

namespace ovtessal {

// Forwards each transfer operation of the remote client to the engine database, so that the client
// depends on the TransferStore interface and not on the DAO classes. Transfers go to the DAO's
// transfers() part and session items to its sessions() part; filters and remote parent paths go to
// the DAO itself. It keeps no state of its own, so errors and results reach the caller as the DAO
// gives them.
class EngineTransferStore : public TransferStore {
public:
  explicit EngineTransferStore(EngineDAO &dao) : dao_(dao) {}
  EngineDAO &dao() const { return dao_; }

  std::optional<Download> get_download(std::optional<qint64> uid, const std::optional<QString> &path,
                                       std::optional<qint64> doc_pair) const override {
    return dao_.transfers().get_download(uid, path, doc_pair);
  }
  // The pair comes before the path here, while get_download() takes the path first; keep each
  // order when adding calls.
  std::optional<Upload> get_upload(std::optional<qint64> uid, std::optional<qint64> doc_pair,
                                   const std::optional<QString> &path) const override {
    return dao_.transfers().get_upload(uid, doc_pair, path);
  }
  std::optional<Upload> get_dt_upload(std::optional<qint64> uid, std::optional<qint64> doc_pair,
                                      const std::optional<QString> &path) const override {
    return dao_.transfers().get_dt_upload(uid, doc_pair, path);
  }
  // The record is passed on by non-const reference, so whatever the DAO writes into it is seen by
  // the caller.
  void save_download(Download &download) override { dao_.transfers().save_download(download); }
  void save_upload(Upload &upload) override { dao_.transfers().save_upload(upload); }
  void save_dt_upload(Upload &upload) override { dao_.transfers().save_dt_upload(upload); }
  void update_upload(const Upload &upload) override { dao_.transfers().update_upload(upload); }
  void update_upload_requestid(const Upload &upload) override {
    dao_.transfers().update_upload_requestid(upload);
  }
  void set_transfer_progress(TransferKind kind, const Transfer &transfer) override {
    dao_.transfers().set_transfer_progress(kind, transfer);
  }
  void set_transfer_status(TransferKind kind, const Transfer &transfer) override {
    dao_.transfers().set_transfer_status(kind, transfer);
  }
  void remove_transfer(TransferKind kind, std::optional<qint64> doc_pair, const std::optional<QString> &path,
                       bool is_direct_transfer) override {
    dao_.transfers().remove_transfer(kind, doc_pair, path, is_direct_transfer);
  }
  bool is_filter(const QString &path) const override { return dao_.is_filter(path); }
  void save_session_item(qint64 session_uid, const QJsonObject &item) override {
    dao_.sessions().save_session_item(session_uid, item);
  }
  void update_remote_parent_path_dt(const QString &local_parent_path, const QString &remote_parent_path,
                                    const QString &remote_parent_ref) override {
    dao_.update_remote_parent_path_dt(local_parent_path, remote_parent_path, remote_parent_ref);
  }

private:
  // Not owned: the DAO must outlive this store.
  EngineDAO &dao_;
};

} // namespace ovtessal
