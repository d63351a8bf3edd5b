/*
 * Carries out a local deletion, or undoes it, by changing the pair's rows in the database. Lookup
 * by path ends in the same code as a call with a pair, and an empty result means that the caller
 * has no pair left to handle.
 */
#include "ovtessal/engine/engine_deletion.h"

#include "ovtessal/core/options.h"
#include "ovtessal/dao/engine_dao.h"

#include <QLoggingCategory>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.engine.engine")
}

std::optional<DocPair> apply_delete_doc(EngineDAO &dao, const QString &path, std::optional<DelAction> mode) {
  const std::optional<DocPair> pair = dao.get_state_from_local(path);
  if (!pair) {
    qCDebug(lc).noquote() << QString("Unable to delete non-existent doc %1").arg(path);
    return std::nullopt;
  }
  return apply_delete_pair(dao, *pair, mode);
}

std::optional<DocPair> apply_delete_pair(EngineDAO &dao, const DocPair &pair, std::optional<DelAction> mode) {
  if (pair.remote_state == RemoteState::Unknown) {
    dao.remove_state(pair);
    return std::nullopt;
  }
  // An explicit mode wins over the option. If `chosen` ends up empty it compares unequal to
  // DEL_SERVER, so the server document is left alone.
  const std::optional<DelAction> chosen =
      mode ? mode : del_action_from_text(Options::get_string("deletion_behavior"));
  if (chosen == DelAction::DEL_SERVER) {
    dao.delete_local_state(pair);
    return std::nullopt;
  }
  dao.remove_state(pair);
  if (!pair.remote_parent_path.isEmpty() && !pair.remote_ref.isEmpty())
    dao.add_filter(pair.remote_parent_path + "/" + pair.remote_ref);
  return pair;
}

std::optional<DocPair> apply_rollback_delete(EngineDAO &dao, const QString &path) {
  std::optional<DocPair> pair = dao.get_state_from_local(path);
  if (!pair) {
    qCDebug(lc).noquote() << QString("Unable to rollback delete on non-existent doc %1").arg(path);
    return std::nullopt;
  }
  if (pair->folderish)
    dao.remove_state_children(*pair);
  dao.force_remote_creation(*pair);
  if (!pair->folderish)
    return std::nullopt;
  // `pair` was read before the row was changed, so the folder is fetched again by id to return its
  // current state.
  return dao.get_state_from_id(pair->id);
}

} // namespace ovtessal
