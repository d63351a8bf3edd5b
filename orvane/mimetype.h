// MIME type of a file, guessed from its name.
#pragma once

#include <QString>

namespace orvane {

// The MIME type that the name's extension suggests, or "application/octet-stream" when the
// name gives no clue. The file itself is never read.
QString guess_mimetype(const QString &name);

} // namespace orvane
