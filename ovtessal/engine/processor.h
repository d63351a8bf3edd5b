// The processor: the worker that applies pending changes one pair at a time. It takes an item
// from its queue getter, holds the pair in the engine database, checks the server side and the
// local parent again, runs the handler of the pair's current state (uploads, downloads, renames,
// moves, deletions on either side, conflicts that turn out to be none) and turns every failure
// into a retry, a postponement, a give-up or an unsynchronized pair.
#pragma once

#include "ovtessal/core/objects.h"
#include "ovtessal/core/objects_remote.h"
#include "ovtessal/core/objects_transfer.h"
#include "ovtessal/engine/engine_worker.h"
#include "ovtessal/engine/queue_manager.h"
#include "ovtessal/engine/sync_activity.h"

#include <QHash>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <exception>
#include <functional>
#include <optional>

namespace ovtessal {

class EngineDAO;
class LocalClientMixin;
class Remote;
struct FileInfo;

// What a processor needs of its engine beyond the worker context.
class ProcessorEngine : public EngineContext {
public:
  virtual LocalClientMixin *local() const = 0;
  virtual Remote *remote() const = 0;
  // The folder of partial downloads, on the local root's file system.
  virtual QString download_dir() const = 0;
  virtual bool use_trash() const = 0;
  // Whether refused local renames are undone locally (forced on Windows).
  virtual bool local_rollback() const = 0;
  virtual void suspend() = 0;
  virtual QString hostname() const = 0;
  virtual QString remote_user() const = 0;
  // The folder lock: waits until no file processor works below `path`, then holds it; any
  // transfer below it is interrupted at its next chunk.
  virtual void set_folder_lock(const QString &path) = 0;
  virtual void release_folder_lock() = 0;
  // A filtered server path taken back into the synchronization: its filter goes, and its server
  // side is scanned again.
  virtual void remove_filter(const QString &path) = 0;
  // Direct Transfer: a local path that failed or vanished; the status of a session one of whose
  // items ended (announced when it is done); one item ended (its kind and size).
  virtual void direct_transfer_error(const QString &) {}
  virtual void handle_session_status(const std::optional<Session> &) {}
  virtual void direct_transfer_stats(bool, qint64) {}
  // The file-manager status of a pair whose handling ended (nothing by default).
  virtual void send_sync_status(const DocPair &pair, const QString &abs_path) {
    Q_UNUSED(pair)
    Q_UNUSED(abs_path)
  }
  // The thread of the local watcher, which holds a pair only while it records an event on it.
  virtual std::optional<quint64> local_watcher_thread() const { return std::nullopt; }
};

// Holds the engine's folder lock from `hold` until it goes out of scope.
class FolderLockHold {
public:
  explicit FolderLockHold(ProcessorEngine &engine) : engine_(engine) {}
  ~FolderLockHold() {
    if (held_)
      engine_.release_folder_lock();
  }
  FolderLockHold(const FolderLockHold &) = delete;
  FolderLockHold &operator=(const FolderLockHold &) = delete;

  void hold(const QString &path) {
    engine_.set_folder_lock(path);
    held_ = true;
  }

private:
  ProcessorEngine &engine_;
  bool held_ = false;
};

class Processor : public EngineWorker, public PairHolder {
  Q_OBJECT

public:
  Processor(ProcessorEngine *engine, EngineDAO *dao, QueueGetter getter,
            const QString &name = QStringLiteral("Processor"));
  ~Processor() override;

  std::optional<QString> current_local_path() const override;
  std::optional<DocPair> current_pair() const;

  // The soft locks of an engine: local paths (lower-cased) being handled by its processors.
  static void clear_soft_locks(const QString &engine_uid);
  static bool has_soft_lock(const QString &engine_uid, const QString &path);
  // The temporary download folder of a pair inside `download_dir`: the part of the reference
  // after its last "#" when it is one safe name, otherwise its hash.
  static QString tmp_download_folder(const QString &download_dir, const QString &remote_ref);

