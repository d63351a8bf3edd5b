// A box of the application on screen: the time from the signal it answers to the box being
// shown, and the largest gap of a 1 ms main-loop timer while the box stays open (the nested
// loop of the box keeps the rest of the application going), beside the same timer without a box.
//
//   bench_dialogs [rounds]   (20 by default; needs a display: run under xvfb-run)
#include "ovtessal/core/options.h"
#include "ovtessal/gui/dialogs.h"
#include "ovtessal/manager.h"
#include "ovtessal/osi/os_integration.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace ovtessal;

namespace {

constexpr int OPEN_MS = 300;

// The largest interval between two timeouts of a 1 ms timer over `ms` milliseconds of `run`.
struct GapMeter {
  GapMeter() {
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      const qint64 now = clock.nsecsElapsed();
      if (last >= 0)
        largest = std::max(largest, (now - last) / 1e6);
      last = now;
    });
  }
  void start() {
    largest = 0;
    last = -1;
    clock.start();
    timer.start(1);
  }
  double stop() {
    timer.stop();
    return largest;
  }
  QTimer timer;
  QElapsedTimer clock;
  qint64 last = -1;
  double largest = 0;
};

} // namespace

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  QLoggingCategory::setFilterRules("*.debug=false\n*.info=false\n*.warning=false");
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
  QTemporaryDir dir;
  Options::set("ovtessal_home", OptionValue::path(dir.filePath("home")), Setter::CLI);
  Manager manager(dir.filePath("home"), std::make_unique<MemoryOSIntegration>());
  gui::Dialogs dialogs(manager);

  std::vector<double> shown_ms, open_gaps, idle_gaps;
  GapMeter meter;
  for (int i = 0; i < rounds; ++i) {
    // Without a box.
    meter.start();
    QEventLoop idle;
    QTimer::singleShot(OPEN_MS, &idle, &QEventLoop::quit);
    idle.exec();
    idle_gaps.push_back(meter.stop());

    // The signal, then the box: watched from its nested loop.
    QElapsedTimer since_signal;
    bool seen = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      QWidget *box = QApplication::activeModalWidget();
      if (!box || !box->isVisible())
        return;
      if (!seen) {
        seen = true;
        shown_ms.push_back(since_signal.nsecsElapsed() / 1e6);
        meter.start();
        QTimer::singleShot(OPEN_MS, box, [box, &open_gaps, &meter] {
          open_gaps.push_back(meter.stop());
          box->close();
        });
      }
    });
    watch.start(0);
    since_signal.start();
    dialogs.no_space_left();
    watch.stop();
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  auto largest = [](const std::vector<double> &v) {
    return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
  };
  std::printf("box on screen after its signal: median %.1f ms, largest %.1f ms (%d rounds)\n",
              median(shown_ms), largest(shown_ms), int(shown_ms.size()));
  std::printf(
      "main-loop gap while a box is open: median %.2f ms, largest %.2f ms; without a box: median %.2f ms, "
      "largest %.2f ms\n",
      median(open_gaps), largest(open_gaps), median(idle_gaps), largest(idle_gaps));
  return 0;
}
