#include "ovtessal/core/local_path.h"

#include "ovtessal/core/exceptions.h"

#include <QDir>
#include <QFileInfo>

namespace ovtessal {

namespace {

// Absolute, links resolved where the path exists, cleaned.
QString resolved(const QString &path) {
  const QFileInfo info(path);
  const QString real = info.canonicalFilePath();
  return real.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : real;
}

} // namespace

LocalRef::LocalRef(const QString &text) : text_(text) {
  qsizetype slashes = 0;
  while (slashes < text_.size() && text_.at(slashes) == '/')
    ++slashes;
  text_.remove(0, slashes);
  if (text_ == ".")
    text_.clear();
}

QString LocalRef::stored() const {
  return stored_path(text_);
}

QString join_ref(const QString &parent, const QString &name) {
  if (parent.isEmpty() || parent == "/")
    return name;
  return parent + "/" + name;
}

QString parent_ref(const QString &ref) {
  const int at = ref.lastIndexOf('/');
  return at <= 0 ? QString() : ref.left(at);
}

QString ref_name(const QString &ref) {
  return ref.mid(ref.lastIndexOf('/') + 1);
}

QString stored_path(const QString &path) {
  QString stored = path;
  stored.replace('\\', '/');
  if (stored.isEmpty() || stored == ".")
    return QStringLiteral("/");
  const bool drive =
      stored.size() >= 3 && stored.at(0).isLetter() && stored.at(1) == ':' && stored.at(2) == '/';
  if (stored.startsWith('/') || drive)
    return stored;
  return "/" + stored;
}

LocalRoot::LocalRoot(const QString &folder) : folder_(resolved(folder)) {}

QString LocalRoot::absolute(const QString &ref) const {
  const LocalRef rel(ref);
  if (rel.is_root())
    return folder_;
  const QString joined = QDir::cleanPath(folder_ + "/" + rel.text());
  if (joined != folder_ && !joined.startsWith(folder_ + "/"))
    throw ValueError(QString("The reference '%1' leaves the folder '%2'").arg(ref, folder_));
  return joined;
}

QString LocalRoot::reference(const QString &absolute) const {
  const QString real = resolved(absolute);
  if (real.startsWith(folder_ + "/"))
    return real.mid(folder_.size() + 1);
  return QString();
}

} // namespace ovtessal
