/*
 * Runs s3rver under node as a child process, from the choice of a port to the stop in the
 * destructor.
 */
#include "tests/support/s3rver_peer.h"

#include "tests/support/loopback.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QThread>

#include <stdexcept>

namespace ovtessal::test_support {

QString S3rverPeer::program() {
  return npm_peer_script("s3rver");
}

bool S3rverPeer::available() {
  return QFileInfo(program()).isFile() && QFileInfo(node_program()).isExecutable();
}

// If this throws, the destructor below does not run; the process member's own destructor then
// kills a child already started.
S3rverPeer::S3rverPeer(const QString &bucket) : bucket_(bucket) {
  if (!dir_.isValid()) {
    throw std::runtime_error("no temporary folder for s3rver");
  }
  port_ = free_port();
  process_.setProcessChannelMode(QProcess::MergedChannels);
  process_.start(node_program(), {program(), "-d", dir_.filePath("store"), "-a", "127.0.0.1", "-p",
                                  QString::number(port_), "-s", "--configure-bucket", bucket_});
  if (!process_.waitForStarted(10000)) {
    throw std::runtime_error("s3rver does not start");
  }
  QDeadlineTimer deadline(30000);
  // A started process is not yet listening, so the port is probed every 50 ms, about 600 times at
  // most in 30 s.
  while (!can_connect(port_)) {
    if (deadline.hasExpired() || process_.state() != QProcess::Running) {
      throw std::runtime_error("s3rver does not listen: " + process_.readAll().toStdString());
    }
    QThread::msleep(50);
  }
}

S3rverPeer::~S3rverPeer() {
  if (process_.state() != QProcess::NotRunning) {
    // A polite stop gets 5 s before the kill, so teardown blocks for about 10 s at worst.
    process_.terminate();
    if (!process_.waitForFinished(5000)) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }
}

} // namespace ovtessal::test_support
