// The synchronization handlers of the processor, one per pair state, and the routines they share.
#include "ovtessal/client/local/local_client_mixin.h"
#include "ovtessal/client/remote_client.h"
#include "ovtessal/core/constants.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/options.h"
#include "ovtessal/core/utils_digest.h"
#include "ovtessal/core/utils_paths.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/dao/local_time.h"
#include "ovtessal/engine/processor.h"

#include "orvane/digest.h"
#include "orvane/errors.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.engine.processor")

const QString FS_PREFIX = QStringLiteral("defaultFileSystemItemFactory#default#");

// Works on a full reference and on a bare uid alike. "defaultFileSystemItemFactory#default#abc"
// gives "abc". Without a "#", lastIndexOf returns -1, so mid(0) gives the whole string back.
QString uid_of(const QString &ref) {
  return ref.mid(ref.lastIndexOf('#') + 1);
}

// The algorithm of a digest, by its length.
QString digest_algorithm_of(const QString &digest) {
  // The size counts hexadecimal characters, two per byte, so a 16-byte MD5 has 32. An empty or
  // unusual digest gives an empty name, which callers must test before they hash anything with it.
  switch (digest.size()) {
  case 32:
    return QStringLiteral("md5");
  case 40:
    return QStringLiteral("sha1");
  case 64:
    return QStringLiteral("sha256");
  case 128:
    return QStringLiteral("sha512");
  default:
    return QString();
  }
}

// Puts `source` at `target` without ever replacing an item there: a hard link that fails on an
// existing name, then the source name dropped. Both are on one file system.
void place_new_file(const QString &source, const QString &target) {
  // The link call creates the name and checks that it is free in one step, so a file that appears
  // at the target at the last moment is not overwritten. Until the unlink at the end, both names
  // lead to the same content.
  const QByteArray from = QFile::encodeName(source);
  const QByteArray to = QFile::encodeName(target);
  if (::link(from.constData(), to.constData()) != 0) {
    // errno is copied at once, because the string building and calls below may change it before it
    // is compared and reported.
    const int code = errno;
    if (code == EEXIST)
      throw DuplicationDisabledError(QString("An item already exists at %1").arg(target));
    // These three codes lead to the check-and-rename fallback below; other codes are reported to
    // the caller with the source left where it was.
    if (code != EPERM && code != ENOTSUP && code != EXDEV)
      throw OSError(
          QString("Cannot place %1 at %2: %3").arg(source, target, QString::fromLocal8Bit(strerror(code))),
          code);
    // No hard links here: check, then rename (the window is the check itself).
    if (QFileInfo::exists(target))
      throw DuplicationDisabledError(QString("An item already exists at %1").arg(target));
    if (::rename(from.constData(), to.constData()) != 0)
      throw OSError(QString("Cannot place %1 at %2").arg(source, target), errno);
    // The rename has already taken the source name away, so the unlink below is for the hard link
    // path alone.
    return;
  }
  ::unlink(from.constData());
}

// The digest of a file as this thread last read it, with the file's stamp from before the read:
// while the file keeps that stamp, its content is the one that was hashed.
struct KnownDigest {
  QString path; // absolute
  QString algorithm;
  QString digest;
  utils::FileStamp stamp;
};
// One slot per thread: a processor reads back what it hashed itself without a lock, and
// remembering a second file drops the first.
thread_local std::optional<KnownDigest> known_digest;

// The stamp has to be taken before the file is read. A change made during the read then shows as a
// different stamp later, whereas a stamp taken afterwards would vouch for content that was not
// hashed.
void remember_digest(const QString &path, const std::optional<utils::FileStamp> &before,
                     const QString &algorithm, const QString &digest) {
  // An unsettled stamp or a failed read cannot vouch for content. The slot is emptied rather than
  // left alone, so an older digest of the same path does not survive a newer failed attempt.
  if (!before || !before->settled || digest.isEmpty() || digest == UNACCESSIBLE_HASH) {
    known_digest.reset();
    return;
  }
  known_digest = KnownDigest{path, algorithm, digest, *before};
}

// Writes the identifier attribute of a file whose digest is remembered, keeping the digest:
// the attribute moves only the file's change time, and a change to the content made meanwhile
// also moves its modification time, which was settled when the digest was taken.
template <typename Write> void write_attribute_keeping_digest(const QString &path, Write &&write) {
  // The stamp is read just before the write and stays empty when the slot holds another file. The
  // write itself runs in either case.
  std::optional<utils::FileStamp> before;
  if (known_digest && known_digest->path == path)
    before = utils::file_stamp(path);
  write();
  // The file had already changed before the attribute was written, so its stamp must not be
  // renewed. The old stamp stays in the slot, and current_digest will find it different and read
  // the file again.
  if (!before || !before->same_file_state(known_digest->stamp))
    return;
  const std::optional<utils::FileStamp> after = utils::file_stamp(path);
  // The change time is left out of this comparison because the attribute write moves it. With the
  // same device, inode, size and modification time, the new stamp replaces the old one and the
  // digest stays usable.
  if (after && after->device == before->device && after->inode == before->inode &&
      after->size == before->size && after->mtime_ns == before->mtime_ns)
    known_digest->stamp = *after;
  else
    known_digest.reset();
}

// The file's digest now: the one remembered while the file keeps its stamp, else read again.
QString current_digest(const FileInfo &info) {
  // The algorithm must match as well as the path: an MD5 kept for a file is no answer when the
  // caller's FileInfo asks for SHA-256.
  if (known_digest && known_digest->path == info.filepath &&
      known_digest->algorithm == info.digest_algorithm) {
    const std::optional<utils::FileStamp> now = utils::file_stamp(info.filepath);
    if (now && now->same_file_state(known_digest->stamp))
      return known_digest->digest;
  }
  return info.get_digest();
}

// Hashes a file on a thread of its own while the caller sends it, so that a new large file is
// read once from the disk's point of view instead of once before and once during the upload.
class ParallelDigest {
public:
  // Hashing starts as soon as the object is built, so the caller must take its file stamp before
  // that. The path and algorithm are copied into the lambda and do not depend on the caller's
  // strings.
  ParallelDigest(const QString &path, const QString &algorithm)
      : thread_([this, path, algorithm] { run(path, algorithm); }) {}
  ~ParallelDigest() {
    // When the upload throws, the object is destroyed before result() was called. The flag makes
    // the progress callback throw, which ends the read early, and the join keeps the thread from
    // using members that are gone.
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
  }
  // The thread holds a pointer to this object, so a copy would leave it writing its result into
  // the original.
  ParallelDigest(const ParallelDigest &) = delete;
  ParallelDigest &operator=(const ParallelDigest &) = delete;

  // The digest; UNACCESSIBLE_HASH when the file could not be read.
  QString result() {
    // The join waits for the end of the read and also makes the thread's write to result_ visible
    // here, which is why result_ needs no lock. Calling it again returns the same value.
    if (thread_.joinable())
      thread_.join();
    return result_;
  }

private:
  // Thrown from the progress callback to leave compute_digest. It is caught in run, since an
  // exception that escaped a std::thread would terminate the program.
  struct Stopped : std::exception {};

