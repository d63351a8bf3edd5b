// The list models under Qt's model tester (a broken model contract aborts the test), with a
// translation that shows the label and its values.
#include <QAbstractItemModelTester>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

#include "ovtessal/core/objects_transfer.h"
#include "ovtessal/core/options.h"
#include "ovtessal/gui/models.h"
#include "tests/support/manager_fakes.h"
#include "tests/support/time_zone.h"
#include "tests/unit/utils/qt_printers.h"

using namespace ovtessal;
using namespace ovtessal::gui;

namespace {

// Handed to the models as their translator. A label without values comes back as it is, and one
// with values shows them in brackets, so a test sees both which label a model asked for and what
// it passed: "STARTED_ON" with one date gives "STARTED_ON(2021-03-04 11:20)".
QString fake_translate(const QString &label, const QStringList &values) {
  // The unit has to be a real letter, because expected sizes such as "42.0 MiB" end in it.
  if (label == "BYTE_ABBREV")
    return "B";
  // A usable pattern is needed here, or dates would be built from the label text. It stops at
  // minutes, which is why 10:20:30 is expected without its seconds.
  if (label == "DATETIME_FORMAT")
    return "%Y-%m-%d %H:%M";
  return values.isEmpty() ? label : label + "(" + values.join(",") + ")";
}

constexpr double MiB = 1024.0 * 1024.0;

// Looks the role number up by its name, so the tests do not depend on how a model numbers its
// roles. A name the model does not have gives -1 instead of an error.
int role_of(const QAbstractItemModel &model, const char *name) {
  return model.roleNames().key(name, -1);
}

QVariant shown(const QAbstractItemModel &model, int row, const char *role) {
  return model.data(model.index(row, 0), role_of(model, role));
}

// The role names of every dataChanged signal recorded, one list per signal.
QList<QStringList> changed_roles(const QSignalSpy &spy, const QAbstractItemModel &model) {
  QList<QStringList> all;
  for (const QList<QVariant> &signal : spy) {
    QStringList names;
    // Argument 2 of dataChanged is the list of roles; arguments 0 and 1 are the first and last
    // index of the changed range.
    for (int role : signal.at(2).value<QVector<int>>())
      names << QString::fromUtf8(model.roleNames().value(role));
    // Sorting makes the result independent of the order in which a model lists its roles, so
    // expected lists have to be written in alphabetical order.
    names.sort();
    all << names;
  }
  return all;
}

// Pairs a model with its tester. The tester is attached while the model is still empty, so it
// watches each later insertion, change and reset.
template <typename Model> struct Tested {
  Tested() : model(fake_translate), tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal) {}
  // Must stay declared before the tester: members are built in this order and destroyed in
  // reverse, and the tester holds a pointer to the model.
  Model model;
  QAbstractItemModelTester tester;
};

// For an upload the transferred amount comes from "progress", a percentage of "filesize". For a
// download it comes from the size of the file named by "tmpname", so the downloads below pass 0 as
// progress and still show 50%.
QVariantMap transfer_row(const QString &name, const QString &type, double size, double progress,
                         const QString &tmpname = QString()) {
  return {{"uid", 1},
          {"name", name},
          {"status", 1},
          {"progress", progress},
          {"transfer_type", type},
          {"engine", "e1"},
          {"is_direct_edit", false},
          {"filesize", size},
          {"tmpname", tmpname}};
}

