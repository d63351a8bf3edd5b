#include "scripted_server.h"

#include <QByteArray>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

bool NoCase::operator()(const std::string &a, const std::string &b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

namespace {

std::string decode(const std::string &text) {
  std::string plus = text;
  for (char &c : plus)
    if (c == '+')
      c = ' ';
  return QByteArray::fromPercentEncoding(QByteArray::fromStdString(plus)).toStdString();
}

bool send_all(int fd, const char *data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR)
        continue;
      return false;
    }
    data += n;
    size -= size_t(n);
  }
  return true;
}

const char *reason(int status) {
  switch (status) {
  case 200:
    return "OK";
  case 201:
    return "Created";
  case 202:
    return "Accepted";
  case 204:
    return "No Content";
  case 206:
    return "Partial Content";
  case 400:
    return "Bad Request";
  case 401:
    return "Unauthorized";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 409:
    return "Conflict";
  case 416:
    return "Range Not Satisfiable";
  default:
    return "Status";
  }
}

} // namespace

std::string SeenRequest::param(const std::string &name) const {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos)
      end = query.size();
    const std::string item = query.substr(start, end - start);
    const size_t eq = item.find('=');
    if (decode(item.substr(0, eq)) == name)
      return eq == std::string::npos ? std::string() : decode(item.substr(eq + 1));
    start = end + 1;
  }
  return {};
}

bool SeenRequest::has_param(const std::string &name) const {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos)
      end = query.size();
    const std::string item = query.substr(start, end - start);
    if (decode(item.substr(0, item.find('='))) == name)
      return true;
    start = end + 1;
  }
  return false;
}

void ScriptedServer::on(const std::string &method, const std::string &pattern, Handler handler) {
  routes_.push_back({method, std::regex(pattern), std::move(handler)});
}

void ScriptedServer::start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0)
    throw std::runtime_error("cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  running_ = true;
  acceptor_ = std::thread([this] {
    while (running_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0)
        continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        continue;
      std::lock_guard<std::mutex> g(lock_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

void ScriptedServer::stop() {
  if (!running_.exchange(false))
    return;
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> g(lock_);
    workers.swap(workers_);
  }
  for (auto &w : workers)
    w.join();
}

std::vector<SeenRequest> ScriptedServer::seen() {
  std::lock_guard<std::mutex> g(lock_);
  return seen_;
}

size_t ScriptedServer::hits() {
  std::lock_guard<std::mutex> g(lock_);
  return seen_.size();
}

void ScriptedServer::serve(int fd) {
  std::string data;
  char buffer[65536];
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    data.append(buffer, size_t(n));
  }
  SeenRequest req;
  const std::string head = data.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = request_line.find(' ', sp1 + 1);
  req.method = request_line.substr(0, sp1);
  const std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const size_t q = target.find('?');
  req.path = target.substr(0, q);
  req.query = q == std::string::npos ? std::string() : target.substr(q + 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos)
      end = head.size();
    const std::string line = head.substr(pos, end - pos);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ')
        ++v;
      req.headers[line.substr(0, colon)] = line.substr(v);
    }
    pos = end + 2;
  }
  const size_t length = req.has("Content-Length") ? std::stoull(req.header("Content-Length")) : 0;
  req.body = data.substr(head_end + 4);
  while (req.body.size() < length) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
      break;
    req.body.append(buffer, size_t(n));
  }

  Reply reply;
  bool routed = false;
  for (const Route &route : routes_) {
    std::smatch m;
    if (route.method == req.method && std::regex_match(req.path, m, route.pattern)) {
      for (size_t i = 1; i < m.size(); ++i)
        req.matches.push_back(m[i].str());
      {
        std::lock_guard<std::mutex> g(lock_);
        seen_.push_back(req);
      }
      route.handler(req, reply);
      routed = true;
      break;
    }
  }
  if (!routed) {
    std::lock_guard<std::mutex> g(lock_);
    seen_.push_back(req);
    reply.status = 404;
    reply.body = R"({"entity-type":"exception","status":404,"message":"no route"})";
  }
  if (reply.delay_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  for (const auto &[name, value] : reply.headers)
    out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
  const size_t body_bytes =
      reply.cut_after >= 0 ? std::min(reply.body.size(), size_t(reply.cut_after)) : reply.body.size();
  if (req.method != "HEAD")
    out.append(reply.body, 0, body_bytes);
  send_all(fd, out.data(), out.size());
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}
