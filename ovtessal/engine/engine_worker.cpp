/*
 * Records errors on pairs for the engine's workers and clears the transfer rows of a file. Both
 * error methods write to the database first, then emit the signal, then push to the queue, so
 * later steps see the pair as updated by the write. The engine may be null, in which case the
 * queue and the reporting are skipped.
 */
#include "ovtessal/engine/engine_worker.h"

#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/engine/queue_manager_interface.h"

#include <QDir>
#include <QLoggingCategory>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.engine.workers")
} // namespace

EngineWorker::EngineWorker(EngineContext *engine, EngineDAO *dao, const QString &name)
    : Worker(name), engine_(engine), dao_(dao) {}

void EngineWorker::increase_error(DocPair &pair, const QString &error,
                                  const std::optional<QString> &exception) {
  const QString details = exception.value_or(QString());
  qCDebug(lc).noquote() << QString("Increasing error [%1] (%2) for %3").arg(error, details, pair.to_text());
  dao_->increase_error(pair, error, details);
  Q_EMIT errorRecorded(pair.id, pair.local_path, error, details, pair.error_count);
  if (QueueManagerInterface *queue = engine_ ? engine_->queue_manager() : nullptr)
    queue->push_error(pair, exception);
}

void EngineWorker::giveup_error(DocPair &pair, const QString &error,
                                const std::optional<QString> &exception) {
  const QString details = exception.value_or(QString());
  qCDebug(lc).noquote() << QString("Give up for error [%1] (%2) for %3").arg(error, details, pair.to_text());
  QueueManagerInterface *queue = engine_ ? engine_->queue_manager() : nullptr;
  const int threshold = queue ? queue->get_error_threshold() : 0;
  // Goes one past the queue's threshold so that the pair is given up at once: a threshold of 3
  // passes 4, and without a queue the value is 1.
  dao_->increase_error(pair, error, details, threshold + 1);
  Q_EMIT errorRecorded(pair.id, pair.local_path, error, details, pair.error_count);
  if (queue)
    queue->push_error(pair, exception);
  if (engine_) {
    engine_->send_tracker_event("sync", "error", error);
    engine_->send_metric(
        {{"sync.error.label", error.toLower()}, {"sync.action", QString(to_text(pair.pair_state))}});
  }
}

void EngineWorker::remove_void_transfers(const DocPair &pair) {
  if (pair.folderish)
    return;
  const bool direct = pair.local_state == LocalState::Direct;
  QString path = pair.local_path;
  // Direct pairs use their path as it stands; others are relative to the engine's folder, so
  // "a/b.txt" under "/home/u/Sync" becomes "/home/u/Sync/a/b.txt" before the rows are looked up.
  if (!direct && engine_)
    path = QDir(engine_->local_folder()).filePath(pair.local_path);
  dao_->transfers().remove_transfer(TransferKind::Download, std::nullopt, path, direct);
  dao_->transfers().remove_transfer(TransferKind::Upload, std::nullopt, path, direct);
}

} // namespace ovtessal
