// The engine database as a scan of server items sets it up.
#include "ovtessal/dao/engine_dao.h"

namespace ovtessal {

void EngineDAO::set_thread_cache(int kib) {
  QMutexLocker locker(&lock());
  sqlite::Connection &c = write_connection();
  // SQLite's own default: 2,000 KiB.
  c.execute_script(QString("PRAGMA cache_size = -%1").arg(kib > 0 ? kib : 2000));
  if (kib <= 0)
    c.execute_script("PRAGMA shrink_memory");
}

} // namespace ovtessal
