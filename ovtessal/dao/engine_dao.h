// The database of one bound account, otessal_<engine uid>.db (write-ahead log): the
// synchronization pairs with their derived pair states, the processors' holds and the version
// check, filters and remote-scan bookkeeping, and the Direct Transfer items. The transfers in
// progress (transfers()) and the Direct Transfer sessions (sessions()) are stores of their own on
// the same connections and lock. Changed pairs are handed to the registered queue manager.
#pragma once

#include "ovtessal/core/file_info.h"
#include "ovtessal/core/objects.h"
#include "ovtessal/dao/base_dao.h"
#include "ovtessal/dao/pair_queue.h"
#include "ovtessal/dao/sessions_dao.h"
#include "ovtessal/dao/transfers_dao.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace ovtessal {

// One planned Direct Transfer item.
struct DirectTransferItem {
  QString local_path; // absolute
  QString local_parent_path;
  QString local_name;
  bool folderish = false;
  qint64 size = 0;
  QString remote_parent_path;
  QString remote_parent_ref;
  QString doc_type;
  QString duplicate_behavior = QStringLiteral("create");
  RemoteState remote_state = RemoteState::Unknown; // Unknown, or Todo while its parent is not sent
};

// How update_remote_state writes: `versioned` counts a change in the pair's version, `queue`
// pushes a changed pair to the queue, `force_update` writes an unchanged item too and
// `no_digest` keeps the stored remote digest.
struct RemoteUpdate {
  bool versioned = true;
  bool queue = true;
  bool force_update = false;
  bool no_digest = false;
};

class EngineDAO : public BaseDAO {
  Q_OBJECT

public:
  // The conditions `get_count` knows.
  enum class CountCondition { All, ToSynchronize, DirectTransfer };
  // The tables `get_count` knows.
  enum class CountTable { States, Downloads, Uploads, Sessions };

  // `download_dir` is the folder holding the engine's partial downloads (an old migration
  // step cleans it up); `big_file_mib` the size from which a local digest is computed later.
  explicit EngineDAO(const QString &db, const QString &download_dir = QString(), qint64 big_file_mib = 300,
                     const QString &app_version = QStringLiteral(OVTESSAL_VERSION),
                     QObject *parent = nullptr);

  const QString &engine_uid() const { return engine_uid_; }

  // The derived pair state; raises UnknownPairState for a combination not in the table.
  static PairState get_pair_state(LocalState local_state, RemoteState remote_state);
  // The stored form of a path (`stored_path`).
  static QString to_db_path(const QString &path);
  // Every row of a query of States as pairs: the one reader of a States row (see the .cpp for
  // how stored values read).
  static DocPairs read_pairs(sqlite::Connection &connection, const QString &sql,
                             const QVariantList &params = {});

  // Holding pairs
  bool acquire_processor(qint64 thread_id, qint64 row_id);
  bool release_processor(qint64 processor_id);
  DocPair acquire_state(std::optional<qint64> thread_id, qint64 row_id);
  void release_state(std::optional<qint64> thread_id);
  void reinit_processors();
  void reinit_states();

  // Local side
  qint64 insert_local_state(const FileInfo &info, const std::optional<QString> &parent_path);
  void update_local_state(DocPair &pair, const FileInfo &info, bool versioned = true, bool queue = true);
  void update_local_modification_time(const DocPair &pair, const FileInfo &info);
  void delete_local_state(const DocPair &pair);
  void update_local_parent_path(const DocPair &pair, const QString &new_name, const QString &new_parent_path);
  void replace_local_paths(const QString &old_path, const QString &new_path);
  void update_last_transfer(qint64 row_id, TransferKind kind);
  void unset_unsychronised(DocPair &pair);

  // Remote side
  qint64 insert_remote_state(const RemoteFileInfo &info, const QString &remote_parent_path,
                             const QString &local_path, const QString &local_parent_path);
  bool update_remote_state(DocPair &pair, const RemoteFileInfo &info,
                           const std::optional<QString> &remote_parent_path = std::nullopt,
                           RemoteUpdate how = {});
  void update_remote_name(qint64 row_id, const QString &name);
  void update_remote_parent_path(const DocPair &pair, const QString &new_parent_path);
  void delete_remote_state(const DocPair &pair);
  void mark_descendants_remotely_created(const DocPair &pair);

