// Where the CSV report of an ended Direct Transfer session is written, and what the completed
// sessions list shows of it. The export and the list both take the names from here.
#pragma once

#include "ovtessal/core/objects_transfer.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariantMap>
#include <functional>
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

// The CSV report of one ended session, in the column layout of the server's CSV import: UTF-8
// without byte-order mark, every field quoted (a quote inside doubled), CRLF after every row, the
// header "name","dc:title","type" and one row per document the session created. It is written to
// the temporary file first, whose presence the interface reads as an export in progress, then
// renamed over any earlier report.
class SessionCsv {
public:
  // Creates the folder "csv" of the application home when missing.
  SessionCsv(const QString &home, const Session &session);

  QString output_file() const { return output_file_; }
  QString tmp_file() const { return tmp_file_; }

  // A fresh temporary file holding the header row (a leftover of an earlier export is replaced).
  void create_tmp();
  // Appends a row per item ("path", "properties" -> "dc:title", "type") to the temporary file,
  // then renames it to the output file; nothing when there is no temporary file. Raises OSError
  // when the file cannot be written (the caller removes the temporary file).
  void store_data(const QList<QJsonObject> &items);
  // The same from rows given as UTF-8 (server path, title, type): `each` hands every row to the
  // visitor, and may call `restart` first to drop what an earlier attempt of it gave.
  using RowVisitor =
      std::function<void(const QByteArray &path, const QByteArray &title, const QByteArray &type)>;
  void
  store_rows(const std::function<void(const std::function<void()> &restart, const RowVisitor &row)> &each);

  // The item's name in the report: its server path below the session's destination.
  static QString relative_name(const QString &destination, const QString &path);

private:
  Session session_;
  QString output_file_;
  QString tmp_file_;
};

} // namespace ovtessal
