#include "ovtessal/gui/gui_main.h"

#include "ovtessal/gui/application.h"
#include "ovtessal/gui/windows.h"

#include <QCoreApplication>
#include <QQuickStyle>

namespace ovtessal {

int run_gui_application(Manager &manager, int &argc, char **argv) {
  QCoreApplication::setOrganizationName("Orvane");
  gui::enable_high_dpi_scaling();
  gui::register_window_types();
  // A style whose controls show the keyboard focus.
  QQuickStyle::setStyle("Fusion");
  Application application(manager, argc, argv);
  return application.exec();
}

} // namespace ovtessal
