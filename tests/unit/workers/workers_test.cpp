// Workers on real threads: pause, resume, stop, the zombie case, poll workers, the runner, and
// the registry of actions by thread.
#include "ovtessal/core/activity.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/engine/engine_worker.h"
#include "ovtessal/engine/queue_manager_interface.h"

#include "orvane/http.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutex>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThreadPool>

#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace ovtessal;

namespace {

using ovtessal::test_support::wait_until;

// Captures log messages while alive.
class Log {
public:
  // A Qt message handler is a plain function pointer, so the lambda captures nothing and finds its
  // object through `instance`. That pointer is set before the handler is installed, because
  // another thread may log at once. Only one Log can collect at a time.
  Log() {
    instance = this;
    previous_ = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &message) {
      QMutexLocker locker(&instance->mutex_);
      instance->lines_ << message;
    });
  }
  ~Log() { qInstallMessageHandler(previous_); }
  // Counts the lines that contain the fragment, not its occurrences. The lock is needed because
  // worker threads may still be logging while the test reads.
  int count(const QString &fragment) {
    QMutexLocker locker(&mutex_);
    return int(lines_.filter(fragment).size());
  }

private:
  static inline Log *instance = nullptr;
  QtMessageHandler previous_;
  QMutex mutex_;
  QStringList lines_;
};

// Each unit of work waits for a permit: the test decides when a unit ends.
class GatedWorker : public Worker {
  Q_OBJECT

public:
  GatedWorker() : Worker("Gated") { connect(worker_thread(), &QThread::started, this, &Worker::run); }
  QSemaphore gate;
  std::atomic<int> started_units{0};
  std::atomic<int> finished_units{0};
  std::atomic<int> pings{0};

public Q_SLOTS:
  void ping() { ++pings; }

protected:
  void _execute() override {
    for (;;) {
      // Counted before the wait for a permit, so `started_units == 1` tells a test that the first
      // unit is under way but cannot end yet.
      ++started_units;
      // The wait is cut into 10 ms slices so that a stop is noticed even when no permit ever
      // comes. A plain acquire() would block here until the test released one.
      while (!gate.tryAcquire(1, 10))
        if (!is_started())
          return;
      // Raised before `_interact()`: a test that sees the new value knows the worker is at, or
      // about to enter, the point where a pause takes hold.
      ++finished_units;
      _interact();
    }
  }
};

TEST(WorkerTest, SuspendTakesEffectAtTheNextInteractionPoint) {
  GatedWorker worker;
  worker.start();
  ASSERT_TRUE(wait_until([&] { return worker.started_units == 1; }));
  // Nothing stops yet: the unit is still waiting at the gate. `is_paused()` reports the request at
  // once, not the moment the worker comes to rest.
  worker.suspend();
  EXPECT_TRUE(worker.is_paused());
  worker.gate.release(2); // the running unit ends; the next one must wait for resume
  ASSERT_TRUE(wait_until([&] { return worker.finished_units == 1; }));
  // Queued signals are still delivered while paused.
  QMetaObject::invokeMethod(&worker, "ping", Qt::QueuedConnection);
  ASSERT_TRUE(wait_until([&] { return worker.pings == 1; }));
  // The second permit is already in the semaphore, so only the pause keeps the next unit from
  // starting. Had `_interact()` returned, this count would be 2.
  EXPECT_EQ(worker.started_units, 1);
  worker.resume();
  // The permit left over from release(2) serves this unit. The third unit then finds the gate
  // empty, and the stop below has to end it from there or from `_interact()`.
  ASSERT_TRUE(wait_until([&] { return worker.finished_units == 2; }));
  EXPECT_TRUE(worker.stop());
  EXPECT_FALSE(worker.worker_thread()->isRunning());
  EXPECT_FALSE(worker.is_started());
}

