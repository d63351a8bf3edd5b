// orvane-devserver: the development server for tests and demos.
#include "devserver/server.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// The defaults named here are not set by parse, which leaves an option that is not given at the
// value ServerOptions starts with. A changed default has to be changed in this text too.
const char *const HELP = R"(usage: orvane-devserver --port P --data DIR [options]

The development server: an Orvane server on 127.0.0.1 for the tests and the demo. Once it
listens it prints its base URL on the first line of standard output, then one line for what it
listens on and one line per user. SIGINT or SIGTERM stop it.

  --port P                 the TCP port on 127.0.0.1, 0 for a free one (required); a port that
                           is in use is refused
  --data DIR               the data folder, made when missing (required)
  --user NAME[:PASSWORD]   creates the user or sets its password (repeatable); a NAME alone takes
                           the password of --password-file, else of ORVANE_DEVSERVER_PASSWORD,
                           which keep it out of the process list
  --password-file FILE     the password of the users given without one: the file's first line
  --tls-cert FILE          serve HTTPS with this certificate (PEM), with --tls-key
  --tls-key FILE           the certificate's private key (PEM)
  --test-controls          offer the test controls under {base}__test__/
  --digest md5|sha256      the digest of new blobs (default md5)
  --threads N              the size of the request thread pool (default 32)
  --compress               compress answers for clients that accept it (default off)
  --s3-endpoint URL        offer the "s3" upload handler on this S3 storage, with --s3-bucket
  --s3-bucket NAME         the storage's bucket
  --s3-region R            the storage's region (default us-east-1)
  --s3-base-key PREFIX     the prefix of every batch's keys (default uploads/)
  --s3-access-key KEY      the storage's access key (or ORVANE_DEVSERVER_S3_ACCESS_KEY)
  --s3-secret-key SECRET   the storage's secret key (or ORVANE_DEVSERVER_S3_SECRET_KEY)
  -h, --help               this help
)";

// A command line the server cannot run with: what is wrong, said on one line.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Accepts the text only if from_chars consumes it to the end, so "80x", " 80" and "+80" are
// refused. A number too large for int comes back as an error, while 70000 for a port parses and
// then fails the range check.
int integer_option(const std::string &option, const std::string &text, int low, int high) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low || value > high)
    throw UsageError(option + " takes a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", not '" + text + "'");
  return value;
}

// Drops a trailing carriage return, so that a file with Windows line ends ("secret\r\n") gives
// "secret" and not a password with an invisible character. An empty first line is an error even if
// later lines have text.
std::string read_password_file(const std::string &file) {
  std::ifstream in(file);
  if (!in)
    throw UsageError("--password-file: cannot read " + file + ": " + std::strerror(errno));
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  if (line.empty())
    throw UsageError("--password-file: " + file + " holds no password on its first line");
  return line;
}

