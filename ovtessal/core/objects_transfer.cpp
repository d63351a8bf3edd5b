#include "ovtessal/core/objects_transfer.h"

#include "ovtessal/core/objects_row.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace ovtessal {

QString to_text(TransferKind kind) {
  return kind == TransferKind::Download ? QStringLiteral("download") : QStringLiteral("upload");
}

// --- Transfer -----------------------------------------------------------------------------------

QString Transfer::name() const {
  QString normalized = path;
  normalized.replace(QLatin1Char('\\'), QLatin1Char('/'));
  while (normalized.endsWith(QLatin1Char('/')) && normalized.size() > 1) {
    normalized.chop(1);
  }
  return normalized.section(QLatin1Char('/'), -1);
}

QString Transfer::to_text() const {
  const QString label =
      kind() == TransferKind::Download ? QStringLiteral("Download") : QStringLiteral("Upload");
  return QStringLiteral("<%1[%2] path=%3, status=%4, engine=%5, doc_pair=%6, progress=%7>")
      .arg(label, uid ? QString::number(*uid) : QStringLiteral("null"), path, ovtessal::to_text(status),
           engine, doc_pair ? QString::number(*doc_pair) : QStringLiteral("null"),
           QString::number(progress, 'f', 1));
}

void Transfer::fill_from_row(const QVariantMap &r) {
  uid = row::optional_integer(r, QStringLiteral("uid"));
  path = row::text(r, QStringLiteral("path"));
  status = transfer_status_from_value(static_cast<int>(row::integer(r, QStringLiteral("status"), -1)),
                                      TransferStatus::DONE);
  engine = row::text(r, QStringLiteral("engine"));
  is_direct_edit = row::boolean(r, QStringLiteral("is_direct_edit"));
  is_direct_transfer = row::boolean(r, QStringLiteral("is_direct_transfer"));
  progress = row::real(r, QStringLiteral("progress"));
  doc_pair = row::optional_integer(r, QStringLiteral("doc_pair"));
  filesize = row::integer(r, QStringLiteral("filesize"));
}

// --- Download -----------------------------------------------------------------------------------

Download Download::from_row(const QVariantMap &r) {
  Download download;
  download.fill_from_row(r);
  download.tmpname = row::optional_text(r, QStringLiteral("tmpname"));
  download.url = row::optional_text(r, QStringLiteral("url"));
  return download;
}

// --- Upload -------------------------------------------------------------------------------------

void Upload::token_callback(const QVariantMap &batch_map) {
  batch = batch_map;
  is_dirty = true;
}

QString Upload::batch_json() const {
  QVariantMap stored = batch;
  stored.remove(QStringLiteral("blobs"));
  if (!file_stamp.isEmpty())
    stored.insert(QStringLiteral("fileStamp"), file_stamp);
  return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(stored)).toJson(QJsonDocument::Compact));
}

Upload Upload::from_row(const QVariantMap &r) {
  Upload upload;
  upload.fill_from_row(r);
  const QString batch = row::text(r, QStringLiteral("batch"));
  if (!batch.isEmpty()) {
    // A batch that is not a JSON object reads as no batch.
    upload.batch = QJsonDocument::fromJson(batch.toUtf8()).object().toVariantMap();
    upload.file_stamp = upload.batch.take(QStringLiteral("fileStamp")).toString();
  }
  upload.chunk_size = row::integer(r, QStringLiteral("chunk_size"));
  upload.remote_parent_path = row::text(r, QStringLiteral("remote_parent_path"), QLatin1String(""));
  upload.remote_parent_ref = row::text(r, QStringLiteral("remote_parent_ref"), QLatin1String(""));
  upload.request_uid = row::optional_text(r, QStringLiteral("request_uid"));
  return upload;
}

// --- Session ------------------------------------------------------------------------------------

Session Session::from_row(const QVariantMap &r) {
  Session session;
  session.uid = row::integer(r, QStringLiteral("uid"));
  session.remote_path = row::text(r, QStringLiteral("remote_path"));
  session.remote_ref = row::text(r, QStringLiteral("remote_ref"));
  session.status = transfer_status_from_value(static_cast<int>(row::integer(r, QStringLiteral("status"), -1)),
                                              TransferStatus::DONE);
  session.uploaded_items = row::integer(r, QStringLiteral("uploaded"));
  session.total_items = row::integer(r, QStringLiteral("total"));
  session.engine = row::text(r, QStringLiteral("engine"));
  session.created_on = row::text(r, QStringLiteral("created_on"));
  session.completed_on = row::text(r, QStringLiteral("completed_on"));
  session.description = row::text(r, QStringLiteral("description"));
  session.planned_items = row::integer(r, QStringLiteral("planned_items"));
  return session;
}

QString Session::to_text() const {
  return QStringLiteral("<Session[%1] remote_path=%2, status=%3, uploaded=%4, total=%5, planned=%6>")
      .arg(QString::number(uid), remote_path, ovtessal::to_text(status), QString::number(uploaded_items),
           QString::number(total_items), QString::number(planned_items));
}

} // namespace ovtessal
