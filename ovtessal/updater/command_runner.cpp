/*
 * Runs external programs through QProcess, either waiting for the end and returning merged output
 * with an exit code, or launching them detached, where a failed start raises OSError.
 */
#include "ovtessal/updater/command_runner.h"

#include "ovtessal/core/exceptions.h"

#include <QProcess>

namespace ovtessal {

CommandRunner::Result SystemCommandRunner::run(const QString &program, const QStringList &arguments) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, arguments);
  if (!process.waitForStarted(10000))
    return Result{-1, process.errorString().toUtf8()};
  // A child that reads its standard input gets end of file here instead of blocking the unlimited
  // wait below.
  process.closeWriteChannel();
  process.waitForFinished(-1);
  return Result{process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAll()};
}

void SystemCommandRunner::start_detached(const QString &program, const QStringList &arguments,
                                         int delay_seconds) {
  QString to_start = program;
  QStringList with = arguments;
  if (delay_seconds > 0) {
    // The values reach the shell as positional parameters, never as part of its script.
    to_start = QStringLiteral("sh");
    // With a delay of 5 and the program "open", $1 is 5; after the shift, exec runs "open" with
    // its own arguments.
    with =
        QStringList{"-c", "sleep \"$1\"; shift; exec \"$@\"", "sh", QString::number(delay_seconds), program} +
        arguments;
  }
  if (!QProcess::startDetached(to_start, with))
    throw OSError(QString("Cannot start %1").arg(program));
}

} // namespace ovtessal
