// Direct Edit figures with the real `otessal` in console mode, the development server and the
// stand-in editor started through xdg-open, each beside a baseline of the same run:
//   - link to editor: from `otessal "ovtessal://edit/..."` handed to the running console to the
//     stand-in's start, beside `curl` of the same blob followed by `xdg-open` on the same stand-in
//     (targets for 1 MiB: median under 600 ms and within 250 ms of the baseline; 100 MiB: within
//     1.1 times the baseline);
//   - save to server: from the stand-in's end after writing 1 MiB to the server holding the new
//     digest (target: median under 800 ms).
// Usage: bench_direct_edit --link [--runs N] [--skip-large]
#include "tests/support/console_harness.h"
#include "tests/support/direct_edit_harness.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace ovtessal;
using test_support::EditAccount;
using test_support::wait_until;

namespace {

double now_s() {
  return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

double median(std::vector<double> figures) {
  std::sort(figures.begin(), figures.end());
  return figures.empty() ? -1 : figures[figures.size() / 2];
}

// Seconds from the link handed over to the stand-in's start.
double link_to_editor(EditAccount &account, const QString &uid, const QString &name) {
  const int before = account.editor_starts();
  const double start = now_s();
  account.open(account.link(uid, name));
  if (!wait_until([&] { return account.editor_starts() > before; }, 600000))
    return -1;
  return account.editor_start_times().last() - start;
}

// Seconds of `curl` of the blob then `xdg-open` of the file, to the stand-in's start.
double baseline(EditAccount &account, const QString &uid, const QString &name, const QString &folder) {
  const int before = account.editor_starts();
  const QString out = QDir(folder).filePath(name);
  QFile::remove(out);
  const double start = now_s();
  QProcess curl;
  curl.start("curl",
             {"-s", "-f", "-u", "alice:alice-password", "-o", out,
              account.server.baseUrl() + QString("tessalfiles/default/%1/file:content/%2").arg(uid, name)});
  curl.waitForFinished(-1);
  QProcess open;
  open.setProcessEnvironment(account.client.environment());
  open.start("xdg-open", {out});
  open.waitForFinished(-1);
  if (!wait_until([&] { return account.editor_starts() > before; }, 600000))
    return -1;
  return account.editor_start_times().last() - start;
}

void bench_link(EditAccount &account, qint64 size, int runs) {
  const QString name = QString("doc-%1.txt").arg(size);
  const QString uid = account.create_sized(name, size);
  QTemporaryDir folder;
  account.editor("none");
  link_to_editor(account, uid, name); // the first one warms the server and the caches
  std::vector<double> ours, base;
  for (int i = 0; i < runs; ++i) {
    ours.push_back(link_to_editor(account, uid, name));
    base.push_back(baseline(account, uid, name, folder.path()));
  }
  const double o = median(ours) * 1000, b = median(base) * 1000;
  std::printf("link to editor, %lld bytes, median of %d: %.0f ms; baseline (curl + xdg-open) %.0f ms; "
              "difference %.0f ms; ratio %.2f\n",
              size, runs, o, b, o - b, o / b);
}

void bench_save(EditAccount &account, int runs) {
  const QString uid = account.create("save.txt", "start");
  std::vector<double> figures;
  for (int i = 0; i < runs; ++i) {
    QByteArray content(1 << 20, char('a' + i % 26));
    content.append(QByteArray::number(i));
    const QByteArray digest = QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex();
    account.editor("inplace", content);
    const int ends = account.editor_ends();
    account.open(account.link(uid, "save.txt"));
    if (!wait_until([&] { return account.editor_ends() > ends; }, 600000))
      continue;
    if (!wait_until([&] { return account.content(uid) == digest; }, 600000))
      continue;
    figures.push_back(now_s() - account.editor_end_times().last());
    // The next open downloads the new version: wait for the unlock of this one.
    wait_until([&] { return account.doc(uid).value("lockOwner").toString().isEmpty(); }, 60000);
  }
  std::printf("save to server, 1 MiB, median of %zu: %.0f ms (the server asked every 20 ms or so)\n",
              figures.size(), median(figures) * 1000);
}

} // namespace

int link_bench_main(const QStringList &args) {
  int runs = 20;
  const int at = args.indexOf("--runs");
  if (at >= 0 && at + 1 < args.size())
    runs = args[at + 1].toInt();
  EditAccount account;
  bench_link(account, 1 << 20, runs);
  if (!args.contains("--skip-large"))
    bench_link(account, 100LL << 20, std::max(3, runs / 5));
  bench_save(account, std::max(5, runs / 2));
  return 0;
}
