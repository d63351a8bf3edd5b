// The application's logging: every Qt message goes through one handler that formats the line,
// masks secrets and hands it to three outputs:
//
//   "memory"            the latest 50,000 records (and one previous generation) for reports
//   "ovtessal_console"  standard error, level from option log_level_console (default WARNING)
//   "ovtessal_file"     the log file, rotated at midnight, old days zipped, 30 kept
//
// Components log through Qt logging categories named "ovtessal.<module>":
//
//   namespace { Q_LOGGING_CATEGORY(lc, "ovtessal.engine.queue_manager") }
//   qCInfo(lc).noquote() << "Queue manager started";
//
// Levels: qCDebug = DEBUG, qCInfo = INFO, qCWarning = WARNING, qCCritical = ERROR.
// Line format: "2026-01-31 12:00:00 4242 4250 INFO     ovtessal.options   message".
//
// Every output masks secrets (mask_secrets) before anything is written.
#pragma once

#include "ovtessal/core/constants.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QSet>
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ovtessal {

// The text that replaces a secret.
inline const QString SECRET_MASK = QStringLiteral("*********");

// Hides secrets in a text: server tokens in "ovtessal://token/" URLs and in key-value dumps,
// S3 credentials (batch extra information, security tokens, credentials and signatures in URLs),
// cookies, the user and password of URLs ("scheme://user:password@host"), the values of the
// "Authorization", "Proxy-Authorization" and "X-Authentication-Token" headers, and OAuth2
// access, refresh and id tokens and client secrets (as map entries, JSON members or form
// parameters).
QString mask_secrets(const QString &text);

// A proxy address as shown in logs: its user and password hidden, also when it is written
// without a scheme ("user:password@host:port").
QString mask_proxy_url(const QString &url);

namespace logging {

enum class Level { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };

QString level_name(Level level);
// The level named (any case); throws ValueError "Unknown logging level <level>, need to be one
// of DEBUG, INFO, WARNING, ERROR." otherwise.
Level check_level(const QString &level);
QStringList level_names();

// One log record, as received from Qt.
struct LogRecord {
  QDateTime time; // local time
  qint64 process_id = 0;
  qint64 thread_id = 0;
  Level level = Level::INFO;
  QString logger;
  QString message;
};

// Formats a record into its line (without masking, without the final line break).
using Formatter = std::function<QString(const LogRecord &)>;
QString format_record(const LogRecord &record);

// An output ("handler") with a name and a minimum level. Each output serialises its writes.
class LogOutput {
public:
  LogOutput(const QString &name, Level level, Formatter formatter);
  virtual ~LogOutput() = default;
  LogOutput(const LogOutput &) = delete;
  LogOutput &operator=(const LogOutput &) = delete;

  QString name() const { return name_; }
  Level level() const;
  void set_level(Level level);
  // Writes the record when its level is high enough.
  void handle(const LogRecord &record);
  // The formatted and masked line.
  QString format(const LogRecord &record) const;
  virtual void flush() {}
  virtual void close() {}

protected:
  virtual void write(const LogRecord &record) = 0;
  mutable std::mutex mutex_;

private:
  QString name_;
  Level level_;
  Formatter formatter_;
};

// Keeps records in memory: when the buffer is full it becomes the previous generation and a
// new buffer starts.
class MemoryOutput : public LogOutput {
public:
  static constexpr int CAPACITY = MAX_LOG_DISPLAYED;
  explicit MemoryOutput(Formatter formatter = {}, int capacity = CAPACITY);

  // The latest `count` records of the current buffer, followed, when it holds fewer, by the
  // last records of the previous generation that make up the difference. Nothing for count < 1.
  std::vector<LogRecord> get_buffer(int count) const;
  // The same records, formatted and masked.
  QStringList get_lines(int count) const;
  void close() override;

protected:
  void write(const LogRecord &record) override;

private:
  // A record as kept: up to twice the capacity of them stay in memory, so the text is held in
  // UTF-8 at its exact size and the few logger names are shared; every BLOCK records are packed
  // into one compressed block (log lines repeat much of their text), unpacked only on export.
  struct Stored {
    qint64 msecs = 0;
    qint64 process_id = 0;
    qint64 thread_id = 0;
    Level level = Level::INFO;
    QString logger;
    QByteArray message;
  };
  struct Block {
    int count = 0;
    QByteArray packed;
  };
  struct Generation {
    std::vector<Block> sealed;
    std::vector<Stored> open;
    size_t size = 0; // records in `sealed` and `open`
  };
  static constexpr int BLOCK = 1000;
  static LogRecord restored(const Stored &stored);
  void seal(Generation &generation);
  // Appends the last `count` records of the generation, oldest first.
  static void append_tail(const Generation &generation, size_t count, std::vector<LogRecord> &out);

  int capacity_;
  int block_;
  Generation buffer_;
  Generation previous_;
  QSet<QString> loggers_;
};

// Writes masked lines to standard error.
class ConsoleOutput : public LogOutput {
public:
  ConsoleOutput(Level level, Formatter formatter = {});
  void flush() override;

protected:
  void write(const LogRecord &record) override;
};

// Appends masked lines (UTF-8) to a file that is rotated at local midnight: the day's file is
// renamed "<file>.<yyyy-MM-dd>", compressed to "<file>.<yyyy-MM-dd>.zip" (one deflated entry
// named like the rotated file) and only the newest `backup_count` archives are kept.
class RotatingFileOutput : public LogOutput {
public:
  using Clock = std::function<QDateTime()>;

  // Opens (creates) the file and tidies the folder: rotated days left uncompressed are
  // compressed, old archives purged. Throws OSError when the file cannot be opened.
  RotatingFileOutput(const QString &path, Level level, Formatter formatter = {}, int backup_count = 30,
                     Clock clock = {});
  ~RotatingFileOutput() override;

  QString path() const { return path_; }
  QDateTime next_rollover() const;
  // Rotates now, naming the rotated file after `day` (the day its lines belong to).
  void rollover(const QDate &day);
  void flush() override;
  void close() override;

  // Compresses the rotated day files of the folder not yet compressed and deletes archives
  // beyond the newest `backup_count`.
  static void tidy_rotated_files(const QString &path, int backup_count);
  // Compresses `file` into `file`.zip and deletes `file`; false (file left) on failure.
  static bool compress(const QString &file);

protected:
  void write(const LogRecord &record) override;

private:
  void open_file();
  void rollover_locked(const QDate &day);
  QDateTime now() const;

  QString path_;
  int backup_count_;
  Clock clock_;
  QFile file_;
  QDateTime rollover_at_;
};

// Sets up the outputs and installs the Qt message handler. Empty levels mean the defaults
// (file: the default of option log_level_file; console: WARNING); an invalid level is logged
// as a warning and the default used. Without a file name no file output is created. Does
// nothing when already configured, unless forced (which replaces every output).
void configure(const QString &log_filename = QString(), const QString &file_level = QString(),
               const QString &console_level = QString(), const QString &command_name = QString(),
               bool force_configure = false, Formatter formatter = {});

// The output with that name ("memory", "ovtessal_console", "ovtessal_file"), or null.
std::shared_ptr<LogOutput> get_handler(const QString &name);
std::shared_ptr<MemoryOutput> memory_output();

// The command name given to the last configure().
QString command_name();

// Changes an output's level; a change to DEBUG logs "Setting log level to DEBUG, sensitive data
// may be logged.". Unknown outputs are ignored.
void set_output_level(const QString &name, Level level);

// Flushes and removes every output and restores Qt's previous message handler.
void shutdown();

// Names of the HTTP transport and S3 categories, limited to critical messages unless the
// environment variable LOG_EVERYTHING is set.
inline const char *const HTTP_TRANSPORT_CATEGORY = "orvane.http.wire";
inline const char *const S3_CATEGORY = "orvane.s3";

// An exception as trace lines: its type and message, then each nested cause.
QString format_exception(const std::exception &error);
// "message" followed by the exception's trace on the next lines.
QString with_trace(const QString &message, const std::exception &error);

} // namespace logging
} // namespace ovtessal
