/*
 * Maps a path's last component to a MIME type through Qt's database.
 */
#include "orvane/mimetype.h"

#include <QFileInfo>
#include <QMimeDatabase>

namespace orvane {

QString guess_mimetype(const QString &name) {
  static const QString fallback = QStringLiteral("application/octet-stream");
  const QString file_name = QFileInfo(name).fileName();
  // A path ending in a slash, such as "a/b/", has no file name.
  if (file_name.isEmpty())
    return fallback;
  const QMimeDatabase db;
  const QMimeType type = db.mimeTypeForFile(file_name, QMimeDatabase::MatchExtension);
  if (!type.isValid() || type.isDefault())
    return fallback;
  return type.name();
}

} // namespace orvane
