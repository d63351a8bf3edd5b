/*
 * Drives an upload from local file to linked blob, with the progress held in a Batch that can be
 * saved as JSON and rebuilt. Uploads creates the Batch from the server's answer, and the Batch
 * picks an uploader by its provider. The uploader works on a reference to that Batch, and
 * ServerUploader records the stored blob and the next file index in it. Files must be sent before
 * complete() is called, since it takes the name, size and type from the recorded blobs.
 */
#include "orvane/uploads.h"

#include "orvane/client.h"
#include "orvane/errors.h"
#include "orvane/mimetype.h"
#include "orvane/s3.h"
#include "orvane/settings.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QLoggingCategory>

namespace orvane {
namespace {

Q_LOGGING_CATEGORY(lc, "ovtessal.orvane.uploads")

Client &need(Client *client) {
  // A batch that was default-constructed or restored with a null client stops here with an
  // exception instead of a null dereference.
  if (!client)
    throw InvalidRequest("The batch is not bound to a client");
  return *client;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// FileBlob

FileBlob FileBlob::from_path(const QString &path, const QString &name, const QString &mimetype) {
  const QFileInfo info(path);
  if (!info.isFile())
    throw std::system_error(ENOENT, std::generic_category(), "No file " + path.toStdString());
  FileBlob blob;
  // The absolute path keeps a saved blob usable after the working directory changes.
  blob.path = info.absoluteFilePath();
  blob.name = name.isEmpty() ? info.fileName() : name;
  blob.size = info.size();
  // The guess uses the final name, so a replacement name also decides the type.
  blob.mimetype = mimetype.isEmpty() ? guess_mimetype(blob.name) : mimetype;
  return blob;
}

QJsonObject FileBlob::to_map() const {
  return QJsonObject{{"path", path},         {"name", name},        {"size", size},
                     {"mimetype", mimetype}, {"batchId", batch_id}, {"fileIdx", file_idx}};
}

FileBlob FileBlob::from_map(const QJsonObject &map) {
  FileBlob blob;
  blob.path = map.value("path").toString();
  blob.name = map.value("name").toString();
  blob.size = json_int(map.value("size"));
  blob.mimetype = map.value("mimetype").toString();
  blob.batch_id = map.value("batchId").toString();
  blob.file_idx = int(json_int(map.value("fileIdx")));
  return blob;
}

// ---------------------------------------------------------------------------------------------
// Batch

Batch::Batch(Client *client, const QJsonObject &answer) : client_(client) {
  uid = answer.value("batchId").toString();
  // from_map() goes through this constructor too, so a saved map without a batchId is rejected in
  // the same way.
  if (uid.isEmpty())
    throw BadResponse("The batch answer has no batchId");
  provider = answer.value("provider").toString();
  extra_info = answer.value("extraInfo").toObject();
}

bool Batch::is_s3() const {
  return provider == Settings::UPLOAD_PROVIDER_S3;
}

// JSON object keys are strings, so file indexes and part numbers are written in decimal and read
// back with toInt() in from_map(). The names batchId, provider and extraInfo must match those of
// the server's answer, because the constructor reads both.
QJsonObject Batch::to_map() const {
  QJsonObject blob_map;
  for (auto it = blobs.begin(); it != blobs.end(); ++it)
    blob_map.insert(QString::number(it.key()), it.value().to_map());
  QJsonObject parts;
  for (auto it = part_etags.begin(); it != part_etags.end(); ++it)
    parts.insert(QString::number(it.key()), it.value());
  return QJsonObject{{"batchId", uid},
                     {"provider", provider},
                     {"etag", etag},
                     {"upload_idx", upload_idx},
                     {"extraInfo", extra_info},
                     {"key", key},
                     {"multiPartUploadId", multipart_upload_id},
                     {"parts", parts},
                     {"blobs", blob_map}};
}

Batch Batch::from_map(Client *client, const QJsonObject &map) {
  Batch batch(client, map);
  batch.etag = map.value("etag").toString();
  batch.upload_idx = int(json_int(map.value("upload_idx")));
  batch.key = map.value("key").toString();
  batch.multipart_upload_id = map.value("multiPartUploadId").toString();
  const QJsonObject parts = map.value("parts").toObject();
  for (auto it = parts.begin(); it != parts.end(); ++it)
    batch.part_etags.insert(it.key().toInt(), it.value().toString());
  const QJsonObject blob_map = map.value("blobs").toObject();
  for (auto it = blob_map.begin(); it != blob_map.end(); ++it)
    batch.blobs.insert(it.key().toInt(), FileBlob::from_map(it.value().toObject()));
  return batch;
}

// The uploader keeps a reference to this batch, not a copy: the batch must outlive it and stay at
// the same address.
std::unique_ptr<Uploader> Batch::get_uploader(const FileBlob &blob, bool chunked, qint64 chunk_size,
                                              std::vector<ChunkCallback> callbacks,
                                              TokenCallback token_callback) {
  // Checked before anything is built, because the constructor of a chunked ServerUploader already
  // sends a request through the client.
  need(client_);
  if (is_s3())
    return std::make_unique<S3Uploader>(*this, blob, chunked, chunk_size, std::move(callbacks),
                                        std::move(token_callback));
  return std::make_unique<ServerUploader>(*this, blob, chunked, chunk_size, std::move(callbacks));
}

QJsonValue Batch::complete(const Headers &headers, int timeout) {
  Client &client = need(client_);
  if (!is_s3())
    return QJsonValue(); // the server's own handler has nothing to complete
  // upload_idx stands one past the current file: 3 selects blob 2, and 0 falls back to blob 0. If
  // the map has no such entry, value() gives a default blob with an empty name and size 0.
  const FileBlob blob = blobs.value(upload_idx > 0 ? upload_idx - 1 : 0);
  const QJsonObject body{{"key", key},
                         {"name", blob.name},
                         {"fileSize", blob.size},
                         {"etag", etag},
                         {"mimeType", blob.mimetype}};
  Request r;
  r.method = "POST";
  r.url = QString("%1/upload/%2/%3/complete").arg(client.api_path(), quote(uid)).arg(blob.file_idx);
  r.headers = headers;
  r.headers.set("Content-Type", "application/json");
  r.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
  r.timeout = timeout;
  return client.send(r).json();
}

// The operation is taken by value, so the caller's object keeps its own input and batch fields.
// The input is cleared because the batch id and file index designate the blob instead.
Response Batch::execute(Operation operation, int file_idx) {
  operation.batch_id = uid;
  operation.file_idx = file_idx;
  operation.input.clear();
  return need(client_).execute(operation);
}

void Batch::delete_file(int file_idx) {
  Client &client = need(client_);
  client.request("DELETE", QString("%1/upload/%2/%3").arg(client.api_path(), quote(uid)).arg(file_idx));
  // Runs after the request, so an exception from it leaves the local entry in place. upload_idx is
  // not lowered, so the removed index is not handed out again.
  blobs.remove(file_idx);
}

void Batch::cancel() {
  Client &client = need(client_);
  client.request("DELETE", QString("%1/upload/%2").arg(client.api_path(), quote(uid)));
  blobs.clear();
}

void Batch::refresh_token() {
  Client &client = need(client_);
  const QJsonValue answer =
      client.request("POST", QString("%1/upload/%2/refreshToken").arg(client.api_path(), quote(uid))).json();
  // Two answer shapes are accepted: the values under "extraInfo", or the values directly at the
  // top level.
  const QJsonObject info = answer.toObject().contains("extraInfo")
                               ? answer.toObject().value("extraInfo").toObject()
                               : answer.toObject();
  if (info.isEmpty())
    throw BadResponse("The credentials renewal gave nothing");
  // Merged key by key rather than replaced, so entries the renewal does not repeat, such as a
  // bucket, survive.
  for (auto it = info.begin(); it != info.end(); ++it)
    extra_info.insert(it.key(), it.value());
}

// ---------------------------------------------------------------------------------------------
// Uploaders

Uploader::Uploader(Batch &batch, FileBlob blob, bool chunked, qint64 chunk_size,
                   std::vector<ChunkCallback> callbacks)
    : batch_(batch), blob_(std::move(blob)), chunked_(chunked), chunk_size_(chunk_size),
      callbacks_(std::move(callbacks)) {
  // Also protects the chunk count below from a division by zero.
  if (chunked_ && chunk_size_ <= 0)
    throw InvalidRequest("A chunked upload needs a chunk size");
  blob_.batch_id = batch.uid;
  blob_.file_idx = batch.upload_idx;
  // An unchunked upload counts as one chunk of the whole file; the minimum of 1 keeps the size
  // positive for an empty file.
  if (!chunked_)
    chunk_size_ = std::max<qint64>(blob_.size, 1);
  // Division rounded up: 10 bytes in chunks of 4 give (10 + 3) / 4 = 3. An empty file gives 0,
  // raised to 1 so that one request is still sent.
  chunk_count_ = chunked_ ? int(std::max<qint64>(1, (blob_.size + chunk_size_ - 1) / chunk_size_)) : 1;
}

qint64 Uploader::uploaded_size() const {
  // Counts whole chunks, then caps at the file size because the last one may be shorter: 3 chunks
  // of 4 bytes for a 10-byte file give 12, reported as 10.
  return std::min(blob_.size, qint64(uploaded_.size()) * chunk_size_);
}

ServerUploader::ServerUploader(Batch &batch, FileBlob blob, bool chunked, qint64 chunk_size,
                               std::vector<ChunkCallback> callbacks)
    : Uploader(batch, std::move(blob), chunked, chunk_size, std::move(callbacks)) {
  if (!chunked_)
    return;
  // Resume: ask which chunks the server already has.
  try {
    const QJsonObject info = batch.client()->uploads().get(batch.uid, blob_.file_idx);
    // Chunk ids are reused only when the count matches; with another count the same index would
    // cover different bytes of the file.
    if (info.value("uploadType").toString() == "chunked" &&
        json_int(info.value("chunkCount")) == chunk_count_)
      for (const QJsonValue &id : info.value("uploadedChunkIds").toArray()) {
        const int index = int(json_int(id));
        // is_complete() compares only the number of ids, so a duplicate or out-of-range id would
        // make the upload look finished too early.
        if (index >= 0 && index < chunk_count_ && !uploaded_.contains(index))
          uploaded_.append(index);
      }
  } catch (const HTTPError &e) {
    // A 404 means the server knows nothing of this file yet, so the upload starts from the first
    // chunk. Other HTTP errors leave the constructor.
    if (e.status != 404)
      throw;
  }
  std::sort(uploaded_.begin(), uploaded_.end());
}

QString ServerUploader::describe() const {
  return QString("<ServerUploader is_chunked=%1 chunk_count=%2 chunk_size=%3 uploaded_chunks=%4 batch=%5 "
                 "file_idx=%6>")
      .arg(chunked_ ? "True" : "False")
      .arg(chunk_count_)
      .arg(chunk_size_)
      .arg(uploaded_.size())
      .arg(batch_.uid)
      .arg(blob_.file_idx);
}

void ServerUploader::send(int index) {
  Client &client = *batch_.client();
  Request r;
  r.method = "POST";
  r.url = QString("%1/upload/%2/%3").arg(client.api_path(), quote(batch_.uid)).arg(blob_.file_idx);
  r.headers.set("Content-Type", "application/octet-stream");
  r.headers.set("X-File-Name", quote(blob_.name).toLatin1());
  r.headers.set("X-File-Size", QByteArray::number(blob_.size));
  r.headers.set("X-File-Type", blob_.mimetype.toUtf8());
  r.body_file = blob_.path;
  if (chunked_) {
    r.headers.set("X-Upload-Type", "chunked");
    r.headers.set("X-Upload-Chunk-Index", QByteArray::number(index));
    r.headers.set("X-Upload-Chunk-Count", QByteArray::number(chunk_count_));
    // Widened before multiplying: chunk 3000 of 1 MiB starts at 3,145,728,000, beyond a 32-bit
    // int.
    r.body_offset = qint64(index) * chunk_size_;
    r.body_length = chunk_size_;
  } else {
    r.body_offset = 0;
    r.body_length = -1;
  }
  r.chunk_size = chunk_size_;
  r.callbacks = callbacks_;
  r.timeout = client.timeout();
  const Response response = client.send(r);
  QJsonObject answer;
  if (!response.body.trimmed().isEmpty())
    answer = response.json().toObject();
  // The server's list replaces the local one when given, as it may hold chunks sent earlier or
  // elsewhere. Without it, the chunk just sent is added once.
  if (chunked_ && answer.contains("uploadedChunkIds")) {
    uploaded_.clear();
    for (const QJsonValue &id : answer.value("uploadedChunkIds").toArray())
      uploaded_.append(int(json_int(id)));
    std::sort(uploaded_.begin(), uploaded_.end());
  } else if (!uploaded_.contains(index)) {
    uploaded_.append(index);
    std::sort(uploaded_.begin(), uploaded_.end());
  }
  // The blob is recorded once the file is whole: on a 201, on a successful unchunked request, or
  // when the chunk count is reached. upload_idx only moves forward, so sending an earlier file
  // again does not pull it back.
  if (response.status == 201 || (!chunked_ && response.ok()) || is_complete()) {
    batch_.blobs.insert(blob_.file_idx, blob_);
    if (batch_.upload_idx <= blob_.file_idx)
      batch_.upload_idx = blob_.file_idx + 1;
  }
}

void ServerUploader::iter_upload(const std::function<void()> &step) {
  for (int index = 0; index < chunk_count_; ++index) {
    // Tested at each turn because send() can rewrite uploaded_. After an exception from `step`, a
    // second call skips the chunks already recorded and goes on from there.
    if (uploaded_.contains(index))
      continue;
    send(index);
    if (step)
      step();
  }
  // When a resume finds every chunk already on the server, the loop sends nothing and send() never
  // records the blob, so it is done here.
  if (!batch_.blobs.contains(blob_.file_idx) && is_complete()) {
    batch_.blobs.insert(blob_.file_idx, blob_);
    if (batch_.upload_idx <= blob_.file_idx)
      batch_.upload_idx = blob_.file_idx + 1;
  }
}

// ---------------------------------------------------------------------------------------------
// Uploads

QStringList Uploads::handlers() {
  QStringList names;
  const QJsonValue answer = client_.get_json(client_.api_path() + "/upload/handlers");
  for (const QJsonValue &h : answer.toObject().value("handlers").toArray())
    names << h.toObject().value("name").toString();
  return names;
}

// An HTTP error while listing the handlers counts as "no S3"; other exceptions still reach the
// caller.
bool Uploads::has_s3() {
  try {
    return handlers().contains(Settings::UPLOAD_PROVIDER_S3);
  } catch (const HTTPError &e) {
    qCDebug(lc).noquote() << "No upload handlers list:" << e.message();
    return false;
  }
}

Batch Uploads::batch(const QString &handler, const Headers &headers) {
  const QString name = handler.isEmpty() ? QStringLiteral("default") : handler;
  const Response response =
      client_.request("POST", client_.api_path() + "/upload/new/" + quote(name), headers);
  const QJsonValue answer = response.json();
  if (!answer.isObject())
    throw BadResponse("The batch answer is not a map");
  Batch batch(&client_, answer.toObject());
  // is_s3() depends on the provider, so an answer that omits it takes the handler name that was
  // asked for.
  if (batch.provider.isEmpty())
    batch.provider = name;
  return batch;
}

QJsonObject Uploads::get(const QString &batch_id, int file_idx) {
  return client_.get_json(QString("%1/upload/%2/%3").arg(client_.api_path(), quote(batch_id)).arg(file_idx))
      .toObject();
}

QJsonArray Uploads::get(const QString &batch_id) {
  const QJsonValue answer =
      client_.get_json(QString("%1/upload/%2").arg(client_.api_path(), quote(batch_id)));
  // Accepts a bare array or a map holding "files"; another shape gives an empty array.
  return answer.isArray() ? answer.toArray() : answer.toObject().value("files").toArray();
}

} // namespace orvane