  // Resolving and ending
  bool synchronize_state(DocPair &pair, std::optional<qint64> version = std::nullopt,
                         bool dynamic_states = false);
  bool force_remote(DocPair &pair);
  bool force_remote_creation(DocPair &pair);
  bool force_local(DocPair &pair);
  bool set_conflict_state(DocPair &pair);
  // What an unsynchronized pair's local side becomes: left as it is, or ignored for good.
  enum class UnsyncLocal { Keep, Ignore };
  void unsynchronize_state(DocPair &pair, const QString &last_error, UnsyncLocal local = UnsyncLocal::Keep);
  void increase_error(DocPair &pair, const QString &error,
                      const std::optional<QString> &details = std::nullopt, int increment = 1);
  void reset_error(DocPair &pair, const std::optional<QString> &last_error = std::nullopt);
  void remove_state(const DocPair &pair, bool remote_recursion = false, bool recursive = true);
  void remove_state_children(const DocPair &pair, bool remote_recursion = false);
  void queue_children(const DocPair &pair);

  // Finding pairs
  std::optional<DocPair> get_state_from_id(qint64 row_id, bool from_write = false) const;
  // The pair at a local path. An item replaced by one of another kind leaves its pair there,
  // locally deleted, until the server deletion is done: the pair of what is on disk comes first.
  std::optional<DocPair> get_state_from_local(const QString &path) const;
  DocPairs get_states_from_partial_local(const QString &path, bool strict = true) const;
  // At most `limit` pairs whose id is above `after_id`, by id: walks every pair a page at a time.
  DocPairs get_states_after(qint64 after_id, int limit) const;
  DocPairs get_local_children(const QString &path) const;
  DocPairs get_states_from_remote(const QString &ref) const;
  std::optional<DocPair> get_normal_state_from_remote(const QString &ref) const;
  std::optional<DocPair> get_state_from_remote_with_path(const QString &ref,
                                                         const QString &remote_parent_path) const;
  std::optional<DocPair> get_first_state_from_partial_remote(const QString &ref) const;
  DocPairs get_remote_children(const QString &ref) const;
  DocPairs get_new_remote_children(const QString &ref) const;
  DocPairs get_remote_descendants(const QString &path) const;
  DocPairs get_remote_descendants_from_ref(const QString &ref) const;
  std::optional<DocPair> get_dedupe_pair(const QString &name, const QString &remote_parent_ref,
                                         qint64 row_id) const;
  std::optional<DocPair> get_valid_duplicate_file(const QString &digest) const;
  DocPairs get_unsynchronizeds() const;
  DocPairs get_conflicts() const;
  DocPairs get_errors(int limit = 3) const;
  DocPairs get_last_files(int number, const QString &direction = QString(),
                          std::optional<int> duration = std::nullopt) const;

  // Counting
  qint64 get_count(CountCondition condition = CountCondition::All,
                   CountTable table = CountTable::States) const;
  qint64 get_syncing_count(int threshold = 3) const;
  qint64 get_unsynchronized_count() const;
  qint64 get_conflict_count() const;
  qint64 get_error_count(int threshold = 3) const;
  qint64 get_sync_count(const QString &file_type = QString()) const;
  qint64 get_dt_items_count() const;
  qint64 get_global_size() const;
  qint64 get_last_files_count(const QString &direction = QString(),
                              std::optional<int> duration = std::nullopt) const;

  // Filters and scans
  QStringList get_filters() const;
  bool is_filter(const QString &path) const;
  void add_filter(const QString &path);
  void remove_filter(const QString &path);
  void add_path_to_scan(const QString &path);
  void delete_path_to_scan(const QString &path);
  QStringList get_paths_to_scan() const;
  void add_path_scanned(const QString &path);
  bool is_path_scanned(const QString &path) const;
  void clean_scanned();

  // Full local scans (engine_dao_scan.cpp): what a scan needs of every pair to tell an unchanged
  // item from a changed one without reading the whole pair.
  struct ScanPair {
    qint64 id = 0;
    QString local_name;
    // last_local_updated in whole seconds since the epoch (UTC) when `time` is Known, and its
    // milliseconds (0-999), or -1 for a time stored in whole seconds by an older version.
    enum class Time : quint8 { None, Known, Unreadable };
    Time time = Time::None;
    qint64 mtime = 0;
    int mtime_ms = -1;
    bool folderish = false;
    bool processed = false;         // a processor holds the pair
    bool awaiting_download = false; // pair state "remotely_created" or remote state "created"
  };
  // Every pair, grouped by its stored parent path (the form `to_db_path` gives), in row order.
  using ScanIndex = QHash<QString, std::vector<ScanPair>>;
  ScanIndex get_scan_index() const;
  // The pairs of one local folder, in row order.
  std::vector<ScanPair> get_scan_children(const QString &path) const;