  void run(const QString &path, const QString &algorithm) {
    try {
      result_ = utils::compute_digest(path, algorithm, [this](const QString &) {
        if (stop_)
          throw Stopped();
      });
    } catch (const Stopped &) {
      result_ = UNACCESSIBLE_HASH;
    } catch (const std::exception &error) {
      qCWarning(lc).noquote() << "Cannot compute the digest of" << path << ":" << error.what();
      result_ = UNACCESSIBLE_HASH;
    }
  }

  std::atomic<bool> stop_{false};
  QString result_ = UNACCESSIBLE_HASH;
  std::thread thread_; // last: it starts once the members above exist
};

// Whether a file can be opened for reading.
bool readable(const QString &path) {
  QFile file;
  return utils::open_regular_file(path, file);
}

// Seconds until a file whose content is not known yet (seen changing, or not hashed on sight)
// has been left alone for the quiet delay; 0 once it has. Only its content's modification time
// counts: the change time also moves with the identifier attribute written here.
int seconds_until_quiet(const QString &path) {
  const qint64 quiet_ns = std::max<qint64>(0, Options::get_int(QStringLiteral("quiet_delay"))) * 1000000000;
  const std::optional<utils::FileStamp> stamp = utils::file_stamp(path);
  if (!stamp || quiet_ns == 0)
    return 0;
  const qint64 age = QDateTime::currentMSecsSinceEpoch() * 1000000 - stamp->mtime_ns;
  // A time ahead of the clock tells nothing: the file is not held back for it.
  if (age < 0 || age >= quiet_ns)
    return 0;
  return int((quiet_ns - age + 999999999) / 1000000000);
}

// The digest a downloaded file is known to have: the server's, when the download checked it on
// the way (or the copy it was taken from was checked against it); empty when it must be read.
QString verified_download_digest(const DocPair &pair) {
  if (Options::disabled_file_integrity_check() || pair.remote_digest.isEmpty() ||
      !orvane::get_digest_algorithm(pair.remote_digest))
    return QString();
  return pair.remote_digest;
}

} // namespace

void Processor::store_remote(DocPair &pair, const RemoteFileInfo &item, const QString &remote_parent_path) {
  dao()->update_remote_state(pair, item, remote_parent_path, {.versioned = false, .queue = false});
  pair.remote_ref = item.uid;
  pair.remote_parent_ref = item.parent_uid;
  pair.remote_parent_path = remote_parent_path;
  pair.remote_name = item.name;
  if (item.digest)
    pair.remote_digest = *item.digest;
  pair.remote_can_rename = item.can_rename;
  pair.remote_can_delete = item.can_delete;
  pair.remote_can_update = item.can_update;
  pair.remote_can_create_child = item.can_create_child;
}

void Processor::take_back_filtered(const RemoteFileInfo &item, const QString &remote_parent_path) {
  const QString server_path = remote_parent_path + "/" + item.uid;
  if (!dao()->is_filter(server_path))
    return;
  qCInfo(lc).noquote()
      << QString("Synchronizing the filtered document %1 again: %2").arg(item.uid, server_path);
  engine_->remove_filter(server_path);
}

void Processor::refresh_local_state(DocPair &pair, const FileInfo &info) {
  if (!info.folderish && (!pair.local_digest || pair.local_digest->isEmpty()))
    pair.local_digest = info.get_digest();
  dao()->update_local_state(pair, info, false, false);
  pair.local_path = info.path;
  pair.local_name = info.name;
  pair.local_parent_path = parent_ref(info.path);
  pair.last_local_updated = local_time_text(info.last_modification_time);
}

// Looks for another pair that wants this name in the same server folder, and clears its error now
// that the name may be free. An empty name means the pair's current local name, so a caller that
// renames must call this before the pair takes its new name, or pass the old one.
void Processor::search_for_dedup(const DocPair &pair, const QString &name) {
  const QString target = name.isEmpty() ? pair.local_name : name;
  qCDebug(lc).noquote() << QString("Search for dupe pair with %1 %2").arg(target, pair.remote_parent_ref);
  if (std::optional<DocPair> dupe = dao()->get_dedupe_pair(target, pair.remote_parent_ref, pair.id)) {
    qCDebug(lc).noquote() << "Dupe pair found" << dupe->to_text();
    dao()->reset_error(*dupe);
  }
}

// Counts the users of an unlocked folder, per engine and reference, so that several processors can
// write into one read-only folder. Two downloads into "/A" give a count of 2 and a single call to
// unlock_ref. Each call must be paired with one to lock_readonly.
void Processor::unlock_readonly(const QString &ref) {
  QMutexLocker locker(&readonly_mutex_);
  auto &table = readonly_locks_[engine_->uid()];
  auto it = table.find(ref);
  if (it != table.end()) {
    it->first += 1;
    return;
  }
  // The folder is unlocked while the mutex is held, so a second processor cannot see the entry
  // before the folder is really writable. If this throws, no entry is left behind.
  const int token = engine_->local()->unlock_ref(ref, false);
  table.insert(ref, {1, token});
}

void Processor::lock_readonly(const QString &ref) {
  QMutexLocker locker(&readonly_mutex_);
  auto &table = readonly_locks_[engine_->uid()];
  auto it = table.find(ref);
  if (it == table.end()) {
    qCDebug(lc).noquote() << "Readonly lock: cannot find reference on" << ref;
    return;
  }
  // Other processors still write into the folder: with a count of 2, the first caller brings it to
  // 1 and leaves the folder open, and the second brings it to 0 and locks it.
  if (--it->first > 0)
    return;
  // The token is the value unlock_ref returned to the first user. It is copied out before the
  // erase, which makes the iterator invalid.
  const int token = it->second;
  table.erase(it);
  engine_->local()->lock_ref(ref, token);
}

Processor::ReadonlyHold::~ReadonlyHold() {
  try {
    processor_.lock_readonly(ref_);
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << QString("Cannot protect %1 again: %2").arg(ref_, error.what());
  }
}

void Processor::apply_readonly_rule(const DocPair &pair, const QString &path) {
#ifdef Q_OS_WIN
  if (pair.folderish)
    return;
#endif
  LocalClientMixin *local = engine_->local();
  // The rule works in both directions: a right granted on the server since the last pass removes
  // the local protection again.
  if (pair.is_readonly()) {
    qCDebug(lc).noquote() << "Setting" << path << "as readonly";
    local->set_readonly(path);
  } else {
    qCDebug(lc).noquote() << "Unsetting" << path << "as readonly";
    local->unset_readonly(path);
  }
}

// Local changes

