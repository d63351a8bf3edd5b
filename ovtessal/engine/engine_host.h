// What an engine needs of the application that holds it: where the application keeps its files,
// the device's identity, the application-wide proxy, the desktop integration and a few settings.
// The Manager is the host; tests give their own.
#pragma once

#include "ovtessal/client/proxy.h"
#include "ovtessal/osi/os_integration.h"

#include <QString>

#include <memory>

namespace ovtessal {

class Tracker;

class EngineHost {
public:
  virtual ~EngineHost() = default;
  // The application home folder.
  virtual QString home() const = 0;
  virtual QString device_id() = 0;
  // The database file of the engine `uid`.
  virtual QString get_engine_db(const QString &uid) const = 0;
  virtual std::shared_ptr<ManagerProxy> proxy() const = 0;
  virtual AbstractOSIntegration &osi() const = 0;
  // The engine's local folder moved: the host records the new one.
  virtual void update_engine_path(const QString &uid, const QString &path) = 0;
  // Whether the user wants to be asked before a local deletion is applied.
  virtual bool show_deletion_prompt() const = 0;
  // A change that only a restart of the application can apply.
  virtual void request_restart() = 0;
  // Asks for a Direct Edit of a document of the account (called from any thread).
  virtual void request_direct_edit(const QString &server_url, const QString &doc_uid,
                                   const QString &user) = 0;
  // An engine came online: the server's configuration is fetched again soon.
  virtual void force_server_config_poll() = 0;
  // One Direct Transfer item ended (its kind and size), for the usage statistics; any thread.
  virtual void direct_transfer_stats(bool /*folderish*/, qint64 /*size*/) {}
  // The application's analytics tracker, null when there is none (thread-safe to use).
  virtual Tracker *tracker() const { return nullptr; }
};

} // namespace ovtessal
