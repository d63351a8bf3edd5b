// The common part of the interface's list models: rows kept compactly as the values of a fixed
// list of keys (the roles first, then the keys a model needs to compute its roles), role names
// for QML, a `count`, and in-place updates that signal only the roles whose values changed.
#pragma once

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <QVector>
#include <functional>

namespace ovtessal::gui {

// The translation function the models receive: a label and its values to the finished text.
using Translate = std::function<QString(const QString &label, const QStringList &values)>;
// The application's translator; the label itself while none exists.
Translate default_translate();

class RowModel : public QAbstractListModel {
  Q_OBJECT

public:
  using Row = QVector<QVariant>;

  int rowCount(const QModelIndex &parent = QModelIndex()) const override;
  QVariant data(const QModelIndex &index, int role) const override;
  // Writes the value under the role's key and signals that one role; a write without a role
  // (or with one the model does not have) is ignored.
  bool setData(const QModelIndex &index, const QVariant &value, int role) override;
  Qt::ItemFlags flags(const QModelIndex &index) const override;
  QHash<int, QByteArray> roleNames() const override;

  // The row as a map of every key the model keeps; an empty map out of range.
  QVariantMap row_map(int row) const;
  // A role's value by its name; an invalid value out of range or for an unknown name.
  QVariant value(int row, const QString &role_name) const;

protected:
  // `roles` are the role names in role order (from Qt's user role + 1); `extra` the further row
  // keys the model reads to compute its roles.
  RowModel(const QStringList &roles, const QStringList &extra, bool editable, QObject *parent);

  // The value shown for a role (index in the role list) of a kept row; by default the row's value
  // under the role's key. Overridden for the computed roles.
  virtual QVariant role_value(const Row &row, int role_index) const;
  // Called on every row taken in (set, update), to fill defaults.
  virtual void normalise(Row &row) const { Q_UNUSED(row) }
  // The signal every model emits when its rows change (`fileChanged`, `sessionChanged`…).
  virtual void emit_changed() = 0;

  int key_index(const QString &key) const { return key_index_.value(key, -1); }
  Row make_row(const QVariantMap &map) const;
  QVariant field(const Row &row, const QString &key) const;
  void set_field(Row &row, const QString &key, const QVariant &value) const;

  // All rows replaced at once (a model reset).
  void reset_rows(QList<Row> rows);
  // The rows of the first `limit` maps, padded to `limit` rows with `shadow`: a copy of the first
  // row the model ever held, marked by `mark` when it is made (`has_shadow` says it exists).
  QList<Row> padded_rows(const QList<QVariantMap> &maps, int limit, Row &shadow, bool &has_shadow,
                         const std::function<void(Row &shadow)> &mark) const;
  // Row `index` replaced in place: only the roles whose shown values differ are signalled;
  // nothing is signalled when none does.
  void replace_row(int index, Row row);
  // Changes kept rows through `change` (which returns whether it touched the row) and signals
  // the roles whose shown values differ.
  void update_rows(const std::function<bool(Row &row)> &change);

  QList<Row> rows_;

private:
  QVector<QVariant> shown(const Row &row) const;

  QStringList roles_;
  QStringList keys_;
  QHash<QString, int> key_index_;
  bool editable_;
};

} // namespace ovtessal::gui