void Processor::locally_created(DocPair &pair, bool overwrite) {
  LocalClientMixin *local = engine_->local();
  Remote *remote = engine_->remote();
  if (!pair.folderish) {
    const utils::GeneratedTmpFile tmp = utils::is_generated_tmp_file(pair.local_name);
    if (tmp.ignore) {
      qCDebug(lc).noquote() << "Ignoring generated tmp file:" << pair.local_name;
      return;
    }
    if (tmp.delay.value_or(false) && pair.error_count == 0) {
      qCDebug(lc).noquote() << "Delaying generated tmp file like:" << pair.local_name;
      increase_error(pair, QStringLiteral("Can be a temporary file"));
      return;
    }
  }

  const QString remote_id = local->get_remote_id(pair.local_path);
  std::optional<DocPair> parent_pair = dao()->get_state_from_local(pair.local_parent_path);
  if (!parent_pair && local->exists(pair.local_parent_path)) {
    qCDebug(lc).noquote() << "Fallback to xattr";
    const QString parent_id = local->get_remote_id(pair.local_parent_path);
    if (!parent_id.isEmpty())
      parent_pair = dao()->get_normal_state_from_remote(parent_id);
  }
  if (!parent_pair || parent_pair->remote_ref.isEmpty()) {
    if (parent_pair && parent_pair->pair_state == PairState::Unsynchronized) {
      dao()->unsynchronize_state(pair, QStringLiteral("PARENT_UNSYNC"));
      return;
    }
    throw ParentNotSynced(pair.local_path, pair.local_parent_path);
  }

  if (remote_id.contains('#') && reuse_existing_document(pair, *parent_pair, remote_id, overwrite))
    return;

  if (!parent_pair->remote_can_create_child.value_or(false)) {
    qCWarning(lc).noquote()
        << QString("Will not synchronize %1 %2 created in local folder %3 since it is readonly")
               .arg(pair.folderish ? "folder" : "file", pair.local_name, parent_pair->local_name);
    qCDebug(lc).noquote() << "Set pair unsynchronized:" << pair.to_text();
    dao()->unsynchronize_state(pair, QStringLiteral("READONLY"));
    Q_EMIT newReadonly(pair.local_name, parent_pair->remote_name);
    return;
  }

  const QString remote_parent_path = parent_pair->remote_parent_path + "/" + parent_pair->remote_ref;
  const std::optional<DocPair> before = dao()->get_state_from_id(pair.id);
  const QString ref_before = before ? before->remote_ref : QString();
  RemoteFileInfo item;
  if (pair.folderish) {
    qCDebug(lc).noquote()
        << QString("Creating remote folder %1 in folder %2").arg(pair.local_name, parent_pair->local_name);
    item = remote->make_folder(parent_pair->remote_ref, pair.local_name, overwrite);
  } else {
    qCDebug(lc).noquote()
        << QString("Creating remote document %1 in folder %2").arg(pair.local_name, parent_pair->local_name);
    const FileInfo info = local->get_info(pair.local_path);
    if (info.size != pair.size) {
      pair.local_digest = UNACCESSIBLE_HASH;
      dao()->update_local_state(pair, info, false, false);
      postpone_pair(pair, QStringLiteral("Unaccessible hash"), std::nullopt, 5);
      return;
    }
    // A file whose digest is still to compute is hashed while it is sent. The digest stands for
    // the file when the file kept its stamp from before the upload to after it; otherwise it is
    // read again.
    bool hash_meanwhile = false;
    if (!pair.local_digest || *pair.local_digest == UNACCESSIBLE_HASH) {
      if (const int wait = seconds_until_quiet(info.filepath)) {
        qCDebug(lc).noquote() << "Local file still being written:" << pair.local_path;
        postpone_pair(pair, QStringLiteral("Unaccessible hash"), std::nullopt, wait);
        return;
      }
      qCDebug(lc).noquote() << "Creation of postponed local file:" << pair.to_text();
      hash_meanwhile = readable(info.filepath);
      if (!hash_meanwhile) {
        pair.local_digest = info.get_digest();
        dao()->update_local_state(pair, info, false, false);
        if (*pair.local_digest == UNACCESSIBLE_HASH) {
          postpone_pair(pair, QStringLiteral("Unaccessible hash"));
          return;
        }
      }
    }
    if (hash_meanwhile) {
      const std::optional<utils::FileStamp> before = utils::file_stamp(info.filepath, 100);
      QString digest;
      {
        ParallelDigest hashing(info.filepath, info.digest_algorithm);
        item = remote->stream_file(parent_pair->remote_ref, info.filepath, pair.local_name, overwrite,
                                   engine_->uid(), pair.id, true);
        finished_upload_ = info.filepath;
        digest = hashing.result();
      }
      const std::optional<utils::FileStamp> after = utils::file_stamp(info.filepath);
      if (digest != UNACCESSIBLE_HASH && before && before->settled && after &&
          after->same_file_state(*before)) {
        remember_digest(info.filepath, before, info.digest_algorithm, digest);
      } else {
        // The digest stands for what was sent, as far as it is known: the check that follows
        // reads the file again and finds the change, which then goes to the server in its turn.
        qCDebug(lc).noquote() << "Local file changed while it was sent:" << pair.local_path;
        known_digest.reset();
        if (digest == UNACCESSIBLE_HASH && item.digest)
          digest = *item.digest;
      }
      pair.local_digest = digest;
      dao()->update_local_state(pair, info, false, false);
    } else {
      item = remote->stream_file(parent_pair->remote_ref, info.filepath, pair.local_name, overwrite,
                                 engine_->uid(), pair.id, true);
      finished_upload_ = info.filepath;
    }
  }
  const bool uploaded = !pair.folderish;

  // While the item was being created, the remote watcher may have matched it with a server
  // document of the same content at the same place: the new document is then a second copy,
  // which goes to the server's trash, and the pair keeps the document it was matched with.
  if (const std::optional<DocPair> now = dao()->get_state_from_id(pair.id);
      now && !now->remote_ref.isEmpty() && now->remote_ref != ref_before && now->remote_ref != item.uid) {
    qCInfo(lc).noquote() << QString("Removing the second copy %1 of %2, already matched with %3")
                                .arg(item.uid, pair.local_path, now->remote_ref);
    remove_finished_upload();
    remote->delete_(item.uid, parent_pair->remote_ref);
    return;
  }

  // The identifier on the file and the remote state are written together, under the write lock,
  // in one transaction with the pair's last transfer and the removal of the upload's record: a
  // crash before leaves that record, whose key links the same document again. For a file that
  // the server holds as it was sent, the end of the pair goes in the same transaction: the checks
  // that decide it read the file first, outside the lock (the identifier leaves the content alone).
  const bool checked_here = uploaded && !remotely_dirty(pair, item, true);
  LocalContent content;
  if (checked_here)
    content = read_local_content(pair, item.digest.value_or(pair.remote_digest));
  bool written = false;
  for (int attempt = 0; attempt < 2 && !written; ++attempt) {
    try {
      grouped_writes([&] {
        if (uploaded)
          dao()->update_last_transfer(pair.id, TransferKind::Upload);
        remove_finished_upload();
        write_attribute_keeping_digest(local->abspath(pair.local_path),
                                       [&] { local->set_remote_id(pair.local_path, item.uid); });
        store_remote(pair, item, remote_parent_path);
        if (checked_here)
          synchronize(pair, std::nullopt, apply_local_content(pair, content));
      });
      written = true;
      qCDebug(lc).noquote() << "Put remote_ref in" << item.uid;
    } catch (const NotFound &) {
    } catch (const OSError &e) {
      if (e.error_code() != ENOENT)
        throw;
    }
  }
  report(uploaded ? SyncActivity::Kind::Uploaded : SyncActivity::Kind::FolderCreatedOnServer, pair);
  if (!written && uploaded)
    grouped_writes([&] {
      dao()->update_last_transfer(pair.id, TransferKind::Upload);
      remove_finished_upload();
    });
  if (!written) {
    std::optional<DocPair> fresh = dao()->get_state_from_id(pair.id);
    if (fresh && fresh->local_path != pair.local_path) {
      local->set_remote_id(fresh->local_path, item.uid);
      store_remote(*fresh, item, remote_parent_path);
      locally_moved(*fresh, false);
      pair = *fresh;
    } else {
      // The file went away meanwhile: the server side is kept and the watcher reports the deletion.
      store_remote(pair, item, remote_parent_path);
    }
    return;
  }
  if (!checked_here)
    synchronize_if_not_remotely_dirty(pair, item, uploaded);
}