TEST(WorkerTest, QuitWhilePausedEndsWithoutResume) {
  GatedWorker worker;
  worker.start();
  ASSERT_TRUE(wait_until([&] { return worker.started_units == 1; }));
  worker.suspend();
  // One permit only: the unit ends, and the worker goes on to `_interact()`, where the pause holds
  // it.
  worker.gate.release();
  ASSERT_TRUE(wait_until([&] { return worker.finished_units == 1; }));
  Log log;
  worker.quit();
  ASSERT_TRUE(wait_until([&] { return worker.worker_thread()->isFinished(); }));
  // Still paused after its thread ended, which shows that the quit broke the pause off instead of
  // resuming the worker first.
  EXPECT_TRUE(worker.is_paused());
  EXPECT_EQ(log.count("Thread INTERRUPT"), 1);
}

class StubbornWorker : public Worker {
public:
  StubbornWorker() : Worker("Stubborn") { connect(worker_thread(), &QThread::started, this, &Worker::run); }
  std::atomic<bool> release{false};
  std::atomic<bool> inside{false};

protected:
  void _execute() override {
    // Lets the test call stop() only once the loop is entered, so the time-out is met by running
    // work and not by a thread that has yet to start.
    inside = true;
    while (!release) // never reaches an interaction point
      QThread::msleep(5);
  }
};

TEST(WorkerTest, AWorkerThatDoesNotStopIsLeftAlone) {
  StubbornWorker worker;
  worker.start();
  ASSERT_TRUE(wait_until([&] { return worker.inside.load(); }));
  Log log;
  EXPECT_FALSE(worker.stop(300));
  EXPECT_EQ(log.count("Thread ZOMBIE"), 1);
  // Not terminated: it still runs and ends on its own once its work is over.
  EXPECT_TRUE(worker.worker_thread()->isRunning());
  // The loop reads this member of the worker, so the thread has to be over before `worker` goes
  // out of scope.
  worker.release = true;
  ASSERT_TRUE(wait_until([&] { return worker.worker_thread()->isFinished(); }));
}

class FailingWorker : public Worker {
public:
  FailingWorker() : Worker("Failing") { connect(worker_thread(), &QThread::started, this, &Worker::run); }

protected:
  void _execute() override { throw ValueError("broken unit"); }
};

// Once its `run` returned, a thread reports itself finished and no longer running while it still
// ends (its `finished` signal, held here by a slot of the test): a stop waits for the real end.
TEST(WorkerTest, AStopWaitsForAThreadThatIsStillEnding) {
  GatedWorker worker;
  QSemaphore ending, release;
  // With a direct connection the slot runs in the thread that emits `finished`, the ending one,
  // and holds it there. A queued slot would leave that thread free to end.
  QObject::connect(
      worker.worker_thread(), &QThread::finished, worker.worker_thread(),
      [&] {
        // `ending` tells the test that the thread has reached its `finished` signal; `release`
        // then keeps it there until the test lets go.
        ending.release();
        release.acquire();
      },
      Qt::DirectConnection);
  worker.start();
  worker.quit();
  ASSERT_TRUE(ending.tryAcquire(1, 10000));
  ASSERT_TRUE(worker.worker_thread()->isFinished());
  ASSERT_FALSE(worker.worker_thread()->isRunning());

  // Both forms of stop must use up their 300 ms and report failure, even though the flags checked
  // above already describe the thread as finished.
  EXPECT_FALSE(worker.stop(300));
  EXPECT_FALSE(worker.stop_after_request(300));
  // One permit lets the slot return and the thread really end, so the same stop() call now
  // succeeds.
  release.release();
  EXPECT_TRUE(worker.stop(10000));
}

TEST(WorkerTest, AnExceptionEndsTheWorkerAndIsLogged) {
  // Installed before the start, since the worker throws as soon as it runs and the line could
  // otherwise be logged too early to be caught.
  Log log;
  FailingWorker worker;
  worker.start();
  ASSERT_TRUE(wait_until([&] { return worker.worker_thread()->isFinished(); }));
  EXPECT_EQ(log.count("Thread EXCEPTION"), 1);
  EXPECT_FALSE(worker.is_started());
  // The id outlives the thread: it can still be read after the worker has ended.
  EXPECT_TRUE(worker.thread_id().has_value());
  const QVariantMap exported = worker.export_();
  EXPECT_EQ(exported["name"].toString(), "Failing");
  EXPECT_FALSE(exported["started"].toBool());
}

