// Logging: the line format, the outputs, the memory buffer, levels and the daily rotation with
// ZIP compression, on the real file system.
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/logging_config.h"
#include "ovtessal/core/options.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

using namespace ovtessal;
using namespace ovtessal::logging;

namespace {

Q_LOGGING_CATEGORY(lc, "ovtessal.test.logging")

QString read_file(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return QString();
  return QString::fromUtf8(file.readAll());
}

void write_file(const QString &path, const QByteArray &data) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(data);
}

// The entries of a ZIP archive: name -> (content, compression method).
std::map<QString, std::pair<QByteArray, int>> read_zip(const QString &path) {
  std::map<QString, std::pair<QByteArray, int>> entries;
  int error = 0;
  zip_t *zip = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &error);
  if (!zip)
    return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st);
    QByteArray data(static_cast<int>(st.size), '\0');
    zip_file_t *f = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    entries[QString::fromUtf8(st.name)] = {data, static_cast<int>(st.comp_method)};
  }
  zip_close(zip);
  return entries;
}

LogRecord record(const QString &message, Level level = Level::INFO) {
  LogRecord r;
  r.time = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7));
  r.process_id = 4242;
  r.thread_id = 4250;
  r.level = level;
  r.logger = "ovtessal.engine";
  r.message = message;
  return r;
}

// A clock the test moves by hand.
struct FakeClock {
  QDateTime now;
  RotatingFileOutput::Clock clock() {
    return [this] { return now; };
  }
};

TEST(LogFormat, LineHoldsDateProcessThreadLevelLoggerAndMessage) {
  EXPECT_EQ(format_record(record("Started")),
            "2026-03-04 05:06:07 4242 4250 INFO     ovtessal.engine    Started");
  EXPECT_EQ(format_record(record("x", Level::WARNING)).mid(30, 8), "WARNING ");
  LogRecord r = record("long");
  r.logger = "ovtessal.engine.queue_manager";
  EXPECT_EQ(format_record(r), "2026-03-04 05:06:07 4242 4250 INFO     ovtessal.engine.queue_manager long");
}

TEST(LogLevels, NamesAreCheckedCaseInsensitively) {
  EXPECT_EQ(check_level("debug"), Level::DEBUG);
  EXPECT_EQ(check_level("ERROR"), Level::ERROR);
  try {
    check_level("VERBOSE");
    FAIL() << "no error";
  } catch (const ValueError &error) {
    EXPECT_EQ(error.message(),
              "Unknown logging level VERBOSE, need to be one of DEBUG, INFO, WARNING, ERROR.");
  }
}

TEST(MemoryOutput, KeepsOnePreviousGeneration) {
  MemoryOutput memory;
  EXPECT_EQ(MemoryOutput::CAPACITY, 50000);
  for (int i = 0; i < MemoryOutput::CAPACITY + 5000; ++i)
    memory.handle(record(QString::number(i), Level::DEBUG));

  EXPECT_TRUE(memory.get_buffer(0).empty());
  EXPECT_TRUE(memory.get_buffer(-3).empty());

  const auto last20 = memory.get_buffer(20);
  ASSERT_EQ(last20.size(), 20u);
  EXPECT_EQ(last20.front().message, "54980");
  EXPECT_EQ(last20.back().message, "54999");

  // Fewer records in the current buffer than asked: the end of the previous generation follows.
  const auto more = memory.get_buffer(5010);
  ASSERT_EQ(more.size(), 5010u);
  EXPECT_EQ(more[0].message, "50000");
  EXPECT_EQ(more[4999].message, "54999");
  EXPECT_EQ(more[5000].message, "49990");
  EXPECT_EQ(more[5009].message, "49999");

  EXPECT_EQ(memory.get_buffer(1000000).size(), 55000u);
}

