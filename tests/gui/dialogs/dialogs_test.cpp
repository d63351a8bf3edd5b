// The application's boxes and dialogs on a real display: their answers by button, Enter,
// Escape and closing, what each answer does to the account, the files and the settings, and
// the escaping of outside values. Every box is saved as a screenshot in the build tree
// (screenshots/dialogs/x{scale}), for a look at 100 % and, with QT_SCALE_FACTOR=2, at 200 %.
#include "dialogs_test.h"

#include "ovtessal/core/options.h"
#include "ovtessal/dao/manager_dao.h"
#include "ovtessal/gui/dialogs.h"
#include "ovtessal/gui/rich_text.h"
#include "ovtessal/translator.h"
#include "tests/support/devserver_harness.h"
#include "tests/unit/manager/manager_fixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSslCertificate>
#include <QStandardPaths>
#include <QTextBrowser>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>

using namespace ovtessal;
using namespace ovtessal::gui;
using namespace ovtessal::test_support;

namespace {

// Gives "LABEL: a | b" for the values a and b, and the bare label without values, so each value
// passed can be found in the box's text.
QString fake_translate(const QString &label, const QStringList &values) {
  return values.isEmpty() ? label : label + ": " + values.join(" | ");
}

// Screenshots of the build tree, one folder per scale.
void screenshot(QWidget *widget, const QString &name) {
  const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", "1");
  const QString dir = QDir(QStringLiteral(OVTESSAL_BUILD_DIR)).filePath("screenshots/dialogs/x" + scale);
  QDir().mkpath(dir);
  // Lets pending layout and paint events run first, or the picture could show a box that is not
  // laid out yet.
  QApplication::processEvents();
  widget->grab().save(QDir(dir).filePath(name + ".png"));
}

// A button by its text; "&OK" and "Apply" are the standard buttons of a dialog's button box.
QAbstractButton *button(QWidget *box, const QString &text) {
  // Standard buttons are looked up by role, so their actual caption does not matter. Other buttons
  // must match the text exactly and be visible; nullptr means there is none, which some tests use
  // to check that a choice is not offered.
  for (QDialogButtonBox *buttons : box->findChildren<QDialogButtonBox *>()) {
    if (text == "&OK" && buttons->button(QDialogButtonBox::Ok))
      return buttons->button(QDialogButtonBox::Ok);
    if (text == "Apply" && buttons->button(QDialogButtonBox::Apply))
      return buttons->button(QDialogButtonBox::Apply);
  }
  for (QAbstractButton *b : box->findChildren<QAbstractButton *>())
    if (b->text() == text && b->isVisible())
      return b;
  return nullptr;
}

// sendEvent delivers the press synchronously and to the box itself, not to the child that has the
// focus, so the box's own handling of Enter and Escape is what gets tested.
void key(QWidget *box, int code) {
  QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier);
  QApplication::sendEvent(box, &press);
}

// How the user answers a box: a button's text, or one of these.
const QString ENTER = "<Enter>", ESCAPE = "<Escape>", CLOSE = "<Close>";

// Except for the two standard buttons, `how` is a translation key and is translated before the
// search. If no button matches, the failure is recorded and the box stays open until the check in
// on_next_box rejects it.
void answer(QWidget *box, const QString &how) {
  if (how == ENTER)
    key(box, Qt::Key_Return);
  else if (how == ESCAPE)
    key(box, Qt::Key_Escape);
  else if (how == CLOSE)
    box->close();
  else if (QAbstractButton *b = button(box, how == "&OK" || how == "Apply" ? how : Translator::get(how)))
    b->click();
  else
    ADD_FAILURE() << "no button " << how.toStdString();
}

