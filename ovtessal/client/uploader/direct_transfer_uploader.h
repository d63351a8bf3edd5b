// Uploads of Direct Transfer items: a folder is created on the server, a file goes through the
// upload flow with "FileManager.Import"; the record is found by the pair and the created
// document is stored as an item of the pair's session.
#pragma once

#include "ovtessal/client/uploader/base_uploader.h"
#include "ovtessal/core/objects.h"

namespace ovtessal {

class DirectTransferUploader : public BaseUploader {
public:
  using BaseUploader::BaseUploader;

  // Transfers one Direct Transfer pair (a file or a folder) into its remote parent; returns the
  // created document's map, or an empty map when the pair was ignored as a duplicate.
  QJsonObject upload_pair(const DocPair &pair, const QString &engine_uid);

protected:
  std::optional<Upload> find_transfer(const UploadArgs &args) const override;
  bool finds_as(bool direct_transfer, bool by_pair) const override { return direct_transfer && by_pair; }
  std::optional<Upload> reload_transfer(const Upload &transfer) const override;
  void save_transfer(Upload &transfer) override;
  void on_success(const UploadArgs &args, Upload &transfer, const QJsonValue &result) override;

  // The idempotency key of a folder's creation: the same for every attempt of that item.
  static QString folder_request_key(const QString &engine_uid, const DocPair &pair);

private:
  QJsonObject upload_folder(const DocPair &pair, const QString &engine_uid);
  // The "todo" items below the folder get it as their remote parent and are queued.
  void release_children(const DocPair &pair, const QJsonObject &folder);
  qint64 session_ = 0;
};

} // namespace ovtessal
