/*
 * Builds the application's services in one constructor, in steps where later ones use what earlier
 * ones made, and afterwards mostly passes requests on to them. start() emits `started`, which
 * launches workers; the first server configuration then starts the engines, the updater, Direct
 * Edit and the auto-locker through queued calls on this object's thread. The engines belong to
 * accounts_, whose signals are relayed through this class. stop() ends engines and workers and
 * disposes of the database; the destructor also stops Direct Edit and the auto-locker.
 */
#include "ovtessal/manager.h"
#include "ovtessal/core/utils_paths.h"

#include "ovtessal/certificate_pins.h"

#include "ovtessal/core/constants.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/utils.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/direct_edit/autolocker.h"
#include "ovtessal/direct_edit/direct_edit.h"
#include "ovtessal/document_actions.h"
#include "ovtessal/engine/engine.h"
#include "ovtessal/engine/tracker.h"
#include "ovtessal/fatal_errors.h"
#include "ovtessal/metrics/user_agent.h"
#include "ovtessal/report.h"
#include "ovtessal/translator.h"
#include "ovtessal/updater/base_updater.h"
#include "ovtessal/workers_service.h"

#include "orvane/version.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QLoggingCategory>
#include <QPointer>
#include <QSysInfo>
#include <QThread>
#include <QThreadPool>
#include <QUrl>

#include <cerrno>

namespace ovtessal {

using namespace utils;

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.manager")

} // namespace

// Manager

QString Manager::version() {
  return QStringLiteral(OVTESSAL_VERSION);
}

// The prompt is shown until the user's stored choice says otherwise.
bool Manager::show_deletion_prompt() const {
  return dao_->get_bool("show_deletion_prompt", true);
}

void Manager::request_restart() {
  Q_EMIT restartNeeded();
}

// Only emits: the connection to Direct Edit is queued, so this returns before the document is
// opened.
void Manager::request_direct_edit(const QString &server_url, const QString &doc_uid, const QString &user) {
  Q_EMIT directEdit(server_url, doc_uid, user, QString());
}

void Manager::force_server_config_poll() {
  if (ServerOptionsUpdater *updater = server_config_updater())
    updater->force_poll();
}

