#include "ovtessal/engine/processor.h"

#include "ovtessal/client/local/local_client_mixin.h"
#include "ovtessal/client/remote_client.h"
#include "ovtessal/core/constants.h"
#include "ovtessal/core/error_capture.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/options.h"
#include "ovtessal/core/utils_digest.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/dao/sqlite.h"

#include "orvane/errors.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMetaMethod>
#include <QThread>

#include <cerrno>
#include <utility>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.engine.processor")

// How long a processor tries again for a pair held by someone else before setting it aside, and
// the pause between two tries.
constexpr qint64 PAIR_HOLD_WAIT_MS = 200;
constexpr unsigned long PAIR_HOLD_RETRY_MS = 5;

bool is_no_space(int code) {
  return code == EDQUOT || code == EFBIG || code == ENOMEM || code == ENOSPC || code == ENOBUFS ||
         code == ERANGE;
}

bool is_long_path(int code) {
#ifdef Q_OS_WIN
  if (code == 111 || code == 121 || code == 123 || code == 124 || code == 206 || code == 1223)
    return true;
#endif
  return code == ENAMETOOLONG;
}

// A name that is one safe path component: no separator, no "." or "..", no control character.
bool is_safe_component(const QString &name) {
  if (name.isEmpty() || name == "." || name == ".." || name.size() > 200)
    return false;
  for (const QChar c : name)
    if (c == '/' || c == '\\' || c == ':' || c.unicode() < 0x20)
      return false;
  return true;
}
} // namespace

// Shared by all processors of the process and keyed by engine uid, so two engines do not block
// each other over equal relative paths.
QMutex Processor::soft_locks_mutex_;
QHash<QString, QSet<QString>> Processor::soft_locks_;
QMutex Processor::readonly_mutex_;
QHash<QString, QHash<QString, QPair<int, int>>> Processor::readonly_locks_;

Processor::Processor(ProcessorEngine *engine, EngineDAO *dao, QueueGetter getter, const QString &name)
    : EngineWorker(engine, dao, name), engine_(engine), getter_(std::move(getter)) {}

Processor::~Processor() {
  end_thread();
}

std::optional<QString> Processor::current_local_path() const {
  QMutexLocker locker(&current_mutex_);
  if (!current_)
    return std::nullopt;
  return current_->local_path;
}

std::optional<DocPair> Processor::current_pair() const {
  QMutexLocker locker(&current_mutex_);
  return current_;
}

void Processor::set_current(const std::optional<DocPair> &pair) {
  QMutexLocker locker(&current_mutex_);
  current_ = pair;
}

void Processor::report(SyncActivity::Kind kind, const DocPair &pair, const QString &path, const QString &from,
                       qint64 size) {
  static const QMetaMethod signal = QMetaMethod::fromSignal(&Processor::pairActivity);
  if (!isSignalConnected(signal))
    return;
  SyncActivity activity;
  activity.kind = kind;
  activity.path = path.isEmpty() ? pair.local_path : path;
  activity.from = from;
  activity.size = size >= 0 ? size : pair.size;
  activity.folderish = pair.folderish;
  Q_EMIT pairActivity(activity);
}

void Processor::clear_soft_locks(const QString &engine_uid) {
  QMutexLocker locker(&soft_locks_mutex_);
  soft_locks_.remove(engine_uid);
}

bool Processor::has_soft_lock(const QString &engine_uid, const QString &path) {
  QMutexLocker locker(&soft_locks_mutex_);
  // value() returns an empty set for an unknown engine and adds no entry, so asking leaves the
  // table unchanged.
  return soft_locks_.value(engine_uid).contains(path.toLower());
}

// Does not wait: a path already held raises PairInterrupt, which handle_errors turns into a
// one-second pause and a requeue. Keys are lower-cased, so "Docs/A.txt" and "docs/a.txt" count as
// one path.
void Processor::take_soft_lock(const QString &path) {
  QMutexLocker locker(&soft_locks_mutex_);
  QSet<QString> &paths = soft_locks_[engine_->uid()];
  const QString key = path.toLower();
  if (paths.contains(key))
    throw PairInterrupt();
  paths.insert(key);
}

