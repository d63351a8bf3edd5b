/*
 * Turns the signals of the engines known at construction into text lines on `out_`. The
 * constructor calls watch() per engine, which fills an Account and connects the signals to
 * handlers; these count items and pass their text to account_line() or item_line(), which both end
 * in write(). A cycle spans on_sync_started() to on_sync_completed(), where the counts are printed
 * and cleared. Progress lines come from a one-second timer that polls the registry of running
 * actions. finish() has to run before exit_code(), since it sets the `failed_` flag read there.
 */
#include "ovtessal/console_reporter.h"

#include "ovtessal/core/activity.h"
#include "ovtessal/core/local_path.h"
#include "ovtessal/core/options.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/engine/engine.h"
#include "ovtessal/engine/watcher/remote_watcher.h"
#include "ovtessal/manager.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QLoggingCategory>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <cmath>

namespace ovtessal {

namespace {
// Diagnostics of the reporter itself go to the log under this category, apart from the lines meant
// for the user.
Q_LOGGING_CATEGORY(lc, "ovtessal.console_reporter")

// A pair's local path as the user reads it: relative to the local root.
QString shown(const QString &local_path) {
  const LocalRef ref(local_path);
  return ref.is_root() ? QStringLiteral(".") : ref.text();
}

// The last part of a path.
QString last_name(const QString &path) {
  return path.section('/', -1);
}

// Just 1 takes the singular, so 0 gives "0 files" and 1 gives "1 file".
QString plural(qint64 count, const QString &one, const QString &many) {
  return QString("%1 %2").arg(count).arg(count == 1 ? one : many);
}

// At most `limit` of the paths, and how many more.
QString some_paths(const DocPairs &pairs, int limit = 3) {
  // With five pairs and the default limit the result is three paths followed by "and 2 more"; with
  // exactly three, nothing is added.
  QStringList names;
  for (int i = 0; i < pairs.size() && i < limit; ++i)
    names << shown(pairs.at(i).local_path);
  if (pairs.size() > limit)
    names << QString("and %1 more").arg(pairs.size() - limit);
  return names.join(", ");
}

// The first line of an error's details, kept short.
QString short_details(const QString &details) {
  // A longer first line is cut to 117 characters plus three dots, which makes 120 again.
  QString text = details.section('\n', 0, 0).trimmed();
  if (text.size() > 120)
    text = text.left(117) + "...";
  return text;
}
} // namespace

// The state kept for one watched engine. The signal handlers hold references to it, so it lives on
// the heap behind a unique_ptr and must stay there as long as the connections do.
struct ConsoleReporter::Account {
  // Shared ownership keeps the engine alive as long as its account, and with it the plain pointer
  // `sync`, which points to the same object.
  std::shared_ptr<EngineInterface> engine;
  // The synchronization engine behind it, when it is one.
  Engine *sync = nullptr;
  // Starts the account's lines: user@host, with the port when the URL names one.
  QString label;
  QString folder;
  // Built once in watch(). Its arguments are filled in by a single arg() call, so a percent sign
  // inside the URL or the folder is not taken for a place marker.
  QString bind_command;

  // True from the first start signal until the summary line is out; repeated starts in between
  // belong to the same cycle.
  bool cycle_open = false;
  QElapsedTimer cycle_timer;
  // Items handled since the counts were last cleared, raised by on_activity() and printed by
  // on_sync_completed().
  int uploaded = 0, downloaded = 0, created = 0, moved = 0, deleted = 0, kept = 0;
  // The number of items waiting to be tried again, as last told.
  int waiting = -1;
  // Set while catch_up() delivers queued events, to recognize a call made from within them.
  bool summarizing = false;
  // Row ids of the conflicts already printed. Nothing is taken out, so a row is announced once per
  // run however often the engine signals it.
  QSet<qint64> conflicts_told;

