// orvane-devserver: the development server for tests and demos.
#include "devserver/server.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <pthread.h>
#include <thread>

namespace {

// Returns the exit status 2, so that a failed check can end main with `return usage(...)`. A null
// message prints the usage text alone.
int usage(const char *message) {
  if (message)
    std::cerr << "orvane-devserver: " << message << "\n";
  std::cerr
      << "usage: orvane-devserver --port P --data DIR [--user NAME:PASSWORD]... "
         "[--tls-cert C --tls-key K] [--test-controls] [--digest md5|sha256] [--threads N] [--compress]\n"
         "       [--s3-endpoint URL --s3-bucket NAME [--s3-region R] [--s3-base-key PREFIX]\n"
         "        [--s3-access-key KEY] [--s3-secret-key SECRET]]\n";
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  devserver::ServerOptions options;
  bool have_port = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Advances the loop's own `i`, so the value is not read again as an option. A missing value
    // throws, which the catch below turns into a usage error.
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
        // Splits at the first colon, so a password may contain more of them: "demo:a:b" gives the
        // name demo and the password a:b. An empty name is refused, an empty password is not.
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
      } else if (arg == "--compress") {
        options.compress = true;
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
      } else if (arg == "--s3-endpoint") {
        options.s3.endpoint = value();
      } else if (arg == "--s3-bucket") {
        options.s3.bucket = value();
      } else if (arg == "--s3-region") {
        options.s3.region = value();
      } else if (arg == "--s3-base-key") {
        options.s3.base_key = value();
      } else if (arg == "--s3-access-key") {
        options.s3.access_key = value();
      } else if (arg == "--s3-secret-key") {
        options.s3.secret_key = value();
      } else if (arg == "--help" || arg == "-h") {
        // Help that was asked for is no error: the status 2 from usage() is dropped.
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
  // The two differ in emptiness only when exactly one was given; both or neither pass.
  if (options.tls_cert.empty() != options.tls_key.empty())
    return usage("--tls-cert and --tls-key go together");
  if (options.threads < 1)
    return usage("--threads must be at least 1");
  // The storage keys may come from the environment, out of sight of the process list.
  if (options.s3.access_key.empty())
    if (const char *key = std::getenv("ORVANE_DEVSERVER_S3_ACCESS_KEY"))
      options.s3.access_key = key;
  if (options.s3.secret_key.empty())
    if (const char *secret = std::getenv("ORVANE_DEVSERVER_S3_SECRET_KEY"))
      options.s3.secret_key = secret;
  if (!options.s3.bucket.empty() && options.s3.endpoint.empty())
    return usage("--s3-bucket needs --s3-endpoint");
  // Checked after the environment was read, so that it judges the settings as they will be used.
  if (auto problem = options.s3.problem(); !problem.empty())
    return usage(problem.c_str());

  // Signals are taken by a waiting thread only, so that every other thread runs undisturbed.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // A shell may start us with SIGINT ignored; an ignored signal would never reach sigwait.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  // Must come before any thread is started: threads inherit this mask, and one without it could
  // take the signal and end the process by the default action.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a connection the peer has closed then fails with an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  try {
    std::filesystem::create_directories(options.data_dir);
    devserver::Server server(options);
    // Called on this thread so that an exception reaches the catch below; one that escaped the
    // serving thread would terminate the process.
    server.bind();
    std::atomic<bool> finished{false};
    std::thread serving([&] {
      server.run();
      finished = true;
    });
    // std::endl flushes, so a parent process reading through a pipe gets the address at once.
    std::cout << server.base_url() << std::endl;
    std::thread waiter([&] {
      int sig = 0;
      sigwait(&signals, &sig);
    });
    // Holds main here until SIGINT or SIGTERM arrives.
    waiter.join();
    // Asks again every 20 ms until run() has returned, so the shutdown does not hang on a single
    // call; only then can the join below finish.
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
