#include "ovtessal/core/logging_config.h"
#include "ovtessal/core/utils_paths.h"

#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/options.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>
#include <unistd.h>
#include <zip.h>
#ifdef Q_OS_LINUX
#include <sys/syscall.h>
#endif

namespace ovtessal {

namespace {

Q_LOGGING_CATEGORY(lc, "ovtessal.logging")

struct MaskRule {
  QRegularExpression pattern;
  QString replacement;
};

// Whole-match replacements, in this order.
const std::vector<MaskRule> &replacement_rules() {
  static const std::vector<MaskRule> rules{
      {QRegularExpression(
           R"(token\/([0-9a-f]{8}-[0-9a-f]{4}-[0-5][0-9a-f]{3}-[089ab][0-9a-f]{3}-[0-9a-f]{12}))"),
       "token/*********"},
      {QRegularExpression(
           R"(token\W:\s\W([0-9a-f]{8}-[0-9a-f]{4}-[0-5][0-9a-f]{3}-[089ab][0-9a-f]{3}-[0-9a-f]{12}))"),
       "token': '*********"},
      {QRegularExpression(R"(extraInfo': {(.*?)})"), "extraInfo': {}"},
      {QRegularExpression(R"("extraInfo"\s*:\s*{(.*?)})"), "\"extraInfo\": {}"},
      {QRegularExpression(R"(X-Amz-Security-Token=(.*?)&)"), "X-Amz-Security-Token=*********&"},
      {QRegularExpression(R"(X-Amz-Credential=(.*?)})"),
       "X-Amz-Credential=*********&X-Amz-Signature=*********"},
      {QRegularExpression(R"(Set-Cookie': '(.*?)')"), "Set-Cookie': '*********"},
  };
  return rules;
}

// Rules whose capture group "secret" is replaced by the mask, the rest kept as it is.
const std::vector<QRegularExpression> &group_rules() {
  using RE = QRegularExpression;
  static const QString SECRET_HEADERS =
      R"((?:Authorization|Proxy-Authorization|X-Authentication-Token|X-Amz-Security-Token))";
  static const QString SECRET_KEYS = R"((?:access_token|refresh_token|id_token|client_secret|)"
                                     R"(oauth2_client_secret|secretAccessKey|sessionToken))";
  static const std::vector<RE> rules{
      // scheme://user:password@host and scheme://user@host
      // (the password runs to the last "@" of the authority, so a raw "@" in it is hidden too)
      RE(R"([A-Za-z][A-Za-z0-9+.\-]*://(?<secret>[^\s/?#@:'"]+)(?::(?<secret2>[^\s/?#'"]*))?@)"),
      // 'Authorization': 'Bearer …' and "X-Authentication-Token": "…"
      RE(R"((['"])(?:)" + SECRET_HEADERS + R"()\1\s*:\s*(['"])(?<secret>.*?)\2)", RE::CaseInsensitiveOption),
      // Authorization: Bearer … (a header line)
      RE(R"(\b)" + SECRET_HEADERS + R"(\s*[:=]\s*(?<secret>[^\s'",;}&\]][^\r\n'",;}&\]]*))",
         RE::CaseInsensitiveOption),
      // 'access_token': '…' and "refresh_token": "…"
      RE(R"((['"])(?:)" + SECRET_KEYS + R"()\1\s*:\s*(['"])(?<secret>.*?)\2)", RE::CaseInsensitiveOption),
      // The answer of an OAuth2 login handed to the application: its code and state
      RE(R"(ovtessal://authorize/?\?(?<secret>[^\s'"]+))", RE::CaseInsensitiveOption),
      // access_token=… (form bodies, queries) and oauth2_client_secret[manual]=…
      RE(R"(\b)" + SECRET_KEYS + R"((?:\[\w+\])?=(?<secret>[^&\s,'")]+))", RE::CaseInsensitiveOption),
  };
  return rules;
}

