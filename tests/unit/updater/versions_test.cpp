// The versions file as the site writes it, and the version a client is told to run.
#include "ovtessal/core/options.h"
#include "ovtessal/updater/base_updater.h"
#include "ovtessal/updater/linux_updater.h"
#include "ovtessal/updater/update_errors.h"
#include "ovtessal/updater/versions_file.h"

#include <QStringList>
#include <gtest/gtest.h>

#include <mutex>

// The tables leave trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace ovtessal;

namespace {

// Guards the list below, since Qt may call a message handler from whichever thread logs.
std::mutex log_mutex;
QStringList logged;

// Has the signature Qt asks of a message handler. The severity and the source position are
// dropped, so a test can look for the text only.
void capture(QtMsgType, const QMessageLogContext &, const QString &message) {
  std::lock_guard lock(log_mutex);
  logged << message;
}

// Collects every Qt message logged during its lifetime into the shared list. Only one may live at
// a time: a second one would clear what the first has gathered. While it lives, messages no longer
// reach the handler that was installed before.
class LogCapture {
public:
  // The list is cleared before the handler goes in, so messages of an earlier capture cannot
  // satisfy a later check.
  LogCapture() {
    logged.clear();
    // Qt returns the handler being replaced. The destructor puts it back, so other tests log as
    // usual.
    previous_ = qInstallMessageHandler(capture);
  }
  ~LogCapture() { qInstallMessageHandler(previous_); }
  // Looks for a part of a line, so callers can give just the stable piece of a longer message.
  bool has(const QString &text) const {
    std::lock_guard lock(log_mutex);
    for (const QString &line : logged)
      if (line.contains(text))
        return true;
    return false;
  }

private:
  QtMessageHandler previous_;
};

// 64 hexadecimal digits, the length of a SHA-256 digest in text form.
const QString SHA = QString(64, 'a');

} // namespace

TEST(VersionsFile, KeepsTextsAndSkipsWhatCannotNameAFile) {
  LogCapture log;
  // The key 5.10 and its min are quoted so that YAML cannot take them for the number 5.1. The
  // digest goes in as upper case to show that parsing lowers it. From the third entry on, each one
  // breaks a single rule: a path or an empty part in the version, a list as the key, a slash in
  // the type, or a text or list where another kind of value is expected.
  const Versions versions = parse_versions(QString(R"(
"5.10":
  type: Release
  checksum: {algo: SHA256, appimage: %1}
  min: "10.10"
  max_all: {"10.10": 10.10-hf22}
5.9: {type: beta, min: 9.2}
../../etc: {type: release}
5..1: {type: release}
5.0/x: {type: release}
[1, 2]: {type: release}
5.1: {type: "re/lease"}
5.2: just text
5.3: {type: release, checksum: [a, b]}
5.4: {type: release, min: [1, 2]}
5.5: {type: release, max_all: text}
)")
                                               .arg(SHA.toUpper())
                                               .toUtf8());
  // Only the first two entries survive; a bad entry is dropped without failing the whole file. The
  // order is that of text, where "5.10" comes before "5.9", so it says nothing about which version
  // is newer.
  EXPECT_EQ(versions.keys(), QStringList({"5.10", "5.9"}));
  const VersionEntry &entry = versions.value("5.10");
  // The file says Release, SHA256 and an upper case digest; all three are expected in lower case.
  EXPECT_EQ(entry.type, "release");
  EXPECT_EQ(entry.algo, "sha256");
  EXPECT_EQ(entry.checksums.value("appimage"), SHA);
  EXPECT_EQ(entry.min, QString("10.10"));
  EXPECT_EQ(entry.max_all.value("10.10"), "10.10-hf22");
  // Neither 5.9 nor 9.2 is quoted in the file, yet both come back as the text that was written.
  EXPECT_EQ(versions.value("5.9").min, QString("9.2"));
  EXPECT_TRUE(log.has("Skipping the version ../../etc"));
  EXPECT_TRUE(log.has("Skipping the version 5.2: its description is a text, not a map"));
}

