/*
 * Sends a local file to the server in a batch and links it to a document, keeping a database
 * record so that a stopped attempt can go on later. upload() drives the steps: stamp the file,
 * find or create the transfer, send the bytes, complete the batch, link it. The steps share the
 * Upload record, whose status is ONGOING until the batch is completed and DONE afterwards, so a
 * later attempt on a DONE record goes straight to linking. Pause, cancel and a change of the file
 * are reported as exceptions that unwind through these steps.
 */
#include "ovtessal/client/uploader/base_uploader.h"

#include "ovtessal/client/remote_protocol.h"
#include "ovtessal/client/transfer_action.h"
#include "ovtessal/core/constants.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/options.h"

#include "orvane/documents.h"
#include "orvane/errors.h"
#include "orvane/settings.h"

#include <QJsonDocument>
#include <QLoggingCategory>
#include <QUuid>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.client.uploader")

constexpr const char *TRANSACTION_TIMEOUT_HEADER = "Orvane-Transaction-Timeout";
// How long the stamp of a file written a moment ago may take to settle before its bytes are
// read: a later change then always shows in the stamp.
constexpr int STAMP_SETTLE_MS = 100;
// Keys that stored_batch_map takes out of extraInfo, which keeps the credentials out of the
// database; rebuild_batch asks for new ones on a resume.
const QStringList S3_SECRETS = {QStringLiteral("accessKeyId"), QStringLiteral("secretAccessKey"),
                                QStringLiteral("sessionToken")};

QString new_request_uid() {
  return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Looks at the type first and at the message last, so an exception of another type also counts
// when its text holds "status code: 404".
bool is_http_404(const std::exception &error) {
  if (const auto *http = dynamic_cast<const orvane::HTTPError *>(&error)) {
    if (http->status == 404) {
      return true;
    }
  }
  if (dynamic_cast<const NotFound *>(&error)) {
    return true;
  }
  return QString::fromUtf8(error.what()).contains(QLatin1String("status code: 404"));
}

// The stored batch map with its credentials renewed from the server.
orvane::Batch rebuild_batch(orvane::Client &client, const QVariantMap &stored) {
  orvane::Batch batch = orvane::Batch::from_map(&client, QJsonObject::fromVariantMap(stored));
  // The stored map has no S3 credentials, so the batch needs new ones before it can send anything.
  if (batch.is_s3()) {
    batch.refresh_token();
  }
  return batch;
}

} // namespace

// Refuses a remote without a database, which lets the other methods use dao_ without a null check.
BaseUploader::BaseUploader(Remote &remote) : remote_(remote), dao_(remote.dao()) {
  if (!dao_) {
    throw ValueError(QStringLiteral("Uploads need the engine database"));
  }
}

// Makes the map that goes into the record. It works on a copy, because the live batch still needs
// its blobs and credentials for the requests to come.
QVariantMap BaseUploader::stored_batch_map(const orvane::Batch &batch) {
  // The blobs are left out before the map is made rather than after.
  orvane::Batch without_blobs = batch;
  without_blobs.blobs.clear();
  QJsonObject map = without_blobs.to_map();
  map.remove(QStringLiteral("blobs"));
  // A missing extraInfo reads as an empty object, so the result holds that key either way.
  QJsonObject extra = map.value("extraInfo").toObject();
  for (const QString &secret : S3_SECRETS) {
    extra.remove(secret);
  }
  map["extraInfo"] = extra;
  return map.toVariantMap();
}

// Rebuilds the map from the live batch before writing; otherwise the record would keep the batch
// as it was at the previous store.
void BaseUploader::store(Upload &transfer) {
  if (transfer.batch_obj) {
    transfer.batch = stored_batch_map(*transfer.batch_obj);
  }
  dao_->update_upload(transfer);
}

// ONGOING and DONE let the upload go on, CANCELLED ends it, and other statuses count as paused. A
// record without a uid is reported as -1.
void BaseUploader::check_status(const Upload &transfer) {
  if (transfer.status == TransferStatus::CANCELLED) {
    throw UploadCancelled(transfer.uid.value_or(-1));
  }
  if (transfer.status != TransferStatus::ONGOING && transfer.status != TransferStatus::DONE) {
    throw UploadPaused(transfer.uid.value_or(-1));
  }
}

