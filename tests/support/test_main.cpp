// Test entry point: every test binary runs inside a Qt application object so that
// signals, timers, threads and the event loop behave as in the real program, and in a home of
// its own (HOME and the XDG folders, inherited by every program a test starts).
#include "tests/support/private_home.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <memory>

int main(int argc, char **argv) {
  // Before anything reads the environment.
  const ovtessal::test_support::PrivateHome home;
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the cases (the build does it, without a display) needs no graphical application.
  const bool listing = ::testing::GTEST_FLAG(list_tests);
  const bool gui = !listing && QFileInfo(QString::fromLocal8Bit(argv[0])).fileName().startsWith("gui_");
  std::unique_ptr<QCoreApplication> app;
  if (gui)
    app = std::make_unique<QApplication>(argc, argv);
  else
    app = std::make_unique<QCoreApplication>(argc, argv);
  return RUN_ALL_TESTS();
}