bool Processor::reuse_existing_document(DocPair &pair, const DocPair &parent_pair, const QString &remote_id,
                                        bool overwrite) {
  LocalClientMixin *local = engine_->local();
  Remote *remote = engine_->remote();
  const QString remote_parent_path = parent_pair.remote_parent_path + "/" + parent_pair.remote_ref;
  try {
    const std::optional<OrvaneDocumentInfo> info = remote->get_info(uid_of(remote_id), false);
    qCWarning(lc).noquote() << QString("This document %1 has remote_ref %2, info=%3")
                                   .arg(pair.to_text(), remote_id, info ? info->uid : QString("None"));
    if (!info) {
      qCDebug(lc).noquote() << "Removing xattr(s) on" << pair.local_path;
      local->remove_remote_id(pair.local_path, REMOTE_ID_NAME, false);
      if (pair.folderish)
        for (const DocPair &child : dao()->get_states_from_partial_local(pair.local_path))
          if (child.id != pair.id)
            local->remove_remote_id(child.local_path);
      return false;
    }
    if (info->is_trashed) {
      qCInfo(lc).noquote() << "Untrash from the client:" << pair.to_text();
      remote->undelete(info->uid);
      RemoteFileInfo item = remote->get_fs_info(remote_id);
      if (item.parent_uid != parent_pair.remote_ref)
        item = remote->move(item.uid, parent_pair.remote_ref);
      if (item.name != pair.local_name)
        item = remote->rename(item.uid, pair.local_name);
      store_remote(pair, item, remote_parent_path);
      take_back_filtered(item, remote_parent_path);
      if (std::optional<DocPair> fresh = dao()->get_state_from_id(pair.id)) {
        pair = *fresh;
        synchronize_locally_modified(pair);
      }
      return true;
    }
    const RemoteFileInfo item = remote->get_fs_info(remote_id);
    qCDebug(lc).noquote() << QString("Compare parents: %1 | %2").arg(item.parent_uid, parent_pair.remote_ref);
    const bool same_parent = parent_pair.remote_ref == item.parent_uid;
    const bool same_name = item.name == pair.local_name || pair.local_state == LocalState::Resolved;
    if (!same_parent || !same_name)
      return false;
    const bool same_digest =
        pair.folderish ||
        (item.digest && local->is_equal_digests(pair.local_digest.value_or(QString()), *item.digest,
                                                pair.local_path, item.digest_algorithm.value_or(QString())));
    if (same_digest) {
      if (overwrite && pair.folderish) {
        store_remote(pair, item, remote_parent_path);
        take_back_filtered(item, remote_parent_path);
        locally_moved(pair, true);
        return true;
      }
      qCWarning(lc).noquote() << QString("Document is already on the server, should not create: %1 | %2")
                                     .arg(pair.to_text(), item.to_text());
      store_remote(pair, item, remote_parent_path);
      take_back_filtered(item, remote_parent_path);
      synchronize(pair);
      return true;
    }
    if (pair.pair_state == PairState::LocallyResolved) {
      RemoteFileInfo current = item;
      if (item.name != pair.local_name)
        current = remote->rename(item.uid, pair.local_name);
      store_remote(pair, current, remote_parent_path);
      take_back_filtered(current, remote_parent_path);
      if (overwrite) {
        if (std::optional<DocPair> fresh = dao()->get_state_from_id(pair.id)) {
          pair = *fresh;
          synchronize_locally_modified(pair);
        }
      }
    } else if (const std::optional<FileInfo> here = local->try_get_info(pair.local_path);
               pair.remote_ref == remote_id || (here && here->written_after(item.last_modification_time))) {
      // The pair is bound to this very document already (a change stopped halfway, such as a
      // document taken out of the trash just before an interruption), or the item came back with
      // the document's identity and was written after the server's last change of it: only the
      // local side changed, and the local content goes to the server as this document.
      qCDebug(lc).noquote() << "Local edit of the document taken back:" << pair.to_text();
      store_remote(pair, item, remote_parent_path);
      take_back_filtered(item, remote_parent_path);
      if (std::optional<DocPair> fresh = dao()->get_state_from_id(pair.id)) {
        pair = *fresh;
        synchronize_locally_modified(pair);
      }
    } else {
      // The server changed the document after the local item's last write: both sides changed,
      // and the user chooses.
      qCInfo(lc).noquote() << "Both sides changed the document taken back:" << pair.to_text();
      pair.remote_state = RemoteState::Modified;
      store_remote(pair, item, remote_parent_path);
      take_back_filtered(item, remote_parent_path);
      dao()->set_conflict_state(pair);
    }
    return true;
  } catch (const orvane::HTTPError &e) {
    if (e.status == 401 || e.status == 403) {
      qCDebug(lc).noquote() << "Create new document as current known document is not accessible:"
                            << remote_id;
      return false;
    }
    throw;
  } catch (const NotFound &) {
    qCDebug(lc).noquote() << "Removing xattr on" << pair.local_path;
    local->remove_remote_id(pair.local_path);
    return false;
  }
}

bool Processor::remotely_dirty(const DocPair &pair, const RemoteFileInfo &item, bool own_upload) const {
  if (item.name != pair.local_name)
    return true;
  // The content of a document this processor has just sent is the one it sent: another digest
  // there is no change made on the server (the file is compared with it below).
  return !own_upload && !pair.folderish && item.digest && pair.local_digest &&
         *item.digest != *pair.local_digest &&
         !engine_->local()->is_equal_digests(*pair.local_digest, *item.digest, pair.local_path,
                                             item.digest_algorithm.value_or(QString()));
}

Processor::LocalContent Processor::read_local_content(const DocPair &pair,
                                                      const QString &remote_digest) const {
  LocalContent content;
  if (pair.folderish)
    return content;
  LocalClientMixin *local = engine_->local();
  const std::optional<FileInfo> info = local->try_get_info(pair.local_path);
  if (!info) {
    content.state = LocalContent::Vanished;
    return content;
  }
  const QString digest = current_digest(*info);
  content.digest = digest;
  if (digest != remote_digest && !local->is_equal_digests(digest, remote_digest, pair.local_path))
    content.state = LocalContent::Modified;
  return content;
}

bool Processor::apply_local_content(DocPair &pair, const LocalContent &content) {
  switch (content.state) {
  case LocalContent::Vanished:
    pair.local_state = LocalState::Created;
    return true;
  case LocalContent::Modified:
    pair.local_digest = content.digest;
    pair.local_state = LocalState::Modified;
    pair.remote_state = RemoteState::Synchronized;
    return true;
  case LocalContent::Same:
    // What the file holds now: the digest known before may be of an earlier content.
    if (!content.digest.isEmpty() && content.digest != UNACCESSIBLE_HASH)
      pair.local_digest = content.digest;
    break;
  }
  return false;
}

