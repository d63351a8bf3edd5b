// What a new user meets on the command line: a quiet console, a help that explains itself, the
// log under the home in force, a launch that needs the missing interface, and uninstall.
#include "cli_fixture.h"

#include <QRegularExpression>

namespace ovtessal::testing {
namespace {

class FirstContact : public CliTest {
protected:
  void SetUp() override {
    CliTest::SetUp();
    // A home that already holds a config.ini: its reading is what used to show on the console.
    write_file(QDir(app_home()).filePath("config.ini"),
               "[DEFAULT]\nenv = dev\n\n[dev]\ndelay = 45\nfeature.direct-edit = false\n");
  }
  static bool has_log_lines(const QString &text, const QString &level) {
    return text.contains(QRegularExpression(QString("^\\S+ \\S+ \\d+ \\d+ %1 ").arg(level),
                                            QRegularExpression::MultilineOption));
  }
};

TEST_F(FirstContact, TheConsoleShowsWarningsUnlessAskedForMore) {
  struct Case {
    QStringList arguments;
    int exit_code;
    bool info_shown;
    QString in_stderr;
  };
  const std::vector<Case> cases{
      {{"--version"}, 0, false, ""},
      {{"--help"}, 0, false, ""},
      {{"clean-folder", "--local-folder", work_dir()}, 0, false, ""},
      // Asked for, the start-up's own lines show as well.
      {{"--log-level-console", "INFO", "clean-folder", "--local-folder", work_dir()}, 0, true, ""},
      {{"--log-level-console=INFO", "--version"}, 0, true, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    const RunResult result = run(c.arguments);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err.toStdString();
    EXPECT_FALSE(has_log_lines(result.err, "DEBUG")) << result.err.toStdString();
    EXPECT_EQ(has_log_lines(result.err, "INFO    "), c.info_shown) << result.err.toStdString();
    if (c.info_shown) {
      EXPECT_TRUE(result.err.contains("Reading local configuration file")) << result.err.toStdString();
    } else if (c.exit_code != 0) {
      EXPECT_EQ(result.err, c.in_stderr);
    }
    EXPECT_FALSE(QFileInfo::exists(crash_file()));
  }
}

TEST_F(FirstContact, HelpDescribesEachCommandAndShowsTheDefaults) {
  const RunResult main_help = run({"--help"});
  ASSERT_EQ(main_help.exit_code, 0);
  for (const auto &[command, description] :
       std::vector<std::pair<QString, QString>>{{"console", "Start in GUI-less mode."},
                                                {"bind-server", "Attach a local folder to a Orvane server."},
                                                {"unbind-server", "Detach from a remote Orvane server."}})
    EXPECT_TRUE(main_help.out.contains(
        QRegularExpression(QString("^  %1 +%2$").arg(command, QRegularExpression::escape(description)),
                           QRegularExpression::MultilineOption)))
        << command.toStdString() << "\n"
        << main_help.out.toStdString();

  const RunResult help = run({"bind-server", "--help"});
  ASSERT_EQ(help.exit_code, 0);
  const QString &out = help.out;
  // The command's own options, then the common ones.
  const int own = out.indexOf("--password");
  const int common = out.indexOf("Common options:");
  ASSERT_GE(own, 0) << out.toStdString();
  ASSERT_GT(common, own) << out.toStdString();
  EXPECT_GT(out.indexOf("--ovtessal-home"), common);
  EXPECT_GT(out.indexOf("--delay"), common);
  // Defaults, the configuration file's where it sets one.
  for (const QString &text :
       {QString("(default: %1)").arg(QDir(user_home()).filePath("Orvane Tessal")),
        QString("(default: default)"), QString("Delay in seconds for remote polling (default: 45)"),
        QString("Delay in seconds between checks for application update (default: 3600)"),
        QString("(default: %1)").arg(app_home()),
        QString("File used to store the logs (default: %1)")
            .arg(QDir(app_home()).filePath("logs/ovtessal.log")),
        QString("Fire a debugger on uncaught error")})
    EXPECT_TRUE(out.contains(text)) << text.toStdString() << "\n" << out.toStdString();
  EXPECT_FALSE(out.contains("one uncaught"));
  EXPECT_FALSE(out.contains("--password (default"));
}

TEST_F(FirstContact, TheStartUpLogGoesUnderTheHomeInForce) {
  struct Case {
    QStringList arguments;
    int exit_code;
  };
  int n = 0;
  for (const Case &c :
       std::vector<Case>{{{"--ovtessal-home", "%1", "clean-folder", "--local-folder", "%w"}, 0},
                         {{"clean-folder", "--ovtessal-home=%1", "--local-folder", "%w"}, 0},
                         // Stopped while the command line is read.
                         {{"--ovtessal-home", "%1", "--bogus"}, 2}}) {
    const QString home = QDir(user_home()).filePath(QString("home%1").arg(++n));
    QStringList arguments;
    for (const QString &argument : c.arguments)
      arguments << QString(argument).replace("%1", home).replace("%w", work_dir());
    SCOPED_TRACE(arguments.join(' ').toStdString());
    const RunResult result = run(arguments);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err.toStdString();
    const QString log = log_text(home);
    // The lines written before the command line was read are there too.
    EXPECT_TRUE(log.contains(
        QString("Reading local configuration file '%1' ...").arg(QDir(app_home()).filePath("config.ini"))))
        << log.toStdString();
    EXPECT_TRUE(log.contains("Option 'delay' updated: 30 -> 45 [local]")) << log.toStdString();
    if (c.exit_code == 0) {
      EXPECT_TRUE(log.contains("Command line: argv=")) << log.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(QDir(app_home()).filePath("logs")));
  }
}

// A development run leaves the desktop as it is: start at login and the other desktop entries
// belong to packaged runs, whose own removal the integration tests cover.
TEST_F(FirstContact, UninstallOfADevelopmentRunKeepsTheDesktopAndTheData) {
  const QString config_home = QDir(user_home()).filePath("config");
  extra_environment["XDG_CONFIG_HOME"] = config_home;
  const QString autostart = QDir(config_home).filePath("autostart/org.orvane.tessal.desktop");
  write_file(autostart, "[Desktop Entry]\nType=Application\n");
  const QString synced = QDir(user_home()).filePath("Orvane Tessal/notes.txt");
  write_file(synced, "mine");

  const RunResult help = run({"uninstall", "--help"});
  EXPECT_TRUE(help.out.contains("the application data and the synchronized folders are kept"))
      << help.out.toStdString();
  const RunResult result = run({"uninstall"});
  EXPECT_EQ(result.exit_code, 0) << result.err.toStdString();
  EXPECT_TRUE(QFileInfo::exists(autostart));
  EXPECT_EQ(read_file(synced), "mine");
  EXPECT_TRUE(QFileInfo::exists(QDir(app_home()).filePath("config.ini")));
  EXPECT_TRUE(result.out.contains(QString("Kept: the application data in %1").arg(app_home())))
      << result.out.toStdString();
}

} // namespace
} // namespace ovtessal::testing
