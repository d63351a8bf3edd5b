/*
 * Ties the shared upload flow to the ordinary upload records, which are looked up by file path at
 * first and by uid once a record is in hand.
 */
#include "ovtessal/client/uploader/sync_uploader.h"

namespace ovtessal {

std::optional<Upload> SyncUploader::find_transfer(const UploadArgs &args) const {
  return dao_->get_upload(std::nullopt, std::nullopt, args.path);
}

std::optional<Upload> SyncUploader::reload_transfer(const Upload &transfer) const {
  return dao_->get_upload(transfer.uid);
}

void SyncUploader::save_transfer(Upload &transfer) {
  dao_->save_upload(transfer);
}

void SyncUploader::on_success(const UploadArgs &args, Upload &transfer, const QJsonValue &) {
  if (args.caller_removes_record)
    return;
  // Selected by path, as in find_transfer, so no uid is passed.
  dao_->remove_transfer(TransferKind::Upload, std::nullopt, args.path, transfer.is_direct_transfer);
}

} // namespace ovtessal
