/*
 * Binds a server account to a local folder, or unbinds it, for the command line. A bind asks for a
 * missing password, then calls the account manager under temporary signal handlers and a timed
 * notice; bind_user_error() turns the exceptions it knows into a UserError with advice. An unbind
 * filters the manager's engines by the options given and goes on only when exactly one is left.
 * Both print a result line and return 0, while failures leave as exceptions. The signal handlers
 * work on file-wide state, which has to be set before they are installed.
 */
#include "ovtessal/account_commands.h"

#include "orvane/errors.h"
#include "orvane/http.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/options.h"
#include "ovtessal/core/utils_paths.h"
#include "ovtessal/manager.h"

#include <QLoggingCategory>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace ovtessal {
namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.commandline")

// Seconds of silence from the server before the command says what it waits for.
constexpr int WAIT_NOTICE_SECONDS = 3;

void print_line(FILE *stream, const QString &line) {
  const QByteArray bytes = line.toUtf8();
  std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// Says on standard error what the command waits for once the wait lasts, so that a silent
// server is not taken for a hung command.
class WaitNotice {
public:
  // wait_for() returns the predicate's value, so false means that the time ran out with done_
  // still unset, and only then is the text printed. With a wait of 3 s, an object destroyed after
  // 1 s prints nothing, while one that lives for 5 s prints after 3.
  WaitNotice(std::chrono::seconds after, QString text)
      : thread_([this, after, text = std::move(text)] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_changed_.wait_for(lock, after, [this] { return done_; }))
            print_line(stderr, text);
        }) {}
  ~WaitNotice() {
    {
      // Set under the mutex, so that the change cannot fall between the thread's test of done_ and
      // its sleep; the wake-up would be lost and join() would last until the time runs out.
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    thread_.join();
  }

private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  // Must stay the last member: members are initialized in declaration order, and the thread uses
  // the three above as soon as it starts.
  std::thread thread_;
};

// An interrupt while a bind waits for the server: the request in flight is dropped and the bind
// taken back rather than the process ended with half an account. A second interrupt ends it.
std::atomic<bool> bind_interrupted{false};

// Both signals share the flag, so SIGTERM after SIGINT counts as the second interrupt. exchange()
// gives the previous value: false at first, when the signal is just recorded, then true, when the
// default action is put back and the signal raised again. It stays blocked while its handler runs
// and ends the process once the handler returns.
void on_bind_interrupt(int sig) {
  if (bind_interrupted.exchange(true)) {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  }
}

class InterruptibleBind {
public:
  // A signal handler must not throw, so it just sets the flag, and this check turns the flag into
  // ThreadInterrupt in ordinary code.
  InterruptibleBind()
      : abort_check_([] {
          if (bind_interrupted.load())
            throw ThreadInterrupt();
        }) {
    // Cleared before the handlers are in place, so that an interrupt of an earlier bind does not
    // abort this one and a new one is not wiped out.
    bind_interrupted.store(false);
    struct sigaction action {};
    action.sa_handler = on_bind_interrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &previous_int_);
    ::sigaction(SIGTERM, &action, &previous_term_);
  }
  // Leaves the flag as it is, because the catch block of bind_server_command() reads it after this
  // object is gone.
  ~InterruptibleBind() {
    ::sigaction(SIGINT, &previous_int_, nullptr);
    ::sigaction(SIGTERM, &previous_term_, nullptr);
  }
  InterruptibleBind(const InterruptibleBind &) = delete;
  InterruptibleBind &operator=(const InterruptibleBind &) = delete;

private:
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
  orvane::ScopedAbortCheck abort_check_;
};

// The terminal as it was before the password prompt turned its echo off, for an interrupt that
// ends the process in the middle of the prompt.
termios saved_terminal;

void restore_terminal_and_stop(int sig) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Reads a password from the terminal without echoing it; nothing when standard input is no
// terminal or the input ends.
std::optional<QString> prompt_password(const QString &prompt) {
  // The order matters: saved_terminal is filled before the handler that writes it back is
  // installed, and the handler is installed before the echo goes off. Otherwise an interrupt could
  // apply unset terminal settings or leave the echo off.
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_terminal) != 0)
    return std::nullopt;
  termios quiet = saved_terminal;
  quiet.c_lflag &= ~tcflag_t(ECHO);
  quiet.c_lflag |= ECHONL;
  struct sigaction restore {};
  restore.sa_handler = restore_terminal_and_stop;
  struct sigaction previous_int {};
  struct sigaction previous_term {};
  ::sigaction(SIGINT, &restore, &previous_int);
  ::sigaction(SIGTERM, &restore, &previous_term);
  const QByteArray text = prompt.toUtf8();
  std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
  std::fflush(stderr);
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  std::string line;
  // An empty line counts as read and gives an empty password, while an end of input without
  // characters gives no value. Terminal and handlers are put back before the result is tested, so
  // both ways restore them.
  const bool read = bool(std::getline(std::cin, line));
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
  ::sigaction(SIGINT, &previous_int, nullptr);
  ::sigaction(SIGTERM, &previous_term, nullptr);
  if (!read)
    return std::nullopt;
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  return QString::fromLocal8Bit(line.data(), int(line.size()));
}

