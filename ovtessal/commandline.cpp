/*
 * Turns the program's arguments into one set of options and runs the chosen command. handle()
 * drives it: it starts an early log, lets parse_cli merge the system registry, the configuration
 * files and the command line, prepares the home folder and the log file, and applies the result to
 * the shared Options. run_handler then picks a launch, the status report or a backend command.
 * Later sources replace earlier ones and the log file depends on the final home, so the order of
 * these steps matters.
 */
#include "ovtessal/commandline.h"

#include "orvane/settings.h"

#include "ovtessal/account_status.h"
#include "ovtessal/console_application.h"
#include "ovtessal/core/config_ini.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/logging_config.h"
#include "ovtessal/core/options.h"
#include "ovtessal/core/url_protocol.h"
#include "ovtessal/core/utils_paths.h"
#include "ovtessal/core/utils_text.h"
#include "ovtessal/crash_handler.h"
#include "ovtessal/fatal_errors.h"
#include "ovtessal/health_check.h"
#include "ovtessal/interrupt_handler.h"
#include "ovtessal/pid_lock_file.h"
#include "ovtessal/url_handover.h"

#include <CLI/CLI.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMap>
#include <QSslSocket>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <typeinfo>
#include <unistd.h>

namespace ovtessal {
namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.commandline")

// ---------------------------------------------------------------------------------------
// Registry, logging and utilities as this file uses them.
// ---------------------------------------------------------------------------------------

// A parsed value as the registry takes it: a list read from a file or given on the command
// line is a fixed sequence that replaces the option's list.
OptionValue to_option_value(const QVariant &value) {
  if (value.userType() == QMetaType::QStringList)
    return OptionValue::sequence(value.toStringList());
  return OptionValue::from_variant(value);
}

// Reads the shared Options as they are at this moment, so the answer changes as load_config and
// handle apply their sources.
QVariant option_value(const QString &name) {
  return Options::get(name).to_variant();
}

void set_option(const QString &name, const QVariant &value, Setter setter, bool fail_on_error,
                const QString &file = QString(), const QString &section = QString()) {
  Options::set(name, to_option_value(value), setter, fail_on_error, file, section);
}

QString default_local_folder() {
  return utils::get_default_local_folder(Options::user_home());
}

// ---------------------------------------------------------------------------------------
// The parser.
// ---------------------------------------------------------------------------------------

enum class Kind { Text, Integer, Flag };

// `name` is the underscore form used as a key in Options and in the parsed map; flag_name derives
// what the user types. Empty `choices` accept any value.
struct OptionSpec {
  const char *name;
  Kind kind;
  const char *help;
  std::vector<std::string> choices;
};

// Compared exactly, both by the parser and by early_console_level: "debug" in lower case is not a
// level.
const std::vector<std::string> log_levels{"DEBUG", "INFO", "WARNING", "ERROR"};

// Added to the program and again to each command, so "otessal --delay 5 console" and "otessal
// console --delay 5" both work. takes_value also reads this table to skip option values when it
// looks for the command word.
const std::vector<OptionSpec> &common_options() {
  static const std::vector<OptionSpec> specs{
      {"ovtessal_home", Kind::Text, "Folder to store the Orvane Tessal configuration", {}},
      {"log_level_file", Kind::Text, "Minimum log level for the file log", log_levels},
      {"log_level_console", Kind::Text, "Minimum log level for the console log", log_levels},
      {"log_filename", Kind::Text, "File used to store the logs", {}},
      {"locale", Kind::Text, "Select the default language", {}},
      {"force_locale", Kind::Text, "Force the language", {}},
      {"update_site_url", Kind::Text, "Website for client auto-update", {}},
      {"channel", Kind::Text, "Update channel", {"alpha", "beta", "release", "centralized"}},
      {"debug", Kind::Flag, "Fire a debugger on uncaught error and enable REST API parameter checks.", {}},
      {"nofscheck",
       Kind::Flag,
       "Disable the standard check for binding, to allow installation on network filesystem.",
       {}},
      {"proxy_server", Kind::Text, "Define proxy server", {}},
      {"ssl_no_verify",
       Kind::Flag,
       "Allows invalid/custom certificates. Highly unadvised to enable this option.",
       {}},
      {"sync_and_quit", Kind::Flag, "Launch the synchronization and then exit the application.", {}},
      {"delay", Kind::Integer, "Delay in seconds for remote polling", {}},
      {"handshake_timeout", Kind::Integer, "HTTP request timeout in seconds for the handshake", {}},
      {"timeout", Kind::Integer, "HTTP request timeout in seconds for sync Automation call", {}},
      {"update_check_delay", Kind::Integer, "Delay in seconds between checks for application update", {}},
      {"max_errors",
       Kind::Integer,
       "Maximum number of tries before giving up synchronization of a file in error",
       {}},
      {"remote_debugger",
       Kind::Flag,
       "Wait for an external debugger to attach before the console mode starts.",
       {}},
  };
  return specs;
}

// `name` is what the user types and `handler` is what parse_cli stores under "command" and
// run_handler compares. A command that is not `listed` still runs, but the usage text and the
// spelling suggestions leave it out.
struct CommandSpec {
  const char *name;
  const char *handler;
  const char *help;
  bool listed;
};

const std::vector<CommandSpec> &commands() {
  static const std::vector<CommandSpec> specs{
      {"bind-server", "bind_server", "Attach a local folder to a Orvane server.", true},
      {"unbind-server", "unbind_server", "Detach from a remote Orvane server.", true},
      {"bind-root", "bind_root", "Register a folder as a synchronization root.", true},
      {"unbind-root", "unbind_root", "Unregister a folder as a synchronization root.", true},
      {"uninstall", "uninstall",
       "Remove the desktop integration (start at login, folder links); the application data and the "
       "synchronized folders are kept.",
       false},
      {"console", "console", "Start in GUI-less mode.", true},
      {"clean-folder", "clean_folder", "Remove recursively extended attributes from a given folder.", true},
      {"access-online", "ctx_access_online", "Open the document in the browser.", true},
      {"copy-share-link", "ctx_copy_share_link", "Copy the document's share-link to the clipboard.", true},
      {"edit-metadata", "ctx_edit_metadata", "Display the metadata window for a given file.", true},
      {"direct-transfer", "ctx_direct_transfer", "Direct Transfer of a given file to anywhere on the server.",
       true},
      {"status", "status", "Show the state of each bound account (reads the databases only).", true},
  };
  return specs;
}

// "log_level_file" becomes "--log-level-file".
std::string flag_name(const QString &name) {
  return "--" + QString(name).replace('_', '-').toStdString();
}

// An empty string means valid to CLI11, any other text is the error. The number must fit an int,
// so "1.5" and "3000000000" are refused; given_value converts the text again without checking
// because of this.
const CLI::Validator integer_validator(
    [](std::string &value) -> std::string {
      bool ok = false;
      QString::fromStdString(value).toInt(&ok);
      return ok ? std::string() : "invalid int value: '" + value + "'";
    },
    "INT");

// The poll delay: a wait of no time or less would poll the server without a pause.
const CLI::Validator positive_validator(
    [](std::string &value) -> std::string {
      bool ok = false;
      const int number = QString::fromStdString(value).toInt(&ok);
      // Text that is not a number passes here, because integer_validator is attached to the same
      // option and has its own message for it.
      return !ok || number > 0 ? std::string() : "must be a positive number of seconds: '" + value + "'";
    },
    "");

// The top-level usage lists the commands itself; each command keeps the usual layout.
class UsageFormatter : public CLI::Formatter {
public:
  std::string make_usage(const CLI::App *app, std::string name) const override {
    // Only the program itself has no parent, so this tells the top level from a command.
    if (app->get_parent() != nullptr)
      return CLI::Formatter::make_usage(app, name);
    return "\nUsage: " + CliHandler::usage_text().toStdString() + "\n";
  }
  std::string make_subcommands(const CLI::App *app, CLI::AppFormatMode mode) const override {
    if (app->get_parent() == nullptr)
      return std::string();
    return CLI::Formatter::make_subcommands(app, mode);
  }
};

// One parser level (the program or a command) and the options added to it.
struct Level {
  CLI::App *app = nullptr;
  std::map<QString, CLI::Option *> options;
  std::map<QString, Kind> kinds;
};

// The help of an option with the value it takes when not given (nothing for none, an empty
// text or a flag that is off).
std::string help_with_default(const std::string &help, Kind kind, const QVariant &value) {
  // A default of 30 adds " (default: 30)" and a flag that is on adds " (default: on)".
  if (!value.isValid() || value.isNull())
    return help;
  QString shown;
  if (kind == Kind::Flag)
    shown = value.toBool() ? QStringLiteral("on") : QString();
  else
    shown = value.toString();
  return shown.isEmpty() ? help : help + " (default: " + shown.toStdString() + ")";
}

const std::string COMMON_GROUP = "Common options";

void add_option(Level &level, const QString &name, Kind kind, const std::string &help,
                const std::vector<std::string> &choices = {}, bool positional = false, bool required = false,
                const QVariant &default_value = QVariant(), const std::string &group = std::string()) {
  CLI::Option *option = nullptr;
  // CLI11 takes a name without leading dashes as a positional argument, so the bare name is passed
  // for those.
  const std::string cli_name = positional ? name.toStdString() : flag_name(name);
  const std::string text = help_with_default(help, kind, default_value);
  if (kind == Kind::Flag) {
    option = level.app->add_flag(cli_name, text);
  } else {
    option = level.app->add_option(cli_name, text);
    // One value per option, so that the words after it are left for the command and its positional
    // arguments.
    option->expected(1);
    if (kind == Kind::Integer)
      option->check(integer_validator);
    // Zero and negative numbers are refused for the poll delay alone; the other integer options
    // accept them.
    if (name == "delay")
      option->check(positive_validator);
    if (!choices.empty())
      option->check(CLI::IsMember(choices));
    option->required(required);
  }
  if (!group.empty() && !positional)
    option->group(group);
  level.options[name] = option;
  level.kinds[name] = kind;
}

// `defaults` holds what each common option is when not given (the registry's value, or the
// configuration files'); a command's level puts them after its own options.
void add_common_options(Level &level, const QVariantMap &defaults, const std::string &group) {
  for (const OptionSpec &spec : common_options())
    add_option(level, spec.name, spec.kind, spec.help, spec.choices, false, false, defaults.value(spec.name),
               group);
  // The version flag is not entered in `level`, so it never shows up among the parsed options:
  // CLI11 reports it by throwing CallForVersion, which parse_cli catches.
  CLI::Option *version = level.app->set_version_flag("-v,--version", std::string(OVTESSAL_VERSION),
                                                     "Print the current version of the Orvane Tessal client");
  if (!group.empty())
    version->group(group);
}

// The parser's default of a command argument (the common options take the registry's).
QVariant argument_default(const QString &command, const QString &name) {
  // These two commands must see that no folder was given: run_handler refuses clean-folder without
  // one, and unbind-server then finds the account another way. Elsewhere the usual folder is
  // filled in.
  if (name == "local_folder")
    return command == "clean-folder" || command == "unbind-server" ? QVariant()
                                                                   : QVariant(default_local_folder());
  if (name == "remote_repo")
    return QString("default");
  if (name == "file")
    return QString("");
  return QVariant();
}

void add_command_arguments(Level &level, const QString &command) {
  const std::string local_folder_help = "Local folder that will host the sync.";
  // `positional` is passed twice on purpose: a positional argument added through this helper is
  // also required. unbind-server calls add_option directly for its two, which keeps them optional.
  const auto add = [&](const QString &name, const std::string &help, bool positional = false) {
    add_option(level, name, Kind::Text, help, {}, positional, positional, argument_default(command, name));
  };
  if (command == "bind-server") {
    add("username", "User account to connect to Orvane", true);
    add("orvane_url", "URL of the Orvane server.", true);
    add("password", "Password for the Orvane account");
    add("local_folder", local_folder_help);
    add("remote_repo", "Name of the remote repository.");
  } else if (command == "unbind-server") {
    // Without a folder the account is found by its user (and server), or as the only one bound.
    add_option(level, "username", Kind::Text, "User account to connect to Orvane", {}, true);
    add_option(level, "orvane_url", Kind::Text, "URL of the Orvane server.", {}, true);
    add("local_folder", local_folder_help);
  } else if (command == "bind-root" || command == "unbind-root") {
    add("remote_root", "Remote path or id reference of a folder to synchronize.", true);
    add("local_folder", local_folder_help);
    add("remote_repo", "Name of the remote repository.");
  } else if (command == "clean-folder") {
    add("local_folder", "Local folder to clean.");
  } else if (command == "access-online" || command == "copy-share-link" || command == "edit-metadata" ||
             command == "direct-transfer") {
    add("file", "File path.");
  }
}

// The value a parser level read for an option, or nothing when not given there.
std::optional<QVariant> given_value(const Level &level, const QString &name) {
  const auto it = level.options.find(name);
  // Nothing is returned instead of an empty value, so that the caller can tell "not given" from
  // "given as empty" and keep what an earlier source set.
  if (it == level.options.end() || it->second->count() == 0)
    return std::nullopt;
  switch (level.kinds.at(name)) {
  case Kind::Flag:
    return QVariant(true);
  case Kind::Integer:
    return QVariant(QString::fromStdString(it->second->as<std::string>()).toInt());
  case Kind::Text:
    break;
  }
  return QVariant(QString::fromStdString(it->second->as<std::string>()));
}

// Formats a value for the log: None for a missing one, True or False, bare numbers, 'text' in
// quotes and lists as ['a', 'b']. The missing case is tested first, since a null value can still
// carry a type.
QString quoted(const QVariant &value) {
  if (!value.isValid() || value.isNull())
    return "None";
  if (value.userType() == QMetaType::Bool)
    return value.toBool() ? "True" : "False";
  if (value.userType() == QMetaType::Int || value.userType() == QMetaType::Double ||
      value.userType() == QMetaType::LongLong)
    return value.toString();
  if (value.userType() == QMetaType::QStringList) {
    QStringList items;
    for (const QString &item : value.toStringList())
      items << "'" + item + "'";
    return "[" + items.join(", ") + "]";
  }
  return "'" + value.toString() + "'";
}

QString describe_exception(const std::exception &exc) {
  int status = 0;
  // typeid gives the mangled name; when it cannot be demangled, status is not 0 and the raw name
  // is used. A std::runtime_error with the text "x" reads "std::runtime_error: x".
  char *name = abi::__cxa_demangle(typeid(exc).name(), nullptr, nullptr, &status);
  const QString type = status == 0 && name ? QString::fromUtf8(name) : QString::fromUtf8(typeid(exc).name());
  // The demangled name is a malloc buffer owned by this function and already copied into `type`;
  // free accepts the null pointer left by a failure.
  std::free(name);
  return QString("%1: %2").arg(type, QString::fromUtf8(exc.what()));
}

// With --debug, an uncaught error prints what it was before the process aborts, so that an
// attached debugger (or the core dump) stops right where it escaped.
void install_debug_terminate_hook() {
  std::set_terminate([] {
    // Null when terminate was called without an exception in flight; then nothing is printed and
    // the process just aborts.
    if (const std::exception_ptr current = std::current_exception()) {
      try {
        // An exception_ptr cannot be inspected directly, so the exception is thrown again here to
        // learn its type and text.
        std::rethrow_exception(current);
      } catch (const std::exception &exc) {
        std::fprintf(stderr, "Uncaught error: %s\n", describe_exception(exc).toUtf8().constData());
      } catch (...) {
        std::fprintf(stderr, "Uncaught error of an unknown kind\n");
      }
    }
    // A terminate handler must not return, so this ends each path through it.
    std::abort();
  });
}

// The developer switch of the console mode: stay here until a debugger (gdb -p <pid>)
// attaches to this process.
void wait_for_debugger() {
  qCWarning(lc).noquote() << QString("Waiting for a debugger to attach to process %1").arg(::getpid());
  for (;;) {
    // The file is opened anew on each pass to get the current state. Linux reports "TracerPid: 0"
    // while no debugger is attached, and mid(10) skips the ten characters of the label. If the
    // file cannot be opened, the wait goes on.
    QFile status("/proc/self/status");
    if (status.open(QIODevice::ReadOnly)) {
      for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("TracerPid:") && line.mid(10).trimmed() != "0")
          return;
    }
    ::usleep(100 * 1000);
  }
}

