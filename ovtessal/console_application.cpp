#include "ovtessal/console_application.h"

#include "ovtessal/interrupt_handler.h"

#include <QLoggingCategory>
#include <QMetaMethod>

namespace ovtessal {
namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.console_application")

// Connects the updater's appUpdated signal, whatever values it carries, to `slot`.
void connect_app_updated(QObject *updater, QObject *receiver, const char *slot_signature) {
  const QMetaObject *meta = updater->metaObject();
  const int slot = receiver->metaObject()->indexOfSlot(slot_signature);
  for (int i = 0; i < meta->methodCount(); ++i) {
    const QMetaMethod method = meta->method(i);
    if (method.methodType() == QMetaMethod::Signal && method.name() == "appUpdated")
      QMetaObject::connect(updater, i, receiver, slot, Qt::QueuedConnection);
  }
}
} // namespace

ConsoleApplication::ConsoleApplication(int &argc, char **argv, ConsoleManager *manager)
    : QCoreApplication(argc, argv), manager_(manager) {
  setOrganizationName("Orvane");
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
    connect(this, &QCoreApplication::aboutToQuit, this, [this] {
      if (report_)
        report_->finish();
      manager_->stop();
    });
  }
  qCInfo(lc).noquote() << "Starting Orvane Tessal in console mode";
  if (manager_)
    manager_->start();
}

ConsoleApplication::~ConsoleApplication() {
  // The report listens to the engines: it goes before the coordinator's objects.
  report_.reset();
  InterruptHandler::detach();
}

int ConsoleApplication::run() {
  const int code = exec();
  return report_ ? report_->exit_code(code) : code;
}

void ConsoleApplication::on_app_updated() {
  quit();
}

} // namespace ovtessal