void Processor::synchronize_if_not_remotely_dirty(DocPair &pair, const std::optional<RemoteFileInfo> &item,
                                                  bool own_upload) {
  if (item && remotely_dirty(pair, *item, own_upload)) {
    if (std::optional<DocPair> fresh = dao()->get_state_from_local(pair.local_path)) {
      qCDebug(lc).noquote() << QString("Forcing remotely_modified for pair=%1 with info=%2")
                                   .arg(fresh->to_text(), item->to_text());
      synchronize_remotely_modified(*fresh);
      return;
    }
  }
  const LocalContent content = read_local_content(pair, pair.remote_digest);
  synchronize(pair, std::nullopt, apply_local_content(pair, content));
}

void Processor::synchronize_locally_modified(DocPair &pair) {
  LocalClientMixin *local = engine_->local();
  Remote *remote = engine_->remote();
  if (pair.remote_ref.isEmpty()) {
    // The server document is gone: the edit goes back as a new document (or stays local).
    pair.local_state = LocalState::Created;
    pair.remote_state = RemoteState::Unknown;
    locally_created(pair, false);
    return;
  }
  if (!pair.folderish && (!pair.local_digest || *pair.local_digest == UNACCESSIBLE_HASH)) {
    const FileInfo info = local->get_info(pair.local_path);
    if (const int wait = seconds_until_quiet(info.filepath)) {
      qCDebug(lc).noquote() << "Local file still being written:" << pair.local_path;
      postpone_pair(pair, QStringLiteral("Unaccessible hash"), std::nullopt, wait);
      return;
    }
    qCDebug(lc).noquote() << "Modification of postponed local file:" << pair.to_text();
    const std::optional<utils::FileStamp> before = utils::file_stamp(info.filepath, 100);
    pair.local_digest = info.get_digest();
    remember_digest(info.filepath, before, info.digest_algorithm, *pair.local_digest);
    if (*pair.local_digest == UNACCESSIBLE_HASH) {
      postpone_pair(pair, QStringLiteral("Unaccessible hash"));
      return;
    }
    dao()->update_local_state(pair, info, false, false);
  }
  std::optional<RemoteFileInfo> item;
  bool uploaded = false;
  if (!pair.folderish &&
      !local->is_equal_digests(pair.local_digest.value_or(QString()), pair.remote_digest, pair.local_path)) {
    if (pair.remote_can_update.value_or(false)) {
      qCDebug(lc).noquote() << "Updating remote document" << pair.local_name;
      item = remote->stream_update(pair.remote_ref, local->abspath(pair.local_path), pair.remote_parent_ref,
                                   pair.remote_name, engine_->uid(), pair.id, true);
      finished_upload_ = local->abspath(pair.local_path);
      uploaded = true;
      grouped_writes([&] {
        dao()->update_last_transfer(pair.id, TransferKind::Upload);
        remove_finished_upload();
      });
      store_remote(pair, *item, pair.remote_parent_path);
      report(SyncActivity::Kind::Uploaded, pair);
    } else {
      qCDebug(lc).noquote()
          << QString("Skip update of remote document %1 as it is read-only.").arg(pair.local_name);
      qCDebug(lc).noquote() << "Set pair unsynchronized:" << pair.to_text();
      std::optional<RemoteFileInfo> info;
      try {
        info = remote->get_fs_info(pair.remote_ref);
      } catch (const NotFound &) {
      }
      if (!info || !info->lock_owner) {
        dao()->unsynchronize_state(pair, QStringLiteral("READONLY"));
        Q_EMIT newReadonly(pair.local_name, QString());
      } else {
        dao()->unsynchronize_state(pair, QStringLiteral("LOCKED"));
        Q_EMIT newLocked(pair.local_name, *info->lock_owner,
                         info->lock_created ? info->lock_created->toString(Qt::ISODate) : QString());
      }
      return;
    }
  }
  if (!item) {
    item = remote->get_fs_info(pair.remote_ref);
    store_remote(pair, *item, pair.remote_parent_path);
  }
  synchronize_if_not_remotely_dirty(pair, item, uploaded);
}

void Processor::synchronize_locally_moved_created(DocPair &pair) {
  // The server deleted the document of a file renamed or moved here: the file becomes a document
  // of its own, instead of taking the deleted one back out of the trash by its identifier.
  if (!pair.folderish)
    engine_->local()->remove_remote_id(pair.local_path);
  pair.remote_ref.clear();
  locally_created(pair, false);
}

void Processor::synchronize_locally_moved_remotely_modified(DocPair &pair) {
  // The local move goes to the server first, without closing the pair. The row is then loaded
  // again, so that the server's own change is applied at the new place and not at the old one.
  locally_moved(pair, false);
  if (std::optional<DocPair> fresh = dao()->get_state_from_id(pair.id)) {
    pair = *fresh;
    synchronize_remotely_modified(pair);
  }
}

void Processor::handle_failed_remote_rename(DocPair &pair) {
  if (!engine_->local_rollback() || pair.remote_name.isEmpty())
    return;
  try {
    qCWarning(lc).noquote() << QString("Renaming %1 to %2 canceled").arg(pair.remote_name, pair.local_name);
    const FileInfo info = engine_->local()->rename(pair.local_path, pair.remote_name);
    refresh_local_state(pair, info);
    synchronize(pair);
  } catch (const std::exception &e) {
    qCCritical(lc).noquote() << "Cannot rollback local modification:" << e.what();
  }
}

void Processor::locally_moved(DocPair &pair, bool update) {
  LocalClientMixin *local = engine_->local();
  Remote *remote = engine_->remote();
  if (pair.remote_ref.isEmpty()) {
    // Never reached the server (or gone from it): a creation at the new place.
    locally_created(pair, false);
    return;
  }
  search_for_dedup(pair, pair.remote_name);

  std::optional<DocPair> parent_pair;
  QString parent_ref;
  const QString parent_id = local->get_remote_id(pair.local_parent_path);
  if (!parent_id.isEmpty()) {
    parent_ref = parent_id;
    parent_pair = dao()->get_normal_state_from_remote(parent_id);
  }
  if (!parent_pair) {
    parent_pair = dao()->get_state_from_local(pair.local_parent_path);
    parent_ref = parent_pair ? parent_pair->remote_ref : QString();
  }

  std::optional<RemoteFileInfo> item;
  // The server name before a rename, for the report.
  const QString old_name = pair.remote_name;
  bool changed_on_server = false;
  if (!pair.remote_name.isEmpty() && pair.local_name != pair.remote_name) {
    if (!pair.remote_can_rename.value_or(false)) {
      qCWarning(lc).noquote() << "Renaming is prohibited for" << pair.to_text();
      handle_failed_remote_rename(pair);
      return;
    }
    try {
      qCDebug(lc).noquote() << "Renaming remote document according to local" << pair.to_text();
      item = remote->rename(pair.remote_ref, pair.local_name);
      if (parent_ref == pair.remote_parent_ref) {
        qCDebug(lc).noquote() << "Moving remote document according to local" << pair.to_text();
        remote->move2(uid_of(pair.remote_ref), uid_of(parent_ref), pair.local_name);
        item = remote->get_fs_info(pair.remote_ref);
      }
      store_remote(pair, *item, pair.remote_parent_path);
      changed_on_server = true;
    } catch (const ThreadInterrupt &) {
      throw;
    } catch (const std::exception &e) {
      qCCritical(lc).noquote() << "Cannot rename:" << e.what();
      handle_failed_remote_rename(pair);
      return;
    }
  }
  if (!parent_pair)
    throw ValueError("Should have a parent pair");

  if (parent_ref != pair.remote_parent_ref) {
    if (pair.remote_can_delete.value_or(false) && parent_pair->pair_state != PairState::Unsynchronized &&
        parent_pair->remote_can_create_child.value_or(false)) {
      qCDebug(lc).noquote() << "Moving remote file according to local" << pair.to_text();
      item = remote->move(pair.remote_ref, parent_pair->remote_ref);
      store_remote(pair, *item, parent_pair->remote_parent_path + "/" + parent_pair->remote_ref);
      changed_on_server = true;
    } else {
      if (changed_on_server)
        report(SyncActivity::Kind::MovedOnServer, pair, QString(), old_name);
      return;
    }
  }
  if (changed_on_server)
    report(SyncActivity::Kind::MovedOnServer, pair, QString(), old_name);
  if (update) {
    if (pair.local_state == LocalState::Moved)
      synchronize_if_not_remotely_dirty(pair, item);
    else
      synchronize_locally_modified(pair);
  }
}

