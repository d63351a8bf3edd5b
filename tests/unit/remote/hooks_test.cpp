// The per-chunk hooks against a real engine database: progress stored, speed computed, pause
// and cancel raised from the records; the global metrics header; the custom metrics queue.
#include "orvane/http.h"
#include "ovtessal/client/engine_transfer_store.h"
#include "ovtessal/client/remote_client.h"
#include "ovtessal/client/transfer_action.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/options.h"
#include "ovtessal/metrics/custom_poll_metrics.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

using namespace ovtessal;

namespace {

// Checks what the client does around each transferred chunk and how the custom metrics queue
// behaves, without a server. The fixture builds a real engine database, a store over it and a
// client that reads transfer records through that store. A test saves a record, makes an action
// current with ActionScope, then runs the start and end hooks by hand as one chunk would. The
// outcome is read from the database row, the action's fields or the exception raised. The metrics
// tests need no fixture: they pass a lambda as the sender and watch what reaches it, on the
// calling thread or on the worker's.
class RemoteHooks : public ::testing::Test {
protected:
  void SetUp() override {
    // Options are shared by the whole process, and a test below turns custom_metrics off, so each
    // test starts from a reset.
    Options::reset();
    ASSERT_TRUE(dir.isValid());
    dao = std::make_unique<EngineDAO>(dir.filePath("engine.db"));
    store = std::make_unique<EngineTransferStore>(*dao);
    Remote::Settings s;
    // Nothing listens there: the client is only used for its hooks and headers.
    s.url = "http://127.0.0.1:9/orvane/";
    s.user_id = "alice";
    s.device_id = "0123456789abcdef0123456789abcdef";
    s.version = "5.4.0";
    s.token = "token";
    s.dao = store.get();
    s.start_metrics = false;
    remote = std::make_unique<Remote>(s);
  }

  // The tests dereference the uid of the returned record, so save_download has to fill it in on
  // the object it is given.
  Download saved_download(const QString &path) {
    Download d;
    d.path = path;
    d.tmpname = path + ".part";
    d.url = "tessalfiles/x";
    dao->transfers().save_download(d);
    return d;
  }

  // Declared in the order they are built. Destruction runs in reverse, so the client goes before
  // the store it points to, the store before the database, and the database before its directory.
  QTemporaryDir dir;
  std::unique_ptr<EngineDAO> dao;
  std::unique_ptr<EngineTransferStore> store;
  std::unique_ptr<Remote> remote;
};

// Start comes before end, as for a real chunk. An exception from either hook reaches the caller,
// so the tests do not tell which one raised it.
void run_hooks(Remote &remote) {
  remote.transfer_start_callback();
  remote.transfer_end_callback();
}

} // namespace

TEST_F(RemoteHooks, DownloadProgressIsStoredAndPauseStopsAfterTheChunk) {
  Download record = saved_download("/a.bin");
  const auto action = Action::create<RemoteDownloadAction>("/a.bin", 4 * 1048576, "/a.bin.part");
  // The hooks take no action argument; they work on the one made current here, so the scope must
  // outlive the calls.
  ActionScope scope(action);
  action->chunk_size = 1048576;
  action->set_progress(1048576);
  run_hooks(*remote);
  // 1 MiB of 4 MiB is 25 %.
  EXPECT_DOUBLE_EQ(dao->transfers().get_download(record.uid)->progress, 25.0);

  // The pause is written to the database only, not to the action, so the hooks must read the
  // record again to notice it.
  record.status = TransferStatus::PAUSED;
  dao->transfers().set_transfer_status(TransferKind::Download, record);
  action->set_progress(2 * 1048576);
  // An arbitrary non-zero speed, so that the 0.0 expected below can only come from the pause
  // resetting it.
  action->last_chunk_transfer_speed = 123.0;
  try {
    run_hooks(*remote);
    FAIL() << "a paused download goes on";
  } catch (const DownloadPaused &paused) {
    EXPECT_EQ(paused.transfer_id, *record.uid);
  }
  EXPECT_DOUBLE_EQ(action->last_chunk_transfer_speed, 0.0);
  // 2 MiB of 4 MiB: the progress of the finished chunk is stored although the pause raises, so a
  // resume does not start from an older figure.
  EXPECT_DOUBLE_EQ(dao->transfers().get_download(record.uid)->progress, 50.0);
}

TEST_F(RemoteHooks, DownloadOfOneChunkLeavesItsRecordAlone) {
  // The only chunk has arrived: no progress write, and a pause has nothing left to stop.
  Download record = saved_download("/small.bin");
  record.status = TransferStatus::PAUSED;
  dao->transfers().set_transfer_status(TransferKind::Download, record);
  const auto action = Action::create<RemoteDownloadAction>("/small.bin", 4096, "/small.bin.part");
  ActionScope scope(action);
  // The file of 4096 bytes is smaller than one chunk of 1048576, which makes it a transfer of a
  // single chunk.
  action->chunk_size = 1048576;
  action->set_progress(4096);
  EXPECT_NO_THROW(run_hooks(*remote));
  EXPECT_DOUBLE_EQ(dao->transfers().get_download(record.uid)->progress, 0.0);
}