QString server_url_text(const QString &url) {
  QString text = url.trimmed();
  const int hash = text.indexOf('#');
  if (hash >= 0)
    text = text.left(hash);
  return text.endsWith('/') ? text : text + '/';
}

QString describe(const EngineInterface &engine) {
  // One arg() call fills in all three texts, so a "%2" inside a folder name is not taken for a
  // placeholder.
  return QString("%1 (%2 on %3)").arg(engine.local_folder(), engine.remote_user(), engine.server_url());
}

// "alice on http://server/" with the parts the user gave.
QString account_text(const QString &user, const QString &url) {
  QStringList parts;
  if (!user.isEmpty())
    parts << user;
  if (!url.isEmpty())
    parts << server_url_text(url);
  return parts.join(" on ");
}

QString bound_folders(const QList<EnginePtr> &engines) {
  QStringList folders;
  for (const EnginePtr &engine : engines)
    folders << describe(*engine);
  return folders.join("; ");
}

// An error's text without the request's URL that the transport adds at its end.
QString reason_of(const std::exception &error) {
  QString text = QString::fromUtf8(error.what()).trimmed();
  const int url = text.lastIndexOf(" (http");
  if (url > 0 && text.endsWith(')'))
    text = text.left(url);
  return text;
}

} // namespace

// The casts are tried from top to bottom and the first that fits decides, so a derived type has to
// be tested before its base. No value means that none fits, and the caller then rethrows the
// error.
std::optional<UserError> bind_user_error(const std::exception &error, const QString &url, const QString &user,
                                         const QString &folder) {
  const QString server = server_url_text(url);
  const QString reason = reason_of(error);
  if (const auto *e = dynamic_cast<const UserError *>(&error))
    return *e;
  if (dynamic_cast<const orvane::Unauthorized *>(&error))
    return UserError(
        QString("The server at %1 refused the user name '%2' or its password: check them and try "
                "again.")
            .arg(server, user));
  if (const auto *e = dynamic_cast<const orvane::HTTPError *>(&error)) {
    if (e->status == 404)
      return UserError(QString("%1 is not an Orvane server (it answered HTTP 404): check the server address, "
                               "which ends with the server's path, such as /orvane/.")
                           .arg(server));
    if (e->status == 403)
      return UserError(QString("The server at %1 refused '%2' access (HTTP 403): ask the server's "
                               "administrator.")
                           .arg(server, user));
    return UserError(QString("The server at %1 failed to answer (%2): try again later, or ask the server's "
                             "administrator.")
                         .arg(server, reason));
  }
  if (dynamic_cast<const orvane::BadResponse *>(&error))
    return UserError(QString("%1 does not answer as an Orvane server (%2): check the server address.")
                         .arg(server, reason));
  if (dynamic_cast<const orvane::TimeoutError *>(&error))
    return UserError(
        QString("The server at %1 did not answer within %2 s: check that the address is right and "
                "the server runs, then try again (--handshake-timeout sets the wait).")
            .arg(server)
            .arg(Options::handshake_timeout()));
  if (dynamic_cast<const orvane::SSLError *>(&error))
    return UserError(
        QString("The certificate of the server at %1 cannot be verified (%2): check the address, "
                "or give the certificate's authority with the ca_bundle option.")
            .arg(server, reason));
  if (dynamic_cast<const orvane::ProxyError *>(&error))
    return UserError(QString("The proxy did not let the connection to %1 through (%2): check the proxy "
                             "settings (--proxy-server).")
                         .arg(server, reason));
  if (dynamic_cast<const orvane::ConnectionError *>(&error))
    return UserError(
        QString("Cannot reach the server at %1 (%2): check the address and the network, then try "
                "again.")
            .arg(server, reason));
  if (dynamic_cast<const AddonNotInstalledError *>(&error))
    return UserError(
        QString("The server at %1 does not offer synchronization (its add-on is not installed): ask "
                "the server's administrator.")
            .arg(server));
  if (dynamic_cast<const AddonForbiddenError *>(&error))
    return UserError(
        QString("'%1' may not use synchronization on %2: ask the server's administrator.").arg(user, server));
  // The folder and the address come from the exception: they tell where the account is bound
  // already, not what this command asked for.
  if (const auto *e = dynamic_cast<const AccountAlreadyBound *>(&error))
    return UserError(QString("The account '%1' on %2 is already bound to %3: an account has one folder; to "
                             "move it, run 'otessal unbind-server --local-folder \"%3\"' first.")
                         .arg(e->username, e->url, e->local_folder));
  if (const auto *e = dynamic_cast<const RootAlreadyBindWithDifferentAccount *>(&error))
    return UserError(
        QString("The folder %1 still carries the marks of the account '%2' on %3: choose another "
                "folder, or clear them with 'otessal clean-folder --local-folder \"%1\"'.")
            .arg(folder, e->username, e->url));
  if (dynamic_cast<const MissingXattrSupport *>(&error))
    return UserError(
        QString("The folder %1 is on a file system without extended attributes: choose a folder on "
                "a local disk with --local-folder.")
            .arg(folder));
  if (dynamic_cast<const FolderAlreadyUsed *>(&error) || dynamic_cast<const LocalFolderUnusable *>(&error))
    return UserError(QString("%1: choose another folder with --local-folder.").arg(reason));
  if (dynamic_cast<const OSError *>(&error))
    return UserError(
        QString("Cannot prepare the folder %1 for the account (%2): choose a folder of your own, on "
                "a local disk, with --local-folder.")
            .arg(folder, reason));
  return std::nullopt;
}