void Processor::release_soft_lock(const QString &path) {
  QMutexLocker locker(&soft_locks_mutex_);
  // Looked up with find, so that a release after clear_soft_locks does not create the engine's
  // entry again; releasing a path that is not held does nothing.
  auto it = soft_locks_.find(engine_->uid());
  if (it != soft_locks_.end())
    it->remove(path.toLower());
}

QString Processor::tmp_download_folder(const QString &download_dir, const QString &remote_ref) {
  // Uses the part after the last '#', so "x#y#42" gives the folder "42". A part that cannot serve
  // as a folder name is replaced by the SHA-256 of the whole ref, 64 hex digits, which is the same
  // at each call, so a later attempt finds the same folder.
  QString part = remote_ref.mid(remote_ref.lastIndexOf('#') + 1);
  if (!is_safe_component(part))
    part = QString::fromLatin1(
        QCryptographicHash::hash(remote_ref.toUtf8(), QCryptographicHash::Sha256).toHex());
  return QDir::cleanPath(download_dir + "/" + part);
}

QString Processor::tmp_folder(const DocPair &pair) const {
  return tmp_download_folder(engine_->download_dir(), pair.remote_ref);
}

void Processor::remove_tmp_folder(const DocPair &pair) {
  const QString root = QDir::cleanPath(engine_->download_dir());
  const QString folder = tmp_folder(pair);
  // Only ever below the engine's download folder.
  if (root.isEmpty() || !folder.startsWith(root + "/") || folder == root)
    return;
  // Looked up first: removing a missing name still holds the download folder for every
  // processor (the partial file is usually placed already).
  const QString partial = tmp_download_file(pair);
  if (QFileInfo::exists(partial))
    QFile::remove(partial);
  if (QFileInfo::exists(folder))
    QDir(folder).removeRecursively();
}

Processor::Handler Processor::handler_of(PairState state) {
  static const auto table = [] {
    std::array<Handler, PAIR_STATE_COUNT> t{};
    t[size_t(PairState::LocallyCreated)] = &Processor::synchronize_locally_created;
    t[size_t(PairState::LocallyResolved)] = &Processor::synchronize_locally_resolved;
    t[size_t(PairState::LocallyModified)] = &Processor::synchronize_locally_modified;
    t[size_t(PairState::LocallyMoved)] = &Processor::synchronize_locally_moved;
    t[size_t(PairState::LocallyMovedCreated)] = &Processor::synchronize_locally_moved_created;
    t[size_t(PairState::LocallyMovedRemotelyModified)] =
        &Processor::synchronize_locally_moved_remotely_modified;
    t[size_t(PairState::LocallyDeleted)] = &Processor::synchronize_locally_deleted;
    t[size_t(PairState::RemotelyCreated)] = &Processor::synchronize_remotely_created;
    t[size_t(PairState::RemotelyModified)] = &Processor::synchronize_remotely_modified;
    t[size_t(PairState::RemotelyDeleted)] = &Processor::synchronize_remotely_deleted;
    t[size_t(PairState::Conflicted)] = &Processor::synchronize_conflicted;
    t[size_t(PairState::DeletedUnknown)] = &Processor::synchronize_inconsistent;
    t[size_t(PairState::UnknownDeleted)] = &Processor::synchronize_inconsistent;
    t[size_t(PairState::DirectTransfer)] = &Processor::synchronize_direct_transfer;
    return t;
  }();
  return table[size_t(state)];
}

std::vector<PairState> Processor::handled_states() {
  std::vector<PairState> states;
  for (int i = 0; i < PAIR_STATE_COUNT; ++i)
    if (handler_of(PairState(i)))
      states.push_back(PairState(i));
  return states;
}