// Throws OSError when the home folder cannot be created and ManagerStopRequest after a failed
// database migration. mkdir() makes one level only, so the parent of the home folder must exist.
// An `osi` passed in replaces the platform's own integration.
Manager::Manager(const QString &home, std::unique_ptr<AbstractOSIntegration> osi, QObject *parent)
    : QObject(parent), home_(normalized_path(home)) {
  // 1. Home folder.
  if (!QDir(home_).exists() && !QDir().mkdir(home_))
    throw OSError(QString("Cannot create the home folder %1").arg(home_), errno);
  utils::make_private_folder(home_);
  // Slots run in the order of connection, so the engines are suspended before restart_needed_ is
  // set.
  connect(this, &Manager::restartNeeded, this, &Manager::suspend);
  connect(this, &Manager::restartNeeded, this, [this] { restart_needed_ = true; });
  // Synchronization turned on (by the server or the user) starts in the loaded engines at
  // once; the switch may come from the server configuration's thread.
  connect(this, &Manager::featureUpdate, this, [this](const QString &name, bool) {
    // The value sent with the signal is ignored and the switch is read again, because it may have
    // changed by the time a call from another thread is delivered here.
    if (name != "synchronization" || !Feature::synchronization.load())
      return;
    for (const EnginePtr &engine : engines())
      engine->start_synchronization();
  });

  // 2, 3. Database and previous version.
  dao_ = std::make_unique<ManagerDAO>(QDir(home_).filePath("manager.db"), version());
  // The OS integration and the engines are passed as functions because neither exists yet: osi_ is
  // set in step 8 and the accounts are loaded in step 19. The settings must not ask for osi_
  // before that.
  settings_ = std::make_unique<Settings>(
      home_, *dao_, [this]() -> AbstractOSIntegration & { return *osi_; }, [this] { return engines(); },
      [this] { return device_id(); });
  // Signal to signal and direct: the relay happens in the thread that changed the feature, and
  // each receiver's own connection decides whether to change threads.
  connect(settings_.get(), &Settings::featureUpdate, this, &Manager::featureUpdate, Qt::DirectConnection);
  connect(settings_.get(), &Settings::reloadIconsSet, this, &Manager::reloadIconsSet, Qt::DirectConnection);
  // Without a stored value old_version_ stays empty, which marks a first run for the steps below.
  const QVariant stored_version = dao_->get_config("client_version");
  if (stored_version.isValid() && !stored_version.isNull())
    old_version_ = stored_version.toString();

  // Feature switches from the server go through this Manager (persisted in config.ini).
  Options::set_feature_handler([this](const QString &name, bool value, Setter setter) {
    // The handler captures this Manager, which is why the destructor takes it away before anything
    // else.
    settings_->set_feature_state(name, value, setter);
  });

  // 4. Server configuration worker.
  server_config_updater_ = std::make_unique<ServerOptionsUpdater>(this);
  // Direct, so start() is called within the emit of `started`, whichever thread the worker object
  // belongs to.
  connect(this, &Manager::started, server_config_updater_.get(), &Worker::start, Qt::DirectConnection);
  // Queued, so the engines are started on this object's thread and not on the one that fetched the
  // configuration.
  connect(server_config_updater_.get(), &ServerOptionsUpdater::firstRunCompleted, this,
          &Manager::start_engines, Qt::QueuedConnection);

  // 5. Updater: its thread starts with the first server configuration (at once when the
  // latest version is forced), which also has it refresh its status.
  updater_ = make_updater(*this);
  // This does not replace the connection below, which still refreshes the status after the first
  // server configuration.
  if (qEnvironmentVariable("FORCE_USE_LATEST_VERSION") == QLatin1String("1"))
    connect(this, &Manager::started, updater_.get(), &Worker::start, Qt::DirectConnection);
  connect(
      server_config_updater_.get(), &ServerOptionsUpdater::firstRunCompleted, this,
      [this] {
        // Read on this thread once, so that the updater's login probes only read it.
        device_id();
        updater_->start();
        updater_->refresh_status();
      },
      Qt::QueuedConnection);
  connect(settings_.get(), &Settings::updateChannelChanged, this, [this] {
    // A new channel makes the earlier answer about a wrong channel obsolete, so the flag is
    // cleared before the status is worked out again.
    prompted_wrong_channel_ = false;
    updater_->refresh_status();
  });

  // 6, 7. A failed migration ends the process once the broken version is recorded.
  if (!dao_->migration_success()) {
    // Recorded before the throw, so the next start finds the broken version in the database. Since
    // the constructor does not finish, ~Manager() does not run.
    settings_->set_config("xxx_broken_update", version());
    settings_->set_feature_state("auto_update", false);
    throw ManagerStopRequest();
  }
  // Reached only after a successful migration: a version recorded by an earlier failed run is put
  // into the options of this one.
  const QVariant broken = dao_->get_config("xxx_broken_update");
  if (!broken.isNull())
    Options::set("xxx_broken_update", broken.toString(), Setter::MANUAL, false);

  // 8. Notifications and OS integration; the certificates the user trusted before.
  load_certificate_pins(*dao_);
  notification_service_ = std::make_unique<DefaultNotificationService>(*dao_);
  osi_ = osi ? std::move(osi) : AbstractOSIntegration::get();
  osi_->set_host(this);
  if (Options::is_frozen())
    extension_listener_ = osi_->get_extension_listener();
  // Without a listener, osi_->init() is not called from here; with one, it waits until the
  // listener reports that it is listening.
  if (extension_listener_) {
    connect(this, &Manager::started, extension_listener_.get(), &ExtensionListener::start_listening);
    connect(extension_listener_.get(), &ExtensionListener::listening, this, [this] { osi_->init(); });
    connect(this, &Manager::stopped, extension_listener_.get(), &ExtensionListener::close);
  }
  qCInfo(lc).noquote() << QString("OS integration type: %1").arg(osi_->nature());
  accounts_ = std::make_unique<Accounts>(
      *this, *dao_,
      [this] {
        // Both callbacks use db_backup_worker_, which is made only in step 17, so the accounts
        // must not call them before that.
        is_paused_ = false;
        db_backup_worker_->force_poll();
      },
      [this] { db_backup_worker_->force_poll(); });
  // These relays are made before accounts_->load(), as are the receivers behind them, or the
  // accounts loaded at start would go unnoticed.
  connect(accounts_.get(), &Accounts::newEngine, this, &Manager::newEngine, Qt::DirectConnection);
  connect(accounts_.get(), &Accounts::dropEngine, this, &Manager::dropEngine, Qt::DirectConnection);
  connect(accounts_.get(), &Accounts::initEngine, this, &Manager::initEngine, Qt::DirectConnection);
  // An engine coming online checks for an update when the last check is old and the next far.
  const auto check_updates_when_online = [this](EngineInterface *engine) {
    connect(engine, &EngineInterface::online, this, [this] {
      // Both limits are strict: with 300 until the next poll and 2000 since the last one the check
      // is forced, while with 60 until the next it is left to the schedule.
      if (updater_ && updater_->get_next_poll() > 60 && updater_->get_last_poll() > 1800)
        updater_->force_poll();
    });
  };
  connect(accounts_.get(), &Accounts::initEngine, this, check_updates_when_online);
  connect(accounts_.get(), &Accounts::newEngine, this,
          [this, check_updates_when_online](EngineInterface *engine) {
            // A new account gets the same online check as a loaded one. The status is refreshed as
            // well, because server_version() and server_login_kinds() are worked out from the
            // accounts.
            check_updates_when_online(engine);
            updater_->refresh_status();
          });
  documents_ = std::make_unique<DocumentActions>(*osi_, [this] { return engines(); });

  // 9. Direct Edit folder.
  direct_edit_folder_ = find_suitable_direct_edit_dir(QDir(home_).filePath("edit"));

  // 10. Proxy.
  settings_->load_proxy();

  // 11. File log level.
  Options::set("log_level_file", settings_->get_log_level(), Setter::MANUAL, false);

  // 12. Language.
  const QString force_locale = Options::get_string("force_locale");
  // A forced locale wins and also goes into the settings; the stored one is read only when none is
  // forced.
  if (!force_locale.isEmpty()) {
    settings_->set_config("locale", force_locale);
  } else {
    const QVariant locale = dao_->get_config("locale");
    if (!locale.isNull() && !locale.toString().isEmpty())
      Options::set("locale", locale.toString(), Setter::MANUAL, false);
  }

  // 13. Synchronization feature of older releases.
  const QVariant sync_enabled = dao_->get_config("synchronization_enabled");
  // Converts the old key once and deletes it. "0" leaves the feature switch as it is, and another
  // value turns it on. Without the key, an upgrade from a version up to 5.2.1 turns it on, while a
  // first run has no old version and changes nothing.
  if (!sync_enabled.isNull()) {
    if (sync_enabled.toString() != "0")
      settings_->set_feature_state("synchronization", true);
    dao_->delete_config("synchronization_enabled");
  } else if (old_version_ && orvane::version_le(*old_version_, "5.2.1")) {
    settings_->set_feature_state("synchronization", true);
  }

  // 14. Packaged builds.
  if (Options::is_frozen()) {
    // The old yes-or-no key becomes a channel name, "beta" or "centralized", and is deleted so
    // that the conversion happens once.
    const QVariant beta = dao_->get_config("beta_channel");
    if (!beta.isNull()) {
      const QVariant value = get_value(beta.toString());
      Options::set("channel", value.toBool() ? "beta" : "centralized", Setter::LOCAL, false);
      dao_->delete_config("beta_channel");
    }
    const QString channel = settings_->get_update_channel();
    Options::set("channel", channel, Setter::LOCAL, false);
    // Written only when it differs, which spares a database write at each start.
    if (dao_->get_config("channel").toString() != channel)
      dao_->update_config("channel", channel);
    // Set once and then kept, so it holds the first packaged version that found no value here,
    // while client_version below follows each upgrade.
    if (dao_->get_config("original_version").isNull())
      dao_->update_config("original_version", version());
    // An empty old_version_ also counts as different, so a first run stores its version too.
    if (old_version_ != version())
      dao_->update_config("client_version", version());
    const QString version_file = QDir(home_).filePath("VERSION");
    QFile out(version_file);
    // Truncate drops the earlier content, so the file holds one line. A failure is only logged,
    // since the start does not depend on it.
    if (QDir(home_).exists() && out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      out.write((version() + "\n").toUtf8());
      qCDebug(lc).noquote() << QString("Saved the current version (%1) into %2").arg(version(), version_file);
    } else {
      qCWarning(lc).noquote()
          << QString("Cannot save the current version (%1) to %2").arg(version(), version_file);
    }
    // Only a missing value gets the default; a stored "off" is the user's choice and stays.
    if (dao_->get_config("direct_edit_auto_lock").isNull())
      dao_->store_bool("direct_edit_auto_lock", true);
  } else {
    // A run that is not packaged counts as having no previous version. This comes after step 13,
    // which still needs the value.
    old_version_.reset();
  }

  // 15. Deletion behaviour.
  const QVariant deletion = dao_->get_config("deletion_behavior");
  if (!deletion.isNull() && !deletion.toString().isEmpty())
    Options::set("deletion_behavior", deletion.toString(), Setter::MANUAL, false);
  else
    settings_->set_config("deletion_behavior", "unsync");

  // 16. Metrics preferences.
  settings_->check_metrics_preferences();

  // 17. Pause and backups.
  is_paused_ = Options::debug();
  // With the debug option the Manager begins paused, so start_engines() skips the engines until
  // resume() is called or an account callback clears the flag.
  db_backup_worker_ = std::make_unique<DatabaseBackupWorker>(this);
  connect(this, &Manager::started, db_backup_worker_.get(), &Worker::start, Qt::DirectConnection);
  // Needs the device id, which is read from the database or created on first use.
  tracker_ = std::make_unique<Tracker>(device_id());
  connect(this, &Manager::started, tracker_.get(), &Worker::start, Qt::DirectConnection);
  connect(this, &Manager::directTransferStats, tracker_.get(), &Tracker::send_direct_transfer,
          Qt::DirectConnection);
  // The engines are the main thread's: their metrics are read here and handed to the tracker.
  connect(
      tracker_.get(), &Tracker::statsRequested, this,
      [this] {
        QList<QVariantMap> metrics;
        for (const EnginePtr &engine : engines())
          metrics << engine->get_metrics();
        // The account is brought up to date before sending, because the server version may have
        // become known since the engine was loaded.
        update_tracked_account();
        tracker_->send_stats(metrics);
      },
      Qt::QueuedConnection);
  // Connected to the relayed signals, so engines loaded in step 19 and accounts added later are
  // both tracked; a removed one may change which account comes first.
  connect(this, &Manager::initEngine, this, &Manager::track_engine, Qt::DirectConnection);
  connect(this, &Manager::newEngine, this, &Manager::track_engine, Qt::DirectConnection);
  connect(this, &Manager::dropEngine, this, &Manager::update_tracked_account, Qt::DirectConnection);

  // 19. Sync-and-quit, then the accounts.
  sync_and_quit_worker_ = std::make_unique<SyncAndQuitWorker>(this);
  connect(this, &Manager::started, sync_and_quit_worker_.get(), &Worker::start, Qt::DirectConnection);
  notification_service_->init_signals(this);
  // Comes after the connections for notifications, tracking and update checks, since loading
  // announces each engine by a signal.
  accounts_->load();
  if (const int count = int(engines().size()); count > 0)
    tracker_->send_metric("account", "count", QString::number(count));

  // 20, 21. Auto-locker and Direct Edit, started with the first server configuration.
  autolock_service_ = std::make_unique<ProcessAutoLockerWorker>(30, *dao_, direct_edit_folder_);
  DirectEditHost host;
  host.engines = [this] {
    QList<Engine *> list;
    // The list of engines holds interfaces, while Direct Edit needs the concrete class; other
    // implementations are left out.
    for (const EnginePtr &engine : engines())
      if (auto *concrete = dynamic_cast<Engine *>(engine.get()))
        list << concrete;
    return list;
  };
  host.auto_lock = [this] { return settings_->get_direct_edit_auto_lock(); };
  host.open_file = [this](const QString &path) {
    qCInfo(lc).noquote() << QString("Launching editor on %1").arg(path);
    osi_->open_local_file(path);
  };
  // The host's functions capture this Manager and run later on Direct Edit's behalf, so Direct
  // Edit has to be stopped before the settings or the engines go away.
  direct_edit_ = std::make_unique<DirectEdit>(direct_edit_folder_, std::move(host));
  // The two know each other: Direct Edit hands work to the auto-locker, which calls it back. Both
  // pointers are set before either thread starts.
  direct_edit_->set_autolocker(autolock_service_.get());
  autolock_service_->set_direct_edit(direct_edit_.get());
  connect(autolock_service_.get(), &ProcessAutoLockerWorker::orphanLocks, direct_edit_.get(),
          &DirectEdit::orphan_locks, Qt::QueuedConnection);
  // Queued, so the edit runs in the thread Direct Edit belongs to and the caller of
  // request_direct_edit() does not wait for it.
  connect(this, &Manager::directEdit, direct_edit_.get(), &DirectEdit::edit, Qt::QueuedConnection);
  // Their events become notifications (the signals come from their threads: queued).
  notification_service_->connect_direct_edit(direct_edit_.get());
  notification_service_->connect_auto_locker(autolock_service_.get());
  connect(
      server_config_updater_.get(), &ServerOptionsUpdater::firstRunCompleted, this,
      [this] {
        // Both wait for the first server configuration, like the engines, so that the server's
        // feature switches are known before documents are handled.
        direct_edit_->start();
        autolock_service_->start();
      },
      Qt::QueuedConnection);
  connect(direct_edit_.get(), &DirectEdit::openDocument, tracker_.get(), &Tracker::send_directedit_open,
          Qt::DirectConnection);
  connect(direct_edit_.get(), &DirectEdit::editDocument, tracker_.get(), &Tracker::send_directedit_edit,
          Qt::DirectConnection);
}

