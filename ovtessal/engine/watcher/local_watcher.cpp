/*
 * Keeps the database's pairs in step with the local folder, by full scans and by file system
 * events. _execute starts the event source, scans, then loops: it waits for a batch of events,
 * handles them, and retries those whose pair was held by a processor. A scan compares each
 * folder's listing with the stored rows, records creations, moves and edits, and applies deletions
 * last, once an item missing in one folder had its chance to turn up in another. The remote id
 * stored on an item tells a move or a copy from a new item. Lost events and a full database raise
 * rescan_needed_, which leads to another scan.
 */
#include "ovtessal/engine/watcher/local_watcher.h"

#include "ovtessal/client/local/local_client_mixin.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/options.h"
#include "ovtessal/core/utils_paths.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/dao/local_time.h"
#include "ovtessal/dao/sqlite.h"
#include "ovtessal/engine/queue_manager.h"
#include "ovtessal/engine/watcher/watcher_engine.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace ovtessal {

using utils::is_generated_tmp_file;
using utils::is_large_file;
using utils::normalize_event_filename;

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.engine.watcher.local_watcher")

// The last error of a pair whose local name is no valid UTF-8.
const QString INVALID_LOCAL_NAME = QStringLiteral("INVALID_NAME");

// Matches names such as "notes.rtf.sb-1a2b3c4d-XyZ": the document's name, then ".sb-" and two
// groups of word characters. Built once, at the first call.
const QRegularExpression &textedit_tmp_pattern() {
  static const QRegularExpression pattern(QStringLiteral("^.*\\.rtf\\.sb\\-(\\w)+\\-(\\w)+$"));
  return pattern;
}

qint64 now_ms() {
  return QDateTime::currentMSecsSinceEpoch();
}

// A stored modification time against a file's: to the millisecond, or to the second for a time
// stored by an older version without its milliseconds.
bool stored_time_differs(const QString &stored, const QDateTime &time) {
  // The first 19 characters of the text reach to the second, and a fraction starts with the dot
  // after them. A stored time ending in 10:00:07 equals a file time of 10:00:07.250; one ending in
  // 10:00:07.100 differs from it.
  const QString text = local_time_text(time);
  if (stored.size() > 19 && stored.at(19) == QLatin1Char('.'))
    return stored != text;
  return stored.left(19) != text.left(19);
}

QString kind(bool folderish) {
  return folderish ? QStringLiteral("folder") : QStringLiteral("file");
}

// Whether the item at a pair's path is another item than the pair's: a folder replaced by a file
// of the same name, or the reverse, carrying no identity or the pair's own. Only for a pair that
// knew its item locally (a pair waiting for its download has no local kind to compare).
bool replaced_by_other_kind(const DocPair &pair, const FileInfo &info) {
  // For a folder pair with id R, a file at its path without an id, or with R, is a replacement. A
  // file with id S is not: that is another document moved here, which the callers treat as a move
  // or a substitution.
  return pair.folderish != info.folderish && pair.local_state != LocalState::Unknown &&
         !pair.last_local_updated.isEmpty() &&
         (info.remote_ref.isEmpty() || info.remote_ref == pair.remote_ref);
}

class Labelled : public Action {
public:
  explicit Labelled(const QString &type) : Action(type) {}
};

void set_label(const QString &type) {
  Action::create<Labelled>(type);
}

} // namespace

// Pauses the queue manager for the time of a scan, so that no processor changes the pairs under
// it; a queue the user paused is left as it is.
class LocalWatcher::QueueSuspension {
public:
  explicit QueueSuspension(WatcherEngine *engine) : engine_(engine) {
    if (!engine_->is_queue_paused()) {
      engine_->suspend_queue();
      suspended_ = true;
    }
  }
  // Also runs when an interrupt unwinds the scan, so a scan cut short does not leave the queue
  // paused. A pause that was there before is not lifted.
  ~QueueSuspension() {
    if (suspended_)
      engine_->resume_queue();
  }
  QueueSuspension(const QueueSuspension &) = delete;
  QueueSuspension &operator=(const QueueSuspension &) = delete;

private:
  WatcherEngine *engine_;
  bool suspended_ = false;
};

// root_ is stored in clean form because handle_watchdog_event compares it as text with the cleaned
// path of an event.
LocalWatcher::LocalWatcher(WatcherEngine *engine, EngineDAO *dao)
    : EngineWorker(engine, dao, QStringLiteral("LocalWatcher")), watcher_engine_(engine),
      local_(engine->local()), root_(QDir::cleanPath(engine->local_folder())) {
#ifdef Q_OS_WIN
  qCInfo(lc).noquote()
      << QString("Windows detected so delete event will be delayed by %1 ms").arg(WIN_MOVE_RESOLUTION_PERIOD);
#endif
}

// The thread ends first, since it uses the event source. _execute has usually stopped the source
// on its way out; stop_watchdog then finds none and returns.
LocalWatcher::~LocalWatcher() {
  end_thread();
  stop_watchdog();
}

// --- Worker life ---------------------------------------------------------------------------------

void LocalWatcher::_execute() {
  // Stops the event source on each way out of this function: a missing or lost root as well as an
  // interrupt thrown from deep inside a scan.
  struct StopSource {
    LocalWatcher *watcher;
    ~StopSource() { watcher->stop_watchdog(); }
  } stop_source{this};

  // A root that is missing at the start is reported and ends the worker before any comparison, so
  // that its absence is not read as the deletion of what was in it.
  if (!QFileInfo(root_).isDir()) {
    Q_EMIT rootDeleted();
    return;
  }
  // The source starts before the scan: a change made in a folder the scan has already passed waits
  // in events_ and is handled afterwards. The other order would leave a gap in which changes go
  // unnoticed.
  setup_watchdog();
  if (!scan())
    return;
  if (Feature::synchronization.load()) {
    // A page at a time: the whole tree's pairs at once would be the largest thing in memory.
    constexpr int PAGE = 1000;
    // Pages follow the row id: 2,500 pairs come as 1,000, 1,000 and 500, and the empty page after
    // them ends the loop. `last` has to move to the last id of each page, or the same page would
    // be read again and again.
    qint64 last = 0;
    for (DocPairs pairs = dao()->get_states_after(last, PAGE); !pairs.isEmpty();
         pairs = dao()->get_states_after(last, PAGE)) {
      for (const DocPair &pair : std::as_const(pairs)) {
        if (!pair.local_path.isEmpty())
          watcher_engine_->send_sync_status(pair, local_.abspath(pair.local_path));
      }
      last = pairs.last().id;
      _interact();
    }
  }
  for (;;) {
    _interact();
    wait_for_events(Options::local_event_batch_ms());
    // The flag is cleared before the scan, not after it, so that events lost while the scan runs
    // ask for one more scan.
    if (rescan_needed_.exchange(false)) {
      qCWarning(lc).noquote() << "Events were lost, scanning the local folder again";
      if (!scan())
        return;
    }
    while (std::optional<FsEvent> event = next_event()) {
      try {
        handle_watchdog_event(*event);
      } catch (const ThreadInterrupt &) {
        // An interrupt is passed on before the other handlers, so that a request to stop does not
        // end as a log line.
        throw;
      } catch (const sqlite::DatabaseError &error) {
        // With no space left, the first event to fail raises the flag and tells the engine. Those
        // that fail after it, while the flag is up, are let go silently, since the one scan to
        // come covers them too.
        if (!error.is_no_space())
          qCCritical(lc).noquote() << QString("Watchdog exception: %1").arg(error.what());
        else if (!rescan_needed_.exchange(true)) {
          // The event cannot be recorded: the folder is scanned again once the engine resumes,
          // which finds every change made meanwhile.
          qCWarning(lc).noquote()
              << "The database is full, the local folder is scanned again once space is freed";
          watcher_engine_->no_space_left();
        }
      } catch (const std::exception &error) {
        qCCritical(lc).noquote() << QString("Watchdog exception: %1").arg(error.what());
      }
      _interact();
    }
    // Held events come after the queue is drained, and their pairs are looked up again, as a
    // processor may have let go of them by now.
    handle_held_events();
  }
}

void LocalWatcher::handle_held_events() {
  if (held_events_.isEmpty())
    return;
  // The hash is taken out before the loop because handling an event can hold it again, which would
  // change the hash under the iterator. An event whose pair is gone is dropped, and one whose pair
  // still has a processor goes back for the next turn.
  const QHash<qint64, FsEvent> held = std::exchange(held_events_, {});
  for (auto it = held.begin(); it != held.end(); ++it) {
    const std::optional<DocPair> pair = dao()->get_state_from_id(it.key());
    if (!pair)
      continue;
    if (pair->processor != 0) {
      held_events_.insert(it.key(), it.value());
      continue;
    }
    qCDebug(lc).noquote()
        << QString("Handling the event met while the pair was held: %1").arg(it->describe());
    try {
      handle_watchdog_event(*it);
    } catch (const ThreadInterrupt &) {
      held_event_count_ = int(held_events_.size());
      throw;
    } catch (const std::exception &error) {
      qCCritical(lc).noquote() << QString("Watchdog exception: %1").arg(error.what());
    }
    _interact();
  }
  // held_event_count_ mirrors the hash's size for empty_events, which reads the count instead of
  // the hash. It is brought up to date wherever the hash changes for good, also before an
  // interrupt leaves the loop.
  held_event_count_ = int(held_events_.size());
}

