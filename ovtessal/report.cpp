#include "ovtessal/report.h"

#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/logging_config.h"
#include "ovtessal/dao/base_dao.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/dao/sqlite.h"
#include "ovtessal/manager.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovtessal {
namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.report")

// The level of `zip -6`: libzip's own default is the slowest level.
constexpr zip_uint32_t DEFLATE_LEVEL = 6;

struct ZipCloser {
  void operator()(zip_t *zip) const {
    if (zip)
      zip_discard(zip);
  }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

QString zip_error_text(zip_t *zip) {
  return QString::fromUtf8(zip_strerror(zip));
}

// Adds the open file's first `size` bytes (the size when it was opened: a log that grows meanwhile
// is cut there). The archive owns the file from then on. Throws OSError when libzip refuses it.
void add_file(zip_t *zip, const QString &entry, FILE *file, zip_int64_t size, bool deflate) {
  zip_source_t *source = zip_source_filep(zip, file, 0, size);
  if (!source) {
    std::fclose(file);
    throw OSError(zip_error_text(zip));
  }
  const zip_int64_t index =
      zip_file_add(zip, entry.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(source);
    throw OSError(zip_error_text(zip));
  }
  const zip_int32_t method = deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
  if (zip_set_file_compression(zip, zip_uint64_t(index), method, deflate ? DEFLATE_LEVEL : 0) != 0)
    throw OSError(zip_error_text(zip));
}

// Opens a file for the archive: its descriptor keeps the content even when the file is removed
// or rotated before the archive is written.
void add_path(zip_t *zip, const QString &entry, const QString &path, bool deflate) {
  FILE *file = std::fopen(QFile::encodeName(path).constData(), "rbe");
  if (!file)
    throw OSError(QString("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))), errno);
  struct stat info {};
  if (fstat(fileno(file), &info) != 0) {
    const int error = errno;
    std::fclose(file);
    throw OSError(QString("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error))), error);
  }
  add_file(zip, entry, file, zip_int64_t(info.st_size), deflate);
}

// A consistent copy of the live database made with SQLite's online backup (what is still in the
// write-ahead log included), as a self-contained file whose stored secrets are blanked. The live
// database is only read.
void snapshot(const QString &source, const QString &target) {
  sqlite::backup_into(source, target);
  sqlite::Connection copy(target);
  // The copy goes into the archive alone: no write-ahead log beside it; and the blanked values
  // must not survive in free pages.
  copy.query("PRAGMA journal_mode = DELETE");
  copy.execute_script("PRAGMA secure_delete = ON");
  sqlite::Transaction tx(copy);
  auto has_table = [&copy](const QString &name) {
    return !copy.scalar("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?", {name}).isNull();
  };
  if (has_table("Configuration")) {
    QStringList marks;
    QVariantList names;
    for (const QString &name : sqlite::secret_config_names()) {
      marks << "?";
      names << name;
    }
    copy.execute(QString("UPDATE Configuration SET value = NULL WHERE name IN (%1)").arg(marks.join(", ")),
                 names);
  }
  if (has_table("Uploads")) {
    // The batch's extra information holds the storage credentials of direct uploads.
    copy.execute("UPDATE Uploads SET batch = json_set(batch, '$.extraInfo', json('{}')) "
                 "WHERE json_valid(batch) AND json_type(batch, '$.extraInfo') IS NOT NULL");
    copy.execute("UPDATE Uploads SET batch = NULL WHERE batch IS NOT NULL AND NOT json_valid(batch) "
                 "AND batch LIKE '%extraInfo%'");
  }
  tx.commit();
}

// Creates the archive's temporary file, readable by the user only (libzip keeps the mode of the
// file it replaces).
void create_private(const QString &path) {
  const QByteArray name = QFile::encodeName(path);
  ::unlink(name.constData());
  const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    throw OSError(QString("Cannot create %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))),
                  errno);
  ::close(fd);
}

} // namespace

QStringList export_logs(int lines) {
  QStringList out;
  const std::shared_ptr<logging::MemoryOutput> memory = logging::memory_output();
  if (!memory)
    return out;
  for (const logging::LogRecord &record : memory->get_buffer(lines)) {
    try {
      out << memory->format(record);
    } catch (const std::exception &) {
      out << mask_secrets(QString("Logging record error: %1 %2 %3")
                              .arg(record.time.toString(Qt::ISODate), record.logger, record.message));
    }
  }
  return out;
}

Report::Report(Manager &manager, const QString &report_path) : home_(manager.home()) {
  databases_ << Database{QFileInfo(manager.dao().db()).fileName(), &manager.dao()};
  for (const EnginePtr &engine : manager.engines())
    if (BaseDAO *dao = engine->dao())
      databases_ << Database{QFileInfo(dao->db()).fileName(), dao};
  path_ = report_path;
  if (path_.isEmpty())
    path_ = QDir(home_).filePath(
        QString("reports/report_%1.zip").arg(QDateTime::currentDateTime().toString("yyMMdd_HHmmss")));
}

Report::Report(const QString &home, QList<Database> databases, const QString &report_path)
    : home_(home), databases_(std::move(databases)), path_(report_path) {
  if (path_.isEmpty())
    path_ = QDir(home_).filePath(
        QString("reports/report_%1.zip").arg(QDateTime::currentDateTime().toString("yyMMdd_HHmmss")));
}

void Report::generate() {
  qCInfo(lc).noquote() << QString("Create report %1").arg(path_);
  const QString folder = QFileInfo(path_).absolutePath();
  if (!QDir().mkpath(folder))
    throw OSError(QString("Cannot create the folder %1").arg(folder));
  const QString partial = path_ + ".part";
  create_private(partial);

  // The snapshots wait beside the archive until it is written, in a folder of the user only.
  QTemporaryDir snapshots(QDir(folder).filePath(".report-XXXXXX"));
  int error = 0;
  ZipPtr zip(zip_open(QFile::encodeName(partial).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error));
  if (!zip) {
    QFile::remove(partial);
    zip_error_t details;
    zip_error_init_with_code(&details, error);
    const QString text = QString::fromUtf8(zip_error_strerror(&details));
    zip_error_fini(&details);
    throw OSError(QString("Cannot write the report %1: %2").arg(path_, text));
  }

  for (const Database &database : databases_) {
    try {
      if (!snapshots.isValid())
        throw OSError(QString("Cannot create a temporary folder in %1").arg(folder));
      {
        QMutexLocker locker(&database.dao->lock());
        database.dao->force_commit();
      }
      const QString copy = QDir(snapshots.path()).filePath(database.name);
      snapshot(database.dao->db(), copy);
      add_path(zip.get(), database.name, copy, true);
    } catch (const std::exception &exc) {
      qCWarning(lc).noquote() << logging::with_trace(
          QString("Impossible to copy the database %1").arg(database.name), exc);
    }
  }

  const QDir logs(QDir(home_).filePath("logs"));
  if (logs.exists()) {
    const QFileInfoList files = logs.entryInfoList(QDir::Files, QDir::Name);
    for (const QFileInfo &file : files) {
      const QString name = file.fileName();
      const bool archived = name.endsWith(".zip");
      if (!archived && name != "ovtessal.log" && name != "segfault.log")
        continue;
      const QString entry = "logs/" + name;
      try {
        add_path(zip.get(), entry, file.absoluteFilePath(), !archived);
      } catch (const std::exception &exc) {
        qCWarning(lc).noquote() << logging::with_trace(QString("Impossible to copy the log %1").arg(entry),
                                                       exc);
      }
    }
  }

  try {
    const QByteArray lines = export_logs().join('\n').toUtf8();
    // The archive frees its own copy once written: this scope ends before that.
    void *block = std::malloc(size_t(lines.size()) + 1);
    if (!block)
      throw std::bad_alloc();
    std::memcpy(block, lines.constData(), size_t(lines.size()));
    zip_source_t *source = zip_source_buffer(zip.get(), block, zip_uint64_t(lines.size()), 1);
    if (!source) {
      std::free(block);
      throw OSError(zip_error_text(zip.get()));
    }
    const zip_int64_t index =
        zip_file_add(zip.get(), "debug.log", source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(source);
      throw OSError(zip_error_text(zip.get()));
    }
    zip_set_file_compression(zip.get(), zip_uint64_t(index), ZIP_CM_DEFLATE, DEFLATE_LEVEL);
  } catch (const std::exception &exc) {
    qCWarning(lc).noquote() << logging::with_trace("Impossible to get lines from the memory logger", exc);
  }

  if (zip_close(zip.get()) != 0) {
    const QString text = zip_error_text(zip.get());
    zip.reset();
    QFile::remove(partial);
    throw OSError(QString("Cannot write the report %1: %2").arg(path_, text));
  }
  zip.release(); // closed: nothing left to discard
  ::chmod(QFile::encodeName(partial).constData(), 0600);
  if (::rename(QFile::encodeName(partial).constData(), QFile::encodeName(path_).constData()) != 0) {
    const int code = errno;
    QFile::remove(partial);
    throw OSError(
        QString("Cannot write the report %1: %2").arg(path_, QString::fromLocal8Bit(std::strerror(code))),
        code);
  }
}

} // namespace ovtessal