TEST(MemoryOutput, TailsAcrossPackedBlocksAndGenerations) {
  // 2,500 records a generation: two full blocks and a half one are packed when it rotates.
  MemoryOutput memory({}, 2500);
  for (int i = 0; i < 3700; ++i)
    memory.handle(record(QString::number(i), Level::DEBUG));
  // {count, first message, message where the previous generation starts (or -1), last message}
  const struct {
    int count;
    int first;
    int previous_first;
    int last;
  } cases[] = {
      {1, 3699, -1, 3699},      // the open block only
      {700, 3000, -1, 3699},    // the open block and the end of a packed one
      {1200, 2500, -1, 3699},   // the whole current generation
      {1500, 2500, 2200, 2499}, // the previous generation's half block follows
      {2700, 2500, 1000, 2499}, // from the middle of the previous generation
      {9999, 2500, 0, 2499},    // everything there is
  };
  for (const auto &c : cases) {
    const auto records = memory.get_buffer(c.count);
    const size_t expected = std::min(c.count, 3700);
    ASSERT_EQ(records.size(), expected) << c.count;
    EXPECT_EQ(records.front().message, QString::number(c.first)) << c.count;
    if (c.previous_first >= 0) {
      EXPECT_EQ(records[1200].message, QString::number(c.previous_first)) << c.count;
      EXPECT_EQ(records[1199].message, "3699") << c.count;
    }
    EXPECT_EQ(records.back().message, QString::number(c.last)) << c.count;
  }
}

TEST(MemoryOutput, RecordsComeBackAsTheyWereGiven) {
  MemoryOutput memory;
  LogRecord given = record(QString::fromUtf8("Caf\u00e9 \u65e5\u672c/\U0001F600 ok"), Level::WARNING);
  given.time = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 891));
  memory.handle(given);
  LogRecord other = record("second", Level::ERROR);
  other.logger = "ovtessal.engine.processor";
  other.thread_id = 7;
  memory.handle(other);

  const auto records = memory.get_buffer(2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, given.message);
  EXPECT_EQ(records[0].time, given.time);
  EXPECT_EQ(records[0].time.time().msec(), 891);
  EXPECT_EQ(records[0].level, Level::WARNING);
  EXPECT_EQ(records[0].logger, "ovtessal.engine");
  EXPECT_EQ(records[0].process_id, 4242);
  EXPECT_EQ(records[0].thread_id, 4250);
  EXPECT_EQ(records[1].logger, "ovtessal.engine.processor");
  EXPECT_EQ(records[1].level, Level::ERROR);
  EXPECT_EQ(records[1].thread_id, 7);
  EXPECT_EQ(memory.get_lines(2)[0], memory.format(given));
}

TEST(MemoryOutput, ExportsMaskedLines) {
  MemoryOutput memory;
  memory.handle(record("Opening ovtessal://token/3f2b1c4d-9e8a-4b7c-a1d2-0123456789ab"));
  const QStringList lines = memory.get_lines(5);
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(lines[0].endsWith("Opening ovtessal://token/*********")) << lines[0].toStdString();
  // Records keep the raw message; only the export is masked.
  EXPECT_TRUE(memory.get_buffer(1)[0].message.contains("3f2b1c4d"));
}

class RotationTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    log = dir.filePath("logs/ovtessal.log");
  }
  QStringList entries() const { return QDir(dir.filePath("logs")).entryList(QDir::Files, QDir::Name); }
  QTemporaryDir dir;
  QString log;
  FakeClock clock;
};

TEST_F(RotationTest, MidnightRotatesTheDayIntoAZipArchive) {
  clock.now = QDateTime(QDate(2026, 1, 10), QTime(23, 59, 0));
  {
    RotatingFileOutput out(log, Level::DEBUG, {}, 30, clock.clock());
    EXPECT_EQ(out.next_rollover(), QDateTime(QDate(2026, 1, 11), QTime(0, 0)));
    out.handle(record("day one é"));
    out.handle(record("debug line", Level::DEBUG));
    clock.now = QDateTime(QDate(2026, 1, 11), QTime(0, 0, 1));
    out.handle(record("day two"));
    EXPECT_EQ(out.next_rollover(), QDateTime(QDate(2026, 1, 12), QTime(0, 0)));
  }
  EXPECT_EQ(entries(), (QStringList{"ovtessal.log", "ovtessal.log.2026-01-10.zip"}));
  const QString current = read_file(log);
  EXPECT_TRUE(current.contains("day two"));
  EXPECT_FALSE(current.contains("day one"));

  const auto zip = read_zip(dir.filePath("logs/ovtessal.log.2026-01-10.zip"));
  ASSERT_EQ(zip.size(), 1u);
  const auto &[name, entry] = *zip.begin();
  EXPECT_EQ(name, "ovtessal.log.2026-01-10");
  EXPECT_EQ(entry.second, ZIP_CM_DEFLATE);
  const QString content = QString::fromUtf8(entry.first);
  EXPECT_TRUE(content.contains("INFO     ovtessal.engine    day one é\n"));
  EXPECT_TRUE(content.contains("debug line"));
}

