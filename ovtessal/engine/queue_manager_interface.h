// What the engine database and the workers need of the queue manager: pushing pairs to the
// processing queues, interrupting the processors working below a path, and error handling.
#pragma once

#include "ovtessal/objects.h"

#include <QString>

#include <optional>

namespace ovtessal {

class QueueManagerInterface {
public:
  virtual ~QueueManagerInterface() = default;
  // A pair by row id, with what the queue needs to choose its queue.
  virtual void push_ref(qint64 row_id, bool folderish, const QString &pair_state) = 0;
  virtual void push(const DocPair &pair) = 0;
  // Interrupts the processors whose pair's local path is `path` (exact) or lies below it.
  virtual void interrupt_processors_on(const QString &path, bool exact_match) = 0;
  // Delays the pair after an error, or gives it up above the threshold.
  virtual void push_error(const DocPair &pair, const std::optional<QString> &exception = std::nullopt,
                          std::optional<int> interval = std::nullopt) = 0;
  virtual int get_error_threshold() const = 0;
};

} // namespace ovtessal