// Runs `act` on the next modal window other than `previous` once it is on screen; the test
// fails rather than hangs when none comes.
void on_next_box(std::function<void(QWidget *)> act, QWidget *previous = nullptr) {
  // A modal box blocks its caller in a nested event loop, so the answer must be armed before the
  // call that opens the box. This timer then fires inside that loop.
  auto *timer = new QTimer;
  // Shared, because the lambda holds its captures as constants and still has to count across
  // ticks.
  auto waited = std::make_shared<int>(0);
  QObject::connect(timer, &QTimer::timeout, [timer, act, previous, waited] {
    QWidget *box = QApplication::activeModalWidget();
    if (!box || box == previous || !box->isVisible()) {
      // At 10 ms a tick this gives up after about 30 seconds. Closing the modal window that is
      // still open, possibly `previous`, lets the blocked call return.
      if (++*waited > 3000) {
        timer->deleteLater();
        timer->stop();
        ADD_FAILURE() << "no box came";
        if (QWidget *stuck = QApplication::activeModalWidget())
          stuck->close();
      }
      return;
    }
    // Stopped before `act`, which may itself run an event loop: another tick there would answer
    // the same box twice.
    timer->stop();
    timer->deleteLater();
    // Answering may destroy the box, and a QPointer then turns null instead of dangling when the
    // later check reads it.
    QPointer<QWidget> answered = box;
    act(box);
    // An answer the box ignored fails the test instead of hanging it.
    QTimer::singleShot(5000, [answered] {
      if (answered && answered->isVisible() && answered == QApplication::activeModalWidget()) {
        ADD_FAILURE() << "the box stayed open after its answer";
        if (auto *dialog = qobject_cast<QDialog *>(answered.data()))
          dialog->done(QDialog::Rejected);
      }
    });
  });
  timer->start(10);
}

// Answers the next box as `how`, after its screenshot.
void answer_next(const QString &shot, const QString &how, std::function<void(QWidget *)> check = {}) {
  // Everything is captured by copy, because answer_next returns long before the box appears. The
  // picture is taken before `check`, which may change the box.
  on_next_box([=](QWidget *box) {
    screenshot(box, shot);
    if (check)
      check(box);
    answer(box, how);
  });
}

// A manager with one bound BoxEngine and the Dialogs connected to it. Tests emit the engine's
// signals or call Dialogs directly, then read what the engine recorded and what the manager
// stored.
class DialogsTest : public ManagerFixture {
protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    translator = std::make_unique<Translator>(QStringLiteral(OVTESSAL_SOURCE_DIR) + "/data/i18n", "en");
    // The engine type must be registered before bind_engine below asks for it. The factory also
    // keeps the plain pointer in `engine`, through which the tests reach the BoxEngine behind the
    // interface.
    EngineTypes::set("BOXES",
                     [this](EngineHost &, const EngineDef &definition, const std::optional<Binder> &) {
                       engine = new BoxEngine(definition, "http://127.0.0.1:1/");
                       return static_cast<EngineInterface *>(engine);
                     });
    Manager &m = make_manager();
    QDir().mkpath(folder("root"));
    m.accounts().bind_engine("BOXES", folder("root"), "root",
                             Binder{"alice", {}, {}, "http://127.0.0.1:1/#BOXES", true, true}, false);
    // Shows that binding really went through the factory; the lines after it use the pointer.
    ASSERT_NE(engine, nullptr);
    uid = engine->uid();
    dialogs = std::make_unique<Dialogs>(m);
    dialogs->connect_engine(engine);
  }
  void TearDown() override {
    // Dialogs was built on the manager, so it goes before the base fixture tears that down; the
    // translator goes last.
    dialogs.reset();
    ManagerFixture::TearDown();
    translator.reset();
  }

  std::unique_ptr<Translator> translator;
  BoxEngine *engine = nullptr;
  QString uid;
  std::unique_ptr<Dialogs> dialogs;
};