  // Remote scans: what a scan of server items needs to record new items with few statements.
  // The pair `insert_remote_state` writes, as written. `parent_state`, when given, is the pair
  // state of the first pair holding info.parent_uid, known to the caller (none: read here).
  // `only_if_free`: written only when no pair holds the server id nor the local path (nothing
  // answered otherwise).
  std::optional<DocPair> insert_remote_pair(const RemoteFileInfo &info, const QString &remote_parent_path,
                                            const QString &local_path, const QString &local_parent_path,
                                            const std::optional<PairState> &parent_state = std::nullopt,
                                            bool only_if_free = false);
  // The page cache of the calling thread's connection, in KiB (0: back to the default, the
  // memory given back).
  void set_thread_cache(int kib);

  // Processor writes (engine_dao_sync.cpp): the hold of one pair by a processor thread, the
  // pair read once the hold is committed (refused as `acquire_state` refuses); the release of
  // the one pair a processor thread holds, found by its id instead of by a search of every pair
  // for the thread's hold; and a group of writes of one handler made in one transaction under
  // the write lock. Writes that queue pairs (a folder's children) stay out of a group, so that
  // nothing is queued before the group is committed.
  DocPair acquire_pair(qint64 thread_id, qint64 row_id);
  void release_pair(qint64 thread_id, qint64 row_id);
  // Releases the holds whose release failed (a full disk): a pair left held by a thread that
  // is gone would be skipped until a restart. Raises DatabaseError while the disk is still full.
  void release_failed_holds();
  void grouped_writes(const std::function<void()> &writes);

  // Queue connection
  void register_queue_manager(PairQueue *queue_manager);
  PairQueue *queue_manager() const { return queue_manager_.load(); }

  // The Downloads and Uploads rows, and the Direct Transfer sessions.
  TransfersDAO &transfers() { return transfers_; }
  const TransfersDAO &transfers() const { return transfers_; }
  SessionsDAO &sessions() { return sessions_; }
  const SessionsDAO &sessions() const { return sessions_; }

  // Direct Transfer items
  static constexpr int MAX_PLAN_BATCH = 500;
  qint64 plan_many_direct_transfer_items(const QList<DirectTransferItem> &items, qint64 session_uid);
  // Queues the rows that one planning batch of the session inserted, in insertion order.
  void queue_many_direct_transfer_items(qint64 previous_max_row_id, qint64 session_uid);
  void update_remote_parent_path_dt(const QString &local_parent_path, const QString &remote_parent_path,
                                    const QString &remote_parent_ref);

Q_SIGNALS:
  void newConflict(qint64 row_id);
  void transferUpdated();
  void directTransferUpdated();
  void sessionUpdated(bool force);

protected:
  Migrations migrations() const override;
  void old_migrations(sqlite::Connection &cursor, int version) override;
  void _create_table(sqlite::Connection &cursor, const QString &name, bool force = false) override;

private:
  void queue_pair(qint64 row_id, bool folderish, PairState pair_state, const DocPair *pair = nullptr);
  void reload_filters();
  void reinit_states_on(sqlite::Connection &cursor);
  bool force_states(DocPair &pair, LocalState local, RemoteState remote, PairState pair_state);
  std::optional<DocPair> one(const QString &sql, const QVariantList &params = {}) const;
  DocPairs many(const QString &sql, const QVariantList &params = {}) const;
  void delete_unsyncable_states(sqlite::Connection &cursor);

  // The parent state that the last new local pair of a group of writes looked up, kept while
  // nothing else changes in that transaction (children of one folder come one after the other
  // in a scan). Guarded by the write lock.
  struct ParentLookup {
    const sqlite::Connection *connection = nullptr;
    quint64 epoch = 0;
    qint64 total_changes = -1;
    QString parent;
    QVariant state;
  };
  ParentLookup last_parent_;

  QString engine_uid_;
  QString download_dir_;
  qint64 big_file_mib_;
  std::atomic<PairQueue *> queue_manager_{nullptr};
  // Holds whose release failed: (thread, pair), pair 0 for every pair of the thread.
  std::mutex failed_releases_mutex_;
  std::vector<std::pair<qint64, qint64>> failed_releases_;
  mutable QMutex filters_mutex_;
  QStringList filters_;
  TransfersDAO transfers_{*this};
  SessionsDAO sessions_{*this};

  // They work on this database's connections, under its lock, and announce through its signals.
  friend class TransfersDAO;
  friend class SessionsDAO;
};

} // namespace ovtessal
