/*
 * Routes changed pairs through push into one of four queues and emits newItem, which, once
 * init_processors has connected it, runs launch_processors on the manager's thread. Processors
 * pull with get_item or get_file_item until nothing comes back. When their threads finish,
 * thread_cleanup frees them and, while the engine runs, emits newItem(0), so launch_processors
 * either starts more or reports the end. Failed pairs go through push_error into the error map
 * until on_error_timer pushes them back. thread_inspection_ guards the processor slots,
 * error_lock_ the error map and the release set, and each queue has its own mutex.
 */
#include "ovtessal/engine/queue_manager.h"

#include "ovtessal/core/options.h"
#include "ovtessal/core/workers.h"
#include "ovtessal/dao/engine_dao.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QMutexLocker>
#include <QSet>

#include <algorithm>
#include <mutex>
#include <utility>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.engine.queue_manager")

qint64 now_ms() {
  // Wall-clock time since the epoch, so that error_next_try can turn a stored next try into epoch
  // seconds by a plain division.
  return QDateTime::currentMSecsSinceEpoch();
}

// A deletion on either side: a transfer of the file has nothing left to do.
bool is_deletion(PairState state) {
  return state == PairState::LocallyDeleted || state == PairState::RemotelyDeleted ||
         state == PairState::RemotelyMovedDeleted || state == PairState::ParentRemotelyDeleted;
}

// Indexed by QueueKind, like queues_, enabled_ and dedicated_: the order here must follow the enum
// values.
const char *const ROLES[4] = {"LocalFolderProcessor", "LocalFileProcessor", "RemoteFolderProcessor",
                              "RemoteFileProcessor"};

// The local path of the pair a processor works on, when the worker exposes one.
std::optional<QString> current_path_of(Worker *worker) {
  // A worker that is not a PairHolder gives a null cast and counts as working on no path, just
  // like an idle one.
  if (auto *holder = dynamic_cast<PairHolder *>(worker))
    return holder->current_local_path();
  return std::nullopt;
}
} // namespace

QString QueueItem::to_text() const {
  return QString("<QueueItem[%1] folderish=%2, pair_state=%3>")
      .arg(id)
      .arg(folderish ? 1 : 0)
      .arg(ovtessal::to_text(pair_state));
}

// ItemQueue

bool ItemQueue::put(const QueueItem &item) {
  QMutexLocker locker(&mutex_);
  // A pair is handled from its stored state, whatever state its item was queued with: a second
  // item while the first still waits would only meet the first one's processor holding the pair.
  if (!waiting_.insert(item.id).second)
    return false;
  // The item and its id in waiting_ are added under the same lock, so the set matches the queue's
  // content whenever the mutex is free.
  items_.push_back(item);
  not_empty_.wakeOne();
  return true;
}

// The deadline is fixed once, before the loop, so repeated wake-ups cannot stretch the wait beyond
// wait_ms. With 0 the call takes what is there and returns at once.
std::optional<QueueItem> ItemQueue::get(int wait_ms) {
  QMutexLocker locker(&mutex_);
  QDeadlineTimer deadline(wait_ms);
  // A wake-up does not promise an item: it can be spurious, or another consumer may have taken the
  // item first, hence the loop.
  while (items_.empty()) {
    if (!not_empty_.wait(&mutex_, deadline))
      break;
  }
  // Tested again rather than trusting the timeout: an item can arrive between the deadline passing
  // and the mutex being taken back.
  if (items_.empty())
    return std::nullopt;
  QueueItem item = std::move(items_.front());
  items_.pop_front();
  // From here the pair may be queued again, even while its processor is still at work, so a change
  // met during the processing is not lost as a duplicate.
  waiting_.erase(item.id);
  return item;
}

// A snapshot: other threads may add or take items as soon as the mutex is released, so callers
// must cope with a queue found empty after a non-zero size.
int ItemQueue::size() const {
  QMutexLocker locker(&mutex_);
  return static_cast<int>(items_.size());
}

// QueueManager

