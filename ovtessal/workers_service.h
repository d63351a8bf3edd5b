// The periodic workers that serve the whole application rather than one account: hourly
// database backups, the server's configuration for the client (whose first successful fetch
// releases the start of the engines), and the quit once synchronization is over.
#pragma once

#include "ovtessal/core/workers.h"

#include <QObject>
#include <atomic>

namespace ovtessal {

class Manager;

class DatabaseBackupWorker : public PollWorker {
  Q_OBJECT

public:
  explicit DatabaseBackupWorker(Manager *manager);
  ~DatabaseBackupWorker() override;

protected:
  bool _poll() override;

private:
  Manager *manager_;
};

// When no server answers, the fetch is tried again FIRST_RETRY seconds later, then after twice
// that at each further failure, up to the normal interval: a client started while its server
// is down starts synchronizing soon after the server is back.
class ServerOptionsUpdater : public PollWorker {
  Q_OBJECT

public:
  static constexpr int FIRST_RETRY = 5;

  explicit ServerOptionsUpdater(Manager *manager);
  ~ServerOptionsUpdater() override;

  bool first_run() const { return first_run_.load(); }
  // Fetches failed in a row.
  int failures() const { return failures_.load(); }

Q_SIGNALS:
  void firstRunCompleted();
  // The first fetch of a series that no server answered; the next try is in `retry_seconds`.
  void offline(const QString &servers, int retry_seconds);

protected:
  bool _poll() override;

private:
  Manager *manager_;
  std::atomic<bool> first_run_{true};
  std::atomic<int> failures_{0};
};

class SyncAndQuitWorker : public PollWorker {
  Q_OBJECT

public:
  explicit SyncAndQuitWorker(Manager *manager);
  ~SyncAndQuitWorker() override;

  // Whether an update is being installed (the updater tells; false without one).
  void set_updating(bool value) { updating_ = value; }

protected:
  bool _poll() override;

private:
  Manager *manager_;
  bool first_poll_ = true;
  std::atomic<bool> updating_{false};
};

} // namespace ovtessal
