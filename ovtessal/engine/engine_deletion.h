// The choices offered when a synchronized item was deleted locally: delete it on the server too,
// or stop synchronizing it and leave the server document alone.
#pragma once

#include <QString>

namespace ovtessal {

class EngineDAO;

inline const QString DEL_SERVER = QStringLiteral("delete_server");
inline const QString DEL_UNSYNC = QStringLiteral("unsync");

// Applies the deletion of the pair at `path` with `mode`; an empty mode takes the option
// `deletion_behavior`. A pair never sent to the server is simply removed.
void apply_delete_doc(EngineDAO &dao, const QString &path, const QString &mode = QString());

} // namespace ovtessal