  // What the last progress line of a transfer said, and when; show_progress() compares the present
  // state with it to decide on a new line.
  struct Progress {
    int tenth = 0;
    qint64 at_ms = 0;
    double bytes = 0;
  };
  QHash<QString, Progress> progress; // by action uid

  void reset_counts() { uploaded = downloaded = created = moved = deleted = kept = 0; }
};

// The list of engines is read here once, and watch() may already print a line for an engine whose
// credentials are invalid. The closing flush() brings out whatever was written without waiting for
// the timer.
ConsoleReporter::ConsoleReporter(Manager &manager, std::FILE *out, QObject *parent)
    : QObject(parent), manager_(manager), out_(out) {
  // write() starts this timer when it is idle, so the first line of a burst sets the deadline and
  // the whole burst is flushed about 200 ms later.
  flush_timer_.setSingleShot(true);
  flush_timer_.setInterval(200);
  connect(&flush_timer_, &QTimer::timeout, this, &ConsoleReporter::flush);
  progress_timer_.setInterval(1000);
  connect(&progress_timer_, &QTimer::timeout, this, &ConsoleReporter::show_progress);

  for (const EnginePtr &engine : manager_.engines())
    watch(engine);
  if (accounts_.empty()) {
    write("No account is bound: bind one with 'otessal bind-server USERNAME URL --local-folder FOLDER'.");
  } else {
    // Started just when there is an account, as show_progress() has nothing to attribute a
    // transfer to otherwise.
    progress_timer_.start();
    // The engines start once a server answered with its configuration: an account still waiting
    // a while later is told so (the line "synchronizing" follows when it answers).
    QTimer::singleShot(WAITING_NOTICE_MS, this, [this] {
      // Accounts with invalid credentials are left out: watch() or the invalidAuthentication
      // handler has told the user about them, and waiting for the server would not help them.
      for (const auto &account : accounts_)
        if (!account->engine->is_started() && !(account->sync && account->sync->has_invalid_credentials()))
          account_line(*account, QString("offline: no answer yet from the server at %1; retrying")
                                     .arg(account->engine->server_url()));
    });
  }
  flush();
}

// The flush timer ends with the object, so lines still in the stream's buffer are pushed out here.
ConsoleReporter::~ConsoleReporter() {
  flush();
}

// Sets up the account and its connections. The signals of EngineInterface come first and serve
// whatever kind of engine this is; those after the null check exist on Engine alone. `this` is the
// context of the connections, so the handlers run on the reporter's thread and are disconnected
// when it goes.
void ConsoleReporter::watch(const std::shared_ptr<EngineInterface> &engine) {
  // The lambdas below capture `a` by reference. That stays valid when the account is moved into
  // the vector and when the vector grows, because just the pointer moves, not the Account.
  auto account = std::make_unique<Account>();
  Account &a = *account;
  a.engine = engine;
  // Gives null for another implementation of the interface; the handlers check `sync` before
  // asking for its queue or database.
  a.sync = dynamic_cast<Engine *>(engine.get());
  const QUrl url(engine->server_url());
  // QUrl returns -1 for a URL without a port, and the host is then shown alone. With user alice
  // and port 8080 the label becomes alice@host:8080.
  const QString host = url.port() > 0 ? QString("%1:%2").arg(url.host()).arg(url.port()) : url.host();
  a.label = engine->remote_user().isEmpty() ? host : engine->remote_user() + "@" + host;
  a.folder = engine->local_folder();
  // The folder is bound already: the account is unbound first (the files stay).
  a.bind_command = QString("otessal unbind-server --local-folder \"%3\", then otessal bind-server %1 %2 "
                           "--local-folder \"%3\"")
                       .arg(engine->remote_user(), engine->server_url(), a.folder);
  accounts_.push_back(std::move(account));

  EngineInterface *source = engine.get();
  connect(source, &EngineInterface::started, this, [this, &a] { on_started(a); });
  connect(source, &EngineInterface::online, this, [this, &a] { account_line(a, "online again"); });
  connect(source, &EngineInterface::offline, this, [this, &a] {
    // The reason is asked for when the signal is handled; an engine without one, or of another
    // kind, gets the plain wording.
    const QString reason = a.sync ? a.sync->offline_reason() : QString();
    account_line(a, reason.isEmpty() ? QStringLiteral("offline; retrying")
                                     : QString("offline: %1; retrying").arg(reason));
  });
  connect(source, &EngineInterface::syncStarted, this, [this, &a](int) { on_sync_started(a); });
  connect(source, &EngineInterface::syncCompleted, this, [this, &a] { on_sync_completed(a); });

  Engine *sync = a.sync;
  if (!sync)
    return;
  // A signal emitted before the connection was made is lost, so credentials that are invalid
  // already are looked up here; the invalidAuthentication handler below covers later refusals.
  if (sync->has_invalid_credentials())
    account_line(a, "cannot synchronize: " + credentials_problem(a));
  connect(sync, &Engine::syncActivity, this,
          [this, &a](const SyncActivity &activity) { on_activity(a, activity); });
  connect(sync, &Engine::syncPartialCompleted, this, [this, &a] { on_sync_partial(a); });
  connect(sync, &Engine::newConflict, this, [this, &a](qint64 id) { on_conflict(a, id); });
  connect(sync, &Engine::pairError, this,
          [this, &a](qint64 id, const QString &path, const QString &code, const QString &details, int count) {
            on_error(a, id, path, code, details, count);
          });
  // An engine may have no remote watcher; on_remote_poll() is then not called for it.
  if (RemoteWatcher *watcher = sync->remote_watcher())
    connect(watcher, &RemoteWatcher::updated, this, [this, &a] { on_remote_poll(a); });
  connect(sync, &Engine::invalidAuthentication, this,
          [this, &a] { account_line(a, "stopped: " + credentials_problem(a)); });
  connect(sync, &Engine::newReadonly, this, [this, &a](const QString &name, const QString &parent) {
    item_line(a,
              parent.isEmpty()
                  ? QString("not sent: %1 is read-only for you on the server; your change stays here only")
                        .arg(name)
                  : QString("not sent: %1, since %2 is read-only for you on the server; it stays here only")
                        .arg(name, parent));
  });
  connect(sync, &Engine::newLocked, this,
          [this, &a](const QString &name, const QString &owner, const QString &) {
            item_line(a, QString("not sent: %1 is locked on the server by %2; your change stays here only")
                             .arg(name, owner));
          });
  connect(sync, &Engine::deleteReadonly, this, [this, &a](const QString &name) {
    item_line(a,
              QString("not deleted on the server: you may not delete %1 there; it is no longer synchronized")
                  .arg(name));
  });
  connect(sync, &Engine::errorOpenedFile, this, [this, &a](const QString &path) {
    item_line(a, QString("waiting: %1 is in use by another program; tried again later").arg(shown(path)));
  });
  connect(sync, &Engine::longPathError, this, [this, &a](const QString &path) {
    item_line(a,
              QString("not synchronized: the path of %1 is too long for this system; shorten a name on the "
                      "server to get it")
                  .arg(shown(path)));
  });
  connect(sync, &Engine::noSpaceLeftOnDevice, this, [this, &a] {
    account_line(a, "suspended: no space left on the disk; synchronization resumes once some space is freed");
  });
  connect(sync, &Engine::diskSpaceBack, this,
          [this, &a] { account_line(a, "resumed: there is space on the disk again"); });
  connect(sync, &Engine::rootDeleted, this, [this, &a] {
    account_line(
        a, QString("the local folder %1 is gone; put it back, or bind the account again").arg(a.folder));
  });
  connect(sync, &Engine::rootMoved, this, [this, &a](const QString &path) {
    account_line(a,
                 QString("the local folder %1 was moved to %2; move it back to go on").arg(a.folder, path));
  });
  connect(sync, &Engine::fileAlreadyExists, this, [this, &a](const QString &existing, const QString &added) {
    item_line(a, QString("not synchronized: %1 has the same name as %2 for the server; rename one of them")
                     .arg(shown(added), shown(existing)));
  });
  connect(sync, &Engine::watcherError, this, [this, &a](const QString &message) {
    if (!message.isEmpty())
      account_line(
          a,
          QString("error while reading the server's changes: %1; tried again at the next poll").arg(message));
  });
}

// With a reason the text reads "no usable credentials (reason); bind the account again: ..." and
// the parentheses vanish without one. The callers put their own word in front, such as "stopped:
// ".
QString ConsoleReporter::credentials_problem(const Account &a) {
  const QString reason = a.sync ? a.sync->invalid_credentials_reason() : QString();
  return QString("no usable credentials%1; bind the account again: %2")
      .arg(reason.isEmpty() ? QString() : QString(" (%1)").arg(reason), a.bind_command);
}

// Returns nullptr for an engine that is not watched, which show_progress() takes as a transfer to
// skip. The pointer stays owned by `accounts_`.
ConsoleReporter::Account *ConsoleReporter::account_by_uid(const QString &uid) {
  for (const auto &account : accounts_)
    if (account->engine->uid() == uid)
      return account.get();
  return nullptr;
}

// --- Events ---------------------------------------------------------------------------------

void ConsoleReporter::on_started(Account &a) {
  account_line(a, QString("synchronizing %1 with %2").arg(a.folder, a.engine->server_url()));
}

// Raises the counter for the kind of activity and prints the item's line at once. The counters
// have to be raised here, for the cycle's summary is made from them and not from the database.
void ConsoleReporter::on_activity(Account &a, const SyncActivity &activity) {
  using Kind = SyncActivity::Kind;
  const QString path = shown(activity.path);
  // A negative size means it is not known, and the parentheses are then left out; a file of 0
  // bytes still shows "(0 B)".
  const QString size = activity.size >= 0 ? QString(" (%1)").arg(format_size(activity.size)) : QString();
  switch (activity.kind) {
  case Kind::Uploaded:
    ++a.uploaded;
    item_line(a, QString("uploaded %1%2").arg(path, size));
    break;
  case Kind::Downloaded:
    ++a.downloaded;
    // Here `from` is compared as a whole path: when it is set and differs, the file arrived under
    // another path than the one it came from, and both are shown.
    if (!activity.from.isEmpty() && activity.from != activity.path)
      item_line(a, QString("downloaded %1%2, renamed from %3").arg(path, size, shown(activity.from)));
    else
      item_line(a, QString("downloaded %1%2").arg(path, size));
    break;
  case Kind::FolderCreatedOnServer:
    ++a.created;
    item_line(a, QString("created folder %1 on the server").arg(path));
    break;
  case Kind::FolderCreatedLocally:
    ++a.created;
    item_line(a, QString("created folder %1 from the server").arg(path));
    break;
  case Kind::MovedOnServer:
    ++a.moved;
    // For a move on the server `from` is compared with the last part of the path, as a bare name.
    // With from "a.txt" and a path ending in "/b.txt" the line says renamed; with from "b.txt" the
    // name is unchanged and it says moved.
    if (!activity.from.isEmpty() && activity.from != last_name(activity.path))
      item_line(a, QString("renamed %1 to %2 on the server").arg(activity.from, path));
    else
      item_line(a, QString("moved %1 on the server").arg(path));
    break;
  case Kind::MovedLocally:
    ++a.moved;
    item_line(a, QString("moved %1 to %2, as on the server").arg(shown(activity.from), path));
    break;
  case Kind::DeletedOnServer:
    ++a.deleted;
    item_line(a, QString("deleted %1 on the server").arg(path));
    break;
  case Kind::DeletedLocally:
    ++a.deleted;
    item_line(a, QString("deleted %1, as on the server").arg(path));
    break;
  case Kind::KeptOnServer:
    // Both kept cases share one counter, which the summary words as "kept on one side".
    ++a.kept;
    item_line(a, QString("no longer synchronized: %1 was deleted here, the server keeps it").arg(path));
    break;
  case Kind::KeptLocally:
    ++a.kept;
    item_line(a, QString("kept %1: deleted on the server but changed here, it is sent again").arg(path));
    break;
  }
}

bool ConsoleReporter::catch_up(Account &a) {
  // Called again from within (a poll's end among the events delivered here): that one waits.
  if (a.summarizing)
    return false;
  // Set before the delivery and cleared after it, per account: another account may still print its
  // own summary from within this delivery.
  a.summarizing = true;
  // Signals queued from other threads wait as MetaCall events posted to this object. Naming the
  // receiver and the type runs those handlers now, without letting timers or other objects' events
  // in between.
  QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
  a.summarizing = false;
  return true;
}

void ConsoleReporter::on_sync_started(Account &a) {
  // A further start while the cycle is open must not restart the clock or drop the items counted
  // so far.
  if (a.cycle_open)
    return;
  a.cycle_open = true;
  a.cycle_timer.start();
  a.reset_counts();
  // No real count equals -1, so the first partial completion of the cycle is printed whatever its
  // number.
  a.waiting = -1;
}

void ConsoleReporter::on_sync_completed(Account &a) {
  if (!catch_up(a))
    return;
  // The timer has no meaning outside a cycle, so the time is then 0.0.
  const double seconds = a.cycle_open ? a.cycle_timer.elapsed() / 1000.0 : 0.0;
  QStringList done;
  if (a.uploaded)
    done << QString("%1 uploaded").arg(a.uploaded);
  if (a.downloaded)
    done << QString("%1 downloaded").arg(a.downloaded);
  if (a.created)
    done << plural(a.created, "folder created", "folders created");
  if (a.moved)
    done << QString("%1 moved").arg(a.moved);
  if (a.deleted)
    done << QString("%1 deleted").arg(a.deleted);
  if (a.kept)
    done << QString("%1 kept on one side").arg(a.kept);
  QString line = done.isEmpty()
                     ? QString("up to date (checked in %1 s)").arg(seconds, 0, 'f', 1)
                     : QString("synchronized in %1 s: %2").arg(seconds, 0, 'f', 1).arg(done.join(", "));
  if (a.sync) {
    if (EngineDAO *dao = a.sync->dao()) {
      // Conflicts and failures only extend the line. If the database throws, the cause goes to the
      // log and the summary is still printed without them.
      try {
        const qint64 conflicts = dao->get_conflict_count();
        const qint64 failed = dao->get_error_count(a.sync->queue()->get_error_threshold());
        QStringList left;
        if (conflicts)
          left << plural(conflicts, "conflict waits for you", "conflicts wait for you");
        if (failed)
          left << plural(failed, "item failed", "items failed");
        if (!left.isEmpty())
          line += "; " + left.join(", ");
      } catch (const std::exception &error) {
        qCWarning(lc).noquote() << "Cannot count the items left:" << error.what();
      }
    }
  }
  account_line(a, line);
  // Closing the cycle keeps on_remote_poll() from printing another summary at the next poll.
  a.cycle_open = false;
  a.reset_counts();
  a.waiting = -1;
}

// Tells how many items are left to try again while the rest is done. The cycle stays open, so its
// counts go on into the later summary.
void ConsoleReporter::on_sync_partial(Account &a) {
  if (!a.sync || !catch_up(a))
    return;
  const int waiting = a.sync->queue()->get_errors_count();
  // The signal can come repeatedly with the same items waiting; a line appears when their number
  // changes, say from 3 to 2.
  if (waiting == a.waiting)
    return;
  a.waiting = waiting;
  account_line(a, QString("%1 later; everything else is synchronized")
                      .arg(plural(waiting, "item is tried again", "items are tried again")));
}

// Ends a cycle that is still open although the engine has nothing running. Once the summary has
// closed it, later polls print nothing until another cycle starts.
void ConsoleReporter::on_remote_poll(Account &a) {
  // A start with nothing to do opens no cycle in the engine: the first poll after it says so.
  if (a.cycle_open && !a.engine->is_syncing() && a.engine->is_started())
    on_sync_completed(a);
}

void ConsoleReporter::on_conflict(Account &a, qint64 row_id) {
  if (!a.sync || a.conflicts_told.contains(row_id))
    return;
  // The engine checked the conflict already; the pair is only read for its path.
  const std::optional<DocPair> pair = a.sync->dao()->get_state_from_id(row_id);
  // Leaving before the id is remembered means that a pair not found now can still be announced by
  // a later signal.
  if (!pair)
    return;
  a.conflicts_told.insert(row_id);
  item_line(a, QString("conflict: %1 was changed both here and on the server, and neither version was "
                       "overwritten; to keep both, save yours under another name; to choose one, open the "
                       "application (otessal)")
                   .arg(shown(pair->local_path)));
}

// Prints one line per signalled error: given up, or tried again with the time when it is known.
// The reason joins the user's wording of the code with the shortened details.
void ConsoleReporter::on_error(Account &a, qint64 row_id, const QString &local_path, const QString &code,
                               const QString &details, int error_count) {
  // This code is passed over without a line.
  if (!a.sync || code == "Can be a temporary file")
    return;
  QString reason = describe_error(code);
  const QString detail = short_details(details);
  if (!detail.isEmpty())
    reason += QString(" (%1)").arg(detail);
  const QString path = shown(local_path);
  // The count must exceed the threshold, not just reach it: with a threshold of 3, the third error
  // still says "tried again" and the fourth says "given up".
  if (error_count > a.sync->queue()->get_error_threshold()) {
    item_line(
        a, QString("failed: %1: %2; given up. Once the cause is fixed, change the file or start the console "
                   "again to retry it")
               .arg(path, reason));
    return;
  }
  QString when;
  // The queue gives seconds since the epoch, shown as local time. Without a value the line ends in
  // "tried again" and names no time.
  if (const std::optional<qint64> next = a.sync->queue()->error_next_try(row_id))
    when = QString(" at %1").arg(QDateTime::fromSecsSinceEpoch(*next).toString("HH:mm:ss"));
  item_line(a, QString("error on %1: %2; tried again%3").arg(path, reason, when));
}

// Runs once a second, goes through the actions of all threads and prints a line for the large
// transfers that moved on enough. The engines emit nothing for this, so a transfer that begins and
// ends between two ticks shows no progress line.
void ConsoleReporter::show_progress() {
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  QSet<QString> seen;
  // get_actions() returns a copy of the map, so threads may register and finish actions while this
  // loop runs.
  for (const Action::Ptr &action : Action::get_actions()) {
    const auto *file = qobject_cast<const FileAction *>(action.data());
    // The minimum size also keeps the divisions below away from zero and from negative, unknown
    // sizes.
    if (!file || file->finished() || file->size() < PROGRESS_MIN_SIZE)
      continue;
    const bool upload = file->type() == QLatin1String("Upload");
    if (!upload && file->type() != QLatin1String("Download"))
      continue;
    Account *a = account_by_uid(file->engine());
    if (!a)
      continue;
    // Marked before the later checks, so that a transfer that prints nothing this time keeps its
    // entry in the clean-up at the end.
    seen.insert(file->uid());
    // Capped at the file's size, so the percentage cannot go above 100.
    const double bytes = std::min(file->progress(), double(file->size()));
    const int percent = int(std::floor(bytes * 100.0 / double(file->size())));
    // A complete transfer is left to the "uploaded" or "downloaded" line of on_activity().
    if (percent >= 100)
      continue;
    auto it = a->progress.find(file->uid());
    // The -1 values lie below any real progress, so a transfer is printed when first seen, even at
    // 0 %.
    if (it == a->progress.end())
      it = a->progress.insert(file->uid(), Account::Progress{-1, 0, -1});
    // At 37 % the tenth is 3. If the last line was at 31 %, no new tenth is reached, and a line
    // follows only when more bytes have passed and 5000 ms have gone by since.
    const int tenth = percent / 10;
    const bool step = tenth > it->tenth;
    const bool moved_on = bytes > it->bytes && now - it->at_ms >= PROGRESS_INTERVAL_MS;
    if (!step && !moved_on)
      continue;
    it->tenth = std::max(it->tenth, tenth);
    it->at_ms = now;
    it->bytes = bytes;
    QString path = QDir::fromNativeSeparators(file->filepath());
    const QString root = QDir::fromNativeSeparators(a->folder);
    // A file inside the local root is shown relative to it, another one by its name. The added
    // slash matters: without it, a file in /data/Sync2 would count as inside /data/Sync.
    path = path.startsWith(root + "/") ? path.mid(root.size() + 1) : last_name(path);
    item_line(*a, QString("%1 %2: %3 % of %4")
                      .arg(upload ? "uploading" : "downloading", path)
                      .arg(percent)
                      .arg(format_size(file->size())));
  }
  // Forgets the transfers not seen in this round, so the entries do not pile up. erase() returns
  // the next iterator, which is why the loop header does not advance by itself.
  for (const auto &account : accounts_)
    for (auto it = account->progress.begin(); it != account->progress.end();)
      it = seen.contains(it.key()) ? std::next(it) : account->progress.erase(it);
}

// --- The end of the run -----------------------------------------------------------------------

QStringList ConsoleReporter::problems(Account &a) const {
  // An empty list means the account is complete. The first three checks return at once, since a
  // single cause explains everything left undone; being offline does not, and the counts from the
  // database are added to it.
  QStringList found;
  Engine *sync = a.sync;
  if (sync && sync->has_invalid_credentials()) {
    found << credentials_problem(a);
    return found;
  }
  if (!Feature::synchronization.load()) {
    found << "synchronization is turned off";
    return found;
  }
  if (!a.engine->is_started()) {
    found << QString("offline: no answer from the server at %1").arg(a.engine->server_url());
    return found;
  }
  if (a.engine->is_offline()) {
    const QString reason = sync ? sync->offline_reason() : QString();
    found << (reason.isEmpty() ? QStringLiteral("offline") : "offline: " + reason);
  }
  // Without a database nothing more can be counted, and the reasons found so far stand.
  if (!sync || !sync->dao())
    return found;
  try {
    EngineDAO &dao = *sync->dao();
    const int threshold = sync->queue()->get_error_threshold();
    const DocPairs conflicts = dao.get_conflicts();
    if (!conflicts.isEmpty())
      found << QString("%1: %2").arg(plural(conflicts.size(), "unresolved conflict", "unresolved conflicts"),
                                     some_paths(conflicts));
    const DocPairs failed = dao.get_errors(threshold);
    if (!failed.isEmpty())
      found << QString("%1: %2").arg(
          plural(failed.size(), "item given up after errors", "items given up after errors"),
          some_paths(failed));
    const qint64 pending = dao.get_syncing_count(threshold + 1);
    if (pending > 0)
      found << plural(pending, "item not synchronized yet", "items not synchronized yet");
  } catch (const std::exception &error) {
    // A failed read becomes a reason of its own, so the account is not reported as synchronized
    // when its state is unknown.
    found << QString("its database could not be read (%1)").arg(error.what());
  }
  return found;
}

void ConsoleReporter::finish() {
  // The closing lines are printed once, even if finish() is called again.
  if (finished_)
    return;
  finished_ = true;
  // Delivers the item lines still queued, so that they come before the closing summary.
  QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
  // Outside a synchronize-and-quit run there is no summary, and `failed_` stays false, which
  // leaves the exit code as it is.
  if (!Options::get_bool("sync_and_quit")) {
    flush();
    return;
  }
  for (const auto &account : accounts_) {
    const QStringList found = problems(*account);
    if (found.isEmpty()) {
      QString line = "everything is synchronized";
      if (account->sync && account->sync->dao()) {
        // The numbers are an addition: the text is appended after both counts were read, so an
        // exception leaves the line whole, just without them.
        try {
          EngineDAO &dao = *account->sync->dao();
          line += QString(" (%1, %2)")
                      .arg(plural(dao.get_sync_count("file"), "file", "files"),
                           plural(dao.get_sync_count("folder"), "folder", "folders"));
        } catch (const std::exception &) {
        }
      }
      account_line(*account, line);
      continue;
    }
    // One incomplete account is enough to make the whole run fail.
    failed_ = true;
    account_line(*account, "not everything could be synchronized: " + found.join("; "));
  }
  flush();
}

// An exit code other than 0 is passed on unchanged, so a loop ending with 3 gives 3 even when
// items are missing; 0 becomes 1 then.
int ConsoleReporter::exit_code(int loop_code) const {
  return loop_code == 0 && failed_ ? 1 : loop_code;
}

// --- Output -----------------------------------------------------------------------------------

QString ConsoleReporter::format_size(qint64 size) {
  // Returning here guarantees that the loop below runs at least once, so `unit` has left -1 before
  // it is used as an index.
  if (size < 1024)
    return QString("%1 B").arg(size);
  const char *units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = double(size);
  int unit = -1;
  // 1536 is divided once and gives "1.5 KiB". The limit on `unit` stops at the last entry, so
  // larger values stay in TiB with more digits.
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  return QString("%1 %2").arg(value, 0, 'f', 1).arg(units[unit]);
}

QString ConsoleReporter::describe_error(const QString &code) {
  static const QHash<QString, QString> texts = {
      {"SERVER_ERROR", "the server failed"},
      {"FORBIDDEN", "the server refused access to it"},
      {"INVALID_CREDENTIALS", "the server refused the credentials"},
      {"CORRUPT", "the content received did not match the server's digest"},
      {"DEDUP", "another item already has that name"},
      {"NO_SPACE_LEFT_ON_DEVICE", "no space left on the disk"},
      {"ILLEGAL_STATE", "its state is not one the client can handle"},
  };
  // Known codes come first, then the prefix of the handler errors; another code is shown as it is,
  // so that it is not lost.
  if (const auto it = texts.find(code); it != texts.end())
    return *it;
  if (code.startsWith("SYNC_HANDLER_"))
    return QStringLiteral("an unexpected error (see the log)");
  return code;
}

void ConsoleReporter::account_line(const Account &a, const QString &text) {
  write(QString("%1: %2").arg(a.label, text));
  // Account lines are rare and matter: out at once.
  flush();
}

void ConsoleReporter::item_line(const Account &a, const QString &text) {
  write(accounts_.size() > 1 ? QString("%1: %2").arg(a.label, text) : text);
}

// Encodes as UTF-8 and only fills the stream's buffer. A running timer is not restarted, so a
// steady flow of lines cannot keep putting off the flush.
void ConsoleReporter::write(const QString &line) {
  const QByteArray bytes = line.toUtf8() + '\n';
  std::fwrite(bytes.constData(), 1, size_t(bytes.size()), out_);
  // Lines go out together a moment later: one write for a burst of synchronized files.
  if (!flush_timer_.isActive())
    flush_timer_.start();
}

void ConsoleReporter::flush() {
  // Whatever the timer was waiting for goes out now; the next write() starts it again.
  flush_timer_.stop();
  std::fflush(out_);
}

} // namespace ovtessal