  // The pair states a handler synchronizes, and those a processor passes over (nothing to do).
  static std::vector<PairState> handled_states();
  static bool skips(PairState pair_state);

Q_SIGNALS:
  void pairSyncStarted(const QVariantMap &metrics);
  void pairSyncEnded(const QVariantMap &metrics);
  // One change applied to an item (relayed by the engine; the console prints it).
  void pairActivity(const ovtessal::SyncActivity &activity);
  // Relayed by the engine.
  void errorOpenedFile(const QString &path);
  void longPathError(const QString &path);
  void noSpaceLeftOnDevice();
  void newReadonly(const QString &name, const QString &parent);
  void newLocked(const QString &name, const QString &owner, const QString &created);
  void deleteReadonly(const QString &name);

protected:
  void _execute() override;

private:
  using Handler = void (Processor::*)(DocPair &);
  static Handler handler_of(PairState pair_state);

  void handle_item(const QueueItem &item);
  // Hands the pair's file-manager status to the engine.
  void send_status(qint64 row_id);
  // Whether the pair is held by the local watcher at this moment.
  bool held_by_local_watcher(qint64 row_id) const;
  void release(qint64 row_id);
  // Releases the pair a processor acquired (`release`) when the handling ends, however it ends.
  class PairRelease {
  public:
    PairRelease(Processor &processor, qint64 row_id) : processor_(processor), row_id_(row_id) {}
    ~PairRelease() { processor_.release(row_id_); }
    PairRelease(const PairRelease &) = delete;
    PairRelease &operator=(const PairRelease &) = delete;

  private:
    Processor &processor_;
    const qint64 row_id_;
  };
  // `synchronize_state`, noting when the write also freed the pair this processor holds.
  bool synchronize(DocPair &pair, std::optional<qint64> version = std::nullopt, bool dynamic_states = false);
  // The database's group of writes, keeping that note (and the one below) right when the group
  // is rolled back.
  void grouped_writes(const std::function<void()> &writes);
  // Removes the record of the upload the current handler linked, if not removed yet.
  void remove_finished_upload();
  void handle_errors(DocPair &pair, const QString &handler_name, std::exception_ptr error);
  void synchronization_handling(DocPair &pair, Handler handler, const QString &handler_name);
  void postpone_pair(DocPair &pair, const QString &reason, const std::optional<QString> &error = std::nullopt,
                     std::optional<int> interval = std::nullopt);
  void handler_error(DocPair &pair, const QString &name, const std::exception &error);
  void check_server_unavailable(DocPair &pair);
  void set_current(const std::optional<DocPair> &pair);
  // Emits pairActivity for the pair (its local path unless `path` is given), when anyone listens.
  void report(SyncActivity::Kind kind, const DocPair &pair, const QString &path = QString(),
              const QString &from = QString(), qint64 size = -1);
  bool check_pair_state(const DocPair &pair) const;
  void take_soft_lock(const QString &path);
  void release_soft_lock(const QString &path);
  // Holds the soft lock on a path for its lifetime; raises PairInterrupt when another holds it.
  class SoftLockHold {
  public:
    SoftLockHold(Processor &processor, const QString &path) : processor_(processor), path_(path) {
      processor_.take_soft_lock(path_);
    }
    ~SoftLockHold() { processor_.release_soft_lock(path_); }
    SoftLockHold(const SoftLockHold &) = delete;
    SoftLockHold &operator=(const SoftLockHold &) = delete;

  private:
    Processor &processor_;
    const QString path_;
  };

  // Handlers
  void synchronize_locally_created(DocPair &pair) { locally_created(pair, false); }
  void synchronize_locally_resolved(DocPair &pair) { locally_created(pair, true); }
  void synchronize_locally_modified(DocPair &pair);
  void synchronize_locally_moved(DocPair &pair) { locally_moved(pair, true); }
  void synchronize_locally_moved_created(DocPair &pair);
  void synchronize_locally_moved_remotely_modified(DocPair &pair);
  void synchronize_locally_deleted(DocPair &pair);
  void synchronize_remotely_created(DocPair &pair);
  void synchronize_remotely_modified(DocPair &pair);
  void synchronize_remotely_deleted(DocPair &pair);
  void synchronize_conflicted(DocPair &pair);
  void synchronize_inconsistent(DocPair &pair);
  void synchronize_direct_transfer(DocPair &pair);