// Only a concrete Engine reports its synchronizations; the tracked account is refreshed for other
// kinds of engine too.
void Manager::track_engine(EngineInterface *engine) {
  if (auto *real = qobject_cast<Engine *>(engine)) {
    Tracker *tracker = tracker_.get();
    connect(
        real, &Engine::newSyncEnded, tracker,
        [tracker](const QVariantMap &metrics) {
          // The duration is the present monotonic time less the start carried by the event, so
          // both must come from the same clock: a start of 5000 and a present of 8000 give 3000
          // ns.
          tracker->send_sync_event(metrics.value("handler").toString(),
                                   monotonic_ns() - metrics.value("start_ns").toLongLong());
        },
        Qt::DirectConnection);
  }
  update_tracked_account();
}

// Only the first account is reported, even with several loaded. An engine without a database gives
// an empty version, and without engines the tracker's account is cleared.
void Manager::update_tracked_account() {
  const QList<EnginePtr> loaded = engines();
  if (loaded.isEmpty()) {
    tracker_->set_account(std::nullopt);
    return;
  }
  const EnginePtr &first = loaded.first();
  const QString version = first->dao() ? first->dao()->get_config("server_version").toString() : QString();
  tracker_->set_account(Tracker::Account{QUrl(first->server_url()).host(), first->server_url(), version});
}

