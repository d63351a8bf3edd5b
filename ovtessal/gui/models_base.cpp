/*
 * Keeps each row as a flat array in which cell i belongs to key i, so a Qt role number maps to a
 * cell by a fixed offset. Subclasses turn maps into rows with make_row, install them with
 * reset_rows or replace_row, and override role_value for computed roles. Views, value() and the
 * change detection all read through role_value, so changes are judged on what is shown. Nothing
 * here calls emit_changed: a subclass does so after it has changed the rows.
 */
#include "ovtessal/gui/models_base.h"

#include "ovtessal/translator.h"

namespace ovtessal::gui {

Translate default_translate() {
  // Read from view callbacks, where an exception must not escape: without a translator (a
  // model built before the application's), the label itself.
  return [](const QString &label, const QStringList &values) {
    return Translator::instance() ? Translator::get(label, values) : label;
  };
}

// Roles come first in keys_, so a role's index is also its cell index. The extra keys sit behind
// them, where data() cannot reach them.
RowModel::RowModel(const QStringList &roles, const QStringList &extra, bool editable, QObject *parent)
    : QAbstractListModel(parent), roles_(roles), keys_(roles + extra), editable_(editable) {
  for (int i = 0; i < keys_.size(); ++i)
    key_index_.insert(keys_.at(i), i);
}

int RowModel::rowCount(const QModelIndex &parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant RowModel::data(const QModelIndex &index, int role) const {
  // Qt::UserRole + 1 gives index 0. Built-in roles such as Qt::DisplayRole come out negative and
  // are answered with an invalid value.
  const int role_index = role - Qt::UserRole - 1;
  if (!index.isValid() || index.row() >= rows_.size() || role_index < 0 || role_index >= roles_.size())
    return QVariant();
  return role_value(rows_.at(index.row()), role_index);
}

bool RowModel::setData(const QModelIndex &index, const QVariant &value, int role) {
  const int role_index = role - Qt::UserRole - 1;
  if (!index.isValid() || index.row() >= rows_.size() || role_index < 0 || role_index >= roles_.size())
    return false;
  rows_[index.row()][role_index] = value;
  Q_EMIT dataChanged(index, index, {role});
  return true;
}

Qt::ItemFlags RowModel::flags(const QModelIndex &index) const {
  if (!index.isValid())
    return Qt::NoItemFlags;
  if (editable_)
    return Qt::ItemIsEditable | Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  return QAbstractListModel::flags(index);
}

QHash<int, QByteArray> RowModel::roleNames() const {
  QHash<int, QByteArray> names;
  for (int i = 0; i < roles_.size(); ++i)
    names.insert(Qt::UserRole + 1 + i, roles_.at(i).toUtf8());
  return names;
}

// Returns the stored cells, extra keys included, and not the computed texts that value() gives.
QVariantMap RowModel::row_map(int row) const {
  QVariantMap map;
  if (row < 0 || row >= rows_.size())
    return map;
  for (int i = 0; i < keys_.size(); ++i)
    map.insert(keys_.at(i), rows_.at(row).at(i));
  return map;
}

QVariant RowModel::value(int row, const QString &role_name) const {
  const int role_index = static_cast<int>(roles_.indexOf(role_name));
  if (row < 0 || row >= rows_.size() || role_index < 0)
    return QVariant();
  return role_value(rows_.at(row), role_index);
}

QVariant RowModel::role_value(const Row &row, int role_index) const {
  return row.at(role_index);
}

// Keys absent from the map stay invalid and map entries the model does not know are dropped.
// normalise runs last, when every cell it may read has been filled.
RowModel::Row RowModel::make_row(const QVariantMap &map) const {
  Row row(keys_.size());
  for (int i = 0; i < keys_.size(); ++i) {
    auto it = map.constFind(keys_.at(i));
    if (it != map.constEnd())
      row[i] = it.value();
  }
  normalise(row);
  return row;
}

QVariant RowModel::field(const Row &row, const QString &key) const {
  const int i = key_index(key);
  return i < 0 ? QVariant() : row.at(i);
}

void RowModel::set_field(Row &row, const QString &key, const QVariant &value) const {
  const int i = key_index(key);
  if (i >= 0)
    row[i] = value;
}

// With a limit of 15, three maps give three rows and twelve shadows. The caller keeps the shadow
// between calls, so a later empty list still gives 15 shadows, while an empty list before any row
// has been seen gives no rows.
QList<RowModel::Row> RowModel::padded_rows(const QList<QVariantMap> &maps, int limit, Row &shadow,
                                           bool &has_shadow,
                                           const std::function<void(Row &shadow)> &mark) const {
  QList<Row> kept;
  for (const QVariantMap &map : maps) {
    if (kept.size() >= limit)
      break;
    kept.append(make_row(map));
  }
  if (!has_shadow && !kept.isEmpty()) {
    shadow = kept.first();
    mark(shadow);
    has_shadow = true;
  }
  if (has_shadow)
    while (kept.size() < limit)
      kept.append(shadow);
  return kept;
}

void RowModel::reset_rows(QList<Row> rows) {
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
}

QVector<QVariant> RowModel::shown(const Row &row) const {
  QVector<QVariant> values(roles_.size());
  for (int i = 0; i < roles_.size(); ++i)
    values[i] = role_value(row, i);
  return values;
}

// The shown values are taken before and after the swap, so the order of these steps matters. The
// new row is stored even when no role differs, which keeps changes to extra keys.
void RowModel::replace_row(int index, Row row) {
  if (index < 0 || index >= rows_.size())
    return;
  const QVector<QVariant> before = shown(rows_.at(index));
  rows_[index] = std::move(row);
  const QVector<QVariant> after = shown(rows_.at(index));
  QVector<int> changed;
  for (int i = 0; i < before.size(); ++i) {
    // Compared with their types: a 1 that became "1" is a change a view must see.
    if (before.at(i).userType() != after.at(i).userType() || before.at(i) != after.at(i))
      changed.append(Qt::UserRole + 1 + i);
  }
  if (!changed.isEmpty())
    Q_EMIT dataChanged(this->index(index), this->index(index), changed);
}

void RowModel::update_rows(const std::function<bool(Row &row)> &change) {
  for (int i = 0; i < rows_.size(); ++i) {
    // The change is made on a copy, because replace_row needs the old row still in place to
    // compare with.
    Row row = rows_.at(i);
    if (change(row))
      replace_row(i, std::move(row));
  }
}

} // namespace ovtessal::gui
