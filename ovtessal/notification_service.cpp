/*
 * Keeps the current notifications in memory, mirrors the persistent ones in the manager's database
 * and tells the interface about each change by signal. Stored rows are loaded at construction;
 * afterwards send, trigger and discard work on the same list, index and set of stored uids under
 * one mutex, and emit after releasing it. The default service feeds this store: it connects to the
 * signals of the manager, the engines, Direct Edit and the auto-locker, and turns each into a
 * notification. Conflicts and errors take a longer path, through a queue emptied in short timed
 * slices, because each needs a database read.
 */
#include "ovtessal/notification_service.h"

#include "ovtessal/core/exceptions.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/dao/manager_dao.h"
#include "ovtessal/engine/engine_interface.h"
#include "ovtessal/translator.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMetaMethod>
#include <QMutexLocker>

namespace ovtessal {

namespace {

Q_LOGGING_CATEGORY(lc, "ovtessal.notification")

// The application's translation; a process without one (the console) shows the labels.
QString untranslated(const QString &label, const QStringList &values) {
  // The translator is looked up at each call, so one that appears after the service was built is
  // used from then on.
  return Translator::instance() ? Translator::get(label, values) : label;
}

// The row has no place for the action's arguments, which is why trigger_notification() compares
// their number before it runs a reloaded action.
StoredNotification stored(const Notification &n) {
  StoredNotification row;
  row.uid = n.uid();
  row.engine_uid = n.engine_uid();
  row.level = n.level();
  row.title = n.title();
  row.description = n.description();
  row.action = n.action();
  row.flags = n.flags();
  return row;
}

// Connects `signal` of `sender` to `slot` of `receiver` when the sender has that signal: the
// engines, Direct Edit and the auto-locker each have some of the signals listened to.
bool connect_named(QObject *sender, const char *signal, QObject *receiver, const char *slot) {
  // The lookup is made at run time by normalised signature, so the sender's class need not be
  // known here. A missing signal is an ordinary case and gives false.
  const QMetaObject *from = sender->metaObject();
  const int signal_index = from->indexOfSignal(QMetaObject::normalizedSignature(signal).constData());
  if (signal_index < 0)
    return false;
  const QMetaObject *to = receiver->metaObject();
  const int slot_index = to->indexOfSlot(QMetaObject::normalizedSignature(slot).constData());
  // Unlike a missing signal, a missing slot is a mistake in the calling code: the receiver must
  // declare it as a slot with the same argument types.
  Q_ASSERT(slot_index >= 0);
  // A unique connection: an engine announced twice still delivers each signal once. Qt also
  // reports such a duplicate as not connected, so the result is then false.
  return QObject::connect(sender, from->method(signal_index), receiver, to->method(slot_index),
                          Qt::UniqueConnection);
}

} // namespace

// The database is held by reference and must outlive the service. It is read right here, so it has
// to be usable before construction.
NotificationService::NotificationService(ManagerDAO &dao, Translate translate, QObject *parent)
    : QObject(parent), dao_(dao), translate_(translate ? std::move(translate) : Translate(untranslated)) {
  load_notifications();
}

NotificationService::~NotificationService() = default;

// Fills the list without emitting newNotification: the interface asks for these rows through
// get_notifications().
void NotificationService::load_notifications() {
  const QList<StoredNotification> rows = dao_.get_notifications(true);
  QMutexLocker locker(&mutex_);
  for (const StoredNotification &row : rows) {
    if (row.uid.isEmpty()) {
      qCWarning(lc) << "Skipping a stored notification without uid";
      continue;
    }
    Notification::Fields fields;
    fields.level = row.level.isEmpty() ? QString(Notification::LEVEL_INFO) : row.level;
    // Keeps the ten known bits: stored flags of 1032 become 8, and 1024 is reported as dropped.
    fields.flags = row.flags & Notification::KNOWN_FLAGS;
    if (fields.flags != row.flags)
      qCWarning(lc).noquote() << QString("Dropping unknown flags %1 of the stored notification %2")
                                     .arg(row.flags & ~Notification::KNOWN_FLAGS)
                                     .arg(row.uid);
    fields.title = row.title;
    fields.description = row.description;
    fields.action = row.action;
    // The stored uid is used whole, since it already contains its account and time parts. The
    // account and the action arguments stay empty in the reloaded value.
    const Notification n = Notification::from_uid(row.uid, fields);
    // Remembers that this uid has a row, so that a later send updates it instead of inserting a
    // second one.
    stored_.insert(row.uid);
    auto found = by_uid_.find(row.uid);
    if (found != by_uid_.end()) {
      **found = n;
    } else {
      // order_ holds the values in order of arrival and by_uid_ holds iterators into it, so order_
      // must be a container whose iterators survive insertions and the removal of other elements.
      // Each uid has one entry in both.
      order_.push_back(n);
      by_uid_.insert(row.uid, std::prev(order_.end()));
    }
  }
}

// An empty engine uid returns everything, whatever include_generic says. Otherwise the account's
// own notifications are returned, plus those of no account when asked for. The result is a list of
// copies in order of arrival.
QList<Notification> NotificationService::get_notifications(const QString &engine_uid,
                                                           bool include_generic) const {
  QMutexLocker locker(&mutex_);
  QList<Notification> result;
  result.reserve(int(order_.size()));
  for (const Notification &n : order_) {
    if (engine_uid.isEmpty() || n.engine_uid() == engine_uid || (include_generic && n.engine_uid().isEmpty()))
      result.append(n);
  }
  return result;
}

// Returns a copy that stays usable once the lock is released; an unknown uid gives an empty
// notification, whose is_valid() is false.
Notification NotificationService::get(const QString &uid) const {
  QMutexLocker locker(&mutex_);
  auto found = by_uid_.constFind(uid);
  return found == by_uid_.constEnd() ? Notification() : **found;
}

// Three steps in order: write the row of a persistent notification, put the value in the list,
// then emit. The signal leaves after the lock is released, so a directly connected slot may call
// back into the service.
void NotificationService::send_notification(const Notification &notification) {
  if (!notification.is_valid()) {
    qCWarning(lc).noquote() << "Refusing a notification without uid:" << notification.to_string();
    return;
  }
  qCInfo(lc).noquote() << "Sending" << notification.to_string();
  {
    QMutexLocker locker(&mutex_);
    const QString uid = notification.uid();
    if (notification.has(Notification::FLAG_PERSISTENT)) {
      // A failed write loses the row, not the notification: it is still shown.
      try {
        // The second test matters after a discard that kept the row: the uid has left the list but
        // is still in stored_, and an insert would meet the existing row.
        if (by_uid_.contains(uid) || stored_.contains(uid)) {
          dao_.update_notification(stored(notification));
        } else {
          dao_.insert_notification(stored(notification));
        }
        // Reached only when the write succeeded, so a uid whose first insert failed is not
        // recorded as stored.
        stored_.insert(uid);
      } catch (const std::exception &error) {
        qCWarning(lc).noquote() << QString("Cannot store the notification %1: %2").arg(uid, error.what());
      }
    }
    // A known uid is overwritten in place and keeps its position; a new one goes to the end.
    auto found = by_uid_.find(uid);
    if (found != by_uid_.end()) {
      **found = notification;
    } else {
      order_.push_back(notification);
      by_uid_.insert(uid, std::prev(order_.end()));
    }
  }
  Q_EMIT newNotification(notification);
}

void NotificationService::trigger_notification(const QString &uid) {
  // Works on a copy, so the slots run by the signal below may discard or replace the notification
  // meanwhile.
  const Notification n = get(uid);
  qCInfo(lc).noquote()
      << QString("Trigger notification: %1 = %2").arg(uid, n.is_valid() ? n.to_string() : "none");
  if (!n.is_valid())
    return;
  if (n.has(Notification::FLAG_ACTIONABLE)) {
    // Two checks stand before the signal: the action must be one that action_arity knows, and it
    // must come with exactly that many arguments. "open_remote_document" with an empty list, as
    // after a restart, gives 0 against 3 and is not run.
    const int arity = notifications::action_arity(n.action());
    if (arity < 0) {
      qCWarning(lc).noquote()
          << QString("Refusing the action '%1' of %2: no notification runs it").arg(n.action(), uid);
    } else if (n.action_args().size() != arity) {
      // Reloaded notifications have their action's name but not its account or arguments.
      qCInfo(lc).noquote() << QString("Not running %1 for %2: its arguments are not known since the restart")
                                  .arg(n.action(), uid);
    } else {
      Q_EMIT triggerNotification(n.action(), n.action_args());
    }
  }
  // Independent of the checks above: a notification whose action was not run is still discarded
  // when it has this flag.
  if (n.has(Notification::FLAG_DISCARD_ON_TRIGGER))
    discard_notification(uid);
}

// The value always leaves the list; the flag decides whether its row is deleted or only passed to
// the database's own discard. A uid absent from the list takes the second way, since a row may
// still exist for it.
void NotificationService::discard_notification(const QString &uid) {
  {
    QMutexLocker locker(&mutex_);
    bool remove = false;
    auto found = by_uid_.find(uid);
    if (found != by_uid_.end()) {
      // The flag is read and the list element erased while the index entry still exists, because
      // the entry holds the only iterator to that element.
      remove = (*found)->has(Notification::FLAG_REMOVE_ON_DISCARD);
      order_.erase(*found);
      by_uid_.erase(found);
    } else {
      qCInfo(lc).noquote() << QString("Discarding the unknown notification %1").arg(uid);
    }
    try {
      if (remove) {
        dao_.remove_notification(uid);
        // Follows the deletion: if that throws, the uid stays marked as stored and the next send
        // updates the remaining row.
        stored_.remove(uid);
      } else {
        // Marks the row only when it is discardable.
        dao_.discard_notification(uid);
      }
    } catch (const std::exception &error) {
      qCWarning(lc).noquote()
          << QString("Cannot discard the stored notification %1: %2").arg(uid, error.what());
    }
  }
  // Emitted for an unknown uid and after a database failure too, so the interface drops whatever
  // it still shows.
  Q_EMIT discardNotification(uid);
}

// The default service's wiring

DefaultNotificationService::DefaultNotificationService(ManagerDAO &dao, Translate translate, QObject *parent)
    : NotificationService(dao, std::move(translate), parent) {
  // A timer rather than a queued call: the loop's other timers run between two slices.
  pairs_timer_.setSingleShot(true);
  // With a zero interval, the slice runs as soon as the event loop gets back to its timers.
  pairs_timer_.setInterval(0);
  connect(&pairs_timer_, &QTimer::timeout, this, &DefaultNotificationService::run_pairs_slice);
}

// Must be called before the manager announces its engines: one announced earlier is not connected
// by this call. The signals are matched by their text, so the namespace in the signature has to
// agree with the manager's declaration.
void DefaultNotificationService::init_signals(QObject *manager) {
  for (const char *signal :
       {"initEngine(ovtessal::EngineInterface*)", "newEngine(ovtessal::EngineInterface*)"}) {
    if (!connect_named(manager, signal, this, "connect_engine(ovtessal::EngineInterface*)"))
      qCWarning(lc) << "The manager has no signal" << signal;
  }
}

// The results of the connections are ignored, as an engine need not offer all these signals.
// Renaming a signal or changing its arguments therefore disconnects its handler without any
// message.
void DefaultNotificationService::connect_engine(ovtessal::EngineInterface *engine) {
  if (!engine)
    return;
  connect_named(engine, "newConflict(qint64)", this, "handle_new_conflict(qint64)");
  connect_named(engine, "newError(qint64)", this, "handle_new_error(qint64)");
  connect_named(engine, "newReadonly(QString,QString)", this, "handle_new_readonly(QString,QString)");
  connect_named(engine, "deleteReadonly(QString)", this, "handle_delete_readonly(QString)");
  connect_named(engine, "newLocked(QString,QString,QString)", this,
                "handle_new_locked(QString,QString,QString)");
  connect_named(engine, "invalidAuthentication()", this, "handle_invalid_authentication()");
  connect_named(engine, "online()", this, "handle_online()");
  connect_named(engine, "errorOpenedFile(QString)", this, "handle_error_opened_file(QString)");
  connect_named(engine, "longPathError(QString)", this, "handle_long_path_error(QString)");
  // The engine's signal name keeps the spelling its senders use.
  connect_named(engine, "directTranferError(QString)", this, "handle_direct_transfer_error(QString)");
  connect_named(engine, "directTransferSessionFinished(QString,QString,QString)", this,
                "handle_direct_transfer_session_finished(QString,QString,QString)");
}

// The texts on both sides must stay equal to the declarations, as for the engines: a signal that
// is not found is passed over silently.
void DefaultNotificationService::connect_direct_edit(QObject *direct_edit) {
  connect_named(direct_edit, "directEditLockError(QString,QString,QString)", this,
                "handle_direct_edit_lock_error(QString,QString,QString)");
  connect_named(direct_edit, "directEditStarting(QString,QString)", this,
                "handle_direct_edit_starting(QString,QString)");
  connect_named(direct_edit, "directEditForbidden(QString,QString,QString)", this,
                "handle_direct_edit_forbidden(QString,QString,QString)");
  connect_named(direct_edit, "directEditReadonly(QString)", this, "handle_direct_edit_readonly(QString)");
  connect_named(direct_edit, "directEditLocked(QString,QString,QString)", this,
                "handle_direct_edit_locked(QString,QString,QString)");
  connect_named(direct_edit, "directEditUploadCompleted(QString)", this,
                "handle_direct_edit_upload_completed(QString)");
}

void DefaultNotificationService::connect_auto_locker(QObject *auto_locker) {
  connect_named(auto_locker, "documentLocked(QString)", this, "handle_document_locked(QString)");
  connect_named(auto_locker, "documentUnlocked(QString)", this, "handle_document_unlocked(QString)");
}

// sender() is meaningful only inside a slot that a signal has called. For a direct call, or a
// sender of another class, this is null and the handlers that need an account send nothing.
EngineInterface *DefaultNotificationService::sending_engine() const {
  return qobject_cast<EngineInterface *>(sender());
}

// Only notes the pair and returns; the database read waits for a slice. The engine has to be taken
// here, because inside the slice the sender is the timer.
void DefaultNotificationService::notify_pair(qint64 row_id, bool conflict) {
  EngineInterface *engine = sending_engine();
  if (!engine || !engine->dao()) {
    qCDebug(lc) << "Ignoring a pair signal from a sender without a database";
    return;
  }
  pending_pairs_.append({engine, row_id, conflict});
  // A slice already due will also take this pair, so a burst of signals starts the timer once.
  if (!pairs_timer_.isActive())
    pairs_timer_.start();
}

// Handles queued pairs until the time allowed is used up, then hands control back to the event
// loop and starts the timer again if pairs remain. The time is checked between pairs, so a slow
// one can run past the limit.
void DefaultNotificationService::run_pairs_slice() {
  QElapsedTimer elapsed;
  elapsed.start();
  // Optional so that the slice goes on when the group cannot be opened: the notifications are
  // still sent, without grouping.
  std::optional<ManagerDAO::WriteGroup> group;
  try {
    group.emplace(dao_);
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << "Cannot group the notification rows:" << error.what();
  }
  while (!pending_pairs_.isEmpty() && elapsed.elapsed() < SLICE_MS) {
    // Removed from the queue before it is read, so a pair whose read fails is skipped rather than
    // tried again in the next slice.
    const PendingPair item = pending_pairs_.takeFirst();
    // Checked again, because the engine may have lost its database between the signal and this
    // slice.
    if (!item.engine || !item.engine->dao())
      continue;
    std::optional<DocPair> pair;
    try {
      pair = item.engine->dao()->get_state_from_id(item.row_id);
    } catch (const std::exception &error) {
      qCWarning(lc).noquote() << QString("Cannot read the pair %1: %2").arg(item.row_id).arg(error.what());
      continue;
    }
    // The pair may have been deleted since the signal, in which case there is no name left to
    // report.
    if (!pair) {
      qCInfo(lc).noquote() << QString("No notification for the pair %1: it is gone").arg(item.row_id);
      continue;
    }
    const QString uid = item.engine->uid();
    send_notification(item.conflict ? notifications::conflict(translate(), uid, *pair)
                                    : notifications::error(translate(), uid, *pair));
  }
  // A failed commit concerns the stored rows alone: the notifications are already in memory and
  // have been announced.
  if (group) {
    try {
      group->commit();
    } catch (const std::exception &error) {
      qCWarning(lc).noquote() << "Cannot store the notification rows:" << error.what();
    }
  }
  if (!pending_pairs_.isEmpty())
    pairs_timer_.start();
}

void DefaultNotificationService::handle_new_conflict(qint64 row_id) {
  notify_pair(row_id, true);
}

void DefaultNotificationService::handle_new_error(qint64 row_id) {
  notify_pair(row_id, false);
}

// The account comes from the emitting engine, so without one nothing is sent.
void DefaultNotificationService::handle_new_readonly(const QString &name, const QString &parent) {
  if (EngineInterface *engine = sending_engine())
    send_notification(notifications::readonly(translate(), engine->uid(), name, parent));
}

void DefaultNotificationService::handle_delete_readonly(const QString &name) {
  if (EngineInterface *engine = sending_engine())
    send_notification(notifications::delete_readonly(translate(), engine->uid(), name));
}

void DefaultNotificationService::handle_new_locked(const QString &name, const QString &owner,
                                                   const QString &created) {
  if (EngineInterface *engine = sending_engine())
    send_notification(notifications::locked(translate(), engine->uid(), name, owner, created));
}

// Repeated failures of one account overwrite the same entry, as its uid has no time part.
void DefaultNotificationService::handle_invalid_authentication() {
  if (EngineInterface *engine = sending_engine())
    send_notification(notifications::invalid_credentials(translate(), engine->uid()));
}

void DefaultNotificationService::handle_online() {
  if (EngineInterface *engine = sending_engine()) {
    // Must equal what from_base makes for invalid_credentials(): the base, "_" and the engine uid.
    // The lookup that follows keeps an ordinary return online from emitting a needless discard.
    const QString uid = "INVALID_CREDENTIALS_" + engine->uid();
    if (get(uid).is_valid())
      discard_notification(uid);
  }
}

void DefaultNotificationService::handle_error_opened_file(const QString &local_path) {
  EngineInterface *engine = sending_engine();
  // A relative path is completed with the engine's folder just for the folder test; the message
  // keeps the path as received. A path that does not exist is no folder and gets the wording for a
  // file.
  const QString full = engine && QDir::isRelativePath(local_path)
                           ? QDir(engine->local_folder()).filePath(local_path)
                           : local_path;
  send_notification(notifications::error_opened_file(translate(), local_path, QFileInfo(full).isDir()));
}

void DefaultNotificationService::handle_long_path_error(const QString &local_path) {
  send_notification(notifications::long_path_error(translate(), local_path));
}

void DefaultNotificationService::handle_direct_transfer_error(const QString &path) {
  send_notification(notifications::direct_transfer_error(translate(), path));
}

// The account arrives as a signal argument and goes into the action's arguments, so the sender is
// not consulted.
void DefaultNotificationService::handle_direct_transfer_session_finished(const QString &engine_uid,
                                                                         const QString &remote_ref,
                                                                         const QString &remote_path) {
  send_notification(
      notifications::direct_transfer_session_finished(translate(), engine_uid, remote_ref, remote_path));
}

void DefaultNotificationService::handle_document_locked(const QString &name) {
  send_notification(notifications::lock(translate(), name, true));
}

void DefaultNotificationService::handle_document_unlocked(const QString &name) {
  send_notification(notifications::lock(translate(), name, false));
}

void DefaultNotificationService::handle_direct_edit_lock_error(const QString &action, const QString &name,
                                                               const QString &) {
  // The builder throws for any other action, and an exception must not leave a slot that Qt has
  // called, so such actions stop here with a log line.
  if (action != "lock" && action != "unlock") {
    qCInfo(lc).noquote() << QString("Direct Edit LockError not handled: %1").arg(action);
    return;
  }
  send_notification(notifications::direct_edit_lock_error(translate(), action, name));
}

void DefaultNotificationService::handle_direct_edit_starting(const QString &hostname, const QString &name) {
  send_notification(notifications::direct_edit_starting(translate(), hostname, name));
}

void DefaultNotificationService::handle_direct_edit_forbidden(const QString &doc_id, const QString &user_id,
                                                              const QString &hostname) {
  send_notification(notifications::direct_edit_forbidden(translate(), doc_id, user_id, hostname));
}

void DefaultNotificationService::handle_direct_edit_readonly(const QString &name) {
  send_notification(notifications::direct_edit_readonly(translate(), name));
}

void DefaultNotificationService::handle_direct_edit_locked(const QString &name, const QString &owner,
                                                           const QString &created) {
  send_notification(notifications::direct_edit_locked(translate(), name, owner, created));
}

// A completed upload is what the user sees as "updated", hence the different name of the builder.
void DefaultNotificationService::handle_direct_edit_upload_completed(const QString &name) {
  send_notification(notifications::direct_edit_updated(translate(), name));
}

void DefaultNotificationService::handle_update_available(const QString &version, bool downgrade) {
  // Built once so that the logged description and the one shown are the same text.
  const Notification n = notifications::update(translate(), version, downgrade);
  qCWarning(lc).noquote() << n.description();
  send_notification(n);
}

} // namespace ovtessal