TEST(RichText, OutsideValuesAreEscapedAndOnlyWebUrlsAndOwnLinksAreLinks) {
  // The Unicode isolate marks put around each value. They confine its writing direction, so the
  // right-to-left override in one case below stays in the value but cannot reorder the text around
  // it.
  const QString fsi(QChar(0x2068)), pdi(QChar(0x2069));
  const struct {
    QVariant value;
    QString expected;
  } cases[] = {
      {"<b>x</b>", fsi + "&lt;b&gt;x&lt;/b&gt;" + pdi},
      {"a<b", fsi + "a&lt;b" + pdi},
      {"&amp;", fsi + "&amp;amp;" + pdi},
      {"two\nlines", fsi + "two lines" + pdi},
      {QString::fromUtf8("\u202Eevil"), fsi + QString::fromUtf8("\u202Eevil") + pdi},
      {"file:///home/u/edit", fsi + "file:///home/u/edit" + pdi},
      {"javascript:alert(1)", fsi + "javascript:alert(1)" + pdi},
      {"https://h.example/a?b=1&c=2", "<a href=\"https://h.example/a?b=1&amp;c=2\">" + fsi +
                                          "https://h.example/a?b=1&amp;c=2" + pdi + "</a>"},
      {QVariant::fromValue(DialogLink{"file:///home/u/edit", "<edit>"}),
       "<a href=\"file:///home/u/edit\">" + fsi + "&lt;edit&gt;" + pdi + "</a>"},
  };
  // Plain text becomes a link only for the web address; "file:" and "javascript:" texts stay text.
  // The same file address does become a link when it comes as a DialogLink, and even then its
  // label is escaped.
  for (const auto &c : cases)
    EXPECT_EQ(rich_value(c.value), c.expected) << c.value.toString().toStdString();

  // Long names are elided in the middle, keeping both ends.
  const QString longest = rich_value(QString(500, 'a') + "END");
  // The 503 characters are cut to MAX_VALUE_LENGTH, ellipsis included; the 2 are the isolate marks
  // around them.
  EXPECT_EQ(longest.size(), MAX_VALUE_LENGTH + 2);
  EXPECT_TRUE(longest.endsWith("END" + pdi));
  EXPECT_TRUE(longest.contains(QString::fromUtf8("…")));

  EXPECT_EQ(serial_pairs("0A1B2C"), "0a:1b:2c");
  // An odd number of digits gets a leading zero, so the pairs are counted from the right: "ABC" is
  // read as "0ABC".
  EXPECT_EQ(serial_pairs("ABC"), "0a:bc");
  const QString six = duplicates_list({"1", "2", "3", "4", "5", "6"});
  // Six names give the first four and an ellipsis item, five items in all, while four names are
  // listed in full.
  EXPECT_EQ(six.count("<li>"), 5);
  EXPECT_TRUE(six.endsWith(QString::fromUtf8("<li>…</li>")));
  EXPECT_FALSE(six.contains("5"));
  EXPECT_EQ(duplicates_list({"1", "2", "3", "4"}).count("<li>"), 4);
}

TEST_F(DialogsTest, CancelConfirmationsAnswerYesOnlyWhenYesIsClicked) {
  const struct {
    QString how;
    bool result;
  } cases[] = {{"YES", true}, {"NO", false}, {ENTER, false}, {ESCAPE, false}, {CLOSE, false}};
  // Enter must answer No, because No is the default button; a stray key press then cancels
  // nothing.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.how.toStdString());
    answer_next("cancel_transfer", c.how, [](QWidget *box) {
      EXPECT_EQ(qobject_cast<QMessageBox *>(box)->defaultButton()->text(), Translator::get("NO"));
      EXPECT_TRUE(box->windowFlags() & Qt::WindowStaysOnTopHint);
    });
    EXPECT_EQ(dialogs->confirm_cancel_transfer(uid, 7, "<b>report</b>.pdf"), c.result);
    answer_next("cancel_session", c.how);
    EXPECT_EQ(dialogs->confirm_cancel_session(uid, 3, "/ws/<i>dest</i>", 12), c.result);
  }
}