TEST_F(RotationTest, FortyDaysKeepThirtyArchivesAndTheCurrentFile) {
  clock.now = QDateTime(QDate(2026, 2, 1), QTime(12, 0));
  RotatingFileOutput out(log, Level::INFO, {}, 30, clock.clock());
  for (int day = 0; day < 40; ++day) {
    clock.now = QDateTime(QDate(2026, 2, 1).addDays(day), QTime(12, 0));
    out.handle(record(QString("day %1").arg(day)));
  }
  const QStringList files = entries();
  ASSERT_EQ(files.size(), 31) << files.join(" ").toStdString();
  EXPECT_EQ(files.first(), "ovtessal.log");
  // The 39 rotated days were 2026-02-01 .. 2026-03-11; the newest 30 remain.
  EXPECT_EQ(files[1], "ovtessal.log.2026-02-10.zip");
  EXPECT_EQ(files.last(), "ovtessal.log.2026-03-11.zip");
  EXPECT_TRUE(read_file(log).contains("day 39"));
}

TEST_F(RotationTest, DayLeftUncompressedIsCompressedAtTheNextStart) {
  QDir().mkpath(dir.filePath("logs"));
  write_file(dir.filePath("logs/ovtessal.log.2026-01-05"), "left by a crash\n");
  write_file(dir.filePath("logs/other.log.2026-01-05"), "not ours\n");
  clock.now = QDateTime(QDate(2026, 1, 6), QTime(8, 0));
  RotatingFileOutput out(log, Level::INFO, {}, 30, clock.clock());
  EXPECT_EQ(entries(), (QStringList{"other.log.2026-01-05", "ovtessal.log", "ovtessal.log.2026-01-05.zip"}));
  const auto zip = read_zip(dir.filePath("logs/ovtessal.log.2026-01-05.zip"));
  ASSERT_EQ(zip.count("ovtessal.log.2026-01-05"), 1u);
  EXPECT_EQ(zip.at("ovtessal.log.2026-01-05").first, "left by a crash\n");
}

TEST_F(RotationTest, FileFromAnEarlierDayIsRotatedByTheFirstWrite) {
  QDir().mkpath(dir.filePath("logs"));
  write_file(log, "old run\n");
  QFile file(log);
  ASSERT_TRUE(file.open(QIODevice::ReadWrite));
  ASSERT_TRUE(
      file.setFileTime(QDateTime(QDate(2026, 1, 2), QTime(17, 0)), QFileDevice::FileModificationTime));
  file.close();

  clock.now = QDateTime(QDate(2026, 1, 5), QTime(9, 0));
  RotatingFileOutput out(log, Level::INFO, {}, 30, clock.clock());
  out.handle(record("new run"));
  EXPECT_EQ(entries(), (QStringList{"ovtessal.log", "ovtessal.log.2026-01-02.zip"}));
  EXPECT_EQ(read_zip(dir.filePath("logs/ovtessal.log.2026-01-02.zip")).at("ovtessal.log.2026-01-02").first,
            "old run\n");
}

TEST_F(RotationTest, SecondRotationOfADayDoesNotReplaceTheFirst) {
  clock.now = QDateTime(QDate(2026, 1, 7), QTime(10, 0));
  RotatingFileOutput out(log, Level::INFO, {}, 30, clock.clock());
  out.handle(record("first"));
  out.rollover(QDate(2026, 1, 7));
  out.handle(record("second"));
  out.rollover(QDate(2026, 1, 7));
  EXPECT_EQ(entries(),
            (QStringList{"ovtessal.log", "ovtessal.log.2026-01-07.1.zip", "ovtessal.log.2026-01-07.zip"}));
  EXPECT_TRUE(read_zip(dir.filePath("logs/ovtessal.log.2026-01-07.zip"))
                  .at("ovtessal.log.2026-01-07")
                  .first.contains("first"));
  EXPECT_TRUE(read_zip(dir.filePath("logs/ovtessal.log.2026-01-07.1.zip"))
                  .at("ovtessal.log.2026-01-07.1")
                  .first.contains("second"));
}

