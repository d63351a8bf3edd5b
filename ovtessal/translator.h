// The texts the application shows, looked up by label in the JSON translation files of the
// resource folder ("i18n.json" for English, "i18n-{code}.json" for the others), in the chosen
// language with English as the fallback. One instance per process: it is installed as the
// application's Qt translator, so that QML gets its texts through the same lookup, and the rest
// of the code asks it through the static operations.
#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QPair>
#include <QReadWriteLock>
#include <QString>
#include <QStringList>
#include <QTranslator>
#include <functional>

#include "ovtessal/core/lru_cache.h"

namespace ovtessal {

class Translator : public QTranslator {
  Q_OBJECT
  // Always empty; QML appends it to translated texts so that they are computed again when the
  // language changes.
  Q_PROPERTY(QString tr READ empty_text NOTIFY languageChanged)

public:
  using Labels = QHash<QString, QString>;
  // Finished texts kept at most; older ones are computed again when asked.
  static constexpr int CACHE_SIZE = 4096;

  // Loads every translation file of `folder` and selects `language`, or "en" when it is empty
  // or unknown. A file that cannot be read or is not one JSON object is skipped with a warning.
  explicit Translator(const QString &folder, const QString &language = QString(), QObject *parent = nullptr);
  ~Translator() override;

  // The process-wide instance, or nullptr before one was created.
  static Translator *instance();

  // The text of `label` in the current language, else in English, else the label itself; the
  // placeholders "%1", "%2"… of a found text are replaced by the values of that rank, in one
  // pass (a value that holds "%1" stays as it is). Safe from any thread.
  static QString get(const QString &label, const QStringList &values = {});
  // Selects a language; an unknown code raises ValueError "Unknown language {code}".
  static void set(const QString &language);
  static void set_language(const QString &language) { set(language); }
  static QString locale();
  // (code, the language's own name) of the files that name their language, sorted by code.
  static QList<QPair<QString, QString>> languages();
  // The date in local time with the current language's "DATETIME_FORMAT" (a strftime pattern);
  // empty for an invalid date.
  static QString format_datetime(const QDateTime &date);
  // The date in local time with a strftime pattern; empty for an invalid date.
  static QString strftime(const QString &pattern, const QDateTime &date);
  // Calls `function` on every change of language.
  static QMetaObject::Connection on_change(std::function<void()> function);

  // Qt's lookup, used by QML's qsTr: the text of `source_text` taken as a label.
  QString translate(const char *context, const char *source_text, const char *disambiguation = nullptr,
                    int n = -1) const override;
  bool isEmpty() const override { return false; }

  QString empty_text() const { return QString(); }

  // Replaces the placeholders of `text` by `values`, in one pass.
  static QString substitute(const QString &text, const QStringList &values);
  // The number of finished texts held, at most CACHE_SIZE.
  static int cached_texts();

Q_SIGNALS:
  void languageChanged();

private:
  static Translator &checked_instance();
  QString lookup(const QString &label, const QStringList &values);
  void select(const QString &language);

  // Written by the constructor only.
  QHash<QString, Labels> labels_;
  QList<QPair<QString, QString>> languages_;
  Labels fallback_;
  // The current language, changed on the main thread and read from any thread.
  mutable QReadWriteLock lock_;
  QString current_code_;
  Labels current_;
  // Keyed by the language code, the label and the values: a text computed for the previous
  // language while the language changes never answers for the new one.
  utils::LruCache<QString, QString> cache_{CACHE_SIZE};
};

} // namespace ovtessal
