/*
 * Turns a caught exception and its catch site into a JSON event, queues it in memory and posts it
 * from one background thread. `setup_sentry` builds the single reporter and registers a callback
 * that leads errors into `capture`, which filters, drops repeats and queues; `send_loop` takes the
 * events off one at a time. `lock_` guards the queue, the seen keys and the busy and stopping
 * flags, while `abort_` is atomic because a running request polls it without the lock. At exit
 * `stop_crash_reporting` detaches the callback first and flushes afterwards, so that no new event
 * arrives during the wait.
 */
#include "ovtessal/crash_reporter.h"

#include "ovtessal/core/background_post.h"
#include "ovtessal/core/error_capture.h"
#include "ovtessal/core/logging_config.h"
#include "ovtessal/core/options.h"
#include "ovtessal/metrics/user_agent.h"

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QUrl>
#include <QUuid>

#include <chrono>
#include <cxxabi.h>
#include <typeinfo>

#ifndef OVTESSAL_CRASH_DSN
#define OVTESSAL_CRASH_DSN ""
#endif

namespace ovtessal {
namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.crash_reporter")

QString type_name(const std::exception &error) {
  int status = 0;
  // The demangler returns a buffer from malloc, hence the `free` below; on failure it returns
  // null, which `free` accepts, and the mangled name is used instead.
  char *name = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
  const QString type =
      status == 0 && name ? QString::fromUtf8(name) : QString::fromUtf8(typeid(error).name());
  std::free(name);
  return type;
}

// At most `limit` bytes of UTF-8, never cutting a character in two.
QString cut(const QString &text, int limit) {
  QByteArray bytes = text.toUtf8();
  if (bytes.size() <= limit)
    return text;
  bytes.truncate(limit);
  int end = bytes.size();
  // Steps back over continuation bytes (10xxxxxx) to the last lead byte. With limit 4, "abc€" is
  // cut to a, b, c and 0xE2; that lead byte announces 3 bytes but only 1 is left, so the text
  // becomes "abc".
  while (end > 0 && (uchar(bytes[end - 1]) & 0xC0) == 0x80)
    --end;
  if (end > 0 && uchar(bytes[end - 1]) >= 0xC0) {
    const uchar lead = uchar(bytes[end - 1]);
    const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // A last character that still has its full length is kept; only an incomplete one is dropped.
    if (bytes.size() - (end - 1) < length)
      bytes.truncate(end - 1);
  }
  return QString::fromUtf8(bytes);
}

// A path as the event shows it: relative to the source tree when it lies inside.
QString source_file(const char *file) {
  QString path = QString::fromUtf8(file);
  const QString root = QStringLiteral(OVTESSAL_SOURCE_DIR "/");
  if (path.startsWith(root))
    path = path.mid(root.size());
  // A build whose compiler was given paths relative to its own folder (as ccache gives them)
  // names the sources from there.
  while (path.startsWith(QLatin1String("../")) || path.startsWith(QLatin1String("./")))
    path = path.mid(path.indexOf('/') + 1);
  return path;
}

// Static inside a function, so it exists from the first call on, whatever the order in which other
// static objects are built. It must be held around every use of `instance()`.
std::mutex &instance_lock() {
  static std::mutex lock;
  return lock;
}
std::shared_ptr<CrashReporter> &instance() {
  static std::shared_ptr<CrashReporter> reporter;
  return reporter;
}

} // namespace

// Dsn

std::optional<CrashReporter::Dsn> CrashReporter::parse_dsn(const QString &text) {
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || (url.scheme() != "https" && url.scheme() != "http") || url.host().isEmpty() ||
      url.userName().isEmpty())
    return std::nullopt;
  // The last path segment: "/7" gives "7", while "/7/" gives an empty project and is refused.
  const QString project = url.path().section('/', -1);
  if (project.isEmpty())
    return std::nullopt;
  Dsn dsn;
  dsn.scheme = url.scheme();
  dsn.key = url.userName();
  dsn.host = url.host();
  // -1 when the text names no port; `store_url` hands it back to QUrl, which then leaves the port
  // out.
  dsn.port = url.port();
  dsn.project = project;
  return dsn;
}