TEST(VersionsFile, NotAMapIsEmptyAndNotYamlFails) {
  // Nothing at all, a list, a plain text and a YAML null are all readable YAML without a map at
  // the top. They give no versions and no exception.
  for (const char *text : {"", "- 5.1\n- 5.2\n", "just a line", "~"})
    EXPECT_TRUE(parse_versions(text).isEmpty()) << text;
  try {
    // The bracket is never closed, which is an error of YAML syntax and not just an unexpected
    // shape.
    parse_versions("5.1: [type: release");
    // Reached only if parsing did not throw. FAIL returns from the test and throws nothing, so the
    // catch below does not see it.
    FAIL() << "no error";
  } catch (const UpdateError &error) {
    EXPECT_TRUE(error.message().startsWith("Parsing error: ")) << error.message().toStdString();
  }
}

TEST(VersionsFile, ChecksumMustBeHexOfTheAlgorithmsLength) {
  // One algorithm and digest, and whether a checksum may be used for them.
  struct Case {
    QString algo, digest;
    bool usable;
  };
  // The lengths are 64 digits for sha256, 32 for md5 and 128 for sha512. An empty algorithm counts
  // as sha256. The row ending in "g" has 64 characters and fails on the digit alone, while the 64
  // digits given for sha512 fail on length alone.
  const QList<Case> cases{{"", SHA, true},
                          {"sha256", SHA.left(63), false},
                          {"sha256", QString(63, 'a') + "g", false},
                          {"md5", QString(32, 'b'), true},
                          {"sha512", SHA, false},
                          {"sha512", QString(128, 'c'), true},
                          {"whirlpool", SHA, true}, // unknown: sha256
                          {"sha256", "", false}};
  for (const Case &c : cases) {
    VersionEntry entry;
    entry.algo = c.algo;
    entry.checksums.insert("appimage", c.digest);
    EXPECT_EQ(installer_checksum(entry, "appimage").has_value(), c.usable)
        << c.algo.toStdString() << " " << c.digest.size();
    // No digest was stored under "dmg", so there is no result even when the appimage digest is
    // good.
    EXPECT_FALSE(installer_checksum(entry, "dmg").has_value());
  }
}