QueueManager::QueueManager(QueueEngine *engine, EngineDAO *dao, int max_file_processors, QObject *parent)
    : QObject(parent), engine_(engine), dao_(dao) {
  // Has to come before any processor thread exists, since threads get their heaps as they start
  // allocating.
  limit_heap_arenas();
  set_max_processors(max_file_processors);
  if (Options::contains(QStringLiteral("max_errors")))
    error_threshold_ = static_cast<int>(Options::get_int(QStringLiteral("max_errors")));
  error_timer_.setInterval(Options::error_check_interval_ms());
  connect(&error_timer_, &QTimer::timeout, this, &QueueManager::on_error_timer);
  trim_timer_.setInterval(TRIM_INTERVAL_MS);
  connect(&trim_timer_, &QTimer::timeout, this, &QueueManager::release_free_memory);
  // push_error may run on a processor's thread. The automatic connection then queues the call to
  // the manager's thread, the only one allowed to start its QTimer.
  connect(this, &QueueManager::newError, this, &QueueManager::start_error_timer);
  connect(this, &QueueManager::queueProcessing, this, &QueueManager::launch_processors);
  // Registered last, when limits, timers and connections are in place. Pairs pushed before
  // init_processors simply wait in their queues, because newItem starts nothing until then.
  if (dao_)
    dao_->register_queue_manager(this);
}

// Unregisters only if the database still points here, so that a manager registered since then
// keeps its place.
QueueManager::~QueueManager() {
  if (dao_ && dao_->queue_manager() == this)
    dao_->register_queue_manager(nullptr);
}

void QueueManager::push_ref(qint64 row_id, bool folderish, PairState pair_state) {
  push(QueueItem(row_id, folderish, pair_state));
}

void QueueManager::push(const DocPair &pair) {
  push(QueueItem(pair));
}

void QueueManager::push(const QueueItem &item) {
  const PairState state = item.pair_state;
  if (state == PairState::None) {
    qCDebug(lc).noquote() << "Don't push an empty pair_state:" << item.to_text();
    return;
  }
  // Local changes are tested first, and a direct transfer joins them: a DirectTransfer item that
  // is not folderish goes to the LocalFile queue, a folderish one to LocalFolder.
  QueueKind kind;
  if (is_local_change(state) || state == PairState::DirectTransfer) {
    kind = item.folderish ? QueueKind::LocalFolder : QueueKind::LocalFile;
  } else if (is_remote_change(state)) {
    kind = item.folderish ? QueueKind::RemoteFolder : QueueKind::RemoteFile;
  } else {
    qCDebug(lc).noquote() << "Not processable state:" << item.to_text();
    return;
  }
  // Done before the item is queued: the other way round, a processor could already have picked up
  // the deletion and be the one cancelled.
  if (!item.folderish && is_deletion(state) && engine_)
    engine_->cancel_action_on(item.id);
  if (queues_[static_cast<int>(kind)].put(item))
    qCDebug(lc).noquote() << QString("Pushing %1 to %2").arg(item.to_text(), ROLES[static_cast<int>(kind)]);
  else
    qCDebug(lc).noquote()
        << QString("Already waiting in %1: %2").arg(ROLES[static_cast<int>(kind)], item.to_text());
  // Announced either way: the pair is queued, and the processors are started if none runs.
  Q_EMIT newItem(item.id);
}

int QueueManager::queue_size(QueueKind kind) const {
  return queues_[static_cast<int>(kind)].size();
}

int QueueManager::get_overall_size() const {
  int total = 0;
  for (const ItemQueue &queue : queues_)
    total += queue.size();
  return total;
}

// The lock is held for the processor slots only. Each queue is read under its own mutex while
// items keep moving, so total_queue can differ from the sum of the four sizes. A thread flag stays
// true for a finished processor until thread_cleanup empties its slot.
QVariantMap QueueManager::get_metrics() const {
  QMutexLocker locker(&thread_inspection_);
  QVariantMap metrics;
  metrics["is_paused"] = is_paused();
  metrics["local_folder_queue"] = queue_size(QueueKind::LocalFolder);
  metrics["local_file_queue"] = queue_size(QueueKind::LocalFile);
  metrics["remote_folder_queue"] = queue_size(QueueKind::RemoteFolder);
  metrics["remote_file_queue"] = queue_size(QueueKind::RemoteFile);
  metrics["local_folder_thread"] = dedicated_[0] != nullptr;
  metrics["local_file_thread"] = dedicated_[1] != nullptr;
  metrics["remote_folder_thread"] = dedicated_[2] != nullptr;
  metrics["remote_file_thread"] = dedicated_[3] != nullptr;
  metrics["error_queue"] = get_errors_count();
  metrics["additional_processors"] = static_cast<int>(generic_.size());
  metrics["total_queue"] = get_overall_size();
  return metrics;
}

// Errors