TEST_F(DialogsTest, DeletionConfirmationByEachRoad) {
  // `first` answers the deletion box and `second` the box that offers to switch the default
  // behavior, empty when that box is not expected. `mode` is what the engine is then asked to do.
  const struct {
    DelAction behavior;
    QString first, second;
    bool dont_ask;
    QString mode;
    DelAction behavior_after;
  } cases[] = {
      {DelAction::DEL_SERVER, "DELETE_FOR_EVERYONE", "", false, "delete_server", DelAction::DEL_SERVER},
      {DelAction::DEL_SERVER, "CANCEL", "", false, "rollback", DelAction::DEL_SERVER},
      {DelAction::DEL_SERVER, ESCAPE, "", true, "rollback", DelAction::DEL_SERVER},
      {DelAction::DEL_SERVER, CLOSE, "", false, "rollback", DelAction::DEL_SERVER},
      {DelAction::DEL_SERVER, ENTER, "", false, "rollback", DelAction::DEL_SERVER},
      {DelAction::DEL_SERVER, "JUST_UNSYNC", "NO", false, "unsync", DelAction::DEL_SERVER},
      {DelAction::DEL_SERVER, "JUST_UNSYNC", "YES", false, "unsync", DelAction::UNSYNC},
      {DelAction::DEL_SERVER, "JUST_UNSYNC", ESCAPE, false, "unsync", DelAction::DEL_SERVER},
      {DelAction::UNSYNC, "UNSYNC", "", true, "unsync", DelAction::UNSYNC},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE((c.first + " " + c.second).toStdString());
    // Each case starts from its own behavior and without a stored prompt choice, since the case
    // before may have changed both.
    manager->settings().set_deletion_behavior(c.behavior);
    manager->dao().delete_config("show_deletion_prompt");
    engine->calls.clear();
    on_next_box([&](QWidget *box) {
      screenshot(box, c.behavior == DelAction::DEL_SERVER ? "deletion_delete_server" : "deletion_unsync");
      // The extra button is offered only when the normal action would delete on the server; with
      // UNSYNC as behavior, the main button already does that.
      EXPECT_EQ(button(box, Translator::get("JUST_UNSYNC")) != nullptr, c.behavior == DelAction::DEL_SERVER);
      if (c.dont_ask)
        box->findChild<QCheckBox *>()->setChecked(true);
      // Armed before the first box is answered, because the second one may open during that very
      // click. Passing `box` as `previous` keeps the first, still visible, from being taken for
      // the second.
      if (!c.second.isEmpty())
        on_next_box(
            [&](QWidget *second) {
              screenshot(second, "deletion_switch");
              answer(second, c.second);
            },
            box);
      answer(box, c.first);
    });
    // The slot runs directly and its boxes block, so on return every answer has been given and the
    // engine's calls can be read.
    Q_EMIT engine->docDeleted("/docs/<b>plan</b>.odt");
    const QString expected = c.mode == "rollback" ? "rollback_delete /docs/<b>plan</b>.odt"
                                                  : "delete_doc /docs/<b>plan</b>.odt " + c.mode;
    // "JUST_UNSYNC" then "NO" still unsyncs this document but keeps DEL_SERVER for the next; "YES"
    // also stores UNSYNC. Every way of dismissing the first box restores the document with
    // rollback_delete.
    EXPECT_EQ(engine->calls, QStringList{expected});
    EXPECT_EQ(manager->settings().get_deletion_behavior(), c.behavior_after);
    // "Don't ask again" counts only for an answer, not for a dismissal.
    const bool stored_no_prompt = manager->dao().get_config("show_deletion_prompt").isValid() &&
                                  !manager->dao().get_bool("show_deletion_prompt", true);
    EXPECT_EQ(stored_no_prompt, c.dont_ask && c.first != ESCAPE);
  }

  // With deletion on the server switched off there is nothing to choose. The flag is static, so it
  // is put back for the tests that follow.
  Behavior::server_deletion = false;
  EXPECT_EQ(dialogs->confirm_deletion("/x"), "unsync"); // no box
  Behavior::server_deletion = true;
}

