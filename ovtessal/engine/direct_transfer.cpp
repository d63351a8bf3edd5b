// Direct Transfer on the engine: the planning of a user's selection into a session and its items,
// and the operations on sessions and single uploads.
#include "ovtessal/engine/engine.h"

#include "ovtessal/client/remote_client.h"
#include "ovtessal/core/options.h"
#include "ovtessal/core/utils_paths.h"
#include "ovtessal/core/workers.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/metrics/custom_poll_metrics.h"

#include "orvane/client.h"
#include "orvane/documents.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QThreadPool>

#include <algorithm>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.engine.direct_transfer")

// "1234" -> "1,234"
QString with_separators(qint64 number) {
  QString text = QString::number(number);
  // Works from the right so that earlier insertions do not shift later positions: "1234567" gets a
  // comma at 4, then at 1, giving "1,234,567". The test on '-' keeps "-123" from becoming "-,123".
  for (int pos = text.size() - 3; pos > 0 && text.at(pos - 1) != '-'; pos -= 3)
    text.insert(pos, ',');
  return text;
}

// An unset type and "Automatic" mean the same thing: a new folder then goes through
// `upload_folder`, and an item is stored with an empty type.
bool is_automatic(const QString &type) {
  return type.isEmpty() || type == QLatin1String("Automatic");
}

// The parent of a path in "/" form.
QString parent_of(const QString &path) {
  // Covers both "/a" (slash at 0) and a name without a slash (-1); either gives "/".
  const int slash = path.lastIndexOf('/');
  if (slash <= 0)
    return QStringLiteral("/");
  return path.left(slash);
}

// An item without "facets" yields an empty array and so counts as a file.
bool is_folder_item(const QJsonObject &item) {
  return item.value("facets").toArray().contains(QStringLiteral("Folderish"));
}
} // namespace

void Engine::direct_transfer_async(const DirectTransferRequest &request) {
  // Raised on the caller's thread, before the runner starts, so a planning still waiting in the
  // pool is already counted. The request is captured by value and may go away in the caller.
  ++plannings_;
  auto *runner = new Runner([this, request] {
    try {
      plan_direct_transfer(request);
    } catch (const std::exception &error) {
      // A failed planning stops here, so the counter below still goes down.
      qCWarning(lc).noquote() << "Direct Transfer planning failed:" << error.what();
    }
    --plannings_;
  });
  runner->setAutoDelete(true);
  QThreadPool::globalInstance()->start(runner);
}

// Plans on the caller's own thread, with both types cleared so that they count as automatic.
void Engine::direct_transfer(DirectTransferRequest request) {
  request.document_type.clear();
  request.container_type.clear();
  plan_direct_transfer(std::move(request));
}

