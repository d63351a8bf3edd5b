// The local watcher keeps the local half of every pair in step with the local root: a full scan
// at start (new, moved, copied, swapped, modified and deleted items found by comparing the disk
// with the database), then every file-system event turned into a change of local state on the
// matching pair. Moves are told from copies by the server id each synchronized item carries.
#pragma once

#include "ovtessal/client/local/fs_watcher.h"
#include "ovtessal/client/local/local_client_mixin.h"
#include "ovtessal/core/file_info.h"
#include "ovtessal/core/objects.h"
#include "ovtessal/dao/base_dao.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/engine/engine_worker.h"

#include <QHash>
#include <QMap>
#include <QMutex>
#include <QQueue>
#include <QSet>
#include <QString>
#include <QWaitCondition>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace ovtessal {

class LocalClientMixin;
class WatcherEngine;

class LocalWatcher : public EngineWorker {
  Q_OBJECT

public:
  // Windows: age a deletion must reach before it is applied, so that a move reported as a
  // deletion and a creation stays a move.
  static constexpr int WIN_MOVE_RESOLUTION_PERIOD = 2000;
  static constexpr int FOLDER_SCAN_DELAY = 10000;

  LocalWatcher(WatcherEngine *engine, EngineDAO *dao);
  ~LocalWatcher() override;

  // Rescans one folder (not into the folders it already knows) and applies the deletions found.
  void scan_pair(const QString &local_path);

  // No event waiting (nor one met while its pair was held by a processor, and, on Windows, no
  // pending deletion or folder scan).
  bool empty_events() const;
  int get_win_queue_size() const;
  int get_win_folder_scan_size() const;
  bool win_queue_empty() const { return get_win_queue_size() == 0; }
  bool win_folder_scan_empty() const { return get_win_folder_scan_size() == 0; }

  // The key telling which of two files is older: the birth time in seconds when the platform
  // reports one, else 0 (then no file is older than another).
  static qint64 get_creation_time(const QString &abs_path);

  QVariantMap get_metrics() override;

Q_SIGNALS:
  void localScanFinished();
  void rootMoved(const QString &new_path);
  void rootDeleted();
  void docDeleted(const QString &local_path);
  void fileAlreadyExists(const QString &existing_path, const QString &new_path);
  void newReadonly(const QString &name, const QString &folder);

protected:
  void _execute() override;

private:
  // A folder a scan goes through; its server id is read only when a new entry needs it.
  struct ScanFolder {
    QString path;     // reference below the local root
    QString filepath; // absolute
    std::optional<QString> remote_ref;
    QByteArray os_name; // its name on disk, to open it relative to its parent
  };

  void setup_watchdog();
  void stop_watchdog();
  void enqueue(const FsEvent &event);
  std::optional<FsEvent> next_event();
  void wait_for_events(int batch_ms);

  bool scan();
  bool root_looks_lost();
  // Scans one folder; `parent_fd` is its parent's open descriptor (-1: open it by its path and
  // check that it lies in no ignored folder).
  // `prefetched`: its listing, when it was asked of the prefetch.
  void scan_recursive(const ScanFolder &folder, int parent_fd, bool recursive = true,
                      const std::shared_ptr<void> &prefetched = nullptr);
  void scan_new_entry(const FileInfo &child, const QMap<QString, QString> &new_remote_names,
                      std::vector<ScanFolder> &to_scan_new);
  void scan_known_entry(DocPair pair, const FileInfo &child, std::vector<ScanFolder> &to_scan,
                        std::vector<ScanFolder> &to_scan_new);
  static ScanFolder folder_of(const FileInfo &info);
  // The stored pairs of a folder: from the copy read at the start of a full scan, else (or once
  // the scan changed them) from the database.
  std::vector<EngineDAO::ScanPair> stored_children(const QString &path);
  // The scan changed the pair at `local_path`: its folder is read from the database from now on.
  void touched(const QString &local_path);
  void open_write_group();
  void apply_scan_deletions();
  void commit_writes();
  // Alive during a scan: whatever stops it leaves no open transaction behind on this thread (the
  // uncommitted writes are rolled back).
  class WriteGroupScope {
  public:
    explicit WriteGroupScope(LocalWatcher &watcher) : watcher_(watcher) {}
    ~WriteGroupScope();
    WriteGroupScope(const WriteGroupScope &) = delete;
    WriteGroupScope &operator=(const WriteGroupScope &) = delete;

