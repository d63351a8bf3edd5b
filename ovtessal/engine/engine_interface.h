// What the Manager asks of a bound account's engine, and the table of engine types that builds
// engines from the rows of the Engines table. The synchronization engine (Engine) serves the
// "OVTESSAL" type; StoredEngine keeps an account's settings in its database and runs no
// synchronization (a light engine for other types).
#pragma once

#include "ovtessal/core/objects.h"

#include "orvane/http.h"

#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace ovtessal {

class EngineDAO;
class EngineHost;

class EngineInterface : public QObject {
  Q_OBJECT

public:
  explicit EngineInterface(QObject *parent = nullptr) : QObject(parent) {}
  ~EngineInterface() override = default;

  virtual QString uid() const = 0;
  virtual QString name() const = 0;
  virtual QString type() const = 0;
  virtual QString local_folder() const = 0;
  virtual QString server_url() const = 0;
  virtual QString remote_user() const = 0;

  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void suspend() = 0;
  virtual void resume() = 0;
  // Ends the account for good: stops it and closes its database (the Manager deletes the files).
  virtual void unbind() = 0;
  virtual void set_local_folder(const QString &path) = 0;
  // The synchronization feature was turned on while the account was loaded: builds what
  // synchronizes (and starts it in a running engine). Engines without synchronization ignore it.
  virtual void start_synchronization() {}

  virtual bool is_started() const = 0;
  virtual bool is_paused() const = 0;
  virtual bool is_syncing() const = 0;
  // Whether the server could not be reached (an engine without a server is never offline).
  virtual bool is_offline() const { return false; }

  virtual EngineDAO *dao() const = 0;
  virtual void dispose_db() = 0;

  // Server side. Without a usable remote client `has_remote` is false and the others do nothing.
  // The server-configuration worker calls has_remote, get_server_configuration and set_ui from
  // its own thread, and the backup worker calls dao from its own.
  virtual bool has_remote() const = 0;
  // The server's configuration for the client; nothing when the server did not answer.
  virtual std::optional<QJsonObject> get_server_configuration() = 0;
  // The server's version (asked once, then kept); empty when unknown. Any thread may ask.
  virtual QString server_version() { return QString(); }
  // Sets the login interface flavour; without `overwrite` a user's choice is kept.
  virtual void set_ui(const QString &value, bool overwrite = true) = 0;
  // The web interface flavour chosen for the account, and the one the server forces (empty
  // when it forces none).
  virtual QString wui() const { return QString(); }
  virtual QString force_ui() const { return QString(); }
  virtual QString get_metadata_url(const QString &remote_ref, bool edit = false) const = 0;
  virtual bool register_as_root(const QString &ref) = 0;
  virtual bool unregister_as_root(const QString &ref) = 0;
  // The proxies of the remote client (settings may throw: the client then goes without).
  virtual void set_proxy(const std::function<orvane::Proxies(const QString &)> &settings) = 0;
  virtual void reload_client_global_headers() = 0;

  virtual QVariantMap get_metrics() const = 0;

Q_SIGNALS:
  void started();
  void online();
  void offline();
  void syncStarted(int size);
  void syncCompleted();
};

// Builds an engine: loaded from its database without a binder, bound now with one. Raises
// EngineInitError when a loaded account lacks crucial settings; binding errors propagate.
using EngineFactory = std::function<EngineInterface *(EngineHost &manager, const EngineDef &definition,
                                                      const std::optional<Binder> &binder)>;

// The engine types known to the process: "OVTESSAL" is there from the start.
class EngineTypes {
public:
  static QMap<QString, EngineFactory> all();
  static bool has(const QString &type);
  static EngineFactory get(const QString &type);
  // Registers or replaces a type (the synchronization engine replaces "OVTESSAL").
  static void set(const QString &type, EngineFactory factory);
  static void remove(const QString &type);
  // Back to the built-in table.
  static void reset();
};

// The account as far as the Manager's side of binding goes: the settings stored in the engine
// database ("server_url", "remote_user", "web_authentication", "ui", "force_ui"), no remote
// client and no synchronization threads. Binding with a credential check is refused: checking
// a password and storing a token belong to the synchronization engine.
class StoredEngine : public EngineInterface {
  Q_OBJECT

public:
  StoredEngine(EngineHost &manager, const EngineDef &definition, const std::optional<Binder> &binder,
               QObject *parent = nullptr);
  ~StoredEngine() override;

  QString uid() const override { return definition_.uid; }
  QString name() const override { return definition_.name; }
  QString type() const override { return definition_.engine; }
  QString local_folder() const override { return definition_.local_folder; }
  QString server_url() const override { return server_url_; }
  QString remote_user() const override { return remote_user_; }

  void start() override;
  void stop() override;
  void suspend() override;
  void resume() override;
  void unbind() override;
  void set_local_folder(const QString &path) override;

  bool is_started() const override { return started_; }
  bool is_paused() const override { return paused_; }
  bool is_syncing() const override { return false; }

  EngineDAO *dao() const override { return dao_.get(); }
  void dispose_db() override;

  bool has_remote() const override { return false; }
  std::optional<QJsonObject> get_server_configuration() override { return std::nullopt; }
  void set_ui(const QString &value, bool overwrite = true) override;
  QString wui() const override { return wui_; }
  QString force_ui() const override { return force_ui_; }
  QString get_metadata_url(const QString &remote_ref, bool edit = false) const override;
  bool register_as_root(const QString &ref) override;
  bool unregister_as_root(const QString &ref) override;
  void set_proxy(const std::function<orvane::Proxies(const QString &)> &) override {}
  void reload_client_global_headers() override {}
  QVariantMap get_metrics() const override;

private:
  EngineHost &manager_;
  EngineDef definition_;
  std::unique_ptr<EngineDAO> dao_;
  QString server_url_;
  QString remote_user_;
  QString wui_;
  QString force_ui_;
  bool started_ = false;
  bool paused_ = false;
};

} // namespace ovtessal
