// 1 GiB download and upload through the remote client against the development server, beside
// curl moving the same bytes to the same endpoints in the same run. Prints the throughputs, their
// ratio and the peak memory of each transfer above the idle process. The checked download is also
// set beside curl writing and hashing the bytes in one pass (curl | tee FILE | md5sum).
#include "ovtessal/client/engine_transfer_store.h"
#include "ovtessal/client/remote_client.h"
#include "ovtessal/core/options.h"
#include "tests/support/devserver_harness.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

using namespace ovtessal;

namespace {

constexpr qint64 MiB = 1048576;
// Both constants are qint64, so sizes and offsets built from them are computed in 64 bits. SIZE is
// a whole number of MiB, which write_file needs because it writes whole blocks only.
constexpr qint64 SIZE = 1024 * MiB;

// Returns the number on the first line that begins with `field`, which must include the colon, or
// -1 when the file can't be opened or no line matches.
qint64 status_kib(const char *field) {
  QFile status("/proc/self/status");
  if (!status.open(QIODevice::ReadOnly)) {
    return -1;
  }
  for (const QByteArray &line : status.readAll().split('\n')) {
    if (line.startsWith(field)) {
      // For "VmRSS:" and the line "VmRSS:    5120 kB", the part after the name trims to "5120 kB"
      // and its first word gives 5120.
      return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    }
  }
  return -1;
}

// Resets the peak resident size to the current one.
void reset_peak() {
  // On Linux, writing 5 here sets VmHWM back to the current resident size. If the file can't be
  // opened nothing is reset, and the next peak read still covers whatever ran earlier.
  QFile refs("/proc/self/clear_refs");
  if (refs.open(QIODevice::WriteOnly)) {
    refs.write("5");
  }
}

struct Figure {
  double seconds = 0;
  // Covers this process alone. curl runs as a child with its own memory, so `print` shows the peak
  // for the remote side only.
  qint64 peak_above_idle_kib = 0;
};

// The idle size is read before the reset and the clock starts last, so neither /proc access is
// counted in the time of `run`.
Figure measure(const std::function<void()> &run) {
  const qint64 idle = status_kib("VmRSS:");
  reset_peak();
  QElapsedTimer timer;
  timer.start();
  run();
  Figure f;
  // The clock is read before VmHWM, which keeps the parsing of /proc out of the seconds.
  f.seconds = double(timer.nsecsElapsed()) / 1e9;
  f.peak_above_idle_kib = status_kib("VmHWM:") - idle;
  if (qEnvironmentVariableIsSet("BENCH_VERBOSE")) {
    std::printf("idle %lld KiB, peak %lld KiB\n", static_cast<long long>(idle),
                static_cast<long long>(status_kib("VmHWM:")));
  }
  return f;
}

void run_curl(const QStringList &args) {
  QProcess curl;
  curl.start("curl", args);
  // The -1 waits without a time limit, as a transfer may take long. A curl that can't be started,
  // crashes or exits with a non-zero code ends the whole benchmark, so a failed transfer never
  // yields a figure.
  if (!curl.waitForFinished(-1) || curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0) {
    qFatal("curl failed: %s", curl.readAllStandardError().constData());
  }
}

// curl streaming the answer through `tee` into the file and into the digest program at once:
// the same bytes written and hashed in one pass, the baseline of a checked download.
QString run_curl_hashed(const QStringList &curl_args, const QString &out, const QString &hasher) {
  QProcess curl, tee, hash;
  // The pipes have to be joined before the processes start: curl's output feeds tee, and tee's
  // output feeds the digest program while tee also writes `out`.
  curl.setStandardOutputProcess(&tee);
  tee.setStandardOutputProcess(&hash);
  hash.start(hasher, QStringList());
  tee.start("tee", {out});
  curl.start("curl", curl_args);
  // Each stage is checked by itself, so a failed write in tee is caught even if the digest program
  // ends normally.
  for (QProcess *p : {&curl, &tee, &hash}) {
    if (!p->waitForFinished(-1) || p->exitStatus() != QProcess::NormalExit || p->exitCode() != 0) {
      qFatal("%s failed: %s", qPrintable(p->program()), p->readAllStandardError().constData());
    }
  }
  // The digest program prints the hex digest, spaces and then a name; the text before the first
  // space is the digest.
  return QString::fromLatin1(hash.readAllStandardOutput()).section(' ', 0, 0);
}

// Writes size / MiB whole blocks, so a remainder below 1 MiB would be dropped.
void write_file(const QString &path, qint64 size) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    qFatal("cannot write %s", qPrintable(path));
  }
  QByteArray block(MiB, 'b');
  for (qint64 i = 0; i < size / MiB; ++i) {
    // Changes the first byte so that neighbouring blocks differ. The value wraps after 256 blocks:
    // blocks 0 and 256 are the same.
    block[0] = char(i);
    file.write(block);
  }
}

