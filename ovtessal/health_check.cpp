/*
 * Detects an abrupt end of the previous run by a file that exists only while the application runs.
 * The constructor calls enter(), which either reads a leftover file into the members and the
 * shared State or creates a new empty one; the destructor calls leave(), which removes it. File
 * problems are logged and do not stop the start.
 */
#include "ovtessal/health_check.h"
#include "ovtessal/core/utils_paths.h"

#include "ovtessal/core/objects.h"
#include "ovtessal/core/options.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTextCodec>

#include <exception>

namespace ovtessal {
namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.health_check")
} // namespace

QString HealthCheck::default_folder() {
  // The application home in force (the command line may have moved it).
  const QString home = Options::home();
  return home.isEmpty() ? QDir(QDir::homePath()).filePath(".orvane-tessal") : home;
}

QString HealthCheck::default_path() {
  return QDir(default_folder()).filePath("crash.state");
}

HealthCheck::HealthCheck(const QString &folder) : path_(QDir(folder).filePath("crash.state")) {
  enter();
}

HealthCheck::~HealthCheck() {
  leave();
}

void HealthCheck::enter() {
  QFile file(path_);
  if (file.exists()) {
    if (!file.open(QIODevice::ReadOnly)) {
      qCWarning(lc).noquote() << "Cannot get or create the crash file" << file.errorString();
      // A marker that cannot be read leaves has_crashed_ false.
      return;
    }
    // Undecodable bytes are dropped rather than replaced.
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader | QTextCodec::ConvertInvalidToNull);
    // ConvertInvalidToNull turns each bad byte into a null character, and the next statement
    // removes the nulls: the bytes "a", 0xFF, "b" end up as "ab".
    QString text =
        QTextCodec::codecForName("UTF-8")->toUnicode(file.readAll().constData(), int(file.size()), &state);
    text.remove(QChar(QChar::Null));
    crash_details_ = text;
    has_crashed_ = true;
    State::instance().set_crash_details(text);
    State::instance().set_has_crashed(true);
    qCWarning(lc).noquote() << "It seems the application crashed at the previous run 😮";
    qCWarning(lc).noquote() << QString("Crash trace:\n%1").arg(text);
    // The leftover file stays as it is for this run and is removed by leave(), so the same crash
    // is not reported again after a normal exit.
    return;
  }
  // mkpath() creates missing parent folders too and succeeds when the folder is already there.
  if (!QDir().mkpath(QFileInfo(path_).absolutePath()) || !file.open(QIODevice::WriteOnly))
    qCWarning(lc).noquote() << "Cannot get or create the crash file" << file.errorString();
  else // a fatal error writes its trace here: for the user's eyes only
    utils::make_private_file(path_);
}

void HealthCheck::leave() {
  if (QFileInfo::exists(path_) && !QFile::remove(path_))
    qCWarning(lc).noquote() << "Cannot clean-up the crash file";
}

} // namespace ovtessal
