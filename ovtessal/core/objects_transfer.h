// Transfers recorded in an engine database before bytes move (Download, Upload) and Direct
// Transfer sessions, with their construction from database rows (maps from column names to
// values; a missing column keeps the field's default).
#pragma once

#include "ovtessal/core/constants.h"

#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace orvane {
class Batch;
}

namespace ovtessal {

// What a transfer moves, which is also the table holding it (Downloads, Uploads).
enum class TransferKind { Download, Upload };

// "download" or "upload", for logs.
QString to_text(TransferKind kind);

// Common part of downloads and uploads.
struct Transfer {
  std::optional<qint64> uid; // nothing until stored
  QString path;              // the local file
  TransferStatus status = TransferStatus::ONGOING;
  QString engine; // engine uid
  bool is_direct_edit = false;
  bool is_direct_transfer = false;
  double progress = 0.0; // percentage
  std::optional<qint64> doc_pair;
  qint64 filesize = 0;

  virtual ~Transfer() = default;

  virtual TransferKind kind() const = 0;

  // The last component of `path`.
  QString name() const;

  // "<Download[<uid>] path=..., status=..., engine=..., doc_pair=..., progress=...>" for logs.
  QString to_text() const;

protected:
  Transfer() = default;
  Transfer(const Transfer &) = default;
  Transfer &operator=(const Transfer &) = default;

  // Fills the common fields; a status value that is not a TransferStatus reads as DONE.
  void fill_from_row(const QVariantMap &row);
};

struct Download : Transfer {
  std::optional<QString> tmpname; // the partial file
  std::optional<QString> url;

  TransferKind kind() const override { return TransferKind::Download; }

  // From a Downloads row.
  static Download from_row(const QVariantMap &row);
};

struct Upload : Transfer {
  QVariantMap batch; // the upload batch in its map form
  qint64 chunk_size = 0;
  QString remote_parent_path;
  QString remote_parent_ref;
  std::shared_ptr<orvane::Batch> batch_obj; // the live batch, not stored
  std::optional<QString> request_uid;       // idempotency id
  bool is_dirty = false;                    // the batch changed since it was stored; not stored
  // The file's stamp when the bytes on the server were read from it (stored with the batch):
  // a resume sends the rest only while the file keeps it.
  QString file_stamp;

  TransferKind kind() const override { return TransferKind::Upload; }

  // Called when the batch's upload token was refreshed, with the batch's new map form: the
  // next progress save also stores the batch.
  void token_callback(const QVariantMap &batch_map);

  // The batch as stored: compact JSON of the map without its "blobs" entry, with the file's
  // stamp.
  QString batch_json() const;

  // From an Uploads row; "batch" is decoded from JSON, a null "chunk_size" reads as 0.
  static Upload from_row(const QVariantMap &row);
};

// A Direct Transfer session.
struct Session {
  qint64 uid = 0;
  QString remote_path;
  QString remote_ref;
  TransferStatus status = TransferStatus::ONGOING;
  qint64 uploaded_items = 0;
  qint64 total_items = 0;
  QString engine; // engine uid
  QString created_on;
  QString completed_on;
  QString description;
  qint64 planned_items = 0;

  // From a Sessions row: "uid", "status", "remote_ref", "remote_path", "uploaded", "total",
  // "engine", "created_on", "completed_on", "description", "planned_items".
  static Session from_row(const QVariantMap &row);

  QString to_text() const;
};

} // namespace ovtessal
