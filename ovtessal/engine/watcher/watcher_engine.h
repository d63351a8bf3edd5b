// What the two watchers need of their engine beyond what every engine worker gets: the local
// client of the local root, the queue manager's pause around scans, the user's deletion
// choices, and the file-manager status of pairs.
#pragma once

#include "ovtessal/engine/engine_worker.h"

#include <QString>

namespace ovtessal {

class LocalClientMixin;
class Remote;

class WatcherEngine : public EngineContext {
public:
  virtual LocalClientMixin &local() const = 0;

  // Whether the queue manager is paused (by the user or by a scan).
  virtual bool is_queue_paused() const = 0;
  // Pauses the queue manager and stops, waiting, every processor that works on a pair.
  virtual void suspend_queue() = 0;
  virtual void resume_queue() = 0;

  // The user's choice when a synchronized item disappears locally: prompt or apply at once.
  virtual bool show_deletion_prompt() const = 0;
  // Applies the local deletion of a pair with `mode` (nothing for the configured one).
  virtual void delete_pair(const DocPair &pair, std::optional<DelAction> mode = std::nullopt) = 0;

  // The server client; nothing while the account has none.
  virtual Remote *remote() const = 0;
  virtual bool is_offline() const = 0;
  virtual void set_offline(bool value) = 0;
  // The server could not be reached: offline, with what went wrong.
  virtual void go_offline(const QString &reason) {
    Q_UNUSED(reason)
    set_offline(true);
  }
  // The server refused the credentials: the engine stops and asks for a new login.
  virtual void set_invalid_credentials(bool value) = 0;
  // An error the watchers could not handle, shown with the engine's state; an empty text clears it.
  virtual void set_watcher_error(const QString &message) = 0;

  // A database or a folder's disk is full: the engine suspends until space is freed.
  virtual void no_space_left() {}

  // The file-manager overlay of a pair (nothing by default).
  virtual void send_sync_status(const DocPair &pair, const QString &abs_path) {
    Q_UNUSED(pair)
    Q_UNUSED(abs_path)
  }
};

} // namespace ovtessal
