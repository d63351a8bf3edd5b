// The macOS integration over its in-memory facilities and the real file system: the messages
// the Finder extension gets, the tools' argument lists, the launch agent file as the system's
// property-list reader sees it, favourites and user notifications.
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/options.h"
#include "ovtessal/osi/darwin/darwin_integration.h"
#include "ovtessal/osi/extension_listener.h"
#include "tests/support/private_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

namespace ovtessal {
namespace {

class Host : public OSIntegrationHost {
public:
  QStringList local_folders() const override { return {}; }
  QString menu_label(const QString &key) const override { return "label of " + key; }
  std::optional<DocPair> local_pair(const QString &, const QString &) const override { return std::nullopt; }
  void send_content_sync_status(const QString &) override {}
};

class DarwinIntegrationTest : public ::testing::Test {
protected:
  void SetUp() override {
    Options::reset();
    Options::set("is_frozen", true, Setter::CLI);
    facilities = DarwinFacilities::in_memory();
    facilities.executable = tmp.filePath("Orvane Tessal.app/Contents/MacOS/otessal");
    tools = static_cast<MemoryCommandRunner *>(facilities.tools.get());
    notifier = static_cast<MemoryDistributedNotifier *>(facilities.notifier.get());
    favorites = static_cast<MemoryFinderFavorites *>(facilities.favorites.get());
    osi = std::make_unique<DarwinIntegration>(facilities);
    osi->set_host(&host);
  }
  void TearDown() override { Options::reset(); }
  QString make_file(const QString &name) {
    const QString path = tmp.filePath(name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile(path).open(QIODevice::WriteOnly);
    return path;
  }

  test_support::PrivateHome home;
  QTemporaryDir tmp;
  DarwinFacilities facilities;
  MemoryCommandRunner *tools = nullptr;
  MemoryDistributedNotifier *notifier = nullptr;
  MemoryFinderFavorites *favorites = nullptr;
  Host host;
  std::unique_ptr<DarwinIntegration> osi;
};

TEST_F(DarwinIntegrationTest, DevelopmentRunsTouchNothing) {
  Options::set("is_frozen", false, Setter::CLI);
  osi->init();
  osi->register_startup();
  osi->watch_folder("/Users/a/Orvane");
  osi->register_contextual_menu();
  osi->send_sync_status({}, make_file("f.txt"));
  osi->register_folder_link("/Users/a/Orvane");
  EXPECT_TRUE(tools->calls.isEmpty());
  EXPECT_TRUE(notifier->posted().isEmpty());
  EXPECT_FALSE(QFileInfo::exists(DarwinIntegration::launch_agent_file()));
}

TEST_F(DarwinIntegrationTest, LaunchAgentIsAPropertyList) {
  const QString real = make_file("Apps & <Tools>/Orvane Tessal.app/Contents/MacOS/otessal");
  const QString link = tmp.filePath("otessal-link");
  ASSERT_TRUE(QFile::link(real, link));
  facilities.executable = link;
  osi = std::make_unique<DarwinIntegration>(facilities);

  osi->unregister_startup(); // no file: nothing
  EXPECT_FALSE(osi->startup_enabled());
  osi->register_startup();
  const QString file = DarwinIntegration::launch_agent_file();
  EXPECT_EQ(file, home.home() + "/Library/LaunchAgents/org.orvane.tessal.plist");
  ASSERT_TRUE(osi->startup_enabled());
  QProcess python;
  python.start("python3", {"-c",
                           "import plistlib, sys, json\n"
                           "with open(sys.argv[1], 'rb') as f: print(json.dumps(plistlib.load(f)))",
                           file});
  ASSERT_TRUE(python.waitForFinished(20000));
  ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
  const QJsonObject agent = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
  EXPECT_EQ(agent.value("Label").toString(), "org.orvane.tessal.agentlauncher");
  EXPECT_EQ(agent.value("RunAtLoad"), QJsonValue(true));
  EXPECT_EQ(agent.value("Program").toString(), QFileInfo(real).canonicalFilePath());

  // A second registration leaves the file as it is.
  const QDateTime written = QFileInfo(file).lastModified();
  QFile touch(file);
  touch.open(QIODevice::ReadWrite);
  touch.setFileTime(written.addDays(-1), QFileDevice::FileModificationTime);
  touch.close();
  osi->register_startup();
  EXPECT_EQ(QFileInfo(file).lastModified(), written.addDays(-1));
  osi->unregister_startup();
  EXPECT_FALSE(QFileInfo::exists(file));
}

TEST_F(DarwinIntegrationTest, FinderExtensionIsEnabledOnceThroughPluginkit) {
  osi->init();
  osi->init();
  const QString location = tmp.filePath("Orvane Tessal.app") + "/Contents/PlugIns/OrvaneFinderSync.appex/";
  EXPECT_EQ(tools->calls,
            (QList<QStringList>{{"pluginkit", "-e", "use", "-i", "org.orvane.tessal.OrvaneFinderSync"},
                                {"pluginkit", "-a", location}}));
  EXPECT_TRUE(osi->finder_extension_enabled());
  osi->cleanup();
  EXPECT_EQ(tools->calls.last(),
            (QStringList{"pluginkit", "-e", "ignore", "-i", "org.orvane.tessal.OrvaneFinderSync"}));
  EXPECT_FALSE(osi->finder_extension_enabled());
  tools->failing.insert("pluginkit");
  osi->init();
  EXPECT_FALSE(osi->finder_extension_enabled());
}

TEST_F(DarwinIntegrationTest, FolderStatusesGoInBatches) {
  QList<DocPair> children;
  for (int i = 0; i < 120; ++i) {
    DocPair pair;
    pair.local_name = QString("child %1.txt").arg(i);
    pair.local_state = LocalState::Synchronized;
    pair.pair_state = PairState::Synchronized;
    make_file("folder/" + pair.local_name);
    children << pair;
  }
  DocPair gone;
  gone.local_name = "gone.txt";
  children.insert(3, gone);
  osi->send_content_sync_status(children, tmp.filePath("folder"));
  const auto posted = notifier->posted();
  ASSERT_EQ(posted.size(), 3);
  QList<int> sizes;
  for (const auto &[name, info] : posted) {
    EXPECT_EQ(name, "org.orvane.tessal.syncStatus");
    sizes << info.value("statuses").toList().size();
  }
  EXPECT_EQ(sizes, (QList<int>{49, 50, 21})); // the missing child is left out of the first
  const QVariantMap first = posted[0].second.value("statuses").toList().value(0).toMap();
  EXPECT_EQ(first.value("path").toString(), tmp.filePath("folder/child 0.txt"));
  EXPECT_EQ(first.value("value").toString(), "1");
}

TEST_F(DarwinIntegrationTest, BatchesOfOneHundredTwentyChildren) {
  QList<DocPair> children;
  for (int i = 0; i < 120; ++i) {
    DocPair pair;
    pair.local_name = QString("c%1").arg(i);
    make_file("f/" + pair.local_name);
    children << pair;
  }
  osi->send_content_sync_status(children, tmp.filePath("f"));
  QList<int> sizes;
  for (const auto &[name, info] : notifier->posted())
    sizes << info.value("statuses").toList().size();
  EXPECT_EQ(sizes, (QList<int>{50, 50, 20}));
}

TEST_F(DarwinIntegrationTest, MessagesToTheFinderExtension) {
  const QString file = make_file("f.txt");
  DocPair pair;
  pair.pair_state = PairState::Conflicted;
  osi->send_sync_status(pair, file);
  osi->send_sync_status(pair, tmp.filePath("missing.txt"));
  osi->watch_folder("/Users/a/Orvane");
  osi->unwatch_folder("/Users/a/Orvane");
  osi->register_contextual_menu();
  const auto posted = notifier->posted();
  ASSERT_EQ(posted.size(), 4);
  EXPECT_EQ(posted[0].second.value("statuses").toList().value(0).toMap().value("value"), "3");
  EXPECT_EQ(posted[1], (QPair<QString, QVariantMap>{"org.orvane.tessal.watchFolder",
                                                    {{"operation", "watch"}, {"path", "/Users/a/Orvane"}}}));
  EXPECT_EQ(posted[2].second.value("operation"), "unwatch");
  EXPECT_EQ(posted[3].first, "org.orvane.tessal.setConfig");
  EXPECT_EQ(posted[3].second.value("entries").toStringList(),
            (QStringList{"label of CONTEXT_MENU_1", "label of CONTEXT_MENU_2", "label of CONTEXT_MENU_3",
                         "label of CONTEXT_MENU_4"}));
  notifier->fail = true;
  EXPECT_NO_THROW(osi->send_sync_status(pair, file));
  EXPECT_NE(dynamic_cast<DarwinExtensionListener *>(osi->get_extension_listener().get()), nullptr);
}

TEST_F(DarwinIntegrationTest, FinderFavourites) {
  osi->register_folder_link("/Users/a/Orvane Tessal"); // empty list: nothing
  EXPECT_TRUE(favorites->list.isEmpty());
  favorites->list = {{"Desktop", "file:///Users/a/Desktop"}};
  osi->register_folder_link("/Users/a/Orvane Tessal");
  ASSERT_EQ(favorites->list.size(), 2);
  EXPECT_EQ(favorites->list[0].name, "Orvane Tessal");
  EXPECT_EQ(favorites->list[0].url, "file:///Users/a/Orvane%20Tessal");
  osi->register_folder_link("/Users/b/Orvane Tessal"); // that name is there already
  EXPECT_EQ(favorites->list.size(), 2);
  osi->unregister_folder_link("/Users/a/Orvane Tessal");
  osi->unregister_folder_link("/Users/a/Orvane Tessal"); // not there: nothing
  ASSERT_EQ(favorites->list.size(), 1);
  EXPECT_EQ(favorites->list[0].name, "Desktop");
}

TEST_F(DarwinIntegrationTest, ToolsClipboardAndUrlScheme) {
  osi->open_local_file("/Users/a/x; $(y).txt", true);
  osi->open_local_file("/Users/a/x.txt");
  EXPECT_EQ(tools->calls[0], (QStringList{"open", "-R", "/Users/a/x; $(y).txt"}));
  EXPECT_EQ(tools->calls[1], (QStringList{"open", "/Users/a/x.txt"}));
  osi->cb_set("Grüße €");
  EXPECT_EQ(tools->calls.last(), (QStringList{"pbcopy", "w"}));
  EXPECT_EQ(tools->inputs.last(), QString("Grüße €").toUtf8());
  tools->outputs.insert("pbpaste", QString("雲").toUtf8());
  EXPECT_EQ(osi->cb_get(), "雲");
  tools->failing.insert("pbcopy");
  EXPECT_THROW(osi->cb_set("x"), OSError);

  auto *services = static_cast<MemoryLaunchServices *>(facilities.launch_services.get());
  osi->register_protocol_handlers(); // no bundle: skipped
  EXPECT_TRUE(services->handlers.isEmpty());
  services->identifier = "org.orvane.tessal";
  osi->register_protocol_handlers();
  EXPECT_EQ(services->handlers.value("ovtessal"), "org.orvane.tessal");

  auto *defaults = static_cast<MemoryUserDefaults *>(facilities.defaults.get());
  EXPECT_FALSE(osi->dark_mode_in_use());
  defaults->values.insert("AppleInterfaceStyle", "Dark");
  EXPECT_TRUE(osi->dark_mode_in_use());
}

class Service : public NotificationService {
public:
  bool knows(const QString &uid) const override { return known.contains(uid); }
  bool discard_on_trigger(const QString &uid) const override { return discarding.contains(uid); }
  void trigger(const QString &uid) override { triggered << uid; }
  QSet<QString> known, discarding;
  QStringList triggered;
};

TEST(NotificationDelegator, ActivationsTriggerAndRemoveWhatIsDone) {
  MemoryNotificationCenter center;
  Service service;
  NotificationDelegator delegator(center, service);
  delegator.notify("Title", "Sub", "Text", true);
  ASSERT_EQ(center.delivered.size(), 1);
  EXPECT_TRUE(center.delivered[0].sound);
  EXPECT_TRUE(delegator.should_present());

  service.known = {"kept", "discarding"};
  service.discarding = {"discarding"};
  delegator.activated({{"other", "x"}}); // no uid: ignored
  delegator.activated({{"uuid", "kept"}});
  delegator.activated({{"uuid", "discarding"}});
  delegator.activated({{"uuid", "forgotten"}});
  EXPECT_EQ(service.triggered, (QStringList{"kept", "discarding", "forgotten"}));
  ASSERT_EQ(center.removed.size(), 2);
  EXPECT_EQ(center.removed[0].value("uuid"), "discarding");
  EXPECT_EQ(center.removed[1].value("uuid"), "forgotten");
}

} // namespace
} // namespace ovtessal