// Reads the record again, since a pause or cancel from the interface is written to the database
// and not to the object held here. A missing record means a cancel for a Direct Transfer, while
// other uploads go on without it.
void BaseUploader::check_record(const UploadArgs &args, const Upload &transfer) {
  if (std::optional<Upload> now = reload_transfer(transfer)) {
    check_status(*now);
    return;
  }
  if (!args.is_direct_transfer) {
    return;
  }
  qCInfo(lc).noquote() << "The record of the upload is gone, cancelling it:" << args.path;
  if (transfer.batch_obj) {
    try {
      // A failure here is only logged: the caller must still get UploadCancelled.
      transfer.batch_obj->cancel();
    } catch (const std::exception &error) {
      qCDebug(lc).noquote() << "Cannot cancel the batch" << transfer.batch_obj->uid << error.what();
    }
  }
  throw UploadCancelled(transfer.uid.value_or(-1));
}

// Without a first stamp there is nothing to compare and the check passes. A file that gives no
// stamp any more counts as changed.
void BaseUploader::check_unchanged(const QString &path, const std::optional<utils::FileStamp> &stamp) {
  if (!stamp)
    return;
  const std::optional<utils::FileStamp> now = utils::file_stamp(path);
  if (now && now->same_file_state(*stamp))
    return;
  qCInfo(lc).noquote() << "The file changed while it was sent, the bytes sent are dropped:" << path;
  throw FileChangedDuringUpload(path);
}

// Removes the record before cancelling the batch, so that even if the cancel fails the next
// attempt finds nothing to resume and starts with a new batch.
void BaseUploader::drop_transfer(const UploadArgs &args, Upload &transfer) {
  dao_->remove_transfer(TransferKind::Upload, args.doc_pair, args.path, args.is_direct_transfer);
  if (!transfer.batch_obj)
    return;
  try {
    transfer.batch_obj->cancel();
  } catch (const std::exception &error) {
    qCDebug(lc).noquote() << "Cannot cancel the batch" << transfer.batch_obj->uid << error.what();
  }
}

// Runs the whole upload and returns what the linking gave. On most failures the record stays for a
// later attempt; a change of the file while it is sent removes it.
QJsonValue BaseUploader::upload(const UploadArgs &args) {
  // The bytes go to the server only while the file keeps the stamp it has before they are read:
  // a document never gets parts of two contents.
  const std::optional<utils::FileStamp> stamp = utils::file_stamp(args.path, STAMP_SETTLE_MS);
  orvane::FileBlob blob = orvane::FileBlob::from_path(
      args.path, args.filename.isEmpty() ? QString() : escapeCarriageReturn(args.filename));
  // Without a stamp the text is empty, and get_transfer then skips its comparison of contents.
  Upload transfer = get_transfer(args, blob, stamp ? stamp->to_text() : QString());
  check_status(transfer);

  // The limit is counted in units of FILE_BUFFER_SIZE. The comparison is strict: with a limit of
  // 20 units, a file of exactly 20 units is sent in one piece.
  const bool chunked = is_chunked_upload(blob.size, Options::get_bool("chunk_upload"),
                                         Options::get_int("chunk_limit") * FILE_BUFFER_SIZE);
  orvane::Batch &batch = *transfer.batch_obj;
  if (transfer.status != TransferStatus::DONE) {
    // An etag in the batch means an earlier attempt finished the S3 side but stopped before the
    // server completed the batch, so only the completion is left to do.
    if (batch.is_s3() && !batch.etag.isEmpty()) {
      qCInfo(lc).noquote() << "The transfer was already completed on S3, jumping to the completion step";
    } else {
      try {
        // Only a changed file drops the transfer. Other exceptions pass by this handler and leave
        // the record, from which the next attempt resumes.
        upload_chunks(args, transfer, blob, chunked, stamp);
      } catch (const FileChangedDuringUpload &) {
        drop_transfer(args, transfer);
        throw;
      }
    }
    // Must come before the status becomes DONE, because complete_upload asks the server to
    // complete the batch only while the status is something else. If it throws, the stored status
    // is still ONGOING and the completion is tried again.
    complete_upload(transfer, blob);
    transfer.status = TransferStatus::DONE;
    dao_->set_transfer_status(TransferKind::Upload, transfer);
    // The stored batch changes only where the storage gave it something new (S3 parts, etag);
    // its upload index is set again by the completion of a later attempt. A batch of the
    // server's own handler gets nothing new.
    const auto without_index = [](QVariantMap map) {
      map.remove(QStringLiteral("upload_idx"));
      return map;
    };
    if (batch.is_s3() && without_index(stored_batch_map(batch)) != without_index(transfer.batch)) {
      store(transfer);
    }
  } else {
    // For a DONE record this sends no completion request; it only fills in the blob and the batch
    // entry that the linking needs.
    complete_upload(transfer, blob);
  }

  // Last look at the record before a document is created, so a Direct Transfer cancelled during
  // the completion creates none.
  if (args.is_direct_transfer) {
    check_record(args, transfer);
  }
  const QJsonValue result = link_blob_to_doc(args, transfer, blob, chunked);

  // The linking of a chunked upload asks the server to keep the batch, so its file is deleted here
  // under the same condition. The document is already linked by now, so a failure is only logged.
  if (chunked) {
    try {
      batch.delete_file(0);
    } catch (const std::exception &error) {
      qCWarning(lc).noquote() << "Cannot delete the batchId" << batch.uid << error.what();
    }
  }
  on_success(args, transfer, result);
  return result;
}

