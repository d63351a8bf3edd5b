// The analytics tracker against a local collection endpoint: the fields of each kind of event, the
// opt-out that stops everything, and callers that never wait on a server that does not answer.
#include "ovtessal/core/options.h"
#include "ovtessal/engine/tracker.h"
#include "tests/support/capture_server.h"
#include "tests/support/manager_fakes.h"
#include "tests/support/wait_until.h"
#include "tests/unit/manager/manager_fixture.h"

#include <gtest/gtest.h>

using namespace ovtessal;
using namespace ovtessal::test_support;

namespace {

// Packaged mode and consent are switched on for each test, while the tracker is left to the test,
// which may first set an account or hold the server.
class TrackerTest : public ::testing::Test {
protected:
  void SetUp() override {
    Options::reset();
    Options::set("is_frozen", true, Setter::MANUAL);
    Options::set("use_analytics", true, Setter::MANUAL);
  }
  void TearDown() override {
    // A test may end with the server still holding a request, so it is released before the tracker
    // is stopped. The options are reset last, once the tracker that depends on them is gone.
    server.release();
    if (tracker)
      tracker->stop(5000);
    tracker.reset();
    Options::reset();
  }
  // The reference stays valid until the next call or the teardown, since the fixture owns the
  // tracker.
  Tracker &make_tracker() {
    tracker = std::make_unique<Tracker>("device-1", Tracker::Settings{server.url(), "TID-1"});
    return *tracker;
  }
  // Every kind of event the tracker sends.
  void trigger_every_kind(Tracker &t) {
    // After the start-up hello these calls add seven events: the repeated hello adds none, the
    // statistics give two and the other five calls one each.
    t.send_hello();
    // A name without an extension is reported as "unknown"; the next one, "Report.DOCX", gives the
    // lower-case ".docx".
    t.send_directedit_open("notes", 12);
    t.send_directedit_edit("Report.DOCX", 5);
    t.send_direct_transfer(true, 42);
    t.send_sync_event("locally_created", 7);
    // Only the two numeric counters become events; the uid and the offline flag do not.
    t.send_stats({{{"uid", "e1"}, {"sync_files", 3}, {"files_size", qlonglong(4096)}, {"offline", false}}});
    t.send_metric("account", "count", "2");
  }

