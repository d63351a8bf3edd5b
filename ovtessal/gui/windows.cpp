/*
 * Adds window behaviour on top of QQuickWindow by overriding event handlers, and registers the two
 * classes for QML. The registration has to run before a QML file that imports them is loaded.
 */
#include "ovtessal/gui/windows.h"

#include "ovtessal/qt/qt_constants.h"

#include <QQmlEngine>

namespace ovtessal::gui {

SystrayWindow::SystrayWindow(QWindow *parent) : QQuickWindow(parent) {}

bool SystrayWindow::event(QEvent *event) {
  // Both cases only hide the window; the event still goes on to the base class, which the QML
  // items need for their own handling.
  if (event->type() == qt::FocusOut) {
    hide();
  } else if (event->type() == qt::MouseButtonPress) {
    const auto *press = static_cast<QMouseEvent *>(event);
    // geometry() is in screen coordinates, so the press is compared by its global position and not
    // by its position in the window.
    if (!geometry().contains(press->globalPos()))
      hide();
  }
  return QQuickWindow::event(event);
}

CustomWindow::CustomWindow(QWindow *parent) : QQuickWindow(parent) {
  connect(this, &QWindow::visibilityChanged, this, [this](QWindow::Visibility visibility) {
    // showMaximized() changes the visibility again, but to Maximized, so this handler does not
    // call itself endlessly.
    if (visibility == QWindow::FullScreen)
      showMaximized();
  });
}

void CustomWindow::keyPressEvent(QKeyEvent *event) {
  // Only a window out of its normal state takes Escape; otherwise the focused item gets it.
  if (event->key() == qt::Key_Escape && windowState() != qt::WindowNoState) {
    showNormal();
    event->accept();
    return;
  }
  QQuickWindow::keyPressEvent(event);
}

void enable_high_dpi_scaling() {
  QCoreApplication::setAttribute(qt::AA_EnableHighDpiScaling);
  QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
}

void register_window_types() {
  qmlRegisterType<SystrayWindow>("SystrayWindow", 1, 0, "SystrayWindow");
  qmlRegisterType<CustomWindow>("CustomWindow", 1, 0, "CustomWindow");
}

} // namespace ovtessal::gui
