// The remote watcher keeps the remote half of every pair in step with the server: a full scan
// of the account's tree the first time (scrolling through descendants when the server can, one
// folder at a time otherwise), then a poll of the server's change summary every `delay`
// seconds, each change turned into a change of remote state on the matching pairs. The summary
// position is stored only once its changes were applied, so that no server change is skipped.
#pragma once

#include "ovtessal/core/objects.h"
#include "ovtessal/core/objects_remote.h"
#include "ovtessal/engine/engine_worker.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QWaitCondition>

#include <atomic>
#include <optional>
#include <utility>

namespace ovtessal {

class Remote;
class WatcherEngine;

class RemoteWatcher : public EngineWorker {
  Q_OBJECT

public:
  static constexpr int SCROLL_BATCH = 500;
  // The longest a transaction of a scan stays open, and the page cache of a scan.
  static constexpr int WRITE_BUDGET_MS = 1000;
  static constexpr int SCAN_CACHE_KIB = 32 * 1024;

  // A negative delay follows the `delay` option at every poll.
  RemoteWatcher(WatcherEngine *engine, EngineDAO *dao, int delay_seconds = -1);
  ~RemoteWatcher() override;

  // Full scan from a pair (the root pair by default).
  void scan_remote(std::optional<DocPair> from_pair = std::nullopt);
  // True for a file whose name the local client ignores: never synchronized.
  bool filtered(const RemoteFileInfo &info) const;
  // Whether a server name can become a local name: never "", ".", "..", nor one holding NUL or "/".
  static bool is_safe_name(const QString &name);

  int empty_polls() const { return empty_polls_.load(); }
  QVariantMap get_metrics() override;

  // One poll, as the loop runs it (public for the engine's forced polls and the tests).
  bool handle_changes(bool first_pass);
  // Polls at once, waking the loop from its pause (for the tests that run an engine until idle).
  void poll_now();
  // Ends the pause without a poll, so that a quit asked meanwhile is seen at once rather than at
  // the end of the pause.
  void cut_pause();

public Q_SLOTS:
  // Queues a server path for a rescan at the next poll, which comes at once.
  void scan_pair(const QString &remote_path);

Q_SIGNALS:
  void initiate();
  void updated();
  void remoteScanFinished();
  void changesFound(int count);
  void noChangesFound();
  void remoteWatcherStopped();

protected:
  void _execute() override;

private:
  struct Summary {
    QJsonObject data;
    QString root_definitions;
    qint64 sync_date = 0;
    qint64 upper_bound = 0;
  };

  Remote &remote() const;
  std::optional<Summary> get_changes();
  void store_position(const Summary &summary);
  void partial_scan(const QString &path);
  void scan_remote_path(const QString &path);
  void scan_dispatch(DocPair pair, const std::optional<RemoteFileInfo> &info, bool force_recursion = true,
                     bool moved = false);
  std::optional<QString> prepare_scan(const DocPair &pair, const std::optional<RemoteFileInfo> &info);
  void scroll_remote(DocPair pair, const RemoteFileInfo &info, bool moved);
  void scan_remote_recursive(DocPair pair, const RemoteFileInfo &info, bool force_recursion);
  std::optional<std::pair<DocPair, bool>> find_remote_child_match_or_create(const DocPair &parent,
                                                                            const RemoteFileInfo &info);
  // A local creation whose file carries the identity of this server document and was written
  // after the server's last change of it: the document taken back, edited here only.
  bool taken_back_with_local_edit(const DocPair &pair, const RemoteFileInfo &info);
  void update_known(DocPair &pair, const RemoteFileInfo &info, const QString &remote_parent_path);
  void force_scan_recursive(const DocPair &pair, const RemoteFileInfo &info, const QString &remote_path,
                            bool force_recursion = true, bool moved = false);
  void update_remote_states();
  void handle_readonly(const DocPair &pair);
  void refuse_unsafe_name(DocPair &pair, const RemoteFileInfo &info);
  bool skip_not_in_binary_store(const RemoteFileInfo &info);
  static bool differs(const DocPair &pair, const RemoteFileInfo &info);

  WatcherEngine *watcher_engine_;
  int delay_;
  std::atomic<int> empty_polls_{0};
  std::atomic<qint64> next_check_{0};
  // The pause between two turns of the loop, which poll_now cuts short.
  QMutex pause_mutex_;
  QWaitCondition pause_;
  bool poll_asked_ = false; // under pause_mutex_
  bool pause_cut_ = false;  // under pause_mutex_
  std::atomic<qint64> last_sync_date_{0};
  std::atomic<qint64> last_event_log_id_{0};
  QString last_root_definitions_;
  QString last_remote_full_scan_;
  // The summary fetched at the start of a full scan: stored once the scan ended.
  std::optional<Summary> pending_position_;
  // Open while a page of a scan is written: processors to stop once it is committed.
  class PageWrites;
  std::optional<QStringList> deferred_interrupts_;
  class ScanCache;
  int scan_depth_ = 0;
  void interrupt_processors_on(const QString &local_path);

  // What the transaction of a scan under way learned, where no other thread writes: the first
  // pair of each server id it looked up or created, and the local folders it listed. A new item
  // then costs one statement, its insert. Whatever this watcher changes in a pair it did not
  // just create makes it forget the pairs.
  struct PageMemo {
    struct Parent {
      DocPair pair;
      bool only = false; // the one pair holding its server id
    };
    QHash<QString, Parent> parents;
    // Local folder -> server id -> child path; none for a folder that is not there.
    QHash<QString, std::optional<QHash<QString, QString>>> local_children;
  };
  std::optional<PageMemo> memo_;
  void forget();
  std::optional<DocPair> parent_of(const QString &parent_ref);
  std::optional<QString> local_child_with_id(const QString &folder, const QString &ref);
  std::optional<DocPair> insert_new(const DocPair &parent, const RemoteFileInfo &info,
                                    const QString &local_path, const QString &remote_parent_path,
                                    bool only_if_free);
};

} // namespace ovtessal