// Captures what is written to standard error while alive.
class StderrCapture {
public:
  StderrCapture() : file_(QDir::temp().filePath(QString("ovtessal-stderr-%1.txt").arg(::getpid()))) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    FILE *f = std::fopen(QFile::encodeName(file_).constData(), "w");
    ::dup2(::fileno(f), 2);
    std::fclose(f);
  }
  ~StderrCapture() {
    restore();
    QFile::remove(file_);
  }
  QString text() {
    restore();
    return read_file(file_);
  }

private:
  void restore() {
    if (saved_ < 0)
      return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  QString file_;
  int saved_ = -1;
};

class ConfigureTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    log = dir.filePath("logs/ovtessal.log");
    Options::reset();
  }
  void TearDown() override {
    shutdown();
    Options::reset();
  }
  QTemporaryDir dir;
  QString log;
};

TEST_F(ConfigureTest, EveryOutputWritesMaskedLinesFromQtCategories) {
  StderrCapture err;
  configure(log, "DEBUG", "INFO", "console", true);
  EXPECT_EQ(command_name(), "console");
  ASSERT_TRUE(get_handler("memory"));
  ASSERT_TRUE(get_handler("ovtessal_console"));
  ASSERT_TRUE(get_handler("ovtessal_file"));
  EXPECT_FALSE(get_handler("nothing"));

  qCDebug(lc).noquote() << "debug only in file";
  qCInfo(lc).noquote() << "Headers {'X-Authentication-Token': 'tok-secret-1', 'Accept': '*/*'}";
  qCWarning(lc).noquote() << "Token answer {'access_token': 'at-secret-2', 'refresh_token': 'rt-secret-3'}";
  qCCritical(lc).noquote() << "Proxy http://bob:pw-secret-4@proxy.local:3128 failed";
  Options::set("oauth2_client_secret", "cs-secret-5", Setter::MANUAL);
  Options::set("proxy_server", "http://carol:pw-secret-6@proxy.local:8080", Setter::MANUAL);
  Options::set("delay", 61, Setter::CLI);
  qCInfo(lc).noquote() << "Authorization: Bearer jwt-secret-7";

  const QString console = err.text();
  const QString file = read_file(log);
  const QString memory = memory_output()->get_lines(1000).join('\n');

  const QRegularExpression line(
      QString(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d %1 \d+ ERROR    )"
              R"(ovtessal.test.logging Proxy http://\*{9}:\*{9}@proxy.local:3128 failed$)")
          .arg(::getpid()),
      QRegularExpression::MultilineOption);
  for (const QString *output : {&console, &file, &memory}) {
    EXPECT_TRUE(line.match(*output).hasMatch()) << output->toStdString();
    EXPECT_TRUE(output->contains("Option 'delay' updated: 30 -> 61 [cli]"));
    EXPECT_TRUE(output->contains("Option 'oauth2_client_secret' updated: none -> ********* [manual]"));
    EXPECT_TRUE(output->contains("Authorization: *********"));
    for (int i = 1; i <= 7; ++i)
      EXPECT_FALSE(output->contains(QString("secret-%1").arg(i))) << i << "\n" << output->toStdString();
  }
  // Levels per output: console at INFO, file and memory at DEBUG.
  EXPECT_FALSE(console.contains("debug only in file"));
  EXPECT_TRUE(file.contains("DEBUG    ovtessal.test.logging debug only in file"));
  EXPECT_TRUE(memory.contains("debug only in file"));
  EXPECT_TRUE(file.contains(" WARNING  ovtessal.test.logging Token answer"));
  // The short form after a change is logged (at debug level) with the secrets masked.
  EXPECT_TRUE(file.contains("oauth2_client_secret[manual]=*********"));
}

