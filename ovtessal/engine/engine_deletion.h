// The choices offered when a synchronized item was deleted locally: delete it on the server too,
// or stop synchronizing it and leave the server document alone.
#pragma once

#include "ovtessal/core/objects.h"

#include <QString>

#include <optional>

namespace ovtessal {

class EngineDAO;

// Applies the deletion of the pair at `path` with `mode` (DEL_SERVER, or UNSYNC for any other);
// no mode takes the option
// `deletion_behavior`. A pair never sent to the server is simply removed. Returns the pair when
// it is no longer synchronized and its server document stays.
std::optional<DocPair> apply_delete_doc(EngineDAO &dao, const QString &path,
                                        std::optional<DelAction> mode = std::nullopt);
// The same for one pair, whatever else lies at its path.
std::optional<DocPair> apply_delete_pair(EngineDAO &dao, const DocPair &pair,
                                         std::optional<DelAction> mode = std::nullopt);

// Undoes the local deletion of the pair at `path`: the pair becomes a remote creation again, so
// that the item is downloaded. For a folder its descendants' pairs are dropped and the folder's
// pair is returned: a scan of its server side brings the content back.
std::optional<DocPair> apply_rollback_delete(EngineDAO &dao, const QString &path);

} // namespace ovtessal
