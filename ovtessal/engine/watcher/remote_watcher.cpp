/*
 * Polls the server and turns what it reports into changes of remote state on the stored pairs.
 * After start, the loop in _execute() calls handle_changes(), which runs the first full scan,
 * resumes an interrupted one, scans the paths asked for, or applies a change summary. Scans go
 * through scan_dispatch() to a scrolled walk or a folder-by-folder one, and both hand unknown
 * items to find_remote_child_match_or_create(). Page writes share one transaction, a memo of
 * parents and local listings, and a list of processors to stop after the commit. The server
 * position is stored after the work it covers, so an interruption makes the next poll ask for the
 * same changes again.
 */
#include "ovtessal/engine/watcher/remote_watcher.h"

#include "ovtessal/client/local/local_client_mixin.h"
#include "ovtessal/client/remote_client.h"
#include "ovtessal/core/constants.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/options.h"
#include "ovtessal/core/utils_paths.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/dao/sqlite.h"
#include "ovtessal/engine/queue_manager_interface.h"
#include "ovtessal/engine/watcher/watcher_engine.h"

#include "orvane/errors.h"
#include "orvane/http.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>

#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.engine.watcher.remote_watcher")

const QString DELETED_EVENT = QStringLiteral("deleted");
const QString DOCUMENT_LOCKED = QStringLiteral("documentLocked");
const QString DOCUMENT_MOVED = QStringLiteral("documentMoved");
const QString DOCUMENT_UNLOCKED = QStringLiteral("documentUnlocked");
const QString ROOT_REGISTERED = QStringLiteral("rootRegistered");
const QString SECURITY_UPDATED = QStringLiteral("securityUpdated");
const QString COLLECTION_FACTORY = QStringLiteral("collectionSyncRootFolderItemFactory");
const QString WORKSPACE_FACTORY = QStringLiteral("defaultSyncRootFolderItemFactory");
const QString NOT_IN_BINARY_STORE = QStringLiteral("notInBinaryStore");
// Pairs whose server name cannot be a local name.
const QString INVALID_NAME = QStringLiteral("INVALID_NAME");
constexpr int MAX_LOCAL_NAME_BYTES = 255;

// Seconds since the first call, from a clock that changes of the system time do not move. A
// next_check_ of 0 is therefore reached at once, which is how a poll is made due without waiting.
qint64 monotonic_seconds() {
  static QElapsedTimer clock = [] {
    QElapsedTimer timer;
    timer.start();
    return timer;
  }();
  return clock.elapsed() / 1000;
}

// The part of a server id before its first '#': "f#default#12" gives "f", and an id without '#'
// comes back whole. update_remote_states() compares these prefixes to tell collection members from
// other items.
QString factory_of(const QString &uid) {
  return uid.section('#', 0, 0);
}

QString pair_label(const DocPair &pair) {
  return pair.local_path.isEmpty() ? pair.remote_name : pair.local_path;
}

class Labelled : public Action {
public:
  explicit Labelled(const QString &type) : Action(type) {}
};

// Ends the action when the scope is left, so early returns and exceptions end it too.
struct ActionScope {
  explicit ActionScope(const QString &label) { Action::create<Labelled>(label); }
  ~ActionScope() { Action::finish_action(); }
};

// Parents before children, children of one parent together, names in plain order.
void sort_descendants(QList<RemoteFileInfo> &items) {
  // A child's path is its parent's path plus a slash and an id, so it is longer: "/r/a" (4) comes
  // before "/r/a/b" (6). Ordering by length is enough to have a parent's pair written before its
  // children look for it, without counting path levels.
  std::sort(items.begin(), items.end(), [](const RemoteFileInfo &a, const RemoteFileInfo &b) {
    // Compared in place: copying the texts for each comparison costs more than comparing them.
    using Key = std::tuple<int, const QString &, const QString &>;
    return Key(a.path.size(), a.parent_uid, a.name) < Key(b.path.size(), b.parent_uid, b.name);
  });
}

// A slash would place the item in another folder, and a NUL character would cut the path short in
// system calls. "." and ".." name existing folders, so they cannot be an item of their own.
bool is_single_name(const QString &name) {
  return !name.isEmpty() && name != "." && name != ".." && !name.contains(QChar(0)) && !name.contains('/');
}

// The local name of a server item: its safe form, or, when even that is no single name of its
// own folder ("..", "."), a name built from the item's id; the pair is then left unsynchronized.
QString local_name_of(const RemoteFileInfo &info) {
  // With the id "f#default#12" the fallback gives "invalid-name-12" before it goes through
  // safe_filename(). The name just fills the pair's local path, since is_safe_name() refuses the
  // same item and update_known(), insert_new() or the summary then leaves the pair unsynchronized.
  const QString safe = utils::safe_filename(info.name);
  if (is_single_name(safe))
    return safe;
  return utils::safe_filename("invalid-name-" + info.uid.section('#', -1));
}

// The root pair has an empty local path, so its children get no leading slash: "doc.txt" at the
// root, "A/doc.txt" in folder "A".
QString local_child_path(const DocPair &parent, const RemoteFileInfo &info) {
  const QString safe = local_name_of(info);
  return parent.local_path.isEmpty() ? safe : parent.local_path + "/" + safe;
}

// The remote path that children of this pair store as their parent path: "/r" and the id "x" give
// "/r/x". Path lookups and the scanned-path marks compare such texts, so new pairs must be
// recorded with the same form.
QString remote_path_below(const DocPair &parent) {
  return parent.remote_parent_path + "/" + parent.remote_ref;
}

// The pages of one scroll, fetched on a helper thread while the scan writes the pages before
// them: each answer's scroll id asks for the next page, so the helper chains the requests itself
// and keeps up to PAGES_AHEAD pages ready. The server and the reading of its answers then go on
// while a page is written and while a transaction commits. Pages come out in the server's order,
// and a failed request comes out in its place, after the pages before it. The helper's requests
// stop with the watcher (its abort check) and when the scan no longer wants pages. Pages done
// with go back to the helper, which frees them beside the writes.
class ScrollPages {
public:
  static constexpr size_t PAGES_AHEAD = 4;
  using Fetch = std::function<Remote::Descendants(const QString &scroll_id)>;

  // The thread starts inside this initializer list and uses the other members at once. The fetch
  // function and the abort check run on that thread, so whatever they capture must outlive this
  // object and bear use beside the scan.
  ScrollPages(Fetch fetch, std::function<void()> abort_check)
      : helper_([this, fetch = std::move(fetch), check = std::move(abort_check)] { run(fetch, check); }) {}
  // The flag is set under the mutex so that the helper cannot test it, find it false and then
  // sleep through the notification. A request under way is broken off by the abort check in run(),
  // which keeps the join from waiting for a full answer.
  ~ScrollPages() {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    helper_.join();
  }
  ScrollPages(const ScrollPages &) = delete;
  ScrollPages &operator=(const ScrollPages &) = delete;

  // Whether the next page (or the failure in its place) is there, waiting at most `wait` for it.
  bool wait_for(std::chrono::milliseconds wait) {
    // A failure counts as an arrival, so after a true result take() returns or throws without
    // blocking. False means that the time ran out, and nothing has been taken from the queue.
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, wait, [this] { return !ready_.empty() || failure_; });
  }

  // The next page, once it is there; the last one is empty. A failed request is raised here.
  Remote::Descendants take() {
    // Ready pages go first, and the failure is raised once they are used up. The caller has to
    // stop at the empty page or at the exception: after the empty page the helper has ended, and
    // another take() would wait without end.
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [this] { return !ready_.empty() || failure_; });
    if (ready_.empty())
      std::rethrow_exception(failure_);
    Remote::Descendants page = std::move(ready_.front());
    ready_.pop_front();
    guard.unlock();
    // The helper may be asleep with PAGES_AHEAD pages ready; taking one makes room, and this wakes
    // it to ask for the next.
    changed_.notify_all();
    return page;
  }

  // A page done with: the helper frees it, or the caller once the helper has nothing left to do.
  void give_back(Remote::Descendants page) {
    {
      std::lock_guard guard(mutex_);
      if (finished_)
        return; // freed here, outside the lock
      spent_.push_back(std::move(page));
    }
    changed_.notify_all();
  }

