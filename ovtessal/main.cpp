// The otessal executable: start-up checks, then the command line decides what runs.
#include "ovtessal/commandline.h"
#include "ovtessal/core/error_capture.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/logging_config.h"
#include "ovtessal/crash_reporter.h"
#include "ovtessal/fatal_errors.h"
#include "ovtessal/gui/fatal_error_screen.h"
#include "ovtessal/gui/gui_main.h"
#include "ovtessal/interrupt_handler.h"
#include "ovtessal/manager_command_backend.h"

#include <QString>
#include <QStringList>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <exception>
#include <typeinfo>

namespace {

QString describe(const std::exception &exc) {
  int status = 0;
  // __cxa_demangle() returns a malloc() buffer, or null on failure; free() accepts both, and the
  // mangled name is then used instead.
  char *name = abi::__cxa_demangle(typeid(exc).name(), nullptr, nullptr, &status);
  const QString type = status == 0 && name ? QString::fromUtf8(name) : QString::fromUtf8(typeid(exc).name());
  std::free(name);
  return QString("%1: %2").arg(type, QString::fromUtf8(exc.what()));
}

// At exit the crash reports still queued get two seconds to leave.
struct CrashReportingScope {
  CrashReportingScope() { ovtessal::setup_sentry(); }
  ~CrashReportingScope() { ovtessal::stop_crash_reporting(2000); }
};

} // namespace

int main(int argc, char **argv) {
  ovtessal::InterruptHandler::install();
  ovtessal::set_fatal_error_screen(&ovtessal::gui::show_fatal_error_screen);
  ovtessal::set_wrong_place_screen(&ovtessal::gui::show_wrong_place_box);

  // Without TZ, the C library looks at /etc/localtime again at every local-time conversion (each
  // log line, each date of a row), which costs more than the work of a small file. Naming the
  // same zone file reads it once; a zone set by the user is kept.
  if (std::getenv("TZ") == nullptr)
    ::setenv("TZ", ":/etc/localtime", 0);
  ::tzset();

  if (std::setlocale(LC_TIME, "") == nullptr)
    std::fprintf(stderr, "Cannot set the time locale from the environment: %s\n", std::strerror(errno));

  if (!ovtessal::check_executable_path() || !ovtessal::check_os_version())
    return 1;

  const CrashReportingScope crash_reporting;

  QStringList arguments;
  for (int i = 1; i < argc; ++i)
    arguments << QString::fromLocal8Bit(argv[i]);

  try {
    ovtessal::CliHandler handler(argc, argv,
                                 ovtessal::manager_command_backend(&ovtessal::run_gui_application));
    return handler.handle(arguments);
  } catch (const ovtessal::UserError &error) {
    // Nothing is broken: the user reads what to change, and the next start has no crash to report.
    std::fprintf(stderr, "%s\n", ovtessal::mask_secrets(error.message()).toUtf8().constData());
    return error.exit_code();
  } catch (const ovtessal::ExitRequest &request) {
    if (request.code() != 0)
      ovtessal::show_critical_error(request.message(), arguments);
    return request.code();
  } catch (const std::exception &exc) {
    ovtessal::capture_error(exc);
    ovtessal::show_critical_error(describe(exc), arguments);
    return 1;
  }
}