QString mask_groups(const QString &text, const QRegularExpression &pattern) {
  QString result;
  qsizetype last = 0;
  auto it = pattern.globalMatch(text);
  bool matched = false;
  while (it.hasNext()) {
    const auto match = it.next();
    matched = true;
    // Replace each named group that took part, left to right.
    for (const char *group : {"secret", "secret2"}) {
      const qsizetype start = match.capturedStart(group);
      if (start < 0 || match.capturedLength(group) == 0)
        continue;
      result += text.mid(last, start - last);
      result += SECRET_MASK;
      last = match.capturedEnd(group);
    }
  }
  if (!matched)
    return text;
  result += text.mid(last);
  return result;
}

// Every rule above needs one of these words in the text (whatever its case): a text with none of
// them, as most log lines are, holds nothing to mask and skips the regular expressions.
bool may_hold_a_secret(const QString &text) {
  static const QLatin1String WORDS[] = {QLatin1String("token"),         QLatin1String("secret"),
                                        QLatin1String("authorization"), QLatin1String("extrainfo"),
                                        QLatin1String("x-amz-"),        QLatin1String("set-cookie"),
                                        QLatin1String("authorize"),     QLatin1String("@")};
  for (const QLatin1String &word : WORDS)
    if (text.contains(word, Qt::CaseInsensitive))
      return true;
  return false;
}

} // namespace

QString mask_secrets(const QString &text) {
  if (!may_hold_a_secret(text))
    return text;
  QString result = text;
  for (const auto &rule : replacement_rules())
    result.replace(rule.pattern, rule.replacement);
  for (const auto &pattern : group_rules())
    result = mask_groups(result, pattern);
  return result;
}

QString mask_proxy_url(const QString &url) {
  if (!url.contains(QLatin1String("://")) && url.contains('@'))
    return SECRET_MASK + url.mid(url.lastIndexOf('@'));
  return mask_secrets(url);
}

