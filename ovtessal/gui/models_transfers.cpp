/*
 * Holds the rows of the two transfer lists, which are fed by whole lists of maps and by progress
 * reports that touch only the matching rows. A row is a list of raw values indexed by the role
 * enums; sizes, percentages and metrics are turned into text when a view reads them. The transfer
 * list is rebuilt at each new list. The Direct Transfer list is updated in place once it has rows,
 * and carries the finalizing mark, which comes from progress reports, over to the new rows.
 */
#include "ovtessal/gui/models_transfers.h"

#include "ovtessal/core/constants.h"
#include "ovtessal/core/objects_transfer.h"
#include "ovtessal/core/utils_text.h"
#include "ovtessal/gui/models_text.h"

#include <QFileInfo>
#include <algorithm>
#include <cmath>

namespace ovtessal::gui {

namespace {

// The order must match TransferRole, because rows are indexed by it: "progress" is the fourth name
// and T_PROGRESS is 3.
const QStringList TRANSFER_ROLES = {
    "uid",    "name",           "status",     "progress",        "transfer_type",
    "engine", "is_direct_edit", "finalizing", "progress_metrics"};
// These have no entry in TransferRole and are reached by name through field() and set_field();
// progress_metrics() computes with them.
const QStringList TRANSFER_EXTRA = {"filesize", "tmpname", "speed"};
enum TransferRole {
  T_UID,
  T_NAME,
  T_STATUS,
  T_PROGRESS,
  T_TYPE,
  T_ENGINE,
  T_DIRECT_EDIT,
  T_FINALIZING,
  T_METRICS
};

// Same order as DirectTransferRole. The indexes of the two lists are not interchangeable: "engine"
// is 4 here but 5 in TransferRole.
const QStringList DT_ROLES = {
    "uid",        "name",     "status",           "progress",           "engine",
    "finalizing", "filesize", "transferred",      "remote_parent_path", "remote_parent_ref",
    "shadow",     "doc_pair", "finalizing_status"};
enum DirectTransferRole {
  D_UID,
  D_NAME,
  D_STATUS,
  D_PROGRESS,
  D_ENGINE,
  D_FINALIZING,
  D_FILESIZE,
  D_TRANSFERRED,
  D_PARENT_PATH,
  D_PARENT_REF,
  D_SHADOW,
  D_DOC_PAIR,
  D_FINALIZING_STATUS
};

// Used for the transfer list; the Direct Transfer list marks a row finalizing on "Linking" alone.
bool is_finishing_step(const QString &action_type) {
  return action_type == QLatin1String("Linking") || action_type == QLatin1String("Verification");
}

QList<QVariantMap> maps_of(const QVariantList &rows) {
  QList<QVariantMap> maps;
  maps.reserve(rows.size());
  for (const QVariant &row : rows)
    maps.append(row.toMap());
  return maps;
}

} // namespace

// Transfers

TransferModel::TransferModel(Translate translate, QObject *parent)
    : RowModel(TRANSFER_ROLES, TRANSFER_EXTRA, true, parent), translate_(std::move(translate)) {}

QVariantMap TransferModel::row_of(const Transfer &transfer) {
  QVariantMap row;
  // A missing value becomes an invalid QVariant and not 0, which would look like a real number.
  row["uid"] = transfer.uid ? QVariant(transfer.uid.value()) : QVariant();
  row["path"] = transfer.path;
  row["name"] = transfer.name();
  row["status"] = to_text(transfer.status);
  row["engine"] = transfer.engine;
  row["is_direct_edit"] = transfer.is_direct_edit;
  row["is_direct_transfer"] = transfer.is_direct_transfer;
  row["progress"] = transfer.progress;
  row["doc_pair"] = transfer.doc_pair ? QVariant(transfer.doc_pair.value()) : QVariant();
  row["filesize"] = transfer.filesize;
  // The dynamic type decides, so whatever is not a Download is reported as an upload.
  if (const auto *download = dynamic_cast<const Download *>(&transfer)) {
    row["transfer_type"] = QStringLiteral("download");
    row["tmpname"] = download->tmpname ? QVariant(download->tmpname.value()) : QVariant();
  } else {
    row["transfer_type"] = QStringLiteral("upload");
  }
  return row;
}

void TransferModel::normalise(Row &row) const {
  row[T_STATUS] = status_name(row.at(T_STATUS));
  // A row without the value gets a real false, so that the view does not receive an undefined one.
  if (!row.at(T_FINALIZING).isValid())
    row[T_FINALIZING] = false;
}

// Downloads are measured by the partial file on disk, uploads by their percentage: an upload of
// 2000 bytes at progress 50 counts 1000 bytes as done and shows 50%.
QString TransferModel::progress_metrics(const Row &row) const {
  const QString bytes = translate_(QStringLiteral("BYTE_ABBREV"), {});
  const double size = field(row, "filesize").toDouble();
  const bool download = row.at(T_TYPE).toString() == QLatin1String("download");
  double done = 0;
  if (download) {
    // What the partial file holds so far.
    const QString tmpname = field(row, "tmpname").toString();
    // A file that does not exist has size 0 for QFileInfo, so a download that has not begun to
    // write shows nothing done.
    done = tmpname.isEmpty() ? 0 : static_cast<double>(std::max<qint64>(QFileInfo(tmpname).size(), 0));
  } else {
    done = size * row.at(T_PROGRESS).toDouble() / 100.0;
  }
  // Avoids a division by zero when the size is 0 or missing; one byte done then already gives
  // 100%.
  const double whole = size > 0 ? size : 1;
  // Rounding down keeps a known size below 100% until it is reached: 999 of 1000 bytes give 99.
  // The cap covers a partial file larger than the stated size.
  const int percent = static_cast<int>(std::floor(std::min(100.0, done * 100.0 / whole)));
  QString text = QString("%1 / %2 (%3%)")
                     .arg(utils::sizeof_fmt(done, bytes), utils::sizeof_fmt(size, bytes))
                     .arg(percent);
  // A missing speed reads as 0, as does the one set in a finishing step, and the rate is then left
  // out.
  const double speed = field(row, "speed").toDouble();
  if (speed != 0)
    text += QString(" %1 %2/s")
                .arg(download ? QStringLiteral("↓") : QStringLiteral("↑"), utils::sizeof_fmt(speed, bytes));
  return text;
}

QVariant TransferModel::role_value(const Row &row, int role_index) const {
  // Computed at each read, so that a download shows the current size of its partial file.
  if (role_index == T_METRICS)
    return progress_metrics(row);
  return RowModel::role_value(row, role_index);
}

void TransferModel::set_transfers(const QVariantList &rows) {
  set_transfers(maps_of(rows));
}

void TransferModel::set_transfers(const QList<QVariantMap> &rows) {
  QList<Row> kept;
  kept.reserve(rows.size());
  // Nothing is taken over from the old rows: a speed or finalizing mark that the maps lack returns
  // only with the next progress report.
  for (const QVariantMap &row : rows)
    kept.append(make_row(row));
  reset_rows(std::move(kept));
  emit_changed();
}

void TransferModel::set_progress(const QVariantMap &action) {
  const QString name = action.value("name").toString();
  const QString type = action.value("action_type").toString();
  const bool finishing = is_finishing_step(type);
  update_rows([&](Row &row) {
    if (row.at(T_NAME).toString() != name)
      return false;
    set_field(row, "speed", finishing ? 0.0 : action.value("speed").toDouble());
    row[T_PROGRESS] = action.value("progress").toDouble();
    // The mark is only ever set here; a later report of another type leaves it on.
    if (finishing)
      row[T_FINALIZING] = true;
    return true;
  });
}

// Direct Transfer items

DirectTransferModel::DirectTransferModel(Translate translate, QObject *parent)
    : RowModel(DT_ROLES, {}, false, parent), translate_(std::move(translate)) {}

void DirectTransferModel::normalise(Row &row) const {
  row[D_STATUS] = status_name(row.at(D_STATUS));
  if (!row.at(D_FINALIZING).isValid())
    row[D_FINALIZING] = false;
  // Rows made from items normally bring no such value; false lets set_progress() and real_row()
  // treat them as real.
  if (!row.at(D_SHADOW).isValid())
    row[D_SHADOW] = false;
}

// The row keeps plain numbers, which the calculations need, and only the answer is formatted. The
// transferred amount is derived from size and progress: 2000 bytes at 25 percent give 500.
QVariant DirectTransferModel::role_value(const Row &row, int role_index) const {
  switch (role_index) {
  case D_PROGRESS:
    return grouped_number(row.at(D_PROGRESS).toDouble(), 1);
  case D_FILESIZE:
    return utils::sizeof_fmt(row.at(D_FILESIZE).toDouble(), translate_(QStringLiteral("BYTE_ABBREV"), {}));
  case D_TRANSFERRED:
    return utils::sizeof_fmt(row.at(D_FILESIZE).toDouble() * row.at(D_PROGRESS).toDouble() / 100.0,
                             translate_(QStringLiteral("BYTE_ABBREV"), {}));
  default:
    return RowModel::role_value(row, role_index);
  }
}

void DirectTransferModel::set_items(const QVariantList &rows) {
  set_items(maps_of(rows));
}

void DirectTransferModel::set_items(const QList<QVariantMap> &rows) {
  // The callback marks the shadow row, so that lookups skip it, and clears a finalizing mark it
  // may have from the item it was made from.
  reset_rows(padded_rows(rows, ROWS, shadow_, has_shadow_, [](Row &shadow) {
    shadow[D_SHADOW] = true;
    shadow[D_FINALIZING] = false;
  }));
  emit_changed();
}

void DirectTransferModel::update_items(const QVariantList &rows) {
  update_items(maps_of(rows));
}

void DirectTransferModel::update_items(const QList<QVariantMap> &rows) {
  // There is nothing to update in place yet, so the first items go through a full reset.
  if (rows_.isEmpty()) {
    set_items(rows);
    return;
  }
  const int count = static_cast<int>(rows_.size());
  // The new rows are collected before any is replaced, because real_row() searches the rows still
  // shown. If two items swap places and the first is finalizing, replacing row 0 at once would
  // erase its mark before row 1 looks for it. Items beyond the row count are left out.
  QList<Row> next;
  for (int i = 0; i < count; ++i) {
    if (i >= rows.size()) {
      next.append(shadow_);
      continue;
    }
    Row row = make_row(rows.at(i));
    // The database does not know the finishing step: an item shown finalizing stays so.
    if (const Row *shown = real_row(row.at(D_ENGINE).toString(), row.at(D_DOC_PAIR));
        shown && shown->at(D_FINALIZING).toBool()) {
      row[D_FINALIZING] = true;
      // A finalizing status that comes with the new item wins over the one shown.
      if (row.at(D_FINALIZING_STATUS).isNull())
        row[D_FINALIZING_STATUS] = shown->at(D_FINALIZING_STATUS);
    }
    next.append(std::move(row));
  }
  for (int i = 0; i < count; ++i)
    replace_row(i, std::move(next[i]));
  emit_changed();
}

void DirectTransferModel::set_progress(const QVariantMap &action) {
  const QString engine = action.value("engine").toString();
  const QVariant pair = action.value("doc_pair");
  // A missing pair would convert to 0 and could match a row by mistake.
  if (!pair.isValid() || pair.isNull())
    return;
  const qint64 doc_pair = pair.toLongLong();
  const bool linking = action.value("action_type").toString() == QLatin1String("Linking");
  update_rows([&](Row &row) {
    // A shadow row may carry the engine and pair of the item it was made from, so it is excluded
    // explicitly. The null test keeps a row without a pair from matching pair 0.
    if (row.at(D_SHADOW).toBool() || row.at(D_ENGINE).toString() != engine || row.at(D_DOC_PAIR).isNull() ||
        row.at(D_DOC_PAIR).toLongLong() != doc_pair)
      return false;
    row[D_PROGRESS] = action.value("progress").toDouble();
    if (linking) {
      row[D_FINALIZING] = true;
      row[D_FINALIZING_STATUS] = action.value("finalizing_status");
    }
    return true;
  });
}

// The result points into rows_ and is valid only until the rows change; update_items() is done
// with it before it replaces any.
const RowModel::Row *DirectTransferModel::real_row(const QString &engine, const QVariant &doc_pair) const {
  if (doc_pair.isNull())
    return nullptr;
  const qint64 pair = doc_pair.toLongLong();
  for (const Row &row : rows_)
    if (!row.at(D_SHADOW).toBool() && row.at(D_ENGINE).toString() == engine && !row.at(D_DOC_PAIR).isNull() &&
        row.at(D_DOC_PAIR).toLongLong() == pair)
      return &row;
  return nullptr;
}

bool DirectTransferModel::is_finalizing(const QString &engine, qint64 doc_pair) const {
  const Row *row = real_row(engine, doc_pair);
  return row && row->at(D_FINALIZING).toBool();
}

} // namespace ovtessal::gui