// Returns a transfer with a live batch_obj, either the stored one or a new one. A stored transfer
// is resumed when the server still knows its batch and the file has the same stamp; otherwise its
// record is removed and a new batch is made. A stored transfer that is not ONGOING or DONE ends in
// UploadPaused.
Upload BaseUploader::get_transfer(const UploadArgs &args, const orvane::FileBlob &blob,
                                  const QString &file_stamp) {
  orvane::Client &client = remote_.client();
  // The idempotency key of a linking that may have reached the server: a new batch for the same
  // file keeps it, so that the server answers the repeat with the document it already created.
  std::optional<QString> previous_key;
  std::optional<Upload> existing = find_transfer(args);
  const bool none_found = !existing;
  if (existing) {
    if (existing->status != TransferStatus::ONGOING && existing->status != TransferStatus::DONE) {
      qCInfo(lc).noquote() << "Retrieved paused transfer" << existing->to_text() << ", kept paused then";
      throw UploadPaused(existing->uid.value_or(-1));
    }
    qCInfo(lc).noquote() << "Retrieved ongoing transfer" << existing->to_text();
    const QString batch_id = existing->batch.value("batchId").toString();
    const bool s3 = existing->batch.value("provider").toString() == orvane::Settings::UPLOAD_PROVIDER_S3;
    // The bytes the server holds were read from another content of the file: none is kept.
    const bool other_content =
        !existing->file_stamp.isEmpty() && !file_stamp.isEmpty() && existing->file_stamp != file_stamp;
    bool found = false;
    try {
      // A record without a batch id is handled like a batch the server has lost, so both restart
      // by the same path.
      if (batch_id.isEmpty()) {
        throw orvane::HTTPError(404, QStringLiteral("No batch recorded"));
      }
      // The answers are not used, only whether the calls throw. A 404 means the batch is gone;
      // another HTTP error is passed on before the record is touched, so a server in trouble
      // doesn't cost the progress made.
      if (!other_content) {
        if (s3) {
          client.uploads().get(batch_id);
        } else {
          client.uploads().get(batch_id, 0);
        }
        found = true;
      }
    } catch (const orvane::HTTPError &error) {
      if (error.status != 404) {
        throw;
      }
      qCInfo(lc).noquote() << "No associated batch found, restarting from zero";
    }
    if (!found) {
      if (other_content) {
        qCInfo(lc).noquote() << "The file changed since its upload started, restarting from zero";
        try {
          orvane::Batch::from_map(&client, QJsonObject::fromVariantMap(existing->batch)).cancel();
        } catch (const std::exception &error) {
          qCDebug(lc).noquote() << "Cannot cancel the batch" << batch_id << error.what();
        }
      }
      // Linking starts after DONE is stored, so a DONE record is the one whose key the server may
      // have seen.
      if (existing->status == TransferStatus::DONE) {
        previous_key = existing->request_uid;
      }
      // Uses the pair and path of the stored record, which can differ from those in args.
      dao_->remove_transfer(TransferKind::Upload, existing->doc_pair, existing->path,
                            existing->is_direct_transfer);
    }
    if (found) {
      qCInfo(lc).noquote() << "Associated batch found, resuming the upload";
      // The resumed record keeps its own chunk_size, so a change of the option in between doesn't
      // move the borders of chunks the server already holds.
      existing->batch_obj = std::make_shared<orvane::Batch>(rebuild_batch(client, existing->batch));
      return *existing;
    }
  }

  const bool s3 = Feature::s3 && remote_.uploads_has_s3();
  const QString handler =
      s3 ? QString::fromLatin1(orvane::Settings::UPLOAD_PROVIDER_S3) : QStringLiteral("default");
  const orvane::Headers headers =
      Remote::request_metrics_header({{"upload.provider", s3 ? handler : QStringLiteral("orvane")}});
  orvane::Batch batch;
  try {
    // An answer that can't be parsed is turned into an HTTP 500, so callers handle it like a
    // failure of the server.
    batch = client.uploads().batch(handler, headers);
  } catch (const orvane::BadResponse &) {
    const QString message = QStringLiteral("Cannot parse the batch response: invalid data from the server");
    qCWarning(lc).noquote() << message;
    throw orvane::HTTPError(500, message);
  }

  // An earlier record of the same pair (under another path) or path gives way; looking first
  // spares a write when there is none, the usual case. The lookup that found nothing above is
  // not made again.
  const bool by_pair = bool(args.doc_pair);
  // Tells whether a record of the given kind exists, by pair when there is one and by path
  // otherwise. It answers false without a query when the first lookup was this same one and found
  // nothing.
  const auto earlier_in = [&](bool direct_transfer) -> bool {
    if (none_found && finds_as(direct_transfer, by_pair)) {
      return false;
    }
    if (direct_transfer) {
      return by_pair ? bool(dao_->get_dt_upload(std::nullopt, args.doc_pair))
                     : bool(dao_->get_dt_upload(std::nullopt, std::nullopt, args.path));
    }
    return by_pair ? bool(dao_->get_upload(std::nullopt, args.doc_pair))
                   : bool(dao_->get_upload(std::nullopt, std::nullopt, args.path));
  };
  // The second lookup runs only when the first finds nothing.
  const bool earlier = earlier_in(false) || earlier_in(true);
  if (earlier) {
    dao_->remove_transfer(TransferKind::Upload, args.doc_pair, args.path, args.is_direct_transfer);
  }
  Upload transfer;
  transfer.path = args.path;
  transfer.status = TransferStatus::ONGOING;
  transfer.engine = args.engine_uid;
  transfer.is_direct_edit = args.is_direct_edit;
  transfer.is_direct_transfer = args.is_direct_transfer;
  transfer.filesize = blob.size;
  transfer.doc_pair = args.doc_pair;
  transfer.remote_parent_path = args.remote_parent_path;
  transfer.remote_parent_ref = args.remote_parent_ref;
  transfer.chunk_size = Options::get_int("chunk_size") * FILE_BUFFER_SIZE;
  // batch_obj is the live batch with its credentials, while batch is the map for the database
  // without them; store() later makes the second from the first.
  transfer.batch_obj = std::make_shared<orvane::Batch>(batch);
  transfer.batch = stored_batch_map(batch);
  transfer.file_stamp = file_stamp;
  // Only these two commands get a key of their own; without one, link_blob_to_doc sends no
  // idempotency header.
  if (Options::get_bool("use_idempotent_requests") &&
      (args.command == QLatin1String("FileManager.Import") ||
       args.command == QLatin1String("OrvaneTessal.CreateFile"))) {
    transfer.request_uid = new_request_uid();
  }
  // Comes after the new key so that the earlier one wins. If the earlier record had no key,
  // previous_key is empty and the new one stays.
  if (previous_key) {
    transfer.request_uid = previous_key;
  }
  qCInfo(lc).noquote() << "Instantiated transfer" << transfer.to_text();
  // Saved before the first byte is sent, so an upload stopped early already has a record to resume
  // from.
  save_transfer(transfer);
  return transfer;
}