TEST_F(RemoteHooks, UploadPausedOrCancelledRaisesUploadPaused) {
  for (TransferStatus status :
       {TransferStatus::PAUSED, TransferStatus::CANCELLED, TransferStatus::SUSPENDED}) {
    Upload upload;
    upload.path = "/u.bin";
    upload.doc_pair = 7;
    upload.status = status;
    // Each pass reuses the path and pair 7, so the row of the previous pass has to go first. On
    // the first pass there is nothing to remove.
    dao->transfers().remove_transfer(TransferKind::Upload, 7);
    dao->transfers().save_upload(upload);
    ActionScope scope(Action::create<RemoteUploadAction>("/u.bin", 100, nullptr, "engine", 7));
    EXPECT_THROW(run_hooks(*remote), UploadPaused) << to_text(status).toStdString();
  }
  dao->transfers().remove_transfer(TransferKind::Upload, 7);
  // The status is left at its default, which must let the upload go on.
  Upload ongoing;
  ongoing.path = "/u.bin";
  ongoing.doc_pair = 7;
  dao->transfers().save_upload(ongoing);
  const auto action = Action::create<RemoteUploadAction>("/u.bin", 100, nullptr, "engine", 7);
  ActionScope scope(action);
  EXPECT_NO_THROW(run_hooks(*remote));
  // A paused record waits for the server's answer of a chunked upload: the uploader checks it.
  ongoing.status = TransferStatus::PAUSED;
  dao->transfers().set_transfer_status(TransferKind::Upload, ongoing);
  // The same paused row gives both results below: with the flag set the hooks leave the decision
  // to the uploader, and once it is cleared they raise again.
  action->status_checked_by_uploader = true;
  EXPECT_NO_THROW(run_hooks(*remote));
  action->status_checked_by_uploader = false;
  EXPECT_THROW(run_hooks(*remote), UploadPaused);
}

TEST_F(RemoteHooks, SpeedIsComputedOverChunksLongerThanASecond) {
  // No record is saved for this path, so the hooks must also cope with a missing row; only the
  // speed is of interest here.
  const auto action = Action::create<RemoteDownloadAction>("/none", 10 * 1048576, QString());
  ActionScope scope(action);
  action->chunk_size = 1048576;
  // Two chunks took about two seconds.
  action->transferred_chunks = 1;
  // Moving the start back two seconds avoids a real wait. The count of 1 plus the chunk just ended
  // gives 2 chunks of 1 MiB over 2 s, or 1048576 bytes per second; the 5 % tolerance covers the
  // time the calls take.
  action->chunk_transfer_start_time_ns = double(monotonic_ns() - 2000000000LL);
  run_hooks(*remote);
  EXPECT_NEAR(action->last_chunk_transfer_speed, 1048576.0, 1048576.0 * 0.05);
  EXPECT_EQ(action->transferred_chunks, 1);
  // A short chunk only counts.
  action->chunk_transfer_start_time_ns = double(monotonic_ns());
  run_hooks(*remote);
  // With almost no time elapsed no new speed is due, so the count goes from 1 to 2 and the next
  // long enough chunk is averaged over both.
  EXPECT_EQ(action->transferred_chunks, 2);
}

TEST_F(RemoteHooks, GlobalMetricsCarryOptionsAndEveryFeature) {
  // Both changes come before the reload, because the header is built from the values held at that
  // moment.
  Options::set("custom_metrics", false, Setter::MANUAL);
  Feature::set("s3", true);
  remote->reload_global_headers();
  const QByteArray header = remote->client().headers().value("OV-metric-tessal-global");
  const QJsonObject map = QJsonDocument::fromJson(header).object();
  EXPECT_EQ(map.value("metrics.custom").toInt(), 0);
  EXPECT_EQ(map.value("installation.type").toString(), QString("user"));
  EXPECT_EQ(map.value("execution.session.uid").toString(), Options::get_string("session_uid"));
  // Walks the registered names instead of a fixed list, so a feature added later is checked too.
  for (const QString &feature : Feature::names()) {
    ASSERT_TRUE(map.contains("feature." + feature)) << feature.toStdString();
  }
  EXPECT_EQ(map.value("feature.s3").toInt(), 1);
  for (const char *key :
       {"metrics.ga", "metrics.sentry", "updater.channel", "execution.locale", "os.machine", "os.locale"}) {
    EXPECT_TRUE(map.contains(key)) << key;
  }
  const orvane::Headers headers = remote->client().headers();
  EXPECT_EQ(headers.value("X-User-Id"), QByteArray("alice"));
  EXPECT_EQ(headers.value("Cache-Control"), QByteArray("no-cache"));
  EXPECT_TRUE(headers.value("User-Agent").startsWith("Orvane-Tessal/"));
}

