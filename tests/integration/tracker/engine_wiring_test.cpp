// A real engine bound to the development server reports through the Manager's tracker and its
// remote client's metrics worker.
#include "ovtessal/client/remote_client.h"
#include "ovtessal/core/options.h"
#include "ovtessal/engine/engine.h"
#include "ovtessal/engine/tracker.h"
#include "ovtessal/manager.h"
#include "ovtessal/metrics/custom_poll_metrics.h"
#include "tests/support/capture_server.h"
#include "tests/support/devserver_harness.h"
#include "tests/support/wait_until.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace ovtessal;
using namespace ovtessal::test_support;

namespace {

// The first Manager binds an account and goes away; the second loads it from the same home, and
// its tracker reports the server event.
TEST(TrackerWiring, EngineEventsReachTheTrackerAndItsMetricsTheRemoteWorker) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  CaptureServer collector;
  // Both variables are in place before either Manager exists, so the tracker's settings lead to
  // the local collector.
  qputenv("OVTESSAL_TRACKER_URL", collector.url().toUtf8());
  qputenv("OVTESSAL_TRACKER_ID", "TID-E");
  // These registries are process-wide: they are reset here and again at the end, so no state
  // passes between tests.
  Options::reset();
  Feature::reset();
  EngineTypes::reset();
  Options::set("ovtessal_home", OptionValue::path(tmp.filePath("home")), Setter::CLI);
  Options::set("home", OptionValue::path(tmp.filePath("user")), Setter::CLI);
  // Both options must be true, as the tracker sends nothing when either is false.
  Options::set("is_frozen", true, Setter::MANUAL);
  Options::set("use_analytics", true, Setter::MANUAL);
  QDir().mkpath(tmp.filePath("user"));
  {
    DevServerHarness server;
    {
      // Only the account stored under the home folder has to outlive this scope; the first Manager
      // is stopped and destroyed before the second opens the same folder.
      Manager first(tmp.filePath("home"), std::make_unique<MemoryOSIntegration>());
      ASSERT_NE(first.accounts().bind_server(tmp.filePath("user/sync"), server.baseUrl(), "alice",
                                             "alice-password", {}, {}, false, true),
                nullptr);
      first.stop();
    }
    Manager manager(tmp.filePath("home"), std::make_unique<MemoryOSIntegration>());
    ASSERT_EQ(manager.engines().size(), 1);
    auto *engine = dynamic_cast<Engine *>(manager.engines().first().get());
    ASSERT_NE(engine, nullptr);
    // Loading the packaged account checked the server's protocol; the event waits for the
    // tracker's thread.
    manager.tracker()->start();
    ASSERT_TRUE(wait_until(
        [&] {
          for (const CaptureServer::Request &request : collector.requests())
            if (request.form().value("ec") == "server")
              return true;
          return false;
        },
        20000));
    // Other kinds of event may have arrived too, so they are skipped. The wait above ensures that
    // at least one server event gets checked.
    for (const CaptureServer::Request &request : collector.requests()) {
      const QMap<QString, QString> form = request.form();
      if (form.value("ec") == "server") {
        EXPECT_EQ(form.value("ea"), "protocol");
        EXPECT_EQ(form.value("el"), "http");
        EXPECT_EQ(form.value("cd7"), engine->server_url());
      }
    }

    // The queue may already hold metrics, so the check is relative: one call must add exactly one
    // entry.
    const int before = engine->remote()->metrics()->queued();
    engine->send_metric({{"sync.action", "locally_created"}});
    EXPECT_EQ(engine->remote()->metrics()->queued(), before + 1);
    manager.stop();
  }
  qunsetenv("OVTESSAL_TRACKER_URL");
  qunsetenv("OVTESSAL_TRACKER_ID");
  Options::reset();
  Feature::reset();
  EngineTypes::reset();
}

} // namespace