Manager::~Manager() {
  // The handler points to this object; a feature change arriving later would otherwise call into a
  // destroyed Manager.
  Options::set_feature_handler({});
  if (csv_pool_)
    csv_pool_->waitForDone();
  // Direct Edit first: its thread queues work for the auto-locker, which calls it back.
  if (direct_edit_)
    direct_edit_->stop(5000);
  if (autolock_service_)
    autolock_service_->stop(5000);
  for (Worker *worker :
       std::initializer_list<Worker *>{updater_.get(), server_config_updater_.get(), db_backup_worker_.get(),
                                       sync_and_quit_worker_.get(), tracker_.get()})
    if (worker)
      worker->stop(5000);
  // The engines are taken out of accounts_ and held by this local list, so they go after the
  // workers have been told to stop but before the Manager's members are destroyed.
  const QList<EnginePtr> engines = accounts_ ? accounts_->take_all() : QList<EnginePtr>();
  for (const EnginePtr &engine : engines)
    if (engine->is_started()) {
      // An exception leaving a destructor would end the process. After an earlier stop() the
      // engines are no longer started and are skipped.
      try {
        engine->stop();
      } catch (const std::exception &error) {
        qCCritical(lc).noquote() << "An engine did not stop cleanly:" << error.what();
      }
    }
}