TEST(TransferModel, ProgressTexts) {
  QTemporaryDir dir;
  const QString partial = QDir(dir.path()).filePath("part");
  QFile file(partial);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // 1536 bytes are 1.5 KiB: half of a 3072-byte download, and more than the whole of a 1024-byte
  // one.
  file.write(QByteArray(1536, 'x'));
  file.close();

  // In case "d" the progress is 1000 / 42 = 23.8 percent: that share of 42 MiB is 10.0 MiB, and
  // the percentage is cut to 23, not rounded to 24. The arrow and the speed appear only in the
  // cases whose speed is above zero. A partial file that does not exist counts as 0 bytes.
  struct Case {
    QVariantMap row;
    double speed;
    QString expected;
  } cases[] = {
      {transfer_row("a", "download", 42 * MiB, 0, QDir(dir.path()).filePath("missing")), 0,
       "0.0 B / 42.0 MiB (0%)"},
      {transfer_row("b", "download", 3072, 0, partial), 0, "1.5 KiB / 3.0 KiB (50%)"},
      {transfer_row("c", "download", 1024, 0, partial), 0, "1.5 KiB / 1.0 KiB (100%)"}, // never above 100
      {transfer_row("d", "upload", 42 * MiB, 10.0 * 100 / 42, {}), 1.2 * MiB,
       "10.0 MiB / 42.0 MiB (23%) ↑ 1.2 MiB/s"},
      {transfer_row("e", "upload", 0, 50, {}), 0, "0.0 B / 0.0 B (0%)"}, // an empty file counts as one byte
      {transfer_row("f", "download", 3072, 0, partial), 2048, "1.5 KiB / 3.0 KiB (50%) ↓ 2.0 KiB/s"},
  };
  for (const Case &c : cases) {
    // A new model for each case, so that no row or speed carries over from the one before.
    Tested<TransferModel> t;
    QVariantMap row = c.row;
    row["speed"] = c.speed;
    t.model.set_transfers(QList<QVariantMap>{row});
    EXPECT_EQ(shown(t.model, 0, "progress_metrics").toString(), c.expected) << c.row.value("name").toString().toStdString();
  }
}

// Goes from stored records through row_of to rows, then sends progress ticks and checks which
// roles each one signals. A role signalled without need would make views redraw on each tick.
TEST(TransferModel, RowsOfRecordsAndProgressTicksTouchOnlyWhatChanged) {
  Download download;
  download.uid = 7;
  download.path = "/home/u/Tessal/report.pdf";
  download.filesize = 2048;
  download.status = TransferStatus::PAUSED;
  download.tmpname = "/tmp/none";
  Upload upload;
  upload.uid = 8;
  upload.path = "/home/u/Tessal/photo.jpg";
  upload.filesize = 4096;

  Tested<TransferModel> t;
  QSignalSpy changed(&t.model, &TransferModel::fileChanged);
  t.model.set_transfers(QList<QVariantMap>{TransferModel::row_of(download), TransferModel::row_of(upload)});
  ASSERT_EQ(t.model.count(), 2);
  // One signal for the whole list, not one per row.
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(shown(t.model, 0, "name"), "report.pdf");
  EXPECT_EQ(shown(t.model, 0, "status"), "PAUSED");
  EXPECT_EQ(shown(t.model, 0, "transfer_type"), "download");
  EXPECT_EQ(shown(t.model, 1, "transfer_type"), "upload");
  EXPECT_EQ(shown(t.model, 1, "finalizing"), false);

  QSignalSpy data(&t.model, &QAbstractItemModel::dataChanged);
  // The tick carries no uid, only the file's name and an action type, and still has to reach the
  // upload in row 1.
  t.model.set_progress(
      {{"name", "photo.jpg"}, {"action_type", "Upload"}, {"progress", 50.0}, {"speed", 1024.0}});
  ASSERT_EQ(data.count(), 1);
  EXPECT_EQ(data.at(0).at(0).toModelIndex().row(), 1);
  // The speed has no entry of its own here: it reaches the view as part of the progress_metrics
  // text. The amount in that text is 50 percent of 4096 bytes, so 2.0 KiB.
  EXPECT_EQ(changed_roles(data, t.model), (QList<QStringList>{{"progress", "progress_metrics"}}));
  EXPECT_EQ(shown(t.model, 1, "progress_metrics"), "2.0 KiB / 4.0 KiB (50%) ↑ 1.0 KiB/s");

  // The same tick again changes nothing a view shows.
  data.clear();
  t.model.set_progress(
      {{"name", "photo.jpg"}, {"action_type", "Upload"}, {"progress", 50.0}, {"speed", 1024.0}});
  EXPECT_EQ(data.count(), 0);

  // The finishing step: no speed, finalizing.
  t.model.set_progress(
      {{"name", "photo.jpg"}, {"action_type", "Linking"}, {"progress", 100.0}, {"speed", 9.0}});
  EXPECT_EQ(changed_roles(data, t.model),
            (QList<QStringList>{{"finalizing", "progress", "progress_metrics"}}));
  // The tick carried a speed of 9.0, but a "Linking" step shows none, so the text ends after the
  // percentage.
  EXPECT_EQ(shown(t.model, 1, "progress_metrics"), "4.0 KiB / 4.0 KiB (100%)");
  EXPECT_EQ(shown(t.model, 1, "finalizing"), true);

  // An edit from the interface signals its one role.
  data.clear();
  EXPECT_TRUE(t.model.setData(t.model.index(0), 33.0, role_of(t.model, "progress")));
  // Qt::DisplayRole is not one of the model's own roles: the edit is refused, and the count below
  // shows that it signals nothing.
  EXPECT_FALSE(t.model.setData(t.model.index(0), 1, Qt::DisplayRole));
  EXPECT_EQ(changed_roles(data, t.model), (QList<QStringList>{{"progress"}}));
  EXPECT_TRUE(t.model.flags(t.model.index(0)) & Qt::ItemIsEditable);
}

