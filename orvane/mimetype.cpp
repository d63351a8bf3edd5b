#include "orvane/mimetype.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMimeDatabase>
#include <QReadWriteLock>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>

#include <vector>

namespace orvane {
namespace {

const QString FALLBACK = QStringLiteral("application/octet-stream");

QString lookup(const QString &file_name) {
  const QMimeDatabase db;
  const QMimeType type = db.mimeTypeForFile(file_name, QMimeDatabase::MatchExtension);
  if (!type.isValid() || type.isDefault())
    return FALLBACK;
  return type.name();
}

bool has_wildcard(QStringView text) {
  return text.contains('*') || text.contains('?') || text.contains('[');
}

// The glob patterns of the shared MIME database, read from the "globs2" files beside the
// database that the lookup uses, sorted by what their match depends on. A pattern "*.<suffix>"
// without other wildcards matches a name exactly when the name's text from its first dot ends with
// ".<suffix>"; the others (literal names such as "Makefile", "README*", "*~", "*.[1-9]") may
// depend on the whole name. So two names that match none of the others and have the same text
// from their first dot get the same type, which is then looked up once. Without a "globs2" file
// for every folder of the database nothing is known, and every name is looked up.
class Globs {
public:
  static const Globs &instance() {
    static const Globs globs;
    return globs;
  }

  bool usable() const { return usable_; }

  bool whole_name_matters(const QString &name) const {
    const QString lower = name.toLower();
    if (literals_.contains(lower))
      return true;
    for (const QRegularExpression &pattern : patterns_)
      if (pattern.match(lower).hasMatch())
        return true;
    return false;
  }

private:
  Globs() {
    bool found = false;
    const QStringList folders =
        QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("mime"),
                                  QStandardPaths::LocateDirectory);
    for (const QString &folder : folders) {
      const QDir dir(folder);
      if (!dir.exists(QStringLiteral("mime.cache")) && !dir.exists(QStringLiteral("packages")))
        continue; // not a database folder
      QFile globs(dir.filePath(QStringLiteral("globs2")));
      if (!globs.open(QIODevice::ReadOnly))
        return;
      while (!globs.atEnd()) {
        const QString line = QString::fromUtf8(globs.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith('#'))
          continue;
        // weight:type:pattern[:flags]
        const QStringList fields = line.split(':');
        if (fields.size() < 3)
          continue;
        const QString &glob = fields.at(2);
        if (glob.startsWith(QLatin1String("*.")) && !has_wildcard(QStringView(glob).mid(2)))
          continue;
        if (!has_wildcard(glob)) {
          literals_.insert(glob.toLower());
        } else {
          // Case-insensitive: a pattern that only matches with the right case is kept as well.
          QRegularExpression pattern(
              QRegularExpression::anchoredPattern(QRegularExpression::wildcardToRegularExpression(glob)),
              QRegularExpression::CaseInsensitiveOption);
          if (!pattern.isValid())
            return;
          pattern.optimize();
          patterns_.push_back(std::move(pattern));
        }
      }
      found = true;
    }
    // Left unusable by any folder that could not be read whole.
    usable_ = found;
  }

  bool usable_ = false;
  QSet<QString> literals_;
  std::vector<QRegularExpression> patterns_;
};

// Types by the text of names from their first dot (see Globs); the database's own lookup matches
// every name against each of its patterns.
class Cache {
public:
  static Cache &instance() {
    static Cache cache;
    return cache;
  }

  QString type_of(const QString &file_name) {
    const Globs &globs = Globs::instance();
    if (!globs.usable() || globs.whole_name_matters(file_name))
      return lookup(file_name);
    const int dot = file_name.indexOf('.');
    const QString key = dot < 0 ? QString() : file_name.mid(dot);
    {
      QReadLocker guard(&lock_);
      const auto it = types_.constFind(key);
      if (it != types_.constEnd())
        return it.value();
    }
    const QString type = lookup(file_name);
    QWriteLocker guard(&lock_);
    if (types_.size() >= MAX_ENTRIES)
      types_.clear();
    types_.insert(key, type);
    return type;
  }

private:
  static constexpr int MAX_ENTRIES = 4096;
  QReadWriteLock lock_;
  QHash<QString, QString> types_;
};

} // namespace

QString guess_mimetype(const QString &name) {
  const QString file_name = QFileInfo(name).fileName();
  if (file_name.isEmpty())
    return FALLBACK;
  return Cache::instance().type_of(file_name);
}

} // namespace orvane