// A loopback listener that takes connections and never answers them: a request to it waits
// for as long as its time-out allows.
class SilentListener {
public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which asks the system for any free port.
    // getsockname() then writes the chosen one back into `address`, so parallel test runs do not
    // collide.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on the loopback");
    port_ = ntohs(address.sin_port);
    // Started last, in the constructor's body: by then every member exists, including `lock_` and
    // `peers_`, which are declared after the thread, and the socket is listening.
    acceptor_ = std::thread([this] {
      while (running_) {
        pollfd waiting{fd_, POLLIN, 0};
        // Waits at most 50 ms, so the loop sees `running_` turn false. A bare accept() with no
        // client would block the destructor's join() forever.
        if (::poll(&waiting, 1, 50) > 0) {
          const int peer = ::accept(fd_, nullptr, nullptr);
          if (peer >= 0) {
            std::lock_guard guard(lock_);
            // The connection is kept open and unanswered. Closing it here would end the client's
            // wait, which the tests need to last.
            peers_.push_back(peer);
          }
        }
      }
    });
  }
  // The order matters: clear the flag, join, then close. After the join no other thread touches
  // `peers_` or `fd_`, so the lock is not needed.
  ~SilentListener() {
    running_ = false;
    acceptor_.join();
    for (const int peer : peers_)
      ::close(peer);
    ::close(fd_);
  }
  QString url() const { return QString("http://127.0.0.1:%1/held").arg(port_); }
  size_t connections() {
    std::lock_guard guard(lock_);
    return peers_.size();
  }

private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> running_{true};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<int> peers_;
};

// Waits on a server that never answers, on its own thread and on a helper thread that carries
// the worker's abort check.
class RequestingWorker : public Worker {
public:
  explicit RequestingWorker(const QString &url) : Worker("Requesting"), url_(url) {
    connect(worker_thread(), &QThread::started, this, &Worker::run);
  }
  std::atomic<bool> own_interrupted{false};
  std::atomic<bool> helper_interrupted{false};
  QString other_error; // set by the worker's thread only, read after it ended

protected:
  void _execute() override {
    // `abort_check()` is called here, on the worker's thread, and its result is carried into the
    // helper. The future's destructor waits for the helper, also when an exception unwinds this
    // method, so `this` stays valid for as long as the helper uses it.
    auto helper = std::async(std::launch::async, [this, check = abort_check()] {
      const orvane::ScopedAbortCheck scope(check);
      try {
        get();
      } catch (const ThreadInterrupt &) {
        // The helper's interrupt ends here and leaves only this flag. The future is never read, so
        // any other exception from the helper would go unnoticed.
        helper_interrupted = true;
      }
    });
    try {
      get();
    } catch (const ThreadInterrupt &) {
      own_interrupted = true;
      // Passed on so that the worker itself ends as interrupted; StoppingEndsRequestsInFlight
      // looks for that log line.
      throw;
    } catch (const std::exception &error) {
      // A failure that is not an interrupt, such as a refused connection, ends the work quietly;
      // its text is kept so the test can show it.
      other_error = QString::fromUtf8(error.what());
    }
  }

private:
  void get() {
    orvane::Request request;
    request.url = url_;
    request.timeout = 120;
    session_.perform(request, orvane::Verify(), orvane::ClientCertificate(), QString());
  }
  QString url_;
  // Shared by both threads, which call `get()` at the same time; the request object is local to
  // each call.
  orvane::HttpSession session_;
};

TEST(WorkerTest, StoppingEndsRequestsInFlight) {
  SilentListener listener;
  RequestingWorker worker(listener.url());
  Log log;
  worker.start();
  // Two connections mean that the worker's own request and the helper's are both waiting. Stopping
  // after the first could miss the other one.
  ASSERT_TRUE(wait_until([&] { return listener.connections() >= 2; }, 20000));
  // Far shorter than the requests' time-out: the stop does not wait for the server.
  EXPECT_TRUE(worker.stop(5000));
  EXPECT_TRUE(worker.own_interrupted);
  EXPECT_TRUE(worker.helper_interrupted);
  EXPECT_TRUE(worker.other_error.isEmpty()) << worker.other_error.toStdString();
  // One line for two interrupted requests, because the helper swallows its own.
  EXPECT_EQ(log.count("Thread INTERRUPT"), 1);
}