TEST_F(DialogsTest, RootDeletedOrMovedActsOnlyOnAButton) {
  // `calls` and `starts` are what the engine must have recorded after the answer. Enter counts as
  // the recreate button in the deleted box, whereas Escape and closing leave the engine stopped
  // and its folder unchanged.
  const struct {
    bool moved;
    QString how;
    QStringList calls;
    int starts;
    bool unbound;
  } cases[] = {
      {false, "TESSAL_ROOT_RECREATE", {"reinit"}, 1, false},
      {false, ENTER, {"reinit"}, 1, false},
      {false, ESCAPE, {}, 0, false},
      {false, CLOSE, {}, 0, false},
      {true, "TESSAL_ROOT_MOVE", {}, 1, false},
      {true, ESCAPE, {}, 0, false},
      {false, "TESSAL_ROOT_DISCONNECT", {}, 0, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.how.toStdString());
    engine->calls.clear();
    engine->starts = 0;
    answer_next(c.moved ? "root_moved" : "root_deleted", c.how);
    if (c.moved)
      Q_EMIT engine->rootMoved(folder("moved root"));
    else
      Q_EMIT engine->rootDeleted();
    // The engine is no longer known to the manager, so `engine` is not read again. This case must
    // stay last in the table, as any later one would use the pointer.
    if (c.unbound) {
      EXPECT_EQ(manager->engine(uid), nullptr);
      continue;
    }
    EXPECT_EQ(engine->calls, c.calls);
    EXPECT_EQ(engine->starts.load(), c.starts);
    // Only an accepted move changes the folder; recreating the root keeps the old path.
    EXPECT_EQ(engine->local_folder(), c.moved && c.starts ? folder("moved root") : folder("root"));
    // Puts the original folder back, which the next cases expect.
    if (c.moved && c.starts)
      engine->set_local_folder(folder("root"));
  }
}

TEST_F(DialogsTest, NameCollisionDropsOneFileToTheTrashOrNothing) {
  // The trash of the freedesktop.org standard, under the user's data folder, where a dropped file
  // keeps its name as long as that is free.
  const QString trash =
      QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)).filePath("Trash/files");
  // Replacing drops the old file and cancelling the new one. Enter acts like "CANCEL", but Escape
  // and closing decide nothing, so both files remain.
  const struct {
    QString how;
    bool old_kept, new_kept;
  } cases[] = {{"REPLACE", false, true},
               {"CANCEL", true, false},
               {ENTER, true, false},
               {ESCAPE, true, true},
               {CLOSE, true, true}};
  int round = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.how.toStdString());
    // New names in each round: files trashed by an earlier case would otherwise satisfy the checks
    // or force another name in the trash.
    const QString old_path = folder(QString("root/old%1.txt").arg(round));
    const QString new_path = folder(QString("root/new%1.txt").arg(round++));
    for (const QString &path : {old_path, new_path}) {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write("x");
    }
    answer_next("file_exists", c.how);
    Q_EMIT engine->fileAlreadyExists(old_path, new_path);
    EXPECT_EQ(QFile::exists(old_path), c.old_kept);
    EXPECT_EQ(QFile::exists(new_path), c.new_kept);
    // A dropped file must be in the trash, not merely gone from its folder, and a kept one must
    // not have been copied there.
    EXPECT_EQ(QFile::exists(QDir(trash).filePath(QFileInfo(old_path).fileName())), !c.old_kept);
    EXPECT_EQ(QFile::exists(QDir(trash).filePath(QFileInfo(new_path).fileName())), !c.new_kept);
  }
}

