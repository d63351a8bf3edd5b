// The fatal-error screen: what stopped the program, its command line and the last log lines, with
// a way to download the application again and to copy the details for support. It runs in an
// application object and a translator of its own, since it may come before any other interface.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

#include <functional>

class QPushButton;

namespace ovtessal {

class AbstractOSIntegration;

namespace gui {

class FatalErrorDialog : public QDialog {
  Q_OBJECT

public:
  // `copy` puts a text on the clipboard; without it the copy button is left out.
  FatalErrorDialog(const QString &error, const QStringList &arguments, const QStringList &log_lines,
                   std::function<void(const QString &)> copy, QWidget *parent = nullptr);

  // Each shown section as its label, a line of three backquotes, the trimmed content and another
  // such line, joined by line feeds. The command line is masked.
  QString details() const { return details_; }
  QPushButton *copy_button() const { return copy_button_; }
  QPushButton *update_button() const { return update_button_; }

  // The download of the running platform ("linux", "windows" or "macos") on the update site.
  static QString download_url(const QString &update_site, const QString &platform);

private:
  QString details_;
  QPushButton *copy_button_ = nullptr;
  QPushButton *update_button_ = nullptr;
};

// Shows the screen and returns when the user closed it. Throws when it cannot be shown (no
// display, another kind of application object already running).
void show_fatal_error_screen(const QString &error, const QStringList &arguments);

// The macOS wrong-place message box ("RUNNING_FROM_WRONG_PATH", one "QUIT" button). Throws when
// it cannot be shown.
void show_wrong_place_box(const QString &bundle_path);

} // namespace gui
} // namespace ovtessal
