// Pieces the engine benchmarks share: timing, the largest gap of a 1 ms timer on the main event
// loop, and a development server holding a generated tree below a synchronization root.
#pragma once

#include "ovtessal/client/engine_transfer_store.h"
#include "ovtessal/client/remote_client.h"
#include "ovtessal/dao/engine_dao.h"
#include "tests/support/devserver_harness.h"
#include "tests/unit/engine/test_engine.h"
#include "tests/unit/engine/test_engine_setup.h"

#include <QElapsedTimer>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The value following `name` in the arguments, or `fallback`.
QString argument(const QStringList &args, const QString &name, const QString &fallback = QString());

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), -1 when unreadable.
qint64 status_kib(const char *field);
// Resets the peak resident size (VmHWM) to the current one.
void reset_peak();

// Runs the main event loop until `done`, measuring the largest gap between two ticks of a 1 ms
// timer meanwhile; answers that gap in milliseconds.
qint64 loop_until(const std::function<bool()> &done);

// A development server (data kept in `data_dir`) with a workspace "Bench" registered as
// synchronization root of alice, holding `tops` folders of `subs` folders of `files` files each.
// The tree is created once through the test controls, from several threads; a data folder that
// already holds it is used as it is.
class BenchServer {
public:
  BenchServer(const QString &data_dir, int tops, int subs, int files);
  ovtessal::test_support::DevServerHarness &harness() { return *server_; }
  // Items below the workspace (folders and files).
  qint64 items() const { return items_; }
  double creation_seconds() const { return creation_seconds_; }

private:
  std::unique_ptr<ovtessal::test_support::DevServerHarness> server_;
  qint64 items_ = 0;
  double creation_seconds_ = 0;
};

// An engine database with its root pair bound to the server's top-level folder, a remote client
// with alice's token, and the watchers' engine.
struct BenchEngine {
  BenchEngine(BenchServer &server, const QString &root, const QString &home);
  std::unique_ptr<ovtessal::EngineDAO> dao;
  std::unique_ptr<ovtessal::EngineTransferStore> store;
  std::unique_ptr<ovtessal::Remote> remote;
  std::unique_ptr<ovtessal::engine_test::TestEngine> engine;
};

int run_local_scans(const QStringList &args);
int run_remote_scan(const QStringList &args);
int run_idle(const QStringList &args);

} // namespace bench
