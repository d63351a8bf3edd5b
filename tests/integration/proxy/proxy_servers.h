// Real peers of the proxy tests on 127.0.0.1: a tinyproxy process (with or without basic
// authentication) whose log tells which requests went through it, and a one-file HTTP server
// that serves a PAC script with a chosen content type.
#pragma once

#include <QByteArray>
#include "tests/support/loopback.h"
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <atomic>
#include <memory>
#include <thread>

namespace proxy_test {

using ovtessal::test_support::free_port;

class TinyProxy {
public:
  // `user` and `password` empty: no authentication.
  explicit TinyProxy(const QString &user = QString(), const QString &password = QString());
  ~TinyProxy();
  int port() const { return port_; }
  QString url() const { return QString("http://127.0.0.1:%1").arg(port_); }
  // The requests it forwarded so far (its log).
  QString log() const;
  bool forwarded(const QString &text) const { return log().contains(text); }

private:
  QTemporaryDir dir_;
  QProcess process_;
  int port_ = 0;
};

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
