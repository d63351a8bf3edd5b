/*
 * Binds, loads and unbinds accounts, keeping four things in step: the engine objects, the rows of
 * the manager database, the database files in the home folder and the local folders. load() builds
 * engines from the stored rows, bind_engine adds an account and takes it back when a step fails,
 * and unbind_engine removes one. engines_mutex_ guards engines_ and unloadable_,
 * definitions_mutex_ guards engine_definitions_, the cached rows. Neither is held while an engine
 * is built, started or unbound, nor while a signal is emitted. A last method, apart from the rest,
 * probes a server for its kind of login.
 */
#include "ovtessal/accounts.h"

#include "ovtessal/client/local/local_client.h"
#include "ovtessal/client/proxy.h"
#include "ovtessal/core/constants.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/options.h"
#include "ovtessal/core/utils.h"
#include "ovtessal/dao/sqlite.h"
#include "ovtessal/fatal_errors.h"
#include "ovtessal/local_folder_snapshot.h"
#include "ovtessal/metrics/user_agent.h"
#include "ovtessal/osi/os_integration.h"

#include "orvane/errors.h"
#include "orvane/http.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QThread>
#include <QUrl>

namespace ovtessal {

using namespace utils;

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.manager")

QString host_of(const QString &url) {
  return QUrl(url).host();
}

// A QObject must be deleted in the thread it lives in. When the last EnginePtr goes in another
// thread, deleteLater() leaves the deletion to the event loop of the engine's own thread.
EnginePtr share_engine(EngineInterface *engine) {
  return EnginePtr(engine, [](EngineInterface *e) {
    if (e->thread() == QThread::currentThread())
      delete e;
    else
      e->deleteLater();
  });
}

} // namespace

// A time-based (version 1) UUID as 32 lower-case hexadecimal digits, with a random node.
QString time_based_uid() {
  // 100-nanosecond intervals since 1582-10-15.
  const quint64 ticks = static_cast<quint64>(QDateTime::currentMSecsSinceEpoch()) * 10000ULL +
                        0x01B21DD213814000ULL + QRandomGenerator::global()->bounded(10000);
  // Splits the 60-bit time with its low part first, as the version 1 layout asks, and puts the
  // version digit 1 on top of the last part. Ticks of 0x01EE123456789ABC give 56789abc, 1234 and
  // 11ee.
  const quint32 time_low = static_cast<quint32>(ticks & 0xFFFFFFFFULL);
  const quint16 time_mid = static_cast<quint16>((ticks >> 32) & 0xFFFF);
  const quint16 time_hi = static_cast<quint16>(((ticks >> 48) & 0x0FFF) | 0x1000);
  // Keeps 14 random bits under the two variant bits 10, so this group starts with 8, 9, a or b.
  const quint16 clock_seq = static_cast<quint16>((QRandomGenerator::global()->generate() & 0x3FFF) | 0x8000);
  // The added bit is the multicast bit, which the address of a real network card does not carry,
  // so the random node cannot be mistaken for one.
  const quint64 node = (QRandomGenerator::global()->generate64() & 0xFFFFFFFFFFFFULL) | 0x010000000000ULL;
  // The fixed widths with leading zeros (8+4+4+4+12) keep the text at 32 digits even when a part
  // is small.
  return QString("%1%2%3%4%5")
      .arg(time_low, 8, 16, QChar('0'))
      .arg(time_mid, 4, 16, QChar('0'))
      .arg(time_hi, 4, 16, QChar('0'))
      .arg(clock_seq, 4, 16, QChar('0'))
      .arg(node, 12, 16, QChar('0'));
}

// Compares host, path and port. Trailing slashes and the case of the host do not matter, the case
// of the path does; query and fragment are ignored.
bool same_server_url(const QString &a, const QString &b) {
  const QUrl x(a.trimmed());
  const QUrl y(b.trimmed());
  const auto path = [](const QUrl &url) {
    QString value = url.path();
    while (value.endsWith('/'))
      value.chop(1);
    return value;
  };
  // A missing port counts as the default of its scheme, so an https address without a port equals
  // the same one with port 443.
  const auto port = [](const QUrl &url) { return url.port(url.scheme() == "https" ? 443 : 80); };
  // The last condition makes two addresses without a port equal although one is http and the other
  // https, whose defaults 80 and 443 would differ.
  return x.host().compare(y.host(), Qt::CaseInsensitive) == 0 && path(x) == path(y) &&
         (port(x) == port(y) || (x.port() == -1 && y.port() == -1));
}