// Takes the request by value because it rewrites it: a new folder replaces the target, and the
// picked folders' trees are added to the selection. The items are built only after both steps,
// from the final target and selection.
void Engine::plan_direct_transfer(DirectTransferRequest r) {
  // 1. The choices the dialog offers again next time.
  dao_->update_config(QStringLiteral("dt_last_remote_location"), r.remote_parent_path);
  // Saved before the new folder step, so the location remembered is the chosen parent, not the
  // folder created in it.
  dao_->update_config(QStringLiteral("dt_last_remote_location_ref"), r.remote_parent_ref);
  dao_->update_config(QStringLiteral("dt_last_remote_location_title"), r.remote_parent_title);
  dao_->update_config(QStringLiteral("dt_last_duplicates_behavior"), r.duplicate_behavior);
  // An empty value leaves the one stored earlier in place.
  if (!r.last_local_selected_location.isEmpty())
    dao_->update_config(QStringLiteral("dt_last_local_selected_location"), r.last_local_selected_location);
  if (!r.last_local_selected_doc_type.isEmpty())
    dao_->update_config(QStringLiteral("dt_last_local_selected_doc_type"), r.last_local_selected_doc_type);

  // 2. A new folder in the target, which becomes the target.
  if (!r.new_folder.isEmpty()) {
    send_tracker_event(QStringLiteral("direct_transfer"), QStringLiteral("new_folder"), QStringLiteral("1"));
    // The session is created only in step 5, so the number sent with the folder is worked out from
    // the count: 4 sessions give 5.
    const qint64 expected_session =
        dao_->get_count(EngineDAO::CountCondition::All, EngineDAO::CountTable::Sessions) + 1;
    try {
      if (!remote_)
        throw TessalError(QStringLiteral("No server client"));
      QJsonObject created;
      if (is_automatic(r.new_folder_type)) {
        created = remote_->upload_folder(
            r.remote_parent_path, {{"title", r.new_folder}},
            {{"directTransfer.option.newFolder", 1}, {"directTransfer.session.number", expected_session}});
        Q_EMIT directTransferNewFolderSuccess(created.value("path").toString());
      } else {
        const QJsonObject entity{{"entity-type", "document"},
                                 {"name", r.new_folder},
                                 {"type", r.new_folder_type},
                                 {"properties", QJsonObject{{"dc:title", r.new_folder}}}};
        remote_->upload_folder_type(r.remote_parent_path, entity);
        const QString path = r.remote_parent_path + "/" + r.new_folder;
        // Reading the folder back supplies the path and uid that the items need as their target.
        created = remote_->client().documents().get(path);
        Q_EMIT directTransferNewFolderSuccess(path);
      }
      // Every item below copies its target from `r`, so this sends the whole selection into the
      // new folder.
      r.remote_parent_path = created.value("path").toString();
      r.remote_parent_ref = created.value("uid").toString();
    } catch (const ThreadInterrupt &) {
      // Passed on before the general handler, so an interruption is not announced as a folder
      // failure.
      throw;
    } catch (const std::exception &error) {
      if (is_automatic(r.new_folder_type))
        qCWarning(lc).noquote() << QString("Could not create the %1 folder in the %2 remote folder")
                                       .arg(r.new_folder, r.remote_parent_path)
                                << error.what();
      else
        qCWarning(lc).noquote() << QString("Could not create the %1 folder with type %2 in %3")
                                       .arg(r.new_folder, r.new_folder_type, r.remote_parent_path)
                                << error.what();
      Q_EMIT directTransferNewFolderError();
      // Stops before any session or item is written; otherwise the selection would land directly
      // in the parent folder.
      return;
    }
  }

  // The picked folders' trees.
  for (const QString &folder : std::as_const(r.folders))
    utils::get_tree_list(folder, [&r](const QString &path, qint64 size) {
      // The selection is keyed by path, so a file both picked and found in a tree is planned once.
      r.selection.insert(path, size);
      return true;
    });

  // 3. A new folder alone is a whole request.
  if (r.selection.isEmpty())
    return;

  // 4. In path order, every folder comes before its content.
  QList<DirectTransferItem> items;
  items.reserve(r.selection.size());
  for (auto it = r.selection.cbegin(); it != r.selection.cend(); ++it) {
    const QString path = QFileInfo(it.key()).absoluteFilePath();
    DirectTransferItem item;
    item.local_path = path;
    // "/home/u/Docs/a.txt" splits into the parent "/home/u/Docs" and the name "a.txt".
    item.local_parent_path = parent_of(path);
    item.local_name = path.mid(path.lastIndexOf('/') + 1);
    item.folderish = QFileInfo(path).isDir();
    item.size = item.folderish ? 0 : it.value();
    item.remote_parent_path = r.remote_parent_path;
    item.remote_parent_ref = r.remote_parent_ref;
    const QString type = item.folderish ? r.container_type : r.document_type;
    item.doc_type = is_automatic(type) ? QString() : type;
    item.duplicate_behavior =
        r.duplicate_behavior.isEmpty() ? QStringLiteral("create") : r.duplicate_behavior;
    item.remote_state =
        r.selection.contains(item.local_parent_path) ? RemoteState::Todo : RemoteState::Unknown;
    items.append(item);
  }
  // The list cannot be empty here, since an empty selection has already returned. For 1,235 items
  // the text is the first name followed by " (+1,234)".
  QString description = items.first().local_name;
  if (items.size() > 1)
    description += QStringLiteral(" (+%1)").arg(with_separators(items.size() - 1));

  // 5. The session.
  const int batch_size = std::clamp<int>(int(Options::get_int(QStringLiteral("database_batch_size"))), 1,
                                         EngineDAO::MAX_PLAN_BATCH);
  qCInfo(lc).noquote() << "Planning items to Direct Transfer ...";
  qCDebug(lc).noquote() << "Batch size:" << batch_size << "duplicates behavior:" << r.duplicate_behavior;
  // Created before the items because each batch is planned under its id, and with the full count
  // from the start.
  const qint64 session = dao_->sessions().create_session(r.remote_parent_path, r.remote_parent_ref,
                                                         items.size(), uid(), description);

  // 6. The items, in batches; 7. queued in row order.
  qint64 first_previous = -1;
  // The clamp keeps the step at 1 or more, so the loop always advances. 250 items in batches of
  // 100 go as 100, 100 and 50, as `mid` stops at the end of the list.
  for (qsizetype start = 0; start < items.size(); start += batch_size) {
    const qint64 previous = dao_->plan_many_direct_transfer_items(items.mid(start, batch_size), session);
    // Only the first batch's value is kept, so the single queueing call after the loop covers
    // every batch and not just the last.
    if (first_previous < 0)
      first_previous = previous;
  }
  qCInfo(lc).noquote() << QString(" ... Planned %1 item(s) to Direct Transfer, let's gooo!")
                              .arg(with_separators(items.size()));
  // Left until all batches are written, so this call queues nothing of a half-planned session.
  dao_->queue_many_direct_transfer_items(first_previous, session);
}

