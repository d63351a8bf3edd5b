// Test entry point: every test binary runs inside a Qt application object so that
// signals, timers, threads and the event loop behave as in the real program.
#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <memory>

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const bool gui = QFileInfo(QString::fromLocal8Bit(argv[0])).fileName().startsWith("gui_");
  std::unique_ptr<QCoreApplication> app;
  if (gui)
    app = std::make_unique<QApplication>(argc, argv);
  else
    app = std::make_unique<QCoreApplication>(argc, argv);
  return RUN_ALL_TESTS();
}
