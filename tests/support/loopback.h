// Loopback helpers for tests that start a real peer (TLS server, proxy, S3 server) on this machine.
#pragma once

#include <QString>

namespace ovtessal::test_support {

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// Whether something accepts connections on 127.0.0.1:port.
bool can_connect(int port);

// The program of an npm test peer, installed by the setup under OVTESSAL_NPM_PREFIX.
QString npm_peer_program(const QString &name);

} // namespace ovtessal::test_support