TEST(WorkerTest, AQuitAfterTheRequestLetsItRunUntilAStop) {
  SilentListener listener;
  RequestingWorker worker(listener.url());
  worker.start();
  ASSERT_TRUE(wait_until([&] { return listener.connections() >= 2; }, 20000));
  // Unlike stop(), this leaves the requests in flight alone. The wait below is meant to run out:
  // after 3 seconds the worker must still be running.
  worker.quit_after_request();
  // The abort check runs about once a second while a request waits: a few turns of it.
  EXPECT_FALSE(wait_until([&] { return !worker.is_running(); }, 3000));
  EXPECT_FALSE(worker.own_interrupted);
  EXPECT_FALSE(worker.helper_interrupted);
  EXPECT_TRUE(worker.stop(5000));
  EXPECT_TRUE(worker.own_interrupted);
  EXPECT_TRUE(worker.helper_interrupted);
}

class CountingPoller : public PollWorker {
public:
  // The interval of 3600 is far longer than the test, so after the first poll a second one can
  // come only from force_poll().
  explicit CountingPoller(bool succeed) : PollWorker(3600, "Poller"), succeed_(succeed) {}
  std::atomic<int> polls{0};

protected:
  bool _poll() override {
    ++polls;
    return succeed_;
  }

private:
  bool succeed_;
};

TEST(PollWorkerTest, FailedPollsLeaveLastPollUnsetAndForcedPollsComeSoon) {
  CountingPoller failing(false);
  failing.start();
  ASSERT_TRUE(wait_until([&] { return failing.polls == 1; }));
  // -1 stands for no successful poll yet. It stays so after the second failure, although both
  // polls were made.
  EXPECT_EQ(failing.get_last_poll(), -1);
  EXPECT_GT(failing.get_next_poll(), 3000);
  failing.force_poll();
  ASSERT_TRUE(wait_until([&] { return failing.polls == 2; }, 3000));
  EXPECT_EQ(failing.get_last_poll(), -1);
  EXPECT_TRUE(failing.stop());

  CountingPoller working(true);
  working.start();
  // Waits for the recorded result rather than for `polls`, which already goes up inside `_poll()`,
  // before its return value is known to the caller.
  ASSERT_TRUE(wait_until([&] { return working.get_last_poll() >= 0; }));
  const QVariantMap metrics = working.get_metrics();
  EXPECT_EQ(metrics["polling_interval"].toInt(), 3600);
  EXPECT_GT(metrics["last_poll"].toLongLong(), 0);
  EXPECT_EQ(metrics["name"].toString(), "Poller");
  EXPECT_TRUE(working.stop());
}

TEST(RunnerTest, KeepsTheCallablesError) {
  // Both runners live on the stack and are read after the pool is done, so the pool must not
  // delete them.
  Runner failing([] { throw OSError("disk gone", 5); });
  Runner fine([] {});
  QThreadPool::globalInstance()->start(&failing);
  QThreadPool::globalInstance()->start(&fine);
  ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
  ASSERT_TRUE(failing.error());
  EXPECT_EQ(failing.error_message(), "disk gone");
  // The stored exception keeps its own type: rethrown here, it is still an OSError.
  EXPECT_THROW(std::rethrow_exception(failing.error()), OSError);
  EXPECT_FALSE(fine.error());
}

class PlainAction : public Action {
public:
  explicit PlainAction(const QString &type) : Action(type) {}
};

TEST(ActionTest, OneEntryPerThread) {
  auto first = Action::create<PlainAction>("First");
  auto second = Action::create<PlainAction>("Second");
  // Creating a second action on the same thread takes over the thread's one entry; `first` lives
  // on only through the pointer held here.
  EXPECT_EQ(Action::get_current_action(), second);
  std::thread other([] {
    auto mine = Action::create<PlainAction>("Other");
    EXPECT_EQ(Action::get_current_action()->type(), "Other");
    Action::finish_action();
    EXPECT_TRUE(mine->finished());
  });
  // Joined first, so the next check shows that finishing an action on the other thread left this
  // thread's entry in place.
  other.join();
  EXPECT_EQ(Action::get_actions().value(Action::current_thread_id()), second);
  Action::finish_action();
  EXPECT_TRUE(second->finished());
  EXPECT_FALSE(first->finished()); // replaced, not finished
  EXPECT_FALSE(Action::get_current_action());
  Action::finish_action(); // nothing registered: nothing happens
  second->set_progress(12.5);
  EXPECT_EQ(second->to_string(), "Second(12.5%)");
  EXPECT_EQ(first->to_string(), "First");
  EXPECT_EQ(second->export_()["action_type"].toString(), "Second");
}

