// Upload batches: a batch is created on the server, files are sent into it (whole, in chunks, or
// directly to S3 storage for an "s3" batch), the batch is completed, and a named operation then
// links the uploaded blob to a document. Files are read while they are sent, never held whole.
#pragma once

#include "orvane/http.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <functional>
#include <memory>

namespace orvane {

class Client;
struct Operation;
class Uploader;

// A local file to upload.
struct FileBlob {
  QString path;
  QString name;
  qint64 size = 0;
  QString mimetype;
  QString batch_id;
  int file_idx = 0;

  // Name, size and MIME type from the file (the name can be replaced).
  static FileBlob from_path(const QString &path, const QString &name = QString(),
                            const QString &mimetype = QString());
  QJsonObject to_map() const;
  static FileBlob from_map(const QJsonObject &map);
};

// Called with the batch map after the S3 credentials of a batch were renewed, so that the caller
// saves them.
using TokenCallback = std::function<void(const QJsonObject &batch_map)>;

class Batch {
public:
  Batch() = default;
  Batch(Client *client, const QJsonObject &answer);

  QString uid;
  QString provider;
  QString etag;
  QMap<int, FileBlob> blobs;
  int upload_idx = 0;
  QJsonObject extra_info; // S3: bucket, baseKey, region, endpoint, credentials
  // S3 multipart state, kept for resume.
  QString key;
  QString multipart_upload_id;
  QMap<int, QString> part_etags; // part number -> ETag of the parts already stored

  bool is_s3() const;
  QJsonObject to_map() const;
  // Rebuilds a batch saved with to_map(), bound to a client.
  static Batch from_map(Client *client, const QJsonObject &map);
  void set_client(Client *client) { client_ = client; }
  Client *client() const { return client_; }

  // An uploader of `blob` into this batch as file `upload_idx`; `callbacks` run after every
  // chunk sent (and may throw to stop after it).
  std::unique_ptr<Uploader> get_uploader(const FileBlob &blob, bool chunked, qint64 chunk_size,
                                         std::vector<ChunkCallback> callbacks = {},
                                         TokenCallback token_callback = {});
  // Completion of the batch's current file (S3: the key, name, size, etag and type are given to
  // the server; the server's own handler has nothing to complete).
  QJsonValue complete(const Headers &headers = {}, int timeout = 0);
  // Links the blob `file_idx` through a named operation (posted to the batch's execute endpoint).
  Response execute(Operation operation, int file_idx = 0);
  // Removes one file of the batch, or the whole batch.
  void delete_file(int file_idx);
  void cancel();
  // Renews the S3 credentials of the batch (extra_info).
  void refresh_token();

private:
  Client *client_ = nullptr;
};

// Sends one blob into a batch.
class Uploader {
public:
  Uploader(Batch &batch, FileBlob blob, bool chunked, qint64 chunk_size,
           std::vector<ChunkCallback> callbacks);
  virtual ~Uploader() = default;

  bool chunked() const { return chunked_; }
  qint64 chunk_size() const { return chunk_size_; }
  int chunk_count() const { return chunk_count_; }
  const FileBlob &blob() const { return blob_; }
  // Chunks the server (or storage) already has.
  QList<int> uploaded_chunk_ids() const { return uploaded_; }
  qint64 uploaded_size() const;
  bool is_complete() const { return uploaded_.size() >= chunk_count_; }

  // Sends every missing chunk in order, calling `step` after each one; an exception thrown by
  // `step` (or by a chunk callback) stops the upload after that chunk and reaches the caller.
  virtual void iter_upload(const std::function<void()> &step) = 0;
  void upload() { iter_upload({}); }
  virtual QString describe() const = 0;

protected:
  Batch &batch_;
  FileBlob blob_;
  bool chunked_;
  qint64 chunk_size_;
  int chunk_count_ = 1;
  QList<int> uploaded_;
  std::vector<ChunkCallback> callbacks_;
};

// Upload through the server's own batch handler ("X-File-*" headers, chunks by index).
class ServerUploader : public Uploader {
public:
  ServerUploader(Batch &batch, FileBlob blob, bool chunked, qint64 chunk_size,
                 std::vector<ChunkCallback> callbacks);
  void iter_upload(const std::function<void()> &step) override;
  QString describe() const override;

private:
  void send(int index);
};

class Uploads {
public:
  explicit Uploads(Client &client) : client_(client) {}
  QStringList handlers();
  // Whether the server offers direct S3 uploads.
  bool has_s3();
  // A new batch on the handler ("default" or "s3").
  Batch batch(const QString &handler = QStringLiteral("default"), const Headers &headers = {});
  // The server's information on one file of a batch (HTTPError 404 once the batch is gone).
  QJsonObject get(const QString &batch_id, int file_idx);
  // The files of a batch.
  QJsonArray get(const QString &batch_id);

private:
  Client &client_;
};

} // namespace orvane
