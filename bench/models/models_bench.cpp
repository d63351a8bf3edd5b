// The list models of the interface with large and busy lists:
//  - memory: an issue list (ErrorsModel) of N formatted pairs, as heap in use above the empty
//    model; baseline: the same rows held as the list of maps the UI API returns;
//  - reload: replacing the N rows (the model reset a view reacts to), and a view-like read of
//    every role of the first 50 rows after it; baseline: copying the list of maps;
//  - progress tick: one file action's export on a 10-row transfer list: rows and roles signalled,
//    and the time per tick; baseline: one bare dataChanged emission.
//
//   bench_models [rows]     (10000 by default)
#include "ovtessal/core/options.h"
#include "ovtessal/gui/models.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <vector>

using namespace ovtessal;
using namespace ovtessal::gui;

namespace {

QString translate(const QString &label, const QStringList &values) {
  if (label == "BYTE_ABBREV")
    return "B";
  return values.isEmpty() ? label : label + " " + values.join(' ');
}

double heap_mib() {
  malloc_trim(0);
  const struct mallinfo2 info = mallinfo2();
  return double(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

// A formatted pair as the UI API builds it for the issue lists: every key of the pair's export
// and the extra ones, with texts of realistic lengths.
QList<QVariantMap> issue_rows(int count) {
  QList<QVariantMap> rows;
  rows.reserve(count);
  for (int i = 0; i < count; ++i) {
    const QString parent = QString("/Projects/2027/Customer %1/Reports").arg(i % 97);
    const QString name = QString("quarterly report %1 final version.docx").arg(i);
    rows.append(
        {{"state", "synchronized"},
         {"last_sync_date", "03/01/2027 21:05"},
         {"last_sync_direction", "upload"},
         {"name", name},
         {"remote_name", name},
         {"last_error", "DUPLICATE_DOCUMENT"},
         {"local_path", parent + "/" + name},
         {"local_parent_path", parent},
         {"remote_ref", QString("defaultFileSystemItemFactory#default#%1").arg(0x10000000 + i, 0, 16)},
         {"doc_type", "File"},
         {"folderish", false},
         {"id", i + 1},
         {"size", qint64(1000 + i) * 1024},
         {"last_transfer", "upload"},
         {"last_sync", 120},
         {"last_contributor", "Alice Martin"},
         {"last_remote_update", "03/01/2027 21:04"},
         {"last_local_update", "03/01/2027 21:03"},
         {"remote_can_update", true},
         {"remote_can_rename", true},
         {"last_error_details", "The server refused the document: a document of that name exists."}});
  }
  return rows;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void bench_memory(int count) {
  double list_mib = 0;
  {
    const double before = heap_mib();
    QList<QVariantMap> rows = issue_rows(count);
    list_mib = heap_mib() - before;
  }
  FileModel model(translate);
  const double empty = heap_mib();
  {
    QList<QVariantMap> rows = issue_rows(count);
    model.add_files(rows);
  }
  const double filled = heap_mib() - empty;
  std::printf("memory: %d rows in ErrorsModel: %.1f MiB above empty (target <= 30 MiB); "
              "baseline list of maps: %.1f MiB; ratio %.2f\n",
              model.rowCount(), filled, list_mib, filled / list_mib);
}

void bench_reload(int count) {
  FileModel model(translate);
  const QList<QVariantMap> rows = issue_rows(count);
  std::vector<double> reset_ms, read_ms, copy_ms;
  for (int round = 0; round < 7; ++round) {
    QElapsedTimer timer;
    timer.start();
    QList<QVariantMap> copy = rows;
    copy.detach();
    for (QVariantMap &row : copy)
      row.detach();
    copy_ms.push_back(timer.nsecsElapsed() / 1e6);

    timer.restart();
    model.add_files(rows);
    reset_ms.push_back(timer.nsecsElapsed() / 1e6);

    timer.restart();
    const QHash<int, QByteArray> roles = model.roleNames();
    int touched = 0;
    for (int row = 0; row < std::min(50, model.rowCount()); ++row)
      for (int role : roles.keys())
        touched += model.data(model.index(row, 0), role).isValid() ? 1 : 0;
    read_ms.push_back(timer.nsecsElapsed() / 1e6);
    if (touched == 0)
      std::printf("nothing read\n");
  }
  const double reset = median(reset_ms), copy = median(copy_ms);
  std::printf("reload: %d rows reset in %.1f ms (median of 7), first 50 rows read in %.2f ms; "
              "baseline copy of the maps: %.1f ms; ratio %.2f\n",
              count, reset, median(read_ms), copy, reset / copy);
}

void bench_progress_tick() {
  TransferModel model(translate);
  QList<QVariantMap> rows;
  for (int i = 0; i < 10; ++i)
    rows.append({{"uid", i},
                 {"name", QString("file%1.bin").arg(i)},
                 {"status", "ONGOING"},
                 {"progress", 0.0},
                 {"transfer_type", i < 5 ? "download" : "upload"},
                 {"engine", "e1"},
                 {"is_direct_edit", false},
                 {"filesize", 42 * 1024 * 1024},
                 {"tmpname", QString()}});
  model.set_transfers(rows);
  int signals = 0, rows_touched = 0, roles_touched = 0;
  QObject::connect(&model, &QAbstractItemModel::dataChanged,
                   [&](const QModelIndex &top, const QModelIndex &bottom, const QVector<int> &roles) {
                     ++signals;
                     rows_touched += bottom.row() - top.row() + 1;
                     roles_touched += roles.size();
                   });
  const int ticks = 20000;
  QElapsedTimer timer;
  timer.start();
  for (int i = 0; i < ticks; ++i)
    model.set_progress({{"name", "file7.bin"},
                        {"action_type", "Upload"},
                        {"progress", 100.0 * i / ticks},
                        {"speed", 1.0e6 + i}});
  const double tick_us = timer.nsecsElapsed() / 1e3 / ticks;
  const double per_tick_signals = double(signals) / ticks, per_tick_rows = double(rows_touched) / ticks,
               per_tick_roles = double(roles_touched) / ticks;

  QObject receiver;
  int bare = 0;
  QObject::connect(&model, &QAbstractItemModel::dataChanged, &receiver, [&] { ++bare; });
  timer.restart();
  for (int i = 0; i < ticks; ++i)
    Q_EMIT model.dataChanged(model.index(7, 0), model.index(7, 0), {Qt::UserRole + 4, Qt::UserRole + 9});
  const double bare_us = timer.nsecsElapsed() / 1e3 / ticks;
  std::printf(
      "progress tick on 10 transfers: %.2f signals, %.2f rows, %.2f roles per tick; %.2f us per tick; "
      "baseline bare dataChanged: %.2f us; ratio %.1f\n",
      per_tick_signals, per_tick_rows, per_tick_roles, tick_us, bare_us, tick_us / bare_us);
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  Options::reset();
  const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 10000;
  bench_memory(count);
  bench_reload(count);
  bench_progress_tick();
  return 0;
}