Accounts::Accounts(EngineHost &host, ManagerDAO &dao, std::function<void()> on_bound,
                   std::function<void()> on_unbound, QObject *parent)
    : QObject(parent), host_(host), dao_(dao), osi_(host.osi()), home_(host.home()),
      on_bound_(std::move(on_bound)), on_unbound_(std::move(on_unbound)) {}

// Swapping empties the shared list under the lock and hands its references to the caller, who can
// then stop or drop the engines without holding the mutex.
QList<EnginePtr> Accounts::take_all() {
  QList<EnginePtr> engines;
  QMutexLocker locker(&engines_mutex_);
  engines.swap(engines_);
  return engines;
}

// The returned copy lets callers loop without the lock, and its shared pointers keep the engines
// alive meanwhile.
QList<EnginePtr> Accounts::engines() const {
  QMutexLocker locker(&engines_mutex_);
  return engines_;
}

// Returns null for an unknown uid. The raw pointer does not keep the engine alive; it is valid
// only as long as an EnginePtr elsewhere holds the engine.
EngineInterface *Accounts::engine(const QString &uid) const {
  QMutexLocker locker(&engines_mutex_);
  for (const EnginePtr &engine : engines_)
    if (engine->uid() == uid)
      return engine.get();
  return nullptr;
}

// An unset optional means that the definitions have not been read yet; an empty list means that no
// account is stored. folder_conflict and check_local_folder_available accept both.
std::optional<QList<EngineDef>> Accounts::stored_definitions() const {
  QMutexLocker locker(&definitions_mutex_);
  return engine_definitions_;
}

QList<EngineDef> Accounts::engine_definitions() const {
  return stored_definitions().value_or(QList<EngineDef>());
}

// Rebuilds the engine list from the definitions, asking the database only when none are cached. An
// account that cannot be loaded is passed over, so it does not keep the others from loading.
void Accounts::load() {
  QList<EngineDef> stored;
  {
    QMutexLocker locker(&definitions_mutex_);
    if (!engine_definitions_)
      engine_definitions_ = dao_.get_engines();
    // The loop below works on this copy, so that definitions_mutex_ is free while engines are
    // being built.
    stored = *engine_definitions_;
  }
  {
    QMutexLocker locker(&engines_mutex_);
    // Clearing first keeps a repeated load from listing an account twice.
    engines_.clear();
    unloadable_.clear();
  }
  const auto skip = [this](const EngineDef &definition, const QString &reason) {
    qCCritical(lc).noquote() << QString("Cannot load the account %1 (%2): %3, it is skipped")
                                    .arg(definition.uid, definition.local_folder, reason);
    {
      // The lock ends before loadFailed is emitted, because a directly connected slot may call
      // unloadable(), which needs the same mutex.
      QMutexLocker locker(&engines_mutex_);
      unloadable_.append({definition.uid, reason});
    }
    Q_EMIT loadFailed(definition.uid, reason);
  };
  int loaded = 0;
  for (const EngineDef &definition : stored) {
    // An unknown engine type, like a missing database file below, is only logged: it neither
    // enters unloadable_ nor emits loadFailed.
    if (!EngineTypes::has(definition.engine)) {
      qCCritical(lc).noquote() << QString("Cannot find %1 engine type anymore").arg(definition.engine);
      continue;
    }
    if (!QFileInfo::exists(get_engine_db(definition.uid))) {
      qCWarning(lc).noquote() << QString("Cannot find %1 engine database file anymore").arg(definition.uid);
      continue;
    }
    EngineInterface *engine = nullptr;
    try {
      // No Binder is passed, unlike in bind_engine, because this account is already bound.
      engine = EngineTypes::get(definition.engine)(host_, definition, std::nullopt);
    } catch (const EngineInitError &) {
      qCCritical(lc).noquote() << QString("Cannot initialize the engine %1, it is missing crucial info (like "
                                          "server URL or token). Engine definition is %2.")
                                      .arg(definition.uid, definition.to_text());
      skip(definition, QStringLiteral("the account's database has no server address"));
      continue;
    } catch (const std::exception &error) {
      skip(definition, QString::fromUtf8(error.what()));
      continue;
    }
    {
      QMutexLocker locker(&engines_mutex_);
      engines_.append(share_engine(engine));
    }
    ++loaded;
    // Emitted after the engine is in the list and the lock is released, so a slot can already find
    // it through engine().
    Q_EMIT initEngine(engine);
  }
  if (loaded)
    qCDebug(lc).noquote() << QString("Loaded %1 engine(s)").arg(loaded);
}

