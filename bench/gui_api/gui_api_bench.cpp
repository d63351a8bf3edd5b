// The main loop's responsiveness during the UI API's account flows, against the development
// server: the largest gap between two ticks of a 1 ms timer on the main event loop while
//   - an account is bound by password through the API (credential check on a worker, then the
//     account registered on the main thread),
//   - a browser login is prepared (server check and authorization URL on a worker),
//   - an OAuth2 answer is exchanged (token request on a worker; a code the server refuses),
// beside two baselines of the same run: the idle loop over the same time, and the same bind made
// directly on the main thread (as a synchronous flow would).
//   bench_gui_api [--rounds N] [--latency MS]
//   --rounds: default 10; the figures are the worst gap of all rounds
//   --latency: the server waits that long before each answer (default 0), as a distant one would
#include "ovtessal/auth/authentication.h"
#include "ovtessal/core/options.h"
#include "ovtessal/gui/api.h"
#include "ovtessal/manager.h"
#include "ovtessal/osi/os_integration.h"
#include "tests/support/devserver_harness.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>

using namespace ovtessal;

namespace {

// Runs the main loop until `done`, answering the largest gap between two ticks of a 1 ms timer.
qint64 loop_until(const std::function<bool()> &done) {
  QElapsedTimer clock;
  clock.start();
  qint64 last = 0;
  qint64 worst = 0;
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    worst = std::max(worst, now - last);
    last = now;
  });
  timer.start(1);
  while (!done())
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  // The step that ended the wait counts too.
  worst = std::max(worst, clock.elapsed() - last);
  return worst;
}

class NullHost : public ApiHost {
public:
  void show_settings(const QString &) override {}
  void hide_systray() override {}
  void show_conflicts_resolution(const QString &) override {}
  void show_direct_transfer_window(const QString &) override {}
  void set_close_settings_too() override {}
  void change_systray_icon() override {}
  void open_in_browser(const QString &url) override { opened = url; }
  void open_help() override {}
  void exit_app() override {}
  QString translate(const QString &key, const QStringList &) const override { return key; }
  QString opened;
};

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  QLoggingCategory::setFilterRules("*.debug=false\n*.info=false\n*.warning=false");
  const QStringList args = app.arguments();
  const int at = args.indexOf("--rounds");
  const int rounds = at >= 0 ? args.value(at + 1).toInt() : 10;
  const int latency_at = args.indexOf("--latency");
  const int latency = latency_at >= 0 ? args.value(latency_at + 1).toInt() : 0;

  QTemporaryDir tmp;
  const QString home = tmp.filePath("home");
  const QString user = tmp.filePath("user");
  QDir().mkpath(user);
  Options::set("ovtessal_home", OptionValue::path(home), Setter::CLI);
  Options::set("home", OptionValue::path(user), Setter::CLI);
  Feature::synchronization = true;
  test_support::DevServerHarness server;
  if (latency > 0)
    server.addFault({{"path", ""}, {"delayMs", latency}, {"count", 1000000}});
  Manager manager(home, std::make_unique<MemoryOSIntegration>());
  NullHost host;
  QMLTessalApi api(manager, host);

  qint64 idle = 0, bind = 0, direct = 0, login = 0, exchange = 0;
  for (int round = 0; round < rounds; ++round) {
    const QString folder = QDir(user).filePath(QString("Api%1").arg(round));
    QDir().mkpath(folder);
    bool finished = false;
    QString uid;
    auto connection = QObject::connect(&api, &QMLTessalApi::bindFinished, [&](const QString &bound) {
      finished = true;
      uid = bound;
    });
    QElapsedTimer took;
    took.start();
    api.bind_server(folder, server.baseUrl(), "alice", "alice-password", "");
    bind = std::max(bind, loop_until([&] { return finished; }));
    const qint64 bind_ms = took.elapsed();
    QObject::disconnect(connection);
    if (uid.isEmpty()) {
      std::fprintf(stderr, "the bind failed\n");
      return 1;
    }
    manager.accounts().unbind_engine(uid, false);

    // The idle loop over as long as the bind took.
    QElapsedTimer wait;
    wait.start();
    idle = std::max(idle, loop_until([&] { return wait.elapsed() >= bind_ms; }));

    // The same bind made on the main thread itself.
    const QString other = QDir(user).filePath(QString("Direct%1").arg(round));
    QDir().mkpath(other);
    bool direct_done = false;
    QString direct_uid;
    QTimer::singleShot(0, [&] {
      direct_uid = manager.accounts()
                       .bind_server(other, server.baseUrl(), "alice", "alice-password", {}, {}, true, true)
                       ->uid();
      direct_done = true;
    });
    direct = std::max(direct, loop_until([&] { return direct_done; }));
    manager.accounts().unbind_engine(direct_uid, false);

    host.opened.clear();
    api.web_authentication(server.baseUrl(), QDir(user).filePath(QString("Web%1").arg(round)), false);
    login = std::max(login, loop_until([&] { return !api.busy(); }));
    if (host.opened.isEmpty()) {
      std::fprintf(stderr, "no login page was opened\n");
      return 1;
    }
    const PendingAuthorization pending = load_pending_authorization(manager.dao(), home);
    api.continue_oauth2_flow({{"code", "refused-code"}, {"state", pending.state}});
    exchange = std::max(exchange, loop_until([&] { return !api.busy(); }));
  }
  std::printf("rounds: %d, server latency %d ms\n", rounds, latency);
  std::printf("largest 1 ms timer gap, idle loop (baseline):        %lld ms\n", static_cast<long long>(idle));
  std::printf("largest gap, bind made on the main thread (baseline): %lld ms\n",
              static_cast<long long>(direct));
  std::printf("largest gap, bind through the API:                   %lld ms\n", static_cast<long long>(bind));
  std::printf("largest gap, browser login prepared:                 %lld ms\n",
              static_cast<long long>(login));
  std::printf("largest gap, OAuth2 answer exchanged:                %lld ms\n",
              static_cast<long long>(exchange));
  return 0;
}
