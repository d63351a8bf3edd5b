#include "ovtessal/session_csv.h"

#include <QDir>
#include <QFileInfo>

namespace ovtessal {

QString session_csv_name(const QString &completed_on, const QString &engine_uid, qint64 session_id) {
  QString date = completed_on;
  date.replace(QLatin1Char(':'), QLatin1Char('-')).replace(QLatin1Char(' '), QLatin1Char('_'));
  return QString("session_%1_%2_%3.csv").arg(date, engine_uid).arg(session_id);
}

QString session_csv_file(const QString &home, const QString &completed_on, const QString &engine_uid,
                         qint64 session_id) {
  return QDir(QDir(home).filePath(QStringLiteral("csv")))
      .filePath(session_csv_name(completed_on, engine_uid, session_id));
}

QString session_csv_tmp_file(const QString &csv_file) {
  QString tmp = csv_file;
  if (tmp.endsWith(QLatin1String(".csv")))
    tmp.chop(4);
  return tmp + QStringLiteral(".tmp");
}

std::optional<QString> session_csv_path(const QString &home, const QVariantMap &session) {
  const QVariant completed_on = session.value(QStringLiteral("completed_on"));
  if (completed_on.isNull() || completed_on.toString().isEmpty())
    return std::nullopt;
  const QString file =
      session_csv_file(home, completed_on.toString(), session.value(QStringLiteral("engine")).toString(),
                       session.value(QStringLiteral("uid")).toLongLong());
  if (QFileInfo::exists(session_csv_tmp_file(file)))
    return QStringLiteral("async_gen");
  if (QFileInfo::exists(file))
    return file;
  return QString();
}

QList<QVariantMap> with_csv_paths(const QString &home, QList<QVariantMap> sessions) {
  for (QVariantMap &session : sessions)
    if (auto path = session_csv_path(home, session))
      session.insert(QStringLiteral("csv_path"), *path);
  return sessions;
}

} // namespace ovtessal