// Callbacks given out in the early constructor steps may ask before step 8 has made accounts_;
// they get an empty list.
QList<EnginePtr> Manager::engines() const {
  return accounts_ ? accounts_->engines() : QList<EnginePtr>();
}

// The result is not owned by the caller, and is null before the accounts exist.
EngineInterface *Manager::engine(const QString &uid) const {
  return accounts_ ? accounts_->engine(uid) : nullptr;
}

// Lifecycle

void Manager::start() {
  started_ = true;
  // first_run() stays true until a configuration has been fetched. In the usual case the engines
  // therefore wait for firstRunCompleted, and are started here only when it has already happened.
  if (server_config_updater_ && !server_config_updater_->first_run())
    start_engines();
  // Only packaged builds register themselves with the desktop. The language connection is kept in
  // menu_language_ so that a second start() does not register the menu twice per change.
  if (Options::is_frozen()) {
    osi_->register_protocol_handlers();
    osi_->register_contextual_menu();
    // The menu's labels follow the language.
    if (Translator *translator = Translator::instance(); translator && !menu_language_)
      menu_language_ = connect(translator, &Translator::languageChanged, this,
                               [this] { osi_->register_contextual_menu(); });
  }
  // Emitted last: the workers connected to it begin here, among them the one that fetches the
  // server configuration and so sets off the rest.
  Q_EMIT started();
}