bool Processor::skips(PairState pair_state) {
  return pair_state == PairState::Synchronized || pair_state == PairState::Unsynchronized ||
         pair_state == PairState::ParentRemotelyDeleted;
}

bool Processor::check_pair_state(const DocPair &pair) const {
  // A Direct Transfer item waits until its parent folder exists on the server.
  if (pair.local_state == LocalState::Direct && pair.remote_state == RemoteState::Todo)
    return false;
  return !skips(pair.pair_state);
}

void Processor::_execute() {
  thread_id_ = static_cast<qint64>(Action::current_thread_id());
  while (true) {
    _interact();
    std::optional<QueueItem> item = getter_();
    if (!item)
      break;
    handle_item(*item);
    send_status(item->id);
    _interact();
  }
}

void Processor::send_status(qint64 row_id) {
  // Read again once released: what the handler left, without this processor's hold.
  try {
    const std::optional<DocPair> pair = dao()->get_state_from_id(row_id);
    if (pair && !pair->local_path.isEmpty())
      engine_->send_sync_status(*pair, engine_->local()->abspath(pair->local_path));
  } catch (const std::exception &error) {
    qCDebug(lc).noquote() << QString("No file-manager status for pair %1: %2").arg(row_id).arg(error.what());
  }
}

bool Processor::held_by_local_watcher(qint64 row_id) const {
  const std::optional<quint64> watcher = engine_->local_watcher_thread();
  if (!watcher)
    return false;
  const std::optional<DocPair> pair = dao()->get_state_from_id(row_id);
  return pair && pair->processor == qint64(*watcher);
}