void QueueManager::push_error(const DocPair &pair, const std::optional<QString> &exception,
                              std::optional<int> interval) {
  int error_count = pair.error_count;
  const QString text = exception.value_or(QString());
#ifdef Q_OS_WIN
  if (text.startsWith(QLatin1String("PermissionError")) && text.contains(QLatin1String("[WinError 32]"))) {
    qCInfo(lc).noquote() << QString("The file is locked by the OS, won't increase next try interval "
                                    "(error n°32: %1)")
                                .arg(text);
    // Counting as a first error keeps the delay at one interval, 60 seconds by default, however
    // often the file is found locked.
    error_count = 1;
  }
#endif
  const bool suppressed = text.startsWith(QLatin1String("OngoingRequest"));

  // The test is strict: with a threshold of 3, a pair with error_count 3 still waits for another
  // try and one with 4 is given up. It comes before the suppression test and applies even when the
  // caller gives an interval.
  if (error_count > error_threshold_) {
    Q_EMIT newErrorGiveUp(pair.id);
    qCDebug(lc).noquote() << "Giving up on pair" << pair.to_text();
    return;
  }
  // The delay grows linearly: with the default 60 seconds, counts 0 and 1 wait 60, 2 waits 120 and
  // 3 waits 180. An interval from the caller replaces the whole product.
  const int seconds = interval.value_or(error_interval_ * std::max(error_count, 1));
  ErrorEntry entry{pair, now_ms() + qint64(seconds) * 1000};
  qCDebug(lc).noquote() << QString("Temporary ignore pair for %1s: %2").arg(seconds).arg(pair.to_text());
  if (suppressed)
    return;
  bool fresh = false;
  {
    QMutexLocker locker(&error_lock_);
    auto it = on_error_queue_.find(pair.id);
    fresh = it == on_error_queue_.end();
    // A pair already waiting (a short postponement met while it was being handled) takes the
    // later next try, so that an error's delay is never cut short.
    if (fresh)
      on_error_queue_.insert(pair.id, entry);
    else if (entry.next_try_ms > it->next_try_ms)
      *it = entry;
  }
  // Emitted after error_lock_ is released: the mutex is not recursive, so a directly connected
  // slot asking in_error_map would otherwise deadlock. A pair already in the map needs no signal,
  // as its first entry started the timer.
  if (fresh)
    Q_EMIT newError(pair.id);
}

int QueueManager::get_errors_count() const {
  QMutexLocker locker(&error_lock_);
  return static_cast<int>(on_error_queue_.size());
}

std::optional<qint64> QueueManager::error_next_try(qint64 pair_id) const {
  QMutexLocker locker(&error_lock_);
  auto it = on_error_queue_.constFind(pair_id);
  if (it == on_error_queue_.constEnd())
    return std::nullopt;
  // Rounded down to the whole second: 1999 ms gives 1.
  return it->next_try_ms / 1000;
}

bool QueueManager::in_error_map(qint64 pair_id) const {
  QMutexLocker locker(&error_lock_);
  return on_error_queue_.contains(pair_id);
}

bool QueueManager::remove_from_error_map(qint64 pair_id) {
  QMutexLocker locker(&error_lock_);
  return on_error_queue_.remove(pair_id) > 0;
}

void QueueManager::start_error_timer() {
  if (!error_timer_.isActive())
    error_timer_.start();
}

// Only records the wish; pair_released consumes it. A pair registered twice is still retried once,
// as the ids form a set.
bool QueueManager::retry_when_released(qint64 pair_id) {
  QMutexLocker locker(&error_lock_);
  retry_on_release_.insert(pair_id);
  return true;
}

bool QueueManager::cancel_retry(qint64 pair_id) {
  QMutexLocker locker(&error_lock_);
  return retry_on_release_.remove(pair_id);
}

// Removing the id first makes the retry happen once per request. The pair is then read afresh from
// the database, so it is queued with its present state, and a pair no longer there is dropped
// silently.
void QueueManager::pair_released(qint64 pair_id) {
  {
    QMutexLocker locker(&error_lock_);
    if (!retry_on_release_.remove(pair_id))
      return;
  }
  if (!dao_)
    return;
  if (const std::optional<DocPair> pair = dao_->get_state_from_id(pair_id)) {
    qCDebug(lc).noquote() << "Released, trying again:" << pair->to_text();
    push(*pair);
  }
}