void Manager::start_engines() {
  for (const EnginePtr &engine : engines()) {
    // A paused Manager starts none of its engines; no later attempt is scheduled here.
    if (is_paused_)
      continue;
    // Each engine has its own try, so one that cannot start does not hold back the other accounts.
    // A file system without extended attributes is an expected case and only a warning.
    try {
      engine->start();
    } catch (const MissingXattrSupport &error) {
      qCWarning(lc).noquote() << QString("Could not start %1: %2").arg(engine->uid(), error.message());
    } catch (const std::exception &error) {
      qCCritical(lc).noquote() << QString("Could not start %1").arg(engine->uid()) << error.what();
    }
  }
}

QStringList Manager::local_folders() const {
  QStringList folders;
  for (const EnginePtr &engine : engines())
    folders << engine->local_folder();
  return folders;
}

QString Manager::menu_label(const QString &key) const {
  if (Translator::instance())
    return Translator::get(key);
  // A run without the interface's translations: the English labels.
  static const QHash<QString, QString> english{{"CONTEXT_MENU_1", "Access online"},
                                               {"CONTEXT_MENU_2", "Copy share-link"},
                                               {"CONTEXT_MENU_3", "Edit metadata"},
                                               {"CONTEXT_MENU_4", "Direct Transfer"}};
  // An unknown key comes back unchanged, so the menu shows the key rather than an empty label.
  return english.value(key, key);
}