int bind_server_command(Manager &manager, const ParsedOptions &options) {
  const QString user = options.value("username").toString();
  const QString url = options.value("orvane_url").toString();
  const QString folder = options.value("local_folder").toString();
  const QString server = server_url_text(url);
  QString password = options.value("password").toString();
  // A password that is present but empty is not asked for. Without a terminal the prompt gives
  // nothing; in both cases the password stays empty and the account is bound without credentials.
  if (options.value("password").isNull() || !options.value("password").isValid()) {
    if (const auto typed = prompt_password(QString("Password for %1 on %2: ").arg(user, server)))
      password = *typed;
  }

  EngineInterface *engine = nullptr;
  try {
    // Declared before the notice and so destroyed after it: the notice thread is joined first,
    // then the signal handlers are put back, both before a catch block runs.
    const InterruptibleBind interruptible;
    std::optional<WaitNotice> notice;
    // Only a check of the credentials talks to the server.
    if (!password.isEmpty())
      notice.emplace(std::chrono::seconds(WAIT_NOTICE_SECONDS),
                     QString("Waiting for the server at %1 to answer (it is given %2 s)...")
                         .arg(server)
                         .arg(Options::handshake_timeout()));
    engine = manager.accounts().bind_server(folder, url, user, password, QVariant(), QString(), false,
                                            !password.isEmpty());
  } catch (const std::exception &error) {
    // Tested before the error's type, so that an interrupted bind is reported as such whatever
    // exception the abort comes out as.
    if (bind_interrupted.load())
      throw UserError("Interrupted: nothing was bound.", 130);
    if (auto user_error = bind_user_error(error, url, user, utils::normalized_path(folder))) {
      qCInfo(lc).noquote() << "bind-server refused:" << user_error->message();
      throw *user_error;
    }
    throw;
  }
  QString done = QString("Bound %1 on %2 to %3")
                     .arg(engine->remote_user(), engine->server_url(), engine->local_folder());
  if (password.isEmpty())
    done += ", without credentials yet: it synchronizes nothing until it has them (unbind it, then bind it "
            "again with --password).";
  else
    done += ".";
  print_line(stdout, done);
  return 0;
}

int unbind_server_command(Manager &manager, const ParsedOptions &options) {
  const QList<EnginePtr> engines = manager.engines();
  const QString folder = options.value("local_folder").toString();
  const QString user = options.value("username").toString();
  const QString url = options.value("orvane_url").toString();

  QList<EnginePtr> matching;
  // An empty option accepts any engine, and the given ones must all match. With alice bound on two
  // servers, her user name alone matches both and is refused below; adding a server address leaves
  // one.
  for (const EnginePtr &engine : engines) {
    if (!folder.isEmpty() && utils::normalized_path(engine->local_folder()) != utils::normalized_path(folder))
      continue;
    if (!user.isEmpty() && engine->remote_user().compare(user, Qt::CaseInsensitive) != 0)
      continue;
    if (!url.isEmpty() && !same_server_url(engine->server_url(), url))
      continue;
    matching << engine;
  }
  const bool named = !folder.isEmpty() || !user.isEmpty() || !url.isEmpty();
  if (engines.isEmpty())
    throw UserError("No account is bound: there is nothing to unbind.");
  if (matching.isEmpty()) {
    if (!folder.isEmpty())
      qCInfo(lc).noquote() << QString("No engine registered for local folder '%1'").arg(folder);
    // Without a folder, the user or the address is set here: with no option at all, every engine
    // would have matched.
    const QString what = !folder.isEmpty() ? QString("to the folder %1").arg(folder)
                                           : QString("for %1").arg(account_text(user, url));
    throw UserError(
        QString("No account is bound %1; the bound folders are: %2.").arg(what, bound_folders(engines)));
  }
  // A single bound account passes this test even when no option names it, and is then unbound.
  if (matching.size() > 1)
    throw UserError(QString("%1 accounts are bound%2: name one with --local-folder: %3.")
                        .arg(matching.size())
                        .arg(named ? QString(" for %1").arg(account_text(user, url)) : QString())
                        .arg(bound_folders(matching)));

  const EnginePtr engine = matching.first();
  // Composed before unbind_engine(), while the engine still stands for a bound account.
  const QString done = QString("Unbound %1 on %2 from %3 (its files are kept).")
                           .arg(engine->remote_user(), engine->server_url(), engine->local_folder());
  manager.accounts().unbind_engine(engine->uid());
  print_line(stdout, done);
  return 0;
}

} // namespace ovtessal
