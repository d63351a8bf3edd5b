// Direct Transfer figures, each beside a baseline measured in the same run:
//   - csv: the CSV report of a session of BENCH_CSV_ITEMS (100000) documents, beside sqlite3
//     extracting the same three fields of the same rows with json_extract; the peak memory above
//     idle while the report is written;
//   - plan: the walk of a tree of BENCH_PLAN_FILES (100000) empty files in BENCH_PLAN_FOLDERS
//     (1000) folders, beside `find -printf '%s\n'`; the planning of that selection into a session
//     by the real engine (on the in-process harness), then the pause, resume and cancel of the
//     session; the longest gap of the main loop while the planning runs on the thread pool.
//   - upload: BENCH_UPLOAD_FILES (10000) files of 4 KiB in BENCH_UPLOAD_FOLDERS (100) folders sent
//     by Direct Transfer until the session is done (files per second), beside the same requests
//     (a batch, its upload, "FileManager.Import") sent straight through the server client
//     library by as many plain threads as the engine has processors.
// Environment: BENCH_PHASES (default "csv,plan,upload"), the counts above.
#include "ovtessal/client/remote_client.h"
#include "ovtessal/core/options.h"
#include "ovtessal/core/utils_paths.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/engine/engine.h"
#include "ovtessal/session_csv.h"

#include "orvane/client.h"
#include "orvane/uploads.h"
#include "tests/support/sync_harness.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

using namespace ovtessal;