// Reads the arguments first and checks how they fit together afterwards, so their order does not
// matter. A repeated option with a single value keeps the last one, while --user adds up. Throws
// UsageError at the first problem.
devserver::ServerOptions parse(int argc, char **argv, bool &help) {
  devserver::ServerOptions options;
  bool have_port = false;
  std::vector<std::string> users_without_password;
  std::string password_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves `i` on to the value, so the loop does not take it for an option. It must be called at
    // most once per option; `arg` is a copy and still names the option in messages.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc)
        throw UsageError(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--port") {
      options.port = integer_option(arg, value(), 0, 65535);
      have_port = true;
    } else if (arg == "--data") {
      options.data_dir = value();
    } else if (arg == "--user") {
      const std::string v = value();
      // Splits at the first colon, so a password may contain colons: "ann:a:b" is user "ann" with
      // password "a:b".
      const auto colon = v.find(':');
      if (v.empty() || colon == 0)
        throw UsageError("--user takes NAME or NAME:PASSWORD, not '" + v + "'");
      if (colon == std::string::npos)
        users_without_password.push_back(v);
      else
        options.users.emplace_back(v.substr(0, colon), v.substr(colon + 1));
    } else if (arg == "--password-file") {
      password_file = value();
    } else if (arg == "--tls-cert") {
      options.tls_cert = value();
    } else if (arg == "--tls-key") {
      options.tls_key = value();
    } else if (arg == "--test-controls") {
      options.test_controls = true;
    } else if (arg == "--compress") {
      options.compress = true;
    } else if (arg == "--digest") {
      const std::string v = value();
      if (v == "md5")
        options.digest = "MD5";
      else if (v == "sha256")
        options.digest = "SHA256";
      else
        throw UsageError("--digest takes md5 or sha256, not '" + v + "'");
    } else if (arg == "--threads") {
      options.threads = integer_option(arg, value(), 1, 1024);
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
      help = true;
      // Returns before the checks below, so that --help works without --port and --data.
      return options;
    } else {
      throw UsageError("unknown option '" + arg + "'");
    }
  }
  if (!have_port)
    throw UsageError("--port is required (0 picks a free port)");
  if (options.data_dir.empty())
    throw UsageError("--data is required");
  // True when exactly one of the two is given; neither means plain HTTP.
  if (options.tls_cert.empty() != options.tls_key.empty())
    throw UsageError("--tls-cert and --tls-key go together");
  // The names wait until now because --password-file may come after them on the command line. The
  // file wins over the environment, which is read only when no file is named. All these users
  // share the one password.
  if (!users_without_password.empty()) {
    std::string password;
    if (!password_file.empty())
      password = read_password_file(password_file);
    else if (const char *from_environment = std::getenv("ORVANE_DEVSERVER_PASSWORD"); from_environment)
      password = from_environment;
    if (password.empty())
      throw UsageError("--user " + users_without_password.front() +
                       " has no password: add :PASSWORD, --password-file FILE or ORVANE_DEVSERVER_PASSWORD");
    for (const auto &name : users_without_password)
      options.users.emplace_back(name, password);
  } else if (!password_file.empty()) {
    throw UsageError("--password-file is for users given without a password (--user NAME)");
  }
  // The storage keys may come from the environment, out of sight of the process list.
  if (options.s3.access_key.empty())
    if (const char *key = std::getenv("ORVANE_DEVSERVER_S3_ACCESS_KEY"))
      options.s3.access_key = key;
  if (options.s3.secret_key.empty())
    if (const char *secret = std::getenv("ORVANE_DEVSERVER_S3_SECRET_KEY"))
      options.s3.secret_key = secret;
  if (!options.s3.bucket.empty() && options.s3.endpoint.empty())
    throw UsageError("--s3-bucket needs --s3-endpoint");
  // Asked after the environment has filled in missing keys, so that it judges the final settings.
  // An empty text means no problem.
  if (auto problem = options.s3.problem(); !problem.empty())
    throw UsageError(problem);
  return options;
}

} // namespace

// Exits with 2 for a command line it cannot use, 1 for a failure while starting or running, and 0
// after a signal or --help.
int main(int argc, char **argv) {
  devserver::ServerOptions options;
  try {
    bool help = false;
    options = parse(argc, argv, help);
    if (help) {
      std::cout << HELP;
      return 0;
    }
  } catch (const UsageError &e) {
    std::cerr << "orvane-devserver: " << e.what() << "\n"
              << "Try 'orvane-devserver --help' for the options.\n";
    return 2;
  }

  // Signals are taken by a waiting thread only, so that every other thread runs undisturbed.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // A shell may start us with SIGINT ignored; an ignored signal would never reach sigwait.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  // Must come before the server and the threads are made: a new thread inherits the mask of its
  // creator. A thread with these signals unblocked could be handed one, and its default action
  // would end the process without a shutdown.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a connection the client has closed then fails with an error instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  try {
    std::filesystem::create_directories(options.data_dir);
    devserver::Server server(options);
    // Binds before the serving thread starts, so a port in use is reported through the catch
    // below, and with port 0 the real port is known for the lines printed next.
    const int server_port = server.bind();
    std::atomic<bool> finished{false};
    std::thread serving([&] {
      server.run();
      finished = true;
    });
    std::cout << server.base_url() << "\n"
              << "listening on " << options.host << ":" << server_port << " ("
              << (options.tls_cert.empty() ? "HTTP" : "HTTPS") << "), data folder "
              << options.data_dir.string()
              << (options.test_controls ? ", test controls at " + server.base_url() + "__test__/"
                                        : std::string())
              << "\n";
    for (const std::string &name : server.user_names())
      std::cout << "user " << name << "\n";
    // Output to a pipe is buffered, so without the flush a test waiting for the base URL could
    // wait forever.
    std::cout << std::flush;
    std::thread waiter([&] {
      int sig = 0;
      // A blocked signal stays pending, so one that arrives during the start is still taken here.
      sigwait(&signals, &sig);
    });
    waiter.join();
    // Asks again every 20 ms until run() has returned, so the shutdown does not depend on a single
    // stop() reaching the server at the right moment.
    while (!finished) {
      server.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The flag is set just before the thread ends, so it still has to be joined: destroying a
    // joinable std::thread terminates the process.
    serving.join();
  } catch (const std::exception &e) {
    std::cerr << "orvane-devserver: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
