// Long-running activities run in workers: an object that owns one dedicated thread, runs its
// loop there, and can be paused, resumed and stopped from other threads. Poll workers repeat
// one unit of work at an interval; Runner wraps one-shot work for the global thread pool.
#pragma once

#include "ovtessal/core/activity.h"
#include "ovtessal/core/objects.h"

#include <QMutex>
#include <QObject>
#include <QRunnable>
#include <QString>
#include <QThread>
#include <QVariantMap>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace ovtessal {

class Worker;

// The thread of a worker, with a way back to it.
class WorkerThread : public QThread {
  Q_OBJECT

public:
  using QThread::QThread;
  Worker *worker = nullptr;
};

class Worker : public QObject {
  Q_OBJECT

public:
  explicit Worker(const QString &name);
  ~Worker() override;

  WorkerThread *worker_thread() const { return thread_; }
  const QString &name() const { return name_; }

  // Starts the thread; its `started` must be connected to `run`.
  void start();
  // Asks the worker to end at its next interaction point; returns at once. A server request
  // the worker's thread is making stops within about a second with ThreadInterrupt.
  void quit();
  // Asks the worker to end at its next interaction point but lets a server request in flight
  // run to its answer: for a worker whose request may already have changed the server (a
  // processor whose pair was settled by someone else while it uploaded must see the document
  // it made). A later `quit` or `stop` cuts the request as usual.
  void quit_after_request();
  // `quit`, then waits for the thread up to `timeout_ms`. A thread still running after that
  // is logged ("Thread ZOMBIE") and left alone: ending it by force could leave the database
  // lock held or SQLite half-way through a write. Returns whether the thread ended. The wait is
  // made whatever the thread reports: one whose `run` returned tells it is no longer running
  // (and is finished) while it still ends, and only a wait knows when it is over.
  bool stop(int timeout_ms = 5000);
  // `quit_after_request`, then waits as `stop` does.
  bool stop_after_request(int timeout_ms = 5000);
  // Throws ThreadInterrupt once the worker was told to quit. The worker's thread runs it for
  // its server requests; a helper thread working for the worker installs it for its own
  // (orvane::ScopedAbortCheck), so that its requests stop with the worker's.
  std::function<void()> abort_check() const;
  void suspend();
  void resume();
  bool is_started() const { return continue_.load(); }
  bool is_paused() const { return pause_.load(); }
  bool is_running() const { return running_.load(); }
  // Whether the thread is over (or never started): nothing of it runs any more, so the worker
  // may be deleted or its thread started again at once.
  bool has_ended() const;

  // The worker's current activity: the one its thread registered, else an idle one.
  Action::Ptr action();
  void set_action(const Action::Ptr &action);

  std::optional<quint64> thread_id() const;
  virtual QVariantMap get_metrics();
  QVariantMap export_();

public Q_SLOTS:
  void run();

protected:
  // Tells the worker to quit and waits until its thread is over, however long that takes (a
  // warning after five seconds). Every worker's destructor runs it before anything of the worker
  // is freed: the base one, and a derived one whose members its thread uses, at its start.
  void end_thread();
  // The worker's logic; the base loops on the interaction point.
  virtual void _execute();
  // The interruption point: delivers queued signals, blocks while paused, raises
  // ThreadInterrupt once told to quit.
  void _interact();
  // The worker's own metrics, merged into `get_metrics`.
  virtual QVariantMap own_metrics() const { return {}; }

private:
  WorkerThread *thread_;
  QString name_;
  std::atomic<bool> running_{false};
  std::atomic<bool> continue_{false};
  std::atomic<bool> abort_requests_{false};
  std::atomic<bool> pause_{false};
  std::atomic<quint64> thread_id_{0};
  mutable QMutex action_mutex_;
  Action::Ptr action_;
};

class PollWorker : public Worker {
  Q_OBJECT

public:
  PollWorker(int check_interval, const QString &name);

  virtual bool enable() const { return true; }
  // Seconds since the last successful poll, -1 before the first.
  qint64 get_last_poll() const;
  // Seconds until the next poll (zero or negative when due).
  qint64 get_next_poll() const;
  int check_interval() const { return check_interval_; }
  QVariantMap get_metrics() override;

public Q_SLOTS:
  void force_poll();

protected:
  // One poll; true when it succeeded.
  virtual bool _poll() { return true; }
  void _execute() override;
  // Makes the next poll due `seconds` after the poll that is running, once, instead of one
  // interval after it (a poll that failed tries again sooner).
  void poll_again_in(int seconds) { poll_again_in_ = seconds; }

private:
  int check_interval_;
  std::atomic<int> poll_again_in_{-1};
  std::atomic<qint64> next_check_{0};
  std::atomic<qint64> last_poll_{0};
};

// One-shot work for the global thread pool. The callable's exception is kept in `error`
// instead of escaping the pool thread. Not deleted by the pool: its owner reads the error.
class Runner : public QRunnable {
public:
  explicit Runner(std::function<void()> work);
  void run() override;
  std::exception_ptr error() const;
  // The text of the kept exception, empty when none.
  QString error_message() const;

private:
  std::function<void()> work_;
  mutable QMutex mutex_;
  std::exception_ptr error_;
  QString message_;
};

} // namespace ovtessal
