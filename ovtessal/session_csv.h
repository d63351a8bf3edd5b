// Where the CSV report of an ended Direct Transfer session is written, and what the completed
// sessions list shows of it. The export and the list both take the names from here.
#pragma once

#include <QString>
#include <QVariantMap>
#include <optional>

namespace ovtessal {

// "session_{date}_{engine uid}_{session id}.csv", the completion date ("2021-03-04 10:20:30")
// written with "-" for ":" and "_" for " ": both ids keep apart two sessions that ended in the
// same second.
QString session_csv_name(const QString &completed_on, const QString &engine_uid, qint64 session_id);

// The report's path in the folder "csv" of the application home, and the temporary file it is
// written to first (".tmp" instead of ".csv").
QString session_csv_file(const QString &home, const QString &completed_on, const QString &engine_uid,
                         qint64 session_id);
QString session_csv_tmp_file(const QString &csv_file);

// The "csv_path" of a session row of the engine database ("uid", "engine", "completed_on"):
// "async_gen" while the report is being written, its full path once written, else empty;
// nothing for a session without a completion date.
std::optional<QString> session_csv_path(const QString &home, const QVariantMap &session);

// The rows with their "csv_path" added where a session has one.
QList<QVariantMap> with_csv_paths(const QString &home, QList<QVariantMap> sessions);

} // namespace ovtessal