// Sends the bytes the server doesn't have yet, in chunks or in one piece, and keeps the record in
// step with them. It doesn't complete the batch on the server; complete_upload does that.
void BaseUploader::upload_chunks(const UploadArgs &args, Upload &transfer, const orvane::FileBlob &blob,
                                 bool chunked, const std::optional<utils::FileStamp> &stamp) {
  orvane::Batch &batch = *transfer.batch_obj;
  const QSharedPointer<RemoteUploadAction> action = Action::create<RemoteUploadAction>(
      args.path, blob.size, remote_.reporter(), args.engine_uid, args.doc_pair);
  action->is_direct_transfer = args.is_direct_transfer;
  action->chunk_transfer_start_time_ns = double(monotonic_ns());
  // Finishes the action on each way out of the method, exceptions included.
  ActionScope scope(action);
  try {
    // The callback holds transfer by reference; the uploader is local to this block, so it ends
    // before the transfer does.
    std::unique_ptr<orvane::Uploader> uploader = batch.get_uploader(
        blob, chunked, transfer.chunk_size, remote_.upload_callbacks(),
        [&transfer](const QJsonObject &batch_map) { transfer.token_callback(batch_map.toVariantMap()); });
    qCInfo(lc).noquote() << "Using" << uploader->describe();

    if (chunked) {
      action->status_checked_by_uploader = true;
      action->chunk_size = uploader->chunk_size();
      // A resumed upload starts from the chunks already sent: 3 chunks of 10 in a file of 45 start
      // at 30. With all 5 the count is 45 and not 50.
      action->set_progress(
          double(uploaded_bytes(uploader->chunk_size(), uploader->uploaded_chunk_ids().size(), blob.size)));
      // The clock starts again here, so the time taken to prepare the uploader is not counted as
      // transfer time.
      action->chunk_transfer_start_time_ns = double(monotonic_ns());
      if (batch.is_s3()) {
        store(transfer);
      }
      qint64 last_ping = monotonic_ns();
      uploader->iter_upload([&] {
        // A change stops the upload at the chunk that saw it, not at the last one.
        check_unchanged(args.path, stamp);
        // Looked at once per chunk, so a chunk that takes longer than the interval delays the ping
        // until it ends.
        if (!batch.provider.isEmpty() && batch.is_s3() && monotonic_ns() - last_ping > ping_interval_ns_) {
          qCInfo(lc).noquote() << "Pinging the batchId" << batch.uid
                               << "to prevent its purgation from the transient store";
          remote_.client().uploads().get(batch.uid);
          last_ping = monotonic_ns();
        }
        action->set_progress(
            double(uploaded_bytes(uploader->chunk_size(), uploader->uploaded_chunk_ids().size(), blob.size)));
        transfer.progress = action->get_percent();
        dao_->set_transfer_progress(TransferKind::Upload, transfer);
        // A dirty transfer is left to the next block, so the batch is written once per chunk and
        // not twice.
        if (batch.is_s3() && !transfer.is_dirty) {
          // The parts stored so far go with the batch: a resume needs them where the storage
          // cannot list the parts of an upload.
          store(transfer);
        }
        if (transfer.is_dirty) {
          // The credentials in the renewed map are not stored (only the rest of the batch).
          qCInfo(lc).noquote() << "Batch.extraInfo updated with"
                               << QJsonDocument(QJsonObject::fromVariantMap(stored_batch_map(batch)))
                                      .toJson(QJsonDocument::Compact);
          store(transfer);
          // Cleared after the store, so the flag stays set if the write throws.
          transfer.is_dirty = false;
        }
        // Kept last because it throws on a pause or cancel: by then the progress and batch of this
        // chunk are stored, and a resume doesn't send it again.
        check_record(args, transfer);
      });
    } else {
      uploader->upload();
      action->set_progress(action->progress() + double(blob.size));
    }

    if (batch.is_s3()) {
      // The completion needs the blob's entry in the batch. When the steps above left none,
      // upload() is called to get it.
      if (!batch.blobs.contains(uploader->blob().file_idx)) {
        uploader->upload();
      }
      // Keeps what S3 returned, before the server is asked to complete the batch. If that request
      // fails, the next attempt finds the etag and skips the sending.
      store(transfer);
    }
  } catch (const orvane::S3Error &error) {
    // An unknown upload id is taken as one already completed, so the method goes on and leaves it
    // to the completion to succeed or fail. Other S3 errors are passed on.
    if (error.code != QLatin1String("NoSuchUpload")) {
      throw;
    }
    qCWarning(lc).noquote() << "Either the upload ID does not exist or the it was already completed.";
  } catch (const orvane::BadResponse &) {
    const QString message = QStringLiteral("Cannot parse the server response: invalid data from the server");
    qCWarning(lc).noquote() << message;
    throw orvane::HTTPError(500, message);
  }
  // Placed after the handlers so that it also covers an upload in one piece and the S3 case that
  // was only logged. It catches a change made since the last chunk was checked.
  check_unchanged(args.path, stamp);
}

