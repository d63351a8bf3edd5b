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
};

} // namespace ovtessal