// The uid is ten times the pair, so the two numbers differ in each row: pair 1 has uid 10. Ticks
// name a row by engine and "doc_pair", and a match on the uid by mistake would find nothing.
QVariantMap dt_row(qint64 pair, double progress = 0) {
  return {{"uid", pair * 10},
          {"name", QString("file%1").arg(pair)},
          {"filesize", 2048},
          {"status", 1},
          {"engine", "e1"},
          {"progress", progress},
          {"doc_pair", pair},
          {"remote_parent_path", "/ws/target"},
          {"remote_parent_ref", "ref"}};
}

// Counts the filler rows, those a model adds to reach its fixed length.
int shadows(const QAbstractItemModel &model) {
  int count = 0;
  for (int row = 0; row < model.rowCount(); ++row)
    count += shown(model, row, "shadow").toBool() ? 1 : 0;
  return count;
}

// The model holds a fixed 20 rows, so three items leave 17 shadow rows. After the first fill,
// ticks and database updates may only signal changed roles, never reset the model, since a reset
// makes a view drop its state.
TEST(DirectTransferModel, KeepsTwentyRowsAndUpdatesInPlace) {
  Tested<DirectTransferModel> t;
  QSignalSpy resets(&t.model, &QAbstractItemModel::modelReset);
  QSignalSpy data(&t.model, &QAbstractItemModel::dataChanged);
  t.model.set_items(QList<QVariantMap>{dt_row(1, 42.5), dt_row(2), dt_row(3)});
  ASSERT_EQ(t.model.rowCount(), 20);
  EXPECT_EQ(shadows(t.model), 17);
  EXPECT_EQ(shown(t.model, 0, "progress"), "42.5");
  EXPECT_EQ(shown(t.model, 0, "filesize"), "2.0 KiB");
  // 42.5 percent of 2048 bytes is 870.4, and the decimal is kept even for plain bytes.
  EXPECT_EQ(shown(t.model, 0, "transferred"), "870.4 B");
  EXPECT_EQ(shown(t.model, 0, "status"), "ONGOING");
  EXPECT_EQ(shown(t.model, 0, "finalizing"), false);
  EXPECT_EQ(shown(t.model, 5, "name"), "file1"); // a shadow row is a copy of the first item
  EXPECT_EQ(resets.count(), 1);

  // A tick for the first item's pair moves its row only, not the shadow rows copied from it.
  t.model.set_progress({{"engine", "e1"}, {"doc_pair", 1}, {"action_type", "Upload"}, {"progress", 50.0}});
  EXPECT_EQ(changed_roles(data, t.model), (QList<QStringList>{{"progress", "transferred"}}));
  EXPECT_EQ(data.at(0).at(0).toModelIndex().row(), 0);
  // The finishing step marks the row, and an update from the database keeps the mark.
  data.clear();
  t.model.set_progress({{"engine", "e1"},
                        {"doc_pair", 2},
                        {"action_type", "Linking"},
                        {"progress", 100.0},
                        {"finalizing_status", "Linking file2"}});
  // The item stood at 0 percent, so the jump to 100 changes progress and transferred along with
  // the two finalizing roles.
  EXPECT_EQ(changed_roles(data, t.model),
            (QList<QStringList>{{"finalizing", "finalizing_status", "progress", "transferred"}}));

  data.clear();
  // These rows have no finalizing keys, and their progress equals what the ticks already set. The
  // update must therefore leave the mark on pair 2 and signal nothing.
  t.model.update_items(QList<QVariantMap>{dt_row(1, 50.0), dt_row(2, 100.0), dt_row(3)});
  EXPECT_EQ(shown(t.model, 1, "finalizing"), true);
  EXPECT_EQ(shown(t.model, 1, "finalizing_status"), "Linking file2");
  EXPECT_EQ(data.count(), 0); // the database said nothing the model did not show already

  data.clear();
  t.model.update_items(QList<QVariantMap>{dt_row(3, 10.0)});
  EXPECT_EQ(t.model.rowCount(), 20);
  // One item is left, so 20 - 1 = 19 rows are filler; the number of rows does not move.
  EXPECT_EQ(shadows(t.model), 19);
  EXPECT_EQ(shown(t.model, 0, "name"), "file3");
  EXPECT_EQ(resets.count(), 1);
  // Row 0 took another item, rows 1 and 2 became shadow rows; the 17 shadow rows stayed as they were.
  EXPECT_EQ(data.count(), 3);
}

