// The system configuration store comes first, and the config.ini files override it.
#include "cli_fixture.h"

#include "ovtessal/commandline.h"
#include "ovtessal/core/options.h"

namespace ovtessal::testing {
namespace {

// Each test calls CliHandler::load_config in this process with an in-memory map as the system
// store, then reads the outcome from Options and the returned map. Options and the current
// directory belong to the whole process, so SetUp resets the one and moves the other to an empty
// temporary folder, and TearDown puts both back before the next test.
class RegistrySourceTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(home.isValid() && work.isValid());
    previous = QDir::currentPath();
    QDir::setCurrent(work.path());
    Options::reset();
    Options::set("ovtessal_home", OptionValue::path(home.path()), Setter::MANUAL);
  }
  void TearDown() override {
    QDir::setCurrent(previous);
    Options::reset();
  }
  QVariantMap load(QMap<QString, QString> values) {
    int argc = 0;
    CliHandler handler(argc, nullptr, unavailable_command_backend(),
                       std::make_unique<MemoryRegistrySource>(std::move(values)));
    return handler.load_config();
  }
  QTemporaryDir home;
  QTemporaryDir work;
  QString previous;
};

// Names are lowered and dashes become underscores: "Update-Check-Delay" sets update_check_delay to
// 120. "oui" counts as true. The store gives timeout 5, then env = dev selects the [dev] section,
// whose 12 replaces it.
TEST_F(RegistrySourceTest, ValuesAreNormalisedConvertedAndOverriddenByFiles) {
  QFile file(QDir(work.path()).filePath("config.ini"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("[DEFAULT]\nenv = dev\n[dev]\ntimeout = 12\n");
  file.close();
  const QVariantMap config =
      load({{"Delay", "9"}, {"Update-Check-Delay", "120"}, {"SSL-No-Verify", "oui"}, {"timeout", "5"}});
  EXPECT_EQ(Options::get_int("delay"), 9);
  EXPECT_EQ(Options::setter("delay"), Setter::LOCAL);
  EXPECT_EQ(Options::get_int("update_check_delay"), 120);
  EXPECT_TRUE(Options::get_bool("ssl_no_verify"));
  // The working directory's file comes later and wins.
  EXPECT_EQ(Options::get_int("timeout"), 12);
  EXPECT_EQ(config.value("timeout").toString(), "12");
  EXPECT_EQ(config.value("delay").toString(), "9");
  EXPECT_EQ(config.value("ssl_no_verify"), QVariant(true));
}

TEST_F(RegistrySourceTest, UnknownNamesStopStartUp) {
  try {
    // The name is normalised before it is looked up, so the message shows no_such_option.
    load({{"No-Such-Option", "1"}});
    FAIL() << "an unknown name was accepted";
  } catch (const UnknownOptionError &error) {
    EXPECT_EQ(error.message(), "'no_such_option' is not a recognized parameter. From 'the Registry'.");
  }
}

} // namespace
} // namespace ovtessal::testing