TEST(ActionTest, TooltipRegistersForTheWorkOnly) {
  // Stays 0 if the callable never runs, becomes 1 if it runs under the expected action and -1 if
  // under another.
  int seen = 0;
  tooltip("Full local scan",
          [&] { seen = Action::get_current_action()->type() == "Full local scan" ? 1 : -1; });
  EXPECT_EQ(seen, 1);
  EXPECT_FALSE(Action::get_current_action());
  // The exception reaches the caller unchanged, and the entry is removed all the same.
  EXPECT_THROW(tooltip("Remote scanning", [] { throw ThreadInterrupt(); }), ThreadInterrupt);
  EXPECT_FALSE(Action::get_current_action());
}

class ProgressReporter : public QObject {
  Q_OBJECT

public:
  int progressing = 0;
  double last_percent = -1;

public Q_SLOTS:
  void action_progressing(QSharedPointer<ovtessal::FileAction> action) {
    ++progressing;
    last_percent = action->get_percent();
  }
};

TEST(ActionTest, FileActionProgressAndReporter) {
  ProgressReporter reporter;
  // With a size of 0 there is nothing to divide by: the action counts as 0% until progress is
  // first reported, then as 100%.
  auto empty = Action::create<UploadAction>("/tmp/empty.txt", 0, &reporter, "engine", 3);
  EXPECT_DOUBLE_EQ(empty->get_percent(), 0.0);
  empty->set_progress(0);
  EXPECT_DOUBLE_EQ(empty->get_percent(), 100.0);
  EXPECT_EQ(reporter.progressing, 1); // started and done are not connected: no such slots

  // A size of -1 means unknown: the percentage stays at 0 whatever the progress, and the text
  // leaves out both size and percentage.
  auto unknown = Action::create<DownloadAction>("/tmp/f.bin", -1, "/tmp/.f.part");
  unknown->set_progress(50);
  EXPECT_DOUBLE_EQ(unknown->get_percent(), 0.0);
  EXPECT_EQ(unknown->to_string(), "Download('f.bin')");

  auto sized = Action::create<VerificationAction>("/tmp/g.bin", 200, &reporter);
  // 50 of 200 gives 25%, and the reporter's slot sees the new value.
  sized->set_progress(50);
  EXPECT_DOUBLE_EQ(reporter.last_percent, 25.0);
  EXPECT_EQ(sized->to_string(), "Verification('g.bin'[200]-25%)");
  // 250 of 200 would be 125%; the result is capped at 100.
  sized->set_progress(250);
  EXPECT_DOUBLE_EQ(sized->get_percent(), 100.0);
  EXPECT_TRUE(sized->uploaded());

  auto linking = Action::create<LinkingAction>("/tmp/h.bin", 10, &reporter, "engine", 4);
  // A linking action is complete from its creation, with no progress reported.
  EXPECT_DOUBLE_EQ(linking->get_percent(), 100.0);
  linking->set_finalizing_status("Linking the blob");
  const QVariantMap exported = linking->export_();
  EXPECT_EQ(exported["finalizing_status"].toString(), "Linking the blob");
  EXPECT_EQ(exported["name"].toString(), "h.bin");
  EXPECT_EQ(exported["doc_pair"].toLongLong(), 4);
  EXPECT_FALSE(sized->export_().contains("finalizing_status"));
  // Each create() above replaced this thread's entry, so only the last action, `linking`, is
  // finished here.
  Action::finish_action();
  EXPECT_TRUE(linking->finished());
}