void Processor::synchronize_locally_deleted(DocPair &pair) {
  Remote *remote = engine_->remote();
  if (pair.remote_ref.isEmpty()) {
    dao()->remove_state(pair);
    search_for_dedup(pair);
    remove_void_transfers(pair);
    return;
  }
  const QString server_path = pair.remote_parent_path + "/" + pair.remote_ref;
  if (!Behavior::server_deletion.load()) {
    qCDebug(lc).noquote()
        << QString("Server deletions are forbidden, skipping the remote deletion and marking %1 as filtered")
               .arg(pair.local_path);
    dao()->remove_state(pair);
    dao()->add_filter(server_path);
    report(SyncActivity::Kind::KeptOnServer, pair);
    return;
  }
  if (pair.remote_can_delete.value_or(false)) {
    qCDebug(lc).noquote() << QString("Deleting or unregistering remote document %1 (%2)")
                                 .arg(pair.remote_name, pair.remote_ref);
    if (pair.remote_state != RemoteState::Deleted) {
      remote->delete_(pair.remote_ref, pair.remote_parent_ref);
      report(SyncActivity::Kind::DeletedOnServer, pair);
    }
    dao()->remove_state(pair);
  } else {
    qCDebug(lc).noquote()
        << QString("%1 can not be remotely deleted: either it is readonly or it is a virtual folder "
                   "that does not exist in the server hierarchy")
               .arg(pair.local_path);
    if (pair.remote_state != RemoteState::Deleted) {
      dao()->remove_state(pair);
      dao()->add_filter(server_path);
      Q_EMIT deleteReadonly(pair.local_name);
    }
  }
  search_for_dedup(pair);
  remove_void_transfers(pair);
}

// Server changes