namespace logging {

QString level_name(Level level) {
  switch (level) {
  case Level::DEBUG:
    return "DEBUG";
  case Level::INFO:
    return "INFO";
  case Level::WARNING:
    return "WARNING";
  case Level::ERROR:
    return "ERROR";
  }
  return "INFO";
}

QStringList level_names() {
  return {"DEBUG", "INFO", "WARNING", "ERROR"};
}

Level check_level(const QString &level) {
  const QString upper = level.trimmed().toUpper();
  for (Level l : {Level::DEBUG, Level::INFO, Level::WARNING, Level::ERROR})
    if (level_name(l) == upper)
      return l;
  throw ValueError(
      QString("Unknown logging level %1, need to be one of %2.").arg(level, level_names().join(", ")));
}

QString format_record(const LogRecord &record) {
  return QString("%1 %2 %3 %4 %5 %6")
      .arg(record.time.toString("yyyy-MM-dd HH:mm:ss"))
      .arg(record.process_id)
      .arg(record.thread_id)
      .arg(level_name(record.level).leftJustified(8), record.logger.leftJustified(18), record.message);
}

// ---------------------------------------------------------------------------------------------

LogOutput::LogOutput(const QString &name, Level level, Formatter formatter)
    : name_(name), level_(level), formatter_(formatter ? std::move(formatter) : Formatter(format_record)) {}

Level LogOutput::level() const {
  std::lock_guard lock(mutex_);
  return level_;
}

void LogOutput::set_level(Level level) {
  std::lock_guard lock(mutex_);
  level_ = level;
}

void LogOutput::handle(const LogRecord &record) {
  std::lock_guard lock(mutex_);
  if (static_cast<int>(record.level) < static_cast<int>(level_))
    return;
  write(record);
}

QString LogOutput::format(const LogRecord &record) const {
  return mask_secrets(formatter_(record));
}

// ---------------------------------------------------------------------------------------------

MemoryOutput::MemoryOutput(Formatter formatter, int capacity)
    : LogOutput("memory", Level::DEBUG, std::move(formatter)), capacity_(std::max(1, capacity)),
      block_(std::min(capacity_, BLOCK)) {
  buffer_.open.reserve(static_cast<size_t>(block_));
}

void MemoryOutput::write(const LogRecord &record) {
  auto logger = loggers_.constFind(record.logger);
  if (logger == loggers_.constEnd())
    logger = loggers_.insert(record.logger);
  buffer_.open.push_back(Stored{record.time.toMSecsSinceEpoch(), record.process_id, record.thread_id,
                                record.level, *logger, record.message.toUtf8()});
  ++buffer_.size;
  if (static_cast<int>(buffer_.open.size()) >= block_)
    seal(buffer_);
  if (static_cast<int>(buffer_.size) >= capacity_) {
    seal(buffer_);
    previous_ = std::move(buffer_);
    buffer_ = Generation();
    buffer_.open.reserve(static_cast<size_t>(block_));
  }
}

void MemoryOutput::seal(Generation &generation) {
  if (generation.open.empty())
    return;
  QByteArray raw;
  {
    QDataStream out(&raw, QIODevice::WriteOnly);
    for (const Stored &stored : generation.open)
      out << stored.msecs << stored.process_id << stored.thread_id << static_cast<qint32>(stored.level)
          << stored.logger << stored.message;
  }
  generation.sealed.push_back(Block{static_cast<int>(generation.open.size()), qCompress(raw, 1)});
  generation.open.clear();
}

void MemoryOutput::append_tail(const Generation &generation, size_t count, std::vector<LogRecord> &out) {
  count = std::min(count, generation.size);
  size_t skip = generation.size - count;
  for (const Block &block : generation.sealed) {
    const auto in_block = static_cast<size_t>(block.count);
    if (skip >= in_block) {
      skip -= in_block;
      continue;
    }
    const QByteArray raw = qUncompress(block.packed);
    QDataStream in(raw);
    for (size_t i = 0; i < in_block; ++i) {
      Stored stored;
      qint32 level = 0;
      in >> stored.msecs >> stored.process_id >> stored.thread_id >> level >> stored.logger >> stored.message;
      stored.level = static_cast<Level>(level);
      if (i >= skip)
        out.push_back(restored(stored));
    }
    skip = 0;
  }
  for (size_t i = skip; i < generation.open.size(); ++i)
    out.push_back(restored(generation.open[i]));
}

std::vector<LogRecord> MemoryOutput::get_buffer(int count) const {
  std::vector<LogRecord> result;
  if (count < 1)
    return result;
  std::lock_guard lock(mutex_);
  const auto wanted = static_cast<size_t>(count);
  append_tail(buffer_, wanted, result);
  if (result.size() < wanted)
    append_tail(previous_, wanted - result.size(), result);
  return result;
}

LogRecord MemoryOutput::restored(const Stored &stored) {
  LogRecord record;
  record.time = QDateTime::fromMSecsSinceEpoch(stored.msecs);
  record.process_id = stored.process_id;
  record.thread_id = stored.thread_id;
  record.level = stored.level;
  record.logger = stored.logger;
  record.message = QString::fromUtf8(stored.message);
  return record;
}

QStringList MemoryOutput::get_lines(int count) const {
  QStringList lines;
  for (const auto &record : get_buffer(count))
    lines << format(record);
  return lines;
}

void MemoryOutput::close() {
  std::lock_guard lock(mutex_);
  buffer_ = Generation();
  previous_ = Generation();
}

// ---------------------------------------------------------------------------------------------

ConsoleOutput::ConsoleOutput(Level level, Formatter formatter)
    : LogOutput("ovtessal_console", level, std::move(formatter)) {}

void ConsoleOutput::write(const LogRecord &record) {
  const QByteArray line = format(record).toUtf8() + '\n';
  std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
  std::fflush(stderr);
}

void ConsoleOutput::flush() {
  std::lock_guard lock(mutex_);
  std::fflush(stderr);
}

// ---------------------------------------------------------------------------------------------

namespace {

QDateTime next_midnight(const QDateTime &after) {
  return QDateTime(after.date().addDays(1), QTime(0, 0));
}

// Rotated files of the log file: "<name>.20…", compressed or not, sorted newest first.
QStringList rotated_files(const QString &path) {
  const QFileInfo info(path);
  QDir dir = info.absoluteDir();
  QStringList names = dir.entryList({info.fileName() + ".20*"}, QDir::Files, QDir::Name);
  std::sort(names.begin(), names.end(), std::greater<QString>());
  QStringList result;
  for (const QString &name : names)
    result << dir.filePath(name);
  return result;
}

} // namespace

RotatingFileOutput::RotatingFileOutput(const QString &path, Level level, Formatter formatter,
                                       int backup_count, Clock clock)
    : LogOutput("ovtessal_file", level, std::move(formatter)), path_(QFileInfo(path).absoluteFilePath()),
      backup_count_(backup_count), clock_(std::move(clock)) {
  QDir().mkpath(QFileInfo(path_).absolutePath());
  // A file last written on an earlier day is rotated by the first write of today.
  const QFileInfo info(path_);
  rollover_at_ = next_midnight(info.exists() ? info.lastModified() : now());
  open_file();
  tidy_rotated_files(path_, backup_count_);
}

RotatingFileOutput::~RotatingFileOutput() {
  file_.close();
}

QDateTime RotatingFileOutput::now() const {
  return clock_ ? clock_() : QDateTime::currentDateTime();
}

void RotatingFileOutput::open_file() {
  file_.setFileName(path_);
  if (!file_.open(QIODevice::WriteOnly | QIODevice::Append))
    throw OSError(QString("Cannot open the log file '%1': %2").arg(path_, file_.errorString()));
  utils::make_private_file(path_);
}

QDateTime RotatingFileOutput::next_rollover() const {
  std::lock_guard lock(mutex_);
  return rollover_at_;
}

void RotatingFileOutput::write(const LogRecord &record) {
  const QDateTime current = now();
  if (current >= rollover_at_) {
    rollover_locked(rollover_at_.date().addDays(-1));
    rollover_at_ = next_midnight(current);
  }
  if (!file_.isOpen())
    return;
  file_.write(format(record).toUtf8() + '\n');
  file_.flush();
}

void RotatingFileOutput::rollover(const QDate &day) {
  std::lock_guard lock(mutex_);
  rollover_locked(day);
  rollover_at_ = next_midnight(now());
}

void RotatingFileOutput::rollover_locked(const QDate &day) {
  file_.close();
  const QString base = path_ + "." + day.toString("yyyy-MM-dd");
  // Never replace an earlier rotation of the same day (a clock set back, a second rollover).
  QString target = base;
  for (int n = 1; QFileInfo::exists(target) || QFileInfo::exists(target + ".zip"); ++n)
    target = base + "." + QString::number(n);
  if (QFileInfo::exists(path_))
    QFile::rename(path_, target);
  open_file();
  tidy_rotated_files(path_, backup_count_);
}

void RotatingFileOutput::flush() {
  std::lock_guard lock(mutex_);
  if (file_.isOpen())
    file_.flush();
}

void RotatingFileOutput::close() {
  std::lock_guard lock(mutex_);
  file_.close();
}

bool RotatingFileOutput::compress(const QString &file) {
  const QByteArray source = QFile::encodeName(file);
  const QByteArray archive = QFile::encodeName(file + ".zip");
  int error = 0;
  zip_t *zip = zip_open(archive.constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!zip)
    return false;
  zip_source_t *src = zip_source_file(zip, source.constData(), 0, -1);
  if (!src) {
    zip_discard(zip);
    return false;
  }
  const QByteArray entry = QFileInfo(file).fileName().toUtf8();
  const zip_int64_t index = zip_file_add(zip, entry.constData(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(src);
    zip_discard(zip);
    return false;
  }
  if (zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0 ||
      zip_close(zip) != 0) {
    zip_discard(zip);
    QFile::remove(file + ".zip");
    return false;
  }
  // The archive is complete (libzip writes it aside and renames it at close): drop the day file.
  utils::make_private_file(file + ".zip");
  QFile::remove(file);
  return true;
}

void RotatingFileOutput::tidy_rotated_files(const QString &path, int backup_count) {
  for (const QString &file : rotated_files(path))
    if (!file.endsWith(".zip"))
      compress(file);
  const QStringList files = rotated_files(path);
  for (int i = backup_count; i < files.size(); ++i)
    if (files[i].endsWith(".zip"))
      QFile::remove(files[i]);
}

// ---------------------------------------------------------------------------------------------
// The message handler and the configured outputs

namespace {

struct State {
  std::mutex mutex;
  bool configured = false;
  QString command_name;
  std::vector<std::shared_ptr<LogOutput>> outputs;
  QtMessageHandler previous_handler = nullptr;
  bool handler_installed = false;
};

State &state() {
  static State instance;
  return instance;
}

qint64 current_thread_id() {
#ifdef Q_OS_LINUX
  return static_cast<qint64>(::syscall(SYS_gettid));
#else
  return static_cast<qint64>(reinterpret_cast<quintptr>(QThread::currentThreadId()));
#endif
}

Level level_of(QtMsgType type) {
  switch (type) {
  case QtDebugMsg:
    return Level::DEBUG;
  case QtInfoMsg:
    return Level::INFO;
  case QtWarningMsg:
    return Level::WARNING;
  case QtCriticalMsg:
  case QtFatalMsg:
    return Level::ERROR;
  }
  return Level::INFO;
}

thread_local bool in_handler = false;

void message_handler(QtMsgType type, const QMessageLogContext &context, const QString &message) {
  LogRecord record;
  record.time = QDateTime::currentDateTime();
  record.process_id = static_cast<qint64>(::getpid());
  record.thread_id = current_thread_id();
  record.level = level_of(type);
  record.logger = context.category ? QString::fromUtf8(context.category) : QString("default");
  record.message = message;

  if (in_handler) {
    // A message raised while writing another one (a failing output): straight to stderr.
    const QByteArray line = mask_secrets(format_record(record)).toUtf8() + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
  } else {
    in_handler = true;
    std::vector<std::shared_ptr<LogOutput>> outputs;
    {
      std::lock_guard lock(state().mutex);
      outputs = state().outputs;
    }
    for (const auto &output : outputs)
      output->handle(record);
    in_handler = false;
  }
  if (type == QtFatalMsg)
    std::abort();
}

std::shared_ptr<LogOutput> find_output(const std::vector<std::shared_ptr<LogOutput>> &outputs,
                                       const QString &name) {
  for (const auto &output : outputs)
    if (output->name() == name)
      return output;
  return nullptr;
}

void remove_output(std::vector<std::shared_ptr<LogOutput>> &outputs, const QString &name) {
  const auto it =
      std::find_if(outputs.begin(), outputs.end(), [&](const auto &o) { return o->name() == name; });
  if (it == outputs.end())
    return;
  (*it)->flush();
  (*it)->close();
  outputs.erase(it);
}

// The requested level, or the default after logging why.
Level level_or_default(const QString &requested, const QString &fallback, QStringList &warnings) {
  if (requested.isEmpty())
    return check_level(fallback);
  try {
    return check_level(requested);
  } catch (const ValueError &error) {
    warnings << error.message();
    return check_level(fallback);
  }
}

void register_level_options() {
  Options::register_callback("log_level_console", [](const OptionValue &value) {
    set_output_level("ovtessal_console", check_level(value.to_string()));
  });
  Options::register_callback("log_level_file", [](const OptionValue &value) {
    set_output_level("ovtessal_file", check_level(value.to_string()));
  });
}

} // namespace

void configure(const QString &log_filename, const QString &file_level, const QString &console_level,
               const QString &command_name, bool force_configure, Formatter formatter) {
  QStringList warnings;
  {
    auto &s = state();
    std::lock_guard lock(s.mutex);
    if (s.configured && !force_configure)
      return;
    s.command_name = command_name;
    auto outputs = s.outputs;

    if (force_configure)
      remove_output(outputs, "memory");
    if (!find_output(outputs, "memory"))
      outputs.push_back(std::make_shared<MemoryOutput>(formatter));

    const Level console = level_or_default(console_level, "WARNING", warnings);
    if (force_configure)
      remove_output(outputs, "ovtessal_console");
    if (!find_output(outputs, "ovtessal_console"))
      outputs.push_back(std::make_shared<ConsoleOutput>(console, formatter));
    find_output(outputs, "ovtessal_console")->set_level(console);

    const Level file =
        level_or_default(file_level, Options::default_value("log_level_file").to_string(), warnings);
    if (force_configure)
      remove_output(outputs, "ovtessal_file");
    if (auto existing = find_output(outputs, "ovtessal_file")) {
      existing->set_level(file);
    } else if (!log_filename.isEmpty()) {
      try {
        outputs.push_back(std::make_shared<RotatingFileOutput>(log_filename, file, formatter));
      } catch (const OSError &error) {
        warnings << error.message();
      }
    }

    s.outputs = std::move(outputs);
    s.configured = true;
    if (!s.handler_installed) {
      s.previous_handler = qInstallMessageHandler(message_handler);
      s.handler_installed = true;
    }
  }

  if (qEnvironmentVariableIsSet("LOG_EVERYTHING")) {
    QLoggingCategory::setFilterRules(
        QString("%1.debug=true\n%2.debug=true").arg(HTTP_TRANSPORT_CATEGORY, S3_CATEGORY));
  } else {
    QString rules;
    for (const char *category : {HTTP_TRANSPORT_CATEGORY, S3_CATEGORY})
      rules += QString("%1.debug=false\n%1.info=false\n%1.warning=false\n").arg(category);
    QLoggingCategory::setFilterRules(rules);
  }
  register_level_options();

  for (const QString &warning : warnings)
    qCWarning(lc).noquote() << warning;
}

std::shared_ptr<LogOutput> get_handler(const QString &name) {
  std::lock_guard lock(state().mutex);
  return find_output(state().outputs, name);
}

std::shared_ptr<MemoryOutput> memory_output() {
  return std::dynamic_pointer_cast<MemoryOutput>(get_handler("memory"));
}

QString command_name() {
  std::lock_guard lock(state().mutex);
  return state().command_name;
}

void set_output_level(const QString &name, Level level) {
  const auto output = get_handler(name);
  if (!output)
    return;
  const bool to_debug = level == Level::DEBUG && output->level() != Level::DEBUG;
  output->set_level(level);
  // Said after the change, so that the output switched to DEBUG shows it too.
  if (to_debug)
    qCWarning(lc).noquote() << "Setting log level to DEBUG, sensitive data may be logged.";
}

void shutdown() {
  auto &s = state();
  std::vector<std::shared_ptr<LogOutput>> outputs;
  {
    std::lock_guard lock(s.mutex);
    outputs = std::move(s.outputs);
    s.outputs.clear();
    s.configured = false;
    if (s.handler_installed) {
      qInstallMessageHandler(s.previous_handler);
      s.handler_installed = false;
    }
  }
  for (const auto &output : outputs) {
    output->flush();
    output->close();
  }
}

namespace {

QString type_name(const std::exception &error) {
  const char *mangled = typeid(error).name();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  QString name = QString::fromUtf8(status == 0 && demangled ? demangled.get() : mangled);
  // An error thrown with std::throw_with_nested carries a wrapper type: show the error's own.
  static const QRegularExpression nested(R"(^std::_Nested_exception<(.*)>$)");
  if (const auto match = nested.match(name); match.hasMatch())
    name = match.captured(1);
  return name;
}

void append_trace(QStringList &lines, const std::exception &error, int depth) {
  lines << QString("%1%2: %3")
               .arg(depth == 0 ? QString() : QString("Caused by "), type_name(error),
                    QString::fromUtf8(error.what()));
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception &nested) {
    if (depth < 16)
      append_trace(lines, nested, depth + 1);
  } catch (...) {
    lines << "Caused by an unknown error";
  }
}

} // namespace

QString format_exception(const std::exception &error) {
  QStringList lines{"Traceback:"};
  append_trace(lines, error, 0);
  return lines.join('\n');
}

QString with_trace(const QString &message, const std::exception &error) {
  return message + '\n' + format_exception(error);
}

} // namespace logging
} // namespace ovtessal