TEST(ActionTest, AWorkerShowsTheActionOfItsThread) {
  // moc cannot handle local classes, so this one has no Q_OBJECT. It needs none, as the connection
  // uses member function pointers.
  class Busy : public Worker {
  public:
    Busy() : Worker("Busy") { connect(worker_thread(), &QThread::started, this, &Worker::run); }
    std::atomic<bool> registered{false};

  protected:
    void _execute() override {
      Action::create<PlainAction>("Remote scanning");
      registered = true;
      for (;;) {
        // The only way out of the loop: the stop at the end of the test has to make this call
        // throw.
        _interact();
        QThread::msleep(5);
      }
    }
  } worker;
  EXPECT_EQ(worker.action()->type(), "Idle"); // before its thread ran
  // Drops the worker's own action, so what it shows after the start has to come from the registry
  // entry of its thread.
  worker.set_action(nullptr);
  worker.start();
  ASSERT_TRUE(wait_until([&] { return worker.registered.load(); }));
  EXPECT_EQ(worker.action()->type(), "Remote scanning");
  EXPECT_EQ(worker.get_metrics()["action"].toString(), "Remote scanning");
  EXPECT_TRUE(worker.stop());
}

// Plays both the engine and its queue manager, and keeps what the worker sends so the test can
// compare it.
struct RecordingEngine : EngineContext, QueueManagerInterface {
  QString folder;
  QStringList events;
  QList<QVariantMap> metrics;
  int errors_pushed = 0;
  QString local_folder() const override { return folder; }
  QString uid() const override { return "engine"; }
  // The getter is const but the interface pointer is not, hence the cast. The test's engine is not
  // a const object, so counting errors through this pointer is well defined.
  QueueManagerInterface *queue_manager() const override { return const_cast<RecordingEngine *>(this); }
  void send_tracker_event(const QString &category, const QString &action, const QString &label) override {
    events << category + "/" + action + "/" + label;
  }
  void send_metric(const QVariantMap &values) override { metrics << values; }
  void push_ref(qint64, bool, PairState) override {}
  void push(const DocPair &) override {}
  void interrupt_processors_on(const QString &, bool) override {}
  void push_error(const DocPair &, const std::optional<QString> &, std::optional<int>) override {
    ++errors_pushed;
  }
  int get_error_threshold() const override { return 3; }
};

TEST(EngineWorkerTest, ErrorsAndVoidTransfers) {
  QTemporaryDir dir;
  EngineDAO dao(dir.filePath("otessal_0123456789abcdef0123456789abcdef.db"));
  RecordingEngine engine;
  engine.folder = dir.filePath("root");
  EngineWorker worker(&engine, &dao, "Processor");
  FileInfo info;
  info.path = "a.txt";
  info.filepath = engine.folder + "/a.txt";
  const qint64 id = dao.insert_local_state(info, QString());
  DocPair pair = *dao.get_state_from_id(id);
  worker.increase_error(pair, "SOME_ERROR", QString("details"));
  EXPECT_EQ(dao.get_state_from_id(id)->error_count, 1);
  worker.giveup_error(pair, "FATAL_ERROR");
  // Giving up adds 4 to the single error already counted, which puts the pair past the threshold
  // of 3 in one call.
  EXPECT_EQ(dao.get_state_from_id(id)->error_count, 5);
  // Both calls push the pair to the error queue, but only giving up sends a tracker event and a
  // metric. The event keeps the label's case; the metric has it in lower case.
  EXPECT_EQ(engine.errors_pushed, 2);
  EXPECT_EQ(engine.events, QStringList{"sync/error/FATAL_ERROR"});
  ASSERT_EQ(engine.metrics.size(), 1);
  EXPECT_EQ(engine.metrics.first()["sync.error.label"].toString(), "fatal_error");

  Download download;
  // The same path as the pair's local file, which ties both transfers to the pair handed to
  // remove_void_transfers().
  download.path = engine.folder + "/a.txt";
  dao.transfers().save_download(download);
  Upload upload;
  upload.path = engine.folder + "/a.txt";
  dao.transfers().save_upload(upload);
  worker.remove_void_transfers(pair);
  EXPECT_TRUE(dao.transfers().get_downloads().isEmpty());
  EXPECT_TRUE(dao.transfers().get_uploads().isEmpty());
}

} // namespace

#include "workers_test.moc"