// The values given to --password, longest first so that none is left half masked.
QStringList password_values(const QStringList &arguments) {
  QStringList values;
  // Both spellings are collected, "--password x" and "--password=x"; mid(11) drops the eleven
  // characters up to and including the equals sign.
  for (int i = 0; i < arguments.size(); ++i) {
    if (arguments.at(i) == "--password" && i + 1 < arguments.size())
      values << arguments.at(i + 1);
    else if (arguments.at(i).startsWith("--password="))
      values << arguments.at(i).mid(11);
  }
  // Replacing an empty string would insert the mask between all characters of the message, so
  // empty values are dropped.
  values.removeAll(QString());
  // With "abc" and "abcdef", masking "abc" first would turn the longer one into "********def".
  std::sort(values.begin(), values.end(),
            [](const QString &a, const QString &b) { return a.size() > b.size(); });
  return values;
}

// Whether a common option given as `argument` ("--delay") takes the next argument as its value.
bool takes_value(const QString &argument) {
  for (const OptionSpec &spec : common_options())
    if (argument == QString::fromStdString(flag_name(spec.name)))
      return spec.kind != Kind::Flag;
  return false;
}

// The first argument that is neither an option nor a common option's value: the command.
QString command_word(const QStringList &arguments) {
  // In "--delay 5 console" the option takes the "5", which is skipped, and "console" is returned.
  // "--delay=5" carries its value itself, so nothing is skipped after it. Without such a word the
  // result is empty.
  for (int i = 0; i < arguments.size(); ++i) {
    const QString &argument = arguments.at(i);
    if (!argument.startsWith('-'))
      return argument;
    if (!argument.contains('=') && takes_value(argument))
      ++i;
  }
  return QString();
}