void LocalWatcher::setup_watchdog() {
  set_label(QStringLiteral("Setup watchdog"));
  qCInfo(lc).noquote() << QString("Watching FS modification on %1").arg(root_);
  // Read before the source starts, because enqueue goes through this list on the source's thread.
  ignored_suffixes_ = Options::ignored_suffixes();
  QMutexLocker locker(&lock_);
  // The connections below have the source itself as context, so they end when stop_watchdog
  // destroys it, before the queue and the flags their handlers use are gone.
  source_ = std::make_unique<FsWatcher>();
  // The handler runs on the event source's thread and only fills the queue.
  connect(
      source_.get(), &FsWatcher::fileSystemEvent, source_.get(),
      [this](const FsEvent &event) { enqueue(event); }, Qt::DirectConnection);
  connect(
      source_.get(), &FsWatcher::overflowed, source_.get(),
      [this](const QString &) {
        // Set without queue_mutex_, so the wake-up may come just before the other thread begins to
        // wait. That costs little: wait_for_events sleeps 100 ms at most at a time and looks at
        // the flag after each sleep.
        rescan_needed_ = true;
        queue_changed_.wakeAll();
      },
      Qt::DirectConnection);
  connect(
      source_.get(), &FsWatcher::failed, source_.get(),
      [](const QString &message) { qCWarning(lc).noquote() << message; }, Qt::DirectConnection);
  source_->watch(root_);
  // With synchronization switched off the source exists but reports nothing, just as scan then
  // returns without comparing anything.
  if (Feature::synchronization.load())
    source_->start();
  Action::finish_action();
}

void LocalWatcher::stop_watchdog() {
  QMutexLocker locker(&lock_);
  if (!source_) {
    qCDebug(lc).noquote() << "No existing FS observer reference";
    return;
  }
  qCDebug(lc).noquote() << "Stopping the FS Observer thread";
  try {
    // Stopped with lock_ held. That works because the source's handlers take queue_mutex_ and not
    // lock_; a handler that wanted lock_ could block against this call.
    source_->stop();
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << QString("Cannot stop the FS observer: %1").arg(error.what());
  }
  source_.reset();
}

void LocalWatcher::enqueue(const FsEvent &event) {
  // An event is dropped only when every path it names is ignored: a temporary file renamed to
  // its final name is the save of an editor.
  const auto ignored = [this](const QString &path) {
    // Just the last part of the path counts, without regard to case: a folder with an ignored
    // suffix does not hide the files in it.
    const QString name = QFileInfo(path).fileName();
    for (const QString &suffix : std::as_const(ignored_suffixes_)) {
      if (!suffix.isEmpty() && name.endsWith(suffix, Qt::CaseInsensitive))
        return true;
    }
    return false;
  };
  // With ".part" ignored, the creation of "a.part" is dropped, while a move from "a.part" to
  // "a.doc" is kept, and so is one from "a.doc" to "a.part".
  if (ignored(event.src_path) && (event.type != FsEvent::Type::Moved || ignored(event.dest_path)))
    return;
  ++fs_events_;
  qCDebug(lc).noquote() << QString("Queueing watchdog: %1").arg(event.describe());
  QMutexLocker locker(&queue_mutex_);
  events_.enqueue(event);
  queue_changed_.wakeAll();
}

std::optional<FsEvent> LocalWatcher::next_event() {
  QMutexLocker locker(&queue_mutex_);
  if (events_.isEmpty())
    return std::nullopt;
  return events_.dequeue();
}

void LocalWatcher::wait_for_events(int batch_ms) {
  // The events of one change (an editor's save is several) come within milliseconds: they are
  // handed on batch_ms after the first of them arrived, not at a fixed beat that would hold a
  // save back for up to a whole interval. Without events the loop still turns every second (and
  // at the batch's pace while events wait for a pair to be free); a stop request is seen within
  // 100 ms.
  constexpr qint64 IDLE_TURN_MS = 1000;
  QElapsedTimer timer;
  timer.start();
  std::optional<qint64> first_at;
  for (;;) {
    qint64 left = 0;
    {
      QMutexLocker locker(&queue_mutex_);
      if (rescan_needed_.load())
        return;
      const qint64 now = timer.elapsed();
      if (!first_at && !events_.isEmpty())
        first_at = now;
      // With a batch of 200 ms and a first event noticed 300 ms after the call, the function
      // returns at 500 ms, and events that follow do not push this back. Without any event it
      // returns after 1,000 ms, or after 200 ms while events are held for a busy pair. Events
      // already queued at the call, such as those of a scan, count from its start.
      const qint64 deadline =
          first_at ? *first_at + batch_ms
                   : (held_events_.isEmpty() ? std::max<qint64>(IDLE_TURN_MS, batch_ms) : batch_ms);
      left = deadline - now;
      if (left > 0)
        queue_changed_.wait(&queue_mutex_, static_cast<unsigned long>(std::min<qint64>(left, 100)));
    }
    if (left <= 0)
      return;
    // Called with queue_mutex_ released, so that the source's thread can go on queueing whatever
    // happens in here.
    _interact();
  }
}

bool LocalWatcher::empty_events() const {
  QMutexLocker locker(&queue_mutex_);
  // An event put aside for a busy pair has left the queue but is still work to do, hence the count
  // of held ones.
  return events_.isEmpty() && held_event_count_ == 0 && win_queue_empty() && win_folder_scan_empty();
}

int LocalWatcher::get_win_queue_size() const {
  QMutexLocker locker(&lock_);
  return delete_events_.size();
}

int LocalWatcher::get_win_folder_scan_size() const {
  QMutexLocker locker(&lock_);
  return folder_scan_events_.size();
}

qint64 LocalWatcher::get_creation_time(const QString &abs_path) {
#if defined(Q_OS_MACOS)
  // On macOS the inode number stands in for a time. The result can therefore be compared with
  // another result of this function, lower meaning older, but must not be read as a date.
  struct stat st;
  if (::stat(QFile::encodeName(abs_path).constData(), &st) == 0)
    return qint64(st.st_ino);
  return 0;
#else
  const QDateTime birth = QFileInfo(abs_path).birthTime();
  // Whole seconds: two items made within the same second compare as equal. 0 means the time is not
  // known, as for a missing file.
  return birth.isValid() ? birth.toSecsSinceEpoch() : 0;
#endif
}

QVariantMap LocalWatcher::get_metrics() {
  QVariantMap metrics = EngineWorker::get_metrics();
  metrics.insert("last_local_scan_time", last_local_scan_time_.load());
  metrics.insert("new_files", new_files_.load());
  metrics.insert("update_files", update_files_.load());
  metrics.insert("delete_files", delete_files_count_.load());
  metrics.insert("last_event", last_event_.load());
  metrics.insert("fs_events", fs_events_.load());
  return metrics;
}

// --- Scans ---------------------------------------------------------------------------------------

bool LocalWatcher::scan() {
  // Returns false in one case, a root that looks lost, and _execute then ends. With
  // synchronization off it reports a finished scan at once, so that whoever waits for
  // localScanFinished goes on.
  set_label(QStringLiteral("Full local scan"));
  if (!Feature::synchronization.load()) {
    Action::finish_action();
    Q_EMIT localScanFinished();
    return true;
  }
  qCInfo(lc).noquote() << "Full scan started";
  QElapsedTimer timer;
  timer.start();
  {
    // The guards of this block unwind in reverse order: the prefetch threads are joined, the index
    // dropped and an open write group closed before the queue runs again.
    QueueSuspension suspension(watcher_engine_);
    WriteGroupScope write_scope(*this);
    // A scan ended by an interrupt can leave entries in both maps. Old ones would delete or
    // protect items on the strength of a state that has passed.
    delete_files_.clear();
    protected_files_.clear();
    // Checked before anything is written, so a disk that is not mounted leaves the database as it
    // was.
    if (root_looks_lost()) {
      Action::finish_action();
      Q_EMIT rootDeleted();
      return false;
    }
    // The pairs are read once; folders whose pairs the scan itself changed are read again.
    struct IndexGuard {
      LocalWatcher *watcher;
      ~IndexGuard() {
        watcher->scan_index_.reset();
        watcher->dirty_folders_.clear();
      }
    } index_guard{this};
    // This copy holds while the queue is suspended and touched() marks the folders whose rows the
    // scan itself changes.
    scan_index_.emplace(dao()->get_scan_index());
    struct PrefetchGuard {
      LocalWatcher *watcher;
      ~PrefetchGuard() { watcher->prefetch_.reset(); }
    } prefetch_guard{this};
    prefetch_ = std::make_unique<FolderPrefetch>(local_, PREFETCH_THREADS);
    // The root has no parent descriptor: -1 makes scan_recursive open it by its full path.
    scan_recursive(folder_of(local_.get_info(QString())), -1);
    // The moves found are committed first; the deletions then read each pair as it stands after
    // them, outside the scan's transaction.
    commit_writes();
    apply_scan_deletions();
  }
  last_local_scan_time_ = timer.elapsed();
  qCInfo(lc).noquote() << QString("Full scan finished in %1ms").arg(last_local_scan_time_.load());
  // The scan's index of every pair and its folder listings are gone: their pages go back to the
  // system now rather than staying resident while nothing else runs.
  QueueManager::release_free_memory();
  Action::finish_action();
  Q_EMIT localScanFinished();
  return true;
}

// An empty local root while the database knows synchronized items below it is most likely a
// disk that is not there or a folder that is not mounted: deleting everything on the server
// would be wrong. Only the root's own identity marker proves that this is our folder.
bool LocalWatcher::root_looks_lost() {
  if (!local_.get_children_info(QString()).empty())
    return false;
  const DocPairs children = dao()->get_local_children(QString());
  // Pairs without a remote id do not count: nothing on the server could be deleted for them.
  const bool synchronized_below = std::any_of(children.begin(), children.end(),
                                              [](const DocPair &pair) { return !pair.remote_ref.isEmpty(); });
  if (!synchronized_below)
    return false;
  // The part after the last "|" has to be this engine's uid: a marker "a|b|42" belongs to the
  // engine with uid 42. An empty marker gives one empty part, which proves nothing.
  const QStringList marker = local_.get_root_id().split('|');
  if (!marker.isEmpty() && marker.last() == engine()->uid())
    return false;
  qCWarning(lc).noquote() << QString(
                                 "The local folder %1 is empty and carries no identity of this account "
                                 "while %2 synchronized items are known below it: handled as a deleted root")
                                 .arg(root_)
                                 .arg(children.size());
  return true;
}

