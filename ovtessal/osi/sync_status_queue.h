// File-manager statuses handed to the OS integration off the threads that produce them: a
// status costs a tool run or a shell notification, which the watchers and processors must not
// wait for. Statuses of the same path coalesce into the last one while they wait.
#pragma once

#include "ovtessal/core/objects.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <memory>
#include <mutex>

class QThread;

namespace ovtessal {

class AbstractOSIntegration;

class SyncStatusQueue {
public:
  explicit SyncStatusQueue(AbstractOSIntegration &osi);
  // Statuses still waiting are dropped.
  ~SyncStatusQueue();
  SyncStatusQueue(const SyncStatusQueue &) = delete;
  SyncStatusQueue &operator=(const SyncStatusQueue &) = delete;

  // Queues the status of the item at `path`; replaces the one of that path still waiting.
  void push(const DocPair &pair, const QString &path);
  // Waits until every status queued before the call was handed over.
  void flush();
  // Statuses waiting now.
  int pending() const;

private:
  void run();

  AbstractOSIntegration &osi_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  QHash<QString, DocPair> waiting_;
  QStringList order_;
  bool sending_ = false;
  bool stopping_ = false;
  std::unique_ptr<QThread> thread_; // started at the first status
};

} // namespace ovtessal
