// The configuration sources: the three config.ini files, the new home's one, their order
// against the command line, value conversions and the files that are skipped or fatal.
#include "cli_fixture.h"

#include <QRegularExpression>

namespace ovtessal::testing {
namespace {

// Places config.ini files in the folders the program reads, runs it with a command that ends at
// once, and finds out from the log which value each option ended with. ini() builds a file's
// content, run_quick() starts the program and last_update() picks an option's final change out of
// the log. A test that runs the program again deletes the log or the crash file first, so that an
// earlier run cannot satisfy its checks. Files with a broken structure are skipped with a warning,
// whereas an unknown key, a wrong type or an absent section stops start-up.
class Config : public CliTest {
protected:
  // The last change of an option as the registry logs it: "<value> [<setter>]".
  static QString last_update(const QString &log, const QString &name) {
    // For the line "Option 'delay' updated: 30 -> 45 [local]" the captures are 45 and local. The
    // name enters the pattern unescaped, so it must hold no characters special to regular
    // expressions.
    const QRegularExpression pattern(QString("Option '%1' updated: .* -> (.*) \\[(\\w+)\\]").arg(name));
    QString last;
    // The search goes on after a match, so with changes to 11 and then to 22 the result is the one
    // to 22.
    for (const QString &line : log.split('\n')) {
      const QRegularExpressionMatch match = pattern.match(line);
      if (match.hasMatch())
        last = match.captured(1) + " [" + match.captured(2) + "]";
    }
    // Stays empty when the option was never changed, which some tests rely on to show that a value
    // was not taken.
    return last;
  }
  // The env key in [DEFAULT] names the section that holds the options, so both places must get the
  // same name: with "home", the file says env = home and has a [home] section.
  static QByteArray ini(const QByteArray &section_body, const QByteArray &env = "dev") {
    return "[DEFAULT]\nenv = " + env + "\n\n[" + env + "]\n" + section_body;
  }
  // Runs a command that reads every source, applies the options and ends at once.
  RunResult run_quick(const QStringList &extra = {}) { return run(QStringList{"clean-folder"} + extra); }
};

TEST_F(Config, FilesApplyInOrderAndTheCommandLineWins) {
  const QString bin = use_executable_copy();
  // Each file sets one option fewer than the one before, so every file leaves one value standing:
  // delay 11 from beside the program, timeout 22 from the home, max_errors 33 from the working
  // folder. The last option is spelled with an underscore, a dash, and a dot with capitals, and
  // all three must reach the same option.
  write_file(QDir(bin).filePath("config.ini"), ini("delay = 11\ntimeout = 11\nmax_errors = 11\n"));
  write_file(QDir(app_home()).filePath("config.ini"), ini("timeout = 22\nmax-errors = 22\n", "home"));
  write_file(QDir(work_dir()).filePath("config.ini"), ini("Max.Errors = 33\n", "cwd"));

  RunResult result = run_quick();
  EXPECT_EQ(result.exit_code, 1) << result.err.toStdString();
  QString log = log_text();
  for (const QString &folder : {bin, app_home(), work_dir()})
    EXPECT_TRUE(log.contains(
        QString("Reading local configuration file '%1' ...").arg(QDir(folder).filePath("config.ini"))))
        << log.toStdString();
  EXPECT_EQ(last_update(log, "delay"), "11 [local]");
  EXPECT_EQ(last_update(log, "timeout"), "22 [local]");
  EXPECT_EQ(last_update(log, "max_errors"), "33 [local]");

  // Without this, last_update() could find the first run's changes when the second run logged
  // none.
  QFile::remove(QDir(app_home()).filePath("logs/ovtessal.log"));
  result = run_quick({"--max-errors", "44", "--delay", "55"});
  log = log_text();
  EXPECT_EQ(last_update(log, "max_errors"), "44 [cli]") << log.toStdString();
  EXPECT_EQ(last_update(log, "delay"), "55 [cli]");
  // Not given on the command line, so the file's value and its setter remain.
  EXPECT_EQ(last_update(log, "timeout"), "22 [local]");
}

TEST_F(Config, ValuesAreConverted) {
  // The delay stands in [DEFAULT] rather than in [dev] and must still be applied. Both oui and Yes
  // become true, 1.5 becomes a number, and 1.2.3 stays text. The suffixes are split at spaces as
  // well as at line ends.
  write_file(QDir(work_dir()).filePath("config.ini"), "[DEFAULT]\nenv = dev\ndelay = 45\n\n[dev]\n"
                                                      "Update-Check-Delay = 0\n"
                                                      "feature.auto-update = oui\n"
                                                      "tmp_file_limit = 1.5\n"
                                                      "theme = 1.2.3\n"
                                                      "ssl_no_verify = Yes\n"
                                                      "proxy_server =\n"
                                                      "ignored_suffixes =\n    .zzz\n    .aaa .mmm\n");
  const RunResult result = run_quick();
  EXPECT_EQ(result.exit_code, 1) << result.err.toStdString();
  const QString log = log_text();
  EXPECT_EQ(last_update(log, "update_check_delay"), "0 [local]") << log.toStdString();
  EXPECT_EQ(last_update(log, "delay"), "45 [local]");
  EXPECT_EQ(last_update(log, "feature_auto_update"), "true [local]");
  EXPECT_EQ(last_update(log, "tmp_file_limit"), "1.5 [local]");
  EXPECT_EQ(last_update(log, "theme"), "1.2.3 [local]");
  EXPECT_EQ(last_update(log, "ssl_no_verify"), "true [local]");
  // An empty value is not taken.
  EXPECT_EQ(last_update(log, "proxy_server"), "");
  // A multi-line value replaces the list, sorted.
  EXPECT_EQ(last_update(log, "ignored_suffixes"), "('.aaa', '.mmm', '.zzz') [local]");
}

TEST_F(Config, ChangedHomeReadsTheNewHomesFileLast) {
  const QString new_home = QDir(user_home()).filePath("elsewhere");
  // This file moves the home and sets the delay to 7; the new home's file sets it to 8, which can
  // win only if it is read afterwards.
  write_file(QDir(work_dir()).filePath("config.ini"),
             ini(("ovtessal_home = " + new_home + "\ndelay = 7\n").toUtf8()));
  write_file(QDir(new_home).filePath("config.ini"), ini("delay = 8\n", "other"));
  const RunResult result = run_quick();
  EXPECT_EQ(result.exit_code, 1);
  // Every line goes to the new home's log, those written before the command line was read too.
  const QString log = log_text(new_home);
  EXPECT_TRUE(log.contains(
      QString("Reading local configuration file '%1' ...").arg(QDir(new_home).filePath("config.ini"))))
      << log.toStdString();
  EXPECT_EQ(last_update(log, "delay"), "8 [local]");
  EXPECT_TRUE(log.contains("Command line: argv=['clean-folder']")) << log.toStdString();
  // Fails if a log is opened in the default home before the new one is known.
  EXPECT_FALSE(QFileInfo::exists(QDir(app_home()).filePath("logs")));
}

TEST_F(Config, SkippedFilesWarnAndStartUpGoesOn) {
  struct Case {
    const char *name;
    QByteArray content;
    const char *message;
  };
  // A [DEFAULT] section without an env key gives the same message as no such section at all. Where
  // a row sets delay to 12, the value must not get through.
  const std::vector<Case> cases{
      {"no default section", "[dev]\ndelay = 12\n",
       "The [DEFAULT] section is not present, skipping the file"},
      {"no env key", "[DEFAULT]\ndelay = 12\n[dev]\ndelay = 12\n",
       "The [DEFAULT] section is not present, skipping the file"},
      {"malformed", "[DEFAULT\nenv = dev\n", "Skipped malformed file"},
      {"key before any section", "delay = 12\n[DEFAULT]\nenv = dev\n", "Skipped malformed file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(QDir(work_dir()).filePath("config.ini"), c.content);
    // The rows share one log and some share a message, so each starts without the previous row's
    // lines.
    QFile::remove(QDir(app_home()).filePath("logs/ovtessal.log"));
    const RunResult result = run_quick();
    // clean-folder without a folder: the command itself ran.
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(result.out.contains("A folder must be specified"));
    const QString log = log_text();
    EXPECT_TRUE(log.contains(c.message)) << log.toStdString();
    EXPECT_EQ(last_update(log, "delay"), "");
  }
}

TEST_F(Config, ConfigurationErrorsStopStartUp) {
  // Needed before the table, since the first message quotes the full path of the file.
  const QString file = QDir(work_dir()).filePath("config.ini");
  struct Case {
    const char *name;
    QByteArray content;
    QString message;
  };
  // In the first row a valid delay comes before the unknown key and does not save the file. In the
  // second, 1.5 is refused for a whole-number option instead of being rounded.
  const std::vector<Case> cases{
      {"unknown key", ini("delay = 5\nno_such_thing = 1\n"),
       QString("'no_such_thing' is not a recognized parameter. From '%1', section [dev].").arg(file)},
      {"wrong type", ini("delay = 1.5\n"), QString("The type of the 'delay' option is")},
      {"missing section", "[DEFAULT]\nenv = prod\n[dev]\ndelay = 5\n", QString("prod")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.content);
    // Each row must write its own crash file; an older one would hold another row's message.
    QFile::remove(crash_file());
    const RunResult result = run_quick();
    EXPECT_EQ(result.exit_code, 1);
    // The fatal-error path: the message on standard error, the error in the crash file.
    EXPECT_TRUE(result.err.contains("Orvane Tessal cannot start, the entire installation is broken."))
        << result.err.toStdString();
    EXPECT_TRUE(result.err.contains(c.message)) << result.err.toStdString();
    EXPECT_TRUE(QString::fromUtf8(read_file(crash_file())).contains(c.message));
    // The command never ran.
    EXPECT_FALSE(result.out.contains("A folder must be specified"));
  }
}

} // namespace
} // namespace ovtessal::testing
