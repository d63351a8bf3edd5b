// The development server: an HTTP/1.1 (optionally TLS) server on the loopback interface that
// speaks the Orvane server protocol over a persistent store in a data folder, with optional
// test controls under {base}__test__/.
#pragma once

#include "devserver/s3_storage.h"

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace devserver {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0; // 0 picks a free port
  std::filesystem::path data_dir;
  std::vector<std::pair<std::string, std::string>> users; // name, password
  std::string tls_cert, tls_key;
  bool test_controls = false;
  std::string digest = "MD5"; // of new blobs: MD5 or SHA256
  int threads = 32;
  bool compress = false; // compress answers for clients that accept it (wasted on loopback)
  S3Settings s3;         // the "s3" upload handler is offered when an endpoint is set
};

class Server {
public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Binds the listening socket; the port in use.
  int bind();
  // The base URL, ending with "/orvane/".
  std::string base_url() const;
  // Every user the data folder knows, by name.
  std::vector<std::string> user_names() const;
  // Serves until stop() is called.
  void run();
  void stop();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace devserver
