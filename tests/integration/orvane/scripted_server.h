// A small HTTP/1.1 server on 127.0.0.1 whose answers each test writes, for the transport cases a
// real server cannot be asked to produce on purpose (answer sequences, cut bodies, stalls,
// ranges ignored). Every request it receives is recorded. One connection per request.
#pragma once

#include <QString>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

// Readable QString values in test failure messages.
inline void PrintTo(const QString &text, std::ostream *os) {
  *os << '"' << text.toStdString() << '"';
}

struct NoCase {
  bool operator()(const std::string &a, const std::string &b) const;
};

struct SeenRequest {
  std::string method;
  std::string path;  // without the query
  std::string query; // raw
  std::map<std::string, std::string, NoCase> headers;
  std::string body;
  std::vector<std::string> matches; // groups of the route's pattern

  std::string header(const std::string &name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string &name) const { return headers.count(name) > 0; }
  // A decoded query parameter ("" when absent).
  std::string param(const std::string &name) const;
  bool has_param(const std::string &name) const;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Announce the whole body but close the connection after this many bytes of it.
  long long cut_after = -1;
  // Wait before answering.
  int delay_ms = 0;
  void set(const std::string &name, const std::string &value) { headers.emplace_back(name, value); }
  void json(const std::string &text, int code = 200) {
    status = code;
    body = text;
    set("Content-Type", "application/json");
  }
};

using Handler = std::function<void(const SeenRequest &, Reply &)>;

class ScriptedServer {
public:
  ScriptedServer() = default;
  ~ScriptedServer() { stop(); }
  ScriptedServer(const ScriptedServer &) = delete;
  ScriptedServer &operator=(const ScriptedServer &) = delete;

  // Routes by method and a pattern matched against the whole path.
  void on(const std::string &method, const std::string &pattern, Handler handler);
  void start();
  void stop();
  int port() const { return port_; }
  QString url(const QString &path = "/") const {
    return QString("http://127.0.0.1:%1%2").arg(port_).arg(path);
  }
  std::vector<SeenRequest> seen();
  size_t hits();

private:
  void serve(int fd);

  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };
  std::vector<Route> routes_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> running_{false};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<std::thread> workers_;
  std::vector<SeenRequest> seen_;
};
