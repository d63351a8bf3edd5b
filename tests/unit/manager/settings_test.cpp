// Settings kept by the Manager, the proxy change across the accounts, and the context actions
// on synchronized files.
#include "manager_fixture.h"

#include "ovtessal/client/local/local_client.h"
#include "ovtessal/core/exceptions.h"
#include "tests/support/manager_fakes.h"

#include <QFile>
#include <QFileInfo>

using namespace ovtessal;
using namespace ovtessal::test_support;

namespace {

class SettingsTest : public ManagerFixture {
protected:
  void seed_config(const QString &name, const QVariant &value) {
    QDir().mkpath(home);
    ManagerDAO dao(QDir(home).filePath("manager.db"));
    dao.update_config(name, value);
    dao.dispose();
  }
};

TEST_F(SettingsTest, SetConfigStoresOnlyWhatTheRegistryAccepted) {
  Manager &m = make_manager();
  m.settings().set_config("original_version", "5.0.0"); // not an option: stored as it is
  EXPECT_EQ(m.settings().get_config("original_version").toString(), "5.0.0");

  m.settings().set_config("log_level_file", "NOPE"); // refused by the registry's checker
  EXPECT_TRUE(m.settings().get_config("log_level_file").isNull());
  // A development run keeps its debug logs and crash-report choice: refused, so not stored.
  m.settings().set_config("log_level_file", "WARNING");
  EXPECT_TRUE(m.settings().get_config("log_level_file").isNull());
  m.settings().set_sentry(false);
  EXPECT_TRUE(m.settings().get_config("use_sentry").isNull());
  EXPECT_EQ(m.settings().get_log_level(), "DEBUG");

  m.settings().set_deletion_behavior(DelAction::DEL_SERVER);
  EXPECT_EQ(m.settings().get_config("deletion_behavior").toString(), "delete_server");
  EXPECT_EQ(m.settings().get_deletion_behavior(), DelAction::DEL_SERVER);
}

TEST_F(SettingsTest, StoredSettingsAreReadAtConstruction) {
  seed_config("deletion_behavior", "delete_server");
  seed_config("locale", "fr");
  seed_config("synchronization_enabled", "0");
  Manager &m = make_manager();
  EXPECT_EQ(Options::get_string("deletion_behavior"), "delete_server");
  EXPECT_EQ(Options::get_string("locale"), "fr");
  EXPECT_FALSE(Feature::synchronization.load());
  EXPECT_TRUE(m.settings().get_config("synchronization_enabled").isNull());
  const QString id = m.device_id();
  EXPECT_EQ(id.size(), 32);
  EXPECT_EQ(m.settings().get_config("device_id").toString(), id);
}

TEST_F(SettingsTest, OldSynchronizationSettingSwitchesTheFeatureOn) {
  seed_config("synchronization_enabled", "1");
  Manager &m = make_manager();
  EXPECT_TRUE(Feature::synchronization.load());
  EXPECT_TRUE(m.settings().get_config("synchronization_enabled").isNull());
  // Persisted as a feature switch in config.ini.
  QFile ini(QDir(home).filePath("config.ini"));
  ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
  EXPECT_TRUE(QString::fromUtf8(ini.readAll()).contains("feature_synchronization = True"));
}

TEST_F(SettingsTest, MetricsStateChoosesCrashReportsAndAnalytics) {
  QDir().mkpath(home);
  QFile state(QDir(home).filePath("metrics.state"));
  ASSERT_TRUE(state.open(QIODevice::WriteOnly));
  state.write("analytics\n");
  state.close();
  Options::set("is_frozen", true, Setter::CLI);
  Manager &m = make_manager();
  EXPECT_TRUE(Options::get_bool("use_analytics"));
  EXPECT_FALSE(Options::get_bool("use_sentry"));
  EXPECT_TRUE(m.settings().preferences_metrics_chosen());
}

TEST_F(SettingsTest, PackagedRunRecordsItsVersionAndSettings) {
  seed_config("client_version", "5.2.0");
  seed_config("beta_channel", "true");
  Options::set("is_frozen", true, Setter::CLI);
  Manager &m = make_manager();
  EXPECT_EQ(m.old_version().value_or(""), "5.2.0");
  EXPECT_EQ(m.settings().get_config("client_version").toString(), "5.4.0");
  EXPECT_EQ(m.settings().get_config("original_version").toString(), "5.4.0");
  EXPECT_TRUE(m.settings().get_config("beta_channel").isNull());
  EXPECT_EQ(Options::get_string("channel"), "beta");
  EXPECT_EQ(m.settings().get_config("channel").toString(), "beta");
  EXPECT_TRUE(m.settings().get_direct_edit_auto_lock());
  // A previous run not later than 5.2.1 had synchronization on.
  EXPECT_TRUE(Feature::synchronization.load());
  QFile version(QDir(home).filePath("VERSION"));
  ASSERT_TRUE(version.open(QIODevice::ReadOnly));
  EXPECT_EQ(version.readAll(), "5.4.0\n");
  m.settings().set_log_level("WARNING");
  EXPECT_EQ(m.settings().get_config("log_level_file").toString(), "WARNING");
  EXPECT_EQ(m.settings().get_log_level(), "WARNING");
}

TEST_F(SettingsTest, AutoUpdateNeedsAPositiveCheckDelay) {
  Manager &m = make_manager();
  m.settings().set_auto_update(true);
  Options::set("update_check_delay", 3600, Setter::CLI);
  EXPECT_TRUE(m.settings().get_auto_update());
  Options::set("update_check_delay", 0, Setter::CLI);
  EXPECT_FALSE(m.settings().get_auto_update());
}

TEST_F(SettingsTest, FeatureSwitchIsPersistedAndAnnounced) {
  Manager &m = make_manager();
  QList<QPair<QString, bool>> updates;
  QObject::connect(&m, &Manager::featureUpdate, [&](const QString &name, bool value) {
    updates.append({name, value});
  });
  m.settings().set_feature_state("direct_transfer", false);
  EXPECT_FALSE(m.settings().get_feature_state("direct_transfer"));
  EXPECT_EQ(updates, (QList<QPair<QString, bool>>{{"direct_transfer", false}}));
  QFile ini(QDir(home).filePath("config.ini"));
  ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(ini.readAll());
  EXPECT_TRUE(text.contains("env = features"));
  EXPECT_TRUE(text.contains("feature_direct_transfer = False"));
  EXPECT_TRUE(text.contains("feature_direct_edit = True"));
}

TEST_F(SettingsTest, AutoStartThroughTheOsIntegration) {
  Manager &m = make_manager();
  m.settings().set_auto_start(true);
  EXPECT_TRUE(m.settings().get_auto_start());
  osi->fail_startup = true;
  EXPECT_FALSE(m.settings().get_auto_start()); // the error is logged, not raised
  EXPECT_NO_THROW(m.settings().set_auto_start(false));
  osi->fail_startup = false;
  EXPECT_TRUE(m.settings().get_auto_start());
}

TEST_F(SettingsTest, SuspendAndResumeOnlyOnChange) {
  FakeEngineType fakes({"http://127.0.0.1:1/a/"});
  Manager &m = make_manager();
  m.accounts().bind_engine("FAKE", folder("a"), "a",
                           Binder{"alice", {}, {}, "http://127.0.0.1:1/#FAKE", true, true}, false);
  int suspended = 0, resumed = 0;
  QObject::connect(&m, &Manager::suspended, [&] { ++suspended; });
  QObject::connect(&m, &Manager::resumed, [&] { ++resumed; });
  m.resume();
  m.suspend();
  m.suspend();
  EXPECT_TRUE(fakes.built[0]->is_paused());
  m.resume();
  EXPECT_EQ(suspended, 1);
  EXPECT_EQ(resumed, 1);
  EXPECT_FALSE(fakes.built[0]->is_paused());
}

TEST_F(SettingsTest, ProxyIsCheckedForEveryServerBeforeAnyEngineGetsIt) {
  auto support = std::make_shared<FakeProxySupport>();
  Settings::set_proxy_support(support);
  FakeEngineType fakes({"http://127.0.0.1:1/a/", "http://127.0.0.1:1/b/"});
  Manager &m = make_manager();
  for (const QString &name : {QString("a"), QString("b")})
    m.accounts().bind_engine("FAKE", folder(name), name,
                             Binder{"alice", {}, {}, "http://127.0.0.1:1/#FAKE", true, true}, false);
  const QString before = m.proxy()->to_text();

  support->refused = QStringList{"http://127.0.0.1:1/b/"};
  EXPECT_EQ(m.settings().set_proxy(support->manual("http://127.0.0.1:3128")), "PROXY_INVALID");
  EXPECT_EQ(support->checked, (QStringList{"http://127.0.0.1:1/a/", "http://127.0.0.1:1/b/"}));
  for (FakeEngine *engine : fakes.built)
    EXPECT_TRUE(engine->proxy_urls.isEmpty()) << engine->uid().toStdString();
  EXPECT_EQ(m.proxy()->to_text(), before);
  EXPECT_NE(m.settings().get_config("proxy_config").toString(), "Manual");

  support->refused.clear();
  EXPECT_EQ(m.settings().set_proxy(support->manual("http://127.0.0.1:3128")), "");
  for (FakeEngine *engine : fakes.built)
    EXPECT_EQ(engine->proxy_urls, QStringList{"http://127.0.0.1:3128"});
  EXPECT_EQ(m.proxy()->to_text(), "UrlProxy<http://127.0.0.1:3128>");
  EXPECT_EQ(m.settings().get_config("proxy_config").toString(), "Manual");
}

TEST_F(SettingsTest, ProxyOptionBuildsAManualProxyWithoutShowingItsPassword) {
  Options::set("proxy_server", "user:secret@127.0.0.1:3128", Setter::CLI);
  Manager &m = make_manager();
  EXPECT_EQ(m.proxy()->category(), "Manual");
  EXPECT_FALSE(m.proxy()->to_text().contains("secret"));
  EXPECT_EQ(m.proxy()->settings("https://127.0.0.1/").by_scheme.value("https"),
            "http://user:secret@127.0.0.1:3128");
  EXPECT_EQ(m.settings().get_config("proxy_config").toString(), "Manual");
}

TEST_F(SettingsTest, ProxyFromTheOptionIsStoredAndUsedAtTheNextStart) {
  Options::set("proxy_server", "http://user:secret@127.0.0.1:3128", Setter::CLI);
  make_manager();
  manager.reset();
  // The next start, without the option.
  Options::reset();
  Options::set("ovtessal_home", OptionValue::path(home), Setter::CLI);
  Options::set("home", OptionValue::path(user_home), Setter::CLI);
  Manager &m = make_manager();
  EXPECT_EQ(m.proxy()->category(), "Manual");
  EXPECT_EQ(m.proxy()->settings("https://127.0.0.1/").by_scheme.value("https"),
            "http://user:secret@127.0.0.1:3128");
  const QString stored = m.settings().get_config("proxy_url").toString();
  EXPECT_FALSE(stored.isEmpty());
  EXPECT_FALSE(stored.contains("secret"));
}

class ContextActionsTest : public ManagerFixture {
protected:
  // A bound account whose root and one file carry the attributes of a synchronized tree.
  void SetUp() override {
    ManagerFixture::SetUp();
    Manager &m = make_manager();
    root = folder("Synced");
    QDir().mkpath(root + "/sub");
    engine = m.accounts().bind_server(root, "http://127.0.0.1:9/orvane", "alice", {}, {}, {}, false, false);
    QFile file(root + "/sub/doc.txt");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    LocalClient::set_path_remote_id(
        root, QString("http://127.0.0.1:9/orvane/|alice|%1|%2").arg(m.device_id(), engine->uid()),
        ROOT_ID_NAME);
    LocalClient::set_path_remote_id(root + "/sub/doc.txt", "defaultFileSystemItemFactory#default#abc-123");
    if (LocalClient::get_path_remote_id(root + "/sub/doc.txt").isEmpty())
      GTEST_SKIP() << "no user extended attributes on the temporary folder";
  }
  QString root;
  EngineInterface *engine = nullptr;
};

TEST_F(ContextActionsTest, MetadataLinksOpenedAndCopied) {
  const QString file = root + "/sub/doc.txt";
  EXPECT_EQ(manager->documents().get_root_id(file).split('|').value(3), engine->uid());
  EXPECT_EQ(manager->documents().ctx_copy_share_link(file), "http://127.0.0.1:9/orvane/ui#!/doc/abc-123");
  EXPECT_EQ(osi->clipboard, "http://127.0.0.1:9/orvane/ui#!/doc/abc-123");
  manager->documents().ctx_access_online(file);
  manager->documents().ctx_edit_metadata(file);
  EXPECT_EQ(osi->opened_urls, (QStringList{"http://127.0.0.1:9/orvane/ui#!/doc/abc-123",
                                           "http://127.0.0.1:9/orvane/ui#!/doc/abc-123"}));
  engine->set_ui("jsf");
  EXPECT_EQ(manager->documents().get_metadata_infos(file, true),
            "http://127.0.0.1:9/orvane/ovdoc/default/abc-123/view_tessal_metadata");
}

TEST_F(ContextActionsTest, UnmanagedFilesAndUnknownEngines) {
  QFile other(root + "/sub/plain.txt");
  ASSERT_TRUE(other.open(QIODevice::WriteOnly));
  other.close();
  EXPECT_THROW(manager->documents().get_metadata_infos(root + "/sub/plain.txt"), ValueError);
  EXPECT_EQ(manager->documents().ctx_copy_share_link(root + "/sub/plain.txt"), "");
  manager->documents().ctx_access_online(root + "/sub/plain.txt");
  EXPECT_TRUE(osi->opened_urls.isEmpty());

  LocalClient::set_path_remote_id(root, "http://127.0.0.1:9/orvane/|alice|device|not-an-engine",
                                  ROOT_ID_NAME);
  EXPECT_THROW(manager->documents().get_metadata_infos(root + "/sub/doc.txt"), ValueError);
  EXPECT_EQ(manager->documents().ctx_copy_share_link(root + "/sub/doc.txt"), "");
  EXPECT_EQ(osi->clipboard, "");
}

} // namespace