// The folder must equal an account's local folder character for character; no subfolder or
// differently written path matches. An engine without a database is passed over.
std::optional<DocPair> Manager::local_pair(const QString &folder, const QString &ref) const {
  for (const EnginePtr &engine : engines())
    if (engine->local_folder() == folder)
      if (EngineDAO *dao = engine->dao())
        return dao->get_state_from_local(ref);
  return std::nullopt;
}

void Manager::send_content_sync_status(const QString &path) {
  documents_->send_sync_status(path);
}

void Manager::stop() {
  // The order matters: the backup is taken while the database is still open, then its users are
  // stopped, and dispose() comes after them. `stopped` is emitted last, which closes the extension
  // listener.
  dao_->save_backup();
  for (const EnginePtr &engine : engines())
    if (engine->is_started())
      engine->stop();
  for (Worker *worker :
       std::initializer_list<Worker *>{updater_.get(), server_config_updater_.get(), db_backup_worker_.get(),
                                       sync_and_quit_worker_.get(), tracker_.get()})
    if (worker && !worker->stop(5000))
      qCCritical(lc).noquote() << QString("Thread %1 is not responding").arg(worker->name());
  osi_->cleanup();
  dao_->dispose();
  Q_EMIT stopped();
}

void Manager::close() {
  // A runtime error cuts the stop short: the steps after it are skipped and the shutdown goes on.
  // Other kinds of exception still reach the caller.
  try {
    stop();
  } catch (const std::runtime_error &error) {
    qCDebug(lc).noquote() << QString("Error while stopping: %1").arg(QString::fromUtf8(error.what()));
  }
}

void Manager::suspend() {
  // A second call does nothing, so `suspended` is emitted once per pause. The flag is set before
  // the engines are told, and start_engines() respects it from then on.
  if (is_paused_)
    return;
  is_paused_ = true;
  for (const EnginePtr &engine : engines())
    engine->suspend();
  Q_EMIT suspended();
}

void Manager::resume() {
  if (!is_paused_)
    return;
  is_paused_ = false;
  for (const EnginePtr &engine : engines())
    engine->resume();
  Q_EMIT resumed();
}

bool Manager::is_syncing() const {
  for (const EnginePtr &engine : engines())
    if (engine->is_syncing())
      return true;
  return false;
}

// Looks in memory first, then in the database, and only then makes a new id and stores it, so the
// id stays the same between runs. The first call may therefore write to the database.
QString Manager::device_id() {
  if (device_id_.isEmpty()) {
    const QVariant stored = dao_->get_config("device_id");
    if (!stored.isNull() && !stored.toString().isEmpty()) {
      device_id_ = stored.toString();
    } else {
      device_id_ = time_based_uid();
      dao_->update_config("device_id", device_id_);
    }
  }
  return device_id_;
}

void Manager::reload_client_global_headers() {
  for (const EnginePtr &engine : engines())
    engine->reload_client_global_headers();
}

// UpdaterHost

QString Manager::update_channel() {
  return settings_->get_update_channel();
}

bool Manager::auto_update_setting() {
  return settings_->get_auto_update();
}

// False until the first configuration has arrived, and also while the worker does not exist yet,
// since the updater is made with a reference to a Manager still under construction.
bool Manager::server_config_retrieved() {
  return server_config_updater_ && !server_config_updater_->first_run();
}

Login Manager::server_login_kinds() {
  Login kinds = Login::NONE;
  // The kinds are combined as flags, so the result covers the logins of several servers at once;
  // without engines it stays NONE.
  for (const EnginePtr &engine : engines())
    kinds = kinds | accounts_->get_server_login_type(engine->server_url(), false);
  return kinds;
}

std::optional<QString> Manager::server_version() {
  // Takes the first engine that has a remote client, even if others are bound to another server;
  // without one there is no version to give.
  for (const EnginePtr &engine : engines())
    if (engine->has_remote())
      return engine->server_version();
  return std::nullopt;
}

