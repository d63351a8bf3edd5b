// Usage analytics: events (category, action, label, value) posted form-encoded to the build's
// collection endpoint by a polling worker ("Tracker", hourly) on its own thread. Callers on any
// thread only queue (1,000 events at most, the overflow dropped), so none of them ever waits on the
// network. Nothing at all is sent unless the build is packaged and the user allowed analytics, and
// an event still queued when the user opts out is dropped, not sent.
#pragma once

#include "ovtessal/core/workers.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

namespace ovtessal {

class Tracker : public PollWorker {
  Q_OBJECT

public:
  static constexpr int INTERVAL_S = 3600;
  static constexpr size_t MAX_QUEUED = 1000;

  // Where events go. Empty endpoint or tracking id: nothing is sent.
  struct Settings {
    QString endpoint;
    QString tracking_id;
  };
  // The build's settings, each overridden by the environment variable OVTESSAL_TRACKER_URL or
  // OVTESSAL_TRACKER_ID when it is set.
  static Settings configured();

  // The first account, carried by every event that is not anonymous.
  struct Account {
    QString host;
    QString server_url;
    QString server_version;
  };

  struct Event {
    QString category;
    QString action;
    QString label;
    qint64 value = -1;
    bool anonymous = false;
  };

  Tracker(const QString &device_id, std::optional<Settings> settings = std::nullopt,
          int interval_s = INTERVAL_S);
  ~Tracker() override;

  // The tracking id.
  QString uid() const { return settings_.tracking_id; }
  // Whether anything may be sent: a packaged build with option use_analytics on.
  static bool allowed();

  // Thread-safe; null clears it.
  void set_account(const std::optional<Account> &account);

  // Each queues one event when allowed (thread-safe, returns at once).
  void send_sync_event(const QString &handler, qint64 elapsed_ns);
  void send_directedit_open(const QString &name, qint64 ms);
  void send_directedit_edit(const QString &name, qint64 ms);
  void send_direct_transfer(bool folderish, qint64 size);
  // One event per integer metric of each engine; other values are skipped.
  void send_stats(const QList<QVariantMap> &engine_metrics);
  // Anonymous, once per run.
  void send_hello();
  void send_metric(const QString &category, const QString &action, const QString &label);

  // Events waiting, and events dropped because the queue was full.
  int queued() const;
  qint64 dropped() const { return dropped_.load(); }
  // Events taken from the queue: sent, failed or dropped by an opt-out.
  qint64 handled() const { return handled_.load(); }

  // "unknown" or the file's extension in lower case, with its dot.
  static QString extension_label(const QString &name);
  // The form fields of one event.
  QList<std::pair<QString, QString>> fields(const Event &event) const;

Q_SIGNALS:
  // Each poll asks for the engines' metrics: the Manager answers with send_stats on its thread.
  void statsRequested();

protected:
  bool _poll() override;

private:
  void enqueue(Event event);
  Q_INVOKABLE void drain();
  void post(const Event &event);

  Settings settings_;
  QString device_id_;
  QString user_agent_;
  mutable std::mutex lock_;
  std::deque<Event> queue_;
  std::optional<Account> account_;
  std::atomic<bool> drain_pending_{false};
  std::atomic<bool> hello_sent_{false};
  std::atomic<qint64> dropped_{0};
  std::atomic<qint64> handled_{0};
};

} // namespace ovtessal
