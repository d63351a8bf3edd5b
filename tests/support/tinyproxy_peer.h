// A real HTTP proxy for the tests: a tinyproxy process on 127.0.0.1, with basic authentication
// when a user is given; its log tells which requests went through it.
#pragma once

#include "tests/support/tied_process.h"
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace ovtessal::test_support {

class TinyProxy {
public:
  // `user` and `password` empty: no authentication.
  explicit TinyProxy(const QString &user = QString(), const QString &password = QString());
  ~TinyProxy();
  TinyProxy(const TinyProxy &) = delete;
  TinyProxy &operator=(const TinyProxy &) = delete;

  int port() const { return port_; }
  // The proxy URL without credentials.
  QString url() const;
  // The proxy URL with its credentials, when it has some.
  QString authenticated_url() const;
  // Its whole log so far.
  QString log() const;
  // How many requests it took whose request line holds `text`.
  int forwarded(const QString &text) const;

private:
  QTemporaryDir dir_;
  TiedProcess process_;
  QString user_, password_;
  int port_ = 0;
};

} // namespace ovtessal::test_support
