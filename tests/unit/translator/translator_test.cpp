/*
 * Checks label lookups, language changes and date formats against small translation files written
 * afresh for each test. Constructing a Translator makes it the instance behind the static calls,
 * so the tests keep one in scope while they use them, except where its absence is the point. A
 * lookup tries the current language, then English, and finally gives back the label. The current
 * language and the cached texts are shared between threads, which the last test puts under load.
 */
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJSEngine>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <vector>

#include "ovtessal/core/exceptions.h"
#include "ovtessal/translator.h"
#include "tests/support/time_zone.h"

using ovtessal::Translator;

namespace {

// The file is closed when the helper returns, which flushes its buffer, so a Translator
// constructed afterwards reads the complete content.
void write_file(const QString &path, const QByteArray &bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

void write_labels(const QString &path, const QJsonObject &labels) {
  write_file(path, QJsonDocument(labels).toJson());
}

// English and French with a few labels, a German file, an Arabic one, a file without a
// language name and two broken ones.
class TranslatorTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    write_labels(path("i18n.json"), {{"LANGUAGE", "English"},
                                     {"HELLO", "Hello"},
                                     {"ONLY_EN", "Only in English %1"},
                                     {"ORDER", "%2 files of %1"},
                                     {"SAVED", "Saved %1 in %2"},
                                     {"DATETIME_FORMAT", "%Y-%m-%d %H:%M"}});
    write_labels(path("i18n-fr.json"), {{"LANGUAGE", "Français"},
                                        {"HELLO", "Bonjour"},
                                        {"ORDER", "%2 fichiers sur %1"},
                                        {"DATETIME_FORMAT", "%d/%m/%Y %H:%M"}});
    write_labels(path("i18n-de.json"), {{"LANGUAGE", "Deutsch"}, {"HELLO", "Hallo"}});
    write_labels(path("i18n-ar.json"), {{"LANGUAGE", "العربية"}, {"HELLO", "مرحبا"}});
    write_labels(path("i18n-xx.json"), {{"HELLO", "Xello"}});
    // Cut off in the middle of the object, so it does not parse at all.
    write_file(path("i18n-it.json"), "{\"LANGUAGE\": \"Italiano\", ");
    // Valid JSON, but an array where an object of labels is needed.
    write_file(path("i18n-es.json"), "[\"LANGUAGE\", \"Español\"]");
  }
  QString path(const QString &name) const { return QDir(dir_.path()).filePath(name); }

  QTemporaryDir dir_;
};

TEST_F(TranslatorTest, FallsBackToEnglishThenToTheLabel) {
  Translator translator(dir_.path(), "fr");
  struct Case {
    const char *label;
    QStringList values;
    QString expected;
  } cases[] = {
      {"HELLO", {}, "Bonjour"},
      {"ONLY_EN", {"x"}, "Only in English x"},             // missing in French
      {"MISSING %1", {"x"}, "MISSING %1"},                 // missing everywhere: untouched
      {"ORDER", {"3", "10"}, "10 fichiers sur 3"},         // the second placeholder first
      {"SAVED", {"%2", "/tmp/%1"}, "Saved %2 in /tmp/%1"}, // one pass: values are not read again
      {"SAVED", {"a"}, "Saved a in %2"},                   // a placeholder without its value stays
  };
  // French has neither ONLY_EN nor SAVED, so those cases also show that values are filled into a
  // text found through the fallback.
  for (const Case &c : cases)
    EXPECT_EQ(Translator::get(c.label, c.values), c.expected) << c.label;
}

TEST_F(TranslatorTest, OffersTheNamedLanguagesAndSkipsBrokenFiles) {
  Translator translator(dir_.path(), "it");
  const QList<QPair<QString, QString>> expected = {{"de", "Deutsch"}, {"en", "English"}, {"fr", "Français"}};
  EXPECT_EQ(Translator::languages(), expected);
  // A broken file is not a language: the unknown code gave English.
  EXPECT_EQ(Translator::locale(), "en");
  EXPECT_THROW(Translator::set("it"), ovtessal::ValueError);
  // The Arabic file is well formed and names its language, yet the language is neither offered
  // above nor accepted here.
  EXPECT_THROW(Translator::set("ar"), ovtessal::ValueError);
  // A file without its language's name is loaded, though not offered.
  Translator::set("xx");
  EXPECT_EQ(Translator::get("HELLO"), "Xello");
}