TEST_F(DialogsTest, OutsideTextsShowLiterallyAndOwnLinksAsLinks) {
  // Every value shown, whatever the texts of the translation files take.
  Dialogs all_values(*manager, fake_translate);
  answer_next("literal_values", ENTER, [](QWidget *box) {
    // QMessageBox::text() returns the rich text source, so escaped markup appears here as
    // entities.
    const QString text = qobject_cast<QMessageBox *>(box)->text();
    EXPECT_TRUE(text.contains("&lt;b&gt;x&lt;/b&gt;"));
    EXPECT_TRUE(text.contains("a&lt;b"));
    EXPECT_TRUE(text.contains("&amp;amp;"));
    EXPECT_TRUE(text.contains("<a href=\"file:///tmp/edit\">"));
    EXPECT_EQ(text.count("<a "), 1); // the server's "file:///" text is not a link
  });
  all_values.display_warning("Direct Edit - Orvane Tessal", "DIRECT_EDIT_UPLOAD_FAILED",
                             {"<b>x</b>", "a<b", "&amp;",
                              QVariant::fromValue(DialogLink{"file:///tmp/edit", "edit"}),
                              "file:///tmp/edit"},
                             "details <b>plain</b>");

  answer_next("folder_duplicates", ENTER, [](QWidget *box) {
    const QString text = qobject_cast<QMessageBox *>(box)->text();
    // Six names, so four are listed and the fifth item is the ellipsis.
    EXPECT_EQ(text.count("<li>"), 5);
    EXPECT_TRUE(text.contains(QString::fromUtf8("<li>…</li>")));
  });
  all_values.folder_duplicate_warning({"a", "b", "c", "d", "e", "f"}, "/default-domain/ws",
                                      "https://server.example/ui/#!/doc/42");

  // With the shipped texts: the program's own folder link, then the same text from outside.
  answer_next("upload_failed_link", ENTER, [](QWidget *box) {
    EXPECT_TRUE(qobject_cast<QMessageBox *>(box)->text().contains("<a href="));
  });
  dialogs->display_warning("Direct Edit - Orvane Tessal", "DIRECT_EDIT_UPLOAD_FAILED",
                           {QVariant::fromValue(DialogLink{"file:///tmp/edit", "/tmp/edit"})});
  answer_next("upload_failed_text", ENTER, [](QWidget *box) {
    EXPECT_FALSE(qobject_cast<QMessageBox *>(box)->text().contains("<a href="));
  });
  dialogs->display_warning("Direct Edit - Orvane Tessal", "DIRECT_EDIT_UPLOAD_FAILED", {"file:///tmp/edit"});

  // A name of 1004 characters must still give a box that can be shown and dismissed; its look is
  // left to the screenshot.
  answer_next("long_name", ESCAPE);
  dialogs->display_info(APP_NAME, "READONLY_FILE", {QString(1000, 'n') + ".txt"});
}

TEST_F(DialogsTest, DirectEditConflictIsAskedOncePerNameWhileOpen) {
  DirectEditBoxes direct_edit;
  dialogs->connect_direct_edit(&direct_edit);
  int boxes = 0;
  on_next_box([&](QWidget *box) {
    ++boxes;
    screenshot(box, "direct_edit_conflict");
    // Same name with another digest, emitted from inside the open box. The slot must return
    // without opening anything, so the first box is still the active one on the next line.
    Q_EMIT direct_edit.directEditConflict("notes.odt", "ref", "digest2"); // ignored meanwhile
    EXPECT_EQ(QApplication::activeModalWidget(), box);
    answer(box, "DIRECT_EDIT_CONFLICT_OVERWRITE");
  });
  Q_EMIT direct_edit.directEditConflict("notes.odt", "ref", "digest1");
  EXPECT_EQ(boxes, 1);
  // The overwrite uses the digest of the signal that opened the box, not that of the ignored one.
  EXPECT_EQ(direct_edit.forced, QStringList{"ref digest1"});

  // Once closed, the name may be asked about again; Escape overwrites nothing.
  answer_next("direct_edit_conflict", ESCAPE);
  Q_EMIT direct_edit.directEditConflict("notes.odt", "ref", "digest3");
  EXPECT_EQ(direct_edit.forced, QStringList{"ref digest1"});
}