TEST(UpdateDecision, TableOfVersionsFiles) {
  // One versions file, the question put to it and the outcome.
  struct Case {
    const char *name;
    QString file;
    UpdateQuery query;
    // No value means that no decision could be made, which differs from up_to_date with an empty
    // version.
    std::optional<UpdateDecision> expected;
    // Part of a message that must be logged. When it is left empty, the log is not checked.
    QString log;
  };
  const std::optional<QString> server = QString("10.10");
  // The usual bounds, which let in the server 10.10 because 10.10 lies between 10.0 and 11.0.
  const QString compat = "min: 10.0, max: 11.0";
  // Makes one line of the versions file. Bounds given by the caller replace the usual ones
  // altogether, so "max: 11.0" alone yields an entry without min.
  const auto entry = [&](const QString &version, const QString &type, const QString &bounds = QString()) {
    return QString("%1: {type: %2, %3}\n").arg(version, type, bounds.isEmpty() ? compat : bounds);
  };
  // A per-release bound wins over the plain one. Server 10.10-HF55 is below min 11.1, but min_all
  // asks only for HF50, so 5.2.0 is offered; with max_all at HF20 it is refused although max is
  // 12.0. Bounds compare by number: 10.10 is above 10.3, so 5.4.0 does not fit and 5.2.0 is named.
  // In a query, the fifth value is the version the servers ask for and the sixth the broken one to
  // leave out.
  const QList<Case> cases{
      {"beta channel takes the highest of beta and release",
       entry("5.1.0", "release") + entry("5.2.0", "release") + entry("5.3.0b1", "beta"),
       {"5.1.0", "beta", server, Login::NEW},
       UpdateDecision{"update_available", "5.3.0b1"}},
      {"a beta user is offered its release",
       entry("5.3.0b1", "beta") + entry("5.3.0", "release"),
       {"5.3.0b1", "beta", server, Login::NEW},
       UpdateDecision{"update_available", "5.3.0"}},
      {"5.10 is above 5.9",
       entry("5.9", "release") + entry("5.10", "release") + entry("5.8", "release"),
       {"5.9", "release", server, Login::NEW},
       UpdateDecision{"update_available", "5.10"}},
      {"min_all before min",
       entry("5.1.0", "release") + entry("5.2.0", "release", "min: 11.1, min_all: {\"10.10\": 10.10-HF50}"),
       {"5.1.0", "release", QString("10.10-HF55"), Login::NEW},
       UpdateDecision{"update_available", "5.2.0"}},
      {"max_all before max",
       entry("5.1.0", "release") +
           entry("5.2.0", "release", "min: 10.0, max: 12.0, max_all: {\"10.10\": 10.10-HF20}"),
       {"5.1.0", "release", QString("10.10-HF55"), Login::NEW},
       UpdateDecision{"up_to_date", ""}},
      {"the current version unknown to the site",
       entry("5.1.0", "release"),
       {"5.4.0", "release", server, Login::NEW},
       std::nullopt,
       "Unknown version"},
      {"the running one is the newest",
       entry("5.1.0", "release") + entry("5.4.0", "release"),
       {"5.4.0", "release", server, Login::NEW},
       UpdateDecision{"up_to_date", ""}},
      {"a beta runs on the release channel",
       entry("5.2.0", "release") + entry("5.3.0b1", "beta"),
       {"5.3.0b1", "release", server, Login::NEW},
       UpdateDecision{"wrong_channel", "5.2.0"}},
      {"the server is too new for the running version",
       entry("5.2.0", "release", "min: 10.0, max: 12.0") + entry("5.4.0", "release", "min: 9.0, max: 10.3"),
       {"5.4.0", "release", server, Login::NEW},
       UpdateDecision{"incompatible_server", "5.2.0"}},
      {"the servers ask for an older version",
       entry("5.2.0", "release") + entry("5.4.0", "release"),
       {"5.4.0", "centralized", server, Login::NEW, "5.2.0"},
       UpdateDecision{"update_available", "5.2.0"}},
      {"centralized without client_version follows the release channel",
       entry("5.2.0", "release") + entry("5.4.0", "release") + entry("5.5.0b1", "beta"),
       {"5.2.0", "centralized", server, Login::NEW},
       UpdateDecision{"update_available", "5.4.0"},
       "using the release channel"},
      {"the broken version is left out",
       entry("5.2.0", "release") + entry("5.4.0", "release") + entry("5.5.0", "release"),
       {"5.2.0", "release", server, Login::NEW, "", "5.5.0"},
       UpdateDecision{"update_available", "5.4.0"}},
      {"the broken version is left out when the servers ask for it",
       entry("5.2.0", "release") + entry("5.5.0", "release"),
       {"5.2.0", "centralized", server, Login::NEW, "5.5.0", "5.5.0"},
       std::nullopt,
       "No version found in centralized channel."},
      {"an unknown login kind",
       entry("5.2.0", "release") + entry("5.4.0", "release"),
       {"5.2.0", "release", server, Login::NEW | Login::UNKNOWN},
       std::nullopt,
       "Unable to retrieve server login compatibility info. Ignoring updates."},
      {"the old login keeps versions below 4",
       entry("3.9.1", "release") + entry("5.2.0", "release") + entry("5.4.0", "release"),
       {"5.2.0", "release", server, Login::OLD | Login::UNKNOWN},
       UpdateDecision{"incompatible_server", "3.9.1"}},
      {"no bound account",
       entry("5.2.0", "release") + entry("5.4.0", "release"),
       {"5.2.0", "release", std::nullopt, Login::NONE},
       std::nullopt,
       "No bound account, skipping the update check."},
      {"a server version out of the pattern",
       entry("5.2.0", "release") + entry("5.4.0", "release"),
       {"5.2.0", "release", QString("10.10-beta"), Login::NEW},
       std::nullopt,
       "No version found for that server version."},
      {"a version without min is never compatible",
       entry("5.2.0", "release") + entry("5.4.0", "release", "max: 11.0"),
       {"5.2.0", "release", server, Login::NEW},
       UpdateDecision{"up_to_date", ""}},
  };
  for (const Case &c : cases) {
    // Made anew for each row and before parsing, so a message from an earlier row cannot count for
    // this one.
    LogCapture log;
    const Versions versions = parse_versions(c.file.toUtf8());
    const std::optional<UpdateDecision> decision = decide_update(versions, c.query);
    EXPECT_EQ(decision.has_value(), c.expected.has_value()) << c.name;
    // The check above does not stop the test, so both values must be present before they are read.
    if (decision && c.expected) {
      EXPECT_EQ(*decision, *c.expected)
          << c.name << ": " << decision->status.toStdString() << " " << decision->version.toStdString();
    }
    if (!c.log.isEmpty()) {
      EXPECT_TRUE(log.has(c.log)) << c.name;
    }
  }
}

