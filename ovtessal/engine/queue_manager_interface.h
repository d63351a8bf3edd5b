// What the workers need of the queue manager: what the engine database reports to it, and the
// handling of errors.
#pragma once

#include "ovtessal/core/objects.h"
#include "ovtessal/dao/pair_queue.h"

#include <QString>

#include <optional>

namespace ovtessal {

class QueueManagerInterface : public PairQueue {
public:
  // Delays the pair after an error, or gives it up above the threshold.
  virtual void push_error(const DocPair &pair, const std::optional<QString> &exception = std::nullopt,
                          std::optional<int> interval = std::nullopt) = 0;
  virtual int get_error_threshold() const = 0;
  // A processor met the pair held by another one: the pair is queued again once that one lets
  // it go (`pair_released`). False when the queue manager does not take it up.
  virtual bool retry_when_released(qint64 pair_id) {
    Q_UNUSED(pair_id)
    return false;
  }
  // Takes back a `retry_when_released` not yet served; false when none was waiting.
  virtual bool cancel_retry(qint64 pair_id) {
    Q_UNUSED(pair_id)
    return false;
  }
  virtual void pair_released(qint64 pair_id) { Q_UNUSED(pair_id) }
  // Whether the pair is set aside after an error until its next try.
  virtual bool in_error_map(qint64 pair_id) const {
    Q_UNUSED(pair_id)
    return false;
  }
};

} // namespace ovtessal