void LocalWatcher::commit_writes() {
  // Without an open group this just resets the counter. The next write of the scan opens a new
  // group through open_write_group.
  if (write_group_) {
    write_group_->commit();
    write_group_.reset();
  }
  pending_writes_ = 0;
}

void LocalWatcher::apply_scan_deletions() {
  for (auto it = delete_files_.cbegin(); it != delete_files_.cend(); ++it) {
    // A document R moved from folder A to folder B is missing in A, which puts R in delete_files_,
    // and present in B, which puts R in protected_files_. Whichever folder came first, the
    // deletion is skipped here. This is why the scan collects deletions instead of applying them
    // on the spot.
    if (protected_files_.contains(it.key()))
      continue;
    // The pair itself: another item may have its path now.
    if (const std::optional<DocPair> pair = dao()->get_state_from_id(it.value().id))
      watcher_engine_->delete_pair(*pair);
  }
  delete_files_.clear();
}

void LocalWatcher::scan_pair(const QString &local_path) {
  // Scans one folder outside a full scan, after it was created or moved in. There is no index and
  // no prefetch then: rows come from the database and folders are listed as they are entered. The
  // false given to scan_recursive keeps it out of subfolders that are known and unchanged at the
  // first level; new ones are entered.
  QueueSuspension suspension(watcher_engine_);
  WriteGroupScope write_scope(*this);
  const std::optional<FileInfo> info = local_.try_get_info(local_path);
  if (info && info->folderish) {
    scan_recursive(folder_of(*info), -1, false);
    commit_writes();
    apply_scan_deletions();
  } else {
    qCDebug(lc).noquote() << QString("Skip inexistent folder scan event for %1").arg(local_path);
  }
}

LocalWatcher::ScanFolder LocalWatcher::folder_of(const FileInfo &info) {
  // Takes over the id already read, so that remote_names need not read it from the folder again.
  // The name is kept in the file system's own bytes for openat.
  return ScanFolder{info.path, info.filepath, info.remote_ref, QFile::encodeName(info.name)};
}

void LocalWatcher::touched(const QString &local_path) {
  // Marks the folder holding this path as changed by the scan, so that stored_children reads its
  // rows from the database instead of the copy. Without an index there is no copy to go stale.
  if (scan_index_)
    dirty_folders_.insert(EngineDAO::to_db_path(parent_ref(local_path)));
}

// Gives the rows of one folder, from the scan's copy if that is still valid and otherwise from the
// database. A folder missing from the copy has no rows. Taken rows leave the copy, which shrinks
// as the scan goes on.
std::vector<EngineDAO::ScanPair> LocalWatcher::stored_children(const QString &path) {
  const QString key = EngineDAO::to_db_path(path);
  if (!scan_index_ || dirty_folders_.contains(key))
    return dao()->get_scan_children(path);
  // Each folder is taken once from the copy; a second visit reads the database.
  dirty_folders_.insert(key);
  auto found = scan_index_->find(key);
  if (found == scan_index_->end())
    return {};
  std::vector<EngineDAO::ScanPair> pairs = std::move(found.value());
  scan_index_->erase(found);
  return pairs;
}

LocalWatcher::WriteGroupScope::~WriteGroupScope() {
  // A group still open here was not committed, as after an interrupt; it is destroyed without a
  // commit.
  watcher_.write_group_.reset();
  watcher_.pending_writes_ = 0;
}

void LocalWatcher::open_write_group() {
  // The writes of a scan go in transactions of about WRITE_BATCH entries: a commit per entry
  // would bound the scan by the database's commit rate. The queue manager is suspended
  // meanwhile, so no processor waits for the lock. Nothing is held while nothing changes.
  if (!write_group_)
    write_group_.emplace(*dao());
}

namespace {

// An item the database knows whose kind of change the status alone settles: a processor holds
// it, it has no local time yet, or its modification time is the stored one (to the millisecond,
// or to the second for a time stored without its milliseconds).
bool unchanged(const EngineDAO::ScanPair &pair, const FolderEntry &entry) {
  // A pair in a processor's hands is about to change, so comparing it now would tell nothing.
  if (pair.processed)
    return true;
  // Tested before the time, since a file that takes a folder's place can carry the same
  // modification time. A pair without a local time is left out, as in replaced_by_other_kind.
  if (pair.time != EngineDAO::ScanPair::Time::None && pair.folderish != entry.folderish)
    return false;
  switch (pair.time) {
  case EngineDAO::ScanPair::Time::None:
    return true;
  case EngineDAO::ScanPair::Time::Known:
    // Nanoseconds are cut down to milliseconds: 123,456,789 becomes 123. A negative stored value
    // means the milliseconds are not known, and the seconds decide alone.
    return pair.mtime == entry.mtime_sec &&
           (pair.mtime_ms < 0 || pair.mtime_ms == entry.mtime_nsec / 1000000);
  // A stored time that cannot be read proves nothing, so the item gets the full comparison.
  case EngineDAO::ScanPair::Time::Unreadable:
    break;
  }
  return false;
}

// Closes a folder's descriptor on each way out of scan_recursive; -1 means there is nothing to
// close.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0)
      ::close(fd);
  }
};

} // namespace

// Lists folders ahead of a full scan on a few threads. The scan mostly waits for the file
// system, and listings are independent of each other: while the scan compares one folder with
// the database, the folders it will enter next are already read. Jobs are taken newest first,
// which is the order in which the scan, going depth first, asks for them.
class LocalWatcher::FolderPrefetch {
public:
  struct Listing {
    int fd = -1; // open folder, until the scan takes it
    int error = 0;
    std::vector<FolderEntry> entries;
    bool done = false;
    Listing() = default;
    Listing(const Listing &) = delete;
    Listing &operator=(const Listing &) = delete;
    // Closes a folder that was listed but not entered, as when an interrupt ends the scan. After
    // the scan has taken the descriptor, fd is -1.
    ~Listing() {
      if (fd >= 0)
        ::close(fd);
    }
  };

  // The threads start in the body, once the members are built: work() uses the mutex, the
  // conditions and the job list, which are declared after threads_.
  FolderPrefetch(const LocalClientMixin &local, int threads) : local_(local) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this] { work(); });
  }
  ~FolderPrefetch() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Listings not yet begun are abandoned, because work() looks at this flag before the jobs.
      // Nobody is left waiting for them: the scan's thread is both the one that waits and the one
      // that destroys this object.
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread &thread : threads_)
      thread.join();
  }
  FolderPrefetch(const FolderPrefetch &) = delete;
  FolderPrefetch &operator=(const FolderPrefetch &) = delete;

  // `parent_fd` must stay open until the listing is taken.
  std::shared_ptr<Listing> submit(int parent_fd, const ScanFolder &folder) {
    auto listing = std::make_shared<Listing>();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(Job{parent_fd, folder.os_name, folder.path, listing});
    }
    wake_.notify_one();
    return listing;
  }

  // Waits for the listing.
  void wait(const Listing &listing) {
    // After this returns, the caller may read the listing without the lock, as the worker does not
    // touch it once it is done.
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&listing] { return listing.done; });
  }

private:
  struct Job {
    int parent_fd;
    QByteArray name;
    QString path;
    std::shared_ptr<Listing> listing;
  };

  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_)
          return;
        job = std::move(jobs_.back());
        jobs_.pop_back();
      }
      // Only this thread touches the listing until it is marked done.
      Listing &result = *job.listing;
      result.fd = ::openat(job.parent_fd, job.name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (result.fd < 0) {
        // errno is copied at once, before another call on this thread can overwrite it;
        // scan_recursive logs it later from its own thread.
        result.error = errno;
      } else {
        try {
          result.entries = local_.list_folder(result.fd, job.path, true);
        } catch (const std::exception &error) {
          qCWarning(lc).noquote() << QString("Cannot list %1: %2").arg(job.path, error.what());
        }
        // The same order as for a folder the scan lists itself, so that prefetching does not
        // change the order in which items are met.
        std::sort(result.entries.begin(), result.entries.end(),
                  [](const FolderEntry &a, const FolderEntry &b) { return a.name < b.name; });
      }
      {
        // Setting the flag under the mutex makes the descriptor, the error and the entries written
        // before it visible to the thread that comes out of wait().
        std::lock_guard<std::mutex> lock(mutex_);
        result.done = true;
      }
      done_.notify_all();
    }
  }

  const LocalClientMixin &local_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<Job> jobs_;
  bool stopping_ = false;
};

