/*
 * Collects usage events in a bounded in-memory queue and posts them one at a time to the
 * configured endpoint. The send functions go through enqueue, which filters an event, stores it
 * under lock_ and schedules one queued call of drain. drain runs on the thread this object lives
 * in, takes events out and hands each to post, which encodes what fields returns. Whether sending
 * is allowed is checked when an event is queued and again before it is posted. A failed post is
 * logged and its event is gone. lock_ guards queue_ and account_; the flags and counters are
 * atomic.
 */
#include "ovtessal/engine/tracker.h"

#include "ovtessal/core/background_post.h"
#include "ovtessal/core/constants.h"
#include "ovtessal/core/options.h"
#include "ovtessal/core/utils_text.h"
#include "ovtessal/metrics/user_agent.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QSysInfo>
#include <QUrl>

#ifndef OVTESSAL_TRACKER_URL
#define OVTESSAL_TRACKER_URL ""
#endif
#ifndef OVTESSAL_TRACKER_ID
#define OVTESSAL_TRACKER_ID ""
#endif

namespace ovtessal {
namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.engine.tracker")

QString setting(const char *variable, const char *built) {
  // A variable that is set but empty still wins over the built value, so setting one to nothing
  // turns sending off: enqueue refuses an empty endpoint or id.
  return qEnvironmentVariableIsSet(variable) ? qEnvironmentVariable(variable) : QString::fromUtf8(built);
}
} // namespace

Tracker::Settings Tracker::configured() {
  return {setting("OVTESSAL_TRACKER_URL", OVTESSAL_TRACKER_URL),
          setting("OVTESSAL_TRACKER_ID", OVTESSAL_TRACKER_ID)};
}

// Settings given by the caller replace the configured ones as a whole; the environment is not read
// then.
Tracker::Tracker(const QString &device_id, std::optional<Settings> settings, int interval_s)
    : PollWorker(interval_s, QStringLiteral("Tracker")), settings_(settings ? *settings : configured()),
      device_id_(device_id), user_agent_(user_agent()) {}

// The thread has to end here, while queue_, lock_ and settings_ still exist: drain and post use
// them, and the members are gone before the base destructor runs.
Tracker::~Tracker() {
  end_thread();
}

bool Tracker::allowed() {
  return Options::is_frozen() && Options::get_bool(QStringLiteral("use_analytics"));
}

void Tracker::set_account(const std::optional<Account> &account) {
  std::lock_guard guard(lock_);
  account_ = account;
}

int Tracker::queued() const {
  std::lock_guard guard(lock_);
  return int(queue_.size());
}

QString Tracker::extension_label(const QString &name) {
  const QString suffix = QFileInfo(name).suffix();
  return suffix.isEmpty() ? QStringLiteral("unknown") : "." + suffix.toLower();
}

void Tracker::enqueue(Event event) {
  if (settings_.endpoint.isEmpty() || settings_.tracking_id.isEmpty() || !allowed())
    return;
  {
    std::lock_guard guard(lock_);
    // The newest event is the one dropped, and those already waiting keep their place.
    if (queue_.size() >= MAX_QUEUED) {
      // The first drop is logged at once, then the 1,001st and the 2,001st.
      const qint64 count = ++dropped_;
      // One line per thousand drops: a flood of events must not become a flood of logs.
      if (count % 1000 == 1)
        qCWarning(lc).noquote() << QString("Analytics queue full, event %1(%2) dropped (%3 dropped so far)")
                                       .arg(event.category, event.action)
                                       .arg(count);
      return;
    }
    queue_.push_back(std::move(event));
  }
  // exchange gives back the old value, so in a burst of events the caller that turns false into
  // true posts the one drain call for them all.
  if (!drain_pending_.exchange(true))
    QMetaObject::invokeMethod(this, "drain", Qt::QueuedConnection);
}

void Tracker::send_sync_event(const QString &handler, qint64 elapsed_ns) {
  if (elapsed_ns > 0)
    enqueue({"TransferOperation", handler, "OverallTime", elapsed_ns});
}

void Tracker::send_directedit_open(const QString &name, qint64 ms) {
  enqueue({"DirectEdit", "Open", extension_label(name), ms});
}

void Tracker::send_directedit_edit(const QString &name, qint64 ms) {
  enqueue({"DirectEdit", "Edit", extension_label(name), ms});
}

// A size of -1 reads as "no value": fields then leaves out the label as well.
void Tracker::send_direct_transfer(bool folderish, qint64 size) {
  enqueue({"DirectTransfer", "Sent", folderish ? "folder" : "file", size});
}

