// The models as QML sees them: role names in delegates, `count` and the session properties
// bound and notified, and the translator's `tr` making bound texts follow the language.
#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <gtest/gtest.h>
#include <memory>

#include "ovtessal/gui/models.h"
#include "ovtessal/translator.h"
#include "tests/unit/utils/qt_printers.h"

using namespace ovtessal;
using namespace ovtessal::gui;

namespace {

// An empty description makes the model supply its own text: uid 2 comes out as "Session 2" in the
// test below.
QVariantMap session(qint64 uid, const QString &description) {
  return {{"uid", uid},
          {"status", 1},
          {"remote_ref", "ref"},
          {"remote_path", "/ws"},
          {"uploaded", 2},
          {"total", 3},
          {"engine", "e1"},
          {"created_on", QVariant()},
          {"completed_on", QVariant()},
          {"description", description}};
}

TEST(ModelsInQml, RolesPropertiesAndLanguageReachTheBindings) {
  // The engine keeps only plain pointers to its context properties, so the translator and the
  // model are declared before it and outlive it.
  Translator translator(QStringLiteral(OVTESSAL_SOURCE_DIR "/data/i18n"), "en");
  QCoreApplication::installTranslator(&translator);
  ActiveSessionModel sessions;
  QQmlEngine engine;
  engine.rootContext()->setContextProperty("ActiveSessionModel", &sessions);
  engine.rootContext()->setContextProperty("tl", &translator);
  QQmlComponent component(&engine);
  component.setData("import QtQml 2.15\n"
                    "import QtQml.Models 2.15\n"
                    "QtObject {\n"
                    "  property int rows: ActiveSessionModel.count\n"
                    "  property int real: ActiveSessionModel.count_no_shadow\n"
                    "  property bool full: ActiveSessionModel.is_full\n"
                    "  property string quit: qsTr(\"QUIT\") + tl.tr\n"
                    "  property var list: Instantiator {\n"
                    "    model: ActiveSessionModel\n"
                    "    delegate: QtObject { property string text: description + ' ' + progress + (shadow ? "
                    "' shadow' : '') }\n"
                    "  }\n"
                    "  function text(i) { return list.objectAt(i).text }\n"
                    "}\n",
                    QUrl());
  std::unique_ptr<QObject> root(component.create());
  ASSERT_TRUE(root) << component.errorString().toStdString();
  // The bindings were first evaluated with no sessions, so each later value must have arrived
  // through a change notification.
  EXPECT_EQ(root->property("rows").toInt(), 0);

  sessions.set_sessions(QList<QVariantMap>{session(1, "Photos"), session(2, "")});
  // `count` includes the shadow rows that fill up the list, here 15 rows for 2 sessions, while
  // `count_no_shadow` gives the sessions alone.
  EXPECT_EQ(root->property("rows").toInt(), 15);
  EXPECT_EQ(root->property("real").toInt(), 2);
  EXPECT_FALSE(root->property("full").toBool());
  QVariant text;
  // An untyped QML function takes and returns `var`, so both the argument and the result must be
  // passed as QVariant or the call finds no match.
  QMetaObject::invokeMethod(root.get(), "text", Q_RETURN_ARG(QVariant, text), Q_ARG(QVariant, 1));
  EXPECT_EQ(text.toString(), "Session 2 [2 / 3]");

  // An in-place update reaches the delegates without a new count.
  sessions.update_sessions(QList<QVariantMap>{session(1, "Photos")});
  // Row 1 held session 2 before. With one session left it is a shadow row, which repeats "Photos".
  QMetaObject::invokeMethod(root.get(), "text", Q_RETURN_ARG(QVariant, text), Q_ARG(QVariant, 1));
  EXPECT_EQ(text.toString(), "Photos [2 / 3] shadow");
  EXPECT_EQ(root->property("real").toInt(), 1);

  EXPECT_EQ(root->property("quit").toString(), "Quit");
  // The component is not created again: only the notification of `tl.tr` makes the binding run
  // `qsTr` a second time.
  Translator::set("fr");
  EXPECT_EQ(root->property("quit").toString(), "Quitter");
  // The installed translator is application-wide state and must not stay behind for other tests.
  QCoreApplication::removeTranslator(&translator);
}

} // namespace