QString Processor::download_content(const DocPair &pair, const QString &target_name,
                                    const QString &final_path) {
  Q_UNUSED(target_name)
  // Every processor downloads into that one folder: creating or removing a name there holds the
  // folder for all of them, looking one up does not. Nothing is created or removed for nothing.
  if (!QFileInfo::exists(engine_->download_dir()))
    QDir().mkpath(engine_->download_dir());
  const QString tmp_file = tmp_download_file(pair);
  if (QFileInfo::exists(tmp_file + ".copy"))
    QFile::remove(tmp_file + ".copy");
  if (std::optional<DocPair> source = dao()->get_valid_duplicate_file(pair.remote_digest);
      source && source->id != pair.id && !source->folderish) {
    const QString source_path = engine_->local()->abspath(source->local_path);
    QFile::remove(tmp_file);
    if (QFileInfo(source_path).isFile() && QFile::copy(source_path, tmp_file)) {
      QFile::setPermissions(tmp_file,
                            QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
      // The source may have changed since it was last synchronized.
      const QString algorithm = digest_algorithm_of(pair.remote_digest);
      if (!algorithm.isEmpty() && utils::compute_digest(tmp_file, algorithm) == pair.remote_digest)
        return tmp_file;
      QFile::remove(tmp_file);
    }
  }
  return engine_->remote()->stream_content(pair.remote_ref, final_path, tmp_file, pair.remote_parent_ref,
                                           std::nullopt, pair.id, engine_->uid());
}

QString Processor::create_locally(DocPair &pair, const DocPair &parent_pair, const QString &name) {
  LocalClientMixin *local = engine_->local();
  const QString parent = parent_pair.local_path;
  QString result;
  {
    const ReadonlyHold unlocked(*this, parent);
    if (pair.folderish) {
      qCDebug(lc).noquote() << QString("Creating local folder %1 in %2").arg(name, parent);
      result = local->make_folder(parent, name);
    } else {
      const NewFile target = local->get_new_file(parent, name);
      qCDebug(lc).noquote() << QString("Creating local file %1 in %2").arg(target.name, parent);
      const QString tmp_file = download_content(pair, target.name, target.os_path);
      local->set_path_remote_id(tmp_file, pair.remote_ref);
      place_new_file(tmp_file, target.os_path);
      // The pair holds the server's times in UTC; file dates are set in local time.
      local->change_file_date(target.os_path, local_text_of_stored_time(pair.last_remote_updated),
                              local_text_of_stored_time(pair.creation_date));
      // The last transfer is recorded with the pair's final state by the caller.
      remove_tmp_folder(pair);
      // The content was checked against the server's digest on its way: not read again.
      if (!Options::disabled_file_integrity_check())
        pair.local_digest = pair.remote_digest;
      result = target.ref;
    }
  }
  return result;
}

void Processor::synchronize_remotely_created(DocPair &pair) {
  LocalClientMixin *local = engine_->local();
  std::optional<DocPair> parent_pair =
      checked_parent_ && checked_parent_->remote_ref == pair.remote_parent_ref
          ? checked_parent_
          : dao()->get_normal_state_from_remote(pair.remote_parent_ref);
  if (!parent_pair)
    throw ParentNotSynced(pair.local_path, pair.remote_parent_ref);
  if (parent_pair->local_path.isEmpty() && parent_pair->local_state != LocalState::Synchronized &&
      parent_pair->pair_state != PairState::Synchronized) {
    if (parent_pair->pair_state == PairState::Unsynchronized) {
      dao()->unsynchronize_state(pair, QStringLiteral("PARENT_UNSYNC"));
      return;
    }
    throw ParentNotSynced(pair.local_path, pair.remote_parent_ref);
  }
  if (parent_pair->pair_state == PairState::Unsynchronized) {
    dao()->unsynchronize_state(pair, QStringLiteral("PARENT_UNSYNC"));
    return;
  }
  const QString server_path = pair.remote_parent_path + "/" + pair.remote_ref;
  if (dao()->is_filter(server_path)) {
    qCDebug(lc).noquote()
        << QString("Skip filtered %1 %2").arg(pair.folderish ? "folder" : "file", pair.local_path);
    dao()->remove_state(pair);
    return;
  }
  const QString name = utils::safe_filename(pair.remote_name);
  QString path;
  bool downloaded = false;
  bool created = false;
  const std::optional<FileInfo> existing = local->try_get_info(pair.local_path);
  if (!existing) {
    if (!parent_pair->local_path.isEmpty() &&
        local->get_remote_id(parent_pair->local_path) != parent_pair->remote_ref)
      return;
    try {
      path = create_locally(pair, *parent_pair, pair.remote_name);
      created = true;
      downloaded = !pair.folderish;
    } catch (const NotFound &) {
      synchronize_remotely_deleted(pair);
      return;
    }
  } else {
    const QString existing_id = local->get_remote_id(pair.local_path);
    if (existing_id == pair.remote_ref) {
      qCDebug(lc).noquote()
          << QString("remote_ref (xattr) = %1, doc_pair.remote_ref = %2 => setting conflicted state")
                 .arg(existing_id, pair.remote_ref);
      dao()->set_conflict_state(pair);
      return;
    }
    if (!existing_id.isEmpty()) {
      path = create_locally(pair, *parent_pair, pair.remote_name);
      created = true;
      downloaded = !pair.folderish;
    } else if (existing->folderish != pair.folderish ||
               (!pair.folderish &&
                !local->is_equal_digests(existing->get_digest(), pair.remote_digest, pair.local_path))) {
      // Another content already at that place: both are kept, the user decides.
      pair.local_digest = existing->folderish ? std::optional<QString>() : existing->get_digest();
      dao()->update_local_state(pair, *existing, false, false);
      dao()->set_conflict_state(pair);
      return;
    } else {
      path = existing->path;
    }
  }
  // A downloaded file got the reference before it was put in place.
  if (!downloaded)
    local->set_remote_id(path, pair.remote_ref);
  if (pair.folderish && path != pair.local_path)
    dao()->update_local_parent_path(pair, ref_name(path), parent_ref(path));
  const FileInfo info = local->get_info(path);
  apply_readonly_rule(pair, path);
  bool synchronized = false;
  if (pair.folderish) {
    // Synchronizing a folder queues its children: that write stays on its own.
    refresh_local_state(pair, info);
    synchronized = synchronize(pair);
  } else {
    if (!pair.local_digest || pair.local_digest->isEmpty())
      pair.local_digest = info.get_digest();
    // The file's last writes in one transaction.
    grouped_writes([&] {
      if (downloaded)
        dao()->update_last_transfer(pair.id, TransferKind::Download);
      refresh_local_state(pair, info);
      synchronized = synchronize(pair);
    });
  }
  if (created)
    report(downloaded ? SyncActivity::Kind::Downloaded : SyncActivity::Kind::FolderCreatedLocally, pair, path,
           QString(), info.size);
  if (!synchronized) {
    qCDebug(lc).noquote() << "Pair is not in synchronized state (version issue):" << pair.to_text();
    std::optional<DocPair> fresh = dao()->get_state_from_id(pair.id);
    if (!fresh)
      return;
    if (fresh->local_state == LocalState::Moved)
      locally_moved(*fresh, false);
    else if (fresh->remote_state == RemoteState::Deleted)
      synchronize_remotely_deleted(*fresh);
    else
      synchronize_remotely_modified(*fresh);
    pair = *fresh;
  }
}

void Processor::update_remotely(DocPair &pair, bool renaming) {
  LocalClientMixin *local = engine_->local();
  const QString old_ref = pair.local_path;
  const QString old_path = local->abspath(pair.local_path);
  QString new_name = pair.local_name;
  if (renaming) {
    new_name = utils::safe_filename(pair.remote_name);
    qCDebug(lc).noquote() << QString("Replacing local file %1 by %2").arg(pair.local_path, new_name);
  }
  qCDebug(lc).noquote() << "Updating content of local file" << pair.local_path;
  const QFileInfo before(old_path);
  const qint64 before_size = before.size();
  const QDateTime before_mtime = before.lastModified();
  const QString expected_digest = pair.local_digest.value_or(QString());

  const QString tmp_file = download_content(pair, new_name, old_path);

  // The local file must still be the one this pair knows: otherwise the edit made during the
  // download is kept and the pair becomes a conflict.
  const QFileInfo now(old_path);
  bool unchanged = now.exists() && now.size() == before_size && now.lastModified() == before_mtime;
  if (unchanged && !expected_digest.isEmpty() && expected_digest != UNACCESSIBLE_HASH) {
    const QString algorithm = digest_algorithm_of(expected_digest);
    unchanged = algorithm.isEmpty() || utils::compute_digest(old_path, algorithm) == expected_digest;
  }
  if (!unchanged) {
    qCWarning(lc).noquote() << "Local file changed during the download, keeping both as a conflict:"
                            << pair.local_path;
    remove_tmp_folder(pair);
    if (const std::optional<FileInfo> info = local->try_get_info(pair.local_path)) {
      pair.local_digest = info->get_digest();
      pair.local_state = LocalState::Modified;
      dao()->update_local_state(pair, *info, false, false);
    }
    dao()->set_conflict_state(pair);
    return;
  }
  if (!local->get_remote_id(pair.local_path).isEmpty())
    local->set_path_remote_id(tmp_file, pair.remote_ref);
  const QString target_ref = join_ref(pair.local_parent_path, new_name);
  const QString target = local->abspath(target_ref);
  {
    utils::PathRelock relock(local->abspath(pair.local_path), local->unlock_ref(pair.local_path, true));
    if (target != old_path) {
      place_new_file(tmp_file, target);
      QFile::remove(old_path);
    } else if (::rename(QFile::encodeName(tmp_file).constData(), QFile::encodeName(target).constData()) !=
               0) {
      throw OSError(QString("Cannot put %1 in place").arg(target), errno);
    }
    relock.moved_to(target);
  }
  remove_tmp_folder(pair);
  local->change_file_date(target, local_text_of_stored_time(pair.last_remote_updated));
  const FileInfo info = local->get_info(target_ref);
  // The content was checked against the server's digest on its way: not read again.
  const QString verified = verified_download_digest(pair);
  pair.local_digest = verified.isEmpty() ? info.get_digest() : verified;
  dao()->update_last_transfer(pair.id, TransferKind::Download);
  refresh_local_state(pair, info);
  report(SyncActivity::Kind::Downloaded, pair, QString(), renaming ? old_ref : QString(), info.size);
}

void Processor::synchronize_remotely_modified(DocPair &pair) {
  LocalClientMixin *local = engine_->local();
  const QString safe_name = utils::safe_filename(pair.remote_name);
  const bool renaming = !pair.remote_name.isEmpty() && safe_name != pair.local_name;
  FolderLockHold folder_lock(*engine_);
  {
    if (!pair.folderish && pair.local_digest && !pair.local_digest->isEmpty() &&
        !local->is_equal_digests(*pair.local_digest, pair.remote_digest, pair.local_path)) {
      update_remotely(pair, renaming);
      if (pair.pair_state == PairState::Conflicted)
        return;
    } else {
      const std::optional<DocPair> local_parent = dao()->get_state_from_local(pair.local_parent_path);
      const std::optional<DocPair> remote_parent =
          dao()->get_normal_state_from_remote(pair.remote_parent_ref);
      const bool is_move = local_parent && remote_parent && local_parent->id != remote_parent->id;
      if (dao()->is_filter(pair.remote_parent_path)) {
        synchronize_remotely_deleted(pair);
        return;
      }
      if (!remote_parent) {
        postpone_pair(pair, QStringLiteral("PARENT_UNSYNC"));
        return;
      }
      if (!is_move && !renaming) {
        qCDebug(lc).noquote() << "No local impact of metadata update on document" << pair.remote_name;
      } else {
        if (pair.folderish) {
          folder_lock.hold(pair.local_path);
        }
        std::optional<FileInfo> moved;
        if (is_move) {
          const QString new_name = renaming ? safe_name : pair.local_name;
          const QString new_path = join_ref(remote_parent->local_path, new_name);
          if (new_path == pair.local_path) {
            qCDebug(lc).noquote() << "Wrong guess for move:" << pair.to_text();
            synchronize(pair);
          }
          qCDebug(lc).noquote() << QString("Moving local %1 %2 to %3")
                                       .arg(pair.folderish ? "folder" : "file", pair.local_path, new_path);
          moved = local->move(pair.local_path, remote_parent->local_path, new_name);
          dao()->update_remote_parent_path(pair, remote_parent->remote_parent_path + "/" +
                                                     remote_parent->remote_ref);
        } else {
          qCDebug(lc).noquote() << QString("Renaming local %1 %2 to %3")
                                       .arg(pair.folderish ? "folder" : "file", pair.local_path,
                                            pair.remote_name);
          moved = local->rename(pair.local_path, pair.remote_name);
        }
        const QString old_ref = pair.local_path;
        dao()->update_local_parent_path(pair, moved->name, parent_ref(moved->path));
        search_for_dedup(pair);
        refresh_local_state(pair, *moved);
        report(SyncActivity::Kind::MovedLocally, pair, QString(), old_ref);
      }
    }
    apply_readonly_rule(pair, pair.local_path);
    synchronize(pair);
  }
}

void Processor::delete_with_descendants(DocPair &pair, bool keep_unsynchronized_children) {
  // Removes the item from disk, by the trash or for good as the engine is set. With the second
  // argument true, a folder is first searched for content the server does not have, and such
  // content is not deleted for good.
  LocalClientMixin *local = engine_->local();
  if (!pair.folderish || !keep_unsynchronized_children) {
    remove_tmp_folder(pair);
    if (engine_->use_trash())
      local->delete_item(pair.local_path);
    else
      local->delete_final(pair.local_path);
    return;
  }
  // A folder: items below it that never reached the server survive a failed trash.
  bool has_unsynced = false;
  // The rows in the database are checked first, being cheaper than a walk through the folder. One
  // child without a reference is enough.
  for (const DocPair &child : dao()->get_states_from_partial_local(pair.local_path)) {
    if (child.id != pair.id && child.remote_ref.isEmpty()) {
      has_unsynced = true;
      break;
    }
  }
  const QString root = local->abspath(pair.local_path);
  if (!has_unsynced) {
    // The disk is searched as well, since a file created a moment ago may have no row yet. Hidden
    // files count, whereas a folder without an identifier does not, because it holds no content
    // itself.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      it.next();
      const QString ref = local->get_path(it.filePath());
      if (local->get_remote_id(ref).isEmpty() && !it.fileInfo().isDir()) {
        has_unsynced = true;
        break;
      }
    }
  }
  if (engine_->use_trash()) {
    try {
      // The trash is used even with unsynchronized files inside, as the user can take them back
      // from there.
      local->trash(root);
      return;
    } catch (const TrashNotPossible &) {
      // The way left is a deletion for good, which is refused when it would destroy files that
      // exist nowhere else. The exception leaves the folder and its pair as they are.
      if (has_unsynced)
        throw TrashError(
            QString("Cannot trash %1, which holds files not synchronized yet").arg(pair.local_path), EIO);
    }
  } else if (has_unsynced) {
    throw TrashError(
        QString("Will not delete %1, which holds files not synchronized yet").arg(pair.local_path), EIO);
  }
  local->delete_final(pair.local_path);
}