private:
  // The helper's loop: wait for room or for pages to free, free them, fetch one page, publish it.
  // It ends after an empty page, after a failed request or when the scan stops. The scroll id
  // stays local to this thread, as requests follow one another and each needs the answer before
  // it.
  void run(const Fetch &fetch, const std::function<void()> &check) {
    // The scan that stopped wanting pages breaks off the request under way.
    const orvane::ScopedAbortCheck abort_with_scan([this, &check] {
      // Read here without the mutex, in the middle of a request, which is why the flag is atomic
      // although the waits test it under the lock.
      if (stopping_.load())
        throw ThreadInterrupt();
      check();
    });
    QString scroll_id;
    for (;;) {
      std::vector<Remote::Descendants> spent;
      bool room = false;
      {
        std::unique_lock guard(mutex_);
        // Spent pages also end the wait, so memory is given back even while the queue is full. In
        // that case there is no room, and the loop returns to this wait after freeing them.
        changed_.wait(guard, [this] { return stopping_ || ready_.size() < PAGES_AHEAD || !spent_.empty(); });
        if (stopping_)
          return;
        // The pages are swapped out under the lock and destroyed after it is released. Freeing
        // thousands of items while holding the mutex would hold up take() and give_back() on the
        // scan's thread.
        spent.swap(spent_);
        room = ready_.size() < PAGES_AHEAD;
      }
      spent.clear();
      if (!room)
        continue;
      Remote::Descendants page;
      std::exception_ptr failure;
      try {
        page = fetch(scroll_id);
      } catch (...) {
        // Raised again by take(), after the pages before it; dropped only when the scan stopped.
        failure = std::current_exception();
      }
      // An empty page is the server's sign that the scroll is over. It is still queued, because
      // the scan ends its own loop on it.
      const bool last = failure || page.descendants.isEmpty();
      // Copied before the page is moved into the queue below; afterwards the page belongs to the
      // scan.
      scroll_id = page.scroll_id;
      {
        // The page or the failure and the finished flag change under one lock. Once give_back()
        // sees finished_, it leaves the freeing to its caller, since no later turn of this loop
        // would empty spent_.
        std::lock_guard guard(mutex_);
        if (failure)
          failure_ = failure;
        else
          ready_.push_back(std::move(page));
        finished_ = last;
      }
      changed_.notify_all();
      if (last)
        return;
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Remote::Descendants> ready_;
  std::vector<Remote::Descendants> spent_;
  std::exception_ptr failure_;
  bool finished_ = false;
  std::atomic<bool> stopping_{false};
  std::thread helper_; // last: it starts once the rest is made
};

} // namespace

// The position of the last run is read back from the database, so the first summary after a
// restart covers what happened in between. An empty date of the last full scan makes
// handle_changes() start with a full scan.
RemoteWatcher::RemoteWatcher(WatcherEngine *engine, EngineDAO *dao, int delay_seconds)
    : EngineWorker(engine, dao, QStringLiteral("RemoteWatcher")), watcher_engine_(engine),
      delay_(delay_seconds) {
  last_sync_date_ = dao->get_int(QStringLiteral("remote_last_sync_date"));
  last_event_log_id_ = dao->get_int(QStringLiteral("remote_last_event_log_id"));
  last_root_definitions_ =
      dao->get_config(QStringLiteral("remote_last_root_definitions"), QString()).toString();
  last_remote_full_scan_ = dao->get_config(QStringLiteral("remote_last_full_scan"), QString()).toString();
}

// The thread works on this class's members, so it is ended here, before they are destroyed.
RemoteWatcher::~RemoteWatcher() {
  end_thread();
}

// The client is looked up at each call instead of being kept, so a change of client in the engine
// is followed. Without one the call throws, and callers need no null check.
Remote &RemoteWatcher::remote() const {
  Remote *client = watcher_engine_->remote();
  if (!client)
    throw TessalError("The account has no server client");
  return *client;
}

QVariantMap RemoteWatcher::get_metrics() {
  QVariantMap metrics = EngineWorker::get_metrics();
  metrics.insert("last_remote_sync_date", last_sync_date_.load());
  metrics.insert("last_event_log_id", last_event_log_id_.load());
  metrics.insert("last_root_definitions", last_root_definitions_);
  metrics.insert("last_remote_full_scan", last_remote_full_scan_);
  metrics.insert("next_polling", next_check_.load());
  return metrics;
}

// The single-name test reads the server's own text, so "a/b" is refused whatever its safe form
// looks like. The length is counted in encoded bytes, not characters: where a letter takes two
// bytes, 127 of them make 254 and pass, while 128 make 256 and are refused.
bool RemoteWatcher::is_safe_name(const QString &name) {
  // A name longer than a local name may be (255 bytes on every file system in use) could never
  // come down: it is refused with the error shown instead of being tried for ever.
  return is_single_name(name) && QFile::encodeName(utils::safe_filename(name)).size() <= MAX_LOCAL_NAME_BYTES;
}

// Folders pass whatever their name is. The ignore rules are asked with an empty parent path, so
// the decision rests on the file's name.
bool RemoteWatcher::filtered(const RemoteFileInfo &info) const {
  return !info.folderish && watcher_engine_->local().is_ignored(QString(), info.name);
}

// The path goes to the database, where handle_changes() finds it before it asks for a change
// summary; it survives a restart. This does not wake the pause as poll_now() does, but that wait
// ends by itself after at most 500 ms.
void RemoteWatcher::scan_pair(const QString &remote_path) {
  dao()->add_path_to_scan(remote_path);
  next_check_ = 0;
}

// The flag matters when a poll is already running: _execute() then sets the next check to 0
// instead of adding the delay, and skips the pause, so another poll follows directly. Setting
// next_check_ alone would be overwritten at the end of the running poll.
void RemoteWatcher::poll_now() {
  QMutexLocker locker(&pause_mutex_);
  next_check_ = 0;
  poll_asked_ = true;
  pause_.wakeAll();
}

// Ends the current wait without making a poll due, so the loop comes back to _interact() sooner.
// The flag keeps the request when it arrives while the thread is not waiting.
void RemoteWatcher::cut_pause() {
  QMutexLocker locker(&pause_mutex_);
  pause_cut_ = true;
  pause_.wakeAll();
}

// The first pass lasts until a poll returns true, so a start without network or with a failed scan
// keeps trying as a first pass. The interruption is announced and then raised again for the
// worker's own handling.
void RemoteWatcher::_execute() {
  bool first_pass = true;
  try {
    for (;;) {
      if (monotonic_seconds() >= next_check_.load()) {
        if (handle_changes(first_pass))
          first_pass = false;
        // The server configuration may change the delay after the watcher was made.
        const qint64 next =
            monotonic_seconds() + (delay_ >= 0 ? delay_ : Options::get_int(QStringLiteral("delay")));
        QMutexLocker locker(&pause_mutex_);
        next_check_ = poll_asked_ ? 0 : next;
      }
      // Called with pause_mutex_ free, so that poll_now() and cut_pause() on other threads are not
      // held up by it.
      _interact();
      QMutexLocker locker(&pause_mutex_);
      // Both flags are tested under the mutex that their setters hold, so a request made just
      // before the wait is seen here instead of being lost.
      if (!poll_asked_ && !pause_cut_)
        pause_.wait(&pause_mutex_, 500);
      poll_asked_ = false;
      pause_cut_ = false;
    }
  } catch (const ThreadInterrupt &) {
    Q_EMIT remoteWatcherStopped();
    throw;
  }
}

// --- One poll ------------------------------------------------------------------------------------

