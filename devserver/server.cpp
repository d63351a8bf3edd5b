/*
 * Runs the HTTP or HTTPS server together with a background thread that purges idle data.
 * Construction opens the shared context and registers the route groups on it; bind() then fixes
 * the port that base_url() reports, and run() starts the purge thread and blocks until stop(). The
 * destructor stops the HTTP server and joins the purge thread before the state both use is
 * destroyed.
 */
#include "devserver/server.h"

#include "devserver/routes.h"
#include "devserver/server_context.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace devserver {

namespace {

constexpr int64_t kBatchIdleMs = 60LL * 60 * 1000;

// Why the listening socket cannot be bound, found by binding a socket of our own the same way
// (the HTTP library says only that it failed).
std::string bind_problem(const std::string &host, int port) {
  const std::string where = host + ":" + std::to_string(port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  // inet_pton takes only dotted IPv4 addresses, so a name such as localhost ends here.
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    return "cannot listen on " + where + ": not an IPv4 address";
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Read before another call can change errno; it counts only when socket() failed, since the bind
  // result replaces it otherwise.
  int error = errno;
  if (fd >= 0) {
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Stays 0 when this second attempt succeeds, say because the port was freed meanwhile; the
    // message then gives no reason.
    error = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 ? 0 : errno;
    close(fd);
  }
  if (error == EADDRINUSE)
    return "port " + std::to_string(port) + " on " + host +
           " is already in use: stop what listens there, or choose another port (--port 0 picks a free one)";
  if (error == EACCES)
    return "cannot listen on " + where + ": permission denied (ports below 1024 need privileges)";
  return "cannot listen on " + where + (error ? ": " + std::string(std::strerror(error)) : std::string());
}

} // namespace

// http is declared after ctx so that it is destroyed first: its route handlers hold references
// into ctx.
struct Server::Impl {
  ServerContext ctx;
  std::unique_ptr<httplib::Server> http;

  std::mutex purge_mutex;
  std::condition_variable purge_cv;
  bool stopping = false;
  std::thread purge_thread;

  explicit Impl(ServerOptions o) : ctx(std::move(o)) {
    const auto &options = ctx.options;
    if (!options.tls_cert.empty())
      http = std::make_unique<httplib::SSLServer>(options.tls_cert.c_str(), options.tls_key.c_str());
    else
      http = std::make_unique<httplib::Server>();
    if (!http->is_valid())
      throw std::runtime_error("cannot set up the server (check the TLS certificate and key)");
    int threads = options.threads;
    // The HTTP server owns and deletes the pool. The count is copied into the lambda, which
    // outlives this constructor's local variable.
    http->new_task_queue = [threads] { return new httplib::ThreadPool(size_t(threads)); };
    http->set_keep_alive_max_count(100000);
    http->set_keep_alive_timeout(30);
    http->set_read_timeout(60);
    http->set_write_timeout(60);
    http->set_tcp_nodelay(true);
    // Address reuse lets a restart bind while the last run's connections linger; port reuse
    // (httplib's default) would let a second server share a port that is in use, and split the
    // requests between the two.
    http->set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // 6 GiB. The cast comes before the shift because the result does not fit a 32-bit int.
    http->set_payload_max_length(size_t(6) << 30);
    ctx.handling.install(*http);
    add_rest_routes(*http, ctx);
    add_token_routes(*http, ctx);
    add_login_routes(*http, ctx);
    add_operation_routes(*http, ctx);
    add_download_routes(*http, ctx);
    add_upload_routes(*http, ctx);
    add_s3_upload_routes(*http, ctx);
    if (options.test_controls)
      add_test_controls(*http, ctx);
  }

  // Purges idle upload batches and day-old idempotent answers about once a minute.
  void start_purge_thread() {
    purge_thread = std::thread([this] {
      std::unique_lock lock(purge_mutex);
      while (!stopping) {
        // Returns on the timeout, on the notification or spuriously; an early wake-up only makes a
        // purge come sooner.
        purge_cv.wait_for(lock, std::chrono::seconds(60));
        if (stopping)
          break;
        // Released during the purge so that stop_purge_thread() can set the flag meanwhile; the
        // loop condition then sees it under the lock, even though the notification found nobody
        // waiting.
        lock.unlock();
        try {
          ctx.batches.purge_idle(kBatchIdleMs);
          ctx.idempotency.forget_old_answers();
        } catch (const std::exception &e) {
          std::cerr << "orvane-devserver: purge failed: " << e.what() << std::endl;
        }
        lock.lock();
      }
    });
  }

  void stop_purge_thread() {
    {
      // Without the lock the flag could change between the thread's check and its wait, and the
      // join would last up to 60 seconds.
      std::lock_guard lock(purge_mutex);
      stopping = true;
    }
    purge_cv.notify_all();
    if (purge_thread.joinable())
      purge_thread.join();
  }
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
  // Destroying a thread that is still joinable would end the process, so the join has to come
  // before impl_ goes.
  stop();
  impl_->stop_purge_thread();
}

int Server::bind() {
  auto &o = impl_->ctx.options;
  auto &port = impl_->ctx.port;
  if (o.port == 0)
    port = impl_->http->bind_to_any_port(o.host);
  else
    port = impl_->http->bind_to_port(o.host, o.port) ? o.port : -1;
  if (port <= 0)
    throw std::runtime_error(bind_problem(o.host, o.port));
  return port;
}

std::vector<std::string> Server::user_names() const {
  return impl_->ctx.repo.user_names();
}

std::string Server::base_url() const {
  return impl_->ctx.base_url();
}

void Server::run() {
  impl_->start_purge_thread();
  impl_->http->listen_after_bind();
}

void Server::stop() {
  impl_->ctx.faults.stop_holding();
  // A server that is not listening is left alone, so the destructor may follow an earlier stop().
  if (impl_->http->is_running())
    impl_->http->stop();
}

} // namespace devserver
