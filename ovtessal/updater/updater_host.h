// What the updater needs of the application: the user's choices, the bound servers and the
// services an update touches. The coordinator implements it; every call may come from the
// updater's own thread.
#pragma once

#include "ovtessal/updater/login.h"

#include <QString>

#include <optional>

namespace ovtessal {

class UpdaterHost {
public:
  virtual ~UpdaterHost() = default;

  // The home folder (where the CA bundle built from `ca_bundle` goes).
  virtual QString home() const = 0;
  // The running version.
  virtual QString current_version() const = 0;
  // The user's update channel ("centralized", "release", "beta", ...).
  virtual QString update_channel() = 0;
  // The user's automatic-update setting.
  virtual bool auto_update_setting() = 0;
  // Whether the servers' configuration for the client was fetched once.
  virtual bool server_config_retrieved() = 0;
  // The union of the login kinds of every bound account's server (NONE without an account).
  virtual Login server_login_kinds() = 0;
  // The version of the first bound account's server that answers; nothing without one.
  virtual std::optional<QString> server_version() = 0;
  // An update is being installed: the synchronize-and-quit run must not end the process.
  virtual void set_updating(bool value) = 0;
  // The running version cannot go on with the servers: synchronization waits for a restart.
  virtual void request_restart() = 0;
  // The desktop integration's clean-up before the application is replaced.
  virtual void os_cleanup() = 0;
};

} // namespace ovtessal
