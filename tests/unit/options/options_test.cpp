// The options registry: priorities, coercions, checkers, callbacks, textual forms and the
// server configuration.
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/options.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <mutex>

using namespace ovtessal;

namespace {

std::mutex captured_mutex;
QStringList captured;

void capture(QtMsgType type, const QMessageLogContext &, const QString &message) {
  std::lock_guard lock(captured_mutex);
  captured << QString(type == QtWarningMsg ? "W " : "I ") + message;
}

class OptionsTest : public ::testing::Test {
protected:
  void SetUp() override {
    Options::reset();
    Feature::set_disabled({});
    captured.clear();
    previous_ = qInstallMessageHandler(capture);
  }
  void TearDown() override {
    qInstallMessageHandler(previous_);
    Options::reset();
    Feature::set_disabled({});
    Options::set_feature_handler({});
  }
  static bool logged(const QString &line) { return captured.contains(line); }
  static bool logged_containing(const QString &part) {
    for (const QString &line : captured)
      if (line.contains(part))
        return true;
    return false;
  }
  QtMessageHandler previous_ = nullptr;
};

TEST_F(OptionsTest, HigherPriorityWinsAndLowerIsIgnoredSilently) {
  Options::set("delay", 42, Setter::LOCAL);
  captured.clear();
  Options::set("delay", 10, Setter::SERVER);
  EXPECT_EQ(Options::get_int("delay"), 42);
  EXPECT_EQ(Options::setter("delay"), Setter::LOCAL);
  EXPECT_TRUE(captured.isEmpty()) << captured.join("\n").toStdString();

  Options::set("delay", 50, Setter::CLI);
  Options::set("delay", 60, Setter::MANUAL);
  EXPECT_EQ(Options::get_int("delay"), 60);
  EXPECT_EQ(Options::setter("delay"), Setter::MANUAL);
  EXPECT_TRUE(logged("I Option 'delay' updated: 50 -> 60 [manual]"));
  // A cli value cannot replace a manual one any more.
  Options::set("delay", 70, Setter::CLI);
  EXPECT_EQ(Options::get_int("delay"), 60);
}

TEST_F(OptionsTest, LocalSetOfTheDefaultValueRelabelsIt) {
  Options::set("delay", 30, Setter::LOCAL);
  EXPECT_EQ(Options::setter("delay"), Setter::LOCAL);
  Options::set("delay", 99, Setter::SERVER);
  EXPECT_EQ(Options::get_int("delay"), 30);

  // A server set of an equal value changes nothing, not even the label.
  Options::set("timeout", 30, Setter::SERVER);
  EXPECT_EQ(Options::setter("timeout"), Setter::DEFAULT);
}

TEST_F(OptionsTest, NamesAreNormalised) {
  Options::set("Update-Check.Delay", 0, Setter::LOCAL);
  EXPECT_EQ(Options::get_int("update_check_delay"), 0);
  EXPECT_EQ(Options::setter("UPDATE-CHECK-DELAY"), Setter::LOCAL);
}

TEST_F(OptionsTest, GrowableListsMergeAndFixedSequencesReplace) {
  const QStringList defaults = Options::get_list("ignored_suffixes");
  Options::set("ignored_suffixes", OptionValue::from_json(QJsonArray{".foo", ".tmp"}), Setter::SERVER);
  QStringList expected = defaults + QStringList{".foo"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Options::get_list("ignored_suffixes"), expected);
  EXPECT_EQ(Options::get("ignored_suffixes").type(), OptionType::Sequence);

  Options::set("ignored_suffixes", OptionValue::sequence({".zzz", ".aaa"}), Setter::LOCAL);
  EXPECT_EQ(Options::get_list("ignored_suffixes"), (QStringList{".aaa", ".zzz"}));
}

TEST_F(OptionsTest, IntegersAreCoercedAndWrongTypesReported) {
  Options::set("delay", "60", Setter::CLI);
  EXPECT_EQ(Options::get("delay"), OptionValue(60));
  EXPECT_EQ(Options::get("delay").type(), OptionType::Int);

  Options::set("delay", "abc", Setter::MANUAL, false);
  EXPECT_EQ(Options::get_int("delay"), 60);
  EXPECT_TRUE(logged("W The type of the 'delay' option is text, while int is required."));

  try {
    Options::set("delay", "abc", Setter::LOCAL, true, "/etc/config.ini", "dev");
    FAIL() << "no type error";
  } catch (const OptionTypeError &error) {
    EXPECT_EQ(error.message(), "The type of the 'delay' option is text, while int is required. From "
                               "'/etc/config.ini', section [dev].");
  }
  // A fraction is not silently cut.
  EXPECT_THROW(Options::set("max_errors", 2.5, Setter::CLI), OptionTypeError);
  Options::set("max_errors", 5.0, Setter::CLI);
  EXPECT_EQ(Options::get("max_errors"), OptionValue(5));
  EXPECT_THROW(Options::set("locale", 5, Setter::CLI), OptionTypeError);
}

TEST_F(OptionsTest, BooleansAreCoerced) {
  struct Case {
    OptionValue input;
    bool expected;
  };
  const std::vector<Case> cases{
      {1, true},
      {0, false},
      {"yes", true},
      {"", false},
      {"False", false},
      {"no", false},
      {"anything", true},
      {OptionValue::sequence({}), false},
      {OptionValue::list({"x"}), true},
      {OptionValue(), false},
      {2.0, true},
  };
  for (const auto &c : cases) {
    Options::reset();
    Options::set("ssl_no_verify", !c.expected, Setter::LOCAL);
    Options::set("ssl_no_verify", c.input, Setter::CLI);
    EXPECT_EQ(Options::get("ssl_no_verify"), OptionValue(c.expected)) << c.input.repr().toStdString();
  }
}

struct CheckerCase {
  const char *name;
  OptionValue value;
  bool accepted;
  OptionValue stored;  // when accepted
  const char *message; // when rejected
};

TEST_F(OptionsTest, CheckersAcceptNormaliseOrReject) {
  const std::vector<CheckerCase> cases{
      {"chunk_limit", 0, false, {}, "Chunk limit must be above 0 (got 0)"},
      {"chunk_limit", 5, true, 5, nullptr},
      {"chunk_size", 6000, false, {}, "Chunk size must be between 1 MiB and 5120 MiB [5 GiB] (got 6000)"},
      {"chunk_size", 0, false, {}, "Chunk size must be between 1 MiB and 5120 MiB [5 GiB] (got 0)"},
      {"chunk_size", 5120, true, 5120, nullptr},
      {"client_version",
       "4.1.9",
       false,
       {},
       "Downgrade to version '4.1.9' is not possible. It must be >= '4.2.0'."},
      {"client_version", "4.2.0", true, "4.2.0", nullptr},
      {"client_version", "10.1", true, "10.1", nullptr},
      {"deletion_behavior", "keep", false, {}, "Unknown deletion behavior 'keep'"},
      {"deletion_behavior", "delete_server", true, "delete_server", nullptr},
      {"use_sentry",
       false,
       false,
       {},
       "Sentry is forcibly enabled on alpha versions or when the app is ran from sources"},
      {"sync_root_max_level", 4, true, 4, nullptr},
      {"sync_root_max_level", 0, true, 0, nullptr},
      {"sync_root_max_level", "3", true, 3, nullptr},
      {"sync_root_max_level", 5, false, {}, "'sync_root_max_level' must be between 0 and 4 (inclusive)."},
      {"sync_root_max_level", -1, false, {}, "'sync_root_max_level' must be between 0 and 4 (inclusive)."},
      {"local_event_batch_ms", "20", true, 20, nullptr},
      {"pair_in_use_delay", 0, true, 0, nullptr},
      {"error_check_interval_ms",
       -1,
       false,
       {},
       "'error_check_interval_ms' must be a whole number, 0 or more (got -1)"},
      {"error_check_interval_ms",
       "soon",
       false,
       {},
       "'error_check_interval_ms' must be a whole number, 0 or more (got soon)"},
      {"tmp_file_limit", 5, true, 5.0, nullptr},
      {"tmp_file_limit", "2.5", true, 2.5, nullptr},
      {"tmp_file_limit", 0, false, {}, "Temporary file limit must be above 0"},
      {"tmp_file_limit", "many", false, {}, "Temporary file limit must be above 0"},
      {"ca_bundle", "/no/such/bundle.pem", false, {}, "'/no/such/bundle.pem' does not exist"},
      {"ca_bundle", "", true, OptionValue(), nullptr},
      {"cert_file", "", true, OptionValue(), nullptr},
      {"cert_file", "/no/such/cert.pem", false, {}, "The file '/no/such/cert.pem' does not exist"},
      {"cert_key_file", "/", false, {}, "The file '/' does not exist"},
      {"log_level_console",
       "LOUD",
       false,
       {},
       "Unknown logging level LOUD, need to be one of DEBUG, INFO, WARNING, ERROR."},
      {"log_level_console", "error", true, "ERROR", nullptr},
      {"log_level_file",
       "INFO",
       false,
       {},
       "DEBUG logs are forcibly enabled on alpha versions or when the app is ran from sources"},
      {"log_level_file", "debug", true, "DEBUG", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(QString("%1 = %2").arg(c.name, c.value.repr()).toStdString());
    Options::reset();
    captured.clear();
    const OptionValue before = Options::get(c.name);
    Options::set(c.name, c.value, Setter::MANUAL);
    if (c.accepted) {
      EXPECT_EQ(Options::get(c.name), c.stored) << Options::get(c.name).repr().toStdString();
      EXPECT_EQ(Options::get(c.name).type(), c.stored.type());
    } else {
      EXPECT_EQ(Options::get(c.name), before);
      EXPECT_EQ(Options::setter(c.name), Setter::DEFAULT);
      EXPECT_TRUE(logged(QString("W ") + c.message)) << captured.join("\n").toStdString();
      EXPECT_TRUE(logged(QString("W Callback check for '%1' denied modification. Value is still %2.")
                             .arg(c.name, before.repr())))
          << captured.join("\n").toStdString();
    }
  }
}

TEST_F(OptionsTest, CheckersRejectBeforeThePriorityTest) {
  Options::set("chunk_size", 10, Setter::MANUAL);
  captured.clear();
  // A low-priority source's bad value is still reported.
  Options::set("chunk_size", 6000, Setter::SERVER);
  EXPECT_EQ(Options::get_int("chunk_size"), 10);
  EXPECT_TRUE(logged("W Chunk size must be between 1 MiB and 5120 MiB [5 GiB] (got 6000)"));
  EXPECT_TRUE(logged("W Callback check for 'chunk_size' denied modification. Value is still 10."));
}

TEST_F(OptionsTest, PathCheckersNormaliseExistingPaths) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString cert = dir.filePath("cert.pem");
  QFile file(cert);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  QFile::link(dir.path(), dir.filePath("link"));

  Options::set("ca_bundle", dir.path() + "/link/", Setter::CLI);
  EXPECT_EQ(Options::get("ca_bundle"), OptionValue::path(QDir(dir.path()).canonicalPath()));
  Options::set("cert_file", dir.path() + "/link/cert.pem", Setter::CLI);
  EXPECT_EQ(Options::get("cert_file"), OptionValue(QDir(dir.path()).canonicalPath() + "/cert.pem"));
}

TEST_F(OptionsTest, UseSentryIsAcceptedOnlyInPackagedReleaseBuilds) {
  Options::set("is_frozen", true, Setter::MANUAL);
  Options::set("is_alpha", false, Setter::MANUAL);
  Options::set("use_sentry", false, Setter::MANUAL);
  EXPECT_FALSE(Options::get_bool("use_sentry"));
  Options::set("log_level_file", "INFO", Setter::MANUAL);
  EXPECT_EQ(Options::get_string("log_level_file"), "INFO");
}

TEST_F(OptionsTest, PathOptionsKeepPaths) {
  Options::set("ovtessal_home", "~/elsewhere/../tessal-home", Setter::CLI);
  const OptionValue home = Options::get("ovtessal_home");
  EXPECT_EQ(home.type(), OptionType::Path);
  EXPECT_EQ(home.to_string(), QDir(QDir::homePath()).canonicalPath() + "/tessal-home");
  EXPECT_THROW(Options::set("ovtessal_home", 3, Setter::CLI), OptionTypeError);

  EXPECT_EQ(Options::default_value("ovtessal_home").to_string(),
            QDir(QDir::homePath()).canonicalPath() + "/.orvane-tessal");
}

TEST_F(OptionsTest, FeatureCallbackRunsOnlyOnAChange) {
  Options::set("feature_s3", true, Setter::SERVER);
  EXPECT_TRUE(Feature::s3);
  EXPECT_EQ(Options::setter("feature_s3"), Setter::SERVER);
  // The field is changed behind the registry's back: an equal server set runs no callback.
  Feature::s3 = false;
  captured.clear();
  Options::set("feature_s3", true, Setter::SERVER);
  EXPECT_FALSE(Feature::s3);
  EXPECT_TRUE(captured.isEmpty());
  // A manual set of the same value goes on and runs it.
  Options::set("feature-s3", true, Setter::MANUAL);
  EXPECT_TRUE(Feature::s3);
}

TEST_F(OptionsTest, DisabledFeaturesCannotBeChanged) {
  Feature::set_disabled({"direct_edit"});
  Options::set("feature_direct_edit", false, Setter::MANUAL);
  EXPECT_TRUE(Feature::direct_edit);
  EXPECT_TRUE(Options::get_bool("feature_direct_edit"));
  EXPECT_TRUE(logged("W 'feature_direct_edit' cannot be changed."));
}

TEST_F(OptionsTest, UnknownAndIgnoredNames) {
  try {
    Options::set("no_such", 1, Setter::LOCAL, true, "/home/u/config.ini", "dev");
    FAIL() << "no error";
  } catch (const UnknownOptionError &error) {
    EXPECT_EQ(error.message(),
              "'no_such' is not a recognized parameter. From '/home/u/config.ini', section [dev].");
  }
  try {
    Options::set("No-Such", 1, Setter::LOCAL, true, "the Registry");
    FAIL() << "no error";
  } catch (const UnknownOptionError &error) {
    EXPECT_EQ(error.message(), "'no_such' is not a recognized parameter. From 'the Registry'.");
  }
  Options::set("no_such", 1, Setter::LOCAL, false);
  EXPECT_TRUE(logged("W 'no_such' is not a recognized parameter."));

  captured.clear();
  for (const QString &name : Options::ignored_names())
    EXPECT_NO_THROW(Options::set(name, "x", Setter::CLI));
  EXPECT_TRUE(captured.isEmpty());
  EXPECT_TRUE(Options::get("password").is_null());
}

TEST_F(OptionsTest, DeprecatedSynchronizationAliasSwitchesTheFeature) {
  Options::set("synchronization_enabled", true, Setter::LOCAL);
  EXPECT_TRUE(Options::get_bool("feature_synchronization"));
  EXPECT_EQ(Options::setter("feature_synchronization"), Setter::MANUAL);
  EXPECT_TRUE(Feature::synchronization);
  EXPECT_TRUE(logged("W The option is deprecated since 5.2.0 and will be removed in a future release. Use "
                     "'feature.synchronization' instead."));
}

TEST_F(OptionsTest, DeletionBehaviorCallbackLogs) {
  Options::set("deletion_behavior", "delete_server", Setter::MANUAL);
  EXPECT_TRUE(logged("I Deletion behavior set to 'delete_server'"));
}

TEST_F(OptionsTest, TextualFormsMaskSecrets) {
  Options::set("delay", 45, Setter::CLI);
  Options::set("oauth2_client_secret", "s3cr3t-value", Setter::LOCAL);
  Options::set("proxy_server", "http://bob:hunter2@proxy.local:3128", Setter::MANUAL);

  const QString short_form = Options::short_form();
  EXPECT_TRUE(short_form.startsWith("Options(")) << short_form.toStdString();
  EXPECT_TRUE(short_form.contains("delay[cli]=45"));
  EXPECT_TRUE(short_form.contains("oauth2_client_secret[local]=*********"));
  EXPECT_TRUE(short_form.contains("proxy_server[manual]=http://*********:*********@proxy.local:3128"));
  EXPECT_FALSE(short_form.contains("timeout["));
  EXPECT_EQ(short_form.count("[default]"), 0);

  const QString full = Options::textual_form();
  EXPECT_TRUE(full.contains("timeout[default]=30, "));
  EXPECT_TRUE(full.contains("tmp_file_limit[default]=10.0"));
  EXPECT_TRUE(full.contains("disallowed_types_for_dt[default]=('Domain', 'Section')"));

  for (const QString &line : captured) {
    EXPECT_FALSE(line.contains("s3cr3t")) << line.toStdString();
    EXPECT_FALSE(line.contains("hunter2")) << line.toStdString();
    EXPECT_FALSE(line.contains("bob")) << line.toStdString();
  }
  EXPECT_TRUE(logged("I Option 'oauth2_client_secret' updated: none -> ********* [local]"));
  Options::set("proxy_server", "dave:pw-9@proxy.local:3128", Setter::MANUAL);
  EXPECT_TRUE(Options::short_form().contains("proxy_server[manual]=*********@proxy.local:3128"));
  EXPECT_FALSE(captured.join('\n').contains("pw-9"));
  // The secret itself is untouched in the registry.
  EXPECT_EQ(Options::get_string("oauth2_client_secret"), "s3cr3t-value");
}

TEST_F(OptionsTest, UpdateAppliesItemsInOrder) {
  Options::update(Options::Items{{"delay", 5}, {"delay", 6}, {"timeout", "12"}}, Setter::CLI);
  EXPECT_EQ(Options::get_int("delay"), 6);
  EXPECT_EQ(Options::get_int("timeout"), 12);
  Options::update(QVariantMap{{"max_errors", 9}, {"bogus", 1}}, Setter::CLI, false);
  EXPECT_EQ(Options::get_int("max_errors"), 9);
}

TEST_F(OptionsTest, ServerConfigurationIsApplied) {
  QStringList features;
  Options::set_feature_handler([&](const QString &name, bool value, Setter setter) {
    features << QString("%1=%2[%3]").arg(name).arg(value).arg(setter_name(setter));
    Options::set("feature_" + name, value, setter, false);
  });
  Options::set("delay", 20, Setter::LOCAL);
  const QJsonObject config{
      {"ui", "jsf"},
      {"beta_channel", true},
      {"behavior", QJsonObject{{"server-deletion", false}, {"bogus", true}}},
      {"feature", QJsonObject{{"Direct-Edit", false}, {"s3", true}}},
      {"ignored_suffixes", QJsonArray{".foo"}},
      {"Update.Check-Delay", 7200},
      {"delay", 99},
      {"not_an_option", "x"},
      {"tmp_file_limit", 3},
      {"ovtessal_home", "~/server-home/"},
  };
  EXPECT_EQ(Options::apply_server_configuration(config), "jsf");
  EXPECT_EQ(Options::get_string("channel"), "beta");
  EXPECT_EQ(Options::setter("channel"), Setter::SERVER);
  EXPECT_FALSE(Behavior::server_deletion);
  EXPECT_TRUE(logged("I Updating behavior 'server_deletion' to false"));
  EXPECT_TRUE(logged("W Invalid behavior: 'bogus'"));
  EXPECT_EQ(features, (QStringList{"direct_edit=0[server]", "s3=1[server]"}));
  EXPECT_FALSE(Feature::direct_edit);
  EXPECT_TRUE(Feature::s3);
  EXPECT_TRUE(Options::get_list("ignored_suffixes").contains(".foo"));
  EXPECT_TRUE(Options::get_list("ignored_suffixes").contains(".tmp"));
  EXPECT_EQ(Options::get_int("update_check_delay"), 7200);
  EXPECT_EQ(Options::get_int("delay"), 20);
  EXPECT_EQ(Options::get("tmp_file_limit"), OptionValue(3.0));
  EXPECT_TRUE(logged("W 'not_an_option' is not a recognized parameter."));
  EXPECT_TRUE(Options::get("ui").is_null());
  EXPECT_EQ(Options::get("ovtessal_home"),
            OptionValue::path(QDir(QDir::homePath()).canonicalPath() + "/server-home"));

  // A second fetch with an unchanged behaviour logs nothing about it; a non-boolean is refused.
  captured.clear();
  Options::apply_server_configuration(QJsonObject{{"behavior", QJsonObject{{"server_deletion", false}}}});
  EXPECT_FALSE(logged_containing("Updating behavior"));
  Options::apply_server_configuration(QJsonObject{{"behavior", QJsonObject{{"server_deletion", "yes"}}}});
  EXPECT_TRUE(logged("W Invalid behavior value: yes (a boolean is required)"));
  EXPECT_FALSE(Behavior::server_deletion);
}

TEST_F(OptionsTest, DefaultsAreTyped) {
  EXPECT_EQ(Options::get("tmp_file_limit").type(), OptionType::Float);
  EXPECT_EQ(Options::get("delay").type(), OptionType::Int);
  EXPECT_EQ(Options::get("chunk_upload").type(), OptionType::Bool);
  EXPECT_EQ(Options::get("home").type(), OptionType::Path);
  EXPECT_EQ(Options::get("res_dir").type(), OptionType::Path);
  EXPECT_TRUE(Options::get("ca_bundle").is_null());
  EXPECT_EQ(Options::get_list("ignored_prefixes"),
            (QStringList{".", "desktop.ini", "icon\r", "thumbs.db", "~$"}));
  EXPECT_FALSE(Options::get_bool("is_alpha"));
  EXPECT_EQ(Options::get_string("log_level_file"), "DEBUG");
  EXPECT_TRUE(Options::get("no_such").is_null());
  for (const QString &feature : Feature::names())
    EXPECT_EQ(Options::get_bool("feature_" + feature), Feature::get(feature)) << feature.toStdString();
}

} // namespace

namespace {

TEST_F(OptionsTest, ReadersAndWritersOnManyThreads) {
  std::atomic<bool> bad{false};
  std::vector<std::unique_ptr<QThread>> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back(QThread::create([t] {
      for (int i = 0; i < 300; ++i) {
        Options::set("delay", 100 + t, Setter::MANUAL);
        Options::set("ignored_files", OptionValue::list({QString("t%1-%2").arg(t).arg(i)}), Setter::SERVER);
      }
    }));
    threads.emplace_back(QThread::create([&bad] {
      for (int i = 0; i < 2000; ++i) {
        const OptionValue delay = Options::get("delay");
        if (delay.type() != OptionType::Int ||
            (delay.to_int() != 30 && (delay.to_int() < 100 || delay.to_int() > 103)))
          bad = true;
        if (Options::get_list("ignored_files").isEmpty())
          bad = true;
      }
    }));
  }
  for (auto &thread : threads)
    thread->start();
  for (auto &thread : threads)
    ASSERT_TRUE(thread->wait(60000));
  EXPECT_FALSE(bad);
  // Every merged entry is there: no update was lost.
  EXPECT_EQ(Options::get_list("ignored_files").size(), 1 + 4 * 300);
}

} // namespace
