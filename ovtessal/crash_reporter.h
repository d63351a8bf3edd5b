// Crash reporting: unexpected errors sent as JSON events to the build's crash endpoint while the
// user allows it (option use_sentry), each distinct error once per run. Capturing only builds and
// queues the event (32 at most); a background thread sends them, and at exit the queue gets up
// to two seconds to empty. docs/crash-reports.md describes the events and the request.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <thread>

namespace ovtessal {

class CrashReporter {
public:
  static constexpr size_t MAX_QUEUED = 32;
  static constexpr int MAX_TEXT_BYTES = 8192;
  static constexpr int SEND_TIMEOUT_MS = 5000;

  // "<scheme>://<public key>@<host>[:<port>]/<project>"
  struct Dsn {
    QString scheme;
    QString key;
    QString host;
    int port = -1;
    QString project;
    QString store_url() const;
  };
  // Null when malformed.
  static std::optional<Dsn> parse_dsn(const QString &text);

  struct Config {
    Dsn dsn;
    QString environment = QStringLiteral("production");
    QString release;
    QString os_name;
    QString os_version;
    // Whether the user allows crash reports now; asked at capture and again before sending.
    std::function<bool()> allowed;
  };

  explicit CrashReporter(Config config);
  // Flushes (at most two seconds) and ends the sender.
  ~CrashReporter();
  CrashReporter(const CrashReporter &) = delete;
  CrashReporter &operator=(const CrashReporter &) = delete;

  // Builds the event and queues it unless filtered out. Thread-safe; never waits on the network.
  void capture(const std::exception &error, const std::source_location &where);
  // Waits until every queued event was sent or `timeout_ms` passed; a request still running then
  // is cut and what is left dropped. Returns whether the queue emptied.
  bool flush(int timeout_ms = 2000);

  // The event for an error caught at `where` (masked, cut to MAX_TEXT_BYTES).
  QJsonObject event(const std::exception &error, const std::source_location &where) const;
  // Sorted "<file>:<line>" of the event's frames, with the error's kind: what makes two
  // events the same.
  static QStringList fingerprint(const QJsonObject &event);

  int queued() const;
  qint64 sent() const { return sent_.load(); }

private:
  void send_loop();

  Config config_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<QByteArray> queue_;
  QSet<QString> seen_;
  bool busy_ = false;
  bool stopping_ = false;
  std::atomic<bool> abort_{false};
  std::atomic<qint64> sent_{0};
  std::thread sender_;
};

// Starts crash reporting for the run unless the environment turns it off: SKIP_SENTRY "1", or the
// endpoint (SENTRY_DSN, else the build's) empty or malformed (logged). SENTRY_ENV names the
// environment ("production" by default). Registers the capture of the workers' top-level
// handlers. Returns whether reporting is on.
bool setup_sentry(const QString &os_name = QString(), const QString &os_version = QString());
// The running reporter, null when off.
CrashReporter *crash_reporter();
// Flushes within `timeout_ms` and stops reporting (the entry point calls it at exit).
void stop_crash_reporting(int timeout_ms = 2000);

} // namespace ovtessal