QList<QPair<QString, QString>> Accounts::unloadable() const {
  QMutexLocker locker(&engines_mutex_);
  return unloadable_;
}

EngineInterface *Accounts::bind_server(const QString &local_folder, const QString &url,
                                       const QString &username, const QString &password,
                                       const QVariant &token, const QString &name, bool start_engine,
                                       bool check_credentials) {
  const QString account = name.isEmpty() ? host_of(url) : name;
  Binder binder;
  binder.username = username;
  binder.password = password;
  binder.token = token;
  binder.no_check = !check_credentials;
  // Leaves the decision on the file system check to Options::nofscheck() alone; bind_engine skips
  // the check when either of the two is set.
  binder.no_fscheck = false;
  binder.url = url;
  return bind_engine(DEFAULT_SERVER_TYPE, local_folder, account, binder, start_engine);
}

// Settles the arguments, refuses conflicts, adds the row and then builds the engine. A refusal
// before the row is added needs no cleaning up; a failure after it goes through undo() and is
// thrown again. The strings and the Binder are taken by value because they are adjusted here.
EngineInterface *Accounts::bind_engine(QString engine_type, QString local_folder, QString name, Binder binder,
                                       bool starts, QThread *engine_thread) {
  if (name.isNull())
    name = host_of(binder.url);
  // Text after '#' names the engine type, overrides the argument and is cut from the address: a
  // URL ending in "#ABC" gives the type "ABC".
  const int hash = binder.url.indexOf('#');
  if (hash >= 0) {
    engine_type = binder.url.mid(hash + 1);
    binder.url = binder.url.left(hash);
    qCInfo(lc).noquote()
        << QString("Engine type has been specified in the URL: %1 will be used").arg(engine_type);
  }
  if (!EngineTypes::has(engine_type))
    throw EngineTypeMissing();

  if (local_folder.isEmpty())
    local_folder = get_default_local_folder(Options::user_home());
  // folder_conflict normalizes the stored folders but not its argument, so the path must have its
  // final form before it is compared.
  local_folder = normalized_path(local_folder);
  // Everything is checked before anything is written.
  const QString conflict = folder_conflict(local_folder);
  if (!conflict.isEmpty())
    throw FolderAlreadyUsed(conflict);
  check_local_folder_usable(local_folder, !Options::nofscheck() && !binder.no_fscheck);

  // The duplicate check below looks at engine objects, which a fresh process has not built yet.
  if (engines().isEmpty())
    load();
  // The server gives one token per user and device: a second binding of the same account would
  // share the first one's token, and unbinding either would revoke it for both.
  for (const EnginePtr &engine : engines())
    if (engine->remote_user().compare(binder.username, Qt::CaseInsensitive) == 0 &&
        same_server_url(engine->server_url(), binder.url))
      throw AccountAlreadyBound(engine->remote_user(), engine->server_url(), engine->local_folder());

  // Has to be taken before the engine is built, since undo() returns the folder to the state
  // recorded here.
  const LocalFolderSnapshot folder_before(local_folder);
  const QString uid = time_based_uid();
  EngineDef definition;
  try {
    // The database can still refuse the row. A constraint error is reported as a folder already in
    // use, and undo() is not needed because no engine exists and no row was added.
    definition = dao_.add_engine(engine_type, local_folder, uid, name);
  } catch (const sqlite::DatabaseError &error) {
    if (error.is_constraint())
      throw FolderAlreadyUsed();
    throw;
  }

  // Whatever fails from here on, the account is taken back entirely: the engine (with its token
  // and download folder), its row and databases, and the folder as it was.
  EngineInterface *engine = nullptr;
  // If the engine factory threw, `engine` is still null and nothing entered the lists, so only the
  // row, the files and the folder are left to undo.
  const auto undo = [&] {
    if (engine) {
      {
        // The inner block releases engines_mutex_ before remove_engine_row takes it again.
        QMutexLocker locker(&engines_mutex_);
        // After a removal the next entry moves to index i; the i-- makes up for the loop's ++i, so
        // that entry is not skipped.
        for (int i = 0; i < engines_.size(); ++i)
          if (engines_[i]->uid() == uid)
            engines_.removeAt(i--);
      }
      QMutexLocker locker(&definitions_mutex_);
      if (engine_definitions_)
        for (int i = 0; i < engine_definitions_->size(); ++i)
          if (engine_definitions_->at(i).uid == uid)
            engine_definitions_->removeAt(i--);
    }
    remove_engine_row(uid);
    // The engine's download folder, named after the new uid, when the engine could not remove it.
    QDir(QDir(home_).filePath(".tmp" + uid)).removeRecursively();
    folder_before.restore();
  };
  try {
    engine = EngineTypes::get(engine_type)(host_, definition, binder);
    // Qt lets an object be moved only from the thread it lives in, so this comes right after
    // construction, before the engine is listed and started.
    if (engine_thread && engine->thread() != engine_thread)
      engine->moveToThread(engine_thread);
    {
      QMutexLocker locker(&engines_mutex_);
      engines_.append(share_engine(engine));
    }
    {
      QMutexLocker locker(&definitions_mutex_);
      if (!engine_definitions_)
        engine_definitions_ = QList<EngineDef>();
      engine_definitions_->append(definition);
    }
    if (starts)
      engine->start();
    osi_.watch_folder(local_folder);
  } catch (const std::exception &error) {
    // Refusals a user can correct are no engine faults.
    const bool expected = dynamic_cast<const AddonForbiddenError *>(&error) ||
                          dynamic_cast<const AddonNotInstalledError *>(&error) ||
                          dynamic_cast<const MissingXattrSupport *>(&error) ||
                          dynamic_cast<const RootAlreadyBindWithDifferentAccount *>(&error) ||
                          dynamic_cast<const orvane::OrvaneError *>(&error) ||
                          dynamic_cast<const OSError *>(&error) ||
                          dynamic_cast<const ThreadInterrupt *>(&error);
    if (expected)
      qCInfo(lc).noquote() << "The bind failed:" << error.what();
    else
      qCCritical(lc).noquote() << "Engine error" << error.what();
    // Must come before undo(), which drops the list's reference and may thereby delete the engine.
    // A failure here is only logged, so that undo() still runs and the first error is the one the
    // caller sees.
    if (engine) {
      try {
        osi_.unwatch_folder(local_folder);
        engine->unbind();
      } catch (const std::exception &unbind_error) {
        qCWarning(lc).noquote() << "Cannot unbind the half-bound engine" << unbind_error.what();
      }
    }
    undo();
    throw;
  } catch (...) {
    undo();
    throw;
  }
  // Outside the try block: the account is complete by now, and an exception from a slot or from
  // on_bound_ does not take it back.
  Q_EMIT newEngine(engine);
  if (on_bound_)
    on_bound_();
  return engine;
}

