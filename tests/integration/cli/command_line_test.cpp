// The command line as a user meets it: version, help, exit codes, commands.
#include "cli_fixture.h"

#include "ovtessal/commandline.h"

namespace ovtessal::testing {
namespace {

// Runs the real program once per argument list and compares its exit code, standard output and
// standard error with the expected ones. A line the parser refuses must end with code 2, while a
// line that parses but whose command fails ends with code 1. The first test is driven by a table
// of such rows; the later ones look at the help texts and at what becomes of passwords and proxy
// credentials. The masking tests also read the log, so the program must have run before log_text()
// is called.
struct ExitCase {
  QStringList arguments;
  int exit_code;
  const char *in_stdout;
  const char *in_stderr;
};

class CommandLine : public CliTest {};

TEST_F(CommandLine, VersionHelpAndMalformedLinesGiveTheirExitCodes) {
  // An option may stand before or after the command. The value -5 is taken as the argument of
  // --delay and refused for its range, not mistaken for another option. A near miss such as
  // bnd-server gets a suggestion, whereas no-such-command is sent to the help.
  const std::vector<ExitCase> cases{
      {{"--version"}, 0, "5.4.0\n", ""},
      {{"-v"}, 0, "5.4.0\n", ""},
      {{"-psn_0_4242", "--version"}, 0, "5.4.0\n", ""},
      {{"console", "--version"}, 0, "5.4.0\n", ""},
      {{"--delay", "5", "-v"}, 0, "5.4.0\n", ""},
      {{"--help"}, 0, "Possible commands:\n  access-online", ""},
      {{"console", "--help"}, 0, "Start in GUI-less mode.", ""},
      {{"--bogus"}, 2, "", "otessal: error:"},
      {{"bind-server"}, 2, "", "username is required"},
      {{"--delay", "abc"}, 2, "", "invalid int value: 'abc'"},
      {{"--delay", "-5"}, 2, "", "must be a positive number of seconds: '-5'"},
      {{"console", "--delay=0"}, 2, "", "must be a positive number of seconds: '0'"},
      {{"no-such-command"},
       2,
       "",
       "'no-such-command' is not a command; 'otessal --help' lists the commands."},
      {{"--delay", "5", "bnd-server"}, 2, "", "'bnd-server' is not a command (did you mean 'bind-server'?)"},
      {{"--channel", "nightly"}, 2, "", "nightly"},
      {{"--log-level-console", "LOUD"}, 2, "", "LOUD"},
      {{"clean-folder", "--file", "x"}, 2, "", "--file"},
  };
  for (const ExitCase &c : cases) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    const RunResult result = run(c.arguments);
    // QProcess gives a meaningful exit code only after a normal exit, so the status is checked
    // beside the code.
    EXPECT_EQ(result.status, QProcess::NormalExit);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err.toStdString();
    EXPECT_TRUE(result.out.contains(c.in_stdout)) << result.out.toStdString();
    EXPECT_TRUE(result.err.contains(c.in_stderr)) << result.err.toStdString();
    if (c.exit_code == 2) {
      // A mistake of the user's, told in one line: no fatal-error report, nothing for the next
      // start to take for a crash.
      EXPECT_TRUE(result.err.startsWith("otessal: error: ")) << result.err.toStdString();
      // One newline means a single, terminated line; a usage text printed along with the error
      // would raise the count.
      EXPECT_EQ(result.err.count('\n'), 1) << result.err.toStdString();
      // This heading belongs to the fatal-error text, which a mere typing mistake must not reach.
      EXPECT_FALSE(result.err.contains("Original error:"));
      // All rows share one home and nothing here deletes the crash file, so a file left by an
      // earlier row shows up in the later ones as well.
      EXPECT_FALSE(QFileInfo::exists(crash_file()));
    }
  }
}

// The command list is compared as one unbroken block, so adding, renaming or reordering a command
// means changing the text here too. Descriptions start at column 19: two spaces, the longest name
// (15 characters, as in copy-share-link) and two more spaces. The uninstall command is not in that
// block, yet its own help is checked in the table below.
TEST_F(CommandLine, HelpListsTheCommandsAndEveryCommandHasItsHelp) {
  const RunResult main_help = run({"--help"});
  ASSERT_EQ(main_help.exit_code, 0);
  EXPECT_TRUE(main_help.out.contains("Command line interface for Orvane Tessal operations."));
  EXPECT_TRUE(main_help.out.contains(
      "otessal [command]\n\nIf no command is provided, the graphical application is started along with a "
      "synchronization process.\n\nPossible commands:\n"
      "  access-online    Open the document in the browser.\n"
      "  bind-root        Register a folder as a synchronization root.\n"
      "  bind-server      Attach a local folder to a Orvane server.\n"
      "  clean-folder     Remove recursively extended attributes from a given folder.\n"
      "  console          Start in GUI-less mode.\n"
      "  copy-share-link  Copy the document's share-link to the clipboard.\n"
      "  direct-transfer  Direct Transfer of a given file to anywhere on the server.\n"
      "  edit-metadata    Display the metadata window for a given file.\n"
      "  status           Show the state of each bound account (reads the databases only).\n"
      "  unbind-root      Unregister a folder as a synchronization root.\n"
      "  unbind-server    Detach from a remote Orvane server.\n"
      "\nTo get options for a specific command:\notessal command --help"))
      << main_help.out.toStdString();
  for (const char *text : {"Folder to store the Orvane Tessal configuration", "Update channel",
                           "Print the current version of the Orvane Tessal client",
                           "Maximum number of tries before giving up synchronization of a file in error"})
    EXPECT_TRUE(main_help.out.contains(text)) << text;

  // Each command comes with fragments that its help must contain. They are searched separately, so
  // the order and layout of the options may change without touching this table.
  const std::vector<std::pair<QString, QStringList>> commands{
      {"bind-server",
       {"Attach a local folder to a Orvane server.", "Password for the Orvane account",
        "User account to connect to Orvane", "URL of the Orvane server.", "Name of the remote repository."}},
      {"unbind-server", {"Detach from a remote Orvane server."}},
      {"bind-root",
       {"Register a folder as a synchronization root.",
        "Remote path or id reference of a folder to synchronize."}},
      {"unbind-root", {"Unregister a folder as a synchronization root."}},
      {"console", {"Start in GUI-less mode."}},
      {"clean-folder",
       {"Remove recursively extended attributes from a given folder.", "Local folder to clean."}},
      {"access-online", {"Open the document in the browser.", "File path."}},
      {"copy-share-link", {"Copy the document's share-link to the clipboard.", "File path."}},
      {"edit-metadata", {"Display the metadata window for a given file.", "File path."}},
      {"direct-transfer", {"Direct Transfer of a given file to anywhere on the server.", "File path."}},
      {"uninstall",
       {"Remove the desktop integration", "the application data and the synchronized folders are kept"}},
      {"status", {"Show the state of each bound account (reads the databases only)."}},
  };
  for (const auto &[command, texts] : commands) {
    SCOPED_TRACE(command.toStdString());
    const RunResult result = run({command, "--help"});
    EXPECT_EQ(result.exit_code, 0);
    // Common options are repeated by every command.
    EXPECT_TRUE(result.out.contains("--ovtessal-home"));
    for (const QString &text : texts)
      EXPECT_TRUE(result.out.contains(text)) << text.toStdString() << "\n" << result.out.toStdString();
  }
}

TEST_F(CommandLine, CleanFolderNeedsAFolder) {
  // The line itself is well formed, so the missing folder is reported by the command: code 1, with
  // the message on standard output.
  const RunResult result = run({"clean-folder"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(result.out.contains("A folder must be specified"));
}

TEST_F(CommandLine, LoggedCommandLineMasksThePassword) {
  // Both spellings are covered: a value in the next argument is replaced whole, while after an
  // equals sign the option name stays. The mask has eight characters whatever the password's
  // length, six and five here.
  EXPECT_EQ(masked_arguments({"bind-server", "--password", "s3cret", "--password=other", "u"}),
            "['bind-server', '--password', '********', '--password=********', 'u']");
  // The options come out in key order, not in the order given, with the boolean written as False.
  const QString options = masked_options({{"password", "s3cret"}, {"delay", 30}, {"debug", false}});
  EXPECT_FALSE(options.contains("s3cret"));
  EXPECT_EQ(options, "{'debug': False, 'delay': 30, 'password': '********'}");

  // Nothing is expected to listen on port 1 of the local machine, so the command gets past the
  // parser with the password and then fails with code 1.
  const RunResult result =
      run({"bind-server", "user", "http://127.0.0.1:1/orvane", "--password", "s3cret-value"});
  EXPECT_EQ(result.exit_code, 1);
  const QString log = log_text();
  // Shows that the command line did reach the log; without it, an empty log would satisfy the next
  // check.
  EXPECT_TRUE(log.contains("Command line: argv=")) << log.toStdString();
  EXPECT_FALSE(log.contains("s3cret-value"));
  EXPECT_FALSE(result.err.contains("s3cret-value"));
}

TEST_F(CommandLine, MalformedLineKeepsThePasswordOutOfItsMessage) {
  // unbind-server takes no password: the parser reports it among the unexpected arguments.
  for (const QStringList &arguments : {QStringList{"unbind-server", "--password", "s3cret-value"},
                                       QStringList{"unbind-server", "--password=s3cret-value"}}) {
    // Code 2 shows that the parser itself refused the line. Its message names what it did not
    // expect, and in both spellings the password is part of that.
    const RunResult result = run(arguments);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_TRUE(result.err.contains("not expected")) << result.err.toStdString();
    EXPECT_FALSE(result.err.contains("s3cret-value")) << result.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(crash_file()));
    // A refused line still leaves a start-up log, so the log is searched as well as the message.
    EXPECT_FALSE(log_text().contains("s3cret-value"));
  }
}

TEST_F(CommandLine, LoggedCommandLineHidesProxyCredentials) {
  // A proxy given without a scheme has no "scheme://" for the log masking to recognise.
  for (const QStringList &proxy : {QStringList{"--proxy-server", "bob:pr0xy-pw@127.0.0.1:3128"},
                                   QStringList{"--proxy-server=bob:pr0xy-pw@127.0.0.1:3128"}}) {
    // The proxy option goes before the command, once as two arguments and once joined by an equals
    // sign. The command is expected to parse and then fail with code 1.
    const RunResult result = run(proxy + QStringList{"unbind-server", "--local-folder", work_dir()});
    EXPECT_EQ(result.exit_code, 1);
    const QString log = log_text();
    EXPECT_TRUE(log.contains("Command line: argv=")) << log.toStdString();
    // The host and port stay readable in the log; only the part before the @ has to lose its
    // password.
    EXPECT_TRUE(log.contains("@127.0.0.1:3128"));
    EXPECT_FALSE(log.contains("pr0xy-pw")) << log.toStdString();
    EXPECT_FALSE(result.err.contains("pr0xy-pw"));
  }
}

} // namespace
} // namespace ovtessal::testing
