/*
 * Sends one Direct Transfer pair to the server: a folder is created with a direct call, while a
 * file goes through the shared upload flow, which uses the overrides here to find, save and finish
 * its record. upload_pair is the entry point and sets the session number before the flow starts,
 * because on_success reads it later. Both ways store the created document as a session item, and a
 * folder also releases the items waiting below it.
 */
#include "ovtessal/client/uploader/direct_transfer_uploader.h"

#include "ovtessal/core/exceptions.h"

#include "orvane/documents.h"
#include "orvane/errors.h"
#include "orvane/mimetype.h"
#include "orvane/settings.h"

#include <QFileInfo>
#include <QLoggingCategory>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.client.uploader.direct_transfer")
}

// The record's uid is not known yet, so it is left out and the pair's id alone selects the record.
std::optional<Upload> DirectTransferUploader::find_transfer(const UploadArgs &args) const {
  return dao_->get_dt_upload(std::nullopt, args.doc_pair);
}

std::optional<Upload> DirectTransferUploader::reload_transfer(const Upload &transfer) const {
  return dao_->get_dt_upload(transfer.uid);
}

void DirectTransferUploader::save_transfer(Upload &transfer) {
  dao_->save_dt_upload(transfer);
}

// A session number of 0 or less, or a result that is not a JSON object, stores nothing.
void DirectTransferUploader::on_success(const UploadArgs &, Upload &, const QJsonValue &result) {
  // The Processor deletes the record once the item ends.
  if (session_ > 0 && result.isObject()) {
    dao_->save_session_item(session_, result.toObject());
  }
}

// Engine "abc", session 4 and pair 17 give "dt-folder-abc-4-17".
QString DirectTransferUploader::folder_request_key(const QString &engine_uid, const DocPair &pair) {
  return QStringLiteral("dt-folder-%1-%2-%3").arg(engine_uid).arg(pair.session).arg(pair.id);
}

// The children are found by the folder's local path; the remote path and uid come from the
// server's answer, so this can run only once the folder exists there.
void DirectTransferUploader::release_children(const DocPair &pair, const QJsonObject &folder) {
  dao_->update_remote_parent_path_dt(pair.local_path, folder.value("path").toString(),
                                     folder.value("uid").toString());
}

// Without a document type the creation call itself returns the folder. With one, the folder is
// created first and then fetched by its path, since release_children needs its path and uid.
QJsonObject DirectTransferUploader::upload_folder(const DocPair &pair, const QString &engine_uid) {
  const QString session = QString::number(pair.session);
  // A creation retried after its answer was lost (a cut connection, a restart) gets the folder
  // the first attempt made instead of a second one.
  orvane::Headers idempotency;
  idempotency.set(orvane::Settings::IDEMPOTENCY_KEY, folder_request_key(engine_uid, pair).toUtf8());
  QJsonObject created;
  if (!pair.doc_type || pair.doc_type->isEmpty()) {
    created = remote_.upload_folder(pair.remote_parent_path, {{"title", pair.local_name}},
                                    {{"directTransfer.session.number", session}}, idempotency);
  } else {
    const QJsonObject entity{{"entity-type", "document"},
                             {"name", pair.local_name},
                             {"type", *pair.doc_type},
                             {"properties", QJsonObject{{"dc:title", pair.local_name}}}};
    orvane::Headers headers = idempotency;
    headers.set("directTransfer.session.number", session.toUtf8());
    remote_.upload_folder_type(pair.remote_parent_path, entity, headers);
    // Parent "/a/b" and name "Docs" are looked up as "/a/b/Docs".
    const QString path = pair.remote_parent_path + "/" + pair.local_name;
    try {
      created = remote_.client().documents().get(path);
    } catch (const orvane::HTTPError &error) {
      // Only a 404 becomes NotFound; other HTTP errors go on unchanged with their status.
      if (error.status != 404) {
        throw;
      }
      throw NotFound(QStringLiteral("Could not find %1 on %2").arg(path, remote_.host()));
    }
  }
  release_children(pair, created);
  return created;
}

QJsonObject DirectTransferUploader::upload_pair(const DocPair &pair, const QString &engine_uid) {
  qCInfo(lc).noquote() << QString("Direct Transfer of %1 into %2 (%3)")
                              .arg(pair.local_path, pair.remote_parent_path, pair.remote_parent_ref);
  // on_success is not given the pair, so its session number is kept in the member.
  session_ = pair.session;
  if (pair.duplicate_behavior == QLatin1String("ignore")) {
    if (const std::optional<QJsonObject> existing =
            remote_.find_in_parent(pair.remote_parent_ref, pair.local_name, pair.folderish)) {
      qCInfo(lc).noquote() << "Ignoring the transfer as a document already has the name" << pair.local_name
                           << "on the server";
      // The items below a folder found there go into it: they would wait for ever otherwise.
      if (pair.folderish) {
        release_children(pair, *existing);
      }
      // An ignored pair leaves no session item, and the empty map tells the caller so.
      return {};
    }
  }

  QJsonObject result;
  if (pair.folderish) {
    result = upload_folder(pair, engine_uid);
  } else {
    const QFileInfo info(pair.local_path);
    UploadArgs args;
    args.path = pair.local_path;
    args.command = QStringLiteral("FileManager.Import");
    args.filename = pair.local_name;
    args.context = {{"currentDocument", pair.remote_parent_path}};
    // "overwite" is the operation's own parameter name.
    args.params = {{"overwite", pair.duplicate_behavior == QLatin1String("override")}};
    args.engine_uid = engine_uid;
    args.is_direct_transfer = true;
    args.remote_parent_path = pair.remote_parent_path;
    args.remote_parent_ref = pair.remote_parent_ref;
    args.doc_pair = pair.id;
    args.doc_type = pair.doc_type.value_or(QString());
    const QString suffix = info.suffix();
    // The suffix is what follows the last dot: "a.tar.gz" sends ".gz" and "Makefile" sends "None".
    args.headers = Remote::request_metrics_header({
        {"directTransfer.file.extension", suffix.isEmpty() ? QStringLiteral("None") : "." + suffix},
        {"directTransfer.file.mimetype", orvane::guess_mimetype(pair.local_name)},
        {"directTransfer.file.size", QString::number(info.size())},
        {"directTransfer.duplicate.file.behavior", pair.duplicate_behavior},
        {"directTransfer.session.number", QString::number(pair.session)},
    });
    // The result is stored as a session item by on_success.
    return BaseUploader::upload(args).toObject();
  }
  // Only folders get here; saving a file's result as well would store its item twice.
  dao_->save_session_item(pair.session, result);
  return result;
}

} // namespace ovtessal
