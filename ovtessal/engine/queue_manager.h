// The queue manager of an engine: the pairs waiting for synchronization in four queues (local
// folders, local files, remote folders, remote files), the processors started on demand to drain
// them, and the error map that keeps failed pairs out of the queues for a growing delay before
// giving up on them. It lives on the engine's thread; processors pull from it on their own.
#pragma once

#include "ovtessal/core/objects.h"
#include "ovtessal/engine/queue_manager_interface.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QQueue>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <QWaitCondition>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>

namespace ovtessal {

class EngineDAO;
class Worker;

// A worker that works on one pair at a time and tells which (the processors).
class PairHolder {
public:
  virtual ~PairHolder() = default;
  // The local path of the pair being handled, nothing when idle.
  virtual std::optional<QString> current_local_path() const = 0;
};

// A lightweight queue entry: what is needed to pick a queue and to acquire the pair.
struct QueueItem {
  qint64 id = 0;
  bool folderish = false;
  PairState pair_state = PairState::Unknown;

  QueueItem() = default;
  QueueItem(qint64 row_id, bool is_folder, PairState state)
      : id(row_id), folderish(is_folder), pair_state(state) {}
  explicit QueueItem(const DocPair &pair)
      : id(pair.id), folderish(pair.folderish), pair_state(pair.pair_state) {}
  QString to_text() const;
};

// An unbounded thread-safe first-in first-out queue of items.
class ItemQueue {
public:
  // False, and nothing queued, when an item of the same pair is already waiting.
  bool put(const QueueItem &item);
  // The next item, waiting at most `wait_ms` for one; nothing when none came.
  std::optional<QueueItem> get(int wait_ms);
  int size() const;
  bool empty() const { return size() == 0; }

private:
  mutable QMutex mutex_;
  QWaitCondition not_empty_;
  // Items side by side in blocks: a queue can hold every pair of a large tree at once.
  std::deque<QueueItem> items_;
  std::unordered_set<qint64> waiting_; // the pairs of items_
};

// What a processor calls to get its next item; nothing ends the processor.
using QueueGetter = std::function<std::optional<QueueItem>()>;

// What the queue manager needs of its engine.
class QueueEngine {
public:
  virtual ~QueueEngine() = default;
  // Builds a processor fed by `getter` with its role name, registered with the engine's threads
  // (its thread's `started` connected to the worker's `run`) but not started. The engine and the
  // queue manager share the worker: whoever holds it (a watcher stopping it, say) keeps it and its
  // thread alive, and the last holder frees it, once its thread is over.
  virtual std::shared_ptr<Worker> create_processor(QueueGetter getter, const QString &role) = 0;
  // Quits the processor currently working on the pair, if any.
  virtual void cancel_action_on(qint64 pair_id) = 0;
  virtual bool is_paused() const = 0;
  virtual bool is_stopped() const = 0;
};

class QueueManager : public QObject, public QueueManagerInterface {
  Q_OBJECT

public:
  // Gives the heaps' whole free pages back to the system (after bulk work such as a scan).
  static void release_free_memory();

  enum class QueueKind { LocalFolder = 0, LocalFile = 1, RemoteFolder = 2, RemoteFile = 3 };

  // Registers with the database, which queues the pairs left from earlier runs.
  QueueManager(QueueEngine *engine, EngineDAO *dao, int max_file_processors = 5, QObject *parent = nullptr);
  ~QueueManager() override;

  // Queueing
  void push(const DocPair &pair) override;
  void push(const QueueItem &item);
  void push_ref(qint64 row_id, bool folderish, PairState pair_state) override;
  int get_overall_size() const;
  int queue_size(QueueKind kind) const;
  QVariantMap get_metrics() const;

  // Errors
  void push_error(const DocPair &pair, const std::optional<QString> &exception = std::nullopt,
                  std::optional<int> interval = std::nullopt) override;
  int get_errors_count() const;
  int get_error_threshold() const override { return error_threshold_; }
  void set_error_threshold(int threshold) { error_threshold_ = threshold; }
  void set_error_interval(int seconds) { error_interval_ = seconds; }
  // The next-try time (seconds since the epoch) of a pair in the error map.
  std::optional<qint64> error_next_try(qint64 pair_id) const;
  bool in_error_map(qint64 pair_id) const override;
  bool retry_when_released(qint64 pair_id) override;
  bool cancel_retry(qint64 pair_id) override;
  void pair_released(qint64 pair_id) override;
  // Takes a pair out of the error map (a retry asked by the user); false when it was not there.
  bool remove_from_error_map(qint64 pair_id);

  // Processors
  void set_max_processors(int count);
  int max_generic_processors() const { return max_processors_; }
  bool active();
  bool is_active() const;
  void suspend();
  void resume();
  bool is_paused() const;
  void enable_local_file_queue(bool value, bool emit_signal = true);
  void enable_local_folder_queue(bool value, bool emit_signal = true);
  void enable_remote_file_queue(bool value, bool emit_signal = true);
  void enable_remote_folder_queue(bool value, bool emit_signal = true);
  bool is_processing_file(Worker *worker, const QString &path, bool exact_match = false) const;
  QList<std::shared_ptr<Worker>> get_processors_on(const QString &path, bool exact_match = true);
  void interrupt_processors_on(const QString &path, bool exact_match = true) override;
  bool has_file_processors_on(const QString &path);

  // The getters handed to processors.
  std::optional<QueueItem> get_item(QueueKind kind);
  std::optional<QueueItem> get_file_item();

  // How long a getter waits on a queue that was not empty when asked.
  static constexpr int GET_WAIT_MS = 3000;

public Q_SLOTS:
  void init_processors();
  void shutdown_processors();
  void launch_processors();

Q_SIGNALS:
  // The pair id, or 0 when sent by the thread clean-up.
  void newItem(qint64 row_id);
  void newError(qint64 row_id);
  void newErrorGiveUp(qint64 row_id);
  void queueProcessing();
  void queueFinishedProcessing();

private Q_SLOTS:
  void thread_cleanup();
  void on_error_timer();
  void start_error_timer();

private:
  struct ErrorEntry {
    DocPair pair;
    qint64 next_try_ms = 0; // milliseconds since the epoch
  };
  // A processor the queue manager started, empty when none; kept until its thread finished.
  using Slot = std::shared_ptr<Worker>;

  void enable_queue(QueueKind kind, bool value, bool emit_signal);
  // Caps the number of malloc heaps of the process, once, before the first processor starts.
  static void limit_heap_arenas();
  static constexpr int HEAP_ARENAS = 2;
  Slot start_processor(QueueGetter getter, const QString &role);
  QList<Slot> all_workers_locked() const;
  static bool thread_alive(const Slot &slot);

  QueueEngine *engine_;
  EngineDAO *dao_;
  ItemQueue queues_[4];
  std::atomic<bool> enabled_[4] = {true, true, true, true};
  Slot dedicated_[4];
  QList<Slot> generic_;
  int max_processors_ = 3;
  int error_threshold_ = 3;
  int error_interval_ = 60;
  QHash<qint64, ErrorEntry> on_error_queue_;
  QSet<qint64> retry_on_release_; // under error_lock_
  // Children, so that they follow the queue manager to another thread (an engine built by a
  // worker and handed to the main thread).
  QTimer error_timer_{this};
  // Returns freed memory while processors run.
  QTimer trim_timer_{this};
  static constexpr int TRIM_INTERVAL_MS = 5000;
  QMutex get_file_lock_;
  mutable QRecursiveMutex thread_inspection_;
  mutable QMutex error_lock_;
  bool processing_connected_ = false;
};

} // namespace ovtessal
