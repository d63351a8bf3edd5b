/*
 * Keeps the process-wide table of engine factories and implements the engine that only stores
 * account settings. Access to the table goes through one mutex, and lookups hand out copies, so a
 * factory is run after the lock is released. The stored engine's constructor writes a binder's
 * values to the database first and then fills its fields from there, so binding and loading share
 * one path. After that, starting, pausing and stopping change only flags, apart from the signal on
 * start and the backup on stop.
 */
#include "ovtessal/engine/engine_interface.h"

#include "ovtessal/core/exceptions.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/engine/engine.h"
#include "ovtessal/engine/engine_host.h"

#include <QLoggingCategory>
#include <QMutex>
#include <QUrl>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.engine.stored")

EngineFactory sync_engine_factory() {
  return [](EngineHost &manager, const EngineDef &definition, const std::optional<Binder> &binder) {
    return static_cast<EngineInterface *>(new Engine(manager, definition, binder));
  };
}

struct TypeTable {
  QMutex mutex;
  QMap<QString, EngineFactory> types{{DEFAULT_SERVER_TYPE, sync_engine_factory()}};
};

// The local static is built on first use, and C++ makes that initialization thread-safe, so the
// mutex exists before any caller locks it.
TypeTable &table() {
  static TypeTable instance;
  return instance;
}
} // namespace

QMap<QString, EngineFactory> EngineTypes::all() {
  QMutexLocker locker(&table().mutex);
  return table().types;
}

bool EngineTypes::has(const QString &type) {
  QMutexLocker locker(&table().mutex);
  return table().types.contains(type);
}

EngineFactory EngineTypes::get(const QString &type) {
  QMutexLocker locker(&table().mutex);
  const auto it = table().types.constFind(type);
  if (it == table().types.constEnd())
    throw EngineTypeMissing();
  // Returns a copy made while the lock is still held; a later `set` or `remove` doesn't affect it.
  return it.value();
}

void EngineTypes::set(const QString &type, EngineFactory factory) {
  QMutexLocker locker(&table().mutex);
  table().types[type] = std::move(factory);
}

void EngineTypes::remove(const QString &type) {
  QMutexLocker locker(&table().mutex);
  table().types.remove(type);
}

void EngineTypes::reset() {
  QMutexLocker locker(&table().mutex);
  table().types = {{DEFAULT_SERVER_TYPE, sync_engine_factory()}};
}

// StoredEngine

StoredEngine::StoredEngine(EngineHost &manager, const EngineDef &definition,
                           const std::optional<Binder> &binder, QObject *parent)
    : EngineInterface(parent), manager_(manager), definition_(definition) {
  // Refused before the database is opened, so a rejected binding writes nothing.
  if (binder && !binder->no_check)
    throw TessalError("Checking the credentials of an account needs the synchronization engine");
  dao_ = std::make_unique<EngineDAO>(manager_.get_engine_db(definition_.uid));
  if (binder) {
    QString url = binder->url;
    if (url.isEmpty())
      throw ValueError(QString("Invalid url: %1").arg(url));
    // get_metadata_url appends its path straight to this value, so the slash must be there:
    // "srv/app" is stored as "srv/app/" and gives "srv/app/ui#!/doc/7".
    if (!url.endsWith('/'))
      url += '/';
    dao_->update_config("web_authentication", !binder->token.isNull() && binder->token.isValid() ? 1 : 0);
    dao_->update_config("server_url", url);
    dao_->update_config("remote_user", binder->username);
  }
  server_url_ = dao_->get_config("server_url").toString();
  remote_user_ = dao_->get_config("remote_user").toString();
  wui_ = dao_->get_config("ui", "web").toString();
  force_ui_ = dao_->get_config("force_ui").toString();
  // A constructor that throws never gets its destructor run, so the database has to be disposed
  // here.
  if (server_url_.isEmpty()) {
    dao_->dispose();
    throw EngineInitError(definition_.name);
  }
}

StoredEngine::~StoredEngine() {
  if (dao_)
    dao_->dispose();
}

void StoredEngine::start() {
  qCInfo(lc).noquote() << QString("Engine %1 is starting").arg(uid());
  started_ = true;
  Q_EMIT started();
}

void StoredEngine::stop() {
  qCInfo(lc).noquote() << QString("Engine %1 is stopping").arg(uid());
  if (dao_)
    dao_->save_backup();
  started_ = false;
}

void StoredEngine::suspend() {
  paused_ = true;
}

void StoredEngine::resume() {
  paused_ = false;
  if (!started_)
    start();
}

void StoredEngine::unbind() {
  // The order matters: stop saves a backup through the database, which must still be open.
  stop();
  dispose_db();
}

void StoredEngine::set_local_folder(const QString &path) {
  qCInfo(lc).noquote() << QString("Update local folder to %1").arg(path);
  definition_.local_folder = path;
  manager_.update_engine_path(uid(), path);
}

void StoredEngine::dispose_db() {
  if (dao_)
    dao_->dispose();
}

void StoredEngine::set_ui(const QString &value, bool overwrite) {
  // A reference, so the assignment below changes the member itself: `force_ui_` with `overwrite`,
  // else `wui_`. An unchanged value returns early without a database write.
  QString &field = overwrite ? force_ui_ : wui_;
  if (field == value)
    return;
  field = value;
  dao_->update_config(overwrite ? "force_ui" : "ui", value);
  qCInfo(lc).noquote() << QString("%1 preferences set to %2").arg(overwrite ? "force_ui" : "wui", value);
}

QString StoredEngine::get_metadata_url(const QString &remote_ref, bool edit) const {
  // Keeps what follows the last '#': "default#abc" gives "abc". Without a '#', lastIndexOf returns
  // -1, the start becomes 0 and the whole reference is used.
  const QString doc_uid = remote_ref.mid(remote_ref.lastIndexOf('#') + 1);
  const QString flavour = force_ui_.isEmpty() ? wui_ : force_ui_;
  if (flavour == "jsf")
    return QString("%1ovdoc/default/%2/%3")
        .arg(server_url_, doc_uid, edit ? "view_tessal_metadata" : "view_documents");
  return QString("%1ui#!/doc/%2").arg(server_url_, doc_uid);
}

bool StoredEngine::register_as_root(const QString &) {
  throw TessalError("Registering a synchronization root needs the synchronization engine");
}

bool StoredEngine::unregister_as_root(const QString &) {
  throw TessalError("Unregistering a synchronization root needs the synchronization engine");
}

QVariantMap StoredEngine::get_metrics() const {
  return {{"uid", uid()}, {"syncing", false}};
}

} // namespace ovtessal
