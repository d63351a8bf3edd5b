#include "ovtessal/gui/gui_main.h"

#include "ovtessal/gui/application.h"

#include <QCoreApplication>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>

namespace ovtessal {

int run_gui_application(Manager &manager, int &argc, char **argv) {
  QCoreApplication::setOrganizationName("Orvane");
  QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
  QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
  qmlRegisterType<QQuickWindow>("SystrayWindow", 1, 0, "SystrayWindow");
  qmlRegisterType<QQuickWindow>("CustomWindow", 1, 0, "CustomWindow");
  // A style whose controls show the keyboard focus.
  QQuickStyle::setStyle("Fusion");
  Application application(manager, argc, argv);
  return application.exec();
}

} // namespace ovtessal