void Processor::synchronize_remotely_deleted(DocPair &pair) {
  LocalClientMixin *local = engine_->local();
  const QString current_id = local->get_remote_id(pair.local_path);
  if (!current_id.isEmpty() && current_id != pair.remote_ref) {
    qCWarning(lc).noquote() << QString("Tried to delete doc at %1 but its id %2 doesn't match the remote %3")
                                   .arg(pair.local_path, current_id, pair.remote_ref);
    return;
  }
  if (pair.local_state == LocalState::Unsynchronized) {
    dao()->remove_state(pair);
    return;
  }
  // A file renamed, moved or edited here, or whose content the server never had (whatever the
  // local state says after a change stopped halfway), is never trashed for the server's deletion.
  const auto edited_here = [&] {
    if (pair.local_state == LocalState::Modified || pair.local_state == LocalState::Created ||
        pair.local_state == LocalState::Moved)
      return true;
    if (!local->exists(pair.local_path))
      return false;
    try {
      return !local->is_equal_digests(QString(), pair.remote_digest, pair.local_path);
    } catch (const UnknownDigest &) {
      return true;
    }
  };
  if (!pair.folderish && edited_here()) {
    // Changed here while the server document went away: the file is kept and sent back.
    qCInfo(lc).noquote() << "Locally changed file deleted on the server, keeping it:" << pair.local_path;
    local->remove_remote_id(pair.local_path);
    pair.remote_ref.clear();
    pair.local_state = LocalState::Created;
    pair.remote_state = RemoteState::Unknown;
    dao()->remove_state(pair);
    report(SyncActivity::Kind::KeptLocally, pair);
    if (const std::optional<FileInfo> info = local->try_get_info(pair.local_path)) {
      const QString parent = parent_ref(info->path);
      const qint64 row = dao()->insert_local_state(*info, parent.isEmpty() ? QStringLiteral("/") : parent);
      if (QueueManagerInterface *queue = engine_->queue_manager())
        if (std::optional<DocPair> created = dao()->get_state_from_id(row))
          queue->push(*created);
    }
    return;
  }
  FolderLockHold folder_lock(*engine_);
  {
    if (pair.local_state != LocalState::Deleted && local->exists(pair.local_path)) {
      qCDebug(lc).noquote() << "Deleting locally" << pair.local_path;
      if (pair.folderish) {
        folder_lock.hold(pair.local_path);
      }
      delete_with_descendants(pair, true);
      report(SyncActivity::Kind::DeletedLocally, pair);
    }
    dao()->remove_state(pair);
    search_for_dedup(pair);
  }
}

void Processor::synchronize_conflicted(DocPair &pair) {
  LocalClientMixin *local = engine_->local();
  if (pair.local_state == LocalState::Moved &&
      (pair.remote_state == RemoteState::Moved || pair.remote_state == RemoteState::Unknown)) {
    dao()->set_conflict_state(pair);
    return;
  }
  if (!pair.folderish && pair.local_digest &&
      local->is_equal_digests(*pair.local_digest, pair.remote_digest, pair.local_path)) {
    qCInfo(lc).noquote() << "Auto-resolve conflict as digests are the same";
    synchronize(pair);
    return;
  }
  if (pair.folderish && local->get_remote_id(pair.local_path) == pair.remote_ref) {
    qCInfo(lc).noquote() << "Auto-resolve conflict as folder has same remote UID";
    synchronize(pair);
  }
}

void Processor::synchronize_inconsistent(DocPair &pair) {
  qCInfo(lc).noquote()
      << QString("Detected inconsistent doc pair %1, deleting it hoping the synchronizer will fix "
                 "this case at next iteration")
             .arg(pair.to_text());
  // Only the row is removed. The local item and the server document are not touched, so both can
  // be found again.
  dao()->remove_state(pair);
}

} // namespace ovtessal
