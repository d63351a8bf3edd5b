// orvane-devserver: the development server for tests and demos.
#include "devserver/server.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <pthread.h>
#include <thread>

namespace {

int usage(const char *message) {
  if (message)
    std::cerr << "orvane-devserver: " << message << "\n";
  std::cerr << "usage: orvane-devserver --port P --data DIR [--user NAME:PASSWORD]... "
               "[--tls-cert C --tls-key K] [--test-controls] [--digest md5|sha256] [--threads N]\n";
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  devserver::ServerOptions options;
  bool have_port = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc)
        throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    try {
      if (arg == "--port") {
        options.port = std::stoi(value());
        have_port = true;
      } else if (arg == "--data") {
        options.data_dir = value();
      } else if (arg == "--user") {
        std::string v = value();
        auto colon = v.find(':');
        if (colon == std::string::npos || colon == 0)
          return usage("--user takes NAME:PASSWORD");
        options.users.emplace_back(v.substr(0, colon), v.substr(colon + 1));
      } else if (arg == "--tls-cert") {
        options.tls_cert = value();
      } else if (arg == "--tls-key") {
        options.tls_key = value();
      } else if (arg == "--test-controls") {
        options.test_controls = true;
      } else if (arg == "--digest") {
        std::string v = value();
        if (v == "md5")
          options.digest = "MD5";
        else if (v == "sha256")
          options.digest = "SHA256";
        else
          return usage("--digest takes md5 or sha256");
      } else if (arg == "--threads") {
        options.threads = std::stoi(value());
      } else if (arg == "--help" || arg == "-h") {
        usage(nullptr);
        return 0;
      } else {
        return usage(("unknown argument " + arg).c_str());
      }
    } catch (const std::exception &e) {
      return usage(e.what());
    }
  }
  if (!have_port || options.data_dir.empty())
    return usage("--port and --data are required");
  if (options.port < 0 || options.port > 65535)
    return usage("--port must be between 0 and 65535");
  if (options.tls_cert.empty() != options.tls_key.empty())
    return usage("--tls-cert and --tls-key go together");
  if (options.threads < 1)
    return usage("--threads must be at least 1");

  // Signals are taken by a waiting thread only, so that every other thread runs undisturbed.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // A shell may start us with SIGINT ignored; an ignored signal would never reach sigwait.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  try {
    std::filesystem::create_directories(options.data_dir);
    devserver::Server server(options);
    server.bind();
    std::atomic<bool> finished{false};
    std::thread serving([&] {
      server.run();
      finished = true;
    });
    std::cout << server.base_url() << std::endl;
    std::thread waiter([&] {
      int sig = 0;
      sigwait(&signals, &sig);
    });
    waiter.join();
    while (!finished) {
      server.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    serving.join();
  } catch (const std::exception &e) {
    std::cerr << "orvane-devserver: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
