// A 256 MiB package fetched from a loopback update site (python3 -m http.server) and checked
// by the updater, beside curl fetching the same file and sha256sum hashing it in the same run.
// Prints the times and their ratio (download and check / (curl + sha256sum)), the updater's peak
// memory above the idle process, and the largest gap of a 1 ms timer of the main loop while an
// update asked from the interface runs on the updater's thread.
//   BENCH_UPDATE_MIB   package size in MiB (256)
//   BENCH_UPDATE_RUNS  runs of each side, alternated; the medians are printed (3)
#include "ovtessal/core/options.h"
#include "ovtessal/updater/base_updater.h"
#include "tests/support/update_site_server.h"
#include "tests/support/wait_until.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>

using namespace ovtessal;
using namespace ovtessal::test_support;

namespace {

constexpr qint64 MiB = 1048576;
// The site file, the URL given to curl and installer_file() all use this name, so the three must
// stay the same.
const QString NAME = "orvane-tessal-5.5.0-x86_64.AppImage";

// Finds the line that starts with the given label and returns the first number after it. The label
// includes its colon: with "VmRSS:", a line "VmRSS:   5120 kB" gives 5120. An unreadable file or
// an absent label gives -1.
qint64 status_kib(const char *field) {
  QFile status("/proc/self/status");
  if (!status.open(QIODevice::ReadOnly))
    return -1;
  for (const QByteArray &line : status.readAll().split('\n'))
    if (line.startsWith(field))
      return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
  return -1;
}

// Writing 5 makes the kernel lower VmHWM to the current resident size, so the next reading covers
// only what ran since. If the file cannot be opened, the old peak silently stays.
void reset_peak() {
  QFile refs("/proc/self/clear_refs");
  if (refs.open(QIODevice::WriteOnly))
    refs.write("5");
}

// Fixed answers that let an update go ahead: 5.4.0 is older than the 5.5.0 on offer, and server
// 10.10 meets its minimum of 10.0. Restart and cleanup do nothing, so the process survives to the
// next run.
class Host : public UpdaterHost {
public:
  QString home() const override { return home_path; }
  QString current_version() const override { return "5.4.0"; }
  QString update_channel() override { return "release"; }
  bool auto_update_setting() override { return true; }
  bool server_config_retrieved() override { return true; }
  Login server_login_kinds() override { return Login::NEW; }
  std::optional<QString> server_version() override { return QString("10.10"); }
  void set_updating(bool) override {}
  void request_restart() override {}
  void os_cleanup() override {}
  QString home_path;
};

// Downloads and checks, then only removes the package.
class BenchUpdater : public BaseUpdater {
public:
  using BaseUpdater::BaseUpdater;
  // Must match the key under checksum in versions.yml, where main() puts the package's digest.
  QString installer_kind() const override { return "appimage"; }
  QString installer_file(const QString &) const override { return NAME; }
  bool poll() { return _poll(); }

protected:
  bool install(const QString &file, const QString &) override {
    // The size is read before the file is removed; main() compares it with the package size to
    // tell a complete update.
    installed = QFileInfo(file).size();
    QFile::remove(file);
    return true;
  }

public:
  // Atomic because install() runs on the updater's thread once start() is used.
  std::atomic<qint64> installed{0};
};

// Sorts its own copy. An even count gives the upper of the two middle values: 4 values give index
// 2. The list must not be empty, which holds because runs is at least 1.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The time includes starting the process and waiting for its end, without a limit. A failure is
// only reported on stderr; the time is returned all the same.
double run_seconds(const QString &program, const QStringList &arguments) {
  QElapsedTimer timer;
  timer.start();
  QProcess process;
  process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process.setStandardOutputFile(QProcess::nullDevice());
  process.start(program, arguments);
  if (!process.waitForFinished(-1) || process.exitCode() != 0)
    std::fprintf(stderr, "%s failed\n", qPrintable(program));
  return timer.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  QLoggingCategory::setFilterRules("*.debug=false\n*.info=false\novtessal.*.warning=true");
  // An unset, non-numeric, zero or negative value reads as not above 0 and falls back to the
  // default; 512 gives 536870912 bytes.
  const qint64 size = qEnvironmentVariableIntValue("BENCH_UPDATE_MIB") > 0
                          ? qEnvironmentVariableIntValue("BENCH_UPDATE_MIB") * MiB
                          : 256 * MiB;
  const int runs = qEnvironmentVariableIntValue("BENCH_UPDATE_RUNS") > 0
                       ? qEnvironmentVariableIntValue("BENCH_UPDATE_RUNS")
                       : 3;
  QTemporaryDir tmp;
  const QString root = QDir(tmp.path()).filePath("site");
  const QString package = QDir(root).filePath("release/" + NAME);
  QDir().mkpath(QFileInfo(package).absolutePath());
  QCryptographicHash hash(QCryptographicHash::Sha256);
  {
    // The inner scope closes the file, flushing its last bytes before the server offers it.
    QFile out(package);
    out.open(QIODevice::WriteOnly);
    QByteArray block(MiB, Qt::Uninitialized);
    // The size is a whole number of MiB, so full blocks fill it exactly. Each block is hashed as
    // it is written, which spares reading the package back for its checksum.
    for (qint64 done = 0; done < size; done += MiB) {
      for (int i = 0; i < block.size(); i += 4)
        *reinterpret_cast<quint32 *>(block.data() + i) = QRandomGenerator::global()->generate();
      out.write(block);
      hash.addData(block);
    }
  }
  put_site_file(
      QDir(root).filePath("versions.yml"),
      QString(
          "5.4.0: {type: release, min: 10.0}\n5.5.0: {type: release, min: 10.0, checksum: {appimage: %1}}\n")
          .arg(QString::fromLatin1(hash.result().toHex()))
          .toUtf8());
  UpdateSiteServer site(root);
  const QString work = QDir(tmp.path()).filePath("tmp");
  QDir().mkpath(work);
  // Qt takes its temporary folder from TMPDIR on Unix, so temporary files made there vanish with
  // tmp.
  qputenv("TMPDIR", QFile::encodeName(work));
  qputenv("FORCE_USE_LATEST_VERSION", "1");
  Options::set("update_site_url", site.url(), Setter::MANUAL);
  Options::set("is_frozen", true, Setter::MANUAL);
  Feature::auto_update = true;
  Host host;
  host.home_path = tmp.path();

  std::vector<double> baseline, measured;
  qint64 peak_above_idle = 0;
  const QString copy = QDir(tmp.path()).filePath("curl.out");
  for (int run = 0; run < runs; ++run) {
    baseline.push_back(run_seconds("curl", {"-s", "-f", "-o", copy, site.url() + "release/" + NAME}) +
                       run_seconds("sha256sum", {copy}));
    QFile::remove(copy);

    // A new updater for each run starts with installed at 0, so an earlier success cannot hide a
    // failed run.
    BenchUpdater updater(host);
    // Read before the peak is reset: with 40000 KiB idle and a later peak of 61000, the run counts
    // as 21000.
    const qint64 idle = status_kib("VmRSS:");
    reset_peak();
    QElapsedTimer timer;
    timer.start();
    updater.poll();
    measured.push_back(timer.nsecsElapsed() / 1e9);
    // Memory keeps the worst run, unlike the times, which are reduced to medians.
    peak_above_idle = std::max(peak_above_idle, status_kib("VmHWM:") - idle);
    if (updater.installed.load() != size)
      std::fprintf(stderr, "the update did not complete (%s)\n", qPrintable(updater.status()));
  }

  // An update asked from the interface: the main loop's 1 ms timer keeps ticking.
  BenchUpdater updater(host);
  updater.poll(); // reads the versions file (and installs once)
  updater.start();
  std::atomic<bool> done{false};
  QObject::connect(
      &updater, &BaseUpdater::appUpdated, &updater, [&] { done = true; }, Qt::DirectConnection);
  qint64 largest_gap_ns = 0;
  QElapsedTimer since;
  QTimer tick;
  tick.setInterval(1);
  // The default coarse timer may shift its ticks, which would blur gaps of a few milliseconds.
  tick.setTimerType(Qt::PreciseTimer);
  // A gap runs from one tick to the next and so includes the normal 1 ms interval; a loop blocked
  // for 15 ms shows up as at least 15.
  QObject::connect(&tick, &QTimer::timeout, [&] {
    largest_gap_ns = std::max(largest_gap_ns, since.nsecsElapsed());
    since.restart();
  });
  // Started before the timer, so the first tick has a valid start to measure from.
  since.start();
  tick.start();
  QEventLoop loop;
  // Queued, so quit() runs from the main thread's event loop. An update that ends before exec() is
  // entered still stops the loop, whereas a direct quit() at that moment would have no effect.
  QObject::connect(&updater, &BaseUpdater::appUpdated, &loop, &QEventLoop::quit, Qt::QueuedConnection);
  updater.request_update("5.5.0");
  loop.exec();
  tick.stop();
  updater.stop();

  const double b = median(baseline), m = median(measured);
  std::printf("package %lld MiB, %d runs (medians)\n", size / MiB, runs);
  std::printf("curl + sha256sum      %8.3f s\n", b);
  // A ratio above 1 means the updater is slower: 1.26 s against 1.20 s gives 1.050.
  std::printf("updater download+check %7.3f s   ratio %.3f (target <= 1.1)\n", m, m / b);
  std::printf("updater peak memory above idle %lld KiB (target < 32768)\n", peak_above_idle);
  std::printf("largest main-loop gap during an interface update %.2f ms (target <= 20)\n",
              largest_gap_ns / 1e6);
  return 0;
}
