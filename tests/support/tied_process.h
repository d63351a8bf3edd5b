// A child process of a test that ends with the test: the kernel kills it when the thread that
// started it ends, whether the test returns, fails, crashes or is killed for its time.
#pragma once

#include <QProcess>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace ovtessal::test_support {

class TiedProcess : public QProcess {
public:
  using QProcess::QProcess;

protected:
  void setupChildProcess() override {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended before the line above: then nothing would ever kill the child.
    if (::getppid() != parent_)
      ::_exit(1);
  }

private:
  const pid_t parent_ = ::getpid();
};

} // namespace ovtessal::test_support