TEST_F(TranslatorTest, ChangingTheLanguageSignalsOnlyARealChange) {
  Translator translator(dir_.path(), "fr");
  QSignalSpy spy(&translator, &Translator::languageChanged);
  int calls = 0;
  Translator::on_change([&] { ++calls; });
  // Looks the label up in French first, so that a cached French text exists when the language
  // changes.
  EXPECT_EQ(Translator::get("HELLO"), "Bonjour");

  // Setting the language already in use is accepted silently: no signal and no callback.
  Translator::set("fr");
  EXPECT_EQ(spy.count(), 0);
  Translator::set_language("de");
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Translator::locale(), "de");
  EXPECT_EQ(Translator::get("HELLO"), "Hallo"); // the French text cached before is not served
  try {
    Translator::set("zz");
    FAIL() << "an unknown language was accepted";
  } catch (const ovtessal::ValueError &error) {
    EXPECT_EQ(error.message(), "Unknown language zz");
  }
  // The refused code changed nothing: no further signal, and German is still current.
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(Translator::locale(), "de");
}

TEST_F(TranslatorTest, StaticOperationsNeedAnInstance) {
  {
    Translator translator(dir_.path());
    EXPECT_EQ(Translator::instance(), &translator);
  }
  // The destructor cleared the instance, so the calls below raise an error that can be caught
  // instead of using a translator that no longer exists.
  EXPECT_EQ(Translator::instance(), nullptr);
  EXPECT_THROW(Translator::get("HELLO"), std::runtime_error);
  EXPECT_THROW(Translator::locale(), std::runtime_error);
  EXPECT_THROW(Translator::set("fr"), std::runtime_error);
}

TEST_F(TranslatorTest, QtLookupsAndQmlGetTheSameTexts) {
  Translator translator(dir_.path(), "fr");
  // From here on Qt's own lookups reach the translator too. The context "Main" appears in none of
  // the files and has no influence on the text found.
  QCoreApplication::installTranslator(&translator);
  EXPECT_EQ(QCoreApplication::translate("Main", "HELLO"), "Bonjour");
  QJSEngine js;
  // A plain QJSEngine has no qsTr until this extension is installed.
  js.installExtensions(QJSEngine::TranslationExtension);
  // No values can be passed this way, so the placeholder is left for the caller to fill in. The
  // text is English because French lacks the label.
  EXPECT_EQ(js.evaluate("qsTr('ONLY_EN')").toString(), "Only in English %1");
  EXPECT_EQ(translator.property("tr").toString(), "");
  // Removed again so that lookups made by other tests do not go through it.
  QCoreApplication::removeTranslator(&translator);
}

TEST_F(TranslatorTest, FormatsDatesInLocalTimeWithTheLanguagesPattern) {
  // In this POSIX notation the sign is reversed: CET-1 lies one hour east of UTC, so 20:05:09 UTC
  // is shown as 21:05. The patterns have no seconds, and the 9 disappears.
  const ovtessal::test::TimeZone zone("CET-1");
  Translator translator(dir_.path(), "fr");
  const QDateTime utc(QDate(2027, 1, 3), QTime(20, 5, 9), Qt::UTC);
  EXPECT_EQ(Translator::format_datetime(utc), "03/01/2027 21:05");
  Translator::set("en");
  EXPECT_EQ(Translator::format_datetime(utc), "2027-01-03 21:05");
  // An invalid date gives an empty text rather than a formatted default.
  EXPECT_EQ(Translator::format_datetime(QDateTime()), "");
}

// Lookups from many threads while the language changes: every answer is one language's text,
// and the cache stays within its bound whatever the number of distinct texts asked.
TEST_F(TranslatorTest, SafeFromAnyThreadAndBounded) {
  Translator translator(dir_.path(), "en");
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::unique_ptr<QThread>> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, because the loop variable changes while the thread
    // is running.
    threads.emplace_back(QThread::create([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        // Each thread counts from its own million, thread 2 from 2000000, so the threads ask for
        // different texts and keep adding new ones to the cache.
        const QString value = QString::number(t * 1000000 + i);
        const QString text = Translator::get("ORDER", {"1", value});
        // The value identifies the request and the words identify the language. For the value 7,
        // only "7 files of 1" and "7 fichiers sur 1" are right; a label, a mixture or another
        // thread's text counts as wrong.
        if (text != value + " files of 1" && text != value + " fichiers sur 1")
          ++wrong;
      }
    }));
    threads.back()->start();
  }
  for (int round = 0; round < 200; ++round)
    Translator::set(round % 2 ? "en" : "fr");
  // Three times as many distinct texts as the cache may hold, so the bound is reached even if the
  // threads got little time.
  for (int i = 0; i < 3 * Translator::CACHE_SIZE; ++i)
    Translator::get("SAVED", {QString::number(i), "x"});
  // The threads loop until they see this flag, so it must be set before they are waited for.
  stop = true;
  // All threads have to end before the counter is final, and before the translator they use goes
  // out of scope.
  for (auto &thread : threads)
    thread->wait();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(Translator::cached_texts(), Translator::CACHE_SIZE);
  // The bound must not be met by simply caching nothing.
  EXPECT_GT(Translator::cached_texts(), 0);
}

} // namespace
