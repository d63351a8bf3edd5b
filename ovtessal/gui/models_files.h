// The lists of pairs: the recent files of the tray window and the conflicts, errors and
// ignored files of the conflicts window.
#pragma once

#include "ovtessal/gui/models_base.h"

namespace ovtessal::gui {

// Rows are pair exports (the recent files) or the UI API's formatted pairs (the issue lists);
// only the keys of the roles are kept.
class FileModel : public RowModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY fileChanged)

public:
  explicit FileModel(Translate translate = default_translate(), QObject *parent = nullptr);

  int count() const { return static_cast<int>(rows_.size()); }
  // Replaces every row; with the option `feature_systray_history` at 0 or more, only that many
  // first rows are kept.
  Q_INVOKABLE void add_files(const QVariantList &rows);
  void add_files(const QList<QVariantMap> &rows);

Q_SIGNALS:
  void fileChanged();

protected:
  QVariant role_value(const Row &row, int role_index) const override;
  void emit_changed() override { Q_EMIT fileChanged(); }

private:
  Translate translate_;
};

} // namespace ovtessal::gui