// The three amounts differ on purpose: the active list shows "uploaded" against "total", the
// completed one against "planned_items", and a mix-up would show. The dates are UTC text as
// stored.
QVariantMap session_row(qint64 uid, int status = 1, const QString &description = QString()) {
  return {{"uid", uid},
          {"status", status},
          {"remote_ref", "ref"},
          {"remote_path", "/ws/target"},
          {"uploaded", 1234},
          {"total", 5000},
          {"planned_items", 4000},
          {"engine", "e1"},
          {"created_on", "2021-03-04 10:20:30"},
          {"completed_on", QVariant()},
          {"description", description}};
}

TEST(SessionModels, ActiveSessionsHoldFifteenRowsAndNeverWritePastThem) {
  // "CET-1" is the POSIX way to write one hour ahead of UTC without summer time, so the stored
  // 10:20 is shown as 11:20 whatever the machine's own zone.
  const test::TimeZone zone("CET-1");
  Tested<ActiveSessionModel> t;
  QList<QVariantMap> three = {session_row(12), session_row(13, 2, "Holiday photos"), session_row(14)};
  t.model.set_sessions(three);
  EXPECT_EQ(t.model.count(), 15);
  EXPECT_EQ(t.model.count_no_shadow(), 3);
  EXPECT_FALSE(t.model.is_full());
  // Without a description, the text is made from the uid.
  EXPECT_EQ(shown(t.model, 0, "description"), "Session 12");
  EXPECT_EQ(shown(t.model, 1, "description"), "Holiday photos");
  EXPECT_EQ(shown(t.model, 1, "status"), "PAUSED");
  EXPECT_EQ(shown(t.model, 0, "progress"), "[1,234 / 5,000]");
  EXPECT_EQ(shown(t.model, 0, "created_on"), "STARTED_ON(2021-03-04 11:20)");
  EXPECT_EQ(shown(t.model, 0, "completed_on"), "CANCELLED");

  QList<QVariantMap> many;
  // 18 sessions are three more than the list holds.
  for (int uid = 1; uid <= 18; ++uid)
    many << session_row(uid);
  t.model.update_sessions(many);
  EXPECT_EQ(t.model.count(), 15);
  EXPECT_EQ(t.model.count_no_shadow(), 15);
  EXPECT_TRUE(t.model.is_full());
  // The first 15 are kept in the order given and uids 16 to 18 are left out, so the last row holds
  // uid 15.
  EXPECT_EQ(shown(t.model, 14, "uid"), 15);

  t.model.update_sessions(QList<QVariantMap>{session_row(40)});
  EXPECT_EQ(t.model.count(), 15);
  // Shrinking to one session turns the other 14 rows into shadow rows instead of removing them.
  EXPECT_EQ(t.model.count_no_shadow(), 1);

  // Filled with more than it holds from the start, the list still keeps 15 rows.
  Tested<ActiveSessionModel> fresh;
  fresh.model.set_sessions(many);
  EXPECT_EQ(fresh.model.count(), 15);
  EXPECT_TRUE(fresh.model.is_full());
}