bool RemoteWatcher::handle_changes(bool first_pass) {
  // Does the most urgent work first: reachability, the first full scan, an interrupted scan, the
  // paths asked for, then the change summary. True means that the pass was completed, which ends
  // the first pass in _execute(). False, also returned after a handled error, leaves the state as
  // it was for the next poll.
  qCDebug(lc).noquote() << QString("Handle remote changes, first_pass=%1").arg(first_pass);
  // With synchronization off the server is not asked at all. The first pass still announces
  // initiate(), so whatever waits for the watcher to be ready can go on.
  if (!Feature::synchronization.load()) {
    if (first_pass) {
      Q_EMIT initiate();
      return true;
    }
    Q_EMIT updated();
    return false;
  }
  try {
    // While offline a poll costs one reachability check. The flag is lifted before the work below,
    // so the same poll that finds the server back also catches up with it.
    if (watcher_engine_->is_offline()) {
      if (!remote().client().is_reachable())
        return false;
      watcher_engine_->set_offline(false);
    }
    if (last_remote_full_scan_.isEmpty()) {
      scan_remote();
      if (first_pass)
        Q_EMIT initiate();
      watcher_engine_->set_watcher_error(QString());
      return true;
    }
    // This key names the path of a scan that was begun and not finished. It is still set after an
    // interruption or a restart, and the scan then goes on, skipping the folders already marked as
    // scanned.
    const QString pending = dao()->get_config(QStringLiteral("remote_need_full_scan"), QString()).toString();
    if (!pending.isEmpty()) {
      partial_scan(pending);
      return false;
    }
    // The list is read again after each scan, because partial_scan() removes the path it handled
    // and others may have been added meanwhile. The path is written as pending before its scan, so
    // that stopping in the middle leaves the mark tested above.
    for (QStringList paths = dao()->get_paths_to_scan(); !paths.isEmpty();
         paths = dao()->get_paths_to_scan()) {
      dao()->update_config(QStringLiteral("remote_need_full_scan"), paths.first());
      partial_scan(paths.first());
    }
    update_remote_states();
    if (first_pass)
      Q_EMIT initiate();
    else
      Q_EMIT updated();
    watcher_engine_->set_watcher_error(QString());
    return true;
  } catch (const ThreadInterrupt &) {
    throw;
  } catch (const orvane::BadQuery &error) {
    // Not a reason to stop watching: the next poll tries again, and the engine shows the error.
    qCCritical(lc).noquote() << QString("Oops! Bad query parameter: %1").arg(error.what());
    watcher_engine_->set_watcher_error(QString::fromUtf8(error.what()));
  } catch (const ScrollDescendantsError &error) {
    // The scroll failed part way. What was committed stays and the position is not moved, so the
    // next poll tries again without showing an error.
    qCWarning(lc).noquote() << error.what();
  } catch (const orvane::Unauthorized &) {
    watcher_engine_->set_invalid_credentials(true);
    watcher_engine_->go_offline(QStringLiteral("the server refused the credentials"));
  } catch (const orvane::ConnectionError &error) {
    qCWarning(lc).noquote() << QString("Network error: %1").arg(error.what());
    // Each poll then only asks whether the server answers again.
    watcher_engine_->go_offline(
        QString("the server does not answer (%1)").arg(QString::fromUtf8(error.what()).section(": ", 0, 0)));
  } catch (const OSError &error) {
    qCWarning(lc).noquote() << QString("Network error: %1").arg(error.what());
  } catch (const orvane::HTTPError &error) {
    // 502, 503 and 504 mean that the server behind the gateway is not available, so the engine
    // goes offline and polls shrink to the reachability check. Another status is logged and the
    // next poll tries in full.
    if (error.status == 504)
      qCWarning(lc).noquote() << QString("Gateaway timeout: %1").arg(error.what());
    else
      qCWarning(lc).noquote()
          << QString("HTTP error %1 while trying to handle remote changes").arg(error.status);
    if (error.status == 502 || error.status == 503 || error.status == 504)
      watcher_engine_->go_offline(QString("the server is unavailable (HTTP %1)").arg(error.status));
  } catch (const sqlite::DatabaseError &error) {
    // Nothing of the summary is kept as done: the next poll after the resumption asks again.
    qCCritical(lc).noquote() << QString("Database error: %1").arg(error.what());
    if (error.is_no_space())
      watcher_engine_->no_space_left();
    else
      watcher_engine_->set_watcher_error(QString::fromUtf8(error.what()));
  } catch (const std::exception &error) {
    qCCritical(lc).noquote() << QString("Unexpected error: %1").arg(error.what());
    watcher_engine_->set_watcher_error(QString::fromUtf8(error.what()));
  }
  // prepare_scan() opens an action without a scope of its own, so a scan that ended by an
  // exception is closed here.
  Action::finish_action();
  return false;
}

// Asks for the changes since the stored position, and gives nothing when the answer is empty or
// lacks the root definitions. Callers then leave the stored position alone, so the same span is
// asked for again.
std::optional<RemoteWatcher::Summary> RemoteWatcher::get_changes() {
  QElapsedTimer timer;
  timer.start();
  QJsonObject answer;
  struct Track {
    WatcherEngine *engine;
    QElapsedTimer &timer;
    // Runs when the function is left, so the duration is also reported for a request that threw.
    ~Track() {
      engine->send_tracker_event("operation", "OrvaneTessal.GetChangesSummary",
                                 QString::number(timer.elapsed() / 1000));
    }
  } track{watcher_engine_, timer};
  // Before the first stored position there are no definitions to send, and the request carries a
  // JSON null instead of an empty text.
  QJsonValue definitions =
      last_root_definitions_.isEmpty() ? QJsonValue() : QJsonValue(last_root_definitions_);
  answer = remote().get_changes(definitions, last_event_log_id_.load());
  if (answer.isEmpty()) {
    qCWarning(lc).noquote() << "Change summary is not a valid dictionary.";
    return std::nullopt;
  }
  if (!answer.contains("activeSynchronizationRootDefinitions")) {
    qCWarning(lc).noquote() << "Change summary is missing the root definitions, We'll skip its processing.";
    return std::nullopt;
  }
  Summary summary;
  summary.data = answer;
  summary.root_definitions = answer.value("activeSynchronizationRootDefinitions").toString();
  // Reading through a variant accepts a number sent as a JSON number or as text: 12 and "12" both
  // give 12. An absent field gives 0.
  summary.sync_date = answer.value("syncDate").toVariant().toLongLong();
  summary.upper_bound = answer.value("upperBound").toVariant().toLongLong();
  return summary;
}

// The three values are changed together, in memory for the next request and in the database for
// the next start. Call it after the changes up to this position are recorded: what lies before it
// is not asked for again.
void RemoteWatcher::store_position(const Summary &summary) {
  last_root_definitions_ = summary.root_definitions;
  last_sync_date_ = summary.sync_date;
  last_event_log_id_ = summary.upper_bound;
  dao()->update_config(QStringLiteral("remote_last_root_definitions"), summary.root_definitions);
  dao()->update_config(QStringLiteral("remote_last_sync_date"), summary.sync_date);
  dao()->update_config(QStringLiteral("remote_last_event_log_id"), summary.upper_bound);
}

// --- Scans ---------------------------------------------------------------------------------------

void RemoteWatcher::partial_scan(const QString &path) {
  // The path, the pending mark and the scanned paths are cleared after the scan has returned. If
  // it throws, they stay, and the next poll resumes the same path and skips the folders marked as
  // done.
  qCInfo(lc).noquote() << QString("Continue full scan of %1").arg(path);
  if (path == "/")
    scan_remote();
  else
    scan_remote_path(path);
  dao()->delete_path_to_scan(path);
  dao()->delete_config(QStringLiteral("remote_need_full_scan"));
  dao()->clean_scanned();
}

// Walks the server below the given pair, or below the root pair when none is given. The date of
// the full scan is written at the end, so a walk that was broken off is taken up again as a first
// scan at the next poll.
void RemoteWatcher::scan_remote(std::optional<DocPair> from_pair) {
  ActionScope action(QStringLiteral("Remote scanning"));
  QElapsedTimer timer;
  timer.start();
  if (!from_pair)
    from_pair = dao()->get_state_from_local(QString());
  if (!from_pair)
    return;
  DocPair pair = *from_pair;
  std::optional<QJsonObject> item = remote().get_fs_item(pair.remote_ref);
  if (!item) {
    qCWarning(lc).noquote() << QString("Cannot find the server side of %1").arg(pair.to_text());
    return;
  }
  // The top-level folder has no parent on the server.
  if (item->value("parentId").isNull())
    item->insert("parentId", QString());
  const RemoteFileInfo info = RemoteFileInfo::from_dict(*item);
  if (dao()->update_remote_state(pair, info, pair.remote_parent_path))
    remove_void_transfers(pair);
  // The position of the server before the walk: the next poll starts there, once the walk is over.
  pending_position_ = get_changes();
  // The position was read before this walk, so a change made while it runs lies after the position
  // and comes back in the next summary. Reading it afterwards would lose the changes to folders
  // already walked.
  scan_dispatch(pair, info);
  if (pending_position_)
    store_position(*pending_position_);
  pending_position_.reset();
  last_remote_full_scan_ = QDateTime::currentDateTimeUtc().toString("yyyy-MM-dd HH:mm:ss");
  dao()->update_config(QStringLiteral("remote_last_full_scan"), last_remote_full_scan_);
  dao()->clean_scanned();
  qCInfo(lc).noquote() << QString("Remote scan finished in %1 sec").arg(timer.elapsed() / 1000.0, 0, 'f', 2);
  Q_EMIT remoteScanFinished();
}

