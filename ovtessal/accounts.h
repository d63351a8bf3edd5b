// The bound accounts of a home folder: the engines loaded from manager.db, binding a server
// account to a local folder (with every check made before anything is written, and taken back
// entirely when it fails), unbinding, the folder checks and the probe of a server's login.
#pragma once

#include "ovtessal/core/objects.h"
#include "ovtessal/dao/manager_dao.h"
#include "ovtessal/engine/engine_host.h"
#include "ovtessal/engine_ptr.h"
#include "ovtessal/updater/login.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QString>
#include <QThread>
#include <QVariant>

#include <functional>
#include <optional>

namespace ovtessal {

class Accounts : public QObject {
  Q_OBJECT

public:
  // The engines are built on `host`; `on_bound` runs after an account was bound (and its
  // newEngine was sent), `on_unbound` after one was unbound.
  Accounts(EngineHost &host, ManagerDAO &dao, std::function<void()> on_bound = {},
           std::function<void()> on_unbound = {}, QObject *parent = nullptr);

  // The loaded engines in registry order. A copy that keeps each engine alive while a worker
  // thread uses it, even when the account is unbound meanwhile.
  QList<EnginePtr> engines() const;
  EngineInterface *engine(const QString &uid) const;
  QList<EngineDef> engine_definitions() const;
  // Empties the registry and hands its engines over (at the end of the process).
  QList<EnginePtr> take_all();

  // Builds the engines of the stored accounts (those whose type and database still exist). An
  // account that cannot be loaded is logged, announced (`loadFailed`) and skipped: the others
  // and the application start.
  void load();
  // The accounts the last load skipped: uid and the reason.
  QList<QPair<QString, QString>> unloadable() const;
  EngineInterface *bind_server(const QString &local_folder, const QString &url, const QString &username,
                               const QString &password = QString(), const QVariant &token = QVariant(),
                               const QString &name = QString(), bool start_engine = true,
                               bool check_credentials = true);
  // `engine_thread`: where the new engine is to live when the bind runs on another thread (it is
  // moved there before it is registered or announced; newEngine then comes from the binding
  // thread, so its receivers connect with queued connections).
  EngineInterface *bind_engine(QString engine_type, QString local_folder, QString name, Binder binder,
                               bool starts = true, QThread *engine_thread = nullptr);
  void unbind_engine(const QString &uid, bool purge = false);
  void update_engine_path(const QString &uid, const QString &path);
  bool check_local_folder_available(const QString &path) const;
  QString get_engine_db(const QString &uid) const;
  void remove_engine_dbs(const QString &uid);
  Login get_server_login_type(const QString &server_url, bool raise = true);

Q_SIGNALS:
  void newEngine(ovtessal::EngineInterface *engine);
  void dropEngine(const QString &uid);
  void initEngine(ovtessal::EngineInterface *engine);
  void loadFailed(const QString &uid, const QString &reason);

private:
  void remove_engine_row(const QString &uid);
  // Why `path` cannot be an account's folder because of the home or the bound accounts, or "".
  QString folder_conflict(const QString &path) const;
  // After an unbind: the folder's permissions and the marks of the account `uid` taken away.
  void release_local_folder(const QString &folder, const QString &uid);

  EngineHost &host_;
  ManagerDAO &dao_;
  AbstractOSIntegration &osi_;
  QString home_;
  std::function<void()> on_bound_;
  std::function<void()> on_unbound_;
  mutable QMutex engines_mutex_;
  QList<EnginePtr> engines_;
  // Read by the main thread while a bind may run on a worker of the interface.
  std::optional<QList<EngineDef>> stored_definitions() const;
  mutable QMutex definitions_mutex_;
  std::optional<QList<EngineDef>> engine_definitions_;
  QList<QPair<QString, QString>> unloadable_; // guarded by engines_mutex_
};

// A time-based (version 1) UUID as 32 lower-case hexadecimal digits, with a random node.
QString time_based_uid();

// Whether two server URLs name the same server: the same host and path (letter case of the host
// and trailing "/" aside), and the same port, or each its scheme's default one.
bool same_server_url(const QString &a, const QString &b);

} // namespace ovtessal
