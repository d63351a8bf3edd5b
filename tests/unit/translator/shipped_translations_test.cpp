// The translation files of data/i18n against each other and against the labels the code and the
// QML files ask for.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>

#include "ovtessal/translator.h"

namespace {

// Points into the source tree through a macro set by the build, so the tests read the files in
// place.
const QString source_dir = QStringLiteral(OVTESSAL_SOURCE_DIR);

QByteArray read(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return {};
  return file.readAll();
}

// A missing or malformed file gives an empty object instead of an error; the callers notice
// through the key checks.
QJsonObject labels(const QString &name) {
  return QJsonDocument::fromJson(read(source_dir + "/data/i18n/" + name)).object();
}

// Collects a set, so order and repetition do not count: "%2 files of %1" and "%1: %2" both give %1
// and %2, and a translation may reorder its values.
QSet<QString> placeholders(const QString &text) {
  static const QRegularExpression pattern(QStringLiteral("%\\d+"));
  QSet<QString> found;
  for (auto it = pattern.globalMatch(text); it.hasNext();)
    found.insert(it.next().captured());
  return found;
}

// Keys in the order they are written (QJsonObject sorts them itself).
QStringList written_keys(const QByteArray &json) {
  // Anchored at the start of a line, so it expects one key per line; a second key on the same line
  // would go unseen.
  static const QRegularExpression key(QStringLiteral("^\\s*\"([^\"]+)\"\\s*:"),
                                      QRegularExpression::MultilineOption);
  QStringList keys;
  for (auto it = key.globalMatch(QString::fromUtf8(json)); it.hasNext();)
    keys.append(it.next().captured(1));
  return keys;
}

TEST(ShippedTranslations, FrenchMatchesEnglishLabelForLabel) {
  const QJsonObject en = labels("i18n.json");
  const QJsonObject fr = labels("i18n-fr.json");
  ASSERT_FALSE(en.isEmpty());
  const QStringList en_keys = en.keys(), fr_keys = fr.keys();
  // Both lists come sorted from QJsonObject, so they are equal exactly when the two files have the
  // same labels.
  EXPECT_EQ(en_keys, fr_keys);
  for (const QString &key : en.keys()) {
    if (key == QLatin1String("DATETIME_FORMAT"))
      continue; // strftime directives, not placeholders
    EXPECT_EQ(placeholders(en.value(key).toString()), placeholders(fr.value(key).toString()))
        << key.toStdString();
    EXPECT_FALSE(fr.value(key).toString().isEmpty()) << key.toStdString();
  }
  // Several branches add labels to these files: kept sorted, their merges stay clean.
  for (const char *name : {"i18n.json", "i18n-fr.json"}) {
    const QStringList keys = written_keys(read(source_dir + "/data/i18n/" + name));
    QStringList sorted = keys;
    // The default sort is case-sensitive and compares character codes, where the underscore
    // follows the capitals: "AB" comes before "A_B".
    sorted.sort();
    EXPECT_EQ(keys, sorted) << name;
  }
}

TEST(ShippedTranslations, EveryLabelAskedForHasAnEnglishText) {
  const QJsonObject en = labels("i18n.json");
  // Translator::get("KEY", translate_("KEY", qsTr("KEY"), api.translate("KEY"…, with or without
  // QStringLiteral.
  static const QRegularExpression call(
      QStringLiteral("(?:\\bget|\\btranslate_?|\\bqsTr|\\btr_label)\\(\\s*(?:QStringLiteral\\(|"
                     "QLatin1String\\()?\"([A-Z][A-Z0-9_]*)\""));
  QStringList missing;
  // Without this count, a pattern that stopped matching would leave the missing list empty and the
  // test would pass for nothing.
  int asked = 0;
  for (const QString &folder : {QStringLiteral("/ovtessal"), QStringLiteral("/data/qml")}) {
    QDirIterator it(source_dir + folder, {"*.cpp", "*.h", "*.qml", "*.js"}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      const QString text = QString::fromUtf8(read(path));
      // The whole file is searched as one text, because the pattern allows white space after the
      // parenthesis and the label may stand on the next line. Labels built at run time are not
      // literals and escape this scan.
      for (auto match = call.globalMatch(text); match.hasNext();) {
        const QString label = match.next().captured(1);
        ++asked;
        // Only English is checked: it is the fallback, and another test holds the French file to
        // the same labels.
        if (!en.contains(label))
          missing.append(QDir(source_dir).relativeFilePath(path) + ": " + label);
      }
    }
  }
  EXPECT_GT(asked, 0) << "the scan found no lookup at all";
  EXPECT_TRUE(missing.isEmpty()) << missing.join('\n').toStdString();
}

TEST(ShippedTranslations, LoadAndOfferBothLanguages) {
  ovtessal::Translator translator(source_dir + "/data/i18n", "fr");
  const QList<QPair<QString, QString>> expected = {{"en", "English"}, {"fr", "Français"}};
  // The static calls answer for the translator constructed above, which has to stay alive while
  // they are used.
  EXPECT_EQ(ovtessal::Translator::languages(), expected);
  EXPECT_EQ(ovtessal::Translator::get("QUIT"), "Quitter");
}

} // namespace