// Compares one folder with its rows, in steps whose order matters. Each listed entry is matched by
// name and is unchanged, known and changed, or new. Rows no entry matched are then candidates for
// deletion, unless a move found just before has given them another path. After that the writes may
// be committed, and last the subfolders are entered, relative to this folder's open descriptor.
// `recursive` decides on known subfolders; new ones are entered either way.
void LocalWatcher::scan_recursive(const ScanFolder &folder, int parent_fd, bool recursive,
                                  const std::shared_ptr<void> &prefetched) {
  if (recursive)
    _interact();

  const std::vector<EngineDAO::ScanPair> stored = stored_children(folder.path);
  // The pairs sorted by name. Of two pairs at one name the later row counts; the earlier one is
  // not looked at (neither found nor missing).
  std::vector<bool> seen(stored.size(), false);
  // Example: rows 0 "b", 1 "a" and 2 "b" sort to 1, 0, 2. Row 0 is then marked as seen and its
  // place taken by row 2, which leaves 1, 2. The sort must be stable: it keeps rows of one name in
  // their stored order, so the last of them is the later one. find_name needs the sorted, unique
  // list for its binary search.
  std::vector<int> named(stored.size());
  for (int i = 0; i < int(stored.size()); ++i)
    named[size_t(i)] = i;
  std::stable_sort(named.begin(), named.end(), [&stored](int a, int b) {
    return stored[size_t(a)].local_name < stored[size_t(b)].local_name;
  });
  {
    size_t kept = 0;
    for (size_t i = 0; i < named.size(); ++i) {
      if (kept > 0 && stored[size_t(named[kept - 1])].local_name == stored[size_t(named[i])].local_name) {
        seen[size_t(named[kept - 1])] = true;
        named[kept - 1] = named[i];
      } else {
        named[kept++] = named[i];
      }
    }
    named.resize(kept);
  }
  // Returns a position in `stored`, not in `named`, or -1 when no row has the name.
  const auto find_name = [&stored, &named](const QString &name) {
    const auto found =
        std::lower_bound(named.begin(), named.end(), name, [&stored](int index, const QString &value) {
          return stored[size_t(index)].local_name < value;
        });
    return found != named.end() && stored[size_t(*found)].local_name == name ? *found : -1;
  };

  Descriptor dir;
  std::vector<FolderEntry> entries;
  int error = 0;
  // The listing travels as a pointer to void, and those that are not null come from
  // FolderPrefetch::submit, which is what makes this cast right.
  if (const auto listing = std::static_pointer_cast<FolderPrefetch::Listing>(prefetched)) {
    prefetch_->wait(*listing);
    // The descriptor changes owner: `dir` closes it from now on, and the -1 left behind stops the
    // listing from closing it a second time.
    dir.fd = std::exchange(listing->fd, -1);
    error = listing->error;
    entries = std::move(listing->entries);
  } else {
    // Opening below the parent's descriptor, by the name's own bytes, spares the system the walk
    // along the full path. The root and the folder given to scan_pair have no parent descriptor
    // and are opened by path.
    dir.fd = parent_fd >= 0 && !folder.os_name.isEmpty()
                 ? ::openat(parent_fd, folder.os_name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                 : ::open(QFile::encodeName(folder.filepath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd >= 0) {
      entries = local_.list_folder(dir.fd, folder.path, parent_fd >= 0);
      std::sort(entries.begin(), entries.end(),
                [](const FolderEntry &a, const FolderEntry &b) { return a.name < b.name; });
    } else {
      error = errno;
    }
  }
  if (dir.fd < 0) {
    // What cannot be listed is left as it is until the next scan: its items are not deleted.
    qCWarning(lc).noquote() << QString("Cannot list %1: %2").arg(folder.filepath, strerror(error));
    return;
  }

  // Filled when the first entry without a pair asks for it, then kept for the rest of the folder.
  // A folder where nothing is new costs neither the read of its id nor the query.
  std::optional<QMap<QString, QString>> new_remote_names;
  const auto remote_names = [&]() -> const QMap<QString, QString> & {
    if (!new_remote_names) {
      new_remote_names.emplace();
      // The root's server side is its pair's reference, not an attribute of the folder.
      QString remote_ref = folder.remote_ref ? *folder.remote_ref : local_.get_remote_id(folder.path);
      if (remote_ref.isEmpty()) {
        if (std::optional<DocPair> self = dao()->get_state_from_local(folder.path))
          remote_ref = self->remote_ref;
      }
      if (!remote_ref.isEmpty()) {
        for (const DocPair &pair : dao()->get_new_remote_children(remote_ref))
          new_remote_names->insert(pair.remote_name, pair.remote_ref);
      }
    }
    return *new_remote_names;
  };

  std::vector<ScanFolder> to_scan;
  std::vector<ScanFolder> to_scan_new;
  int handled = 0;
  for (const FolderEntry &entry : entries) {
    // The row of such a name is marked as seen so that the loop over missing rows does not take
    // the item for deleted.
    if (entry.undecodable) {
      if (const int known = find_name(entry.name); known >= 0)
        seen[size_t(known)] = true;
      keep_undecodable(folder.path, entry);
      continue;
    }
    // A name not in normal form cannot be found as it is; the search is repeated further down with
    // the name entry_info gives back.
    int index = entry.normal ? find_name(entry.name) : -1;
    // A row is matched once. A second entry that leads to the same row goes on as an item without
    // a pair.
    if (index >= 0 && !seen[size_t(index)]) {
      seen[size_t(index)] = true;
      if (unchanged(stored[size_t(index)], entry)) {
        // An unchanged time says nothing of changes deeper down, so a known folder is still put on
        // the list. Its id is left unset and read later if remote_names needs it.
        if (entry.folderish)
          to_scan.push_back(ScanFolder{join_ref(folder.path, entry.name), folder.filepath + "/" + entry.name,
                                       std::nullopt, entry.os_name});
        continue;
      }
    } else {
      index = -1;
    }
    // Something to look at: the whole item and, for a known one, the whole pair.
    open_write_group();
    ++handled;
    std::optional<FileInfo> child;
    std::optional<DocPair> pair;
    try {
      child = local_.entry_info(folder.path, entry);
      if (index < 0 && !entry.normal) {
        // Its name was put in normal form on disk: it may be known under that name.
        if (const int found = find_name(child->name); found >= 0 && !seen[size_t(found)]) {
          index = found;
          seen[size_t(index)] = true;
        }
      }
      if (index >= 0) {
        // The row is read again because the copy may be out of date: a move found earlier in this
        // scan may have taken the pair elsewhere, and the entry is then judged as one without a
        // pair.
        pair = dao()->get_state_from_id(stored[size_t(index)].id);
        if (pair && pair->local_path != child->path)
          pair.reset();
      }
    } catch (const ThreadInterrupt &) {
      throw;
    } catch (const std::exception &error) {
      // A row matched before the failure stays marked as seen, so an item that could not be read
      // is not taken for deleted.
      qCWarning(lc).noquote() << QString(
                                     "Error during recursive scan of %1, ignoring until next full scan: %2")
                                     .arg(folder.filepath + "/" + entry.name, error.what());
      continue;
    }
    if (!pair) {
      try {
        scan_new_entry(*child, remote_names(), to_scan_new);
      } catch (const ThreadInterrupt &) {
        throw;
      } catch (const std::exception &error) {
        qCWarning(lc).noquote() << QString(
                                       "Error during recursive scan of %1, ignoring until next full scan: %2")
                                       .arg(child->filepath, error.what());
      }
      continue;
    }
    try {
      scan_known_entry(*pair, *child, to_scan, to_scan_new);
    } catch (const ThreadInterrupt &) {
      throw;
    } catch (const std::exception &error) {
      // Here there is a pair to count the error on, unlike for a new entry, where the failure is
      // logged and left to the next scan.
      qCWarning(lc).noquote()
          << QString("Error with pair %1, increasing error: %2").arg(pair->to_text(), error.what());
      increase_error(*pair, QStringLiteral("SCAN RECURSIVE"), QString::fromUtf8(error.what()));
    }
  }

  for (size_t i = 0; i < stored.size(); ++i) {
    // A pair waiting for its download has no local item yet, so its absence is no deletion.
    if (seen[i] || stored[i].awaiting_download)
      continue;
    // A move or a case-only rename found above may have changed this pair's path: then it is
    // not deleted.
    std::optional<DocPair> pair = dao()->get_state_from_id(stored[i].id);
    if (!pair || pair->local_path != join_ref(folder.path, stored[i].local_name))
      continue;
    // Checked on the fresh row, too: an item created on the server and not yet here is expected to
    // be missing.
    if (pair->pair_state == PairState::RemotelyCreated || pair->remote_state == RemoteState::Created)
      continue;
    open_write_group();
    ++handled;
    qCDebug(lc).noquote() << QString("Found deleted file %1").arg(pair->local_path);
    ++delete_files_count_;
    // Without a remote id there is nothing to delete on the server, and the row goes at once. A
    // pair with one waits in delete_files_ until the whole scan is over, since its item may still
    // be found in another folder.
    if (pair->remote_ref.isEmpty())
      dao()->remove_state(*pair);
    else
      delete_files_.insert(pair->remote_ref, *pair);
    remove_void_transfers(*pair);
  }

  if (handled) {
    pending_writes_ += handled + 1;
    // Commits fall between folders, not inside one, so a group can grow past WRITE_BATCH by what
    // its last folder adds.
    if (pending_writes_ >= WRITE_BATCH)
      commit_writes();
  }

  // The folders to enter are listed ahead, in the order they are entered (the newest job is
  // taken first, so they are handed over last to first).
  std::vector<std::pair<const ScanFolder *, std::shared_ptr<void>>> next;
  // `next` points into to_scan_new and to_scan, which must not grow from here on, or the pointers
  // would dangle.
  for (const ScanFolder &child : to_scan_new)
    next.emplace_back(&child, nullptr);
  if (recursive) {
    for (const ScanFolder &child : to_scan)
      next.emplace_back(&child, nullptr);
  }
  if (prefetch_) {
    for (auto it = next.rbegin(); it != next.rend(); ++it) {
      if (!it->first->os_name.isEmpty())
        it->second = prefetch_->submit(dir.fd, *it->first);
    }
  }
  // `dir` stays open until the last child has returned, because the children and the prefetch jobs
  // are opened relative to it. The scan thus holds one descriptor per level it has gone down.
  for (const auto &[child, listing] : next)
    scan_recursive(*child, dir.fd, true, listing);
}

void LocalWatcher::insert_creation(const FileInfo &info, const QString &parent_ref) {
  dao()->insert_local_state(info, parent_ref);
}

// Decides what an entry without a pair at its path is. Without a remote id it is a new item, or
// one the server's side is just creating here. With an id, it is a document the database may know
// at another path: then it was moved, copied, or has changed places with another. Old path,
// creation order and the id found at the old path tell these apart, in that order.
void LocalWatcher::scan_new_entry(const FileInfo &child, const QMap<QString, QString> &new_remote_names,
                                  std::vector<ScanFolder> &to_scan_new) {
  const QString parent = parent_ref(child.path);
  const QString remote_id = child.remote_ref;
  if (remote_id.isEmpty()) {
    // The server has a new child of this name whose local side is not recorded yet. Inserting a
    // creation now would give one item two pairs.
    if (new_remote_names.contains(child.name)) {
      qCInfo(lc).noquote() << QString("Skip potential new %1 as it is the result of a remote creation: %2")
                                  .arg(kind(child.folderish), child.path);
      return;
    }
    qCDebug(lc).noquote() << QString("Found new %1 %2").arg(kind(child.folderish), child.path);
    ++new_files_;
    insert_creation(child, parent);
    if (child.folderish)
      to_scan_new.push_back(folder_of(child));
    return;
  }

  qCDebug(lc).noquote() << QString("Found potential moved file %1[%2]").arg(child.path, remote_id);
  std::optional<DocPair> pair = dao()->get_normal_state_from_remote(remote_id);
  if (!pair) {
    qCDebug(lc).noquote() << QString(
                                 "Cannot find reference for %1 in database, put it in locally_created state")
                                 .arg(child.path);
    ++new_files_;
    insert_creation(child, parent);
    // The id is in use by an item that exists, so a deletion collected for the same id must not be
    // applied.
    protected_files_.insert(remote_id, true);
    if (child.folderish)
      to_scan_new.push_back(folder_of(child));
    return;
  }
  if (pair->processor) {
    qCInfo(lc).noquote() << QString("Skip pair as it is being processed: %1").arg(pair->to_text());
    return;
  }
  if (pair->local_path == child.path) {
    qCInfo(lc).noquote() << QString("Skip pair as it is not a real move: %1").arg(pair->to_text());
    return;
  }
  const QString pair_abs = local_.abspath(pair->local_path);
  const bool pair_exists = local_.exists(pair->local_path);
  // Whatever happens next changes the folder the pair was found in.
  touched(pair->local_path);
  // On such a file system "Doc.txt" still seems to exist after a rename to "doc.txt", as both
  // names reach the same item. Without this test first, the rename would be taken for a copy
  // further down and lose its id.
  if (pair_exists && !local_.is_case_sensitive() &&
      pair->local_path.compare(child.path, Qt::CaseInsensitive) == 0) {
    qCInfo(lc).noquote() << QString(
                                "Case renaming on a case insensitive filesystem, update info and ignore: %1")
                                .arg(pair->to_text());
    pair->local_state = LocalState::Moved;
    dao()->update_local_state(*pair, child);
    return;
  }
  // The older of two items with one id counts as the original. Example: a document made at 100 is
  // moved from A to B, then copied back to A at 300. B is older and keeps the pair; the item in A
  // becomes a creation. With equal values, the entry is treated as the copy.
  if (!pair_exists || get_creation_time(child.filepath) < get_creation_time(pair_abs) ||
      (get_creation_time(child.filepath) == 0 && !pair_exists)) {
    qCDebug(lc).noquote() << QString("Found moved file %1").arg(child.path);
    pair->local_state = LocalState::Moved;
    dao()->update_local_state(*pair, child);
    protected_files_.insert(pair->remote_ref, true);
    if (pair_exists) {
      qCInfo(lc).noquote() << QString("Found a moved file that has been copy/pasted back: %1").arg(pair_abs);
      // The id goes before the item is read again, so that the creation is stored without the
      // identity that now belongs to the moved pair.
      local_.remove_remote_id(pair->local_path);
      insert_creation(local_.get_info(pair->local_path), parent_ref(pair->local_path));
    }
    if (child.folderish)
      to_scan_new.push_back(folder_of(child));
    return;
  }
  const QString other_id = local_.get_remote_id(pair->local_path);
  // Both paths carry the same id and the entry is not the older one: it is the copy. It loses the
  // id and is created as a document of its own, while the pair stays at its old path.
  if (other_id == remote_id) {
    qCDebug(lc).noquote() << QString("Found a copy-paste of document %1").arg(child.path);
    local_.remove_remote_id(child.path);
    insert_creation(local_.get_info(child.path), parent);
  } else {
    qCDebug(lc).noquote() << QString("Moved and renamed: %1").arg(pair->to_text());
    // The old path now holds another document. If items a and b swapped names, b's pair is set to
    // a's former path here and a's pair to the entry's path below. Both ids are protected, as
    // either row may already be listed as missing.
    if (std::optional<DocPair> other = dao()->get_normal_state_from_remote(other_id)) {
      const FileInfo at_old = local_.get_info(pair->local_path);
      touched(other->local_path);
      other->local_state = LocalState::Moved;
      other->local_digest =
          at_old.folderish ? std::optional<QString>() : std::optional<QString>(at_old.get_digest());
      dao()->update_local_state(*other, at_old);
      protected_files_.insert(other->remote_ref, true);
    }
    pair->local_state = LocalState::Moved;
    if (!child.folderish)
      pair->local_digest = child.get_digest();
    dao()->update_local_state(*pair, child);
    protected_files_.insert(pair->remote_ref, true);
  }
  // A folder at a path new to the database is entered even by a scan that is not recursive, since
  // its content may have changed along with it.
  if (child.folderish)
    to_scan_new.push_back(folder_of(child));
}

// Compares a matched pair with its item and records an edit, a lost id or a substitution. The
// digest is computed after the modification time has been found to differ, so a file whose time is
// the same is not read.
void LocalWatcher::scan_known_entry(DocPair pair, const FileInfo &child, std::vector<ScanFolder> &to_scan,
                                    std::vector<ScanFolder> &to_scan_new) {
  if (!pair.processor && replaced_by_other_kind(pair, child)) {
    // Not the same document: the old item is deleted with the scan's other deletions, and the
    // new one is created.
    qCInfo(lc).noquote() << QString("Found a %1 in place of the %2 %3")
                                .arg(kind(child.folderish), kind(pair.folderish), child.path);
    if (pair.remote_ref.isEmpty())
      dao()->remove_state(pair);
    else
      delete_files_.insert(pair.remote_ref, pair);
    // The id is taken off first. Otherwise the new item would carry the identity of the document
    // that is about to be deleted.
    const FileInfo info = without_identity_of(pair, child);
    ++new_files_;
    insert_creation(info, parent_ref(info.path));
    if (info.folderish)
      to_scan_new.push_back(folder_of(info));
    return;
  }
  if (!pair.processor && !pair.last_local_updated.isEmpty() &&
      stored_time_differs(pair.last_local_updated, child.last_modification_time)) {
    qCDebug(lc).noquote() << QString("Update file %1").arg(child.path);
    QString remote_id = child.remote_ref;
    if (!remote_id.isEmpty() && pair.remote_ref.isEmpty()) {
      qCWarning(lc).noquote()
          << QString("Possible race condition between remote and local scan, let's refresh pair: %1")
                 .arg(pair.to_text());
      // The id may have been stored in the row after this copy was read, so the row is read once
      // more. If it still has none, the id on the item belongs to no known document of this pair
      // and is removed, and the item counts as a plain edit.
      if (std::optional<DocPair> fresh = dao()->get_state_from_id(pair.id))
        pair = *fresh;
      if (pair.remote_ref.isEmpty()) {
        qCWarning(lc).noquote()
            << QString("Pair still has no remote_ref, removing the stale attribute of %1").arg(child.path);
        local_.remove_remote_id(child.path);
        remote_id.clear();
      }
    }
    if (remote_id != pair.remote_ref) {
      qCWarning(lc).noquote()
          << QString("Detected file substitution: %1 (%2/%3)").arg(child.path, remote_id, pair.remote_ref);
      // The item came without an id, as when a program writes a new file in place of the old one.
      // It is still the same document: the id is put back, and the pair becomes modified only if
      // the digest differs, so a file rewritten with the same content is not sent again.
      if (remote_id.isEmpty()) {
        if (!child.folderish) {
          const QString digest = child.get_digest();
          if (pair.local_digest != digest) {
            pair.local_digest = digest;
            pair.local_state = LocalState::Modified;
          }
        }
        local_.set_remote_id(child.path, pair.remote_ref);
        dao()->update_local_state(pair, child);
        if (child.folderish)
          to_scan.push_back(folder_of(child));
        return;
      }
      // The item carries another document's id. A known one was moved here, and its pair takes
      // this path; an unknown one is inserted as a creation. The pair that held the path has lost
      // its item and is deleted below.
      if (std::optional<DocPair> other = dao()->get_normal_state_from_remote(remote_id)) {
        touched(other->local_path);
        other->local_state = LocalState::Moved;
        if (!child.folderish)
          other->local_digest = child.get_digest();
        dao()->update_local_state(*other, child);
        protected_files_.insert(other->remote_ref, true);
      } else {
        insert_creation(child, parent_ref(child.path));
      }
      if (!pair.remote_ref.isEmpty())
        delete_files_.insert(pair.remote_ref, pair);
      else
        dao()->remove_state(pair);
      return;
    }
    if (!child.folderish) {
      const QString digest = child.get_digest();
      // A new time with the same digest is a touched file: the state stays as it is and the new
      // time is stored, so that the next scan finds it unchanged.
      if (pair.local_digest != digest) {
        pair.local_digest = digest;
        pair.local_state = LocalState::Modified;
      }
    }
    ++update_files_;
    dao()->update_local_state(pair, child);
  }
  if (child.folderish)
    to_scan.push_back(folder_of(child));
}

// --- Events --------------------------------------------------------------------------------------

void LocalWatcher::handle_watchdog_event(const FsEvent &event) {
  // Sorts out one event, cheapest tests first: renames made by normalizing, the root itself, names
  // to ignore. Then the pair at the source path decides. Without one, handle_event_without_pair
  // looks at the item's id; with one, a move goes to handle_move_on_known_pair and the rest to
  // handle_watchdog_event_on_known_pair.
  set_label(QStringLiteral("Handle watchdog event"));
  struct Finish {
    ~Finish() { Action::finish_action(); }
  } finish;
  last_event_ = now_ms();
  if (event.src_path.isEmpty()) {
    qCDebug(lc).noquote() << QString("Skipping event without a source path: %1").arg(event.describe());
    return;
  }
  const bool is_move = event.type == FsEvent::Type::Moved;
  qCDebug(lc).noquote() << QString("Handling watchdog event [%1] on %2%3")
                               .arg(event.type_name(), event.src_path,
                                    is_move ? " to " + event.dest_path : QString());

  const QString src_normalized = normalize_event_filename(event.src_path, false);
  if (is_move) {
    const QFileInfo src(event.src_path);
    // Putting a name in its normal form, or cutting the spaces around it, is itself reported as a
    // move: "/r/ a.txt " to "/r/a.txt". To the database the two are one name, so there is nothing
    // to record.
    const QString stripped = QDir(src.path()).filePath(src.fileName().trimmed());
    if (event.dest_path == src_normalized || event.dest_path == stripped) {
      qCDebug(lc).noquote()
          << QString("Ignoring move from %1 to normalized %2").arg(event.src_path, event.dest_path);
      return;
    }
  }

  // The root has no parent to be compared in, so its loss or move is signalled instead of being
  // written as a change to a pair. Other events on it are passed over.
  if (QDir::cleanPath(event.src_path) == root_) {
    if (event.type == FsEvent::Type::Deleted) {
      qCWarning(lc).noquote() << "Root has been deleted";
      Q_EMIT rootDeleted();
    } else if (is_move) {
      qCWarning(lc).noquote() << QString("Root has been moved to %1").arg(event.dest_path);
      Q_EMIT rootMoved(normalize_event_filename(event.dest_path, false));
    }
    return;
  }

  const QString raw_rel = local_.get_path(src_normalized);
  if (raw_rel.isEmpty())
    return;
  // A name that is no valid UTF-8 reaches here with replacement characters: no path made from it
  // finds the item. The scan records it as unsynchronized, once.
  if (raw_rel.contains(QChar(QChar::ReplacementCharacter)) && !dao()->get_state_from_local(raw_rel)) {
    if (!rescan_needed_.exchange(true))
      qCWarning(lc).noquote() << QString("A name that is no valid UTF-8 appeared: %1").arg(event.describe());
    return;
  }
  // A move is let through whatever its source: an ignored name that becomes a real one is how many
  // editors save. Its destination is tested later.
  if (!is_move && local_.is_ignored(parent_ref(raw_rel), ref_name(raw_rel))) {
    qCDebug(lc).noquote() << QString("Ignoring action on banned file: %1").arg(event.describe());
    return;
  }
  if (LocalClientMixin::is_temp_file(event.src_path)) {
    qCDebug(lc).noquote() << QString("Ignoring temporary file: %1").arg(event.describe());
    return;
  }

  try {
    // The source of a deletion or a move is no longer there, so the name worked out above is used
    // again. The second normalizing call is for items expected to be on disk.
    const QString src_path = event.type == FsEvent::Type::Deleted || is_move
                                 ? src_normalized
                                 : normalize_event_filename(event.src_path);
    const QString rel_path = local_.get_path(src_path);
    const QString parent_rel = parent_ref(rel_path);
    std::optional<DocPair> pair = dao()->get_state_from_local(rel_path);
    if (!pair) {
      handle_event_without_pair(event, src_path, rel_path, parent_rel);
      return;
    }
    watcher_engine_->send_sync_status(*pair, src_path);
    // Such a pair is not compared. Its row goes when the item is deleted or renamed, because it
    // describes a path that no longer holds the item; a move to a generated temporary name leaves
    // it in place.
    if (pair->pair_state == PairState::Unsynchronized) {
      qCDebug(lc).noquote() << QString("Ignoring %1 as marked unsynchronized").arg(rel_path);
      if (event.type == FsEvent::Type::Deleted ||
          (is_move && !is_generated_tmp_file(QFileInfo(event.dest_path).fileName()).ignore)) {
        qCDebug(lc).noquote()
            << QString("Removing pair state for %1 event: %2").arg(event.type_name(), pair->to_text());
        dao()->remove_state(*pair);
      }
      return;
    }
    if (event.type == FsEvent::Type::Created && pair->pair_state == PairState::LocallyDeleted &&
        pair->local_state == LocalState::Deleted) {
      if (std::optional<FileInfo> info = local_.try_get_info(rel_path);
          info && replaced_by_other_kind(*pair, *info)) {
        // The deleted item comes back as one of the other kind: another document.
        handle_kind_change(*pair, *info);
        return;
      }
      qCInfo(lc).noquote() << "File has been deleted/created quickly, it must be a replace.";
      // The pending deletion is turned into an edit of the same document, which keeps it on the
      // server instead of deleting it and creating another. If the file has vanished again,
      // nothing is written and the deletion stands.
      pair->local_state = LocalState::Modified;
      pair->remote_state = RemoteState::Unknown;
      if (std::optional<FileInfo> info = local_.try_get_info(rel_path)) {
        if (!info->folderish)
          pair->local_digest = info->get_digest();
        dao()->update_local_state(*pair, *info);
      }
      return;
    }
    if (is_move)
      handle_move_on_known_pair(*pair, event, rel_path);
    else
      handle_watchdog_event_on_known_pair(*pair, event, rel_path);
  } catch (const ThreadInterrupt &) {
    throw;
  } catch (const DuplicationDisabledError &) {
    report_name_clash(event);
  } catch (const OSError &error) {
    // EEXIST is the system's way of reporting the same clash of names. For a Created event it is
    // passed over without a message to the user.
    if (error.error_code() == EEXIST) {
      if (event.type != FsEvent::Type::Created)
        report_name_clash(event);
      return;
    }
    qCWarning(lc).noquote() << QString("Watchdog OS exception: %1").arg(error.what());
  }
}

void LocalWatcher::keep_undecodable(const QString &folder, const FolderEntry &entry) {
  const QString rel = join_ref(folder, entry.name);
  std::optional<DocPair> pair = dao()->get_state_from_local(rel);
  // Recorded by an earlier scan already: stopping here keeps each following scan from logging and
  // writing it again.
  if (pair && pair->pair_state == PairState::Unsynchronized && pair->last_error == INVALID_LOCAL_NAME)
    return;
  qCWarning(lc).noquote() << QString("The name of %1 is no valid UTF-8: it is not synchronized").arg(rel);
  if (!pair) {
    dao()->insert_local_state(local_.entry_info(folder, entry), folder);
    pair = dao()->get_state_from_local(rel);
  }
  // The row is first inserted like any other local item, because there has to be one before it can
  // be marked as unsynchronized.
  if (pair)
    dao()->unsynchronize_state(*pair, INVALID_LOCAL_NAME, EngineDAO::UnsyncLocal::Ignore);
}

void LocalWatcher::report_name_clash(const FsEvent &event) {
  qCWarning(lc).noquote()
      << QString("Cannot synchronize both files with same name: %1").arg(event.describe());
  const QString src = normalize_event_filename(event.src_path, false);
  // The normalized source is tried before the destination, and one signal at most is sent: for a
  // name that is really taken on disk.
  if (QFileInfo::exists(src)) {
    Q_EMIT fileAlreadyExists(src, event.src_path);
    return;
  }
  if (!event.dest_path.isEmpty()) {
    const QString dest = normalize_event_filename(event.dest_path, false);
    if (QFileInfo::exists(dest))
      Q_EMIT fileAlreadyExists(dest, event.dest_path);
  }
}

// Judges an event at a path the database does not know. A deletion there means nothing. For a move
// the destination is examined, for a creation or an edit the item itself: if it carries the id of
// a known document, that document was moved or copied here; otherwise it is new. A folder that
// arrives is scanned, as its content may come without events.
void LocalWatcher::handle_event_without_pair(const FsEvent &event, const QString &src_path,
                                             const QString &rel_path, const QString &parent_rel) {
  Q_UNUSED(src_path)
  if (event.type == FsEvent::Type::Deleted) {
    qCDebug(lc).noquote() << QString("Unknown pair deleted: %1").arg(rel_path);
    return;
  }
  if (event.type == FsEvent::Type::Moved) {
    const QString dest_rel_raw = local_.get_path(normalize_event_filename(event.dest_path, false));
    if (dest_rel_raw.isEmpty())
      return; // moved out of the local root: it was never known here
    // Tested on the name as reported, so that an ignored item is left before the second
    // normalizing call is made for it.
    if (local_.is_ignored(parent_ref(dest_rel_raw), ref_name(dest_rel_raw)) ||
        is_generated_tmp_file(ref_name(dest_rel_raw)).ignore) {
      qCDebug(lc).noquote() << QString("Ignoring move on banned file: %1").arg(event.describe());
      return;
    }
    const QString dest_rel = local_.get_path(normalize_event_filename(event.dest_path));
    const std::optional<FileInfo> info = local_.try_get_info(dest_rel);
    if (!info)
      return;
    if (std::optional<DocPair> at_dest = dao()->get_state_from_local(dest_rel)) {
      // A temporary file taking the name of a synchronized one: the editor's save.
      handle_move_on_known_pair(*at_dest, event, rel_path);
      return;
    }
    if (!info->remote_ref.isEmpty()) {
      // Two quick moves, a to b and b to c: when the first event is handled the item is no longer
      // at b, so nothing is recorded. The second has a source no pair knows, but the id on c leads
      // to the pair still stored at a. As nothing is left at a, this is one move from a to c.
      if (std::optional<DocPair> moved = dao()->get_normal_state_from_remote(info->remote_ref);
          moved && !local_.exists(moved->local_path)) {
        qCInfo(lc).noquote() << QString("Pair re-moved detected for %1").arg(moved->to_text());
        handle_move_on_known_pair(*moved, event, moved->local_path);
        return;
      }
      // A copy of a synchronized item arriving under a new name.
      if (dao()->get_normal_state_from_remote(info->remote_ref))
        local_.remove_remote_id(dest_rel);
    }
    // Read again instead of using `info`, which may still hold the id just removed.
    insert_creation(local_.get_info(dest_rel), parent_ref(dest_rel));
    if (info->folderish)
      scan_pair(dest_rel);
    return;
  }
  if (event.type != FsEvent::Type::Created && event.type != FsEvent::Type::Modified) {
    qCDebug(lc).noquote() << QString("Unhandled case: %1 %2").arg(event.describe(), rel_path);
    return;
  }
  const std::optional<FileInfo> info = local_.try_get_info(rel_path);
  if (!info) {
    qCDebug(lc).noquote() << QString("Event on a disappeared file: %1").arg(event.describe());
    return;
  }
  if (!info->remote_ref.isEmpty()) {
    std::optional<DocPair> from = dao()->get_normal_state_from_remote(info->remote_ref);
    bool moved = false;
    if (from) {
      // A pair with a processor is being changed by it, and a pair already at this path is
      // recorded; in both cases a creation would be a duplicate.
      if (from->processor || from->local_path == rel_path) {
        qCInfo(lc).noquote()
            << QString("Ignore creation or modification as the coming pair is being processed: %1")
                   .arg(rel_path);
        return;
      }
      // The old path is empty, so this is a move that arrived as a creation or an edit.
      if (!local_.exists(from->local_path)) {
        moved = true;
        const std::optional<DocPair> dest_folder = dao()->get_state_from_local(parent_rel);
        const std::optional<DocPair> src_folder = dao()->get_state_from_local(from->local_parent_path);
        // The server would refuse the item in this folder. The pair is taken out of
        // synchronization and the user told, and the item stays where the user put it.
        if (dest_folder && dest_folder->remote_can_create_child == false) {
          qCInfo(lc).noquote() << QString("Moving to a read-only folder: %1 -> %2")
                                      .arg(from->local_path, dest_folder->local_path);
          dao()->unsynchronize_state(*from, QStringLiteral("READONLY"));
          Q_EMIT newReadonly(from->local_name, dest_folder->remote_name);
          return;
        }
        // Nothing may be changed in the folder the item came from, so it cannot be moved away on
        // the server. It becomes a new document at its new place: the id is removed, and the row
        // is reused with the state of a creation.
        if (src_folder && src_folder->remote_can_create_child == false) {
          Q_EMIT newReadonly(from->local_name, dest_folder ? dest_folder->remote_name : QString());
          qCInfo(lc).noquote()
              << QString("Converting the move to a create for %1 -> %2").arg(from->local_path, rel_path);
          from->local_state = LocalState::Created;
          from->remote_state = RemoteState::Unknown;
          local_.remove_remote_id(rel_path);
        } else {
          qCInfo(lc).noquote() << QString("Move from %1 to %2").arg(from->local_path, rel_path);
          from->local_state = LocalState::Moved;
        }
        // Read after the id may have been removed, so that the stored row matches what is on disk.
        const FileInfo now = local_.get_info(rel_path);
        dao()->update_local_state(*from, now);
        if (now.folderish)
          dao()->replace_local_paths(from->local_path, rel_path);
        return;
      }
      const qint64 src_key = get_creation_time(local_.abspath(from->local_path));
      const qint64 new_key = get_creation_time(info->filepath);
      // Both paths hold an item with this id. If the one at the old path is the younger, the
      // original was moved here and a copy put back: with 300 there and 100 here, the pair follows
      // to the new path and the copy becomes a creation. Otherwise the new item is the copy and
      // loses its id below.
      if (event.type == FsEvent::Type::Created && src_key > new_key) {
        qCInfo(lc).noquote()
            << QString("Found moved file %1 (times: from=%2, to=%3)").arg(rel_path).arg(src_key).arg(new_key);
        // Kept before the update, as the copy at the old path is handled after the pair has moved
        // on.
        const QString old_path = from->local_path;
        from->local_state = LocalState::Moved;
        dao()->update_local_state(*from, *info);
        local_.remove_remote_id(old_path);
        insert_creation(local_.get_info(old_path), parent_ref(old_path));
        return;
      }
      if (!moved) {
        qCInfo(lc).noquote() << QString("Copy paste from %1 to %2").arg(from->local_path, rel_path);
        local_.remove_remote_id(rel_path);
      }
    }
  }
  const FileInfo fresh = local_.get_info(rel_path);
  insert_creation(fresh, parent_rel);
  if (fresh.folderish)
    scan_pair(rel_path);
}

// Records that a pair's item has a new path. In order: a destination outside the root is a
// deletion, a destination that already has a pair is usually a save through a temporary file, and
// what remains is a rename or a move, which may also undo an earlier one.
void LocalWatcher::handle_move_on_known_pair(DocPair pair, const FsEvent &event, const QString &rel_path) {
  Q_UNUSED(rel_path)
  const QString dest_name = QFileInfo(event.dest_path).fileName();
  if (is_generated_tmp_file(dest_name).ignore) {
    qCDebug(lc).noquote() << QString("Ignoring file: %1").arg(event.dest_path);
    return;
  }
  const QString dest_abs = normalize_event_filename(event.dest_path);
  const QString dest_rel = local_.get_path(dest_abs);
  if (dest_rel.isEmpty()) {
    // Moved out of the local root: a deletion for the synchronization.
    handle_watchdog_event_on_known_pair(
        pair, FsEvent{FsEvent::Type::Deleted, event.src_path, {}, event.is_folder}, pair.local_path);
    return;
  }
  const std::optional<FileInfo> info = local_.try_get_info(dest_rel);
  if (!info)
    return;
  // A file that carries another document's id is not caught by this test: it is that document
  // moving onto the path, and it goes on as a move below.
  if (std::optional<DocPair> at_dest = dao()->get_state_from_local(dest_rel);
      at_dest &&
      (at_dest->id == pair.id || info->remote_ref.isEmpty() || info->remote_ref == at_dest->remote_ref)) {
    // An editor saved through a temporary file moved over the synchronized one.
    if (!pair.folderish && at_dest->local_digest == info->get_digest()) {
      qCDebug(lc).noquote() << QString("Dropping watchdog event [%1] as digest has not changed for %2")
                                   .arg(event.type_name(), dest_rel);
      // The moved item's own pair, if it had one, goes: its item now belongs to the pair at the
      // destination.
      if (pair.id != at_dest->id)
        dao()->remove_state(pair);
    } else {
      if (!info->folderish)
        at_dest->local_digest = info->get_digest();
      at_dest->local_state = LocalState::Modified;
      qCDebug(lc).noquote() << QString("Substitution file: remove pair(%1) mark(%2) as modified")
                                   .arg(pair.to_text(), at_dest->to_text());
      dao()->update_local_state(*at_dest, *info);
      if (pair.id != at_dest->id)
        dao()->remove_state(pair);
    }
    // The file that took the place came without the document's id. It is put back so that later
    // moves and scans still recognize the document.
    if (info->remote_ref != at_dest->remote_ref && !at_dest->remote_ref.isEmpty())
      local_.set_remote_id(dest_rel, at_dest->remote_ref);
    return;
  }
  // The document's old content is being set aside under this name. Following it would rename the
  // document on the server to a temporary name.
  if (textedit_tmp_pattern().match(info->name).hasMatch()) {
    qCDebug(lc).noquote()
        << QString("Ignoring move to TextEdit tmp file %1 for %2").arg(info->name, pair.to_text());
    return;
  }
  const QString old_path = pair.local_path;
  const QString dest_parent = parent_ref(dest_rel);
  QString dest_folder_ref;
  if (std::optional<DocPair> parent_pair = dao()->get_state_from_local(dest_parent))
    dest_folder_ref = parent_pair->remote_ref;
  // The server's name and folder match the destination, so a rename was undone: "a" renamed to "b"
  // and back leaves the server nothing to do. The branch after this one covers an item brought
  // back while its move was still waiting. A parent reference must be known in both, because an
  // unknown destination folder gives an empty one, and two empty ones would look like a match.
  if (pair.remote_name == info->name && !pair.remote_parent_ref.isEmpty() &&
      pair.remote_parent_ref == dest_folder_ref && dest_parent == parent_ref(pair.local_path) &&
      pair.local_name != info->name) {
    qCInfo(lc).noquote() << QString("The pair was moved but it has been canceled manually, setting state to "
                                    "synchronized: %1")
                                .arg(pair.to_text());
    pair.local_state = LocalState::Synchronized;
  } else if (pair.remote_name == info->name && pair.remote_parent_ref == dest_folder_ref &&
             !pair.remote_parent_ref.isEmpty() && pair.local_state == LocalState::Moved) {
    qCInfo(lc).noquote() << QString("The pair was moved but it has been canceled manually, setting state to "
                                    "synchronized: %1")
                                .arg(pair.to_text());
    pair.local_state = LocalState::Synchronized;
  } else {
    qCInfo(lc).noquote() << QString("Detect move for %1 (%2)").arg(info->name, pair.to_text());
    // An item the server does not have yet stays a creation; it is simply created under its new
    // name.
    if (pair.local_state != LocalState::Created)
      pair.local_state = LocalState::Moved;
  }
  remove_void_transfers(pair);
  // The event source reports only the folder itself: its descendants follow here, in one update,
  // committed with the folder's so that no reader sees the folder moved without its content.
  BaseDAO::WriteGroup group(*dao());
  dao()->update_local_state(pair, *info);
  if (pair.folderish && old_path != dest_rel)
    dao()->replace_local_paths(old_path, dest_rel);
  group.commit();
}

// Takes hold of the pair before changing it, so that no processor works on it at the same time,
// and goes on with the row as acquired, not with the caller's copy.
void LocalWatcher::handle_watchdog_event_on_known_pair(DocPair pair, const FsEvent &event,
                                                       const QString &rel_path) {
  const std::optional<quint64> tid = thread_id();
  DocPair acquired;
  try {
    acquired = dao()->acquire_state(tid ? std::optional<qint64>(qint64(*tid)) : std::nullopt, pair.id);
  } catch (const sqlite::DatabaseError &) {
    qCDebug(lc).noquote() << QString("Don't update as cannot acquire %1").arg(pair.to_text());
    // Kept for when the pair is free: its processor may have read the file before this change.
    held_events_.insert(pair.id, event);
    held_event_count_ = int(held_events_.size());
    return;
  }
  // Released by its id: a release by thread would visit every pair of the database.
  struct Release {
    EngineDAO *dao;
    qint64 thread_id;
    qint64 row_id;
    ~Release() {
      // The destructor may run while an exception is under way, and a second one leaving it would
      // end the program, so a failed release is logged here.
      try {
        dao->release_pair(thread_id, row_id);
      } catch (const sqlite::DatabaseError &error) {
        qCWarning(lc).noquote()
            << QString("Cannot release processor %1: %2").arg(thread_id).arg(error.message());
      }
    }
  } release{dao(), qint64(*tid), acquired.id};
  if (event.type == FsEvent::Type::Deleted)
    handle_delete_on_known_pair(acquired);
  else
    handle_acquired_pair(acquired, event, rel_path);
}

// Handles a creation or an edit of a pair this thread holds. An item that is gone again is left to
// its own deletion event. The steps narrow the case down: another kind of item, content that is
// already known, a folder, a file that is unchanged or still being written, and in the end a real
// edit.
void LocalWatcher::handle_acquired_pair(DocPair pair, const FsEvent &event, const QString &rel_path) {
  const std::optional<FileInfo> info = local_.try_get_info(rel_path);
  if (!info)
    return;
  if (replaced_by_other_kind(pair, *info)) {
    handle_kind_change(pair, *info);
    return;
  }
  if (event.type == FsEvent::Type::Created && !info->folderish && info->remote_ref.isEmpty() &&
      pair.local_digest == info->get_digest()) {
    qCDebug(lc).noquote() << QString(
                                 "Created event on a file without id and the same digest (moved and copied "
                                 "back): %1")
                                 .arg(rel_path);
    return;
  }
  // For a folder just the time is recorded, so that scans find it unchanged; changes inside it
  // come as events on its children.
  if (info->folderish) {
    dao()->update_local_modification_time(pair, *info);
    return;
  }
  // A large file is not read here, to keep the events behind it moving. For the others an equal
  // digest means the file was merely touched: its id is restored if it got lost, and the new time
  // is stored.
  if (!is_large_file(info->size) && pair.pair_state == PairState::Synchronized) {
    const QString digest = info->get_digest();
    if (pair.local_digest == digest) {
      qCDebug(lc).noquote() << QString("Digest has not changed for %1 (watchdog event [%2]), only update "
                                       "last_local_updated")
                                   .arg(rel_path, event.type_name());
      if (info->remote_ref.isEmpty() && !pair.remote_ref.isEmpty())
        local_.set_remote_id(rel_path, pair.remote_ref);
      dao()->update_local_modification_time(pair, *info);
      return;
    }
    pair.local_digest = digest;
    pair.local_state = LocalState::Modified;
  }
  if (event.type == FsEvent::Type::Modified) {
    // A file being copied in grows between events: a row stored at 2 MB and a file now at 6 MB say
    // the copy still runs. For a synchronized or resolved pair a new size is an ordinary edit.
    const bool still_written = (info->size != pair.size && pair.pair_state != PairState::Synchronized &&
                                pair.pair_state != PairState::LocallyResolved) ||
                               pair.local_digest == UNACCESSIBLE_HASH;
    if (still_written) {
      qCDebug(lc).noquote() << (pair.local_digest == UNACCESSIBLE_HASH
                                    ? "Unaccessible hash (copy must still be running)"
                                    : "Size has changed (copy must still be running)");
      if (info->remote_ref.isEmpty() && !pair.remote_ref.isEmpty()) {
        try {
          // The program writing the file may keep the attribute from being set. That is logged and
          // the event still handled.
          local_.set_remote_id(rel_path, pair.remote_ref);
        } catch (const OSError &error) {
          qCWarning(lc).noquote()
              << QString("Cannot set the remote ID on %1: %2").arg(rel_path, error.what());
        }
      }
      remove_void_transfers(pair);
      // A local creation or edit waiting to be sent is recorded, its content left unread: the
      // processor sends the file once it is left alone. Other states keep their own course (a
      // move, a download, a conflict).
      if (pair.pair_state == PairState::LocallyCreated || pair.pair_state == PairState::LocallyModified) {
        pair.local_digest = UNACCESSIBLE_HASH;
        dao()->update_local_state(pair, *info);
      }
      return;
    }
    if (!pair.remote_ref.isEmpty() && pair.remote_ref != info->remote_ref) {
      // The item's id is not the pair's. It is overwritten unless it belongs to a document that
      // still exists at its own path, in which case it is left alone. An item without an id gets
      // the pair's.
      std::optional<DocPair> owner;
      if (!info->remote_ref.isEmpty())
        owner = dao()->get_normal_state_from_remote(info->remote_ref);
      if (!owner || !local_.exists(owner->local_path))
        local_.set_remote_id(rel_path, pair.remote_ref);
    }
  }
  // Reached by files not compared above, such as large ones. An edit already noted needs no new
  // digest, as that test comes first, and a creation stays one because the server has no earlier
  // content to modify.
  if (pair.local_state != LocalState::Modified && !info->folderish &&
      pair.local_digest != info->get_digest() && pair.local_state != LocalState::Created) {
    pair.local_digest = info->get_digest();
    pair.local_state = LocalState::Modified;
  }
  remove_void_transfers(pair);
  dao()->update_local_state(pair, *info);
}

void LocalWatcher::handle_delete_on_known_pair(DocPair pair) {
  // The disk is asked rather than the event, which may have waited in the queue while the item
  // came back. An item with another document's id does not count as a return, and this pair is
  // deleted.
  if (std::optional<FileInfo> info = local_.try_get_info(pair.local_path)) {
    if (replaced_by_other_kind(pair, *info)) {
      handle_kind_change(pair, *info);
      return;
    }
    if (info->remote_ref.isEmpty() || info->remote_ref == pair.remote_ref)
      return; // the item is back
  }
  handle_deletion(pair);
}

void LocalWatcher::handle_deletion(const DocPair &pair) {
  remove_void_transfers(pair);
  // A parent folder replaced by a file is gone as well: its own deletion covers its content.
  const QString parent = parent_ref(pair.local_path);
  const std::optional<FileInfo> parent_info = local_.try_get_info(parent);
  if (!parent_info || !parent_info->folderish) {
    qCDebug(lc).noquote() << QString("Deleted event on inexistent file: %1").arg(pair.local_path);
    return;
  }
  qCInfo(lc).noquote() << QString("Deleting file: %1").arg(pair.local_path);
  // With the prompt switched on nothing is deleted here: the signal hands the path on, and the
  // pair stays as it is.
  if (watcher_engine_->show_deletion_prompt())
    Q_EMIT docDeleted(pair.local_path);
  else
    watcher_engine_->delete_pair(pair);
}

void LocalWatcher::handle_kind_change(const DocPair &pair, const FileInfo &info) {
  // The deletion is applied as configured, without a prompt: the answer to a prompt names a
  // path, which the new item holds from now on, and the old item cannot come back beside it.
  qCInfo(lc).noquote() << QString("The %1 %2 was replaced by a %3: deleted, and the %3 created")
                              .arg(kind(pair.folderish), pair.local_path, kind(info.folderish));
  remove_void_transfers(pair);
  // A pair in this state has its deletion under way already, as when the new item appears after
  // the old one's deletion was handled; it is not asked for twice.
  if (pair.local_state != LocalState::Deleted)
    watcher_engine_->delete_pair(pair);
  // The id comes off before the insert, so that the new item is not tied to the document just
  // deleted.
  const FileInfo fresh = without_identity_of(pair, info);
  insert_creation(fresh, parent_ref(fresh.path));
  if (fresh.folderish)
    scan_pair(fresh.path);
}

// Returns the item without the pair's own id, on disk as well as in the result, which is read
// again after the removal. An item without an id, or with another document's, is returned as it
// is.
FileInfo LocalWatcher::without_identity_of(const DocPair &pair, const FileInfo &info) {
  if (info.remote_ref.isEmpty() || info.remote_ref != pair.remote_ref)
    return info;
  local_.remove_remote_id(info.path);
  return local_.get_info(info.path);
}

} // namespace ovtessal