namespace {

// Gives a figure in KiB, or -1 when the status file can't be opened or lacks the label. "VmHWM:
// 8192 kB" gives 8192: the label is cut by its length, then the first word is parsed.
qint64 status_kib(const char *field) {
  QFile status("/proc/self/status");
  if (!status.open(QIODevice::ReadOnly))
    return -1;
  for (const QByteArray &line : status.readAll().split('\n'))
    if (line.startsWith(field))
      return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
  return -1;
}

// Brings the kernel's peak figure (VmHWM) down to the present resident size. Without it the peak
// would still include the making of the test data and earlier phases. When the file can't be
// opened, the old peak stays.
void reset_peak() {
  QFile refs("/proc/self/clear_refs");
  if (refs.open(QIODevice::WriteOnly))
    refs.write("5");
}

// The fallback serves both an unset variable and one that isn't a number. Zero and negative
// numbers are passed on as they are.
int env_int(const char *name, int fallback) {
  bool ok = false;
  const int value = qEnvironmentVariableIntValue(name, &ok);
  return ok ? value : fallback;
}

// The time includes starting the program. Its output goes to the null device, so no time is spent
// collecting it here.
double run_seconds(const QString &program, const QStringList &args) {
  QElapsedTimer timer;
  timer.start();
  QProcess process;
  process.setStandardOutputFile(QProcess::nullDevice());
  process.start(program, args);
  process.waitForFinished(-1);
  return timer.nsecsElapsed() / 1e9;
}

void csv_phase() {
  const int count = env_int("BENCH_CSV_ITEMS", 100000);
  QTemporaryDir home;
  const QString db = home.filePath("engine.db");
  Session session;
  {
    EngineDAO dao(db);
    session.uid = dao.sessions().create_session("/ws/target", "uid", count, "engine", "bench");
    // Item 250 gets the path "/ws/target/folder 2/file 250.txt", as i / 100 picks the folder. Its
    // title holds quotes and a comma, so the CSV writer has to escape each row.
    dao.grouped_writes([&] {
      for (int i = 0; i < count; ++i)
        dao.sessions().save_session_item(
            session.uid, {{"path", QString("/ws/target/folder %1/file %2.txt").arg(i / 100).arg(i)},
                          {"type", "File"},
                          {"facets", QJsonArray{"Downloadable"}},
                          {"properties", QJsonObject{{"dc:title", QString("file \"%1\", copy").arg(i)},
                                                     {"dc:creator", "alice"}}}});
    });
    // The session object was never read back from the database, so the fields for the report are
    // filled in by hand.
    session.remote_path = "/ws/target";
    session.engine = "engine";
    session.completed_on = "2021-03-04 10:20:30";

    // Taken once the rows exist, so memory still held from creating them counts as idle and not as
    // the report's.
    const qint64 idle = status_kib("VmRSS:");
    reset_peak();
    QElapsedTimer timer;
    timer.start();
    SessionCsv csv(home.path(), session);
    csv.create_tmp();
    // The DAO's walk calls the row visitor directly, so no list of rows is built here between the
    // database and the CSV. The restart callback is passed through to the walk.
    csv.store_rows([&](const std::function<void()> &restart, const SessionCsv::RowVisitor &row) {
      dao.sessions().each_session_item_fields(session.uid, restart, row);
    });
    const double ours = timer.nsecsElapsed() / 1e9;
    const qint64 peak = status_kib("VmHWM:") - idle;

    // The key dc:title is quoted inside the JSON path because of its colon.
    const QString query = QString("SELECT json_extract(data, '$.path'), json_extract(data, "
                                  "'$.properties.\"dc:title\"'), json_extract(data, '$.type') FROM "
                                  "SessionItems WHERE session_id = %1 ORDER BY rowid;")
                              .arg(session.uid);
    // Runs while the DAO still has the database open. It discards its output, whereas our time
    // includes writing the report.
    const double baseline = run_seconds("sqlite3", {"-csv", db, query});
    std::printf("csv: %d items in %.3f s, sqlite3 json_extract %.3f s, ratio %.2f; peak %.1f MiB above idle; "
                "report %lld bytes\n",
                count, ours, baseline, ours / baseline, peak / 1024.0,
                static_cast<long long>(QFileInfo(csv.output_file()).size()));
  }
}

void plan_phase() {
  const int files = env_int("BENCH_PLAN_FILES", 100000);
  const int folders = env_int("BENCH_PLAN_FOLDERS", 1000);
  QTemporaryDir source;
  const QString root = source.filePath("tree");
  for (int f = 0; f < folders; ++f)
    QDir().mkpath(QString("%1/folder %2").arg(root).arg(f));
  // Files are dealt out in turn: with 1000 folders, file 1234 lands in "folder 234". Opening for
  // writing is enough to create an empty file. The folder count must not be 0, since it is the
  // divisor.
  for (int i = 0; i < files; ++i) {
    QFile file(QString("%1/folder %2/file %3.bin").arg(root).arg(i % folders).arg(i));
    file.open(QIODevice::WriteOnly);
  }

  QElapsedTimer timer;
  timer.start();
  QMap<QString, qint64> selection;
  // The walk's cost includes filling the map, which keeps the paths sorted and is reused as the
  // selection of the transfer.
  utils::get_tree_list(root, [&](const QString &path, qint64 size) {
    selection.insert(path, size);
    return true;
  });
  const double walk = timer.nsecsElapsed() / 1e9;
  const double find = run_seconds("find", {root, "-printf", "%s\n"});
  std::printf("walk: %lld entries in %.3f s, find %.3f s, ratio %.2f\n",
              static_cast<long long>(selection.size()), walk, find, walk / find);

  // The processors are held off (the engine is paused) so that the figures are the planning's.
  test_support::SyncHarness sync;
  Engine &engine = sync.engine();
  // Must come before the request, otherwise uploads could start during the planning.
  engine.suspend();
  DirectTransferRequest request;
  request.selection = selection;
  request.remote_parent_path = "/default-domain/UserWorkspaces/alice";
  request.remote_parent_ref = "unknown";
  request.remote_parent_title = "alice";

  const qint64 idle = status_kib("VmRSS:");
  reset_peak();
  qint64 longest_gap_ns = 0;
  QElapsedTimer gap;
  gap.start();
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    longest_gap_ns = std::max(longest_gap_ns, gap.nsecsElapsed());
    gap.restart();
  });
  // The ticks run on the main thread, so longest_gap_ns needs no lock although the planning runs
  // elsewhere.
  ticker.start(1);
  timer.restart();
  engine.direct_transfer_async(request);
  EngineDAO &dao = *engine.dao();
  // Polls until the session exists and at least as many transfers as selected entries are stored.
  // It relies on the fresh engine database giving its first session the number 1, and has no time
  // limit. The two queries run on the main thread, so their time is part of the measured gap.
  while (!dao.sessions().get_session(1) ||
         dao.get_count(EngineDAO::CountCondition::DirectTransfer) < selection.size())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  const double planning = timer.nsecsElapsed() / 1e9;
  ticker.stop();
  // Read before the pause, resume and cancel, so it covers the planning only.
  const qint64 peak = status_kib("VmHWM:") - idle;

  timer.restart();
  // The pause is timed on the DAO alone, while the resume and cancel go through the engine. The
  // order matters: the resume needs a paused session.
  dao.sessions().pause_session(1);
  const double pause = timer.nsecsElapsed() / 1e9;
  timer.restart();
  engine.resume_session(1);
  const double resume = timer.nsecsElapsed() / 1e9;
  timer.restart();
  engine.cancel_session(1);
  const double cancel = timer.nsecsElapsed() / 1e9;
  std::printf(
      "plan: %lld items in %.3f s (walk + planning %.3f s), main-loop gap at most %.1f ms, peak %.1f MiB "
      "above idle; pause %.3f s, resume %.3f s, cancel %.3f s\n",
      static_cast<long long>(selection.size()), planning, walk + planning, longest_gap_ns / 1e6,
      peak / 1024.0, pause, resume, cancel);
}

