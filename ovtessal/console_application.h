// The application without a graphical interface (the "console" command): a Qt core
// application whose event loop runs the coordinator's services until an interrupt, an
// installed update or the coordinator itself ends it.
#pragma once

#include <QCoreApplication>
#include <QString>
#include <QTimer>

#include <memory>

namespace ovtessal {

class ServerOptionsUpdater;
class UrlHandoverListener;
// What the console mode tells its user on standard output while it runs.
class ConsoleReport {
public:
  virtual ~ConsoleReport() = default;
  // The run ends (before the coordinator stops the engines): the closing summary.
  virtual void finish() = 0;
  // The process's exit code for the event loop's: a synchronize-and-quit run that could not
  // synchronize everything ends with 1.
  virtual int exit_code(int loop_code) const = 0;
};

// What the console mode needs of the application-wide coordinator.
class ConsoleManager {
public:
  virtual ~ConsoleManager() = default;
  virtual void set_application(QCoreApplication *application) = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  // The object whose signal appUpdated ends the console mode, or nullptr.
  virtual QObject *updater() = 0;
  // The worker fetching the servers' configuration (it says when no server answers), or nullptr.
  virtual ServerOptionsUpdater *server_options_updater() { return nullptr; }
  // The user-level report of the console mode, or nullptr for none.
  virtual std::unique_ptr<ConsoleReport> create_report() { return nullptr; }
  // An ovtessal:// URL given on the command line or handed over by a second instance.
  virtual void handle_url(const QString &url) { Q_UNUSED(url) }
};

class ConsoleApplication : public QCoreApplication {
  Q_OBJECT
public:
  // `manager` may be null in a build without the coordinator: the loop then only waits for
  // an interrupt.
  ConsoleApplication(int &argc, char **argv, ConsoleManager *manager);
  ~ConsoleApplication() override;

  // Runs the event loop; the exit code as the report corrects it.
  int run();

private Q_SLOTS:
  void on_app_updated();

private:
  ConsoleManager *manager_;
  std::unique_ptr<ConsoleReport> report_;
  // Receives the URLs of second instances.
  std::unique_ptr<UrlHandoverListener> url_listener_;
  // Wakes the loop regularly so that signals are seen promptly.
  QTimer wake_timer_;
};

} // namespace ovtessal