TEST_F(RemoteHooks, HeaderValuesWithLineBreaksAreRefused) {
  EXPECT_THROW(
      remote->execute("Document.Fetch", QString(), {{"value", "/"}}, {{"X-Extra", "a\r\nInjected: 1"}}),
      std::exception);
  Remote::Settings s;
  s.url = "http://127.0.0.1:9/orvane/";
  s.user_id = "alice\r\nX-Evil: 1";
  s.start_metrics = false;
  // The user id is sent as X-User-Id, so a bad one must already fail in the constructor, before
  // there is a client to send it.
  EXPECT_THROW(Remote{s}, ValueError);
}

TEST(CustomPollMetricsTest, QueueHonoursTheOptionAndAFailureLosesOnlyItsMap) {
  Options::reset();
  QList<QJsonObject> sent;
  CustomPollMetrics metrics([&sent](const QJsonObject &m) {
    if (m.value("n").toInt() == 2) {
      throw std::runtime_error("refused");
    }
    sent << m;
  });
  // An empty map is dropped on entry: four calls leave three maps in the queue.
  metrics.send({});
  metrics.send({{"n", 1}});
  metrics.send({{"n", 2}});
  metrics.send({{"n", 3}});
  EXPECT_EQ(metrics.queued(), 3);
  // The worker was never started, so the maps are sent on this thread and the list needs no lock.
  metrics.force_poll();
  // Map 2 is not kept for another try after its exception, and map 3 is still sent.
  ASSERT_EQ(sent.size(), 2);
  EXPECT_EQ(sent[0].value("n").toInt(), 1);
  EXPECT_EQ(sent[1].value("n").toInt(), 3);
  EXPECT_EQ(metrics.queued(), 0);

  // A start 5000 ns in the past on a monotonic clock means the reported time cannot be below 5000.
  metrics.push_sync_event("RemotelyCreated", monotonic_ns() - 5000);
  metrics.force_poll();
  ASSERT_EQ(sent.size(), 3);
  EXPECT_EQ(sent[2].value("sync.action").toString(), QString("RemotelyCreated"));
  EXPECT_GE(sent[2].value("sync.time").toDouble(), 5000.0);

  // With the option off, both ways into the queue must drop their data at once rather than at the
  // next poll.
  Options::set("custom_metrics", false, Setter::MANUAL);
  metrics.send({{"n", 4}});
  metrics.push_sync_event("x", 0);
  EXPECT_EQ(metrics.queued(), 0);
  Options::reset();
}

TEST(CustomPollMetricsTest, TheWorkerSendsOnItsOwnThread) {
  Options::reset();
  std::atomic<int> count{0};
  std::atomic<bool> on_worker{false};
  CustomPollMetrics metrics(
      [&](const QJsonObject &) {
        // Stored before the count is raised, so the waiting loop cannot see the count without also
        // seeing this result.
        on_worker = QThread::currentThread()->objectName() == "CustomMetrics";
        ++count;
      },
      1);
  metrics.send({{"n", 1}});
  metrics.start();
  // Waits at most 200 times 50 ms, ten seconds, and ends as soon as the map has arrived.
  for (int i = 0; i < 200 && count == 0; ++i) {
    QThread::msleep(50);
  }
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(on_worker);
  EXPECT_TRUE(metrics.stop());
  EXPECT_FALSE(metrics.is_running());
}

TEST(CustomPollMetricsTest, AMapWhoseSendingIsStoppedWithTheWorkerStaysQueued) {
  Options::reset();
  std::atomic<bool> sending{false};
  // Starts true and is cleared only if the sleep runs its full 60 seconds, so true at the end
  // shows that the stop cut it short.
  std::atomic<bool> on_worker{true};
  QList<QJsonObject> sent;
  CustomPollMetrics metrics(
      [&](const QJsonObject &m) {
        // One sender plays two parts: it blocks on the worker's thread and records the map on any
        // other.
        if (QThread::currentThread()->objectName() == "CustomMetrics") {
          // Waits the way a request does: the worker's stop check ends it.
          sending = true;
          orvane::ScopedAbortCheck::sleep_for(std::chrono::seconds(60));
          on_worker = false; // not reached when the stop interrupts it
          return;
        }
        sent << m;
      },
      1);
  metrics.send({{"n", 1}});
  metrics.send({{"n", 2}});
  metrics.start();
  for (int i = 0; i < 400 && !sending; ++i)
    QThread::msleep(25);
  // The stop must arrive while the first map is being sent, otherwise the interrupted case would
  // not be exercised.
  ASSERT_TRUE(sending);
  EXPECT_TRUE(metrics.stop());
  EXPECT_TRUE(on_worker);
  // The interrupted map counts as unsent, unlike one whose sender failed by itself, and the second
  // was never begun.
  EXPECT_EQ(metrics.queued(), 2);

  // The sending forced at the engine's stop then sends both, in their order.
  metrics.force_poll();
  ASSERT_EQ(sent.size(), 2);
  EXPECT_EQ(sent[0].value("n").toInt(), 1);
  EXPECT_EQ(sent[1].value("n").toInt(), 2);
  EXPECT_EQ(metrics.queued(), 0);
}
