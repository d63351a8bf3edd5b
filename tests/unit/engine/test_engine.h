// An engine for the watchers' tests: a real local client on the local root, a real engine
// database, a queue manager that records what it is given, and the deletion choices applied at
// once unless the prompt is on.
#pragma once

#include "ovtessal/client/local/local_client.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/engine/engine_deletion.h"
#include "ovtessal/engine/queue_manager_interface.h"
#include "ovtessal/engine/watcher/watcher_engine.h"

#include <QFile>
#include <QMutex>
#include <QStringList>

#include <gtest/gtest.h>
#include <utime.h>

#include <atomic>
#include <memory>

namespace ovtessal::engine_test {

// Besides being what uid() returns, this value is the remote client's device id and part of the
// database file name in the shared set-up.
inline const QString UID = QStringLiteral("0123456789abcdef0123456789abcdef");

// A failed assertion returns from this helper alone: the test is marked as failed, but its caller
// goes on to the next statement.
inline void write_file(const QString &path, const QByteArray &data) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(data);
}

// Sets both the access and the modification time.
inline void set_mtime(const QString &path, qint64 secs) {
  utimbuf times{secs, secs};
  ::utime(QFile::encodeName(path).constData(), &times);
}

// Both push methods record the row id in the same list and process nothing, so a test sees what
// was queued but not by which method. The mutex covers the methods only; a test reading pushed
// while another thread may push has to take it itself.
struct NullQueue : QueueManagerInterface {
  QMutex mutex;
  QList<qint64> pushed;
  void push_ref(qint64 row_id, bool, PairState) override {
    QMutexLocker l(&mutex);
    pushed << row_id;
  }
  void push(const DocPair &pair) override {
    QMutexLocker l(&mutex);
    pushed << pair.id;
  }
  void interrupt_processors_on(const QString &, bool) override {}
  void push_error(const DocPair &, const std::optional<QString> &, std::optional<int>) override {}
  int get_error_threshold() const override { return 3; }
};

// The database is borrowed and must outlive the engine, while the local client is created and
// owned here.
class TestEngine : public WatcherEngine {
public:
  TestEngine(const QString &folder, EngineDAO *dao, const QString &download)
      : folder_(folder), dao_(dao), client_(get_local_client(folder, {}, download)) {}
  QString local_folder() const override { return folder_; }
  QString uid() const override { return UID; }
  // Inside a const method the member queue is const, but the interface asks for a pointer that can
  // be pushed to. The cast is valid as long as the engine object itself is not declared const.
  QueueManagerInterface *queue_manager() const override { return const_cast<NullQueue *>(&queue); }
  void send_tracker_event(const QString &, const QString &, const QString &) override {}
  void send_metric(const QVariantMap &) override {}
  Remote *remote() const override { return remote_client; }
  bool is_offline() const override { return offline; }
  void set_offline(bool value) override { offline = value; }
  void set_invalid_credentials(bool value) override { invalid_credentials = value; }
  void set_watcher_error(const QString &message) override {
    QMutexLocker l(&mutex);
    error = message;
  }
  QString watcher_error() {
    QMutexLocker l(&mutex);
    return error;
  }
  LocalClientMixin &local() const override { return *client_; }
  bool is_queue_paused() const override { return paused; }
  // Counts every call, even when the queue is already paused, and resume_queue() does not lower
  // the count. A test can therefore still see a suspension after the queue was resumed.
  void suspend_queue() override {
    paused = true;
    ++suspensions;
  }
  void resume_queue() override { paused = false; }
  bool show_deletion_prompt() const override { return prompt; }
  // The path is recorded under the lock, and the lock is released before the deletion is applied,
  // because QMutex is not recursive and a call back into a locking method would otherwise block. A
  // path can thus show up in deletions() slightly before the database has changed.
  void delete_pair(const DocPair &pair, std::optional<DelAction> mode) override {
    {
      QMutexLocker l(&mutex);
      deleted << pair.local_path;
    }
    apply_delete_pair(*dao_, pair, mode);
  }
  QStringList deletions() {
    QMutexLocker l(&mutex);
    return deleted;
  }
  void send_sync_status(const DocPair &pair, const QString &abs_path) override {
    Q_UNUSED(pair)
    QMutexLocker l(&mutex);
    statuses << abs_path;
  }
  QStringList sync_statuses() {
    QMutexLocker l(&mutex);
    return statuses;
  }

  NullQueue queue;
  // The flags are atomic so that a test can flip them while another thread reads them without
  // taking the mutex.
  std::atomic<bool> paused{false};
  std::atomic<int> suspensions{0};
  std::atomic<bool> prompt{false};
  std::atomic<bool> offline{false};
  std::atomic<bool> invalid_credentials{false};
  // Not owned; remote() returns null until a test sets it.
  Remote *remote_client = nullptr;

private:
  QString folder_;
  EngineDAO *dao_;
  std::unique_ptr<LocalClientMixin> client_;
  // Guards deleted, statuses and error; the queue has a mutex of its own.
  QMutex mutex;
  QStringList deleted;
  QStringList statuses;
  QString error;
};

} // namespace ovtessal::engine_test
