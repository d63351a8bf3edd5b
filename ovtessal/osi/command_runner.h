// Desktop tools run from an argument list, never through a shell, each within a deadline.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace ovtessal {

struct ToolResult {
  int exit_code = 0;
  QByteArray output;
  QByteArray errors;
  bool ok() const { return exit_code == 0; }
  // The first line of what the tool said on its error output, or its exit code.
  QString reason() const;
};

class CommandRunner {
public:
  static constexpr int DEADLINE_MS = 10000;

  virtual ~CommandRunner() = default;
  // Runs `program` with `arguments` and waits for its end. `input` goes to its standard input.
  // With `keep_output` off, its output goes to the null device (for tools that leave a
  // background process holding it). Raises OSError when the program is not installed, cannot
  // start, or is still running at the deadline (it is then killed).
  virtual ToolResult run(const QString &program, const QStringList &arguments,
                         const std::optional<QByteArray> &input = std::nullopt, bool keep_output = true) = 0;
  // Starts `program` and leaves it running. Raises OSError when it cannot start.
  virtual void start(const QString &program, const QStringList &arguments) = 0;
};

// The processes of the running system.
class ProcessCommandRunner : public CommandRunner {
public:
  explicit ProcessCommandRunner(int deadline_ms = DEADLINE_MS) : deadline_ms_(deadline_ms) {}
  ToolResult run(const QString &program, const QStringList &arguments,
                 const std::optional<QByteArray> &input = std::nullopt, bool keep_output = true) override;
  void start(const QString &program, const QStringList &arguments) override;

private:
  int deadline_ms_;
};

// Records every argument list; programs named in `failing` end with code 1, those in `missing`
// raise OSError as an absent tool does.
class MemoryCommandRunner : public CommandRunner {
public:
  ToolResult run(const QString &program, const QStringList &arguments,
                 const std::optional<QByteArray> &input = std::nullopt, bool keep_output = true) override;
  void start(const QString &program, const QStringList &arguments) override;

  QList<QStringList> calls; // program first
  QList<QByteArray> inputs;
  QSet<QString> failing;
  QSet<QString> missing;
  // The output of each program.
  QHash<QString, QByteArray> outputs;
};

} // namespace ovtessal
