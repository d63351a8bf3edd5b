// The transfer lists of the tray window and of the Direct Transfer window.
#pragma once

#include "ovtessal/gui/models_base.h"

namespace ovtessal {
struct Transfer;
}

namespace ovtessal::gui {

// The running downloads and uploads (at most 5 of each). Rows are the maps of `row_of`.
class TransferModel : public RowModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY fileChanged)

public:
  explicit TransferModel(Translate translate = default_translate(), QObject *parent = nullptr);

  // The row of a download or an upload: its fields, "name", "transfer_type" ("download" or
  // "upload") and, for a download, "tmpname".
  static QVariantMap row_of(const Transfer &transfer);

  int count() const { return static_cast<int>(rows_.size()); }
  // Replaces every row.
  Q_INVOKABLE void set_transfers(const QVariantList &rows);
  void set_transfers(const QList<QVariantMap> &rows);
  // The export of a file action: the rows of that file name take its progress and speed; the
  // finishing steps ("Linking", "Verification") count no speed and mark the row finalizing.
  Q_INVOKABLE void set_progress(const QVariantMap &action);

  // "{done} / {size} ({percent}%)", with " ↓ {speed}/s" or " ↑ {speed}/s" while bytes move.
  QString progress_metrics(const Row &row) const;

Q_SIGNALS:
  void fileChanged();

protected:
  QVariant role_value(const Row &row, int role_index) const override;
  void normalise(Row &row) const override;
  void emit_changed() override { Q_EMIT fileChanged(); }

private:
  Translate translate_;
};

// The Direct Transfer uploads being watched: always 20 rows, the ones past the real items
// being shadow rows, so that the view updates in place.
class DirectTransferModel : public RowModel {
  Q_OBJECT

public:
  static constexpr int ROWS = 20;

  explicit DirectTransferModel(Translate translate = default_translate(), QObject *parent = nullptr);

  // Rows are the Direct Transfer upload rows of the engine database. The first time rows
  // arrive, the shadow row is made from the first one.
  Q_INVOKABLE void set_items(const QVariantList &rows);
  void set_items(const QList<QVariantMap> &rows);
  // Row i takes the i-th item, the rows after the items the shadow row; the row count stays.
  // An item whose pair the model shows finalizing stays finalizing with its finalizing status
  // (the database does not know that step). Only the roles that changed are signalled.
  Q_INVOKABLE void update_items(const QVariantList &rows);
  void update_items(const QList<QVariantMap> &rows);
  // The export of a file action: the row of that engine and pair takes its progress; "Linking"
  // marks it finalizing with the action's finalizing status.
  Q_INVOKABLE void set_progress(const QVariantMap &action);

  // Whether the real (not shadow) row of that engine and pair is finalizing.
  bool is_finalizing(const QString &engine, qint64 doc_pair) const;

Q_SIGNALS:
  void fileChanged();

protected:
  QVariant role_value(const Row &row, int role_index) const override;
  void normalise(Row &row) const override;
  void emit_changed() override { Q_EMIT fileChanged(); }

private:
  const Row *real_row(const QString &engine, const QVariant &doc_pair) const;

  Translate translate_;
  Row shadow_;
  bool has_shadow_ = false;
};

} // namespace ovtessal::gui