// Scans one remote path given as ids joined by slashes. For "/a/b/c" the id is "c" and the parent
// path "/a/b"; if no pair matches, the parent "b" is looked up below "/a" so that the item can be
// created there. Filtered paths, and items the server no longer has, are dropped without a scan.
void RemoteWatcher::scan_remote_path(const QString &path_in) {
  QString path = path_in;
  if (path.isEmpty() || dao()->is_filter(path))
    return;
  if (path.endsWith('/'))
    path.chop(1);
  const QString ref = path.section('/', -1);
  QString parent_path = path.left(path.size() - ref.size() - 1);
  if (parent_path == "/")
    parent_path.clear();
  std::optional<RemoteFileInfo> info;
  try {
    info = remote().get_fs_info(ref);
  } catch (const NotFound &) {
    return;
  }
  if (std::optional<DocPair> pair = dao()->get_state_from_remote_with_path(ref, parent_path)) {
    scan_dispatch(*pair, info);
    return;
  }
  const QString parent_ref = parent_path.section('/', -1);
  const QString grand_parent = parent_path.left(std::max<int>(0, parent_path.size() - parent_ref.size() - 1));
  const std::optional<DocPair> parent = dao()->get_state_from_remote_with_path(parent_ref, grand_parent);
  if (!parent)
    return;
  const QString remote_parent_path = remote_path_below(*parent);
  // The item must still be below the parent named by the path, by its own path or by its parent
  // id. If it has moved, its new place is unknown here and the full scan finds it.
  if (info->path.section('/', 0, -2) == remote_parent_path || info->parent_uid == parent->remote_ref) {
    if (auto created = find_remote_child_match_or_create(*parent, *info); created && info->folderish)
      scan_dispatch(created->first, info);
  } else {
    qCInfo(lc).noquote() << QString("Remote scan_pair: %1 is not available").arg(path);
    scan_remote();
  }
}

// A scroll returns descendants of every depth, so force_recursion has no use there and is passed
// to the recursive scan alone. The moved flag concerns the scroll, which reads the stored
// descendants of the whole subtree. Info has to be given: without it prepare_scan() throws.
void RemoteWatcher::scan_dispatch(DocPair pair, const std::optional<RemoteFileInfo> &info,
                                  bool force_recursion, bool moved) {
  if (info && info->can_scroll_descendants) {
    qCDebug(lc).noquote()
        << QString("Performing scroll remote scan for %1 (%2)").arg(info->name, info->to_text());
    scroll_remote(pair, *info, moved);
  } else {
    if (info)
      qCDebug(lc).noquote() << QString(
                                   "Scroll scan not available, performing recursive remote scan for %1 (%2)")
                                   .arg(info->name, info->to_text());
    scan_remote_recursive(pair, info.value_or(RemoteFileInfo{}), force_recursion);
  }
}

// Returns the remote path to scan, or nothing for a file or a folder already scanned in this
// round. The caller records the returned path with add_path_scanned() when its work is done, which
// is what lets a resumed scan skip it.
std::optional<QString> RemoteWatcher::prepare_scan(const DocPair &pair,
                                                   const std::optional<RemoteFileInfo> &info) {
  if (!info || info->uid.isEmpty())
    throw ValueError(QString("Cannot bind %1 to missing remote info").arg(pair.to_text()));
  if (!info->folderish)
    return std::nullopt;
  const QString remote_path = pair.remote_parent_path + "/" + info->uid;
  if (dao()->is_path_scanned(remote_path)) {
    qCDebug(lc).noquote() << QString("Skip already remote scanned: %1").arg(pair.local_path);
    return std::nullopt;
  }
  Action::create<Labelled>(QString("Remote scanning \u201e%1\u201c").arg(pair.local_path));
  qCDebug(lc).noquote() << QString("Remote scanning: %1").arg(pair.local_path);
  return remote_path;
}

// Compares what the server can change about a known item: rights, name, digest and parent. A
// digest missing from the server's answer is compared as an empty text.
bool RemoteWatcher::differs(const DocPair &pair, const RemoteFileInfo &info) {
  return pair.remote_can_delete != info.can_delete || pair.remote_can_rename != info.can_rename ||
         pair.remote_can_update != info.can_update || pair.remote_can_create_child != info.can_create_child ||
         pair.remote_name != info.name || pair.remote_digest != info.digest.value_or(QString()) ||
         pair.remote_parent_ref != info.parent_uid;
}

bool RemoteWatcher::skip_not_in_binary_store(const RemoteFileInfo &info) {
  if (info.digest.value_or(QString()) != NOT_IN_BINARY_STORE)
    return false;
  watcher_engine_->send_tracker_event("sync", "skip", NOT_IN_BINARY_STORE);
  return true;
}

// The name is logged as JSON, so line breaks and control characters appear escaped and stay on one
// log line. The pair is kept in the database with its error instead of being removed, and the memo
// is emptied because its copy of the pair may now be out of date.
void RemoteWatcher::refuse_unsafe_name(DocPair &pair, const RemoteFileInfo &info) {
  qCWarning(lc).noquote()
      << QString("The server name of %1 cannot be a local name: %2")
             .arg(info.uid,
                  QString::fromUtf8(QJsonDocument(QJsonArray{info.name}).toJson(QJsonDocument::Compact)));
  dao()->unsynchronize_state(pair, INVALID_NAME);
  forget();
}

// A pair still marked as created keeps that state even if the item has changed since, because its
// creation has not been carried out yet. The name is checked after the update, so the stored pair
// already shows the server's new name when it is refused.
void RemoteWatcher::update_known(DocPair &pair, const RemoteFileInfo &info,
                                 const QString &remote_parent_path) {
  if (differs(pair, info) && pair.remote_state != RemoteState::Created)
    pair.remote_state = RemoteState::Modified;
  if (dao()->update_remote_state(pair, info, remote_parent_path)) {
    forget();
    remove_void_transfers(pair);
  }
  if (!is_safe_name(info.name))
    refuse_unsafe_name(pair, info);
}

// The writes of one page of a scan in one transaction: a commit per item would bound the scan
// by the database's commit rate. Processors that want a pair meanwhile wait for the write lock,
// so they see the page once it is committed; the processors to stop are stopped after it, since
// they may be waiting for that lock.
class RemoteWatcher::PageWrites {
public:
  // A memo that already exists belongs to an outer scope and is left to it. Interrupts are
  // collected from here on; interrupt_processors_on() tells by their container that a page is
  // open.
  explicit PageWrites(RemoteWatcher *watcher) : watcher_(watcher) {
    group_.emplace(*watcher->dao());
    watcher_->deferred_interrupts_.emplace();
    owns_memo_ = !watcher_->memo_;
    if (owns_memo_)
      watcher_->memo_.emplace();
  }
  // Not committed: the page is rolled back (a later scan writes it again).
  ~PageWrites() {
    // After commit() the group is empty and nothing is left to do. On a rollback the collected
    // interrupts are dropped, because the changes that asked for them were not written, and the
    // memo goes since it may describe pairs that no longer exist.
    if (group_) {
      watcher_->deferred_interrupts_.reset();
      if (owns_memo_)
        watcher_->memo_.reset();
    }
  }
  PageWrites(const PageWrites &) = delete;
  PageWrites &operator=(const PageWrites &) = delete;

  // Commits and lets the write lock go.
  void commit() {
    // Other threads may write once the transaction is over: what it learned no longer holds.
    if (owns_memo_)
      watcher_->memo_.reset();
    // If the commit throws, the group is still set and the destructor clears the interrupts, so a
    // failed page stops no processor.
    group_->commit();
    group_.reset();
    // The paths are taken out and the container is reset before the loop. Otherwise
    // interrupt_processors_on() would still find a page open and append the paths instead of
    // stopping the processors.
    const QStringList paths = std::exchange(*watcher_->deferred_interrupts_, {});
    watcher_->deferred_interrupts_.reset();
    for (const QString &path : paths)
      watcher_->interrupt_processors_on(path);
  }

private:
  RemoteWatcher *watcher_;
  std::optional<BaseDAO::WriteGroup> group_;
  bool owns_memo_ = false;
};