void print(const char *what, const Figure &ours, const Figure &curl) {
  const double ours_rate = double(SIZE) / MiB / ours.seconds;
  const double curl_rate = double(SIZE) / MiB / curl.seconds;
  std::printf("%-34s remote %7.1f MiB/s (%.2f s, peak +%lld KiB) | curl %7.1f MiB/s (%.2f s) | ratio %.2f\n",
              what, ours_rate, ours.seconds, static_cast<long long>(ours.peak_above_idle_kib), curl_rate,
              curl.seconds, ours_rate / curl_rate);
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  QLoggingCategory::setFilterRules("*.debug=false\n*.info=false");
  Options::reset();
  QTemporaryDir home;
  // BENCH_DIGEST=sha256 makes the server give SHA-256 digests (MD5 by default).
  const QString algorithm = qEnvironmentVariable("BENCH_DIGEST", "md5");
  test_support::DevServerHarness::Options server_options;
  // The same name also selects the local digest program further down: "sha256" becomes
  // "sha256sum". It must therefore be a name that both the server option and such a program
  // accept.
  if (algorithm != "md5") {
    server_options.extra_args = QStringList{QStringLiteral("--digest"), algorithm};
  }
  test_support::DevServerHarness server(server_options);
  const QString device = "0123456789abcdef0123456789abcdef";
  const QString token = server.token("alice", "alice-password", device);
  EngineDAO dao(home.filePath("engine.db"));
  // `remote` gets a pointer to this store, and the store is built on `dao`. Declared in this
  // order, they are destroyed in reverse, so each outlives its user.
  EngineTransferStore store(dao);
  Remote::Settings s;
  s.url = server.baseUrl();
  s.user_id = "alice";
  s.device_id = device;
  s.version = OVTESSAL_VERSION;
  s.token = token;
  s.dao = &store;
  Remote remote(s);

  const QJsonObject folder = server.control(
      "documents/create",
      {{"as", "alice"}, {"parent", "/default-domain/workspaces"}, {"type", "Workspace"}, {"title", "Bench"}});
  const QString folder_uid = folder.value("uid").toString();
  remote.register_as_root(folder_uid);
  // The parent is the path returned for the workspace just created. The size goes as a double
  // because JSON numbers are doubles here; 1073741824 is held exactly.
  const QJsonObject doc = server.control("documents/create", {{"as", "alice"},
                                                              {"parent", folder.value("path").toString()},
                                                              {"title", "big.bin"},
                                                              {"size", double(SIZE)}});
  const RemoteFileInfo info =
      remote.get_fs_info("defaultFileSystemItemFactory#default#" + doc.value("uid").toString());
  // The item's download URL is relative to the server: curl needs the base URL in front, while
  // `remote.download` takes it as it is.
  const QString url = server.baseUrl() + *info.download_url;
  const QStringList auth = {"-H", "X-Authentication-Token: " + token};
  const int rounds = 3;

  // Downloads: the same URL; the client's digest check is measured apart.
  Figure ours_dl, curl_dl, checked_dl, curl_hashed_dl;
  // Every round runs curl, curl with hashing, the remote client without its digest check and then
  // with it. The output file is removed before each, so all four create a new file.
  for (int round = 0; round < rounds; ++round) {
    const QString out = home.filePath("dl.bin");
    QFile::remove(out);
    // With -f, curl exits with an error on an HTTP status of 400 or above, which `run_curl` turns
    // into the end of the program instead of timing an error page.
    Figure c = measure([&] { run_curl(QStringList{"-sS", "-f", "-o", out} + auth + QStringList{url}); });
    QFile::remove(out);
    QString curl_digest;
    Figure h = measure([&] {
      curl_digest =
          run_curl_hashed(QStringList{"-sS", "-f"} + auth + QStringList{url}, out, algorithm + "sum");
    });
    // Confirms, outside the timed part, that curl received the bytes the server describes. It
    // holds only while both sides use the same algorithm.
    if (curl_digest != *info.digest) {
      qFatal("curl's digest %s differs from the server's %s", qPrintable(curl_digest),
             qPrintable(*info.digest));
    }
    QFile::remove(out);
    // The two remote downloads differ only in this option, so the gap between their times is the
    // cost of the check.
    Options::set("disabled_file_integrity_check", true, Setter::MANUAL);
    Figure o = measure([&] { remote.download(*info.download_url, "/dl.bin", out, *info.digest); });
    // Both remote downloads use the path "/dl.bin". Removing the transfer record kept for it lets
    // the next one start without a trace of this one.
    dao.transfers().remove_transfer(TransferKind::Download, std::nullopt, QString("/dl.bin"));
    QFile::remove(out);
    Options::set("disabled_file_integrity_check", false, Setter::MANUAL);
    Figure k = measure([&] { remote.download(*info.download_url, "/dl.bin", out, *info.digest); });
    dao.transfers().remove_transfer(TransferKind::Download, std::nullopt, QString("/dl.bin"));
    QFile::remove(out);
    // The first round is taken as it is, since the initial 0 seconds could never be beaten. The
    // peak memory comes along with the fastest round and is not a minimum of its own.
    if (round == 0 || o.seconds < ours_dl.seconds)
      ours_dl = o;
    if (round == 0 || c.seconds < curl_dl.seconds)
      curl_dl = c;
    if (round == 0 || k.seconds < checked_dl.seconds)
      checked_dl = k;
    if (round == 0 || h.seconds < curl_hashed_dl.seconds)
      curl_hashed_dl = h;
  }

  // Uploads: a 1 GiB file in 20 MiB chunks into a batch, then linked by "OrvaneTessal.CreateFile".
  const QString file = home.filePath("up.bin");
  write_file(file, SIZE);
  const qint64 chunk = 20 * MiB;
  // Rounds up: 1024 MiB in pieces of 20 MiB gives 52 chunks, 51 full ones and a last one of 4 MiB.
  const int chunks = int((SIZE + chunk - 1) / chunk);
  QDir(home.path()).mkpath("chunks");
  {
    QFile in(file);
    in.open(QIODevice::ReadOnly);
    // The pieces are cut before any timing, because curl sends each from a file of its own. The
    // last read returns just the 4 MiB left.
    for (int i = 0; i < chunks; ++i) {
      QFile part(home.filePath(QString("chunks/%1").arg(i)));
      part.open(QIODevice::WriteOnly | QIODevice::Truncate);
      part.write(in.read(chunk));
    }
  }
  const QString parent_id = "defaultSyncRootFolderItemFactory#default#" + folder_uid;
  Figure ours_up, curl_up;
  for (int round = 0; round < rounds; ++round) {
    const QString batch_id =
        remote.client().uploads().batch().uid; // created outside the timed part, as curl's
    // One curl command carries all 53 requests, 52 chunks and the final link, so it can reuse its
    // connection. Options don't carry over --next, hence the headers repeated for each request.
    QStringList args;
    for (int i = 0; i < chunks; ++i) {
      if (i > 0) {
        args << "--next";
      }
      args << "-sS"
           << "-f"
           << "-o"
           << "/dev/null" << auth << "-H"
           << "Content-Type: application/octet-stream"
           << "-H"
           << "X-File-Name: curl.bin"
           << "-H" << QString("X-File-Size: %1").arg(SIZE) << "-H"
           << "X-File-Type: application/octet-stream"
           << "-H"
           << "X-Upload-Type: chunked"
           << "-H" << QString("X-Upload-Chunk-Index: %1").arg(i) << "-H"
           << QString("X-Upload-Chunk-Count: %1").arg(chunks) << "--data-binary"
           << "@" + home.filePath(QString("chunks/%1").arg(i))
           << server.apiUrl() + QString("upload/%1/0").arg(batch_id);
    }
    // Sent last, once all chunks are in the batch. The round number in the file name keeps the
    // documents of different rounds apart.
    args << "--next"
         << "-sS"
         << "-f"
         << "-o"
         << "/dev/null" << auth << "-H"
         << "Content-Type: application/json"
         << "--data-binary"
         << QString(R"({"params":{"parentId":"%1","filename":"curl%2.bin"}})").arg(parent_id).arg(round)
         << server.apiUrl() + QString("upload/%1/0/execute/OrvaneTessal.CreateFile").arg(batch_id);
    Figure c = measure([&] { run_curl(args); });
    // Sends the same 1 GiB from the single file up.bin, under a name that no other round or curl
    // uses.
    Figure o = measure([&] { remote.stream_file(parent_id, file, QString("ours%1.bin").arg(round)); });
    if (round == 0 || o.seconds < ours_up.seconds)
      ours_up = o;
    if (round == 0 || c.seconds < curl_up.seconds)
      curl_up = c;
  }

  std::printf("best of %d rounds, 1 GiB each, %s digests\n", rounds, qPrintable(algorithm));
  print("download", ours_dl, curl_dl);
  // Plain curl doesn't hash, so this ratio includes the price of the check. The next line compares
  // the same download with a baseline that hashes too.
  print("download with the digest check", checked_dl, curl_dl);
  // Here the ratio divides times, baseline over remote: 4 s against 5 s gives 0.80, so above 1 the
  // remote client is faster, as in the other lines.
  std::printf("%-34s curl | tee | %ssum %7.1f MiB/s (%.2f s) | checked download / it: ratio %.2f\n",
              "one-pass baseline", qPrintable(algorithm), double(SIZE) / MiB / curl_hashed_dl.seconds,
              curl_hashed_dl.seconds, curl_hashed_dl.seconds / checked_dl.seconds);
  print("upload (20 MiB chunks) and link", ours_up, curl_up);
  return 0;
}
