#include "ovtessal/core/workers.h"

#include "ovtessal/core/error_capture.h"
#include "ovtessal/core/exceptions.h"

#include "orvane/http.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QLoggingCategory>

#include <typeinfo>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.engine.workers")

qint64 now_seconds() {
  return QDateTime::currentSecsSinceEpoch();
}
} // namespace

// Worker

Worker::Worker(const QString &name) : thread_(new WorkerThread), name_(name) {
  thread_->worker = this;
  thread_->setObjectName(name);
  moveToThread(thread_);
  connect(
      thread_, &QThread::finished, thread_, [name] { qCDebug(lc).noquote() << "Thread END" << name; },
      Qt::DirectConnection);
}

Worker::~Worker() {
  end_thread();
  delete thread_;
}

void Worker::end_thread() {
  quit();
  if (QThread::currentThread() == thread_) {
    // Never reached by the engine's owners; a wait here would never end.
    qCCritical(lc).noquote() << "Thread" << name_ << "deleted from its own thread";
    return;
  }
  // A thread whose `run` returned reports itself finished and not running while it still ends
  // (its `finished` signal, its event dispatcher): only the wait tells when it is over.
  if (!thread_->wait(5000)) {
    // The thread still runs this object's code: destroying either under it would be worse
    // than waiting for it.
    qCWarning(lc).noquote() << "Thread ZOMBIE" << name_ << "still running at destruction, waiting for it";
    thread_->wait();
  }
}

bool Worker::has_ended() const {
  return QThread::currentThread() != thread_ && thread_->wait(0);
}

void Worker::start() {
  qCDebug(lc).noquote() << "Thread START" << name_;
  // Set before the thread runs, so that a quit or a suspension that comes before the thread
  // reached `run` is kept.
  continue_ = true;
  abort_requests_ = false;
  pause_ = false;
  thread_->start();
}

void Worker::run() {
  if (running_.exchange(true))
    return;
  thread_id_ = Action::current_thread_id();
  // A request of this thread in flight when the worker is told to quit stops at once instead of
  // holding the thread until the server answers; it unwinds like any interruption point.
  const orvane::ScopedAbortCheck abort_on_quit(abort_check());
  try {
    _execute();
  } catch (const ThreadInterrupt &) {
    qCDebug(lc).noquote() << "Thread INTERRUPT" << name_;
  } catch (const std::exception &error) {
    qCCritical(lc).noquote() << "Thread EXCEPTION" << name_ << typeid(error).name() << error.what();
    capture_error(error);
  } catch (...) {
    qCCritical(lc).noquote() << "Thread EXCEPTION" << name_ << "(not a standard exception)";
  }
  quit();
  running_ = false;
}

void Worker::_execute() {
  for (;;) {
    _interact();
    QThread::msleep(10);
  }
}

void Worker::_interact() {
  QCoreApplication::processEvents();
  while (pause_.load() && continue_.load()) {
    QCoreApplication::processEvents();
    QThread::msleep(10);
  }
  if (!continue_.load())
    throw ThreadInterrupt();
}

void Worker::quit() {
  abort_requests_ = true;
  quit_after_request();
}

void Worker::quit_after_request() {
  continue_ = false;
  thread_->quit();
}

bool Worker::stop(int timeout_ms) {
  abort_requests_ = true;
  return stop_after_request(timeout_ms);
}

bool Worker::stop_after_request(int timeout_ms) {
  quit_after_request();
  if (QThread::currentThread() == thread_)
    return false; // it ends once the caller returns to it
  if (!thread_->wait(timeout_ms)) {
    qCWarning(lc).noquote() << "Thread ZOMBIE" << name_;
    return false;
  }
  return true;
}

std::function<void()> Worker::abort_check() const {
  return [this] {
    if (!continue_.load() && abort_requests_.load())
      throw ThreadInterrupt();
  };
}

void Worker::suspend() {
  pause_ = true;
}

void Worker::resume() {
  pause_ = false;
}

std::optional<quint64> Worker::thread_id() const {
  const quint64 id = thread_id_.load();
  return id ? std::optional<quint64>(id) : std::nullopt;
}

Action::Ptr Worker::action() {
  QMutexLocker locker(&action_mutex_);
  if (!action_) {
    if (const auto id = thread_id())
      action_ = Action::get_current_action(*id);
    if (!action_)
      action_ = Action::create_unregistered<IdleAction>();
  }
  return action_;
}

void Worker::set_action(const Action::Ptr &action) {
  QMutexLocker locker(&action_mutex_);
  action_ = action;
}

QVariantMap Worker::get_metrics() {
  QVariantMap metrics{{"name", name_},
                      {"thread_id", thread_id() ? QVariant(qulonglong(*thread_id())) : QVariant()},
                      {"action", action()->to_string()}};
  const QVariantMap own = own_metrics();
  for (auto it = own.constBegin(); it != own.constEnd(); ++it)
    metrics.insert(it.key(), it.value());
  return metrics;
}

QVariantMap Worker::export_() {
  const Action::Ptr current = action();
  return {{"action", current ? QVariant(current->export_()) : QVariant()},
          {"thread_id", thread_id() ? QVariant(qulonglong(*thread_id())) : QVariant()},
          {"name", name_},
          {"paused", is_paused()},
          {"started", is_started()}};
}

// PollWorker

PollWorker::PollWorker(int check_interval, const QString &name)
    : Worker(name), check_interval_(check_interval) {
  connect(worker_thread(), &QThread::started, this, &Worker::run);
}

qint64 PollWorker::get_last_poll() const {
  const qint64 last = last_poll_.load();
  return last > 0 ? now_seconds() - last : -1;
}

qint64 PollWorker::get_next_poll() const {
  return next_check_.load() - now_seconds();
}

void PollWorker::force_poll() {
  next_check_ = 0;
}

QVariantMap PollWorker::get_metrics() {
  QVariantMap metrics = Worker::get_metrics();
  metrics["polling_interval"] = check_interval_;
  metrics["polling_next"] = get_next_poll();
  metrics["last_poll"] = last_poll_.load();
  return metrics;
}

void PollWorker::_execute() {
  for (;;) {
    _interact();
    if (get_next_poll() <= 0) {
      if (enable() && _poll())
        last_poll_ = now_seconds();
      // A forced poll during the work above must not be lost.
      const int again = poll_again_in_.exchange(-1);
      next_check_ = now_seconds() + (again >= 0 ? again : check_interval_);
    }
    // One second between turns, still answering a stop within 100 ms.
    for (int i = 0; i < 10 && get_next_poll() > 0; ++i) {
      QThread::msleep(100);
      _interact();
    }
  }
}

// Runner

Runner::Runner(std::function<void()> work) : work_(std::move(work)) {
  setAutoDelete(false);
}

void Runner::run() {
  try {
    work_();
  } catch (const std::exception &error) {
    QMutexLocker locker(&mutex_);
    error_ = std::current_exception();
    message_ = QString::fromUtf8(error.what());
  } catch (...) {
    QMutexLocker locker(&mutex_);
    error_ = std::current_exception();
    message_ = "not a standard exception";
  }
}

std::exception_ptr Runner::error() const {
  QMutexLocker locker(&mutex_);
  return error_;
}

QString Runner::error_message() const {
  QMutexLocker locker(&mutex_);
  return message_;
}

} // namespace ovtessal
