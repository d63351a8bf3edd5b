// The Direct Transfer sessions of the Direct Transfer window: the running ones and the ended ones.
#pragma once

#include "ovtessal/gui/models_base.h"

namespace ovtessal::gui {

// The shared roles of both session lists; rows are the session rows of the engine database.
class SessionModel : public RowModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY sessionChanged)

public:
  int count() const { return static_cast<int>(rows_.size()); }

Q_SIGNALS:
  void sessionChanged();

protected:
  SessionModel(const QStringList &extra_roles, Translate translate, QObject *parent);
  QVariant role_value(const Row &row, int role_index) const override;
  void normalise(Row &row) const override;
  void emit_changed() override { Q_EMIT sessionChanged(); }
  // The key whose count is shown after the uploaded items in "progress".
  virtual QString progress_total_key() const = 0;

  // "%1" of a label taking a date in local time, or the plain label when the date is unknown.
  QString dated(const QString &dated_label, const QString &plain_label, const QVariant &stored) const;

  Translate translate_;
};

// The ongoing and paused sessions: always 15 rows once filled, the ones past the real sessions
// being shadow rows, so that the view updates in place. Sessions past the 15th are not shown
// (`is_full` tells the interface).
class ActiveSessionModel : public SessionModel {
  Q_OBJECT
  Q_PROPERTY(int count_no_shadow READ count_no_shadow NOTIFY sessionChanged)
  Q_PROPERTY(bool is_full READ is_full NOTIFY sessionChanged)

public:
  static constexpr int ROWS = 15;

  explicit ActiveSessionModel(Translate translate = default_translate(), QObject *parent = nullptr);

  int count_no_shadow() const;
  bool is_full() const { return count_no_shadow() >= ROWS; }

  // The first time sessions arrive, the shadow row is made from the first one.
  Q_INVOKABLE void set_sessions(const QVariantList &rows);
  void set_sessions(const QList<QVariantMap> &rows);
  // Row i takes the i-th session, the rows after the sessions the shadow row; the row count
  // stays and only the roles that changed are signalled.
  Q_INVOKABLE void update_sessions(const QVariantList &rows);
  void update_sessions(const QList<QVariantMap> &rows);

protected:
  QString progress_total_key() const override { return QStringLiteral("total"); }

private:
  Row shadow_;
  bool has_shadow_ = false;
};

// The cancelled and done sessions, at most 20, with the path of their CSV report ("csv_path").
class CompletedSessionModel : public SessionModel {
  Q_OBJECT

public:
  static constexpr int ROWS = 20;

  explicit CompletedSessionModel(Translate translate = default_translate(), QObject *parent = nullptr);

  Q_INVOKABLE void set_sessions(const QVariantList &rows);
  void set_sessions(const QList<QVariantMap> &rows);

protected:
  QString progress_total_key() const override { return QStringLiteral("planned_items"); }
};

} // namespace ovtessal::gui