// Due entries leave the map before they are pushed, because get_item and get_file_item drop any
// item whose pair is still in it. The pushes wait until error_lock_ is released, since they emit
// signals and call the engine.
void QueueManager::on_error_timer() {
  QList<QueueItem> ready;
  bool empty;
  {
    QMutexLocker locker(&error_lock_);
    const qint64 now = now_ms();
    for (auto it = on_error_queue_.begin(); it != on_error_queue_.end();) {
      if (it->next_try_ms <= now) {
        qCDebug(lc).noquote() << "End of block period, pushing doc_pair:" << it->pair.to_text();
        ready.append(QueueItem(it->pair));
        it = on_error_queue_.erase(it);
      } else {
        ++it;
      }
    }
    empty = on_error_queue_.isEmpty();
  }
  // An error added by another thread just after the lock was released is not forgotten: its
  // newError is queued to this thread and restarts the timer after this slot.
  if (empty)
    error_timer_.stop();
  for (const QueueItem &item : ready)
    push(item);
}

// Processors

void QueueManager::set_max_processors(int count) {
  // Two of the allowed file processors are the dedicated local and remote ones; the rest are
  // generic. A count of 5 gives 3 generic processors, and 2 or less gives none.
  max_processors_ = std::max(count, 2) - 2;
}

void QueueManager::init_processors() {
  qCDebug(lc).noquote() << "Init processors";
  if (!processing_connected_) {
    // Queued, so that a push from any thread launches processors from the manager's event loop,
    // never inside the pusher's call. The flag prevents a second connection, which would launch
    // twice for each item.
    connect(this, &QueueManager::newItem, this, &QueueManager::launch_processors, Qt::QueuedConnection);
    processing_connected_ = true;
  }
  Q_EMIT queueProcessing();
}

// Only cuts the launches triggered by newItem. Running processors go on, and queueProcessing stays
// connected to launch_processors.
void QueueManager::shutdown_processors() {
  qCDebug(lc).noquote() << "Shutdown processors";
  if (processing_connected_) {
    disconnect(this, &QueueManager::newItem, this, &QueueManager::launch_processors);
    processing_connected_ = false;
  }
}

// A thread not yet started is not finished either, so a processor counts as alive from its
// creation on.
bool QueueManager::thread_alive(const Slot &slot) {
  return slot && !slot->worker_thread()->isFinished();
}

QueueManager::Slot QueueManager::start_processor(QueueGetter getter, const QString &role) {
  if (!engine_)
    return nullptr;
  Slot worker = engine_->create_processor(std::move(getter), role);
  if (!worker)
    return nullptr;
  // Connected before the start, so that even a very short run is noticed. Queued, so that the
  // clean-up runs on the manager's thread and not on the one that is ending.
  connect(worker->worker_thread(), &QThread::finished, this, &QueueManager::thread_cleanup,
          Qt::QueuedConnection);
  worker->start();
  return worker;
}

void QueueManager::launch_processors() {
  const bool none_queued = get_overall_size() == 0;
  // One disabled queue is enough to stop every launch here. The end is announced only when no slot
  // is held any more, which is why thread_cleanup triggers this method again after freeing
  // processors.
  if (is_paused() || none_queued) {
    if (!is_active())
      Q_EMIT queueFinishedProcessing();
    return;
  }
  // A processor replaced here is freed once the lock is let go.
  QList<Slot> replaced;
  QMutexLocker locker(&thread_inspection_);
  for (int index = 0; index < 4; ++index) {
    if (!thread_alive(dedicated_[index]) && !queues_[index].empty() && enabled_[index].load()) {
      const auto kind = static_cast<QueueKind>(index);
      if (Slot worker = start_processor([this, kind] { return get_item(kind); }, ROLES[index])) {
        // The finished predecessor moves to the replaced list, declared before the locker and so
        // destroyed after it. If no processor could be created, the slot keeps its old content.
        replaced.append(std::exchange(dedicated_[index], std::move(worker)));
      }
    }
  }
  // Generic processors pull from the two file queues only, so folder work alone never starts them.
  if (queues_[1].empty() && queues_[3].empty())
    return;
  // Fills up to the limit whatever the number of files waiting: those that find both queues empty
  // get nothing and end.
  while (generic_.size() < max_processors_) {
    Slot worker = start_processor([this] { return get_file_item(); }, QStringLiteral("GenericProcessor"));
    if (!worker)
      break;
    generic_.append(std::move(worker));
  }
  if (!trim_timer_.isActive() && is_active())
    trim_timer_.start();
}

