// How the install steps start programs: always a program and its argument list, never a line
// for a command interpreter. The system one runs them; tests record them.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace ovtessal {

class CommandRunner {
public:
  struct Result {
    int exit_code = -1;
    QByteArray output;
  };
  virtual ~CommandRunner() = default;
  // Runs the program to its end.
  virtual Result run(const QString &program, const QStringList &arguments) = 0;
  // Starts the program `delay_seconds` from now, detached from this process (it outlives it).
  virtual void start_detached(const QString &program, const QStringList &arguments, int delay_seconds) = 0;
};

class SystemCommandRunner : public CommandRunner {
public:
  Result run(const QString &program, const QStringList &arguments) override;
  void start_detached(const QString &program, const QStringList &arguments, int delay_seconds) override;
};

} // namespace ovtessal