  private:
    LocalWatcher &watcher_;
  };

  void handle_watchdog_event(const FsEvent &event);
  void handle_event_without_pair(const FsEvent &event, const QString &src_path, const QString &rel_path,
                                 const QString &parent_rel);
  void handle_move_on_known_pair(DocPair pair, const FsEvent &event, const QString &rel_path);
  void handle_watchdog_event_on_known_pair(DocPair pair, const FsEvent &event, const QString &rel_path);
  // Handles again the events kept for pairs that their processors have released since.
  void handle_held_events();
  void handle_acquired_pair(DocPair pair, const FsEvent &event, const QString &rel_path);
  void handle_delete_on_known_pair(DocPair pair);
  void handle_deletion(const DocPair &pair);
  // The item at the pair's path is of the other kind: the pair's item is deleted (at once, as
  // the deletion setting says) and the new item is a creation.
  void handle_kind_change(const DocPair &pair, const FileInfo &info);
  // The new item in place of one of the other kind: without the old item's identity, if it
  // carries it.
  FileInfo without_identity_of(const DocPair &pair, const FileInfo &info);
  void insert_creation(const FileInfo &info, const QString &parent_ref);
  void report_name_clash(const FsEvent &event);
  // Records an item whose name is no valid UTF-8 as unsynchronized, with the error shown.
  void keep_undecodable(const QString &folder, const FolderEntry &entry);

  // Suspends the queue manager for a scan unless it is already paused; the guard resumes it.
  class QueueSuspension;

  WatcherEngine *watcher_engine_;
  LocalClientMixin &local_;
  QString root_;

  mutable QMutex lock_;
  mutable QMutex queue_mutex_;
  QWaitCondition queue_changed_;
  QQueue<FsEvent> events_;
  std::unique_ptr<FsWatcher> source_;
  QStringList ignored_suffixes_;
  std::atomic<qint64> fs_events_{0};
  std::atomic<bool> rescan_needed_{false};
  // The last event met on each pair held by a processor, handled once the pair is free: the
  // change it reports may come after the processor read the file. Used by the watcher's thread.
  QHash<qint64, FsEvent> held_events_;
  std::atomic<int> held_event_count_{0};

  // Windows only: pending deletions and delayed folder scans.
  QMap<QString, QPair<qint64, DocPair>> delete_events_;
  QMap<QString, QPair<qint64, DocPair>> folder_scan_events_;

  // Open during a scan; an interruption rolls the uncommitted part back (the next scan redoes it).
  static constexpr int WRITE_BATCH = 1000;
  std::optional<BaseDAO::WriteGroup> write_group_;
  int pending_writes_ = 0;

  // Alive during one full scan: every pair's scan fields, by folder, and the folders to read again.
  std::optional<EngineDAO::ScanIndex> scan_index_;
  class FolderPrefetch;
  static constexpr int PREFETCH_THREADS = 3;
  std::unique_ptr<FolderPrefetch> prefetch_;
  QSet<QString> dirty_folders_;

  // Alive during one scan.
  QMap<QString, DocPair> delete_files_;
  QMap<QString, bool> protected_files_;

  std::atomic<qint64> last_local_scan_time_{-1};
  std::atomic<qint64> new_files_{0};
  std::atomic<qint64> update_files_{0};
  std::atomic<qint64> delete_files_count_{0};
  std::atomic<qint64> last_event_{0};
};

} // namespace ovtessal