// A larger page cache for the watcher's connection while it scans: the pages a transaction of a
// scan changes stay in memory instead of being written out and read back before the commit.
// Given back when the outermost scan ends.
class RemoteWatcher::ScanCache {
public:
  // Recursive scans nest: the outer folder keeps its object while its subfolders are scanned. The
  // depth goes 0 to 1 for the first, which sets the cache, and back to 0 for the last, which gives
  // it back; the levels between leave it as it is.
  explicit ScanCache(RemoteWatcher *watcher) : watcher_(watcher) {
    if (watcher_->scan_depth_++ == 0)
      watcher_->dao()->set_thread_cache(SCAN_CACHE_KIB);
  }
  ~ScanCache() {
    if (--watcher_->scan_depth_ > 0)
      return;
    // An exception leaving a destructor would end the program, so the database error is logged
    // here. The scan's result does not depend on giving the cache back.
    try {
      watcher_->dao()->set_thread_cache(0);
    } catch (const sqlite::DatabaseError &error) {
      qCWarning(lc).noquote() << QString("Cannot give back the scan's page cache: %1").arg(error.message());
    }
  }
  ScanCache(const ScanCache &) = delete;
  ScanCache &operator=(const ScanCache &) = delete;

private:
  RemoteWatcher *watcher_;
};

// Drops the remembered pairs, to be called whenever a stored pair may have changed. The listings
// of local folders stay until the whole memo is dropped.
void RemoteWatcher::forget() {
  if (memo_)
    memo_->parents.clear();
}

// The first pair holding this server id, from the memo when it is there. A missing parent is not
// remembered, since it may be created later in the same transaction. The flag stored beside the
// pair says whether it was the one holder, which insert_new() needs before it trusts the state.
std::optional<DocPair> RemoteWatcher::parent_of(const QString &parent_ref) {
  if (memo_) {
    if (auto found = memo_->parents.constFind(parent_ref); found != memo_->parents.constEnd())
      return found->pair;
  }
  const DocPairs parents = dao()->get_states_from_remote(parent_ref);
  if (parents.isEmpty())
    return std::nullopt;
  if (memo_)
    memo_->parents.insert(parent_ref, {parents.first(), parents.size() == 1});
  return parents.first();
}

// Finds the local item of a folder that carries a server id. Inside a transaction the folder is
// listed once and indexed by id, so a hundred new siblings cost one listing instead of a hundred.
// A missing folder is remembered as empty, and if two children carry the same id the first listed
// is kept.
std::optional<QString> RemoteWatcher::local_child_with_id(const QString &folder, const QString &ref) {
  LocalClientMixin &local = watcher_engine_->local();
  const auto scan = [&local, &folder] {
    std::optional<QHash<QString, QString>> by_id;
    if (!local.exists(folder))
      return by_id;
    by_id.emplace();
    for (const FileInfo &child : local.get_children_info(folder))
      if (!child.remote_ref.isEmpty() && !by_id->contains(child.remote_ref))
        by_id->insert(child.remote_ref, child.path);
    return by_id;
  };
  std::optional<QHash<QString, QString>> listed;
  // A pointer to either the fresh listing or the one in the memo, so that a large index is not
  // copied at each lookup.
  const std::optional<QHash<QString, QString>> *by_id = &listed;
  if (memo_) {
    auto found = memo_->local_children.find(folder);
    if (found == memo_->local_children.end())
      found = memo_->local_children.insert(folder, scan());
    by_id = &*found;
  } else {
    listed = scan();
  }
  if (!*by_id)
    return std::nullopt;
  if (auto path = (*by_id)->constFind(ref); path != (*by_id)->constEnd())
    return *path;
  return std::nullopt;
}

// While a page is open the path is just noted, and commit() calls this again for it. Outside a
// page the processors are stopped directly, if the engine has a queue manager.
void RemoteWatcher::interrupt_processors_on(const QString &local_path) {
  if (deferred_interrupts_) {
    deferred_interrupts_->append(local_path);
    return;
  }
  if (QueueManagerInterface *queue = engine()->queue_manager())
    queue->interrupt_processors_on(local_path, true);
}

// Compares the whole subtree with the server in one pass. Stored descendants start in a map by
// server id and leave it as the scroll returns them; what remains at the end is gone from the
// server. A scroll that fails does not reach that end, so a partial answer deletes nothing.
void RemoteWatcher::scroll_remote(DocPair pair, const RemoteFileInfo &info, bool moved) {
  const std::optional<QString> remote_path = prepare_scan(pair, info);
  if (!remote_path)
    return;
  QMap<QString, DocPair> known;
  // After a move the stored descendants still have their old paths, so a search by the new path
  // would miss them and their items would look new. They are collected from the folder's id
  // instead.
  const DocPairs descendants =
      moved ? dao()->get_remote_descendants_from_ref(info.uid) : dao()->get_remote_descendants(*remote_path);
  for (const DocPair &descendant : descendants)
    known.insert(descendant.remote_ref, descendant);

  QList<RemoteFileInfo> postponed;
  const QStringList filters = dao()->get_filters();
  // The added slash keeps siblings apart: the filter "/r/a" covers "/r/a" and "/r/a/b" but not
  // "/r/ab".
  const auto under_filter = [&filters](const RemoteFileInfo &item) {
    return std::any_of(filters.begin(), filters.end(), [&item](const QString &filter) {
      return item.path == filter || item.path.startsWith(filter.endsWith('/') ? filter : filter + "/");
    });
  };
  const ScanCache cache(this);
  // This runs on the helper thread of ScrollPages. The id is copied into it, and the stored pairs
  // and the memo are left alone, as they belong to the watcher's thread.
  const auto fetch = [this, uid = info.uid](const QString &from) {
    return remote().scroll_descendants(uid, from, SCROLL_BATCH);
  };
  ScrollPages pages(fetch, abort_check());
  // Pages are written in transactions of up to WRITE_BUDGET_MS: the random keys of the indexes
  // make every commit write most of their pages again, so fewer commits write far less. The
  // write lock is never held longer than that waiting for the server.
  std::optional<PageWrites> writes;
  QElapsedTimer open_for;
  for (;;) {
    qCDebug(lc).noquote() << QString("Scrolling through at most [%1] descendants of %2 (%3)")
                                 .arg(SCROLL_BATCH)
                                 .arg(info.name, info.uid);
    if (writes) {
      // The wait for the next page is cut to what is left of the time budget. When the time is
      // over or the page is late, the transaction is committed first, and take() below then waits
      // without holding the write lock.
      const qint64 left = WRITE_BUDGET_MS - open_for.elapsed();
      if (left <= 0 || !pages.wait_for(std::chrono::milliseconds(left))) {
        writes->commit();
        writes.reset();
        // Called between two transactions, so a pause or a stop here finds no page open.
        _interact();
      }
    }
    Remote::Descendants batch;
    try {
      batch = pages.take();
    } catch (...) {
      // What was written so far stays: a later scan goes on from it.
      if (writes)
        writes->commit();
      throw;
    }
    if (batch.descendants.isEmpty())
      break;
    sort_descendants(batch.descendants);
    // Opened once a page is in hand, so the budget starts with the writing and not with the
    // request.
    if (!writes) {
      writes.emplace(this);
      open_for.start();
    }
    for (const RemoteFileInfo &item : std::as_const(batch.descendants)) {
      // An ignored item is still on the server, so it leaves the map too; otherwise the last loop
      // would mark its pair as deleted. The same holds for the filtered and skipped items below.
      if (filtered(item)) {
        qCDebug(lc).noquote() << QString("Ignoring banned document %1").arg(item.to_text());
        known.remove(item.uid);
        continue;
      }
      if (under_filter(item) || skip_not_in_binary_store(item)) {
        known.remove(item.uid);
        continue;
      }
      if (auto found = known.find(item.uid); found != known.end()) {
        DocPair child = found.value();
        known.erase(found);
        update_known(child, item, child.remote_parent_path);
        continue;
      }
      // The server's order does not promise parents before children across pages. An item without
      // a stored parent waits until the scroll is over, when its parent has had its chance to be
      // written.
      const std::optional<DocPair> parent = parent_of(item.parent_uid);
      if (!parent) {
        postponed.append(item);
        continue;
      }
      find_remote_child_match_or_create(*parent, item);
    }
    pages.give_back(std::move(batch));
  }
  if (!writes)
    writes.emplace(this);
  // The postponed items come from different pages, so sorting them together puts a folder before
  // its contents: its pair is created first and then found by parent_of(). An item whose parent is
  // still missing is logged and left out.
  sort_descendants(postponed);
  for (const RemoteFileInfo &item : std::as_const(postponed)) {
    const std::optional<DocPair> parent = parent_of(item.parent_uid);
    if (!parent) {
      qCWarning(lc).noquote() << QString(
                                     "Cannot find parent pair of postponed remote descendant, ignoring %1")
                                     .arg(item.to_text());
      continue;
    }
    find_remote_child_match_or_create(*parent, item);
  }
  // The deletions below change pairs the page has met.
  if (memo_)
    memo_.emplace();
  for (const DocPair &gone : std::as_const(known)) {
    dao()->delete_remote_state(gone);
    remove_void_transfers(gone);
  }
  // Recorded in the same transaction as the deletions. If the commit fails, neither holds, and the
  // folder is scanned again instead of being skipped with its old pairs left.
  dao()->add_path_scanned(*remote_path);
  writes->commit();
}

