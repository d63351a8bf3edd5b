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
