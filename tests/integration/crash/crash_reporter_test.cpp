// Crash reports against a local endpoint: one event per distinct error, the event's fields and
// masked texts, every way of turning reports off, and an exit that does not wait on a silent
// endpoint.
#include "ovtessal/core/error_capture.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/options.h"
#include "ovtessal/crash_reporter.h"
#include "tests/support/capture_server.h"
#include "tests/support/wait_until.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace ovtessal;
using namespace ovtessal::test_support;

namespace {

// Each test starts a local CaptureServer and points the reporter at it through environment
// variables, then raises errors and checks which requests arrive. Errors go through capture_error
// to the reporter that setup_sentry started, are queued, and are sent to the server. Calling flush
// before counting matters because sending runs behind the captures. The last test builds its own
// CrashReporter instead of the shared one. Options and environment variables belong to the whole
// process, so both are set before a test and cleared after it.
class CrashReporterTest : public ::testing::Test {
protected:
  void SetUp() override {
    Options::reset();
    // Only a packaged build lets the user turn reports off.
    Options::set("is_frozen", true, Setter::MANUAL);
    Options::set("use_sentry", true, Setter::MANUAL);
    // The parts of this address come back in the request: the key before the @ as the x-report-key
    // header, and the 42 in the path /api/42/store/.
    qputenv("SENTRY_DSN", QString("http://key-1@127.0.0.1:%1/42").arg(server.port()).toUtf8());
    qputenv("SENTRY_ENV", "staging");
    qunsetenv("SKIP_SENTRY");
  }
  void TearDown() override {
    // A test may end with the server still holding a request, so the hold is lifted before the
    // reporter is stopped; otherwise the stop could use up its 2 seconds on an answer that does
    // not come.
    server.release();
    stop_crash_reporting(2000);
    for (const char *name : {"SENTRY_DSN", "SENTRY_ENV", "SKIP_SENTRY"})
      qunsetenv(name);
    Options::reset();
  }
  const QJsonObject event(int i) const {
    return QJsonDocument::fromJson(server.requests().at(i).body).object();
  }