// Scans one folder's direct children, then goes into subfolders through scan_dispatch(). It keeps
// the same map of known pairs as the scroll, limited to this level.
void RemoteWatcher::scan_remote_recursive(DocPair pair, const RemoteFileInfo &info, bool force_recursion) {
  const std::optional<QString> remote_path = prepare_scan(pair, info);
  if (!remote_path)
    return;
  _interact();
  const ScanCache cache(this);
  QMap<QString, DocPair> known;
  for (const DocPair &child : dao()->get_remote_children(pair.remote_ref))
    known.insert(child.remote_ref, child);
  QList<std::pair<DocPair, RemoteFileInfo>> to_scan;
  // The children are asked for before the transaction is opened, so other writers are not kept
  // waiting for this answer.
  const QList<RemoteFileInfo> children = remote().get_fs_children(info.uid);
  PageWrites page(this);
  for (RemoteFileInfo child : children) {
    if (filtered(child)) {
      qCDebug(lc).noquote() << QString("Ignoring banned file: %1").arg(child.to_text());
      continue;
    }
    if (skip_not_in_binary_store(child))
      continue;
    if (child.uid.contains(WORKSPACE_FACTORY))
      child.name = remote().expand_sync_root_name(child);
    std::optional<DocPair> child_pair;
    bool created = false;
    if (auto found = known.find(child.uid); found != known.end()) {
      child_pair = found.value();
      known.erase(found);
      update_known(*child_pair, child, *remote_path);
    } else if (auto match = find_remote_child_match_or_create(pair, child)) {
      child_pair = match->first;
      created = match->second;
    }
    // Without force_recursion the walk goes down into newly created folders and stops at those
    // that already had a pair.
    if (child_pair && child.folderish && (created || force_recursion))
      to_scan.append({*child_pair, child});
  }
  // The deletions below change pairs the page has met.
  if (memo_)
    memo_.emplace();
  for (const DocPair &gone : std::as_const(known)) {
    dao()->delete_remote_state(gone);
    remove_void_transfers(gone);
  }
  // Committed before the subfolders are scanned, since those open pages of their own. The stop
  // requests of this folder also go out now instead of after the whole subtree.
  page.commit();
  for (const auto &[child_pair, child] : std::as_const(to_scan))
    scan_dispatch(child_pair, child, force_recursion);
  // Marked after the subfolders, so that a walk broken off below leaves this folder unmarked and a
  // resumed scan enters it again.
  dao()->add_path_scanned(*remote_path);
}

std::optional<DocPair> RemoteWatcher::insert_new(const DocPair &parent, const RemoteFileInfo &info,
                                                 const QString &local_path, const QString &remote_parent_path,
                                                 bool only_if_free) {
  // The state of the parent decides whether the new pair is queued at once; known when the
  // transaction met the one pair holding the parent's server id.
  std::optional<PairState> parent_state;
  // The remembered state is passed on when it surely belongs to this parent: same server id, one
  // holder and same pair id. In other cases it stays empty, because with two pairs for one id the
  // memo may hold the other one.
  if (memo_ && parent.remote_ref == info.parent_uid) {
    if (auto found = memo_->parents.constFind(info.parent_uid);
        found != memo_->parents.constEnd() && found->only && found->pair.id == parent.id)
      parent_state = found->pair.pair_state;
  }
  std::optional<DocPair> created = dao()->insert_remote_pair(info, remote_parent_path, local_path,
                                                             parent.local_path, parent_state, only_if_free);
  if (!created)
    return std::nullopt;
  // An item with an unusable name gets its pair first and is then set aside, so the error has a
  // pair to be shown on. It is kept out of the memo; a usable new folder goes in, and its children
  // in the same transaction find it without a query.
  if (!is_safe_name(info.name))
    refuse_unsafe_name(*created, info);
  else if (memo_ && info.folderish)
    memo_->parents.insert(info.uid, {*created, true});
  return created;
}

// Recognizes a file whose pair lost its server id and now looks like a local creation, while the
// file on disk still carries the id. The disk is read because the pair no longer knows it. A file
// written before the server's last change does not count, since the server's content is then the
// newer one.
bool RemoteWatcher::taken_back_with_local_edit(const DocPair &pair, const RemoteFileInfo &info) {
  if (info.folderish || pair.folderish || !pair.remote_ref.isEmpty() ||
      pair.local_state != LocalState::Created)
    return false;
  const std::optional<FileInfo> local = watcher_engine_->local().try_get_info(pair.local_path);
  return local && local->remote_ref == info.uid && local->written_after(info.last_modification_time);
}