// Ties the blob to index 0 of the batch, the index the linking refers to, then has the server
// complete the batch unless the record is already DONE.
void BaseUploader::complete_upload(Upload &transfer, orvane::FileBlob &blob) {
  orvane::Batch &batch = *transfer.batch_obj;
  blob.batch_id = batch.uid;
  blob.file_idx = 0;
  batch.upload_idx = 1;
  // A batch rebuilt from the record has no blobs, since they are never stored. An entry left by
  // the sending is kept, as it may hold what the storage returned.
  if (!batch.blobs.contains(0)) {
    batch.blobs.insert(0, blob);
  }
  if (transfer.status != TransferStatus::DONE) {
    orvane::Headers headers;
    headers.set(TRANSACTION_TIMEOUT_HEADER, QByteArray::number(TX_TIMEOUT));
    batch.complete(headers, TX_TIMEOUT);
  }
}

// Creates or updates the document from the completed batch and returns the server's answer. On an
// error it decides which key and status the next attempt will find, then throws the error again.
QJsonValue BaseUploader::link_blob_to_doc(const UploadArgs &args, Upload &transfer,
                                          const orvane::FileBlob &blob, bool chunked) {
  orvane::Headers headers;
  headers.set(TRANSACTION_TIMEOUT_HEADER, QByteArray::number(TX_TIMEOUT));
  if (transfer.request_uid) {
    headers.set(orvane::Settings::IDEMPOTENCY_KEY, transfer.request_uid->toUtf8());
  }
  // Lets the batch outlive the linking; upload() deletes its file afterwards.
  if (chunked) {
    headers.set(orvane::Settings::BATCH_NO_DROP, "true");
  }
  // Only the caller's headers are checked, before they are merged, since the ones above are built
  // here.
  for (const auto &[name, value] : args.headers.items()) {
    check_header_value(name, value);
  }
  headers.update(args.headers);

  const QSharedPointer<LinkingAction> action =
      Action::create<LinkingAction>(args.path, blob.size, remote_.reporter(), args.engine_uid, args.doc_pair);
  action->is_direct_transfer = args.is_direct_transfer;
  ActionScope scope(action);
  try {
    orvane::Batch &batch = *transfer.batch_obj;
    // A Direct Transfer with a document type creates the document under the remote parent and
    // reads it back by its path; args.command is not used. The file id "0" is the index set in
    // complete_upload.
    if (args.is_direct_transfer && !args.doc_type.isEmpty()) {
      QJsonObject content{{"upload-batch", batch.uid}, {"upload-fileId", "0"}};
      QJsonObject entity{{"entity-type", "document"},
                         {"name", blob.name},
                         {"type", args.doc_type},
                         {"properties", QJsonObject{{"dc:title", blob.name}, {"file:content", content}}}};
      remote_.upload_folder_type(args.remote_parent_path, entity, headers);
      const QString path = args.remote_parent_path + "/" + blob.name;
      return remote_.client().documents().get(path, {}, false, headers);
    }
    orvane::Operation operation;
    operation.command = args.command;
    operation.params = args.params;
    operation.context = args.context;
    operation.headers = headers;
    // Zero or a negative timeout means TX_TIMEOUT.
    operation.timeout = args.timeout > 0 ? args.timeout : TX_TIMEOUT;
    return batch.execute(operation, 0).json();
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << "Error while linking blob to doc:" << error.what();
    action->set_finalizing_status(QStringLiteral("Error"));
    // A connection that broke may have let the server create the document: the same key lets a
    // retry find it instead of creating a second one.
    // The same holds while the server still runs the request under this key.
    // A linking stopped because the worker was told to quit may have reached the server too.
    if (!dynamic_cast<const orvane::ConnectionError *>(&error) &&
        !dynamic_cast<const orvane::OngoingRequestError *>(&error) &&
        !dynamic_cast<const ThreadInterrupt *>(&error)) {
      // With the other errors the request under this key is over, so the next attempt goes out as
      // a new request. The key is stored at once, since that attempt may read it from the
      // database.
      transfer.request_uid = new_request_uid();
      dao_->update_upload_requestid(transfer);
    }
    // Back to ONGOING, so that the next attempt completes the batch again, or starts a new one if
    // the server has lost it, instead of going straight to the linking that just failed.
    if (is_http_404(error)) {
      transfer.status = TransferStatus::ONGOING;
      dao_->set_transfer_status(TransferKind::Upload, transfer);
    }
    throw;
  }
}

} // namespace ovtessal
