/*
 * Finds and probes TCP ports on the loopback address and locates the Node.js program and the
 * scripts that test peers run with.
 */
#include "tests/support/loopback.h"

#include <QFileInfo>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ovtessal::test_support {

namespace {
sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}
} // namespace

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel pick a free port, which getsockname() then reports. The socket is
  // closed before returning, so another process may take the port before the caller does.
  sockaddr_in addr = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool can_connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

QString node_program() {
  return qEnvironmentVariable("OVTESSAL_NODE", "/usr/bin/node");
}

QString npm_peer_script(const QString &name) {
  const QString prefix = qEnvironmentVariable("OVTESSAL_NPM_PREFIX", "/opt/ovtessal-test-peers");
  const QString command = prefix + "/node_modules/.bin/" + name;
  // Follows the .bin link to the real script. The result is empty when nothing exists there, and
  // the unresolved path is returned.
  const QString script = QFileInfo(command).canonicalFilePath();
  return script.isEmpty() ? command : script;
}

} // namespace ovtessal::test_support
