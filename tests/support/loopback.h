// Loopback helpers for tests that start a real peer (TLS server, proxy, S3 server) on this machine.
#pragma once

#include <QString>

namespace ovtessal::test_support {

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// Whether something accepts connections on 127.0.0.1:port.
bool can_connect(int port);

// The Node.js that runs the npm test peers: Debian's, which the setup installs, unless
// OVTESSAL_NODE names another; never whichever node comes first on the PATH.
QString node_program();

// The script of an npm test peer's command, installed by the setup under OVTESSAL_NPM_PREFIX,
// to be run by node_program().
QString npm_peer_script(const QString &name);

} // namespace ovtessal::test_support
