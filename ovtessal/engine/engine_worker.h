// The workers of an engine (watchers, processors): a worker with its engine and its database,
// and the error handling shared by all of them.
#pragma once

#include "ovtessal/core/objects.h"
#include "ovtessal/core/workers.h"

#include <QString>
#include <QVariantMap>

#include <optional>

namespace ovtessal {

class EngineDAO;
class QueueManagerInterface;

// What an engine worker needs of its engine.
class EngineContext {
public:
  virtual ~EngineContext() = default;
  virtual QString local_folder() const = 0;
  virtual QString uid() const = 0;
  virtual QueueManagerInterface *queue_manager() const = 0;
  // Usage events (tracker) and server metrics.
  virtual void send_tracker_event(const QString &category, const QString &action, const QString &label) = 0;
  virtual void send_metric(const QVariantMap &metrics) = 0;
};

class EngineWorker : public Worker {
  Q_OBJECT

public:
  EngineWorker(EngineContext *engine, EngineDAO *dao, const QString &name);

  EngineContext *engine() const { return engine_; }
  EngineDAO *dao() const { return dao_; }

  void increase_error(DocPair &pair, const QString &error,
                      const std::optional<QString> &exception = std::nullopt);
  void giveup_error(DocPair &pair, const QString &error,
                    const std::optional<QString> &exception = std::nullopt);
  // Removes the download and upload rows of a file pair's path.
  void remove_void_transfers(const DocPair &pair);

Q_SIGNALS:
  // An error was recorded on a pair (after the write), with the pair's new error count: the
  // queue manager retries it later or, above its threshold, gives it up.
  void errorRecorded(qint64 row_id, const QString &local_path, const QString &error, const QString &details,
                     int error_count);

private:
  EngineContext *engine_;
  EngineDAO *dao_;
};

} // namespace ovtessal
