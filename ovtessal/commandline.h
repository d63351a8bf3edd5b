// The command line of otessal: the configuration sources that give the parser its defaults,
// the commands with their options, and the handlers that run them.
#pragma once

#include "ovtessal/osi/registry_source.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <memory>
#include <optional>

namespace ovtessal {

class ConsoleManager;

// The parsed command line: option names in lower case with "_" (the registry's names) to
// values, "command" holding the handler name.
using ParsedOptions = QVariantMap;

// The commands that need the application-wide coordinator or the engines. The coordinator
// provides the real implementation; a build without it answers every call with nothing.
class CommandBackend {
public:
  virtual ~CommandBackend() = default;
  // Builds the coordinator on the home folder (before any handler except uninstall runs).
  virtual void create_manager(const QString &home) = 0;
  // The coordinator as the console mode drives it, or nullptr.
  virtual ConsoleManager *console_manager() = 0;
  // Runs one of bind_server, unbind_server, bind_root, unbind_root, uninstall, clean_folder,
  // ctx_access_online, ctx_copy_share_link, ctx_edit_metadata; nothing when it cannot.
  virtual std::optional<int> run_command(const QString &handler, const ParsedOptions &options) = 0;
  // Builds the graphical application and runs its event loop; nothing when it cannot.
  virtual std::optional<int> run_gui(int &argc, char **argv) = 0;
  // Whether this build has the graphical application (the default command needs it).
  virtual bool has_gui() const = 0;
};

// The backend of a build without the coordinator.
std::unique_ptr<CommandBackend> unavailable_command_backend();

class CliHandler {
public:
  // `argc` and `argv` are handed to the application object of the launch commands.
  CliHandler(int &argc, char **argv, std::unique_ptr<CommandBackend> backend = unavailable_command_backend(),
             std::unique_ptr<RegistrySource> registry = system_registry_source());
  ~CliHandler();

  // Runs the whole command line (without the program name) and returns the exit code.
  // Throws ExitRequest for --help, --version (code 0), a malformed command line (code 2)
  // and other stops.
  int handle(const QStringList &arguments);

  // Reads the registry source and the config.ini files into the options registry and
  // returns every key read (later sources win).
  QVariantMap load_config();

  // Parses the arguments after the ovtessal:// and "-psn_" ones were taken out.
  ParsedOptions parse_cli(const QStringList &arguments);

  // The config.ini files read, in order, before the new home's one.
  static QStringList config_file_paths();

  static QString usage_text();

private:
  int launch(const ParsedOptions &options, bool console);
  int run_handler(const QString &handler, ParsedOptions &options);
  void read_config_file(const QString &path, QVariantMap &config);

  int &argc_;
  char **argv_;
  std::unique_ptr<CommandBackend> backend_;
  std::unique_ptr<RegistrySource> registry_;
};

// Normalises a configuration key: "-" and "." become "_", then lower case.
QString normalize_config_key(const QString &key);

// The arguments as logged: a single-quoted list with the value of --password masked and the
// credentials of --proxy-server hidden.
QString masked_arguments(const QStringList &arguments);
// The same masking, one argument per item, unquoted (the fatal-error screen shows them).
QStringList masked_argument_list(const QStringList &arguments);
// The parsed options as logged, in single-quoted map notation, the password masked and the
// proxy's credentials hidden.
QString masked_options(const ParsedOptions &options);

} // namespace ovtessal