void Tracker::send_stats(const QList<QVariantMap> &engine_metrics) {
  for (const QVariantMap &metrics : engine_metrics) {
    for (auto it = metrics.cbegin(); it != metrics.cend(); ++it) {
      const int type = it.value().userType();
      if (type == QMetaType::Int || type == QMetaType::LongLong || type == QMetaType::UInt ||
          type == QMetaType::ULongLong)
        enqueue({"Statistics", "Engine", it.key(), it.value().toLongLong()});
    }
  }
}

// The flag is set after the check of allowed, so a user who opts in during the run still gets the
// hello at the next poll.
void Tracker::send_hello() {
  if (hello_sent_.load() || !allowed())
    return;
  hello_sent_ = true;
  enqueue({"Hello", "world", QString(), -1, true});
}

void Tracker::send_metric(const QString &category, const QString &action, const QString &label) {
  enqueue({category, action, label, 1});
}

bool Tracker::_poll() {
  send_hello();
  Q_EMIT statsRequested();
  return true;
}

QList<std::pair<QString, QString>> Tracker::fields(const Event &event) const {
  using Field = std::pair<QString, QString>;
  QList<std::pair<QString, QString>> out = {
      {"v", "1"},
      {"tid", settings_.tracking_id},
      {"cid", device_id_},
      {"ua", user_agent_},
      {"de", "utf-8"},
      {"ul", utils::get_current_locale()},
      {"an", APP_NAME},
      {"av", QString::fromLatin1(OVTESSAL_VERSION)},
      {"cd10", QString("%1-bit").arg(QSysInfo::WordSize)},
      {"cd11", current_os()},
      {"cd12", Options::get_string("channel")},
      {"cd13", QSysInfo::currentCpuArchitecture().isEmpty() ? "unknown" : QSysInfo::currentCpuArchitecture()},
  };
  if (event.anonymous) {
    out.append(Field("aip", "1"));
  } else {
    // lock_ is not recursive: fields must be called without it, which is why drain lets go of it
    // before post.
    std::lock_guard guard(lock_);
    if (account_) {
      out.append(Field("cd6", account_->host));
      out.append(Field("cd7", account_->server_url));
      out.append(Field("cd8", account_->server_version));
    }
  }
  out.append(Field("t", "event"));
  out.append(Field("ec", event.category));
  out.append(Field("ea", event.action));
  // Label and value go together or not at all. The hello event, with an empty label and -1, has
  // neither.
  if (!event.label.isEmpty() && event.value != -1) {
    out.append(Field("el", event.label));
    out.append(Field("ev", QString::number(event.value)));
  }
  return out;
}

void Tracker::drain() {
  // Cleared before the queue is read: an event added just after the queue was found empty then
  // schedules a drain of its own and is not left waiting.
  drain_pending_ = false;
  for (;;) {
    Event event;
    {
      std::lock_guard guard(lock_);
      if (queue_.empty())
        return;
      // The user may have opted out since these were queued: then none of them leaves.
      if (!allowed()) {
        handled_ += qint64(queue_.size());
        queue_.clear();
        return;
      }
      // Taken out under the lock but posted after it is released, so no sender waits for the
      // network.
      event = std::move(queue_.front());
      queue_.pop_front();
    }
    post(event);
    ++handled_;
    if (!is_started())
      return;
  }
}

void Tracker::post(const Event &event) {
  if (!event.label.isEmpty() && event.value != -1)
    qCDebug(lc).noquote()
        << QString("Sending %1(%2) %3: %4").arg(event.category, event.action, event.label).arg(event.value);
  else
    qCDebug(lc).noquote() << QString("Sending %1(%2)").arg(event.category, event.action);
  QByteArray body;
  for (const auto &[name, value] : fields(event)) {
    if (!body.isEmpty())
      body += '&';
    // Both sides are encoded, so a "&" or "=" inside a label cannot split the form body.
    body += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
  }
  try {
    const long status = background_post(
        {settings_.endpoint,
         body,
         {"Content-Type: application/x-www-form-urlencoded", "User-Agent: " + user_agent_.toUtf8()},
         5000},
        [this] { return !is_started(); });
    if (status >= 400)
      qCWarning(lc).noquote() << QString("Error sending analytics event: HTTP %1").arg(status);
  } catch (const std::exception &error) {
    // Caught here so that one failed request does not keep drain from the events behind it.
    qCWarning(lc).noquote()
        << QString("Error sending analytics event: %1").arg(QString::fromUtf8(error.what()));
  }
}

} // namespace ovtessal
