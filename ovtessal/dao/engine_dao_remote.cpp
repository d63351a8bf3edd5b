// The engine database as a scan of server items reads it: which server ids and local paths are
// taken, without reading whole pairs.
#include "ovtessal/dao/engine_dao.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace ovtessal {

QSet<QString> EngineDAO::get_held_remote_refs(const QStringList &refs) const {
  QSet<QString> held;
  if (refs.isEmpty())
    return held;
  // One statement whatever the number of ids: they come as one JSON array.
  const QString list =
      QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(refs)).toJson(QJsonDocument::Compact));
  read_connection().query_each(
      "SELECT DISTINCT remote_ref FROM States WHERE remote_ref IN (SELECT value FROM json_each(?))", {list},
      [&held] { held.clear(); }, [&held](const sqlite::Statement &row) { held.insert(row.text(0)); });
  return held;
}

bool EngineDAO::has_state_from_local(const QString &path) const {
  return !read_connection()
              .query_one("SELECT 1 FROM States WHERE local_path = ? LIMIT 1", {to_db_path(path)})
              .empty();
}

void EngineDAO::set_thread_cache(int kib) {
  QMutexLocker locker(&lock());
  sqlite::Connection &c = write_connection();
  // SQLite's own default: 2,000 KiB.
  c.execute_script(QString("PRAGMA cache_size = -%1").arg(kib > 0 ? kib : 2000));
  if (kib <= 0)
    c.execute_script("PRAGMA shrink_memory");
}

} // namespace ovtessal