QString CrashReporter::Dsn::store_url() const {
  QUrl url;
  url.setScheme(scheme);
  url.setHost(host);
  url.setPort(port);
  url.setPath(QString("/api/%1/store/").arg(project));
  return url.toString();
}

// CrashReporter

CrashReporter::CrashReporter(Config config) : config_(std::move(config)) {
  // The thread uses the other members at once, so `sender_` is declared last in the class and
  // everything else is built before it starts.
  sender_ = std::thread([this] { send_loop(); });
}

CrashReporter::~CrashReporter() {
  flush(2000);
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  // Set after the flush, which clears this flag when it times out. It cuts the request of an event
  // that slipped in between the flush and `stopping_`, so the join is not held up by it.
  abort_ = true;
  wake_.notify_all();
  sender_.join();
}

int CrashReporter::queued() const {
  std::lock_guard guard(lock_);
  return int(queue_.size());
}

QJsonObject CrashReporter::event(const std::exception &error, const std::source_location &where) const {
  // Masked before it is cut: a secret split by the cut might no longer be recognised.
  const QString value = cut(mask_secrets(logging::format_exception(error)), MAX_TEXT_BYTES);
  const QJsonObject frame{{"filename", source_file(where.file_name())},
                          {"lineno", int(where.line())},
                          {"function", QString::fromUtf8(where.function_name())}};
  const QJsonObject exception{{"type", type_name(error)},
                              {"value", value},
                              {"stacktrace", QJsonObject{{"frames", QJsonArray{frame}}}}};
  return {{"event_id", QUuid::createUuid().toString(QUuid::Id128)},
          {"timestamp", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
          {"level", "error"},
          {"platform", "native"},
          {"release", config_.release},
          {"environment", config_.environment},
          {"contexts",
           QJsonObject{{"runtime", QJsonObject{{"name", "Qt"}, {"version", QString(qVersion())}}},
                       {"os", QJsonObject{{"name", config_.os_name}, {"version", config_.os_version}}}}},
          {"exception", QJsonObject{{"values", QJsonArray{exception}}}}};
}

QStringList CrashReporter::fingerprint(const QJsonObject &event) {
  const QJsonObject first = event.value("exception").toObject().value("values").toArray().first().toObject();
  QStringList sites;
  for (const QJsonValue &frame : first.value("stacktrace").toObject().value("frames").toArray())
    sites << QString("%1:%2")
                 .arg(frame.toObject().value("filename").toString())
                 .arg(frame.toObject().value("lineno").toInt());
  // Sorted before the error's own line is added, so that line stays last. A key reads for example
  // "src/a.cpp:12", then "std::runtime_error: disk full".
  sites.sort();
  // The frames are the catch site only: the error's kind and text tell apart the errors that
  // meet at one top-level handler.
  sites << first.value("type").toString() + ": " + first.value("value").toString();
  return sites;
}

void CrashReporter::capture(const std::exception &error, const std::source_location &where) {
  // A reporter configured without an `allowed` function captures everything.
  if (config_.allowed && !config_.allowed())
    return;
  const QJsonObject built = event(error, where);
  const QString key = fingerprint(built).join('\n');
  const QByteArray body = QJsonDocument(built).toJson(QJsonDocument::Compact);
  {
    std::lock_guard guard(lock_);
    if (stopping_ || seen_.contains(key))
      return;
    if (queue_.size() >= MAX_QUEUED) {
      qCWarning(lc).noquote() << "Crash report queue full, event dropped";
      return;
    }
    // Recorded when queued, not when sent: an event whose request fails is not tried again in this
    // run. A full queue returns before this line, so the same error can still be captured later.
    seen_.insert(key);
    queue_.push_back(body);
  }
  wake_.notify_all();
}

bool CrashReporter::flush(int timeout_ms) {
  std::unique_lock guard(lock_);
  // `busy_` counts too, because the event being sent has already left the queue.
  const bool done = idle_.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                   [this] { return queue_.empty() && !busy_; });
  if (!done) {
    const size_t left = queue_.size();
    queue_.clear();
    abort_ = true;
    qCWarning(lc).noquote()
        << QString("Crash reports not sent at exit: %1 dropped").arg(left + (busy_ ? 1 : 0));
    // Waits for the cut request to return before `abort_` is cleared; cleared sooner, the request
    // could miss it and run on. Clearing it leaves the reporter usable after a flush that timed
    // out.
    idle_.wait(guard, [this] { return !busy_; });
    abort_ = false;
  }
  return done;
}