// Binds a server item to a pair below the given parent. The second value is true for a pair
// created here and false for one that existed, which decides whether a recursive scan enters the
// folder. Nothing is returned for a child of a duplicate folder, for an id recorded meanwhile or
// for a pair that vanished.
std::optional<std::pair<DocPair, bool>>
RemoteWatcher::find_remote_child_match_or_create(const DocPair &parent, const RemoteFileInfo &info) {
  if (parent.last_error == QStringLiteral("DEDUP")) {
    qCInfo(lc).noquote() << QString("Ignoring child %1 of a duplicate folder in error %2")
                                .arg(info.to_text(), parent.to_text());
    return std::nullopt;
  }
  const QString local_path = local_child_path(parent, info);
  const QString remote_parent_path = remote_path_below(parent);
  // Inside a scan most items are new: written at once unless the server id or the local path
  // has a pair, or the local folder holds an item bearing the server id; the checks below then
  // tell what to do.
  if (memo_ && !(is_safe_name(info.name) && local_child_with_id(parent.local_path, info.uid))) {
    if (std::optional<DocPair> created = insert_new(parent, info, local_path, remote_parent_path, true))
      return std::make_pair(*created, true);
  }
  if (dao()->get_normal_state_from_remote(info.uid)) {
    // Not there when the change was looked up: a processor recorded it since, most often the
    // client's own creation answered meanwhile.
    qCDebug(lc).noquote() << "Recorded since the change was looked up:" << info.to_text();
    return std::nullopt;
  }
  LocalClientMixin &local = watcher_engine_->local();
  std::optional<DocPair> pair = dao()->get_state_from_local(local_path);
  bool found_elsewhere = false;
  // The expected path has no pair, but the folder may hold the item under another name. If the
  // server says "a.txt" and the local "b.txt" carries its id, the pair of "b.txt" is taken instead
  // of creating a second one.
  if (!pair && is_safe_name(info.name)) {
    if (const std::optional<QString> child = local_child_with_id(parent.local_path, info.uid)) {
      qCInfo(lc).noquote() << QString("Found a local rename case: %1 on %2").arg(info.to_text(), *child);
      pair = dao()->get_state_from_local(*child);
      found_elsewhere = pair.has_value();
    }
  }
  // A pair without a server id can be bound, and one with the same id is this item. One that
  // belongs to another id is left untouched, and the new item gets a pair of its own at the end.
  if (pair && (pair->remote_ref.isEmpty() || pair->remote_ref == info.uid) && is_safe_name(info.name)) {
    // The pair found changes below, and the server id gets a pair.
    forget();
    const bool same_kind = pair->folderish == info.folderish;
    // Two folders match by kind alone, as their contents are compared child by child. For files
    // the digests decide, using the server's algorithm and the local path.
    const bool same_content =
        same_kind &&
        (info.folderish ||
         local.is_equal_digests(pair->local_digest.value_or(QString()), info.digest.value_or(QString()),
                                pair->local_path, info.digest_algorithm.value_or(QString())));
    if (same_content) {
      // The content agrees but the name does not, so the pair is recorded as moved locally instead
      // of synchronized. Marking it synchronized would hide the local rename.
      if (found_elsewhere) {
        pair->local_state = LocalState::Moved;
        pair->remote_state = RemoteState::Unknown;
        remove_void_transfers(*pair);
        dao()->update_local_state(*pair, local.get_info(pair->local_path));
        dao()->update_remote_state(*pair, info, remote_parent_path);
      } else {
        dao()->update_remote_state(*pair, info, remote_parent_path);
        // When this reports false, the pair is read again and tried once more with its current
        // version. A file gets the second try if the digest now stored is still the server's, as
        // it may have been edited in between.
        if (!dao()->synchronize_state(*pair, pair->version)) {
          if (std::optional<DocPair> fresh = dao()->get_state_from_id(pair->id)) {
            pair = fresh;
            if (!info.folderish && pair->local_digest == info.digest)
              dao()->synchronize_state(*pair, pair->version);
          }
        }
        // The state is read back, because the calls above may have been refused. Processors are
        // stopped when the pair is really synchronized, so that work still needed goes on.
        if (std::optional<DocPair> fresh = dao()->get_state_from_id(pair->id);
            fresh && fresh->pair_state == PairState::Synchronized) {
          interrupt_processors_on(fresh->local_path);
        }
        // Writes the server id on the local item, which is what local_child_with_id() looks for
        // when the item has been renamed.
        local.set_remote_id(pair->local_path, info.uid);
        if (info.folderish)
          dao()->queue_children(*pair);
      }
    } else if (taken_back_with_local_edit(*pair, info)) {
      // The local file came back with this document's identity and was written after the
      // server's last change of it: only the local side changed, its content goes to the server.
      qCInfo(lc).noquote() << QString("Local edit of the document taken back: %1").arg(pair->to_text());
      pair->local_state = LocalState::Modified;
      pair->remote_state = RemoteState::Synchronized;
      if (dao()->update_remote_state(*pair, info, remote_parent_path))
        remove_void_transfers(*pair);
    } else {
      // The contents or kinds differ, so the server side is marked as changed and the local state
      // is kept. The pair then shows both sides, and neither content is dropped here.
      pair->remote_state = RemoteState::Modified;
      if (dao()->update_remote_state(*pair, info, remote_parent_path))
        remove_void_transfers(*pair);
    }
    forget();
    // Read again because the steps above wrote to it in several calls, and the caller may scan
    // below it with these values.
    if (std::optional<DocPair> fresh = dao()->get_state_from_id(pair->id))
      return std::make_pair(*fresh, false);
    return std::nullopt;
  }
  if (pair && !pair->remote_ref.isEmpty() && pair->remote_ref != info.uid)
    qCInfo(lc).noquote()
        << QString("Got an existing pair with different id: %1 | %2").arg(pair->to_text(), info.to_text());
  if (pair && is_safe_name(info.name)) {
    // Another document holds the expected local name: this one waits as a conflict of names.
    qCInfo(lc).noquote() << QString("Local name %1 is taken, the new server document waits").arg(local_path);
  }
  // With only_if_free false the pair is recorded even though its local path may already belong to
  // another one. The document is then known by its id instead of being reported as new in each
  // scan.
  return std::make_pair(*insert_new(parent, info, local_path, remote_parent_path, false), true);
}

// --- Incremental update --------------------------------------------------------------------------

void RemoteWatcher::force_scan_recursive(const DocPair &pair, const RemoteFileInfo &info,
                                         const QString &remote_path, bool force_recursion, bool moved) {
  // A forced rescan can cover a large subtree, so its path is noted in the database for a later
  // poll and the current summary goes on. Other folders are walked at once.
  if (force_recursion) {
    dao()->add_path_to_scan(remote_path);
    next_check_ = 0;
    return;
  }
  scan_dispatch(pair, info, false, moved);
  // A scan of its own: the paths it scanned must not make a later rescan skip them.
  dao()->clean_scanned();
}

// Brings the permissions of the local item in line with the pair's rights, in both directions,
// after a lock or an unlock. An item that is not on disk yet is skipped.
void RemoteWatcher::handle_readonly(const DocPair &pair) {
#ifdef Q_OS_WIN
  if (pair.folderish)
    return;
#endif
  LocalClientMixin &local = watcher_engine_->local();
  if (!local.exists(pair.local_path))
    return;
  if (pair.is_readonly()) {
    qCDebug(lc).noquote() << QString("Setting %1 as readonly").arg(pair.local_path);
    local.set_readonly(pair.local_path);
  } else {
    qCDebug(lc).noquote() << QString("Unsetting %1 as readonly").arg(pair.local_path);
    local.unset_readonly(pair.local_path);
  }
}