TEST_F(DialogsTest, WrongChannelIsAskedOncePerRun) {
  QStringList channels;
  QObject::connect(dialogs.get(), &Dialogs::useChannel, [&](const QString &c) { channels << c; });
  // This caption contains the channel name, so it is passed already translated with its value
  // instead of as a bare key.
  answer_next("wrong_channel", Translator::get("USE_CHANNEL", {"beta"}));
  dialogs->wrong_channel("5.5.0b1", "beta", "5.4.0");
  EXPECT_EQ(channels, QStringList{"beta"});
  dialogs->wrong_channel("5.5.0b1", "beta", "5.4.0"); // no box: it would hang without an answer
  EXPECT_TRUE(manager->prompted_wrong_channel());
}

TEST_F(DialogsTest, MetricsChoicesAreWrittenToMetricsState) {
  const struct {
    bool sentry, analytics;
    QByteArray content;
  } cases[] = {{false, false, ""},
               {true, false, "sentry"},
               {false, true, "analytics"},
               {true, true, "analytics\nsentry"}};
  const QString state = QDir(home).filePath("metrics.state");
  // Crash reports can be turned off only in packaged runs.
  Options::set("is_frozen", true, Setter::CLI);
  for (const auto &c : cases) {
    on_next_box([&](QWidget *dialog) {
      screenshot(dialog, "metrics");
      // findChildren lists the boxes in creation order: crash reports first, then analytics. The
      // indexes below depend on it.
      const QList<QCheckBox *> boxes = dialog->findChildren<QCheckBox *>();
      // A failed ASSERT leaves only this lambda, without an answer; the check in on_next_box then
      // rejects the dialog after five seconds.
      ASSERT_EQ(boxes.size(), 2);
      // Crash reports are off while the question is open, even in the third case, which follows
      // one that turned them on.
      EXPECT_FALSE(Options::get_bool("use_sentry"));
      boxes[0]->setChecked(c.sentry);
      boxes[1]->setChecked(c.analytics);
      answer(dialog, "Apply");
    });
    dialogs->show_metrics_preferences();
    QFile file(state);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // One name per line without a final newline, analytics before sentry; with nothing chosen the
    // file exists but is empty.
    EXPECT_EQ(file.readAll(), c.content);
    EXPECT_EQ(Options::get_bool("use_sentry"), c.sentry);
    EXPECT_EQ(Options::get_bool("use_analytics"), c.analytics);
  }
  // An unwritable file is logged; the choices still hold for this run.
  QFile::remove(state);
  // A folder in place of the file makes opening it for writing fail whatever the user's
  // permissions, which a read-only file would not do for root.
  QDir().mkpath(state);
  answer_next("metrics", ESCAPE);
  dialogs->show_metrics_preferences();
  EXPECT_TRUE(QFileInfo(state).isDir());
}

TEST_F(DialogsTest, AccountChoiceAndCredentials) {
  const QList<AccountChoice> accounts{{"uid-a", QString::fromUtf8("Alice Doe • https://a.example/orvane/")},
                                      {"uid-b", QString::fromUtf8("Bob Roe • https://b.example/orvane/")}};
  on_next_box([](QWidget *dialog) {
    // The second entry is chosen, so getting its uid back shows that the selection counts, not the
    // first entry or the label.
    dialog->findChild<QComboBox *>()->setCurrentIndex(1);
    screenshot(dialog, "account_choice");
    answer(dialog, "&OK");
  });
  EXPECT_EQ(dialogs->select_account(accounts), std::optional<QString>("uid-b"));
  answer_next("account_choice", ESCAPE);
  EXPECT_EQ(dialogs->select_account(accounts), std::nullopt);

  // These variables prefill the two fields, so Enter alone accepts a full set of credentials. They
  // are removed before the second dialog, which must show the default user name.
  qputenv("OVTESSAL_TEST_USERNAME", "bob");
  qputenv("OVTESSAL_TEST_PASSWORD", "bob-password");
  answer_next("credentials", ENTER, [](QWidget *dialog) {
    const QList<QLineEdit *> fields = dialog->findChildren<QLineEdit *>();
    ASSERT_EQ(fields.size(), 2);
    EXPECT_EQ(fields[1]->echoMode(), QLineEdit::Password);
  });
  EXPECT_EQ(dialogs->ask_credentials(), (std::optional<QPair<QString, QString>>({"bob", "bob-password"})));
  qunsetenv("OVTESSAL_TEST_USERNAME");
  qunsetenv("OVTESSAL_TEST_PASSWORD");
  answer_next("credentials", ESCAPE, [](QWidget *dialog) {
    EXPECT_EQ(dialog->findChildren<QLineEdit *>()[0]->text(), "Administrator");
  });
  EXPECT_EQ(dialogs->ask_credentials(), std::nullopt);
}

