// What the application does with an ovtessal:// URL it is handed (on its command line, or by a
// second instance): the edit links start a Direct Edit; a URL it cannot read is logged and the
// application runs on.
#pragma once

#include <QString>

namespace ovtessal {

class Manager;

// Returns whether the URL was understood and acted on.
bool dispatch_protocol_url(Manager &manager, const QString &url);

} // namespace ovtessal
