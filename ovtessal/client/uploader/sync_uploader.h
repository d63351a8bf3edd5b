// Uploads of synchronized files and Direct Edit saves: the record is found by the file's path
// and deleted after a successful link (unless the caller deletes it itself).
#pragma once

#include "ovtessal/client/uploader/base_uploader.h"

namespace ovtessal {

class SyncUploader : public BaseUploader {
public:
  using BaseUploader::BaseUploader;

protected:
  std::optional<Upload> find_transfer(const UploadArgs &args) const override;
  bool finds_as(bool direct_transfer, bool by_pair) const override { return !direct_transfer && !by_pair; }
  std::optional<Upload> reload_transfer(const Upload &transfer) const override;
  void save_transfer(Upload &transfer) override;
  void on_success(const UploadArgs &args, Upload &transfer, const QJsonValue &result) override;
};

} // namespace ovtessal