void Processor::handle_item(const QueueItem &item) {
  checked_parent_.reset();
  finished_upload_.reset();
  released_ = false;
  held_id_ = item.id;
  DocPair pair;
  bool acquired = false;
  // The local watcher holds a pair for the few milliseconds it takes to record a file-system
  // event, often the second event of the save that queued the pair: a few short tries spare such
  // a pair the postponement meant for a pair another processor works on (that one is set aside
  // at once: its processor may be at it for long, and will have dealt with the change).
  QElapsedTimer waited;
  waited.start();
  QueueManagerInterface *queue = engine_->queue_manager();
  for (;;) {
    try {
      pair =
          thread_id_ ? dao()->acquire_pair(*thread_id_, item.id) : dao()->acquire_state(thread_id_, item.id);
      acquired = true;
      break;
    } catch (const sqlite::DatabaseError &error) {
      if (!error.is_locked())
        break;
      if (!held_by_local_watcher(item.id)) {
        // Another processor works on the pair: it is queued again once that one lets it go,
        // rather than set aside for a while. The holder may have let go meanwhile.
        if (!queue || !queue->retry_when_released(item.id))
          break;
        const std::optional<DocPair> now = dao()->get_state_from_id(item.id);
        if (!now) {
          queue->cancel_retry(item.id);
          break; // the pair is gone
        }
        if (now->processor != 0) {
          qCDebug(lc).noquote() << "Held by another processor, tried again once released:" << item.to_text();
          set_current(std::nullopt);
          return;
        }
        if (!queue->cancel_retry(item.id)) {
          set_current(std::nullopt);
          return; // already queued again by its holder
        }
        // Free again: tried once more, a bounded number of times.
        if (waited.elapsed() >= PAIR_HOLD_WAIT_MS)
          break;
        _interact();
        continue;
      }
      if (waited.elapsed() >= PAIR_HOLD_WAIT_MS)
        break;
    }
    QThread::msleep(PAIR_HOLD_RETRY_MS);
    _interact();
  }
  if (!acquired) {
    if (std::optional<DocPair> state = dao()->get_state_from_id(item.id)) {
      qCDebug(lc).noquote()
          << QString("Cannot acquire state for item %1 (%2)").arg(item.to_text(), state->to_text());
      postpone_pair(*state, QStringLiteral("Pair in use"), std::nullopt, Options::pair_in_use_delay());
    }
    qCDebug(lc).noquote() << "Did not acquire state, dropping" << item.to_text();
    set_current(std::nullopt);
    return;
  }
  set_current(pair);
  const PairRelease release_held(*this, item.id);
  // A second item of the pair, taken while another processor worked on it: when that work
  // ended in an error, the pair waits for its next try like the first item.
  if (queue && queue->in_error_map(item.id)) {
    qCDebug(lc).noquote() << "Set aside meanwhile, dropping" << item.to_text();
    set_current(std::nullopt);
    return;
  }
  const QString handler_name = QStringLiteral("_synchronize_") + to_text(pair.pair_state);
  std::exception_ptr error;
  try {
    if (!check_pair_state(pair)) {
      qCDebug(lc).noquote() << "Skip non-processable" << pair.to_text();
      remove_void_transfers(pair);
    } else {
      qCDebug(lc).noquote() << QString("Executing processor on %1(%2)").arg(pair.to_text()).arg(pair.version);
      const Handler handler = handler_of(pair.pair_state);
      if (!handler) {
        qCDebug(lc).noquote() << "Unhandled doc_pair.pair_state=" + to_text(pair.pair_state);
        increase_error(pair, QStringLiteral("ILLEGAL_STATE"));
      } else {
        current_metrics_ = {{"handler", QString(to_text(pair.pair_state))}, {"start_ns", monotonic_ns()}};
        if (pair.local_state == LocalState::Direct)
          direct_transfer_handling(pair);
        else
          synchronization_handling(pair, handler, handler_name);
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  // An upload linked by a handler that ended before its last write: the record goes now, as it
  // would have right after the linking.
  try {
    remove_finished_upload();
  } catch (...) {
    if (!error)
      error = std::current_exception();
  }
  if (error) {
    // Released by its own write after a failure: whatever the handler wrote before.
    released_ = false;
    handle_errors(pair, handler_name, error);
  }
}

bool Processor::synchronize(DocPair &pair, std::optional<qint64> version, bool dynamic_states) {
  const bool synchronized = dao()->synchronize_state(pair, version, dynamic_states);
  // The write that marks the held pair synchronized frees it too.
  if (synchronized && pair.id == held_id_)
    released_ = true;
  return synchronized;
}

void Processor::grouped_writes(const std::function<void()> &writes) {
  const bool released = released_;
  const std::optional<QString> finished_upload = finished_upload_;
  try {
    dao()->grouped_writes(writes);
  } catch (...) {
    // Rolled back: a synchronization written in the group did not free the pair after all, nor
    // did a removal of the upload record take place.
    released_ = released;
    finished_upload_ = finished_upload;
    throw;
  }
}

void Processor::remove_finished_upload() {
  if (!finished_upload_)
    return;
  const QString path = *std::exchange(finished_upload_, std::nullopt);
  dao()->transfers().remove_transfer(TransferKind::Upload, std::nullopt, path, false);
}

void Processor::release(qint64 row_id) {
  // The thread holds only the pair it acquired: released by its id, unless its last write did.
  try {
    if (thread_id_ && !released_)
      dao()->release_pair(*thread_id_, row_id);
  } catch (const sqlite::DatabaseError &error) {
    qCWarning(lc).noquote()
        << QString("Cannot release processor %1: %2").arg(*thread_id_).arg(error.message());
  }
  set_current(std::nullopt);
  try {
    if (QueueManagerInterface *queue = engine_->queue_manager())
      queue->pair_released(row_id);
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << QString("Cannot queue pair %1 again: %2").arg(row_id).arg(error.what());
  }
}

void Processor::postpone_pair(DocPair &pair, const QString &reason, const std::optional<QString> &error,
                              std::optional<int> interval) {
  qCDebug(lc).noquote() << QString("Postpone action on document(%1): %2").arg(reason, pair.to_text());
  // Set to 1 whatever the count was, so that repeated postponements do not add up as failures.
  // Without an interval the delay is left to the queue.
  pair.error_count = 1;
  if (QueueManagerInterface *queue = engine_->queue_manager())
    queue->push_error(pair, error, interval);
}

void Processor::handler_error(DocPair &pair, const QString &name, const std::exception &error) {
  const auto *os = dynamic_cast<const OSError *>(&error);
  const auto *database = dynamic_cast<const sqlite::DatabaseError *>(&error);
  if ((os && is_no_space(os->error_code())) || (database && database->is_no_space())) {
    engine_->suspend();
    qCWarning(lc).noquote() << "No space left on device!";
    // The error is recorded when the database can still take it; the pair is tried again
    // once the engine resumes either way.
    try {
      increase_error(pair, QStringLiteral("NO_SPACE_LEFT_ON_DEVICE"), QString::fromUtf8(error.what()));
    } catch (const sqlite::DatabaseError &again) {
      qCWarning(lc).noquote() << "Cannot record the error:" << again.message();
      if (QueueManagerInterface *queue = engine_->queue_manager())
        queue->push(pair);
    }
    Q_EMIT noSpaceLeftOnDevice();
    return;
  }
  qCCritical(lc).noquote() << QString("Unknown error: %1").arg(QString::fromUtf8(error.what()));
  increase_error(pair, QStringLiteral("SYNC_HANDLER_") + name, QString::fromUtf8(error.what()));
}

void Processor::handle_errors(DocPair &pair, const QString &handler_name, std::exception_ptr error) {
  const auto what = [](const std::exception &e) { return QString::fromUtf8(e.what()); };
  try {
    std::rethrow_exception(error);
  } catch (const ThreadInterrupt &) {
    if (QueueManagerInterface *queue = engine_->queue_manager())
      queue->push(pair);
    throw;
  } catch (const NotFound &e) {
    qCWarning(lc).noquote() << "The document or its parent does not exist anymore:" << what(e);
    remove_void_transfers(pair);
  } catch (const orvane::Unauthorized &) {
    giveup_error(pair, QStringLiteral("INVALID_CREDENTIALS"));
  } catch (const orvane::Forbidden &e) {
    qCWarning(lc).noquote() << QString("Access to the document %1 on server %2 is forbidden for user %3")
                                   .arg(pair.remote_ref, engine_->hostname(), engine_->remote_user());
    // Recorded, so that the user sees why and the pair is retried later.
    increase_error(pair, QStringLiteral("FORBIDDEN"), what(e));
  } catch (const PairInterrupt &e) {
    qCDebug(lc).noquote() << "PairInterrupt, wait 1s and requeue";
    QThread::sleep(1);
    if (QueueManagerInterface *queue = engine_->queue_manager())
      queue->push(pair);
  } catch (const ParentNotSynced &e) {
    qCDebug(lc).noquote() << "ParentNotSynced, wait 1s and requeue";
    QThread::sleep(1);
    if (QueueManagerInterface *queue = engine_->queue_manager())
      queue->push(pair);
  } catch (const orvane::ConnectionError &e) {
    postpone_pair(pair, QStringLiteral("CONNECTION_ERROR"), what(e));
  } catch (const orvane::OngoingRequestError &e) {
    postpone_pair(pair, QStringLiteral("OngoingRequest"), QStringLiteral("OngoingRequest: ") + what(e));
  } catch (const orvane::Conflict &e) {
    qCWarning(lc).noquote() << "Delaying conflicted document";
    postpone_pair(pair, QStringLiteral("Conflict"), what(e));
  } catch (const orvane::HTTPError &e) {
    const int status = e.status;
    if (status == 404) {
      qCDebug(lc).noquote() << "The document does not exist anymore";
      dao()->remove_state(pair);
    } else if (status == 416) {
      qCWarning(lc).noquote() << "Invalid downloaded temporary file";
      remove_tmp_folder(pair);
      postpone_pair(pair, QStringLiteral("Requested Range Not Satisfiable"));
    } else if (status == 405 || status == 408 || status == 500) {
      increase_error(pair, QStringLiteral("SERVER_ERROR"), what(e));
    } else if (status == 502 || status == 503 || status == 504) {
      qCWarning(lc).noquote() << "Server is unavailable";
      check_server_unavailable(pair);
    } else {
      handler_error(pair, QString("%1_http_error_%2").arg(handler_name).arg(status), e);
    }
  } catch (const orvane::UploadError &e) {
    if (e.info.contains(QLatin1String("ExpiredToken")))
      dao()->transfers().remove_transfer(TransferKind::Upload, pair.id, std::nullopt,
                                         pair.local_state == LocalState::Direct);
    qCWarning(lc).noquote() << QString("Delaying failed upload of %1 (error: %2)").arg(e.name, e.info);
    postpone_pair(pair, QStringLiteral("Upload"), what(e));
  } catch (const DownloadPaused &e) {
    qCDebug(lc).noquote() << "Pausing download" << e.transfer_id;
    dao()->transfers().set_transfer_doc(TransferKind::Download, e.transfer_id, engine_->uid(), pair.id);
  } catch (const UploadPaused &e) {
    qCDebug(lc).noquote() << "Pausing upload" << e.transfer_id;
    dao()->transfers().set_transfer_doc(TransferKind::Upload, e.transfer_id, engine_->uid(), pair.id);
  } catch (const FileChangedDuringUpload &e) {
    // Nothing was linked: the content is read again, and sent, once the file is left alone.
    qCInfo(lc).noquote() << "Local file changed while it was sent, sent again once left alone:"
                         << pair.local_path;
    if (pair.local_state != LocalState::Direct) {
      if (const std::optional<FileInfo> info = engine_->local()->try_get_info(pair.local_path)) {
        pair.local_digest = UNACCESSIBLE_HASH;
        dao()->update_local_state(pair, *info, false, false);
      }
    }
    postpone_pair(pair, QStringLiteral("Unaccessible hash"), what(e),
                  int(std::max<qint64>(1, Options::get_int(QStringLiteral("quiet_delay")))));
  } catch (const DuplicationDisabledError &e) {
    giveup_error(pair, QStringLiteral("DEDUP"), what(e));
  } catch (const orvane::CorruptedFile &e) {
    increase_error(pair, QStringLiteral("CORRUPT"), what(e));
  } catch (const UnknownDigest &e) {
    qCDebug(lc).noquote() << "Putting the document in the ignore list as it has a non-standard remote digest"
                          << pair.remote_digest;
    dao()->unsynchronize_state(pair, QStringLiteral("REMOTE_HASH_ASYNC"));
  } catch (const TrashError &e) {
    Q_EMIT errorOpenedFile(pair.local_path);
    postpone_pair(pair, QStringLiteral("Trashing not possible"), what(e));
  } catch (const OSError &e) {
    const int code = e.error_code();
    if (code == EACCES || code == EPERM || code == EBUSY) {
      qCDebug(lc).noquote() << QString("Document used by another software, delaying action(%1) on %2, ref=%3")
                                   .arg(to_text(pair.pair_state), pair.local_path, pair.remote_ref);
      Q_EMIT errorOpenedFile(pair.local_path);
      postpone_pair(pair, QStringLiteral("Used by another process"), what(e));
    } else if (code == ENOENT || code == ESRCH) {
      qCDebug(lc).noquote() << "The document does not exist anymore locally";
      dao()->remove_state(pair);
    } else if (is_long_path(code)) {
      dao()->remove_filter(pair.remote_parent_path + "/" + pair.remote_ref);
      Q_EMIT longPathError(pair.local_path);
    } else {
      handler_error(pair, handler_name, e);
    }
  } catch (const orvane::OrvaneError &e) {
    handler_error(pair, handler_name, e);
  } catch (const TessalError &e) {
    handler_error(pair, handler_name, e);
  } catch (const std::runtime_error &e) {
    if (what(e).contains(QLatin1String("but the refreshed credentials are still expired"))) {
      qCWarning(lc).noquote()
          << "AWS credentials were refreshed, but the refreshed credentials are still expired";
      qCWarning(lc).noquote() << "Reinitializing the upload";
      dao()->transfers().remove_transfer(TransferKind::Upload, pair.id, std::nullopt,
                                         pair.local_state == LocalState::Direct);
      return;
    }
    // Recorded on the pair first, so that it is retried instead of left held until a restart.
    handler_error(pair, handler_name, e);
    if (const auto *database = dynamic_cast<const sqlite::DatabaseError *>(&e);
        database && database->is_no_space())
      return; // the engine is suspended until space is freed
    throw;
  } catch (const std::exception &e) {
    qCCritical(lc).noquote() << "Unexpected error:" << what(e);
    capture_error(e);
    handler_error(pair, handler_name, e);
  }
}

void Processor::check_server_unavailable(DocPair &pair) {
  if (pair.pair_state != PairState::LocallyCreated) {
    postpone_pair(pair, QStringLiteral("Server unavailable"));
    return;
  }
  try {
    Remote *remote = engine_->remote();
    const QJsonObject doc = remote->fetch(QStringLiteral("/default-domain/workspaces/") +
                                          QDir::fromNativeSeparators(pair.local_path));
    const QString uid = doc.value("uid").toString();
    if (uid.isEmpty())
      throw NotFound();
    const RemoteFileInfo item =
        remote->get_fs_info(QStringLiteral("defaultFileSystemItemFactory#default#") + uid);
    // Adopted only when it is the same content under the expected parent.
    const std::optional<DocPair> parent = dao()->get_state_from_local(pair.local_parent_path);
    const bool same_parent = parent && !parent->remote_ref.isEmpty() && item.parent_uid == parent->remote_ref;
    bool same_digest = pair.folderish;
    if (!pair.folderish && item.digest) {
      const QString local_digest = pair.local_digest.value_or(QString());
      same_digest = engine_->local()->is_equal_digests(local_digest, *item.digest, pair.local_path,
                                                       item.digest_algorithm.value_or(QString()));
    }
    if (!same_parent || !same_digest) {
      postpone_pair(pair, QStringLiteral("Server unavailable"));
      return;
    }
    qCInfo(lc).noquote() << "The document has already been uploaded to the server";
    pair.remote_ref = item.uid;
    const int cut = item.path.indexOf(QLatin1String("/defaultFileSystemItemFactory"));
    const QString remote_parent_path =
        cut > 0 ? item.path.left(cut) : parent->remote_parent_path + "/" + parent->remote_ref;
    dao()->update_remote_state(pair, item, remote_parent_path, {.versioned = false, .queue = false});
    synchronize(pair);
    dao()->update_last_transfer(pair.id, TransferKind::Upload);
    remove_void_transfers(pair);
    Q_EMIT pairSyncEnded(current_metrics_);
  } catch (const ThreadInterrupt &) {
    throw;
  } catch (const std::exception &) {
    postpone_pair(pair, QStringLiteral("Server unavailable"));
  }
}

void Processor::synchronization_handling(DocPair &pair, Handler handler, const QString &handler_name) {
  LocalClientMixin *local = engine_->local();
  Remote *remote = engine_->remote();
  if (pair.pair_state == PairState::RemotelyCreated && !pair.folderish) {
    const DigestStatus status = utils::digest_status(pair.remote_digest);
    if (status != DigestStatus::OK) {
      qCDebug(lc).noquote() << "Skip non-standard remote digest" << pair.remote_digest;
      const QString reason = status == DigestStatus::REMOTE_HASH_EMPTY   ? "REMOTE_HASH_EMPTY"
                             : status == DigestStatus::REMOTE_HASH_ASYNC ? "REMOTE_HASH_ASYNC"
                                                                         : "REMOTE_HASH_EXOTIC";
      dao()->unsynchronize_state(pair, reason);
      return;
    }
  }

  if (is_local_change(pair.pair_state) && !pair.remote_ref.isEmpty()) {
    std::optional<RemoteFileInfo> item;
    try {
      item = remote->get_fs_info(pair.remote_ref);
    } catch (const NotFound &) {
    }
    // The answer stands only for the pair as it was acquired: a change a watcher recorded
    // meanwhile (a deletion seen by a poll while the answer was on its way, say) is newer, and
    // the pair is handled again from it instead of being overwritten with the answer.
    bool changed = false;
    std::optional<DocPair> current;
    grouped_writes([&] {
      current = dao()->get_state_from_id(pair.id, true);
      changed = !current || current->version != pair.version;
      if (changed || !item)
        return;
      if (item->digest && !pair.remote_digest.isEmpty() && *item->digest != pair.remote_digest)
        pair.remote_state = RemoteState::Modified;
      else if (pair.folderish && item->name != pair.remote_name)
        pair.remote_state = RemoteState::Moved;
      dao()->update_remote_state(pair, *item, std::nullopt, {.versioned = false, .queue = false});
    });
    if (changed) {
      qCDebug(lc).noquote() << "Pair changed while its server item was checked, handled again:"
                            << (current ? current->to_text() : pair.to_text());
      if (current && check_pair_state(*current))
        if (QueueManagerInterface *queue = engine_->queue_manager())
          queue->push(*current);
      return;
    }
    if (!item) {
      // The server document is gone: the handlers treat the pair as new on the server, and the
      // file, no longer carrying the identifier, is sent as a document of its own instead of
      // taking the one someone deleted back out of the trash.
      if (!pair.folderish && local->get_remote_id(pair.local_path) == pair.remote_ref)
        local->remove_remote_id(pair.local_path);
      pair.remote_ref.clear();
    } else {
      if (pair.pair_state == PairState::Conflicted) {
        // Found here rather than by a watcher: the engine hears of it as of any other conflict.
        dao()->set_conflict_state(pair);
        return;
      }
      std::optional<DocPair> fresh = dao()->get_state_from_id(pair.id);
      if (!fresh || !check_pair_state(*fresh))
        return;
      pair = *fresh;
      handler = handler_of(pair.pair_state);
      if (!handler)
        return;
    }
  }

  const auto parent_pair = pair.remote_parent_ref.isEmpty()
                               ? std::optional<DocPair>()
                               : dao()->get_normal_state_from_remote(pair.remote_parent_ref);
  // The handler of a remote creation starts from the same parent: read once.
  checked_parent_ = parent_pair;
  if (parent_pair && parent_pair->last_error.value_or(QString()) == "DEDUP")
    return;

  if (!local->exists(pair.local_parent_path)) {
    if (!parent_pair || pair.local_parent_path == parent_pair->local_path) {
      dao()->remove_state(pair);
      return;
    }
    pair.local_parent_path = parent_pair->local_path;
  }

  if (const auto download = dao()->transfers().get_download(std::nullopt, std::nullopt, pair.id);
      download && download->status != TransferStatus::ONGOING && download->status != TransferStatus::DONE) {
    qCDebug(lc).noquote() << "Download is paused for" << pair.to_text();
    return;
  }
  if (const auto upload = dao()->transfers().get_upload(std::nullopt, pair.id);
      upload && upload->status != TransferStatus::ONGOING && upload->status != TransferStatus::DONE) {
    qCDebug(lc).noquote() << "Upload is paused for" << pair.to_text();
    return;
  }

  Q_EMIT pairSyncStarted(current_metrics_);
  {
    const SoftLockHold soft_lock(*this, pair.local_path);
    qCDebug(lc).noquote() << QString("Calling %1()").arg(handler_name);
    (this->*handler)(pair);
  }
  Q_EMIT pairSyncEnded(current_metrics_);
}

} // namespace ovtessal
