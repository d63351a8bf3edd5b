// Desktop tools run from argument lists: what they are given and say, their input, a missing
// tool, and one that outlives its deadline.
#include "ovtessal/core/exceptions.h"
#include "ovtessal/osi/command_runner.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

namespace ovtessal {
namespace {

TEST(ProcessCommandRunner, ArgumentsInputOutputAndEnd) {
  ProcessCommandRunner runner;
  const ToolResult echoed = runner.run("printf", {"%s|%s", "a b; $(x)", "€"});
  EXPECT_TRUE(echoed.ok());
  EXPECT_EQ(QString::fromUtf8(echoed.output), "a b; $(x)|€");

  const QByteArray big(300000, 'x'); // more than a pipe holds at once
  const ToolResult counted = runner.run("wc", {"-c"}, big);
  EXPECT_EQ(counted.output.trimmed(), "300000");

  const ToolResult failed = runner.run("sh", {"-c", "echo refused >&2; exit 3"});
  EXPECT_EQ(failed.exit_code, 3);
  EXPECT_EQ(failed.reason(), "refused");
  // A tool that ends before reading its input does not end this process.
  EXPECT_TRUE(runner.run("true", {}, big).ok());
  EXPECT_THROW(runner.run("no-such-tool-here", {}), OSError);
}

TEST(ProcessCommandRunner, ToolsOutlivingTheDeadlineAreStopped) {
  ProcessCommandRunner runner(300);
  QElapsedTimer waited;
  waited.start();
  EXPECT_THROW(runner.run("sleep", {"30"}), OSError);
  EXPECT_LT(waited.elapsed(), 5000);
}

} // namespace
} // namespace ovtessal
