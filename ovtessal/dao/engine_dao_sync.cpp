/*
 * Frees a pair only while the given thread still holds it, and runs a batch of writes as one
 * transaction under the DAO lock.
 */
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/dao/sqlite.h"

#include <QMutexLocker>

namespace ovtessal {

void EngineDAO::release_pair(qint64 thread_id, qint64 row_id) {
  QMutexLocker locker(&lock());
  write_connection().execute("UPDATE States SET processor = 0 WHERE id = ? AND processor = ?",
                             {row_id, thread_id});
}

void EngineDAO::grouped_writes(const std::function<void()> &writes) {
  QMutexLocker locker(&lock());
  sqlite::Transaction tx(write_connection());
  // An exception here skips the commit.
  writes();
  tx.commit();
}

} // namespace ovtessal