void upload_phase() {
  const int files = env_int("BENCH_UPLOAD_FILES", 10000);
  const int folders = env_int("BENCH_UPLOAD_FOLDERS", 100);
  const int threads = 10; // the engine's processors
  QTemporaryDir source;
  const QString root = source.filePath("up");
  const QByteArray content(4096, 'x');
  QStringList paths;
  for (int f = 0; f < folders; ++f)
    QDir().mkpath(QString("%1/folder %2").arg(root).arg(f));
  for (int i = 0; i < files; ++i) {
    // The paths are kept so that the plain threads later send the very same files.
    paths.append(QString("%1/folder %2/file %3.bin").arg(root).arg(i % folders).arg(i));
    QFile file(paths.last());
    file.open(QIODevice::WriteOnly);
    file.write(content);
  }
  test_support::SyncHarness sync;
  Engine &engine = sync.engine();
  const QString token = sync.server().token("alice", "alice-password");
  const QJsonObject personal = sync.server().operation(token, "UserWorkspace.Get", {}).json();
  // Creates a folder in alice's personal workspace and returns its JSON, from which the path and
  // uid are used. Each side of the comparison gets its own folder, so equal file names don't meet.
  const auto make_target = [&](const QString &title) {
    return sync.server()
        .operation(token, "FileManager.CreateFolder", {{"title", title}}, personal.value("path").toString())
        .json();
  };

  const QJsonObject target = make_target("dt");
  DirectTransferRequest request;
  // The root is sent as a folder, so the transfer covers it and its subfolders: with 100 folders,
  // the 101 in the printed line.
  request.folders = QStringList{root};
  request.remote_parent_path = target.value("path").toString();
  request.remote_parent_ref = target.value("uid").toString();
  QElapsedTimer timer;
  timer.start();
  engine.direct_transfer_async(request);
  EngineDAO &dao = *engine.dao();
  while (true) {
    const std::optional<Session> session = dao.sessions().get_session(1);
    // Only DONE ends the loop. A session in another state, or not created yet, is polled again
    // after at most about 20 ms of events.
    if (session && session->status == TransferStatus::DONE)
      break;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  const double ours = timer.nsecsElapsed() / 1e9;

  // Created between the two timings, so it counts in neither.
  const QJsonObject plain_target = make_target("plain");
  orvane::Client &client = engine.remote()->client();
  // Shared by the threads: each increment hands out an index once, so no file is sent twice. A
  // thread stops when its index reaches the file count.
  std::atomic<int> next{0};
  timer.restart();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (int i = next++; i < files; i = next++) {
        // Each file has a batch of its own, so index 0 names the same blob in the upload and in
        // the import.
        orvane::Batch batch = client.uploads().batch();
        // at() reads the shared list without detaching it, which the non-const [] could do while
        // other threads read.
        const orvane::FileBlob blob = orvane::FileBlob::from_path(paths.at(i));
        batch.get_uploader(blob, false, 0)->upload();
        orvane::Operation operation;
        operation.command = "FileManager.Import";
        // The files all go straight into one folder, without the subfolders that the engine's side
        // has to create.
        operation.context = {{"currentDocument", plain_target.value("path").toString()}};
        batch.execute(operation, 0);
      }
    });
  // The joins come before the time is read, so it covers the last import. They also keep the
  // captured locals alive while threads use them.
  for (auto &thread : pool)
    thread.join();
  const double plain = timer.nsecsElapsed() / 1e9;
  // This ratio compares speeds, so higher is better for the engine, unlike the time ratios of the
  // other phases. With 10,000 files in 50 s against 40 s, it is 200 / 250 = 0.80.
  std::printf(
      "upload: %d files in %.2f s (%.0f files/s, with %d folders), %d plain threads %.2f s (%.0f files/s), "
      "ratio %.2f\n",
      files, ours, files / ours, folders + 1, threads, plain, files / plain,
      (files / ours) / (files / plain));
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  QLoggingCategory::setFilterRules("*.debug=false\n*.info=false");
  // The names are split at commas without trimming, so "csv, plan" selects only csv. The phases
  // run in the fixed order below, whatever the order in the list.
  const QStringList phases = qEnvironmentVariable("BENCH_PHASES", "csv,plan,upload").split(',');
  if (phases.contains("csv"))
    csv_phase();
  if (phases.contains("plan"))
    plan_phase();
  if (phases.contains("upload"))
    upload_phase();
  return 0;
}
