/*
 * Turns session rows into the texts of two lists that share their roles. normalise settles status
 * and shadow flag as a row comes in, and role_value derives the dates, description and progress on
 * each read. The running list keeps a constant number of rows by filling up with a shadow row,
 * whereas the ended list holds just its real sessions. Both emit sessionChanged after the rows are
 * in place, so bound counts read the new state.
 */
#include "ovtessal/gui/models_sessions.h"

#include "ovtessal/core/utils_text.h"
#include "ovtessal/gui/models_text.h"
#include "ovtessal/translator.h"

namespace ovtessal::gui {

namespace {

const QStringList SESSION_ROLES = {"uid",          "status",      "remote_ref", "remote_path",
                                   "uploaded",     "total",       "engine",     "created_on",
                                   "completed_on", "description", "progress",   "shadow"};
// Cell indexes into a row, so the order must match SESSION_ROLES. Extra roles of a subclass start
// after S_SHADOW and fall to the default case of role_value.
enum SessionRole {
  S_UID,
  S_STATUS,
  S_REMOTE_REF,
  S_REMOTE_PATH,
  S_UPLOADED,
  S_TOTAL,
  S_ENGINE,
  S_CREATED_ON,
  S_COMPLETED_ON,
  S_DESCRIPTION,
  S_PROGRESS,
  S_SHADOW
};

QList<QVariantMap> maps_of(const QVariantList &rows) {
  QList<QVariantMap> maps;
  maps.reserve(rows.size());
  for (const QVariant &row : rows)
    maps.append(row.toMap());
  return maps;
}

} // namespace

SessionModel::SessionModel(const QStringList &extra_roles, Translate translate, QObject *parent)
    : RowModel(SESSION_ROLES + extra_roles, {"planned_items"}, false, parent),
      translate_(std::move(translate)) {}

// The status is converted before it is stored, since role_value compares it with the name "DONE".
// A missing shadow flag becomes false so that views get a boolean.
void SessionModel::normalise(Row &row) const {
  row[S_STATUS] = status_name(row.at(S_STATUS));
  if (!row.at(S_SHADOW).isValid())
    row[S_SHADOW] = false;
}

QString SessionModel::dated(const QString &dated_label, const QString &plain_label,
                            const QVariant &stored) const {
  // A null value and a text that yields no date both lead to the plain label.
  const auto date = stored.isNull() ? std::nullopt : utils::get_date_from_sqlite(stored.toString());
  if (!date)
    return translate_(plain_label, {});
  return translate_(dated_label,
                    {Translator::strftime(translate_(QStringLiteral("DATETIME_FORMAT"), {}), *date)});
}

QVariant SessionModel::role_value(const Row &row, int role_index) const {
  switch (role_index) {
  case S_STATUS: {
    const QString status = row.at(S_STATUS).toString();
    // Only the shown text changes: the row keeps "DONE", which the S_COMPLETED_ON case tests. Any
    // other status gets the cancelled labels there.
    return status == QLatin1String("DONE") ? QStringLiteral("COMPLETED") : status;
  }
  case S_CREATED_ON:
    return dated(QStringLiteral("STARTED_ON"), QStringLiteral("STARTED"), row.at(S_CREATED_ON));
  case S_COMPLETED_ON: {
    const bool done = row.at(S_STATUS).toString() == QLatin1String("DONE");
    return done ? dated(QStringLiteral("COMPLETED_ON"), QStringLiteral("COMPLETED"), row.at(S_COMPLETED_ON))
                : dated(QStringLiteral("CANCELLED_ON"), QStringLiteral("CANCELLED"), row.at(S_COMPLETED_ON));
  }
  case S_DESCRIPTION: {
    const QString description = row.at(S_DESCRIPTION).toString();
    return description.isEmpty() ? QString("Session %1").arg(row.at(S_UID).toString()) : description;
  }
  case S_PROGRESS:
    // Uploaded 3 of 10 reads "[3 / 10]". The total is looked up by key because "planned_items" is
    // no role and its cell shifts with the extra roles: 12 in the running list, 13 in the ended
    // one.
    return QString("[%1 / %2]")
        .arg(grouped_number(row.at(S_UPLOADED).toDouble()),
             grouped_number(field(row, progress_total_key()).toDouble()));
  default:
    return RowModel::role_value(row, role_index);
  }
}

// Running sessions

ActiveSessionModel::ActiveSessionModel(Translate translate, QObject *parent)
    : SessionModel({}, std::move(translate), parent) {}

int ActiveSessionModel::count_no_shadow() const {
  int real = 0;
  for (const Row &row : rows_)
    if (!row.at(S_SHADOW).toBool())
      ++real;
  return real;
}

void ActiveSessionModel::set_sessions(const QVariantList &rows) {
  set_sessions(maps_of(rows));
}

void ActiveSessionModel::set_sessions(const QList<QVariantMap> &rows) {
  reset_rows(padded_rows(rows, ROWS, shadow_, has_shadow_, [](Row &shadow) { shadow[S_SHADOW] = true; }));
  emit_changed();
}

void ActiveSessionModel::update_sessions(const QVariantList &rows) {
  update_sessions(maps_of(rows));
}

void ActiveSessionModel::update_sessions(const QList<QVariantMap> &rows) {
  // There is nothing to update in place yet, so the first fill goes through a reset. set_sessions
  // emits the signal itself, hence the return.
  if (rows_.isEmpty()) {
    set_sessions(rows);
    return;
  }
  // Never past the rows the model holds: a session beyond them waits for a free row.
  const int count = static_cast<int>(rows_.size());
  // With two sessions, rows 0 and 1 take them and rows 2 to 14 take the shadow. shadow_ is set by
  // now, because rows exist only after padded_rows has made it.
  for (int i = 0; i < count; ++i)
    replace_row(i, i < rows.size() ? make_row(rows.at(i)) : shadow_);
  emit_changed();
}

// Ended sessions

CompletedSessionModel::CompletedSessionModel(Translate translate, QObject *parent)
    : SessionModel({"csv_path"}, std::move(translate), parent) {}

void CompletedSessionModel::set_sessions(const QVariantList &rows) {
  set_sessions(maps_of(rows));
}

void CompletedSessionModel::set_sessions(const QList<QVariantMap> &rows) {
  QList<Row> kept;
  for (const QVariantMap &map : rows) {
    if (kept.size() >= ROWS)
      break;
    Row row = make_row(map);
    // Rows here are real sessions, so the flag is cleared whatever the map held.
    row[S_SHADOW] = false;
    kept.append(std::move(row));
  }
  reset_rows(std::move(kept));
  emit_changed();
}

} // namespace ovtessal::gui