  // A new fixture object is made for each test, so the request count starts at zero, and the port
  // is known before SetUp writes it into the address.
  CaptureServer server;
};

// Throws and catches as std::exception, so the reported type name has to come from the object
// itself. As all calls share one capture place, only the text tells two errors of this helper
// apart.
void fail_here(const QString &text) {
  try {
    throw TessalError(text);
  } catch (const std::exception &error) {
    capture_error(error); // the catch site of this helper: one place for every call
  }
}

// Four captures must give three events: the second has the same text and place as the first and is
// dropped, the third differs only in its place, the fourth in type and text.
TEST_F(CrashReporterTest, EachDistinctErrorIsSentOnceWithItsContext) {
  ASSERT_TRUE(setup_sentry("Debian GNU/Linux", "12"));
  const QString token = "ovtessal://token/0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";
  fail_here("Cannot open " + token);
  fail_here("Cannot open " + token); // the same error again
  // Kept in a variable so that its line number can be compared with the one in the second event.
  const std::source_location elsewhere = std::source_location::current();
  capture_error(TessalError("Cannot open " + token), elsewhere);
  capture_error(std::runtime_error(std::string(3 * 1024 * 1024, 'x') + "\xc3\xa9"), elsewhere);
  ASSERT_TRUE(crash_reporter()->flush(10000));
  ASSERT_EQ(server.count(), 3);

  const CaptureServer::Request first = server.requests().at(0);
  EXPECT_EQ(first.path, "/api/42/store/");
  EXPECT_EQ(first.headers.value("x-report-key"), "key-1");
  EXPECT_EQ(first.headers.value("content-type"), "application/json");
  EXPECT_TRUE(first.headers.value("user-agent").startsWith("Orvane-Tessal/"));
  const QJsonObject e = event(0);
  EXPECT_EQ(e.value("release").toString(), "5.4.0");
  EXPECT_EQ(e.value("environment").toString(), "staging");
  EXPECT_EQ(e.value("level").toString(), "error");
  EXPECT_EQ(e.value("event_id").toString().size(), 32);
  EXPECT_EQ(e["contexts"]["os"]["name"].toString(), "Debian GNU/Linux");
  EXPECT_EQ(e["contexts"]["os"]["version"].toString(), "12");
  EXPECT_EQ(e["contexts"]["runtime"]["version"].toString(), QString(qVersion()));
  const QJsonObject exception = e["exception"]["values"].toArray().at(0).toObject();
  EXPECT_EQ(exception.value("type").toString(), "ovtessal::TessalError");
  EXPECT_TRUE(exception.value("value").toString().contains("Cannot open ovtessal://token/*********"))
      << exception.value("value").toString().toStdString();
  // The whole body is searched, not just the exception text, so the token may not slip out through
  // another field either.
  EXPECT_FALSE(QString::fromUtf8(first.body).contains("0f1e2d3c"));
  const QJsonObject frame = exception["stacktrace"]["frames"].toArray().at(0).toObject();
  EXPECT_EQ(frame.value("filename").toString(), "tests/integration/crash/crash_reporter_test.cpp");
  EXPECT_GT(frame.value("lineno").toInt(), 0);
  // Events arrive in the order of their captures, so index 1 is the one captured with the explicit
  // location.
  EXPECT_EQ(event(1)["exception"]["values"][0]["stacktrace"]["frames"][0]["lineno"].toInt(),
            int(elsewhere.line()));

  // A text of megabytes is cut to 8 KiB, on a character boundary.
  const QString huge = event(2)["exception"]["values"][0]["value"].toString();
  EXPECT_LE(huge.toUtf8().size(), CrashReporter::MAX_TEXT_BYTES);
  // A UTF-8 character has at most 4 bytes, so stepping back to a boundary costs at most 3: with a
  // limit of 8192 the size lies between 8189 and 8192.
  EXPECT_GT(huge.toUtf8().size(), CrashReporter::MAX_TEXT_BYTES - 4);
  EXPECT_FALSE(huge.contains(QChar::ReplacementCharacter));
}

TEST_F(CrashReporterTest, NoRequestWhenReportsAreOff) {
  // A null variable means that only the option changes. set_up is the expected result of
  // setup_sentry: with use_sentry off the setup still succeeds, and it is the sending that must
  // not happen.
  const struct {
    const char *name;
    const char *variable;
    const char *value;
    bool use_sentry;
    bool set_up;
  } cases[] = {
      {"use_sentry off", nullptr, nullptr, false, true},
      {"SKIP_SENTRY", "SKIP_SENTRY", "1", true, false},
      {"empty SENTRY_DSN", "SENTRY_DSN", "", true, false},
      {"malformed SENTRY_DSN", "SENTRY_DSN", "127.0.0.1 no scheme", true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Options::set("use_sentry", c.use_sentry, Setter::MANUAL);
    const QByteArray previous = qgetenv(c.variable ? c.variable : "SKIP_SENTRY");
    if (c.variable)
      qputenv(c.variable, c.value);
    EXPECT_EQ(setup_sentry(), c.set_up);
    fail_here(QString("error while %1").arg(c.name));
    if (CrashReporter *reporter = crash_reporter()) {
      EXPECT_TRUE(reporter->flush(5000));
    }
    stop_crash_reporting(2000);
    if (c.variable)
      qputenv(c.variable, previous);
    // Putting back an empty previous value would leave SKIP_SENTRY defined but empty, so it is
    // removed before the next case.
    qunsetenv("SKIP_SENTRY");
  }
  // One server serves all the cases, so a single request from any of them shows here.
  EXPECT_EQ(server.count(), 0);
}

TEST_F(CrashReporterTest, TurningReportsOffDropsWhatIsQueued) {
  ASSERT_TRUE(setup_sentry());
  server.hold = true;
  fail_here("first");
  fail_here("second");
  fail_here("third");
  // Turning reports off before the first event has reached the server could drop that one too, and
  // the count would be 0 instead of 1.
  ASSERT_TRUE(wait_until([&] { return server.count() == 1; }, 20000)); // the first waits at the server
  Options::set("use_sentry", false, Setter::MANUAL);
  server.release();
  // Dropped events count as dealt with: flush succeeds although the second and third were not
  // sent.
  EXPECT_TRUE(crash_reporter()->flush(10000));
  EXPECT_EQ(server.count(), 1);
}

TEST_F(CrashReporterTest, ExitGivesUpOnASilentEndpoint) {
  CrashReporter::Config config;
  config.dsn = *CrashReporter::parse_dsn(QString("http://k@127.0.0.1:%1/1").arg(server.port()));
  server.hold = true;
  CrashReporter reporter(config);
  for (int i = 0; i < 40; ++i)
    reporter.capture(TessalError(QString("error %1").arg(i)), std::source_location::current());
  // Forty distinct texts are captured while no answer comes, so the queue has to stay within its
  // limit instead of growing with each error.
  EXPECT_LE(reporter.queued(), int(CrashReporter::MAX_QUEUED));
  // After 2 seconds without an answer flush reports failure and leaves the queue empty. The
  // reporter is then destroyed while the server is still holding, since TearDown runs later.
  EXPECT_FALSE(reporter.flush(2000));
  EXPECT_EQ(reporter.queued(), 0);
  EXPECT_LE(server.count(), 1);
  EXPECT_EQ(reporter.sent(), 0);
}

} // namespace
