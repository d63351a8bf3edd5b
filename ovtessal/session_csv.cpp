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
  if (file.write("\"name\",\"dc:title\",\"type\"\r\n") < 0 || !file.flush())
    write_failed(file, QStringLiteral("write"));
}

void SessionCsv::store_data(const QList<QJsonObject> &items) {
  store_rows([&items](const std::function<void()> &, const RowVisitor &row) {
    for (const QJsonObject &item : items)
      row(item.value("path").toString().toUtf8(),
          item.value("properties").toObject().value("dc:title").toString().toUtf8(),
          item.value("type").toString().toUtf8());
  });
}

void SessionCsv::store_rows(
    const std::function<void(const std::function<void()> &restart, const RowVisitor &row)> &each) {
  QFile file(tmp_file_);
  if (!file.exists())
    return;
  if (!file.open(QIODevice::ReadWrite))
    write_failed(file, QStringLiteral("open"));
  const qint64 start = file.size();
  if (!file.seek(start))
    write_failed(file, QStringLiteral("write"));
  QByteArray prefix = session_.remote_path.toUtf8();
  while (prefix.endsWith('/'))
    prefix.chop(1);
  prefix += '/';
  QByteArray chunk;
  const auto send = [&] {
    if (file.write(chunk) != chunk.size())
      write_failed(file, QStringLiteral("write"));
    chunk.clear();
  };
  const auto add_quoted = [&chunk](const QByteArray &field) {
    chunk += '"';
    if (field.contains('"')) {
      QByteArray doubled = field;
      chunk += doubled.replace('"', "\"\"");
    } else {
      chunk += field;
    }
    chunk += '"';
  };
  each(
      [&] {
        chunk.clear();
        if (!file.resize(start) || !file.seek(start))
          write_failed(file, QStringLiteral("write"));
      },
      [&](const QByteArray &path, const QByteArray &title, const QByteArray &type) {
        add_quoted(path.startsWith(prefix) ? path.mid(prefix.size()) : path);
        chunk += ',';
        add_quoted(title);
        chunk += ',';
        add_quoted(type);
        chunk += "\r\n";
        if (chunk.size() >= 1 << 16)
          send();
      });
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