// Clears the list entry, the row and the database files of `uid`. It does not call unbind() and
// leaves engine_definitions_ alone; both are up to the caller.
void Accounts::remove_engine_row(const QString &uid) {
  {
    QMutexLocker locker(&engines_mutex_);
    for (int i = 0; i < engines_.size(); ++i)
      if (engines_[i]->uid() == uid)
        engines_.removeAt(i--);
  }
  dao_.delete_engine(uid);
  remove_engine_dbs(uid);
}

// Returns a sentence for the user, or an empty string when the folder is free.
QString Accounts::folder_conflict(const QString &path) const {
  // The application home holds the databases and logs: it can neither be an account's folder
  // nor lie inside one.
  if (utils::path_is_same_or_inside(home_, path))
    return QString("The folder %1 holds the application's own data (%2)").arg(path, home_);
  const std::optional<QList<EngineDef>> definitions = stored_definitions();
  // With definitions not read yet, only the test against the home folder has been made.
  if (!definitions)
    return QString();
  for (const EngineDef &definition : *definitions) {
    const QString bound = normalized_path(definition.local_folder);
    QString account = "another account";
    // An account that could not be loaded has a definition but no engine, so it keeps the general
    // wording.
    if (EngineInterface *other = engine(definition.uid))
      account = QString("the account '%1' on %2").arg(other->remote_user(), other->server_url());
    // Each path inside the other means the same folder. This has to be tested first, because both
    // one-way tests below also hold for equal paths.
    if (utils::path_is_same_or_inside(path, bound) && utils::path_is_same_or_inside(bound, path))
      return QString("The folder %1 is already the folder of %2").arg(path, account);
    if (utils::path_is_same_or_inside(path, bound))
      return QString("The folder %1 lies inside %2, the folder of %3").arg(path, bound, account);
    if (utils::path_is_same_or_inside(bound, path))
      return QString("The folder %1 contains %2, the folder of %3").arg(path, bound, account);
  }
  return QString();
}

