/*
 * Loads the JSON label files of a folder into memory once, then answers lookups from them. The
 * constructor fills the tables, selects a language and publishes the object through the_instance,
 * which the static operations go through. The current code and its labels change together under
 * lock_, and finished texts are cached under a key that holds the code. A change of language
 * selects, empties the cache and then emits languageChanged, in that order, so that listeners
 * asking again get the new texts.
 */
#include "ovtessal/translator.h"

#include "ovtessal/core/exceptions.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QLoggingCategory>
#include <QReadLocker>
#include <QRegularExpression>
#include <QWriteLocker>
#include <algorithm>
#include <atomic>
#include <ctime>
#include <stdexcept>

namespace ovtessal {

namespace {

Q_LOGGING_CATEGORY(lc, "ovtessal.translator")

std::atomic<Translator *> the_instance{nullptr};

// "i18n.json" is English, "i18n-{code}.json" the language of that code; anything else is not a
// translation file.
QString code_of(const QString &file_name) {
  // Narrower than the constructor's file filter: "i18n_old.json" passes the filter but gives an
  // empty code here and is skipped, while "i18n-fr.json" gives "fr".
  static const QRegularExpression pattern(QStringLiteral("^i18n(?:-(.+))?\\.json$"));
  const auto match = pattern.match(file_name);
  if (!match.hasMatch())
    return QString();
  const QString code = match.captured(1);
  return code.isEmpty() ? QStringLiteral("en") : code;
}

std::optional<Translator::Labels> read_labels(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    qCWarning(lc).noquote()
        << QString("Cannot read the translation file %1: %2").arg(path, file.errorString());
    return std::nullopt;
  }
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
  // A JSON array parses without error, so being an object is tested separately and needs its own
  // message.
  if (error.error != QJsonParseError::NoError || !document.isObject()) {
    qCWarning(lc).noquote() << QString("Skipping the malformed translation file %1: %2")
                                   .arg(path, error.error != QJsonParseError::NoError
                                                  ? error.errorString()
                                                  : QStringLiteral("not a JSON object"));
    return std::nullopt;
  }
  Translator::Labels labels;
  const QJsonObject object = document.object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.value().isString())
      labels.insert(it.key(), it.value().toString());
    else
      qCWarning(lc).noquote()
          << QString("Skipping the label %1 of %2: its text is not a string").arg(it.key(), path);
  }
  return labels;
}

// Code "en", label "AB" and value "C" give "en", "2:AB" and "1:C", joined by the 0x1F separator.
QString cache_key(const QString &code, const QString &label, const QStringList &values) {
  // Lengths make the key unambiguous whatever the texts hold.
  QString key = code + QChar(0x1F) + QString::number(label.size()) + QLatin1Char(':') + label;
  for (const QString &value : values)
    key += QChar(0x1F) + QString::number(value.size()) + QLatin1Char(':') + value;
  return key;
}

} // namespace