std::optional<QueueItem> QueueManager::get_item(QueueKind kind) {
  ItemQueue &queue = queues_[static_cast<int>(kind)];
  while (true) {
    // An empty queue ends the processor at once. The wait below covers only the case where another
    // processor takes the item between this test and the get.
    if (queue.empty())
      return std::nullopt;
    std::optional<QueueItem> item = queue.get(GET_WAIT_MS);
    if (!item)
      return std::nullopt;
    if (in_error_map(item->id)) {
      qCDebug(lc).noquote() << "Dropping item in the error map:" << item->to_text();
      // Dropping loses nothing: the error map holds the pair and on_error_timer pushes it again
      // when its delay is over.
      continue;
    }
    return item;
  }
}

std::optional<QueueItem> QueueManager::get_file_item() {
  while (true) {
    std::optional<QueueItem> item;
    ItemQueue *chosen = nullptr;
    {
      // Makes the comparison of sizes and the take one step among generic processors. Dedicated
      // ones do not take this lock and can still empty the chosen queue in between.
      QMutexLocker locker(&get_file_lock_);
      ItemQueue &local = queues_[static_cast<int>(QueueKind::LocalFile)];
      ItemQueue &remote = queues_[static_cast<int>(QueueKind::RemoteFile)];
      const int local_size = local.size();
      const int remote_size = remote.size();
      if (local_size == 0 && remote_size == 0)
        return std::nullopt;
      // The longer queue is served first and a tie goes to the local one: 3 local and 5 remote
      // picks remote, 4 and 4 picks local.
      chosen = remote_size > local_size ? &remote : &local;
      item = chosen->get(0);
    }
    // A dedicated processor took the item meanwhile: the wait happens outside the lock, so that
    // the other generic processors keep being served.
    if (!item)
      item = chosen->get(GET_WAIT_MS);
    if (!item)
      return std::nullopt;
    if (in_error_map(item->id))
      continue;
    return item;
  }
}

void QueueManager::thread_cleanup() {
  {
    // Freed once the lock is let go: a worker's destructor waits until its thread is over.
    QList<Slot> finished;
    QMutexLocker locker(&thread_inspection_);
    for (auto it = generic_.begin(); it != generic_.end();) {
      if (!thread_alive(*it)) {
        finished.append(std::move(*it));
        it = generic_.erase(it);
      } else {
        ++it;
      }
    }
    for (Slot &slot : dedicated_) {
      if (slot && !thread_alive(slot))
        finished.append(std::exchange(slot, nullptr));
    }
    // Released before the list declared above goes out of scope at the closing brace.
    locker.unlock();
  }
  if (!is_active()) {
    trim_timer_.stop();
    release_free_memory();
  }
  // The id 0 stands for no pair; the signal only makes launch_processors look again for items left
  // in the queues or for the end of the work.
  if (engine_ && !engine_->is_paused() && !engine_->is_stopped())
    Q_EMIT newItem(0);
}

void QueueManager::limit_heap_arenas() {
#ifdef __GLIBC__
  // Every processor thread would otherwise get a heap of its own, and each heap keeps what it
  // freed between files: with a dozen processors over a large tree that is most of the resident
  // memory. Two heaps shared by all threads cost nothing measurable in speed. A limit chosen by
  // the user in the environment stays.
  static std::once_flag once;
  std::call_once(once, [] {
    if (!qEnvironmentVariableIsSet("MALLOC_ARENA_MAX"))
      ::mallopt(M_ARENA_MAX, HEAP_ARENAS);
  });
#endif
}

void QueueManager::release_free_memory() {
#ifdef __GLIBC__
  // What the processors freed stays in the heaps, between the records that live on (the log's
  // memory buffer above all): the whole free pages go back to the system every few seconds while
  // processors run, and once the last one ended, instead of staying resident.
  ::malloc_trim(0);
#endif
}

// Counts the slots still held, so a finished processor is active until thread_cleanup has run;
// active() runs that clean-up first.
bool QueueManager::is_active() const {
  QMutexLocker locker(&thread_inspection_);
  for (const Slot &slot : dedicated_)
    if (slot)
      return true;
  return !generic_.isEmpty();
}

bool QueueManager::active() {
  thread_cleanup();
  return is_active();
}

