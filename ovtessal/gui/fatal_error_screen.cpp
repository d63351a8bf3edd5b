/*
 * Builds two modal screens that can run before the rest of the interface exists. Each show
 * function creates a ScreenApplication first, because widgets need a QApplication and the labels
 * need a Translator; being declared first, it is also destroyed last, after the window. The dialog
 * feeds each section's string both to a text area and to the details handed to the copy button, so
 * the two stay in step. Clipboard access comes in as a callback, which keeps the dialog itself
 * independent of the operating system integration.
 */
#include "ovtessal/gui/fatal_error_screen.h"

#include "ovtessal/commandline.h"
#include "ovtessal/core/constants.h"
#include "ovtessal/core/logging_config.h"
#include "ovtessal/core/options.h"
#include "ovtessal/osi/os_integration.h"
#include "ovtessal/report.h"
#include "ovtessal/translator.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <memory>
#include <stdexcept>

namespace ovtessal::gui {
namespace {

constexpr int LOG_LINES = 20;

// The area is returned without a parent. The caller has to put it in a layout installed on a
// widget, which then owns and deletes it.
QPlainTextEdit *text_area(const QString &text, bool monospace, bool wrap) {
  auto *area = new QPlainTextEdit(text);
  area->setReadOnly(true);
  if (monospace) {
    QFont font("Courier");
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(12);
    area->setFont(font);
  }
  if (!wrap) {
    area->setLineWrapMode(QPlainTextEdit::NoWrap);
  }
  return area;
}

QString section(const QString &label, const QString &content) {
  return QStringList{label, "```", content.trimmed(), "```"}.join('\n');
}

QString platform_name() {
#if defined(Q_OS_WIN)
  return QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
  return QStringLiteral("macos");
#else
  return QStringLiteral("linux");
#endif
}

// The file is tested first so that a missing resource gives an empty icon and the screens still
// open.
QIcon app_icon() {
  const QString path = QDir(Options::get_path("res_dir")).filePath("icons/app_icon.svg");
  return QFile::exists(path) ? QIcon(path) : QIcon();
}

// An application object and a translator for the screens of this file, made when none runs yet.
class ScreenApplication {
public:
  ScreenApplication() {
    // An application object that already runs is reused, since Qt allows only one per process. It
    // has to be a QApplication: widgets cannot be made under a plain QCoreApplication, hence the
    // throw.
    if (QCoreApplication *running = QCoreApplication::instance()) {
      if (!qobject_cast<QApplication *>(running))
        throw std::runtime_error("Another kind of application object is running");
    } else {
#if defined(Q_OS_LINUX)
      // Without a display Qt would end the process: the caller falls back to standard error.
      if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
          qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        throw std::runtime_error("No display to show the fatal-error screen on");
#endif
      app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    // Made after the application object and, as the later member, destroyed before it. A
    // translator that already exists is left in place and not owned here.
    if (!Translator::instance())
      translator_ = std::make_unique<Translator>(QDir(Options::get_path("res_dir")).filePath("i18n"),
                                                 Options::get_string("locale"));
  }

private:
  // QApplication takes argc by reference and keeps using argv, so these three members must outlive
  // app_. Members are destroyed in reverse order, so they have to stay declared above it.
  int argc_ = 1;
  // Seven letters and the terminating zero fill the 8 bytes exactly; a longer name needs a larger
  // array.
  char name_[8] = "otessal";
  char *argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
  std::unique_ptr<Translator> translator_;
};

} // namespace

// Sections are added in the order command line, error, logs, and an empty argument or log list
// leaves out its section with its label. The error section is present even for an empty text.
FatalErrorDialog::FatalErrorDialog(const QString &error, const QStringList &arguments,
                                   const QStringList &log_lines, std::function<void(const QString &)> copy,
                                   QWidget *parent)
    : QDialog(parent) {
  setWindowTitle(Translator::get("FATAL_ERROR_TITLE", {APP_NAME}));
  setWindowIcon(app_icon());
  resize(800, 600);

  auto *layout = new QVBoxLayout(this);
  auto *message = new QLabel(Translator::get("FATAL_ERROR_MSG", {APP_NAME, COMPANY}));
  message->setAlignment(Qt::AlignCenter);
  message->setWordWrap(true);
  layout->addWidget(message);
  layout->addSpacing(6);

  QStringList sections;
  // Keeps the screen and the copied details in the same order. The stretch factors share out the
  // spare height: with all three sections present, 2, 2 and 3 give the logs three sevenths.
  const auto add = [&](const QString &label, const QString &content, QPlainTextEdit *area, int stretch) {
    layout->addWidget(new QLabel(label));
    layout->addWidget(area, stretch);
    sections << section(label, content);
  };
  if (!arguments.isEmpty()) {
    // Masked once, before the string goes to both the area and the details, so the copied text
    // hides the same values as the screen.
    const QString shown = masked_argument_list(arguments).join('\n');
    add(Translator::get("FATAL_ERROR_CLI_ARGS"), shown, text_area(shown, true, true), 2);
  }
  const QString masked_error = mask_secrets(error);
  add(Translator::get("FATAL_ERROR_EXCEPTION"), masked_error, text_area(masked_error, false, true), 2);
  if (!log_lines.isEmpty()) {
    const QString lines = log_lines.join('\n');
    QPlainTextEdit *area = text_area(lines, false, false);
    // Lines are kept whole up to 4,096 pixels; the area scrolls sideways.
    area->document()->setTextWidth(4096);
    add(Translator::get("FATAL_ERROR_LOGS"), lines, area, 3);
  }
  details_ = sections.join('\n');

  auto *buttons = new QHBoxLayout;
  buttons->addStretch(1);
  // With an empty function copy_button_ stays null, so callers of copy_button() must allow for
  // that.
  if (copy) {
    copy_button_ = new QPushButton(Translator::get("FATAL_ERROR_DETAILS_COPY"));
    // The function is captured by value because the constructor's parameter is gone when the click
    // comes. details_ is read through this at that moment.
    connect(copy_button_, &QPushButton::clicked, this, [this, copy] {
      copy(details_);
      copy_button_->setText(Translator::get("FATAL_ERROR_DETAILS_COPIED"));
    });
    buttons->addWidget(copy_button_);
  }
  update_button_ = new QPushButton(Translator::get("FATAL_ERROR_UPDATE_BTN"));
  update_button_->setToolTip(Translator::get("FATAL_ERROR_UPDATE_TOOLTIP", {APP_NAME}));
  connect(update_button_, &QPushButton::clicked, this, [] {
    QDesktopServices::openUrl(QUrl(download_url(Options::get_string("update_site_url"), platform_name())));
  });
  buttons->addWidget(update_button_);
  auto *ok = new QPushButton(QStringLiteral("OK"));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addWidget(ok);
  layout->addLayout(buttons);
  // Copying the details for support is what the user most likely comes to do; Enter still
  // closes (OK is the default button) once the focus leaves it.
  if (copy_button_)
    copy_button_->setFocus();
}

// Trailing slashes are removed first so that exactly one separates site and file: "site//" with
// "macos" gives "site/orvane-tessal.dmg". A platform name other than "windows" and "macos" gets
// the AppImage.
QString FatalErrorDialog::download_url(const QString &update_site, const QString &platform) {
  QString site = update_site;
  while (site.endsWith('/'))
    site.chop(1);
  const QString file = platform == "windows" ? "orvane-tessal.exe"
                       : platform == "macos" ? "orvane-tessal.dmg"
                                             : "orvane-tessal-x86_64.AppImage";
  return site + "/" + file;
}

void show_fatal_error_screen(const QString &error, const QStringList &arguments) {
  ScreenApplication application;
  std::shared_ptr<AbstractOSIntegration> osi;
  try {
    osi = AbstractOSIntegration::get();
  } catch (const std::exception &) {
    // No integration: the screen goes without its copy button.
  }
  std::function<void(const QString &)> copy;
  // The shared pointer is captured by value, so the integration lives as long as the dialog holds
  // the function.
  if (osi)
    copy = [osi](const QString &text) {
      // This runs inside a button's click handler, and an exception must not travel through Qt's
      // event loop. A failed copy therefore ends as a warning in the log.
      try {
        osi->cb_set(text);
      } catch (const std::exception &exc) {
        qWarning().noquote() << "Cannot copy the details:" << exc.what();
      }
    };
  FatalErrorDialog dialog(error, arguments, export_logs(LOG_LINES), copy);
  dialog.exec();
}

void show_wrong_place_box(const QString &bundle_path) {
  ScreenApplication application;
  QMessageBox box;
  box.setWindowTitle(APP_NAME);
  box.setIconPixmap(app_icon().pixmap(64, 64));
  box.setText(Translator::get("RUNNING_FROM_WRONG_PATH", {bundle_path, QString(APP_NAME) + ".app"}));
  box.addButton(Translator::get("QUIT"), QMessageBox::AcceptRole);
  box.exec();
}

} // namespace ovtessal::gui