Translator::Translator(const QString &folder, const QString &language, QObject *parent)
    : QTranslator(parent) {
  const QDir dir(folder);
  for (const QString &name : dir.entryList({"i18n*.json"}, QDir::Files, QDir::Name)) {
    const QString code = code_of(name);
    // Right-to-left texts are not laid out by the interface yet.
    if (code.isEmpty() || code == QLatin1String("ar"))
      continue;
    auto labels = read_labels(dir.filePath(name));
    if (!labels)
      continue;
    // A file without "LANGUAGE" can still be selected by its code; it is only absent from
    // languages().
    if (labels->contains(QStringLiteral("LANGUAGE")))
      languages_.append({code, labels->value(QStringLiteral("LANGUAGE"))});
    labels_.insert(code, *labels);
  }
  std::sort(languages_.begin(), languages_.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
  if (!labels_.contains(QStringLiteral("en")))
    qCWarning(lc).noquote()
        << QString("No English translation in %1: labels without a text show as they are").arg(folder);
  fallback_ = labels_.value(QStringLiteral("en"));
  // When English is missing too, current_ stays empty and lookup falls through to the labels
  // themselves.
  select(labels_.contains(language) ? language : QStringLiteral("en"));
  // Published last, so that a thread that finds the instance finds its tables filled.
  the_instance.store(this);
}

Translator::~Translator() {
  Translator *self = this;
  // Clears the pointer only if it still names this object; an instance created later stays
  // published.
  the_instance.compare_exchange_strong(self, nullptr);
}

Translator *Translator::instance() {
  return the_instance.load();
}

Translator &Translator::checked_instance() {
  Translator *translator = the_instance.load();
  if (!translator)
    throw std::runtime_error("Translator not initialized");
  return *translator;
}

void Translator::select(const QString &language) {
  // The code and its labels change under one write lock, so a reader cannot pair the code of one
  // language with the texts of another.
  QWriteLocker lock(&lock_);
  current_code_ = language;
  current_ = labels_.value(language);
}

QString Translator::substitute(const QString &text, const QStringList &values) {
  QString result;
  result.reserve(text.size());
  const int size = text.size();
  for (int i = 0; i < size; ++i) {
    const QChar c = text.at(i);
    if (c == QLatin1Char('%') && i + 1 < size && text.at(i + 1).isDigit()) {
      // All the digits that follow are taken as one rank: with two values, "%2" gives the second,
      // and "%10" is rank 10, stays as written and is not read as "%1" and a zero.
      int end = i + 1;
      while (end < size && text.at(end).isDigit())
        ++end;
      bool ok = false;
      const int rank = text.mid(i + 1, end - i - 1).toInt(&ok);
      if (ok && rank >= 1 && rank <= values.size()) {
        result += values.at(rank - 1);
        i = end - 1;
        continue;
      }
      // A placeholder without its value stays as written.
      result += text.mid(i, end - i);
      i = end - 1;
      continue;
    }
    result += c;
  }
  return result;
}

QString Translator::lookup(const QString &label, const QStringList &values) {
  QString code;
  QString text;
  bool found = false;
  {
    // The code and the text are copied under the same lock; the rest then works on the copies, and
    // the key names the language the text came from.
    QReadLocker lock(&lock_);
    code = current_code_;
    auto it = current_.constFind(label);
    if (it != current_.constEnd()) {
      text = it.value();
      found = true;
    }
  }
  const QString key = cache_key(code, label, values);
  if (auto cached = cache_.get(key))
    return *cached;
  if (!found) {
    auto it = fallback_.constFind(label);
    if (it != fallback_.constEnd()) {
      text = it.value();
      found = true;
    }
  }
  // A label without a text is returned untouched, even when values were given.
  const QString result = found ? (values.isEmpty() ? text : substitute(text, values)) : label;
  cache_.put(key, result);
  return result;
}

QString Translator::get(const QString &label, const QStringList &values) {
  return checked_instance().lookup(label, values);
}

void Translator::set(const QString &language) {
  Translator &self = checked_instance();
  if (!self.labels_.contains(language))
    throw ValueError(QString("Unknown language %1").arg(language));
  {
    // The read lock ends with this block because select takes the write lock, which would wait
    // forever on a read lock held by the same thread. Choosing the current language again keeps
    // the cache and emits nothing.
    QReadLocker lock(&self.lock_);
    if (self.current_code_ == language)
      return;
  }
  self.select(language);
  self.cache_.clear();
  Q_EMIT self.languageChanged();
}

QString Translator::locale() {
  Translator &self = checked_instance();
  QReadLocker lock(&self.lock_);
  return self.current_code_;
}

QList<QPair<QString, QString>> Translator::languages() {
  return checked_instance().languages_;
}

QString Translator::format_datetime(const QDateTime &date) {
  return strftime(get(QStringLiteral("DATETIME_FORMAT")), date);
}

QString Translator::strftime(const QString &pattern, const QDateTime &date) {
  if (!date.isValid())
    return QString();
  const std::time_t seconds = static_cast<std::time_t>(date.toSecsSinceEpoch());
  std::tm local{};
  if (!localtime_r(&seconds, &local))
    return QString();
  const QByteArray format = pattern.toUtf8();
  char buffer[256];
  const std::size_t written = std::strftime(buffer, sizeof buffer, format.constData(), &local);
  // strftime returns 0 when the text does not fit in the 256 bytes, and the ISO date is shown
  // instead. An empty pattern also gives 0, but there the empty result is right.
  if (written == 0 && !format.isEmpty())
    return date.toLocalTime().toString(Qt::ISODate);
  return QString::fromUtf8(buffer, static_cast<int>(written));
}

int Translator::cached_texts() {
  return checked_instance().cache_.size();
}

QMetaObject::Connection Translator::on_change(std::function<void()> function) {
  Translator &self = checked_instance();
  // The translator is also the context object: the function runs in its thread, and the connection
  // ends with it.
  return QObject::connect(&self, &Translator::languageChanged, &self, std::move(function));
}

QString Translator::translate(const char *, const char *source_text, const char *, int) const {
  if (!source_text)
    return QString();
  // Qt declares this method const, but lookup fills the cache. The context, the disambiguation and
  // the plural count play no part.
  return const_cast<Translator *>(this)->lookup(QString::fromUtf8(source_text), {});
}

} // namespace ovtessal
