/*
 * Gives back and retries the holds that threads have on States rows, kept in the processor column,
 * and reads a pair once it is held. A release the database refuses is noted in failed_releases_
 * for release_failed_holds to repeat. Where both locks are held, the write lock comes before
 * failed_releases_mutex_.
 */
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/dao/sqlite.h"

#include <QMutexLocker>

#include <sqlite3.h>

namespace ovtessal {

void EngineDAO::release_pair(qint64 thread_id, qint64 row_id) {
  QMutexLocker locker(&lock());
  try {
    // Matching the processor as well keeps a late release from clearing a hold another thread has
    // since taken.
    write_connection().execute("UPDATE States SET processor = 0 WHERE id = ? AND processor = ?",
                               {row_id, thread_id});
  } catch (const sqlite::DatabaseError &) {
    std::lock_guard failed(failed_releases_mutex_);
    failed_releases_.emplace_back(thread_id, row_id);
    throw;
  }
}

void EngineDAO::release_failed_holds() {
  std::vector<std::pair<qint64, qint64>> pending;
  {
    std::lock_guard failed(failed_releases_mutex_);
    pending.swap(failed_releases_);
  }
  QMutexLocker locker(&lock());
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    const auto [thread_id, row_id] = *it;
    try {
      // Row id 0 stands for every pair the thread holds.
      if (row_id)
        write_connection().execute("UPDATE States SET processor = 0 WHERE id = ? AND processor = ?",
                                   {row_id, thread_id});
      else
        write_connection().execute("UPDATE States SET processor = 0 WHERE processor = ?", {thread_id});
    } catch (const sqlite::DatabaseError &) {
      std::lock_guard failed(failed_releases_mutex_);
      // If the second of three fails, the second and third stay pending.
      failed_releases_.insert(failed_releases_.end(), it, pending.end());
      throw;
    }
  }
}

DocPair EngineDAO::acquire_pair(qint64 thread_id, qint64 row_id) {
  if (!acquire_processor(thread_id, row_id))
    throw sqlite::DatabaseError("Cannot acquire", SQLITE_BUSY);
  // Read after the hold's commit, outside the write lock: the thread's connection sees the
  // committed row, and the other writers need not wait for the read.
  try {
    if (std::optional<DocPair> pair = get_state_from_id(row_id))
      return *pair;
    throw sqlite::DatabaseError(QString("Pair %1 vanished after its hold").arg(row_id), SQLITE_NOTFOUND);
  } catch (...) {
    // Otherwise the row would stay held although the caller never received it.
    release_pair(thread_id, row_id);
    throw;
  }
}

void EngineDAO::grouped_writes(const std::function<void()> &writes) {
  QMutexLocker locker(&lock());
  sqlite::Transaction tx(write_connection());
  writes();
  // Reached only when writes returns; an exception skips the commit.
  tx.commit();
}

} // namespace ovtessal