void QueueManager::suspend() {
  qCInfo(lc).noquote() << "Suspending queue";
  for (int index = 0; index < 4; ++index)
    enable_queue(static_cast<QueueKind>(index), false, false);
}

void QueueManager::resume() {
  qCInfo(lc).noquote() << "Resuming queue";
  for (int index = 0; index < 4; ++index)
    enable_queue(static_cast<QueueKind>(index), true, false);
  // Sent once, after all four flags are on: a signal for each queue would find the others still
  // disabled and launch nothing.
  Q_EMIT queueProcessing();
}

bool QueueManager::is_paused() const {
  for (const auto &flag : enabled_)
    if (!flag.load())
      return true;
  return false;
}

void QueueManager::enable_queue(QueueKind kind, bool value, bool emit_signal) {
  const int index = static_cast<int>(kind);
  enabled_[index] = value;
  if (!value) {
    QMutexLocker locker(&thread_inspection_);
    // quit only asks the thread's event loop to end and does not wait. The slot is emptied later,
    // by thread_cleanup.
    if (dedicated_[index])
      dedicated_[index]->worker_thread()->quit();
  } else if (emit_signal) {
    Q_EMIT queueProcessing();
  }
}

void QueueManager::enable_local_file_queue(bool value, bool emit_signal) {
  enable_queue(QueueKind::LocalFile, value, emit_signal);
}
void QueueManager::enable_local_folder_queue(bool value, bool emit_signal) {
  enable_queue(QueueKind::LocalFolder, value, emit_signal);
}
void QueueManager::enable_remote_file_queue(bool value, bool emit_signal) {
  enable_queue(QueueKind::RemoteFile, value, emit_signal);
}
void QueueManager::enable_remote_folder_queue(bool value, bool emit_signal) {
  enable_queue(QueueKind::RemoteFolder, value, emit_signal);
}

// Without exact_match a folder covers what lies below it: "a/b" matches "a/b" and "a/b/c" but not
// "a/bc", thanks to the added slash. An empty path then matches any processor that has a current
// path.
bool QueueManager::is_processing_file(Worker *worker, const QString &path, bool exact_match) const {
  if (!worker)
    return false;
  const std::optional<QString> current = current_path_of(worker);
  if (!current)
    return false;
  bool match;
  if (exact_match)
    match = *current == path;
  else
    match = *current == path || path.isEmpty() || current->startsWith(path + QLatin1Char('/'));
  if (match)
    qCDebug(lc).noquote() << QString("Worker(%1) is processing: %2").arg(worker->name(), path);
  return match;
}

// The caller must hold thread_inspection_. The returned copies share ownership, so the workers
// outlive their slots for as long as the list is kept.
QList<QueueManager::Slot> QueueManager::all_workers_locked() const {
  QList<Slot> workers;
  for (const Slot &slot : dedicated_)
    if (thread_alive(slot))
      workers.append(slot);
  for (const Slot &slot : generic_)
    if (thread_alive(slot))
      workers.append(slot);
  return workers;
}

QList<std::shared_ptr<Worker>> QueueManager::get_processors_on(const QString &path, bool exact_match) {
  QMutexLocker locker(&thread_inspection_);
  QList<Slot> result;
  for (const Slot &worker : all_workers_locked())
    if (is_processing_file(worker.get(), path, exact_match))
      result.append(worker);
  return result;
}

void QueueManager::interrupt_processors_on(const QString &path, bool exact_match) {
  // A processor's request in flight may already have changed the server (a document made, a
  // content sent): it gets its answer, so that the processor can act on it before it ends. The
  // processors listed stay alive while they are waited for, even once the queue manager and the
  // engine have let them go.
  for (const Slot &worker : get_processors_on(path, exact_match)) {
    if (worker->worker_thread() == QThread::currentThread())
      worker->quit_after_request(); // never wait on the calling thread itself
    else
      worker->stop_after_request();
  }
}

bool QueueManager::has_file_processors_on(const QString &path) {
  QMutexLocker locker(&thread_inspection_);
  // The indexes of LocalFile and RemoteFile; folder processors are left out on purpose of the
  // name's promise, while generic ones count because get_file_item feeds them files only.
  for (int index : {1, 3})
    if (thread_alive(dedicated_[index]) && is_processing_file(dedicated_[index].get(), path, false))
      return true;
  for (const Slot &slot : generic_)
    if (thread_alive(slot) && is_processing_file(slot.get(), path, false))
      return true;
  return false;
}

} // namespace ovtessal
