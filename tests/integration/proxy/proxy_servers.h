// Real peers of the proxy tests on 127.0.0.1: tinyproxy (from the shared test support) and a
// one-file HTTP server that serves a PAC script with a chosen content type.
#pragma once

#include "tests/support/loopback.h"
#include "tests/support/tinyproxy_peer.h"
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <atomic>
#include <memory>
#include <thread>

namespace proxy_test {

using ovtessal::test_support::free_port;

using ovtessal::test_support::TinyProxy;

class FileServer {
public:
  FileServer(QByteArray body, QByteArray content_type);
  ~FileServer();
  QString url(const QString &path = "/proxy.pac") const {
    return QString("http://127.0.0.1:%1%2").arg(port_).arg(path);
  }
  int requests() const { return requests_; }

private:
  QByteArray body_, type_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

} // namespace proxy_test