TEST_F(ConfigureTest, InvalidConsoleLevelKeepsWarningAndSaysWhy) {
  configure(log, "DEBUG", "CHATTY", "launch", true);
  EXPECT_EQ(get_handler("ovtessal_console")->level(), Level::WARNING);
  const QString memory = memory_output()->get_lines(100).join('\n');
  EXPECT_TRUE(
      memory.contains("WARNING  ovtessal.logging   Unknown logging level CHATTY, need to be one of DEBUG, "
                      "INFO, WARNING, ERROR."))
      << memory.toStdString();
}

TEST_F(ConfigureTest, ConfiguringAgainNeedsForce) {
  configure(QString(), "DEBUG", "ERROR", "early", true);
  EXPECT_FALSE(get_handler("ovtessal_file"));
  const auto memory = memory_output();
  qCInfo(lc) << "kept";

  configure(log, "DEBUG", "INFO", "launch");
  EXPECT_EQ(command_name(), "early");
  EXPECT_FALSE(get_handler("ovtessal_file"));
  EXPECT_EQ(get_handler("ovtessal_console")->level(), Level::ERROR);

  configure(log, "DEBUG", "INFO", "launch", true);
  EXPECT_EQ(command_name(), "launch");
  ASSERT_TRUE(get_handler("ovtessal_file"));
  EXPECT_EQ(get_handler("ovtessal_console")->level(), Level::INFO);
  EXPECT_NE(memory_output(), memory);
  EXPECT_TRUE(QFileInfo::exists(log));
}

TEST_F(ConfigureTest, LevelOptionsChangeTheOutputsAtOnce) {
  configure(log, "DEBUG", "WARNING", "launch", true);
  Options::set("log_level_console", "ERROR", Setter::MANUAL);
  EXPECT_EQ(get_handler("ovtessal_console")->level(), Level::ERROR);
  {
    StderrCapture err;
    Options::set("log_level_console", "DEBUG", Setter::MANUAL);
    EXPECT_EQ(get_handler("ovtessal_console")->level(), Level::DEBUG);
    EXPECT_TRUE(err.text().contains(
        "WARNING  ovtessal.logging   Setting log level to DEBUG, sensitive data may be logged."));
  }
  // A refused level leaves the output as it was.
  Options::set("log_level_console", "LOUD", Setter::MANUAL);
  EXPECT_EQ(get_handler("ovtessal_console")->level(), Level::DEBUG);
}

TEST_F(ConfigureTest, LinesFromManyThreadsStayWhole) {
  configure(log, "DEBUG", "ERROR", "launch", true);
  std::vector<std::unique_ptr<QThread>> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back(QThread::create([t] {
      for (int i = 0; i < 500; ++i)
        qCInfo(lc).noquote() << QString("thread %1 line %2 ").arg(t).arg(i) + QString(200, 'x');
    }));
  for (auto &thread : threads)
    thread->start();
  for (auto &thread : threads)
    ASSERT_TRUE(thread->wait(60000));
  get_handler("ovtessal_file")->flush();
  const QStringList lines = read_file(log).split('\n', Qt::SkipEmptyParts);
  int ours = 0;
  const QRegularExpression whole(R"(INFO     ovtessal.test.logging thread \d line \d+ x{200}$)");
  for (const QString &l : lines)
    if (l.contains("ovtessal.test.logging thread")) {
      ++ours;
      EXPECT_TRUE(whole.match(l).hasMatch()) << l.toStdString();
    }
  EXPECT_EQ(ours, 8 * 500);
}

TEST(ExceptionTrace, ListsTypeMessageAndNestedCauses) {
  try {
    try {
      throw OSError("disk full", 28);
    } catch (...) {
      std::throw_with_nested(TessalError("Cannot save the pair"));
    }
  } catch (const std::exception &error) {
    EXPECT_EQ(with_trace("Processing failed", error), "Processing failed\nTraceback:\n"
                                                      "ovtessal::TessalError: Cannot save the pair\n"
                                                      "Caused by ovtessal::OSError: disk full");
  }
}

} // namespace