// Applies one change summary: the newest event of an item first, deletions collected for the end,
// and the position stored last. Applying the same change twice has to be harmless here, since a
// failure in the middle makes the next poll fetch the whole summary again.
void RemoteWatcher::update_remote_states() {
  ActionScope action(QStringLiteral("Handle remote changes"));
  const std::optional<Summary> summary = get_changes();
  if (!summary)
    return;
  if (summary->data.value("hasTooManyChanges").toBool()) {
    qCInfo(lc).noquote() << "Forced full scan by server";
    dao()->add_path_to_scan(QStringLiteral("/"));
    dao()->update_config(QStringLiteral("remote_need_full_scan"), QStringLiteral("/"));
    // The full scan takes the server's position of its own.
    return;
  }
  QJsonArray changes = summary->data.value("fileSystemChanges").toArray();
  // The position is stored even without changes, so the next request starts from the newer bound
  // instead of asking for a growing span.
  if (changes.isEmpty()) {
    ++empty_polls_;
    Q_EMIT noChangesFound();
    store_position(*summary);
    return;
  }
  QList<QJsonObject> sorted;
  for (const QJsonValue &change : std::as_const(changes))
    sorted.append(change.toObject());
  // Newest first, so the current state of an item is applied and its older events are skipped
  // through the processed set. With a rename at 100 and a deletion at 200, the deletion is met
  // first and the rename is passed over. Events of the same date keep the server's order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const QJsonObject &a, const QJsonObject &b) {
    return a.value("eventDate").toVariant().toLongLong() > b.value("eventDate").toVariant().toLongLong();
  });
  empty_polls_ = 0;
  Q_EMIT changesFound(int(sorted.size()));

  QSet<QString> processed;
  QList<DocPair> delete_queue;
  LocalClientMixin &local = watcher_engine_->local();
  for (const QJsonObject &change : std::as_const(sorted)) {
    _interact();
    const QJsonValue item = change.value("fileSystemItem");
    const bool has_item = item.isObject();
    const QString event_id = change.value("eventId").toString();
    const QString ref = change.value("fileSystemItemId").toString();
    std::optional<RemoteFileInfo> new_info;
    if (has_item) {
      new_info = RemoteFileInfo::from_dict(item);
      if (skip_not_in_binary_store(*new_info))
        continue;
    }
    // An event may carry a shortened id, so the end of the handled ids is compared: after
    // "f#default#12", an older event for "12" is passed over too.
    if (std::any_of(processed.begin(), processed.end(),
                    [&ref](const QString &done) { return done.endsWith(ref); })) {
      qCDebug(lc).noquote() << QString("A more recent version was already processed: %1").arg(ref);
      continue;
    }
    // Done before the ignore rules and the comparison with the stored name, so both see the
    // expanded name that the pair carries.
    if (new_info && (Remote::is_sync_root(*new_info) || new_info->uid.contains(WORKSPACE_FACTORY) ||
                     event_id == ROOT_REGISTERED))
      new_info->name = remote().expand_sync_root_name(*new_info);
    if (new_info && filtered(*new_info)) {
      qCDebug(lc).noquote() << QString("Ignoring banned file: %1").arg(new_info->to_text());
      continue;
    }
    // One server id can have several pairs, and the change is applied to them in turn. If none has
    // the full id, the event may carry a shortened one, and the first pair that fits is taken.
    DocPairs pairs = dao()->get_states_from_remote(ref);
    if (pairs.isEmpty()) {
      if (std::optional<DocPair> partial = dao()->get_first_state_from_partial_remote(ref))
        pairs.append(*partial);
    }
    bool applied = false;
    for (DocPair pair : pairs) {
      bool skip_rest = false;
      if (event_id == DELETED_EVENT) {
        // A deletion that still carries the item is not a deletion for this user, so it is
        // ignored. A real one waits in the queue until the other changes are applied; a
        // duplicate's pair is removed directly instead.
        if (!has_item) {
          if (pair.last_error == QStringLiteral("DEDUP")) {
            qCInfo(lc).noquote() << QString("Delete pair from duplicate: %1").arg(pair.to_text());
            dao()->remove_state(pair, true);
            remove_void_transfers(pair);
            continue;
          }
          qCDebug(lc).noquote() << QString("Push doc_pair %1 in delete queue").arg(pair_label(pair));
          delete_queue.append(pair);
        } else {
          qCDebug(lc).noquote()
              << QString("Ignore delete on doc_pair %1 as a fsItem is attached").arg(pair_label(pair));
          skip_rest = true;
        }
      } else if (!new_info) {
        // A change of rights that comes without its item means that it can no longer be read, and
        // for the local side that equals a deletion.
        if (event_id == SECURITY_UPDATED) {
          qCInfo(lc).noquote()
              << QString("Security has been updated for doc_pair %1 denying Read access, marking it "
                         "as deleted")
                     .arg(pair_label(pair));
          dao()->delete_remote_state(pair);
          remove_void_transfers(pair);
        } else {
          qCWarning(lc).noquote() << QString("Unknown event: %1").arg(event_id);
        }
      } else {
        // Items of a collection are stored below the collection, not below their real folder. A
        // move of such an item leaves its place here unchanged and is ignored, while a move whose
        // new parent is the collection takes the pair away from its old place.
        const QString old_factory = factory_of(pair.remote_parent_ref);
        const QString new_factory = factory_of(new_info->parent_uid);
        if (old_factory == COLLECTION_FACTORY && event_id == DOCUMENT_MOVED) {
          skip_rest = true;
        } else if (new_factory == COLLECTION_FACTORY && event_id == DOCUMENT_MOVED) {
          qCInfo(lc).noquote() << QString("Marking doc_pair %1 as deleted").arg(pair_label(pair));
          dao()->delete_remote_state(pair);
          remove_void_transfers(pair);
        } else {
          // A copy for the scan below, which must stay under the collection; new_info with the
          // real parent still updates the pair itself.
          RemoteFileInfo consistent = *new_info;
          if (old_factory == COLLECTION_FACTORY) {
            consistent.parent_uid = pair.remote_parent_ref;
            consistent.path = pair.remote_parent_path + "/" + pair.remote_ref;
          }
          // A lock or unlock may leave the name, digest and parent as they were, so the event
          // itself marks the pair as changed and forces the update.
          const bool lock_update = event_id == DOCUMENT_LOCKED || event_id == DOCUMENT_UNLOCKED;
          const QString safe_name = local_name_of(*new_info);
          if (pair.remote_state != RemoteState::Created &&
              (new_info->digest.value_or(QString()) != pair.remote_digest || safe_name != pair.remote_name ||
               new_info->parent_uid != pair.remote_parent_ref || event_id == SECURITY_UPDATED || lock_update))
            pair.remote_state = RemoteState::Modified;
          const bool force_recursion = event_id == SECURITY_UPDATED;
          qCDebug(lc).noquote()
              << QString("Refreshing remote state info for doc_pair=%1, event_id=%2, new_info=%3 "
                         "(force_recursion=%4)")
                     .arg(pair.to_text(), event_id, new_info->to_text())
                     .arg(force_recursion);
          // The item was renamed before it came down. If its old local path is free or held by an
          // item with another id, the pair gets a path with the new name: "A/x.txt" becomes
          // "A/y.txt". If the item is already there with its own id, the path is kept.
          if (pair.pair_state == PairState::RemotelyCreated && is_safe_name(new_info->name)) {
            const bool missing = !local.exists(pair.local_path);
            if (missing || local.get_remote_id(pair.local_path) != pair.remote_ref) {
              const QString parent = parent_ref(pair.local_path);
              FileInfo moved_info;
              moved_info.path = parent.isEmpty() ? safe_name : parent + "/" + safe_name;
              moved_info.folderish = pair.folderish;
              moved_info.last_modification_time =
                  new_info->last_modification_time.value_or(QDateTime::currentDateTimeUtc());
              qCInfo(lc).noquote()
                  << QString("Trying to synchronize remote duplicate rename of %1, forcing new local "
                             "path %2")
                         .arg(pair.to_text(), moved_info.path);
              dao()->update_local_state(pair, moved_info, false);
            }
          }
          const QString remote_parent_path = new_info->path.section('/', 0, -2);
          if (dao()->update_remote_state(pair, *new_info, remote_parent_path, {.force_update = lock_update}))
            remove_void_transfers(pair);
          if (!is_safe_name(new_info->name))
            refuse_unsafe_name(pair, *new_info);
          if (pair.folderish) {
            // Creating children has just been allowed, so the items that were set aside get
            // another chance.
            if (event_id == SECURITY_UPDATED && pair.remote_can_create_child == false &&
                new_info->can_create_child) {
              qCInfo(lc).noquote() << "Force local scan after permissions change";
              dao()->unset_unsychronised(pair);
            }
            force_scan_recursive(pair, consistent, new_info->path, force_recursion,
                                 event_id == DOCUMENT_MOVED);
          }
          if (lock_update) {
            try {
              // The pair is read again, because the update has just written the rights that
              // handle_readonly() looks at. A file that refuses the change is logged and the
              // remaining changes go on.
              if (std::optional<DocPair> fresh = dao()->get_state_from_id(pair.id))
                handle_readonly(*fresh);
            } catch (const OSError &error) {
              qCWarning(lc).noquote()
                  << QString("Cannot handle readonly for %1 (%2)").arg(pair.to_text(), error.what());
            }
          }
        }
      }
      // The event counts as applied, so no pair is created for it below. The id is not added to
      // the processed set, so an older event of the same item is still looked at.
      if (skip_rest) {
        applied = true;
        break;
      }
      if (std::optional<DocPair> fresh = dao()->get_state_from_id(pair.id);
          fresh && fresh->last_error != QStringLiteral("DEDUP"))
        watcher_engine_->send_sync_status(*fresh, local.abspath(fresh->local_path));
      applied = true;
      processed.insert(ref);
    }
    // An item without a pair is a creation, or has moved into a synchronized folder. The pairs of
    // its parent are tried in turn until one takes it; when none does, its folder is not
    // synchronized here.
    if (new_info && !applied) {
      bool matched = false;
      for (const DocPair &parent : dao()->get_states_from_remote(new_info->parent_uid)) {
        if (auto match = find_remote_child_match_or_create(parent, *new_info)) {
          const DocPair &child = match->first;
          if (child.folderish) {
            qCInfo(lc).noquote()
                << QString("Remote recursive scan of the content of %1").arg(child.remote_name);
            force_scan_recursive(child, *new_info, child.remote_parent_path + "/" + new_info->uid);
          } else {
            qCInfo(lc).noquote() << QString("Marked doc_pair %1 as remote creation").arg(child.remote_name);
          }
          processed.insert(ref);
          matched = true;
          break;
        }
      }
      if (!matched)
        qCDebug(lc).noquote() << QString("Could not match changed document to a bound local folder: %1")
                                     .arg(new_info->to_text());
    }
  }

  // Sorted by local path, a folder comes before its contents: "A" before "A/b". The loop below can
  // then mark the folder and skip what lies in it.
  std::sort(delete_queue.begin(), delete_queue.end(),
            [](const DocPair &a, const DocPair &b) { return a.local_path < b.local_path; });
  QStringList deleted_paths;
  for (const DocPair &pair : std::as_const(delete_queue)) {
    // The slash keeps "AB" from being taken for a child of "A". An empty path is the root, which
    // covers the rest of the queue.
    const bool below_deleted =
        std::any_of(deleted_paths.begin(), deleted_paths.end(), [&pair](const QString &path) {
          return path.isEmpty() || pair.local_path.startsWith(path + "/");
        });
    if (below_deleted)
      continue;
    // The server is asked once more before the deletion is recorded. An item that is there again,
    // or was deleted in one place and still exists under the same id, keeps its pair.
    if (remote().get_fs_item(pair.remote_ref))
      continue;
    qCInfo(lc).noquote() << QString("Marking doc_pair %1 as deleted").arg(pair.to_text());
    dao()->delete_remote_state(pair);
    remove_void_transfers(pair);
    deleted_paths.append(pair.local_path);
  }
  // Only now is the server's position moved on: a failure above leaves it where the next poll
  // fetches the same changes again.
  store_position(*summary);
}

} // namespace ovtessal