  // Direct Transfer items: the handler run with the errors that end, postpone or cancel the item;
  // an item ended (its upload record and pair removed, its session counted); a cancelled upload.
  void direct_transfer_handling(DocPair &pair);
  void direct_transfer_end(const DocPair &pair, bool cancelled, bool recursive = false);
  void direct_transfer_cancel(const DocPair &pair) { direct_transfer_end(pair, true, true); }
  void direct_transfer_cancelled_upload(qint64 transfer_id);
  // Whether the item's remote parent is still on the server, out of the trash.
  bool remote_parent_exists(const DocPair &pair) const;

  void locally_created(DocPair &pair, bool overwrite);
  void locally_moved(DocPair &pair, bool update);
  bool reuse_existing_document(DocPair &pair, const DocPair &parent_pair, const QString &remote_id,
                               bool overwrite);
  // `own_upload`: the item is the answer to the upload of the file's content just made.
  void synchronize_if_not_remotely_dirty(DocPair &pair, const std::optional<RemoteFileInfo> &item,
                                         bool own_upload = false);
  // The steps of the above: whether the server changed the item meanwhile (its name or content
  // is not the local one; after an upload of this processor, only its name); what the file on
  // disk holds beside the remote content (read from the disk); and the local state that this
  // gives the pair, true when it is not synchronized.
  struct LocalContent {
    enum State { Same, Vanished, Modified } state = Same;
    QString digest; // the file's digest, when it was read
  };
  bool remotely_dirty(const DocPair &pair, const RemoteFileInfo &item, bool own_upload = false) const;
  LocalContent read_local_content(const DocPair &pair, const QString &remote_digest) const;
  static bool apply_local_content(DocPair &pair, const LocalContent &content);
  void search_for_dedup(const DocPair &pair, const QString &name = QString());
  void handle_failed_remote_rename(DocPair &pair);
  void update_remotely(DocPair &pair, bool renaming);
  QString download_content(const DocPair &pair, const QString &target_name, const QString &final_path);
  QString create_locally(DocPair &pair, const DocPair &parent_pair, const QString &name);
  void refresh_local_state(DocPair &pair, const FileInfo &info);
  void apply_readonly_rule(const DocPair &pair, const QString &path);
  void delete_with_descendants(DocPair &pair, bool keep_unsynchronized_children);
  void store_remote(DocPair &pair, const RemoteFileInfo &item, const QString &remote_parent_path);
  // A document taken back by the local item that carries its identity is synchronized again,
  // also when it was filtered out when the item left.
  void take_back_filtered(const RemoteFileInfo &item, const QString &remote_parent_path);
  void remove_tmp_folder(const DocPair &pair);
  QString tmp_folder(const DocPair &pair) const;
  // The file a download of the pair is written to, beside the folders in the download folder: a
  // folder per document would be created and removed again for every file.
  QString tmp_download_file(const DocPair &pair) const { return tmp_folder(pair) + QStringLiteral(".part"); }
  void unlock_readonly(const QString &ref);
  void lock_readonly(const QString &ref);
  // Keeps a folder writable (`unlock_readonly`) for its lifetime; a failure to protect it again
  // is only logged, as the scope may end on an error of its own.
  class ReadonlyHold {
  public:
    ReadonlyHold(Processor &processor, const QString &ref) : processor_(processor), ref_(ref) {
      processor_.unlock_readonly(ref_);
    }
    ~ReadonlyHold();
    ReadonlyHold(const ReadonlyHold &) = delete;
    ReadonlyHold &operator=(const ReadonlyHold &) = delete;

  private:
    Processor &processor_;
    const QString ref_;
  };

  ProcessorEngine *engine_;
  QueueGetter getter_;
  mutable QMutex current_mutex_;
  std::optional<DocPair> current_;
  QVariantMap current_metrics_;
  std::optional<qint64> thread_id_;
  // The pair acquired for the current item, and whether its final write (marked synchronized)
  // freed it already: nothing left to release then.
  qint64 held_id_ = 0;
  bool released_ = false;
  // The record (by its file's path) of an upload that the current handler linked: removed by
  // the handler's last write with the pair's remote state, or after the handler when it ended
  // before that write.
  std::optional<QString> finished_upload_;
  // The parent pair read by the checks before the current handler (by remote parent reference).
  std::optional<DocPair> checked_parent_;

  static QMutex soft_locks_mutex_;
  static QHash<QString, QSet<QString>> soft_locks_;
  static QMutex readonly_mutex_;
  static QHash<QString, QHash<QString, QPair<int, int>>> readonly_locks_;
};

} // namespace ovtessal