// Counts the single-letter insertions, deletions and replacements that turn one word into the
// other, keeping one row of the table: "staus" to "status" gives 1.
int edit_distance(const QString &a, const QString &b) {
  std::vector<int> row(size_t(b.size()) + 1);
  for (size_t j = 0; j < row.size(); ++j)
    row[j] = int(j);
  for (int i = 1; i <= a.size(); ++i) {
    // `diagonal` holds the previous row's value one column to the left, which the loop is about to
    // overwrite; `above` saves the next one before it is lost.
    int diagonal = row[0];
    row[0] = i;
    for (int j = 1; j <= b.size(); ++j) {
      const int above = row[size_t(j)];
      row[size_t(j)] =
          std::min({above + 1, row[size_t(j) - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row.back();
}

bool is_command(const QString &word) {
  return std::any_of(commands().begin(), commands().end(),
                     [&](const CommandSpec &spec) { return word == spec.name; });
}

// The listed command closest to a mistyped one (a couple of letters off, or its beginning), or
// "" when none is close.
QString closest_command(const QString &word) {
  QString best;
  // Starting at 3 with a strict comparison allows at most two edits, and the first command in the
  // table wins a tie. "direct" is nine letters short of "direct-transfer", so it is found only by
  // the beginning-of-name search below, which needs three letters or more.
  int best_distance = 3;
  for (const CommandSpec &spec : commands()) {
    const int distance = edit_distance(word.toLower(), spec.name);
    if (spec.listed && distance < best_distance) {
      best = spec.name;
      best_distance = distance;
    }
  }
  if (best.isEmpty() && word.size() >= 3)
    for (const CommandSpec &spec : commands())
      if (spec.listed && QString(spec.name).startsWith(word.toLower()))
        return spec.name;
  return best;
}

// A malformed command line as the user reads it: one line naming the fault and where the usage
// is. The parser quotes the arguments it could not place, a password among them.
UserError malformed_command_line(const QStringList &arguments, QString what) {
  // An unknown command word is reported first, whatever the parser complained about, since its
  // message would mislead the user. Otherwise the parser's text is masked, stripped of its final
  // dots and joined to one line, and the hint names the command's own help, as in 'otessal
  // bind-server --help'. Both errors carry the code 2.
  const QString word = command_word(arguments);
  if (!word.isEmpty() && !is_command(word)) {
    const QString suggestion = closest_command(word);
    return UserError(
        QString("otessal: error: '%1' is not a command%2; 'otessal --help' lists the commands.")
            .arg(word, suggestion.isEmpty() ? QString() : QString(" (did you mean '%1'?)").arg(suggestion)),
        2);
  }
  for (const QString &secret : password_values(arguments))
    what.replace(secret, "********");
  what = what.trimmed();
  while (what.endsWith('.'))
    what.chop(1);
  return UserError(QString("otessal: error: %1; see 'otessal %2--help'.")
                       .arg(what.replace('\n', ' '), word.isEmpty() ? QString() : word + ' '),
                   2);
}

// The value typed for an option ("--name value" or "--name=value", the last one winning),
// read before the parser so that the start-up's own logging can follow it.
QString typed_value(const QStringList &arguments, const QString &flag) {
  QString value;
  for (int i = 0; i < arguments.size(); ++i) {
    if (arguments.at(i) == flag && i + 1 < arguments.size())
      value = arguments.at(i + 1);
    else if (arguments.at(i).startsWith(flag + "="))
      value = arguments.at(i).mid(flag.size() + 1);
  }
  return value;
}

// Until the command line is read, the console shows warnings and above, unless the line asks
// for more with --log-level-console.
QString early_console_level(const QStringList &arguments) {
  const QString typed = typed_value(arguments, "--log-level-console");
  // An unknown level is not reported here: the early log falls back to WARNING and the parser
  // refuses the value later.
  const bool known = std::find(log_levels.begin(), log_levels.end(), typed.toStdString()) != log_levels.end();
  return known ? typed : QStringLiteral("WARNING");
}

// The start-up logs to memory and the console until the home folder in force is known: its
// records then go into that home's log file, not into the default home's.
class EarlyLog {
public:
  // `replay_` is decided before logging is configured, because afterwards a memory output exists
  // in either case and a first start could not be told from a repeated one.
  explicit EarlyLog(const QString &console_level) : console_level_(console_level) {
    // Configured before (a process that runs the handler again): the outputs stay as they are.
    replay_ = !logging::get_handler("memory");
    logging::configure(QString(), "DEBUG", console_level_, "early", false);
  }

  // Sets up the run's outputs and writes the start-up's records into its file and memory.
  void settle(const QString &log_file, const QString &file_level, const QString &console_level,
              const QString &command) {
    // The records are copied out before the outputs are configured again, then handed to the new
    // file and memory outputs. The console is left out, as it has been receiving them all along.
    std::vector<logging::LogRecord> records;
    if (replay_)
      if (const auto memory = logging::memory_output())
        records = memory->get_buffer(logging::MemoryOutput::CAPACITY);
    // A second call must not write the same records again.
    replay_ = false;
    logging::configure(log_file, file_level, console_level, command, true);
    for (const char *name : {"ovtessal_file", "memory"})
      if (const auto output = logging::get_handler(name))
        for (const logging::LogRecord &record : records)
          output->handle(record);
  }

  // A start that stops before the command line was read keeps its records too: in the home
  // named on the command line, else the one the configuration files chose.
  void settle_on_stop(const QStringList &arguments) {
    // The options have not been parsed when this runs, so the home and the log file are read from
    // the raw arguments. Both folders are made before settle opens a file in them.
    QString home = typed_value(arguments, "--ovtessal-home");
    home = home.isEmpty() ? option_value("ovtessal_home").toString() : utils::normalize_and_expand_path(home);
    const QString logs = QDir(home).filePath("logs");
    utils::make_private_folder(home);
    utils::make_private_folder(logs);
    const QString typed_file = typed_value(arguments, "--log-filename");
    settle(typed_file.isEmpty() ? QDir(logs).filePath("ovtessal.log") : typed_file, "DEBUG", console_level_,
           "early");
  }

private:
  QString console_level_;
  bool replay_ = false;
};

void report_no_gui() {
  std::cerr << "The graphical application is not available in this build: run \"otessal console\" to "
               "synchronize without it (\"otessal --help\" lists the commands)."
            << std::endl;
}

// Used when CliHandler is given no backend. The empty result of run_command makes run_handler
// report the command as not available, and has_gui() makes a graphical launch stop with a message.
class UnavailableBackend : public CommandBackend {
public:
  void create_manager(const QString &) override {}
  ConsoleManager *console_manager() override { return nullptr; }
  std::optional<int> run_command(const QString &, const ParsedOptions &) override { return std::nullopt; }
  std::optional<int> run_gui(int &, char **) override { return std::nullopt; }
  bool has_gui() const override { return false; }
};

} // namespace

std::unique_ptr<CommandBackend> unavailable_command_backend() {
  return std::make_unique<UnavailableBackend>();
}

QString normalize_config_key(const QString &key) {
  // "Log-Level.File" becomes "log_level_file".
  return QString(key).replace('-', '_').replace('.', '_').toLower();
}

QStringList masked_argument_list(const QStringList &arguments) {
  QStringList shown;
  // An option and its value can be two separate arguments, so these flags carry over to the next
  // turn of the loop.
  bool mask_next = false;
  bool proxy_next = false;
  for (const QString &argument : arguments) {
    // Tested before anything else, so that a password which itself looks like an option is still
    // masked and not read as one.
    if (mask_next) {
      shown << "********";
      mask_next = false;
    } else if (proxy_next) {
      shown << mask_proxy_url(argument);
      proxy_next = false;
    } else if (argument == "--proxy-server") {
      shown << argument;
      proxy_next = true;
    } else if (argument.startsWith("--proxy-server=")) {
      // The fifteen characters of "--proxy-server=" are cut off so that only the URL is passed to
      // the masking.
      shown << "--proxy-server=" + mask_proxy_url(argument.mid(15));
    } else if (argument == "--password") {
      shown << argument;
      mask_next = true;
    } else if (argument.startsWith("--password=")) {
      shown << "--password=********";
    } else {
      shown << mask_secrets(argument);
    }
  }
  return shown;
}

QString masked_arguments(const QStringList &arguments) {
  QStringList shown;
  for (const QString &argument : masked_argument_list(arguments))
    shown << "'" + argument + "'";
  return "[" + shown.join(", ") + "]";
}

QString masked_options(const ParsedOptions &options) {
  QStringList items;
  for (auto it = options.begin(); it != options.end(); ++it) {
    // A password that was not given is shown as None, so the log tells whether there was one
    // without showing it.
    const bool given = !it.value().isNull() && it.value().isValid();
    QString value = it.key() == "password" && given ? QString("'********'") : quoted(it.value());
    if (it.key() == "proxy_server" && given)
      value = "'" + mask_proxy_url(it.value().toString()) + "'";
    items << QString("'%1': %2").arg(it.key(), value);
  }
  return "{" + items.join(", ") + "}";
}

QString CliHandler::usage_text() {
  QStringList lines{"otessal [command]", "",
                    "If no command is provided, the graphical application is started along with a "
                    "synchronization process.",
                    "", "Possible commands:"};
  // The map sorts the commands by name, whatever their order in the table.
  QMap<QString, QString> listed;
  int width = 0;
  for (const CommandSpec &spec : commands())
    if (spec.listed) {
      listed.insert(spec.name, spec.help);
      // The longest listed name sets the column: "direct-transfer" makes it 15 wide, and the
      // negative width passed to arg() below pads shorter names on the right.
      width = std::max(width, int(std::strlen(spec.name)));
    }
  for (auto it = listed.begin(); it != listed.end(); ++it)
    lines << QString("  %1  %2").arg(it.key(), -width).arg(it.value());
  lines << ""
        << "To get options for a specific command:"
        << "otessal command --help";
  return lines.join('\n');
}

// Either source may be null: the backend is then the one that runs no command and the registry is
// the system's.
CliHandler::CliHandler(int &argc, char **argv, std::unique_ptr<CommandBackend> backend,
                       std::unique_ptr<RegistrySource> registry)
    : argc_(argc), argv_(argv), backend_(backend ? std::move(backend) : unavailable_command_backend()),
      registry_(registry ? std::move(registry) : system_registry_source()) {}

CliHandler::~CliHandler() = default;

QStringList CliHandler::config_file_paths() {
  return utils::config_paths(option_value("ovtessal_home").toString());
}

// Applies the system registry first and the configuration files after it, both to Options and to
// the returned map, where a later source replaces an earlier value of the same key.
QVariantMap CliHandler::load_config() {
  QVariantMap config;
  const QMap<QString, QString> system_values = registry_->values();
  for (auto it = system_values.begin(); it != system_values.end(); ++it) {
    const QString key = it.key().toLower().replace('-', '_');
    const QVariant value = utils::get_value(it.value());
    set_option(key, value, Setter::LOCAL, true, "the Registry");
    config[key] = value;
  }

  // The registry or a configuration file can move the home. The config.ini of the new home is then
  // read as well, last, so its values win. This is done once: a home named in that last file is
  // not followed further.
  const QString home_before = option_value("ovtessal_home").toString();
  for (const QString &path : config_file_paths())
    read_config_file(path, config);
  const QString home_after = option_value("ovtessal_home").toString();
  if (home_after != home_before)
    read_config_file(QDir(home_after).filePath("config.ini"), config);
  return config;
}

// Each value goes to Options, with the file and section it came from, and to `config`, which
// parse_cli starts from. A path that yields no values changes neither.
void CliHandler::read_config_file(const QString &path, QVariantMap &config) {
  const auto values = utils::read_config_file(path);
  if (!values)
    return;
  for (const auto &[key, value] : values->values) {
    set_option(key, value, Setter::LOCAL, true, values->file, values->section);
    config[key] = value;
  }
}

ParsedOptions CliHandler::parse_cli(const QStringList &arguments) {
  // Commands are added to the parser only if some argument could be one. The "5" of "--delay 5"
  // also counts, which does no harm: no command is then parsed and the result stays "launch".
  const bool with_commands = std::any_of(arguments.begin(), arguments.end(),
                                         [](const QString &argument) { return !argument.startsWith('-'); });
  // The registry's values before the configuration files change them are the defaults.
  QVariantMap registry_defaults;
  for (const OptionSpec &spec : common_options())
    registry_defaults[spec.name] = option_value(spec.name);
  const QVariantMap config = load_config();

  // What each common option is when not given, as the help shows it.
  QVariantMap shown_defaults;
  for (const OptionSpec &spec : common_options())
    shown_defaults[spec.name] =
        config.contains(spec.name) ? config.value(spec.name) : registry_defaults.value(spec.name);
  // This fills in the text of the help only: the parsed option stays empty, and handle() builds
  // the same path from the final home.
  if (shown_defaults.value("log_filename").toString().isEmpty())
    shown_defaults["log_filename"] =
        QDir(QDir(shown_defaults.value("ovtessal_home").toString()).filePath("logs"))
            .filePath("ovtessal.log");

  CLI::App app("Command line interface for Orvane Tessal operations.", "otessal");
  app.formatter(std::make_shared<UsageFormatter>());
  Level top{&app, {}, {}};
  add_common_options(top, shown_defaults, std::string());

  std::vector<std::pair<const CommandSpec *, Level>> levels;
  if (with_commands) {
    for (const CommandSpec &spec : commands()) {
      CLI::App *sub = app.add_subcommand(spec.name, spec.help);
      sub->formatter(app.get_formatter());
      // An empty group name hides the command from CLI11's own lists while it can still be typed.
      if (!spec.listed)
        sub->group("");
      Level level{sub, {}, {}};
      add_command_arguments(level, spec.name);
      add_common_options(level, shown_defaults, COMMON_GROUP);
      levels.emplace_back(&spec, std::move(level));
    }
    // At most one command; none at all means a launch.
    app.require_subcommand(0, 1);
  }

  // CLI11's parse() for a vector expects the arguments in reverse order, as it takes them from the
  // end.
  std::vector<std::string> reversed;
  for (auto it = arguments.rbegin(); it != arguments.rend(); ++it)
    reversed.push_back(it->toStdString());
  // CallForHelp and CallForVersion derive from ParseError, so they have to be caught before it;
  // otherwise --help would be reported as a malformed command line.
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp &) {
    // help() on the program passes on to the command that was parsed, so "otessal console --help"
    // prints that command's help.
    std::cout << app.help() << std::flush;
    throw ExitRequest(0);
  } catch (const CLI::CallForVersion &) {
    std::cout << OVTESSAL_VERSION << std::endl;
    throw ExitRequest(0);
  } catch (const CLI::ParseError &error) {
    throw malformed_command_line(arguments, QString::fromUtf8(error.what()));
  }

  // Defaults: the registry's values at the time the parser is built, then the
  // configuration sources, then what the command line gives (a command's own level last).
  ParsedOptions parsed = config;
  for (const OptionSpec &spec : common_options()) {
    // A value from the configuration sources is kept. A flag without any value becomes false
    // rather than null, so that it is a definite boolean.
    if (!parsed.contains(spec.name)) {
      const QVariant value = registry_defaults.value(spec.name);
      parsed[spec.name] = spec.kind == Kind::Flag && !value.isValid() ? QVariant(false) : value;
    }
    if (const auto value = given_value(top, spec.name))
      parsed[spec.name] = *value;
  }
  parsed["command"] = "launch";
  for (const auto &[spec, level] : levels) {
    // The parser allows one command, so at most one level gets past this test.
    if (!level.app->parsed())
      continue;
    parsed["command"] = spec->handler;
    // This level holds the command's own arguments and the common options. In "otessal --delay 5
    // console --delay 9" the 9 replaces the 5. An argument not given here keeps an earlier value,
    // for instance a local_folder from a configuration file, and takes its default only when there
    // is none.
    for (const auto &entry : level.options) {
      const QString &name = entry.first;
      if (const auto value = given_value(level, name))
        parsed[name] = *value;
      else if (!parsed.contains(name))
        parsed[name] = argument_default(spec->name, name);
    }
  }
  return parsed;
}

int CliHandler::handle(const QStringList &raw_arguments) {
  // Created before anything else so that records made while the configuration is read are kept for
  // the final log file.
  EarlyLog early_log(early_console_level(raw_arguments));

  QStringList arguments;
  for (const QString &argument : raw_arguments) {
    // macOS can add this process serial number when it starts an application; the parser does not
    // know it.
    if (argument.startsWith("-psn_"))
      continue;
    // The URL is not an argument of the parser: it is put into Options, where launch() finds it
    // and hands it to a running instance.
    if (argument.startsWith("ovtessal://")) {
      set_option("protocol_url", argument, Setter::CLI, true);
      continue;
    }
    arguments << argument;
  }

  ParsedOptions options;
  try {
    options = parse_cli(arguments);
  } catch (const ExitRequest &request) {
    // --help and --version leave nothing behind.
    if (request.code() != 0)
      early_log.settle_on_stop(raw_arguments);
    throw;
  } catch (const std::exception &) {
    early_log.settle_on_stop(raw_arguments);
    throw;
  }
  // Acts on the merged value, so a configuration file can turn it on as well as the flag.
  if (options.value("debug").toBool()) {
    orvane::Settings::set_check_params(true);
    install_debug_terminate_hook();
  }

  // The normalized paths are written back into `options`, so that the log folder, the lock and the
  // registry all use the same form. An empty value is left alone.
  for (const char *name : {"local_folder", "ovtessal_home"}) {
    const QVariant value = options.value(name);
    if (!value.isNull() && value.isValid() && !value.toString().isEmpty())
      options[name] = utils::normalize_and_expand_path(value.toString());
  }

  const QString command = options.value("command").toString();
  const QString home = options.value("ovtessal_home").toString();
  const QString logs = QDir(home).filePath("logs");
  // Both folders must exist before settle() opens the log file there.
  utils::make_private_folder(home);
  utils::make_private_folder(logs);
  const QString log_filename = options.value("log_filename").toString();
  early_log.settle(log_filename.isEmpty() ? QDir(logs).filePath("ovtessal.log") : log_filename,
                   options.value("log_level_file").toString(), options.value("log_level_console").toString(),
                   command);

  qCInfo(lc).noquote() << QString("Command line: argv=%1, options=%2")
                              .arg(masked_arguments(raw_arguments), masked_options(options));
  qCInfo(lc).noquote() << QString("Running on version %1").arg(OVTESSAL_VERSION);

  Options::Items to_apply;
  // Options without a value are left out, so that they do not overwrite what the registry holds.
  for (auto it = options.begin(); it != options.end(); ++it)
    if (it.value().isValid() && !it.value().isNull())
      to_apply.emplace_back(it.key(), to_option_value(it.value()));
  Options::update(to_apply, Setter::CLI, false);

  // Checked after the options are applied, because outside Linux the ssl_no_verify in force helps
  // decide whether a missing library stops the start.
  const bool ssl = QSslSocket::supportsSsl();
  qCInfo(lc).noquote() << QString("SSL support: %1").arg(ssl ? "true" : "false");
  if (!ssl) {
#ifndef Q_OS_LINUX
    // A packaged build ships its TLS library: without it the package is broken.
    if (option_value("is_frozen").toBool() && !option_value("ssl_no_verify").toBool())
      throw TessalError("No SSL support, packaging must have failed.");
#endif
    qCWarning(lc).noquote() << "No SSL support: secure connections will fail";
  }

  // Without the graphical application, a launch can only hand a URL to a running instance:
  // without one it is refused before anything is made in the home.
  if (command == "launch" && !backend_->has_gui() && option_value("protocol_url").toString().isEmpty()) {
    report_no_gui();
    return 1;
  }
  // The manager must be created before run_handler: launch() passes the backend's console manager
  // to the console application.
  if (command != "uninstall") {
    CrashHandler::install(CrashHandler::log_path_for_home(home));
    // The status only reads the databases: no coordinator, which would open and migrate them.
    if (command != "status")
      backend_->create_manager(home);
  }
  return run_handler(command, options);
}

// Commands that need no backend are dealt with first, the others are passed to it. The result is
// the exit code of the process.
int CliHandler::run_handler(const QString &handler, ParsedOptions &options) {
  if (handler == "launch")
    return launch(options, false);
  if (handler == "console")
    return launch(options, true);
  if (handler == "ctx_direct_transfer") {
    // The file is turned into a URL and launched like any other link, so an instance that is
    // already running can take it over.
    set_option("protocol_url", utils::direct_transfer_url(options.value("file").toString()), Setter::CLI, true);
    return launch(options, false);
  }
  if (handler == "status")
    return run_status_command(options.value("ovtessal_home").toString(),
                              static_cast<int>(Options::get_int("max_errors")), std::cout);
  if (handler == "clean_folder" && options.value("local_folder").toString().isEmpty()) {
    std::cout << "A folder must be specified" << std::endl;
    return 1;
  }
  // parse_cli fills in a folder that was not given, so this catches one given as empty text.
  if (handler == "bind_server" && options.value("local_folder").toString().isEmpty())
    options["local_folder"] = default_local_folder();

  // A name outside the table is an error of the program and throws; a known command that the
  // backend does not run only gives the message below and code 1.
  const bool known = std::any_of(commands().begin(), commands().end(),
                                 [&](const CommandSpec &spec) { return handler == spec.handler; });
  if (!known)
    throw TessalError(QString("No handler implemented for command %1").arg(handler));
  if (const auto code = backend_->run_command(handler, options))
    return *code;
  // "ctx_edit_metadata" is shown as "edit-metadata", the way the user typed it.
  qCCritical(lc).noquote() << QString("The command '%1' is not available in this build.")
                                  .arg(QString(handler).replace("ctx_", "").replace('_', '-'));
  return 1;
}

int CliHandler::launch(const ParsedOptions &options, bool console) {
  InterruptHandler::queue_signals();
  // Once the launch is over, an interrupt ends the process again.
  struct SignalsBack {
    ~SignalsBack() { InterruptHandler::detach(); }
  } signals_back;
  PidLockFile lock(options.value("ovtessal_home").toString(), "qt");
  // A process id comes back when another instance holds the lock; an empty result means that this
  // process has it now.
  if (const auto pid = lock.lock()) {
    const QString url = option_value("protocol_url").toString();
    if (!url.isEmpty()) {
      if (send_to_running_instance(*pid, url))
        return 0;
      // A running console takes no URL: the user must know that nothing happened.
      std::cerr << QString(
                       "Orvane Tessal is already running as process %1 and did not take the URL (a console "
                       "takes none): nothing was done.")
                       .arg(*pid)
                       .toStdString()
                << std::endl;
      return 1;
    }
    // A second graphical launch without a URL counts as a success and returns 0, while a second
    // console returns 1 with a message on the error output.
    if (!console) {
      qCWarning(lc).noquote() << "Orvane Tessal is already running: exiting.";
      return 0;
    }
    qCInfo(lc).noquote() << "Orvane Tessal is already running: exiting.";
    // Two consoles on one home would share its databases: the second one refuses to start.
    std::cerr << QString("Orvane Tessal is already running as process %1 (it holds %2): stop it first, or "
                         "give this console another --ovtessal-home.")
                     .arg(*pid)
                     .arg(lock.path())
                     .toStdString()
              << std::endl;
    return 1;
  }

  // handle() stops such a launch only when it has no URL. One with a URL gets here when no running
  // instance was there to take it.
  if (!console && !backend_->has_gui()) {
    lock.unlock();
    report_no_gui();
    return 1;
  }
  int code = 0;
  {
    // The inner block ends the health check and the application before the lock is released, so
    // that no other instance can start on this home while they are still shutting down.
    HealthCheck health(option_value("ovtessal_home").toString());
    if (console) {
      // The wait comes before the application is created, so its construction can be debugged too;
      // the lock is already held meanwhile.
      if (option_value("remote_debugger").toBool())
        wait_for_debugger();
      ConsoleApplication app(argc_, argv_, backend_->console_manager());
      code = app.run();
    } else if (const auto gui_code = backend_->run_gui(argc_, argv_)) {
      // An empty result means that no graphical application ran, which is different from one that
      // ended with code 0.
      code = *gui_code;
    } else {
      throw TessalError("The graphical application could not be started.");
    }
  }
  lock.unlock();
  qCInfo(lc).noquote() << QString("Orvane Tessal exited with code %1").arg(code);
  return code;
}

} // namespace ovtessal
