#include "ovtessal/osi/command_runner.h"

#include "ovtessal/core/exceptions.h"

#include <QProcess>
#include <QStandardPaths>

namespace ovtessal {

QString ToolResult::reason() const {
  const QString said = QString::fromLocal8Bit(errors).trimmed().split('\n').value(0);
  return said.isEmpty() ? QString("exit code %1").arg(exit_code) : said;
}

namespace {
QString located(const QString &program) {
  const QString path = QStandardPaths::findExecutable(program);
  if (path.isEmpty())
    throw OSError(QString("The program %1 is not installed").arg(program));
  return path;
}
} // namespace

ToolResult ProcessCommandRunner::run(const QString &program, const QStringList &arguments,
                                     const std::optional<QByteArray> &input, bool keep_output) {
  QProcess process;
  if (!keep_output) {
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
  }
  if (!input)
    process.setStandardInputFile(QProcess::nullDevice());
  process.start(located(program), arguments);
  if (!process.waitForStarted(DEADLINE_MS))
    throw OSError(QString("Cannot start %1: %2").arg(program, process.errorString()));
  if (input) {
    process.write(*input);
    process.closeWriteChannel();
  }
  if (!process.waitForFinished(DEADLINE_MS)) {
    process.kill();
    process.waitForFinished(1000);
    throw OSError(QString("%1 did not end within %2 s").arg(program).arg(DEADLINE_MS / 1000));
  }
  ToolResult result;
  result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  if (keep_output) {
    result.output = process.readAllStandardOutput();
    result.errors = process.readAllStandardError();
  }
  return result;
}

void ProcessCommandRunner::start(const QString &program, const QStringList &arguments) {
  QProcess process;
  process.setProgram(located(program));
  process.setArguments(arguments);
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  if (!process.startDetached())
    throw OSError(QString("Cannot start %1").arg(program));
}

ToolResult MemoryCommandRunner::run(const QString &program, const QStringList &arguments,
                                    const std::optional<QByteArray> &input, bool keep_output) {
  if (missing.contains(program))
    throw OSError(QString("The program %1 is not installed").arg(program));
  calls.append(QStringList{program} + arguments);
  inputs.append(input.value_or(QByteArray()));
  ToolResult result;
  result.exit_code = failing.contains(program) ? 1 : 0;
  if (keep_output)
    result.output = outputs.value(program);
  return result;
}

void MemoryCommandRunner::start(const QString &program, const QStringList &arguments) {
  if (missing.contains(program) || failing.contains(program))
    throw OSError(QString("Cannot start %1").arg(program));
  calls.append(QStringList{program} + arguments);
}

} // namespace ovtessal