namespace {

// Answers the updater's questions with fixed values, except for the three public fields that each
// row of the test sets. It reports no server version and ignores requests to restart or clean up.
class GateHost : public UpdaterHost {
public:
  QString home() const override { return QString(); }
  QString current_version() const override { return "5.4.0"; }
  QString update_channel() override { return channel; }
  bool auto_update_setting() override { return setting; }
  bool server_config_retrieved() override { return retrieved; }
  Login server_login_kinds() override { return Login::NEW; }
  std::optional<QString> server_version() override { return std::nullopt; }
  void set_updating(bool) override {}
  void request_restart() override {}
  void os_cleanup() override {}
  QString channel = "release";
  bool setting = true;
  bool retrieved = true;
};

} // namespace

TEST(UpdaterGates, AutoUpdatesStateAndCanUpdate) {
  struct Case {
    const char *name;
    bool feature, frozen;
    int delay;
    QString channel, client_version;
    bool retrieved, setting, force_latest;
    AutoUpdateState state;
    bool can_update;
  };
  // The user's setting matters only in the ENABLED state: off, it leaves the state alone but
  // blocks the update. FORCED updates even with the setting off. FORCE_USE_LATEST_VERSION lets
  // can_update succeed although the state stays DISABLED and the server configuration has not been
  // retrieved.
  const QList<Case> cases{
      {"enabled, the user's setting on", true, true, 3600, "release", "", true, true, false,
       AutoUpdateState::ENABLED, true},
      {"enabled, the user's setting off", true, true, 3600, "release", "", true, false, false,
       AutoUpdateState::ENABLED, false},
      {"no server configuration yet", true, true, 3600, "release", "", false, true, false,
       AutoUpdateState::ENABLED, false},
      {"the feature off", false, true, 3600, "release", "", true, true, false, AutoUpdateState::DISABLED,
       false},
      {"not packaged", true, false, 3600, "release", "", true, true, false, AutoUpdateState::DISABLED, false},
      {"forced by the servers", true, true, 0, "centralized", "5.2.0", true, false, false,
       AutoUpdateState::FORCED, true},
      {"no delay and no client_version", true, true, 0, "centralized", "", true, true, false,
       AutoUpdateState::DISABLED, false},
      {"FORCE_USE_LATEST_VERSION", false, false, 0, "release", "", false, false, true,
       AutoUpdateState::DISABLED, true},
  };
  for (const Case &c : cases) {
    // Options, the feature flag and the environment belong to the whole process, so each row
    // starts by putting them into a known state.
    Options::reset();
    Feature::auto_update = c.feature;
    Options::set("is_frozen", c.frozen, Setter::MANUAL);
    Options::set("update_check_delay", c.delay, Setter::MANUAL);
    // Left unset for an empty text, so those rows run with the option's default.
    if (!c.client_version.isEmpty())
      Options::set("client_version", c.client_version, Setter::MANUAL);
    // The other branch matters too: the variable may come from the environment the tests were
    // started in.
    if (c.force_latest)
      qputenv("FORCE_USE_LATEST_VERSION", "1");
    else
      qunsetenv("FORCE_USE_LATEST_VERSION");
    // Declared before the updater that is given it, so it is destroyed after the updater.
    GateHost host;
    host.channel = c.channel;
    host.retrieved = c.retrieved;
    host.setting = c.setting;
    LinuxUpdater updater(host);
    EXPECT_EQ(updater.auto_updates_state(), c.state) << c.name;
    // Enabling succeeds in both ENABLED and FORCED, whatever the user's setting says.
    EXPECT_EQ(updater.enable(), c.state != AutoUpdateState::DISABLED) << c.name;
    EXPECT_EQ(updater.can_update(), c.can_update) << c.name;
  }
  // Later tests in the same program would otherwise inherit the last row's environment, options
  // and feature flag.
  qunsetenv("FORCE_USE_LATEST_VERSION");
  Options::reset();
  Feature::auto_update = false;
}
