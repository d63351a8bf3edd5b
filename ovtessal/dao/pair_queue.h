// What the engine database needs of its engine: the pairs whose state leaves work to do are
// reported here, and so are the paths whose processors must stop; the engine queues them.
#pragma once

#include "ovtessal/core/objects.h"
#include "ovtessal/core/pair_states.h"

#include <QString>

namespace ovtessal {

class PairQueue {
public:
  virtual ~PairQueue() = default;
  // A pair by row id, with what the queue needs to choose its queue.
  virtual void push_ref(qint64 row_id, bool folderish, PairState pair_state) = 0;
  virtual void push(const DocPair &pair) = 0;
  // Interrupts the processors whose pair's local path is `path` (exact) or lies below it.
  virtual void interrupt_processors_on(const QString &path, bool exact_match) = 0;
};

} // namespace ovtessal
