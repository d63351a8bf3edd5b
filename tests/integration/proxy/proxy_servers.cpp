#include "proxy_servers.h"
#include "tests/support/loopback.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace proxy_test {

using ovtessal::test_support::can_connect;
using ovtessal::test_support::free_port;

namespace {
} // namespace


TinyProxy::TinyProxy(const QString &user, const QString &password) {
  port_ = free_port();
  QFile conf(dir_.filePath("tinyproxy.conf"));
  if (!conf.open(QIODevice::WriteOnly))
    throw std::runtime_error("cannot write the tinyproxy configuration");
  QByteArray text = QString("Port %1\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                            "LogFile \"%2\"\nLogLevel Info\n")
                        .arg(port_)
                        .arg(dir_.filePath("tinyproxy.log"))
                        .toUtf8();
  if (!user.isEmpty())
    text += "BasicAuth " + user.toUtf8() + " " + password.toUtf8() + "\n";
  conf.write(text);
  conf.close();
  process_.setProcessChannelMode(QProcess::MergedChannels);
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

QString TinyProxy::log() const {
  QFile file(dir_.filePath("tinyproxy.log"));
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

FileServer::FileServer(QByteArray body, QByteArray content_type)
    : body_(std::move(body)), type_(std::move(content_type)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
    throw std::runtime_error("cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0)
        continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0)
        continue;
      QByteArray request;
      char buf[4096];
      while (!request.contains("\r\n\r\n")) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0)
          break;
        request.append(buf, int(n));
      }
      ++requests_;
      const QByteArray answer =
          "HTTP/1.1 200 OK\r\nContent-Type: " + type_ +
          "\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body_.size()) + "\r\n\r\n" + body_;
      ssize_t done = 0;
      while (done < answer.size()) {
        const ssize_t n = ::write(c, answer.constData() + done, size_t(answer.size() - done));
        if (n <= 0)
          break;
        done += n;
      }
      ::close(c);
    }
  });
}

FileServer::~FileServer() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

} // namespace proxy_test
