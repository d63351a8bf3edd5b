/*
 * Runs a tinyproxy child process for tests and reads its log file to tell what passed through it.
 * The constructor writes a configuration into the temporary folder, starts the program with it and
 * polls the port until it accepts a connection.
 */
#include "tests/support/tinyproxy_peer.h"

#include "tests/support/loopback.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <stdexcept>

namespace ovtessal::test_support {

TinyProxy::TinyProxy(const QString &user, const QString &password) : user_(user), password_(password) {
  if (!dir_.isValid())
    throw std::runtime_error("cannot create a folder for tinyproxy");
  // The port comes first because the configuration text carries it.
  port_ = free_port();
  QFile conf(dir_.filePath("tinyproxy.conf"));
  if (!conf.open(QIODevice::WriteOnly))
    throw std::runtime_error("cannot write the tinyproxy configuration");
  QByteArray text = QString("Port %1\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                            "LogFile \"%2\"\nLogLevel Info\n")
                        .arg(port_)
                        .arg(dir_.filePath("tinyproxy.log"))
                        .toUtf8();
  // Without this line tinyproxy asks for no credentials, so an empty user means an open proxy on
  // the loopback address.
  if (!user.isEmpty())
    text += "BasicAuth " + user.toUtf8() + " " + password.toUtf8() + "\n";
  conf.write(text);
  // Closing flushes the text to disk before the child process reads it.
  conf.close();
  process_.setProcessChannelMode(QProcess::MergedChannels);
  // With -d tinyproxy stays in the foreground, so process_ follows the proxy itself and can end
  // it.
  process_.start("tinyproxy", {"-d", "-c", conf.fileName()});
  if (!process_.waitForStarted(10000))
    throw std::runtime_error("tinyproxy does not start (apt-get install tinyproxy)");
  QDeadlineTimer deadline(15000);
  while (!can_connect(port_)) {
    if (deadline.hasExpired() || process_.state() != QProcess::Running)
      throw std::runtime_error("tinyproxy does not listen: " + process_.readAll().toStdString());
    QThread::msleep(20);
  }
}

TinyProxy::~TinyProxy() {
  process_.terminate();
  if (!process_.waitForFinished(5000)) {
    process_.kill();
    process_.waitForFinished(5000);
  }
}

QString TinyProxy::url() const {
  return "http://127.0.0.1:" + QString::number(port_);
}

QString TinyProxy::authenticated_url() const {
  if (user_.isEmpty())
    return url();
  return "http://" + user_ + ":" + password_ + "@127.0.0.1:" + QString::number(port_);
}

QString TinyProxy::log() const {
  QFile file(dir_.filePath("tinyproxy.log"));
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Reads the log file anew on each call and counts the lines that hold both tinyproxy's request
// marker and the text. Other log lines naming the same host do not count.
int TinyProxy::forwarded(const QString &text) const {
  int count = 0;
  for (const QString &line : log().split('\n'))
    if (line.contains("Request (file descriptor") && line.contains(text))
      ++count;
  return count;
}

} // namespace ovtessal::test_support