void Engine::resume_session(qint64 uid) {
  // Ongoing first: the items queued next are not skipped as paused.
  dao_->sessions().change_session_status(uid, TransferStatus::ONGOING);
  dao_->sessions().resume_session(uid);
}

void Engine::cancel_session(qint64 uid) {
  const QList<QVariantMap> batches = dao_->sessions().cancel_session(uid);
  // Without a server client the session is still cancelled locally; only the requests for its
  // batches are skipped.
  if (remote_)
    for (const QVariantMap &batch : batches)
      if (!batch.isEmpty())
        remote_->cancel_batch(QJsonObject::fromVariantMap(batch));
  // The -1 makes the metric take its total from the session's items.
  send_session_metric(uid, -1, QStringLiteral("cancelled"));
}

// Either flags a running upload and leaves the rest to its processor, or removes the transfer and
// its item right here. An unknown transfer, or one whose item no longer exists, is left as it is.
void Engine::cancel_upload(qint64 transfer_uid) {
  qCDebug(lc).noquote() << "Canceling transfer" << transfer_uid;
  std::optional<Upload> upload = dao_->transfers().get_dt_upload(transfer_uid);
  if (!upload)
    return;
  const std::optional<DocPair> pair =
      upload->doc_pair ? dao_->get_state_from_id(*upload->doc_pair) : std::nullopt;
  if (!pair)
    return;
  // Both conditions matter: an ongoing upload that no processor holds would have nobody to notice
  // the flag, so it is removed below instead.
  if (upload->status == TransferStatus::ONGOING && pair->processor != 0) {
    // The uploader sees it at its next chunk; the processor then cancels the item.
    upload->status = TransferStatus::CANCELLED;
    dao_->transfers().set_transfer_status(TransferKind::Upload, *upload);
    return;
  }
  if (remote_ && !upload->batch.isEmpty())
    remote_->cancel_batch(QJsonObject::fromVariantMap(upload->batch));
  dao_->transfers().remove_transfer(TransferKind::Upload, pair->id, std::nullopt, true);
  dao_->remove_state(*pair);
  // Removing an item can be what completes its session, so the updated counts go through the same
  // check as a normal ending.
  if (pair->session > 0)
    handle_session_status(dao_->sessions().decrease_session_counts(pair->session));
}

void Engine::handle_session_status(const std::optional<Session> &session) {
  // Goes on only for a finished session; a missing one, or one in any other state, sends no signal
  // and no metric.
  if (!session || session->status != TransferStatus::DONE)
    return;
  Q_EMIT directTransferSessionFinished(uid(), session->remote_ref, session->remote_path);
  send_session_metric(session->uid, session->total_items, QStringLiteral("done"));
  send_tracker_event(QStringLiteral("direct_transfer"), QStringLiteral("session_items"),
                     QString::number(session->total_items));
}

void Engine::send_session_metric(qint64 session_uid, qint64 total, const QString &status) {
  const QList<QJsonObject> items = dao_->sessions().get_session_items(session_uid);
  const qint64 folders = std::count_if(items.cbegin(), items.cend(), is_folder_item);
  if (total < 0)
    total = items.size();
  // Files are whatever is not a folder: a total of 10 with 3 folders gives 7. When the caller
  // passes a total, items absent from the list therefore count as files.
  const QJsonObject metric{{"directTransfer.session.file.count", total - folders},
                           {"directTransfer.session.folder.count", folders},
                           {"directTransfer.session.item.count", total},
                           {"directTransfer.session.status", status}};
  if (remote_ && remote_->metrics())
    remote_->metrics()->send(metric);
}

} // namespace ovtessal
