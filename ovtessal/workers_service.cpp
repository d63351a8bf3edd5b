/*
 * Three workers act on the Manager's engines from their periodic `_poll`, which does no work when
 * the Manager pointer is null. The backup goes through all engines, the options fetch stops at the
 * first one whose server answers, and the quit worker looks for one that is still syncing.
 * Outcomes reach the rest of the application through Options, the engines' UI setting, signals and
 * a queued quit.
 */
#include "ovtessal/workers_service.h"

#include "ovtessal/core/options.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/manager.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>

#include <algorithm>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc_backup, "ovtessal.workers_service.db_backup")
Q_LOGGING_CATEGORY(lc_config, "ovtessal.workers_service.server_options")
Q_LOGGING_CATEGORY(lc_quit, "ovtessal.workers_service.sync_and_quit")

int server_config_interval() {
  // A delay of 0 means the default hour, so the worker is not given an interval of zero.
  const qint64 delay = Options::get_int("update_check_delay");
  return delay != 0 ? static_cast<int>(delay) : 3600;
}
} // namespace

// DatabaseBackupWorker

DatabaseBackupWorker::DatabaseBackupWorker(Manager *manager)
    : PollWorker(3600, QStringLiteral("DatabaseBackup")), manager_(manager) {}

// Each worker ends its thread before its own members go: the base's wait would come too late.
DatabaseBackupWorker::~DatabaseBackupWorker() {
  end_thread();
}

bool DatabaseBackupWorker::_poll() {
  if (!manager_)
    return false;
  manager_->dao().save_backup();
  for (const EnginePtr &engine : manager_->engines()) {
    _interact();
    if (EngineDAO *dao = engine->dao()) {
      qCDebug(lc_backup).noquote() << QString("Backing up the database of engine %1").arg(engine->uid());
      dao->save_backup();
    }
  }
  return true;
}

// ServerOptionsUpdater

ServerOptionsUpdater::ServerOptionsUpdater(Manager *manager)
    : PollWorker(server_config_interval(), QStringLiteral("ServerOptionsUpdater")), manager_(manager) {}

ServerOptionsUpdater::~ServerOptionsUpdater() {
  end_thread();
}

bool ServerOptionsUpdater::_poll() {
  if (!manager_)
    return true;
  QStringList unanswered;
  bool answered = false;
  for (const EnginePtr &engine : manager_->engines()) {
    _interact();
    if (!engine->has_remote())
      continue;
    const std::optional<QJsonObject> config = engine->get_server_configuration();
    if (!config) {
      engine->set_ui("web", false);
      unanswered << engine->server_url();
      continue;
    }
    answered = true;
    // Read before the new configuration is applied, which may change this very option; the
    // comparison below needs the old value.
    const bool sync_before = Options::get_bool("feature_synchronization");
    const QString ui = Options::apply_server_configuration(*config);
    engine->set_ui(ui.isEmpty() ? QStringLiteral("web") : ui, false);
    qCDebug(lc_config).noquote()
        << QString("Applied the server configuration of engine %1").arg(engine->uid());
    if (!first_run_.load()) {
      // Turned on, it starts at once (the Manager's feature switch); turned off, the running
      // synchronization stops only with a restart.
      if (sync_before && !Options::get_bool("feature_synchronization"))
        Q_EMIT manager_->restartNeeded();
    } else {
      // Cleared before the signal, so a slot called directly already sees first_run() as false.
      first_run_ = false;
      Q_EMIT firstRunCompleted();
    }
    // One answer is enough, since the options belong to the whole application; the engines after
    // this one are not asked in this poll.
    break;
  }
  // Without any engine that has a remote, `unanswered` is empty: that is no failure, but
  // first_run_ stays true.
  if (answered || unanswered.isEmpty()) {
    failures_ = 0;
    return true;
  }
  const int failures = ++failures_;
  // Failure 1 gives 5 s, 2 gives 10 s, 3 gives 20 s; with an interval of 3600 s, failure 11 would
  // give 5120 s and is cut to 3600. Limiting the shift to 20 keeps the 64-bit value from
  // overflowing in a long outage.
  const int retry =
      static_cast<int>(std::min<qint64>(qint64(FIRST_RETRY) << std::min(failures - 1, 20), check_interval()));
  poll_again_in(retry);
  unanswered.removeDuplicates();
  const QString servers = unanswered.join(", ");
  qCWarning(lc_config).noquote()
      << QString("No server configuration from %1 (offline, retrying in %2 s)").arg(servers).arg(retry);
  if (failures == 1)
    Q_EMIT offline(servers, retry);
  return true;
}

// SyncAndQuitWorker

SyncAndQuitWorker::SyncAndQuitWorker(Manager *manager)
    : PollWorker(10, QStringLiteral("SyncAndQuit")), manager_(manager) {}

SyncAndQuitWorker::~SyncAndQuitWorker() {
  end_thread();
}

bool SyncAndQuitWorker::_poll() {
  // The first poll only clears the flag, so the quit is decided at the second poll at the
  // earliest.
  if (first_poll_) {
    first_poll_ = false;
    return true;
  }
  if (!manager_ || !Options::get_bool("sync_and_quit") || !manager_->is_started() || updating_.load())
    return true;
  // An engine that cannot reach its server has nothing more to do in this run: the console's
  // summary says what was left.
  for (const EnginePtr &engine : manager_->engines())
    if (engine->is_syncing() && !engine->is_offline())
      return true;
  QObject *application = manager_->application();
  if (!application)
    return true;
  qCInfo(lc_quit).noquote() << "The 'sync_and_quit' option is True and the synchronization is over.";
  // Queued, so that quit runs in the event loop of the application's thread and not in this
  // worker's.
  QMetaObject::invokeMethod(application, "quit", Qt::QueuedConnection);
  return true;
}

} // namespace ovtessal
