// The transfer steps the remote client and the uploaders register for the calling thread: the
// actions of the activity registry with what the per-chunk hooks need besides.
#pragma once

#include "ovtessal/core/activity.h"

#include <chrono>

namespace ovtessal {

// A download whose record gets the percentage when it moved by a whole point.
class RemoteDownloadAction : public DownloadAction {
  friend class Action;

public:
  double stored_percent = -1.0;

protected:
  using DownloadAction::DownloadAction;
};

// An upload. Chunked uploads check the record's status once the server acknowledged the chunk,
// so that a pause keeps the chunk instead of cutting its request.
class RemoteUploadAction : public UploadAction {
  friend class Action;

public:
  bool status_checked_by_uploader = false;
  bool direct_transfer() const { return is_direct_transfer; }

protected:
  using UploadAction::UploadAction;
};

// Finishes an action when the scope ends: through the registry while it is still the thread's
// current one, directly otherwise.
class ActionScope {
public:
  explicit ActionScope(Action::Ptr action = {}) : action_(std::move(action)) {}
  ~ActionScope() { finish(); }
  ActionScope(const ActionScope &) = delete;
  ActionScope &operator=(const ActionScope &) = delete;
  void reset(Action::Ptr action) {
    finish();
    action_ = std::move(action);
  }
  void finish() {
    if (!action_) {
      return;
    }
    if (Action::get_current_action() == action_) {
      Action::finish_action();
    } else if (!action_->finished()) {
      action_->finish();
    }
    action_.reset();
  }

private:
  Action::Ptr action_;
};

} // namespace ovtessal
