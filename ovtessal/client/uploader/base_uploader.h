// The recorded, resumable upload flow shared by the uploader kinds: the bytes go into a server
// batch (whole or in chunks, through the server or directly to S3 storage), the batch is
// completed and the blob is linked to a document by a named operation or a REST call. The
// transfer is recorded in the engine database before bytes move, resumes from the chunks the
// server already has, and stops after the current chunk when the record is paused or cancelled.
#pragma once

#include "ovtessal/client/remote_client.h"
#include "ovtessal/core/utils_digest.h"

#include "orvane/uploads.h"

#include <QJsonValue>

namespace ovtessal {

class TransferAction;

class BaseUploader {
public:
  explicit BaseUploader(Remote &remote);
  virtual ~BaseUploader() = default;

  // Runs the whole flow; returns the linking result.
  virtual QJsonValue upload(const UploadArgs &args);

  // Keep-alive period of long chunked uploads to a storage provider (55 minutes by default).
  void set_ping_interval_ns(qint64 ns) { ping_interval_ns_ = ns; }

  // The map of a batch as stored: the storage credentials are left out (they are renewed from
  // the server on resume), and so are the blobs.
  static QVariantMap stored_batch_map(const orvane::Batch &batch);

protected:
  // The existing record of this upload, if any.
  virtual std::optional<Upload> find_transfer(const UploadArgs &args) const = 0;
  // Whether `find_transfer` looks in the Direct Transfer records (or the others) by the pair (or
  // by the path).
  virtual bool finds_as(bool direct_transfer, bool by_pair) const = 0;
  // The record as the database has it now.
  virtual std::optional<Upload> reload_transfer(const Upload &transfer) const = 0;
  virtual void save_transfer(Upload &transfer) = 0;
  // After a successful link.
  virtual void on_success(const UploadArgs &args, Upload &transfer, const QJsonValue &result) = 0;

  // `file_stamp`: the file's stamp (as text, empty when unknown) before its bytes are read.
  Upload get_transfer(const UploadArgs &args, const orvane::FileBlob &blob, const QString &file_stamp);
  void upload_chunks(const UploadArgs &args, Upload &transfer, const orvane::FileBlob &blob, bool chunked,
                     const std::optional<utils::FileStamp> &stamp);
  // FileChangedDuringUpload when the file no longer has the stamp it had before its bytes were
  // read.
  static void check_unchanged(const QString &path, const std::optional<utils::FileStamp> &stamp);
  // The record and the server's batch of an upload whose file changed: a new attempt starts
  // from nothing.
  void drop_transfer(const UploadArgs &args, Upload &transfer);
  void complete_upload(Upload &transfer, orvane::FileBlob &blob);
  QJsonValue link_blob_to_doc(const UploadArgs &args, Upload &transfer, const orvane::FileBlob &blob,
                              bool chunked);
  // UploadCancelled for a cancelled record, UploadPaused for any status but ongoing and done.
  static void check_status(const Upload &transfer);
  // The record as it is now, checked (`check_status`). A Direct Transfer upload whose record is
  // gone was cancelled with its session: its batch is cancelled and UploadCancelled raised, so
  // that nothing is linked after a cancel.
  void check_record(const UploadArgs &args, const Upload &transfer);
  void store(Upload &transfer);

  Remote &remote_;
  TransferStore *dao_;
  qint64 ping_interval_ns_ = 3300000000000LL;
};

} // namespace ovtessal