TEST_F(DialogsTest, TrustingAnUntrustedCertificatePinsItForItsHost) {
  QTemporaryDir dir;
  const QString cert = dir.filePath("cert.pem"), key = dir.filePath("key.pem");
  QProcess openssl;
  // Makes a self-signed certificate valid for the loopback address. Its organization contains
  // markup and an ampersand, to check that subject fields are escaped in the dialog. The openssl
  // command must be installed.
  openssl.start("openssl",
                {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
                 "-subj", "/CN=127.0.0.1/O=<b>Dev & Co", "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_TRUE(openssl.waitForFinished(60000) && openssl.exitCode() == 0);
  DevServerHarness::Options options;
  options.tls_cert = cert;
  options.tls_key = key;
  DevServerHarness server(options);
  // Host and port together, since the harness picks the port and the certificate is asked for at
  // that address.
  const QString host = QString("127.0.0.1:%1").arg(server.port());
  const QSslCertificate certificate = QSslCertificate::fromPath(cert).value(0);
  // Upper-case byte pairs joined by colons, such as "0A:FF", the form looked for both in the
  // dialog and in the stored pins.
  const QString fingerprint =
      QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex(':')).toUpper();

  // Escape comes first: once "&OK" has stored the pin, the check that a refusal stores nothing
  // could no longer hold.
  for (const QString &how : {ESCAPE, QString("&OK")}) {
    on_next_box([&](QWidget *dialog) {
      QAbstractButton *ok = button(dialog, "&OK");
      ASSERT_NE(ok, nullptr);
      // OK stays disabled until the box is ticked, so trust takes two deliberate steps. In the
      // Escape round the box is ticked too, and that alone must not accept the certificate.
      EXPECT_FALSE(ok->isEnabled());
      const QString html = dialog->findChild<QTextBrowser *>()->toHtml();
      EXPECT_TRUE(html.contains(fingerprint));
      EXPECT_TRUE(html.contains(certificate.serialNumber().toLower()));
      EXPECT_FALSE(html.contains("<b>Dev"));
      dialog->findChild<QCheckBox *>()->setChecked(true);
      EXPECT_TRUE(ok->isEnabled());
      screenshot(dialog, "untrusted_certificate");
      answer(dialog, how);
    });
    EXPECT_EQ(dialogs->accept_unofficial_ssl_cert(host), how != ESCAPE);
    EXPECT_EQ(manager->dao().get_config("ssl_pins").toString().contains(fingerprint), how != ESCAPE);
  }
  // Accepting one certificate must neither turn off verification for all servers nor write a
  // setting to config.ini.
  EXPECT_FALSE(Options::ssl_no_verify());
  EXPECT_FALSE(QFile::exists(QDir(user_home).filePath(".orvane-tessal/config.ini")));
  // No certificate to show: no dialog, refused.
  EXPECT_FALSE(dialogs->accept_unofficial_ssl_cert("127.0.0.1:1"));
}

} // namespace

#include "moc_dialogs_test.cpp"
