// A small engine for the synchronization tests: the development server with the user "alice",
// a real engine database, the real local client on a temporary local folder, the remote client,
// and a queue manager whose processors are real processors. The local root pair is bound to one
// workspace on the server.
#pragma once

#include "ovtessal/client/engine_transfer_store.h"
#include "ovtessal/client/local/local_client.h"
#include "ovtessal/client/remote_client.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/engine/processor.h"
#include "ovtessal/engine/queue_manager.h"
#include "ovtessal/engine/queue_manager_interface.h"
#include "tests/support/devserver_harness.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QMutex>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <ostream>
#include <vector>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &text, std::ostream *out) {
  *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace ovtessal::sync_test {

class TestEngine : public ProcessorEngine, public QueueEngine {
public:
  // EngineContext
  QString local_folder() const override { return local_folder_; }
  QString uid() const override { return uid_; }
  QueueManagerInterface *queue_manager() const override { return queue_manager_; }
  void send_tracker_event(const QString &, const QString &, const QString &) override {}
  void send_metric(const QVariantMap &) override {}
  // ProcessorEngine
  LocalClientMixin *local() const override { return local_; }
  Remote *remote() const override { return remote_; }
  QString download_dir() const override { return download_dir_; }
  bool use_trash() const override { return use_trash_; }
  bool local_rollback() const override { return false; }
  void suspend() override { suspended_ = true; }
  QString hostname() const override { return QStringLiteral("127.0.0.1"); }
  QString remote_user() const override { return QStringLiteral("alice"); }
  void set_folder_lock(const QString &path) override;
  void release_folder_lock() override {}
  void remove_filter(const QString &path) override { dao_->remove_filter(path); }
  // QueueEngine
  std::shared_ptr<Worker> create_processor(QueueGetter getter, const QString &role) override;
  void cancel_action_on(qint64) override {}
  bool is_paused() const override { return suspended_; }
  bool is_stopped() const override { return false; }

  void stop_all();

  QString local_folder_, uid_, download_dir_;
  QueueManager *queue_manager_ = nullptr;
  LocalClientMixin *local_ = nullptr;
  Remote *remote_ = nullptr;
  EngineDAO *dao_ = nullptr;
  bool use_trash_ = false;
  std::atomic<bool> suspended_{false};
  QMutex workers_mutex_;
  std::vector<std::shared_ptr<Worker>> workers_;
  QStringList readonly_names, locked_names;
};

class SyncFixture : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the processors and waits until no pair is left to synchronize and no processor runs.
  bool run_until_idle(int timeout_ms = 30000);
  // Waits for a condition while the event loop turns.
  static bool wait_for(const std::function<bool()> &condition, int timeout_ms = 30000);

  // Server side (as alice)
  QJsonObject create_doc(const QString &parent_path, const QString &title, const QByteArray &content);
  QJsonObject create_folder(const QString &parent_path, const QString &title);
  QJsonObject server_doc(const QString &uid_or_path);
  QJsonObject control(const QString &path, const QJsonObject &body);
  QByteArray server_content(const QString &uid);
  // Local side
  QString write_local(const QString &ref, const QByteArray &content);
  QByteArray read_local(const QString &ref) const;
  // Pairs the watchers would have written
  qint64 new_local_pair(const QString &ref);
  qint64 new_remote_pair(const QString &uid, const QString &parent_local_path = QString());
  DocPair pair(qint64 id) const;
  std::optional<DocPair> pair_at(const QString &ref) const;
  static QString md5(const QByteArray &bytes);
  static QString fs_id(const QString &uid) { return "defaultFileSystemItemFactory#default#" + uid; }

  // Runs on every downloaded chunk (on the processor's thread).
  std::function<void()> on_download_chunk;
  std::unique_ptr<test_support::DevServerHarness> server;
  QTemporaryDir home;
  QString token;
  std::unique_ptr<EngineDAO> dao;
  std::unique_ptr<EngineTransferStore> store;
  std::unique_ptr<Remote> remote;
  std::unique_ptr<LocalClientMixin> local;
  TestEngine engine;
  std::unique_ptr<QueueManager> queue;
  QString root_folder;   // local root (absolute)
  QString workspace_uid; // the server folder bound to the local root
  QString workspace_path;
  DocPair root;
};

} // namespace ovtessal::sync_test
