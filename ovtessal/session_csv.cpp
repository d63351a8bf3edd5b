#include "ovtessal/session_csv.h"

#include "ovtessal/core/exceptions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

namespace {

QByteArray quoted(const QString &field) {
  QByteArray bytes = field.toUtf8();
  bytes.replace('"', "\"\"");
  return '"' + bytes + '"';
}

QByteArray row(const QString &name, const QString &title, const QString &type) {
  return quoted(name) + ',' + quoted(title) + ',' + quoted(type) + "\r\n";
}

[[noreturn]] void write_failed(const QFile &file, const QString &what) {
  throw OSError(QStringLiteral("Cannot %1 %2: %3").arg(what, file.fileName(), file.errorString()));
}

} // namespace

SessionCsv::SessionCsv(const QString &home, const Session &session) : session_(session) {
  output_file_ = session_csv_file(home, session.completed_on, session.engine, session.uid);
  tmp_file_ = session_csv_tmp_file(output_file_);
  QDir().mkpath(QDir(home).filePath(QStringLiteral("csv")));
}

QString SessionCsv::relative_name(const QString &destination, const QString &path) {
  QString prefix = destination;
  while (prefix.endsWith('/'))
    prefix.chop(1);
  prefix += '/';
  return path.startsWith(prefix) ? path.mid(prefix.size()) : path;
}

void SessionCsv::create_tmp() {
  QFile file(tmp_file_);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    write_failed(file, QStringLiteral("create"));
  if (file.write(row(QStringLiteral("name"), QStringLiteral("dc:title"), QStringLiteral("type"))) < 0 ||
      !file.flush())
    write_failed(file, QStringLiteral("write"));
}

void SessionCsv::store_data(const QList<QJsonObject> &items) {
  QFile file(tmp_file_);
  if (!file.exists())
    return;
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
    write_failed(file, QStringLiteral("open"));
  QByteArray chunk;
  const auto send = [&] {
    if (file.write(chunk) != chunk.size())
      write_failed(file, QStringLiteral("write"));
    chunk.clear();
  };
  for (const QJsonObject &item : items) {
    chunk +=
        row(relative_name(session_.remote_path, item.value("path").toString()),
            item.value("properties").toObject().value("dc:title").toString(), item.value("type").toString());
    if (chunk.size() >= 1 << 16)
      send();
  }
  send();
  if (!file.flush())
    write_failed(file, QStringLiteral("write"));
  file.close();
  if (file.error() != QFileDevice::NoError)
    write_failed(file, QStringLiteral("write"));
  // Over an earlier report in one step: it stays whole until the new one replaces it.
  if (std::rename(QFile::encodeName(tmp_file_).constData(), QFile::encodeName(output_file_).constData()) != 0)
    throw OSError(QStringLiteral("Cannot rename %1 to %2: %3")
                      .arg(tmp_file_, output_file_, QString::fromLocal8Bit(std::strerror(errno))));
}

} // namespace ovtessal
