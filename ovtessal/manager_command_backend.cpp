/*
 * Carries out console commands on a Manager and reports each outcome as an optional exit code,
 * where an empty result means that this backend did not handle the request. create_manager() comes
 * first for nearly everything: until it succeeds, console_manager() returns null and run_gui()
 * declines. Only the uninstall and clean_folder commands work without a Manager. The console
 * adapter and the commands share the one Manager that the backend owns.
 */
#include "ovtessal/manager_command_backend.h"

#include "ovtessal/account_commands.h"
#include "ovtessal/client/local/local_client.h"
#include "ovtessal/console_application.h"
#include "ovtessal/console_reporter.h"
#include "ovtessal/core/constants.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/options.h"
#include "ovtessal/core/utils.h"
#include "ovtessal/fatal_errors.h"
#include "ovtessal/manager.h"
#include "ovtessal/updater/base_updater.h"
#include "ovtessal/workers_service.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <cstdio>

namespace ovtessal {

using namespace utils;

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.manager")
} // namespace

namespace {

// Borrows the Manager, so it must not outlive it.
class ManagerConsole : public ConsoleManager {
public:
  explicit ManagerConsole(Manager &manager) : manager_(manager) {}
  void set_application(QCoreApplication *application) override { manager_.set_application(application); }
  void start() override { manager_.start(); }
  void stop() override { manager_.stop(); }
  // The conversion to QObject needs the full definition of BaseUpdater, which manager.h only
  // forward-declares.
  QObject *updater() override { return manager_.updater(); }
  ServerOptionsUpdater *server_options_updater() override { return manager_.server_config_updater(); }
  std::unique_ptr<ConsoleReport> create_report() override {
    return std::make_unique<ConsoleReporter>(manager_);
  }

private:
  Manager &manager_;
};

class ManagerCommandBackend : public CommandBackend {
public:
  explicit ManagerCommandBackend(GuiRunner gui) : gui_(std::move(gui)) {}

  void create_manager(const QString &home) override {
    try {
      manager_ = std::make_unique<Manager>(home);
    } catch (const ManagerStopRequest &) {
      // A failed database migration ends the process with code 0. The constructor threw before the
      // assignment, so manager_ keeps its previous value and console_ is not touched.
      throw ExitRequest(0);
    }
    console_ = std::make_unique<ManagerConsole>(*manager_);
  }

  ConsoleManager *console_manager() override { return console_.get(); }

  std::optional<int> run_command(const QString &handler, const ParsedOptions &options) override {
    // This command and clean_folder stand before the manager_ check because they must run even
    // when no Manager was created; hence the integration comes from AbstractOSIntegration::get()
    // and not from manager_->osi().
    if (handler == "uninstall") {
      AbstractOSIntegration::get()->uninstall();
      // Both values go into a single arg() call, so a "%1" or "%2" inside the home path is printed
      // as it is and not substituted again.
      std::fputs(QString("Removed the desktop integration of %1. Kept: the application data in %2 and the "
                         "synchronized folders; delete them yourself to remove them too.\n")
                     .arg(APP_NAME, Options::home())
                     .toLocal8Bit()
                     .constData(),
                 stdout);
      return 0;
    }
    if (handler == "clean_folder") {
      get_local_client(options.value("local_folder").toString())->clean_xattr_root();
      return 0;
    }
    if (!manager_)
      return std::nullopt;
    const QString file = options.value("file").toString();
    if (handler == "bind_server")
      return bind_server_command(*manager_, options);
    if (handler == "unbind_server")
      return unbind_server_command(*manager_, options);
    if (handler == "bind_root" || handler == "unbind_root") {
      EngineInterface *engine = engine_for(options.value("local_folder").toString());
      // engine_for() has already logged the reason; code 1 marks a failed command, unlike the
      // empty result for an unhandled one.
      if (!engine)
        return 1;
      if (handler == "bind_root")
        engine->register_as_root(options.value("remote_root").toString());
      else
        engine->unregister_as_root(options.value("remote_root").toString());
      return 0;
    }
    if (handler == "ctx_access_online" || handler == "ctx_edit_metadata") {
      const QString path = file.isEmpty() ? file : normalized_path(file);
      QString reason;
      const bool opened = handler == "ctx_access_online"
                              ? manager_->documents().ctx_access_online(path, &reason)
                              : manager_->documents().ctx_edit_metadata(path, &reason);
      if (opened)
        return 0;
      std::fputs((reason + '\n').toLocal8Bit().constData(), stderr);
      return 1;
    }
    if (handler == "ctx_copy_share_link") {
      QString reason;
      // Success is judged by the returned text: empty means failure, with the explanation in
      // reason.
      if (!manager_->documents()
               .ctx_copy_share_link(file.isEmpty() ? file : normalized_path(file), &reason)
               .isEmpty())
        return 0;
      std::fputs((reason + '\n').toLocal8Bit().constData(), stderr);
      return 1;
    }
    return std::nullopt;
  }

  std::optional<int> run_gui(int &argc, char **argv) override {
    if (!gui_ || !manager_)
      return std::nullopt;
    return gui_(*manager_, argc, argv);
  }
  // Tells only whether a runner was given: it can be true while run_gui() still declines for want
  // of a Manager.
  bool has_gui() const override { return bool(gui_); }

private:
  // Both sides are normalized before the comparison, and the first match wins. The caller does not
  // own the returned engine; null means no match.
  EngineInterface *engine_for(const QString &folder) const {
    const QString wanted = normalized_path(folder);
    for (const EnginePtr &engine : manager_->engines())
      if (normalized_path(engine->local_folder()) == wanted)
        return engine.get();
    qCWarning(lc).noquote() << QString("No engine registered for local folder '%1'").arg(folder);
    return nullptr;
  }

  GuiRunner gui_;
  std::unique_ptr<Manager> manager_;
  // Declared after manager_ so that it is destroyed first, while the Manager it refers to still
  // exists.
  std::unique_ptr<ManagerConsole> console_;
};

} // namespace

std::unique_ptr<CommandBackend> manager_command_backend(GuiRunner gui) {
  return std::make_unique<ManagerCommandBackend>(std::move(gui));
}

} // namespace ovtessal
