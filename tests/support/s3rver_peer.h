// A real S3 server for integration tests: s3rver (from the npm test peers) on a free loopback
// port with one bucket, its store in a temporary folder. It knows one key pair, S3RVER/S3RVER.
#pragma once

#include "tests/support/tied_process.h"
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace ovtessal::test_support {

class S3rverPeer {
public:
  static constexpr const char *ACCESS_KEY = "S3RVER";
  static constexpr const char *SECRET_KEY = "S3RVER";

  // Whether the program is installed (tests skip without it).
  static bool available();
  static QString program();

  // Starts it and waits until it accepts connections; throws when it does not.
  explicit S3rverPeer(const QString &bucket = QStringLiteral("test-bucket"));
  ~S3rverPeer();
  S3rverPeer(const S3rverPeer &) = delete;
  S3rverPeer &operator=(const S3rverPeer &) = delete;

  int port() const { return port_; }
  QString endpoint() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
  QString bucket() const { return bucket_; }

private:
  QTemporaryDir dir_;
  TiedProcess process_;
  QString bucket_;
  int port_ = 0;
};

} // namespace ovtessal::test_support
