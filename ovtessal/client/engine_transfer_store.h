// The engine database seen as the remote client's transfer store.
#pragma once

#include "ovtessal/client/transfer_store.h"
#include "ovtessal/dao/engine_dao.h"

namespace ovtessal {

// Forwards each call of the TransferStore interface to the same-named method of one EngineDAO,
// with the arguments in the order received and the result handed back as it comes. It adds no
// state, caching, locking or error handling, so whatever the DAO returns or throws reaches the
// caller directly. Code that holds only a TransferStore reference works on the engine's database
// this way.
class EngineTransferStore : public TransferStore {
public:
  // Keeps a reference and not a copy, so the DAO must outlive this object.
  explicit EngineTransferStore(EngineDAO &dao) : dao_(dao) {}
  EngineDAO &dao() const { return dao_; }

  std::optional<Download> get_download(std::optional<qint64> uid, const std::optional<QString> &path,
                                       std::optional<qint64> doc_pair) const override {
    return dao_.get_download(uid, path, doc_pair);
  }
  // The order differs from get_download: here doc_pair comes before path, there path comes before
  // doc_pair.
  std::optional<Upload> get_upload(std::optional<qint64> uid, std::optional<qint64> doc_pair,
                                   const std::optional<QString> &path) const override {
    return dao_.get_upload(uid, doc_pair, path);
  }
  std::optional<Upload> get_dt_upload(std::optional<qint64> uid, std::optional<qint64> doc_pair,
                                      const std::optional<QString> &path) const override {
    return dao_.get_dt_upload(uid, doc_pair, path);
  }
  // The three save methods take a non-const reference, so anything the DAO writes into the object
  // is seen by the caller.
  void save_download(Download &download) override { dao_.save_download(download); }
  void save_upload(Upload &upload) override { dao_.save_upload(upload); }
  void save_dt_upload(Upload &upload) override { dao_.save_dt_upload(upload); }
  void update_upload(const Upload &upload) override { dao_.update_upload(upload); }
  void update_upload_requestid(const Upload &upload) override { dao_.update_upload_requestid(upload); }
  void set_transfer_progress(const QString &nature, const Transfer &transfer) override {
    dao_.set_transfer_progress(nature, transfer);
  }
  void set_transfer_status(const QString &nature, const Transfer &transfer) override {
    dao_.set_transfer_status(nature, transfer);
  }
  void remove_transfer(const QString &nature, std::optional<qint64> doc_pair,
                       const std::optional<QString> &path, bool is_direct_transfer) override {
    dao_.remove_transfer(nature, doc_pair, path, is_direct_transfer);
  }
  bool is_filter(const QString &path) const override { return dao_.is_filter(path); }
  void save_session_item(qint64 session_uid, const QJsonObject &item) override {
    dao_.save_session_item(session_uid, item);
  }
  void update_remote_parent_path_dt(const QString &local_parent_path, const QString &remote_parent_path,
                                    const QString &remote_parent_ref) override {
    dao_.update_remote_parent_path_dt(local_parent_path, remote_parent_path, remote_parent_ref);
  }

private:
  EngineDAO &dao_;
};

} // namespace ovtessal