// A yes-or-no form of the overlap test in folder_conflict, without its check against the home
// folder.
bool Accounts::check_local_folder_available(const QString &path) const {
  const std::optional<QList<EngineDef>> definitions = stored_definitions();
  if (!definitions || definitions->isEmpty())
    return true;
  const QString folder = normalized_path(path);
  for (const EngineDef &definition : *definitions) {
    const QString bound = normalized_path(definition.local_folder);
    if (utils::path_is_same_or_inside(folder, bound) || utils::path_is_same_or_inside(bound, folder))
      return false;
  }
  return true;
}

void Accounts::unbind_engine(const QString &uid, bool purge) {
  qCDebug(lc).noquote()
      << QString("Unbinding Engine %1, local files purgation is %2").arg(uid, purge ? "True" : "False");
  // Lets an account be unbound in a process that has not loaded any engines yet.
  if (engines().isEmpty())
    load();
  EnginePtr engine;
  {
    QMutexLocker locker(&engines_mutex_);
    for (int i = 0; i < engines_.size(); ++i)
      if (engines_[i]->uid() == uid) {
        // The engine leaves the list first, so others no longer find it, while the local pointer
        // keeps it alive for the steps below.
        engine = engines_.takeAt(i);
        break;
      }
  }
  // An unknown uid, or an account that did not load, ends here with nothing changed.
  if (!engine)
    return;
  // Copied now because the folder is still needed after unbind().
  const QString local_folder = engine->local_folder();
  engine->unbind();
  osi_.unwatch_folder(local_folder);
  remove_engine_dbs(uid);
  dao_.delete_engine(uid);
  if (purge) {
    // A failed purge is only logged, since the account itself is already gone from the database.
    try {
      if (QFileInfo::exists(local_folder)) {
        unset_path_readonly(local_folder);
        if (!QDir(local_folder).removeRecursively())
          throw OSError(QString("Cannot delete %1").arg(local_folder));
      }
    } catch (const std::exception &error) {
      qCWarning(lc).noquote() << "Cannot purge local files" << error.what();
    }
  } else {
    release_local_folder(local_folder, uid);
  }
  // This reference is given up before dropEngine is emitted, so slots get only the uid to work
  // with.
  engine.reset();
  Q_EMIT dropEngine(uid);
  {
    // Queried before the lock is taken, so a slow database does not hold up readers of the cached
    // list.
    const QList<EngineDef> reloaded = dao_.get_engines();
    QMutexLocker locker(&definitions_mutex_);
    engine_definitions_ = reloaded;
  }
  if (on_unbound_)
    on_unbound_();
}

void Accounts::release_local_folder(const QString &folder, const QString &uid) {
  // The user's files stay; what made the folder the account's goes, so that another account
  // can be bound there.
  if (!QFileInfo(folder).isDir())
    return;
  try {
    const auto local = get_local_client(folder);
    const QString root_id = local->get_root_id();
    // The fourth field between '|' signs is the uid of the owner: "a|b|c|42" belongs to 42. With
    // fewer fields value(3) is empty and differs from `uid`, so such marks are kept as well.
    if (!root_id.isEmpty() && root_id.split('|').value(3) != uid) {
      qCInfo(lc).noquote()
          << QString("The folder %1 carries the marks of another account: they are kept").arg(folder);
      return;
    }
    local->clean_xattr_root();
    unset_path_readonly(folder);
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << QString("Cannot release the folder %1: %2").arg(folder, error.what());
  }
}