TEST(SessionModels, CompletedSessionsShowTheirEndAndReport) {
  const test::TimeZone zone("CET-1");
  Tested<CompletedSessionModel> t;
  // Status 4 reads as COMPLETED and status 6, used below, as CANCELLED.
  QVariantMap done = session_row(5, 4);
  done["completed_on"] = "2021-03-04 12:00:00";
  done["csv_path"] = "async_gen";
  QVariantMap cancelled = session_row(6, 6);
  QList<QVariantMap> rows = {done, cancelled};
  // With the two rows above this makes 32 sessions, well over the 20 this list keeps.
  for (int uid = 100; uid < 130; ++uid)
    rows << session_row(uid, 4);
  QSignalSpy changed(&t.model, &CompletedSessionModel::sessionChanged);
  t.model.set_sessions(rows);
  EXPECT_EQ(t.model.count(), 20);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(shown(t.model, 0, "status"), "COMPLETED");
  EXPECT_EQ(shown(t.model, 0, "completed_on"), "COMPLETED_ON(2021-03-04 13:00)");
  // Planned items are the second number here: 4,000, where the active list shows the total of
  // 5,000 for the same row.
  EXPECT_EQ(shown(t.model, 0, "progress"), "[1,234 / 4,000]");
  EXPECT_EQ(shown(t.model, 0, "csv_path"), "async_gen");
  EXPECT_EQ(shown(t.model, 0, "shadow"), false);
  EXPECT_EQ(shown(t.model, 1, "status"), "CANCELLED");
  EXPECT_EQ(shown(t.model, 1, "completed_on"), "CANCELLED");
}

// Options are shared by the whole process. They are reset on both sides of a test, so a history
// limit set here does not reach another test, nor one set elsewhere reach this one.
class FileModelTest : public ::testing::Test {
protected:
  void SetUp() override { Options::reset(); }
  void TearDown() override { Options::reset(); }
};

TEST_F(FileModelTest, KeepsTheHistoryTheOptionAllowsAndFormatsSizes) {
  QList<QVariantMap> rows;
  for (int id = 1; id <= 10; ++id)
    rows << QVariantMap{
        {"id", id}, {"name", QString("f%1").arg(id)}, {"size", 1.5 * MiB}, {"doc_type", "File"}};
  // -1 means no limit, 0 keeps nothing, and a limit above the number of rows, 20 for 10, changes
  // nothing.
  struct Case {
    int history;
    int expected;
  } cases[] = {{-1, 10}, {5, 5}, {0, 0}, {20, 10}};
  for (const Case &c : cases) {
    Options::set("feature_systray_history", c.history, Setter::MANUAL);
    Tested<FileModel> t;
    t.model.add_files(rows);
    EXPECT_EQ(t.model.count(), c.expected) << c.history;
  }
  // Back to the default limit, which lets all ten rows in: row 9 is read below.
  Options::reset();
  Tested<FileModel> t;
  t.model.add_files(rows);
  EXPECT_EQ(shown(t.model, 0, "size"), "(1.5 MiB)");
  EXPECT_EQ(shown(t.model, 9, "name"), "f10");
  EXPECT_FALSE(t.model.row_map(0).contains("doc_type")); // keys without a role are not kept
}

