// Direct Transfer items in the processor: a "direct" pair is uploaded from its absolute path into
// its remote parent, never touching a synchronized file, and removed once it ends.
#include "ovtessal/engine/processor.h"

#include "ovtessal/client/remote_client.h"
#include "ovtessal/client/uploader/direct_transfer_uploader.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/dao/engine_dao.h"

#include "orvane/errors.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QLoggingCategory>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.engine.processor.direct_transfer")
}

void Processor::direct_transfer_handling(DocPair &pair) {
  static const QString handler_name = QStringLiteral("_synchronize_direct_transfer");
  Q_EMIT pairSyncStarted(current_metrics_);
  try {
    qCDebug(lc).noquote() << QString("Calling %1()").arg(handler_name);
    synchronize_direct_transfer(pair);
  } catch (const UploadCancelled &e) {
    direct_transfer_cancelled_upload(e.transfer_id);
    return;
  } catch (const UploadPaused &) {
    throw;
  } catch (const ThreadInterrupt &) {
    throw;
  } catch (const PairInterrupt &) {
    throw;
  } catch (const NotFound &) {
    // The target folder or a parent vanished on the server.
    direct_transfer_cancel(pair);
    throw;
  } catch (const orvane::HTTPError &e) {
    if (e.status == 404) {
      // A remote parent deleted meanwhile (the target, say) is not waited for.
      if (!remote_parent_exists(pair)) {
        qCWarning(lc).noquote() << "Cancelling Direct Transfer of" << pair.local_path
                                << "as its remote parent is gone:" << pair.remote_parent_path;
        direct_transfer_cancel(pair);
        return;
      }
      postpone_pair(pair, QStringLiteral("Parent not yet synced"));
      return;
    }
    throw;
  } catch (const orvane::ConnectionError &) {
    // Passing: retried by the processors' rules without troubling the user.
    throw;
  } catch (const std::exception &) {
    engine_->direct_transfer_error(pair.local_path);
    throw;
  }
  Q_EMIT pairSyncEnded(current_metrics_);
}

bool Processor::remote_parent_exists(const DocPair &pair) const {
  if (pair.remote_parent_ref.isEmpty())
    return true;
  try {
    const std::optional<OrvaneDocumentInfo> parent =
        engine_->remote()->get_info(pair.remote_parent_ref, false, false);
    return parent && !parent->is_trashed;
  } catch (const NotFound &) {
    return false;
  }
}

void Processor::synchronize_direct_transfer(DocPair &pair) {
  std::optional<Session> session;
  if (pair.session > 0)
    session = dao()->sessions().get_session(pair.session);
  if (session && session->status == TransferStatus::PAUSED) {
    qCDebug(lc).noquote() << QString("The session is paused, skipping %1").arg(pair.to_text());
    return;
  }
  // Items keep the absolute path they were planned with.
  const QString path = pair.local_path;
  if (!QFileInfo::exists(path)) {
    engine_->direct_transfer_error(path);
    if (session) {
      qCWarning(lc).noquote() << QString("Pausing Direct Transfer of %1 because it does not exist. "
                                         "Please validate the path and resume.")
                                     .arg(path);
      dao()->sessions().pause_session(session->uid);
    } else {
      qCWarning(lc).noquote()
          << QString("Cancelling Direct Transfer of %1 because it does not exist.").arg(path);
      direct_transfer_cancel(pair);
    }
    return;
  }
  DirectTransferUploader uploader(*engine_->remote());
  uploader.upload_pair(pair, engine_->uid());
  direct_transfer_end(pair, false);
}

void Processor::direct_transfer_end(const DocPair &pair, bool cancelled, bool recursive) {
  std::optional<Session> session;
  // One write group: a stop between the removal of the item and its count would leave the
  // session waiting for an item that is no more.
  grouped_writes([&] {
    // The items below a cancelled folder go with it, and each counts out of its session.
    qint64 removed = 1;
    if (recursive && pair.folderish) {
      for (const DocPair &child : dao()->get_states_from_partial_local(pair.local_path)) {
        if (child.local_state != LocalState::Direct || child.session != pair.session)
          continue;
        dao()->transfers().remove_transfer(TransferKind::Upload, child.id, std::nullopt, true);
        ++removed;
      }
    }
    dao()->transfers().remove_transfer(TransferKind::Upload, pair.id, std::nullopt, true);
    dao()->remove_state(pair, false, recursive);
    session.reset();
    if (pair.session > 0)
      session = dao()->sessions().get_session(pair.session);
    if (!session)
      return;
    if (!cancelled) {
      if (session->status != TransferStatus::CANCELLED)
        session = dao()->sessions().update_session(session->uid);
    } else {
      for (qint64 i = 0; i < removed; ++i)
        session = dao()->sessions().decrease_session_counts(pair.session);
    }
  });
  // Nothing left to release: the pair is gone.
  if (pair.id == held_id_)
    released_ = true;
  if (session)
    engine_->handle_session_status(session);
  engine_->direct_transfer_stats(pair.folderish, pair.size);
}

void Processor::direct_transfer_cancelled_upload(qint64 transfer_id) {
  const std::optional<Upload> upload = dao()->transfers().get_dt_upload(transfer_id);
  if (!upload || !upload->doc_pair)
    return;
  const std::optional<DocPair> pair = dao()->get_state_from_id(*upload->doc_pair);
  if (!pair)
    return;
  engine_->remote()->cancel_batch(QJsonObject::fromVariantMap(upload->batch));
  direct_transfer_cancel(*pair);
  qCDebug(lc).noquote() << "Cancelled upload" << transfer_id;
}

} // namespace ovtessal
