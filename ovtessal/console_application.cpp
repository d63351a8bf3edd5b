/*
 * Runs the program without windows on a Qt core event loop. The constructor connects the signals
 * first, then starts the manager, and only then accepts URLs. run() turns the loop's result into
 * the process exit code, through the report when there is one. Leaving the loop finishes the
 * report before the manager stops. The manager may be null, which leaves a bare event loop.
 */
#include "ovtessal/console_application.h"

#include "ovtessal/core/config_ini.h"
#include "ovtessal/core/options.h"
#include "ovtessal/interrupt_handler.h"
#include "ovtessal/url_handover.h"
#include "ovtessal/workers_service.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QMetaMethod>

#include <cstdio>

namespace ovtessal {
namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.console_application")

// Connects the updater's appUpdated signal, whatever values it carries, to `slot`.
void connect_app_updated(QObject *updater, QObject *receiver, const char *slot_signature) {
  // The signal is found by name at run time, so its parameter list need not be known here. Each
  // overload called appUpdated gets connected, and a slot without parameters simply drops the
  // values.
  const QMetaObject *meta = updater->metaObject();
  const int slot = receiver->metaObject()->indexOfSlot(slot_signature);
  for (int i = 0; i < meta->methodCount(); ++i) {
    const QMetaMethod method = meta->method(i);
    if (method.methodType() == QMetaMethod::Signal && method.name() == "appUpdated")
      QMetaObject::connect(updater, i, receiver, slot, Qt::QueuedConnection);
  }
}
// One line for the user on standard output, at once.
void print_line(const QString &line) {
  // The temporary byte array lives until the end of this statement, so the pointer stays valid for
  // fputs.
  std::fputs((line + '\n').toLocal8Bit().constData(), stdout);
  std::fflush(stdout);
}
// What a user does to synchronize, said when the console starts with the feature off.
QString synchronization_off_line() {
  const QString path = utils::get_config_path();
  const QString start_again = "then start the console again (or have the server turn it on).";
  if (QFileInfo(path).isFile()) {
    // This name stays when the file has no "env" value or cannot be read. With "env = production"
    // under [DEFAULT], the hint names [production] instead.
    QString section = QStringLiteral("features");
    try {
      section = utils::IniDocument::read_file(path)
                    .value(utils::IniDocument::DEFAULT_SECTION, "env")
                    .value_or(section);
    } catch (const std::exception &error) {
      qCDebug(lc).noquote() << QString("Cannot read %1: %2").arg(path, QString::fromUtf8(error.what()));
    }
    return QString("Synchronization is off. To turn it on, add \"feature_synchronization = True\" to the "
                   "[%1] section of %2, %3")
        .arg(section, path, start_again);
  }
  return QString("Synchronization is off. To turn it on, write %1 with the lines \"[DEFAULT]\", \"env = "
                 "features\", \"[features]\", \"feature_synchronization = True\", %2")
      .arg(path, start_again);
}
} // namespace

ConsoleApplication::ConsoleApplication(int &argc, char **argv, ConsoleManager *manager)
    : QCoreApplication(argc, argv), manager_(manager) {
  setOrganizationName("Orvane");
  // The timeout handler is empty: its effect is to wake an idle event loop ten times a second.
  wake_timer_.setInterval(100);
  connect(&wake_timer_, &QTimer::timeout, this, [] {});
  wake_timer_.start();
  InterruptHandler::attach_to_application();

  if (manager_) {
    manager_->set_application(this);
    if (QObject *updater = manager_->updater())
      connect_app_updated(updater, this, "on_app_updated()");
    // The report reads the engines' states before the coordinator stops them.
    report_ = manager_->create_report();
    // aboutToQuit fires before exec() returns, so the report is finished by the time run() asks it
    // for the exit code.
    connect(this, &QCoreApplication::aboutToQuit, this, [this] {
      if (report_)
        report_->finish();
      manager_->stop();
    });
    if (ServerOptionsUpdater *options_updater = manager_->server_options_updater())
      connect(options_updater, &ServerOptionsUpdater::offline, this,
              [](const QString &servers, int retry_seconds) {
                print_line(QString("%1: offline, retrying in %2 s").arg(servers).arg(retry_seconds));
              });
  }
  qCInfo(lc).noquote() << "Starting Orvane Tessal in console mode";
  if (!Feature::synchronization.load())
    print_line(synchronization_off_line());
  if (manager_) {
    manager_->start();
    url_listener_ = std::make_unique<UrlHandoverListener>();
    connect(url_listener_.get(), &UrlHandoverListener::urlReceived, this,
            [this](const QString &url) { manager_->handle_url(url.trimmed()); });
    url_listener_->listen();
    const QString url = Options::get_string("protocol_url");
    if (!url.isEmpty())
      manager_->handle_url(url);
  }
}

ConsoleApplication::~ConsoleApplication() {
  // With the listener gone first, no URL can reach the manager during teardown.
  url_listener_.reset();
  // The report listens to the engines: it goes before the coordinator's objects.
  report_.reset();
  InterruptHandler::detach();
}

int ConsoleApplication::run() {
  const int code = exec();
  return report_ ? report_->exit_code(code) : code;
}

// The queued connection delivers this from the running loop. A direct quit() during start() would
// come before exec() and have no effect.
void ConsoleApplication::on_app_updated() {
  quit();
}

} // namespace ovtessal