void CrashReporter::send_loop() {
  const QByteArray agent = "User-Agent: " + user_agent().toUtf8();
  const QByteArray auth = "X-Report-Key: " + config_.dsn.key.toUtf8();
  for (;;) {
    QByteArray body;
    {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
      // Reached with an empty queue only when stopping. While events remain the loop goes on, even
      // after `stopping_` is set.
      if (queue_.empty())
        return;
      body = queue_.front();
      queue_.pop_front();
      // Set under the same lock as the pop, so `flush` cannot see an empty queue and an idle
      // sender while an event is in hand.
      busy_ = true;
    }
    // The user may have turned reports off since the event was queued.
    if (!config_.allowed || config_.allowed()) {
      try {
        const long status = background_post(
            {config_.dsn.store_url(), body, {"Content-Type: application/json", agent, auth}, SEND_TIMEOUT_MS},
            [this] { return abort_.load(); });
        if (status >= 400)
          qCWarning(lc).noquote() << QString("Crash report refused: HTTP %1").arg(status);
        else
          ++sent_;
      } catch (const std::exception &error) {
        // Caught here because an exception leaving a `std::thread` function ends the process.
        qCWarning(lc).noquote() << QString("Crash report not sent: %1").arg(QString::fromUtf8(error.what()));
      }
    }
    {
      std::lock_guard guard(lock_);
      busy_ = false;
    }
    idle_.notify_all();
  }
}

// The run's reporter

bool setup_sentry(const QString &os_name, const QString &os_version) {
  std::lock_guard guard(instance_lock());
  // The registered callback holds a `shared_ptr` of its own, so an earlier reporter can only go
  // once the callback is cleared as well.
  instance().reset();
  set_error_capture({});
  if (qEnvironmentVariable("SKIP_SENTRY") == "1")
    return false;
  // A variable that is set but empty still wins over the build's endpoint, and so turns reporting
  // off.
  const QString text = qEnvironmentVariableIsSet("SENTRY_DSN") ? qEnvironmentVariable("SENTRY_DSN")
                                                               : QString::fromUtf8(OVTESSAL_CRASH_DSN);
  if (text.isEmpty())
    return false;
  const std::optional<CrashReporter::Dsn> dsn = CrashReporter::parse_dsn(text);
  if (!dsn) {
    qCWarning(lc).noquote() << "Crash reporting is off: the endpoint is not a valid address";
    return false;
  }
  CrashReporter::Config config;
  config.dsn = *dsn;
  const QString environment = qEnvironmentVariable("SENTRY_ENV");
  if (!environment.isEmpty())
    config.environment = environment;
  config.release = QStringLiteral(OVTESSAL_VERSION);
  config.os_name = os_name.isEmpty() ? os_details().name : os_name;
  config.os_version = os_version.isEmpty() ? os_details().version : os_version;
  config.allowed = [] { return Options::use_sentry(); };
  instance() = std::make_shared<CrashReporter>(std::move(config));
  std::shared_ptr<CrashReporter> reporter = instance();
  // The callback shares ownership, so a capture running on another thread keeps its reporter alive
  // while reporting is being stopped.
  set_error_capture([reporter](const std::exception &error, const std::source_location &where) {
    reporter->capture(error, where);
  });
  return true;
}

// The pointer does not own the reporter: a later `setup_sentry` or `stop_crash_reporting` may
// destroy what it points to.
CrashReporter *crash_reporter() {
  std::lock_guard guard(instance_lock());
  return instance().get();
}

void stop_crash_reporting(int timeout_ms) {
  std::shared_ptr<CrashReporter> reporter;
  {
    std::lock_guard guard(instance_lock());
    set_error_capture({});
    // Moved out so that the flush runs without the instance lock; callers of `crash_reporter` get
    // null at once instead of waiting for the timeout.
    reporter = std::move(instance());
  }
  if (reporter)
    reporter->flush(timeout_ms);
}

} // namespace ovtessal