  // Declared before the tracker, so it is destroyed after it and outlives any request the tracker
  // still has open.
  CaptureServer server;
  std::unique_ptr<Tracker> tracker;
};

// Waiting for the hello before triggering the rest fixes the arrival order, so requests can be
// compared with the expected list by index.
TEST_F(TrackerTest, EachEventCarriesItsFields) {
  Tracker &t = make_tracker();
  t.set_account(Tracker::Account{"acme.example", "https://acme.example/orvane/", "11.1"});
  t.start(); // the first poll sends the hello
  ASSERT_TRUE(wait_until([&] { return server.count() == 1; }, 20000));
  trigger_every_kind(t); // the hello again: once per run
  ASSERT_TRUE(wait_until([&] { return server.count() == 8; }, 20000)) << server.count();

  struct Expected {
    QString ec, ea, el, ev;
  };
  // The statistics arrive in key order, files_size before sync_files, although they were passed
  // the other way round. For the metric, the value "2" travels as the label and the event value is
  // 1.
  const QList<Expected> expected = {
      {"Hello", "world", "", ""},
      {"DirectEdit", "Open", "unknown", "12"},
      {"DirectEdit", "Edit", ".docx", "5"},
      {"DirectTransfer", "Sent", "folder", "42"},
      {"TransferOperation", "locally_created", "OverallTime", "7"},
      {"Statistics", "Engine", "files_size", "4096"},
      {"Statistics", "Engine", "sync_files", "3"},
      {"account", "count", "2", "1"},
  };
  // (The stats the first poll asked for went nowhere: no Manager answers here.)
  const QList<CaptureServer::Request> requests = server.requests();
  // A fatal check, because the loop indexes the requests by the length of the expected list.
  ASSERT_EQ(requests.size(), expected.size());
  for (int i = 0; i < expected.size(); ++i) {
    const QMap<QString, QString> form = requests[i].form();
    SCOPED_TRACE(requests[i].body.toStdString());
    EXPECT_EQ(requests[i].path, "/collect");
    EXPECT_EQ(form.value("t"), "event");
    EXPECT_EQ(form.value("ec"), expected[i].ec);
    EXPECT_EQ(form.value("ea"), expected[i].ea);
    EXPECT_EQ(form.value("el"), expected[i].el);
    EXPECT_EQ(form.value("ev"), expected[i].ev);
    // Presence is tested apart from the values, since value() returns an empty string for a
    // missing field as well.
    for (const char *name : {"v", "tid", "cid", "ua", "de", "ul", "an", "av", "cd10", "cd11", "cd12", "cd13"})
      EXPECT_TRUE(form.contains(name)) << name;
    EXPECT_EQ(form.value("tid"), "TID-1");
    EXPECT_EQ(form.value("cid"), "device-1");
    EXPECT_EQ(form.value("an"), "Orvane Tessal");
    EXPECT_EQ(form.value("cd10"), "64-bit");
    EXPECT_EQ(requests[i].headers.value("user-agent"), form.value("ua"));
    EXPECT_TRUE(form.value("ua").startsWith("Orvane-Tessal/"));
    // The hello is sent without the account fields even though the account was set before the
    // start; it carries the aip flag instead, which the other events lack.
    const bool hello = i == 0;
    EXPECT_EQ(form.value("aip"), hello ? "1" : "");
    EXPECT_EQ(form.value("cd6"), hello ? "" : "acme.example");
    EXPECT_EQ(form.value("cd7"), hello ? "" : "https://acme.example/orvane/");
    EXPECT_EQ(form.value("cd8"), hello ? "" : "11.1");
  }
}

// Each case closes one gate and leaves the others open, so an empty collector shows that this gate
// alone is enough to stop sending.
TEST_F(TrackerTest, NothingIsSentWithoutConsent) {
  const struct {
    const char *name;
    bool frozen;
    bool analytics;
    Tracker::Settings settings;
  } cases[] = {
      {"analytics off", true, false, {}},
      {"unpackaged", false, true, {}},
      {"no endpoint", true, true, {"", "TID-1"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Options::set("is_frozen", c.frozen, Setter::MANUAL);
    Options::set("use_analytics", c.analytics, Setter::MANUAL);
    // The first two cases have no tracking id and get the working collector instead; the third has
    // one and so keeps its empty endpoint.
    Tracker t("device-1",
              c.settings.tracking_id.isEmpty() ? Tracker::Settings{server.url(), "TID-1"} : c.settings);
    t.start();
    // Waits for a first poll to have happened, so that the automatic hello has had its chance to
    // be sent.
    ASSERT_TRUE(wait_until([&] { return t.get_last_poll() >= 0; }, 20000));
    trigger_every_kind(t);
    EXPECT_EQ(t.queued(), 0);
    EXPECT_TRUE(t.stop(5000));
    // Counted after the stop, when the thread has ended and can send nothing more.
    EXPECT_EQ(server.count(), 0);
  }
}

// Consent is checked again when an event leaves the queue, not only when it is added.
TEST_F(TrackerTest, OptingOutDropsWhatIsQueued) {
  Tracker &t = make_tracker();
  server.hold = true; // the hello waits at the server, the rest waits in the queue
  t.start();
  ASSERT_TRUE(wait_until([&] { return server.count() == 1; }, 20000));
  trigger_every_kind(t);
  ASSERT_EQ(t.queued(), 7);
  // Must come before the release: once the hello is answered, the thread goes straight on to the
  // queued events.
  Options::set("use_analytics", false, Setter::MANUAL);
  server.release();
  // Discarded events count as handled too: the hello and the seven queued ones make 8, while the
  // collector has seen only the hello.
  ASSERT_TRUE(wait_until([&] { return t.queued() == 0 && t.handled() == 8; }, 20000));
  EXPECT_EQ(server.count(), 1);
}

TEST_F(TrackerTest, SilentEndpointNeitherDelaysCallersNorTheStop) {
  Tracker &t = make_tracker();
  server.hold = true;
  t.start();
  ASSERT_TRUE(wait_until([&] { return server.count() == 1; }, 20000));
  // The thread is stuck on the held hello and takes nothing from the queue, so the counts are
  // exact: of 1500 calls, 500 are dropped and the queue stays at its limit of 1000.
  for (int i = 0; i < 1500; ++i)
    t.send_metric("sync", "error", QString::number(i));
  EXPECT_EQ(t.queued(), int(Tracker::MAX_QUEUED));
  EXPECT_EQ(t.dropped(), 500);
  // The request in flight is cut: the thread ends well before the server's answer would come.
  EXPECT_TRUE(t.stop(3000));
  // Stopping abandons the queued events; it does not try to send them.
  EXPECT_EQ(server.count(), 1);
}

TEST_F(TrackerTest, SettingsComeFromTheEnvironmentWhenSet) {
  qputenv("OVTESSAL_TRACKER_URL", server.url().toUtf8());
  qputenv("OVTESSAL_TRACKER_ID", "TID-ENV");
  const Tracker::Settings settings = Tracker::configured();
  // Unset before the checks, because the last one calls configured() again and needs the
  // environment without these variables.
  qunsetenv("OVTESSAL_TRACKER_URL");
  qunsetenv("OVTESSAL_TRACKER_ID");
  EXPECT_EQ(settings.endpoint, server.url());
  EXPECT_EQ(settings.tracking_id, "TID-ENV");
  // The build's own settings are empty: nothing is sent by a build that names no endpoint.
  EXPECT_TRUE(Tracker::configured().endpoint.isEmpty());
}

// The variables are cleared here so that they are removed even when a fatal assertion leaves the
// test early.
class ManagerTrackerTest : public ManagerFixture {
protected:
  void TearDown() override {
    qunsetenv("OVTESSAL_TRACKER_URL");
    qunsetenv("OVTESSAL_TRACKER_ID");
    ManagerFixture::TearDown();
  }
};

TEST_F(ManagerTrackerTest, ManagerCountsItsAccountsAndNamesTheTracker) {
  CaptureServer server;
  qputenv("OVTESSAL_TRACKER_URL", server.url().toUtf8());
  qputenv("OVTESSAL_TRACKER_ID", "TID-M");
  // Two accounts are bound by the first Manager and loaded again by the second, hence the same two
  // addresses twice in the same order.
  FakeEngineType fakes(
      {"http://127.0.0.1:1/a/", "http://127.0.0.1:1/b/", "http://127.0.0.1:1/a/", "http://127.0.0.1:1/b/"});
  {
    Manager &first = make_manager();
    for (const QString &name : {QString("a"), QString("b")})
      first.accounts().bind_engine("FAKE", folder(name), name,
                                   Binder{"alice", {}, {}, "http://127.0.0.1:1/#FAKE", true, true}, false);
    // Puts an empty file at each engine's database path before the second Manager loads the
    // accounts.
    for (const EnginePtr &engine : first.engines()) {
      QFile db(first.get_engine_db(engine->uid()));
      ASSERT_TRUE(db.open(QIODevice::WriteOnly));
    }
    // Ends the first Manager before another uses the same accounts; the reference to it is dead
    // from here on.
    manager.reset();
  }
  Options::set("is_frozen", true, Setter::MANUAL);
  Options::set("use_analytics", true, Setter::MANUAL);
  Manager &m = make_manager();
  ASSERT_EQ(m.engines().size(), 2);
  EXPECT_EQ(m.get_metrics().value("tracker_id").toString(), "TID-M");
  m.start();
  ASSERT_TRUE(wait_until(
      [&] {
        for (const CaptureServer::Request &request : server.requests())
          if (request.form().value("ec") == "account")
            return true;
        return false;
      },
      20000));
  for (const CaptureServer::Request &request : server.requests()) {
    const QMap<QString, QString> form = request.form();
    if (form.value("ec") != "account")
      continue;
    EXPECT_EQ(form.value("ea"), "count");
    // The label is the number of engines, 2. The server fields describe the first engine: its full
    // address, and its host without the port.
    EXPECT_EQ(form.value("el"), "2");
    EXPECT_EQ(form.value("cd7"), "http://127.0.0.1:1/a/");
    EXPECT_EQ(form.value("cd6"), "127.0.0.1");
  }
  m.stop();
}

} // namespace
