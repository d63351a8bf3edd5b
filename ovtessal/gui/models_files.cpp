/*
 * Stores pair maps as rows of the fixed file roles and replaces the whole list on each add_files
 * call, despite the name. The size stays a number in the row and becomes text only when a role is
 * read.
 */
#include "ovtessal/gui/models_files.h"

#include "ovtessal/core/options.h"
#include "ovtessal/core/utils_text.h"

namespace ovtessal::gui {

namespace {

const QStringList FILE_ROLES = {"id",
                                "last_error_details",
                                "folderish",
                                "last_contributor",
                                "last_error",
                                "last_remote_update",
                                "last_sync_date",
                                "last_transfer",
                                "local_parent_path",
                                "local_path",
                                "name",
                                "remote_name",
                                "remote_ref",
                                "state",
                                "size"};
// The position of "size" in FILE_ROLES, counted from 0; it has to move with the list.
constexpr int F_SIZE = 14;

} // namespace

FileModel::FileModel(Translate translate, QObject *parent)
    : RowModel(FILE_ROLES, {}, true, parent), translate_(std::move(translate)) {}

// A missing size converts to 0 and is formatted like any other number.
QVariant FileModel::role_value(const Row &row, int role_index) const {
  if (role_index == F_SIZE)
    return QString("(%1)").arg(
        utils::sizeof_fmt(row.at(F_SIZE).toDouble(), translate_(QStringLiteral("BYTE_ABBREV"), {})));
  return RowModel::role_value(row, role_index);
}

void FileModel::add_files(const QVariantList &rows) {
  QList<QVariantMap> maps;
  maps.reserve(rows.size());
  for (const QVariant &row : rows)
    maps.append(row.toMap());
  add_files(maps);
}

void FileModel::add_files(const QList<QVariantMap> &rows) {
  const qint64 history = Options::get_int(QStringLiteral("feature_systray_history"));
  // For 8 rows, an option of 5 keeps 5 and 0 keeps none, while -1 or 10 keeps all 8. The result
  // never exceeds the list, so the loop's at(i) stays in range.
  const qsizetype keep = history >= 0 && history < rows.size() ? history : rows.size();
  QList<Row> kept;
  kept.reserve(keep);
  for (qsizetype i = 0; i < keep; ++i)
    kept.append(make_row(rows.at(i)));
  reset_rows(std::move(kept));
  emit_changed();
}

} // namespace ovtessal::gui
