// The two window classes the QML files are loaded into, and what the GUI mode sets up for them
// before the application object exists.
#pragma once

#include <QQuickWindow>

namespace ovtessal::gui {

// The tray window: it hides itself when it loses the focus or when a mouse press lands outside
// it, as a menu does.
class SystrayWindow : public QQuickWindow {
  Q_OBJECT

public:
  explicit SystrayWindow(QWindow *parent = nullptr);

protected:
  bool event(QEvent *event) override;
};

// The settings, conflicts and Direct Transfer windows: Escape brings a maximized or full-screen
// window back to its normal size (it never closes it), and full screen is shown maximized.
class CustomWindow : public QQuickWindow {
  Q_OBJECT

public:
  explicit CustomWindow(QWindow *parent = nullptr);

protected:
  void keyPressEvent(QKeyEvent *event) override;
};

// High-DPI scaling; called before the application object is created.
void enable_high_dpi_scaling();
// `SystrayWindow` in the QML module "SystrayWindow" 1.0 and `CustomWindow` in "CustomWindow" 1.0.
void register_window_types();

} // namespace ovtessal::gui