// Also works for an account without a loaded engine: the watch and the stored path are changed all
// the same.
void Accounts::update_engine_path(const QString &uid, const QString &path) {
  if (EngineInterface *engine = this->engine(uid)) {
    osi_.unwatch_folder(engine->local_folder());
    if (engine->local_folder() != path)
      engine->set_local_folder(path);
  }
  osi_.watch_folder(path);
  dao_.update_engine_path(uid, path);
  // Refreshes the cache, so that later folder checks compare with the new path.
  const QList<EngineDef> reloaded = dao_.get_engines();
  QMutexLocker locker(&definitions_mutex_);
  engine_definitions_ = reloaded;
}

QString Accounts::get_engine_db(const QString &uid) const {
  return QDir(home_).filePath(QString("otessal_%1.db").arg(uid));
}

void Accounts::remove_engine_dbs(const QString &uid) {
  const QString db = get_engine_db(uid);
  // SQLite keeps the -shm and -wal files beside a database in write-ahead-log mode, so they may be
  // absent. A file that cannot be removed is logged and the others are still tried.
  for (const QString &file : {db, db + "-shm", db + "-wal"}) {
    if (!QFileInfo::exists(file))
      continue;
    if (!QFile::remove(file))
      qCWarning(lc).noquote() << "Database removal error" << file;
  }
}

// Requests the startup page and judges by the status: 404 means the page does not exist (OLD);
// 200, 302, 401 or 403 mean it does, even if access is refused (NEW); others such as 500 decide
// nothing (UNKNOWN).
Login Accounts::get_server_login_type(const QString &server_url, bool raise) {
  QUrl url(server_url);
  QString path = url.path();
  // Dropping the trailing slashes keeps the joined path from containing a double slash.
  while (path.endsWith('/'))
    path.chop(1);
  url.setPath(path + "/" + Options::get_string("browser_startup_page"));
  const QString probe = url.toString();

  const std::shared_ptr<ManagerProxy> current = host_.proxy();
  qCDebug(lc).noquote()
      << QString("Proxy configuration for startup page connection: %1").arg(current->to_text());
  try {
    orvane::HttpSession session;
    orvane::Request request;
    request.url = probe;
    request.timeout = STARTUP_PAGE_CONNECTION_TIMEOUT;
    request.headers.set("X-Application-Name", APP_NAME.toUtf8());
    request.headers.set("X-Device-Id", host_.device_id().toUtf8());
    request.headers.set("X-Client-Version", QStringLiteral(OVTESSAL_VERSION).toUtf8());
    request.headers.set("User-Agent", user_agent().toUtf8());
    const SslVerify verify = get_verify(Options::ca_bundle(), Options::ssl_no_verify(), home_);
    orvane::ClientCertificate cert;
    if (const auto pair =
            client_certificate(Options::ssl_no_verify(), Options::cert_file(), Options::cert_key_file()))
      cert = orvane::ClientCertificate{pair->first, pair->second};
    const orvane::Response response =
        session.perform(request, orvane::Verify{verify.enabled, verify.ca_bundle}, cert,
                        current->settings(probe).for_url(QUrl(probe)));
    const int status = response.status;
    qCDebug(lc).noquote() << QString("Status code for %1 = %2").arg(probe).arg(status);
    if (status == 404)
      return Login::OLD;
    if (status < 400 || status == 401 || status == 403)
      return Login::NEW;
    return Login::UNKNOWN;
  } catch (const std::exception &error) {
    qCWarning(lc).noquote()
        << QString("Error while trying to connect to Orvane Tessal startup page with URL %1").arg(probe)
        << error.what();
    // `raise` matters only when the attempt itself throws; an undecided status returns UNKNOWN
    // either way.
    if (raise)
      throw StartupPageConnectionError();
    return Login::UNKNOWN;
  }
}
} // namespace ovtessal