TEST(EngineModel, OneRowPerAccountReadFromItsEngine) {
  EngineDef definition;
  definition.uid = "e1";
  definition.local_folder = "/home/u/Tessal";
  definition.engine = "OVTESSAL";
  test_support::FakeEngine engine(definition, "http://127.0.0.1:9/orvane/");
  std::unique_ptr<test_support::FakeEngine> gone;
  // The lookup gives null for "e2", which is how the model meets an account without an engine. The
  // engine is declared before the model and so outlives it.
  EngineModel model([&](const QString &uid) -> EngineInterface * { return uid == "e1" ? &engine : nullptr; });
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QSignalSpy changed(&model, &EngineModel::engineChanged);
  QSignalSpy status(&model, &EngineModel::statusChanged);

  model.addEngine("e1");
  // A second add of the same uid is ignored: two rows and two signals come out of three calls.
  model.addEngine("e1");
  model.addEngine("e2"); // an account whose engine is gone
  EXPECT_EQ(model.count(), 2);
  EXPECT_EQ(changed.count(), 2);
  EXPECT_EQ(model.get(0), "e1");
  EXPECT_EQ(model.get(0, "folder"), "/home/u/Tessal");
  EXPECT_EQ(model.get(0, "server_url"), "http://127.0.0.1:9/orvane/");
  EXPECT_EQ(model.get(0, "remote_user"), "alice");
  EXPECT_EQ(model.get(0, "type"), "OVTESSAL");
  // An unknown role, a missing engine and a row out of range, negative ones included, all read as
  // empty text instead of failing.
  EXPECT_EQ(model.get(0, "nonsense"), "");
  EXPECT_EQ(model.get(1, "folder"), "");
  EXPECT_EQ(model.get(5), "");
  EXPECT_EQ(model.get(-1), "");
  EXPECT_EQ(shown(model, 0, "remote_user"), "alice");

  // Two different engine signals both come out as statusChanged, with the engine itself as the
  // argument.
  Q_EMIT engine.syncStarted(3);
  Q_EMIT engine.syncCompleted();
  ASSERT_EQ(status.count(), 2);
  EXPECT_EQ(status.at(0).at(0).value<EngineInterface *>(), &engine);

  model.removeEngine("e1");
  EXPECT_EQ(model.engines_uid(), QStringList{"e2"});
  // Sent after the removal to prove that the model has let go of the engine's signals; the count
  // must stay at 2.
  Q_EMIT engine.syncCompleted();
  EXPECT_EQ(status.count(), 2); // no longer relayed
  model.empty();
  EXPECT_EQ(model.count(), 0);
}

TEST(SettingsModels, LanguagesAndFeatures) {
  LanguageModel languages;
  QAbstractItemModelTester tester(&languages, QAbstractItemModelTester::FailureReportingMode::Fatal);
  languages.addLanguages({{"en", "English"}, {"fr", "Français"}});
  EXPECT_EQ(languages.getTag(1), "fr");
  EXPECT_EQ(languages.getName(1), "Français");
  // Index 2 is one past the last language and gives empty text.
  EXPECT_EQ(languages.getTag(2), "");
  EXPECT_EQ(shown(languages, 0, "name"), "English");
  EXPECT_EQ(shown(languages, 0, "tag"), "en");
  EXPECT_EQ(languages.data(languages.index(0), Qt::UserRole + 9), "");

  FeatureModel feature(false, true);
  QSignalSpy spy(&feature, &FeatureModel::stateChanged);
  // Set by name, as the interface would. setProperty returns true only for a property the class
  // declares, so a renamed property fails here.
  EXPECT_TRUE(feature.setProperty("enabled", true));
  EXPECT_TRUE(feature.enabled());
  EXPECT_TRUE(feature.restart_needed());
  EXPECT_EQ(spy.count(), 1);
}

} // namespace