void Manager::set_updating(bool value) {
  // The updater is made in step 5 but this worker only in step 19, so an early call has to be
  // ignored.
  if (sync_and_quit_worker_)
    sync_and_quit_worker_->set_updating(value);
}

void Manager::os_cleanup() {
  osi_->cleanup();
}

QVariantMap Manager::get_metrics() {
  QVariantMap metrics;
  metrics["version"] = version();
  metrics["auto_start"] = settings_->get_auto_start();
  // Both the feature switch and the user's setting must be on: a switched-off feature reports
  // false even if the user asked for updates.
  metrics["auto_update"] = Feature::auto_update.load() && settings_->get_auto_update();
  metrics["channel"] = settings_->get_update_channel();
  metrics["device_id"] = device_id();
  metrics["tracker_id"] = tracker_ ? tracker_->uid() : QString();
  metrics["tracking"] = Options::get_bool("use_analytics");
  metrics["sentry"] = Options::use_sentry();
  metrics["qt_version"] = QString::fromLatin1(qVersion());
  metrics["cpp_version"] = QString::number(__cplusplus);
  metrics["orvane_version"] = version();
  metrics["os"] = current_os(true);
  metrics["machine"] = QSysInfo::currentCpuArchitecture();
  metrics["appname"] = APP_NAME;
  return metrics;
}

// Writes the features, options and metrics to the log. Both ways of making a report call it before
// they create the Report.
void Manager::log_report_state() {
  QStringList features;
  for (const QString &name : Feature::names())
    features << QString("%1=%2").arg(name, Feature::get(name) ? "True" : "False");
  qCInfo(lc).noquote() << QString("Features: %1").arg(features.join(", "));
  qCInfo(lc).noquote() << QString("Options: %1").arg(Options::short_form());
  const auto text = [](const QVariantMap &map) {
    QStringList items;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
      items << QString("%1=%2").arg(it.key(), it.value().toString());
    return "{" + items.join(", ") + "}";
  };
  qCInfo(lc).noquote() << QString("Manager metrics: %1").arg(text(get_metrics()));
  for (const EnginePtr &engine : engines())
    qCInfo(lc).noquote() << QString("Engine metrics: %1").arg(text(engine->get_metrics()));
}

QString Manager::generate_report(const QString &path) {
  log_report_state();
  Report report(*this, path);
  report.generate();
  return report.get_path();
}

// Returns at once; the report is written in a thread of the global pool. `done` is called later on
// the Manager's thread, with the path on success or with an empty path and the error text. It is
// not called when the Manager is gone by then.
void Manager::generate_report_async(const QString &path,
                                    std::function<void(const QString &path, const QString &error)> done) {
  log_report_state();
  // The databases are gathered here, on the Manager's thread; only the writing moves.
  auto report = std::make_shared<Report>(*this, path);
  QPointer<Manager> self(this);
  QThreadPool::globalInstance()->start([report, self, done = std::move(done)] {
    QString error;
    try {
      report->generate();
    } catch (const std::exception &exc) {
      error = QString::fromUtf8(exc.what());
    }
    if (!self)
      return;
    // Queued to the Manager's thread, so `done` does not run in the pool's thread. The shared
    // pointer keeps the report alive until the call has been made.
    QMetaObject::invokeMethod(
        self.data(), [report, error, done] { done(error.isEmpty() ? report->get_path() : QString(), error); },
        Qt::QueuedConnection);
  });
}

// Blocks the calling thread, looking once a second: a timeout of 3 gives up to three waits and a
// last look. With 0 it forces the poll and looks once. If called on the Manager's thread, the
// queued starts of the engines run only after control returns to its event loop.
bool Manager::wait_for_server_config(int timeout) {
  if (!server_config_updater_->first_run())
    return true;
  server_config_updater_->force_poll();
  for (int i = 0; i < timeout; ++i) {
    if (!server_config_updater_->first_run())
      return true;
    QThread::sleep(1);
  }
  return !server_config_updater_->first_run();
}

} // namespace ovtessal
