// The Windows integration over its in-memory facilities: what lands in the registry, the shell
// and the file system in packaged runs, and that development runs touch nothing.
#include "ovtessal/core/options.h"
#include "ovtessal/core/utils_text.h"
#include "ovtessal/osi/extension_listener.h"
#include "ovtessal/osi/windows/windows_integration.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace ovtessal {
namespace {

class Host : public OSIntegrationHost {
public:
  QStringList local_folders() const override { return folders; }
  QString menu_label(const QString &key) const override { return prefix + key; }
  std::optional<DocPair> local_pair(const QString &, const QString &) const override { return std::nullopt; }
  void send_content_sync_status(const QString &) override {}
  QStringList folders;
  QString prefix = "en:";
};

class WindowsIntegrationTest : public ::testing::Test {
protected:
  void SetUp() override {
    Options::reset();
    Options::set("is_frozen", true, Setter::CLI);
    // The home is moved into the temporary folder, since the favourites' Links folder is placed
    // under it.
    Options::set("home", OptionValue::path(tmp.filePath("home")), Setter::CLI);
    facilities = WindowsFacilities::in_memory();
    facilities.executable = tmp.filePath("app/Orvane Tessal.exe");
    QDir().mkpath(tmp.filePath("app"));
    // These casts rely on in_memory() having filled the facilities with the Memory types. The
    // pointers reach the objects that the integration works on, and facilities keeps them alive.
    registry = static_cast<MemoryRegistry *>(facilities.registry.get());
    shell = static_cast<MemoryShellNotifier *>(facilities.shell.get());
    shortcuts = static_cast<MemoryShortcutMaker *>(facilities.shortcuts.get());
    launcher = static_cast<MemoryLauncher *>(facilities.launcher.get());
    osi = std::make_unique<WindowsIntegration>(facilities);
    osi->set_host(&host);
  }
  void TearDown() override { Options::reset(); }
  QString value(const QString &key, const QString &name) {
    // A missing key and a missing value both read as an empty text, so absence is tested with
    // has_key() instead.
    return registry->values(key).value_or(QMap<QString, QString>{}).value(name);
  }

  QTemporaryDir tmp;
  WindowsFacilities facilities;
  MemoryRegistry *registry = nullptr;
  MemoryShellNotifier *shell = nullptr;
  MemoryShortcutMaker *shortcuts = nullptr;
  MemoryLauncher *launcher = nullptr;
  Host host;
  // Declared after host, so it is destroyed first and does not outlive the host it points to.
  std::unique_ptr<WindowsIntegration> osi;
};

TEST_F(WindowsIntegrationTest, DevelopmentRunsTouchNothing) {
  Options::set("is_frozen", false, Setter::CLI);
  // With an account present, init() would have an overlay filter to write in a packaged run.
  host.folders = QStringList{"C:\\Users\\a\\Orvane Tessal"};
  osi->register_startup();
  osi->init();
  osi->cleanup();
  osi->watch_folder("C:\\x");
  osi->register_contextual_menu();
  osi->register_folder_link(tmp.filePath("Orvane Tessal"));
  osi->send_sync_status({}, "C:\\x\\f.txt");
  EXPECT_FALSE(osi->startup_enabled());
  EXPECT_EQ(registry->writes, 0);
  EXPECT_TRUE(shell->updated().isEmpty());
  EXPECT_TRUE(shortcuts->created.isEmpty());
}

TEST_F(WindowsIntegrationTest, StartAtLoginIsOneRunValue) {
  osi->unregister_startup(); // not registered: nothing
  EXPECT_FALSE(osi->startup_enabled());
  osi->register_startup();
  // The count after the first registration; the second must find its value in place and write
  // nothing.
  const int writes = registry->writes;
  osi->register_startup();
  EXPECT_EQ(registry->writes, writes);
  EXPECT_TRUE(osi->startup_enabled());
  EXPECT_EQ(value(WindowsIntegration::RUN_KEY, "Orvane Tessal"),
            QDir::toNativeSeparators(facilities.executable));
  osi->unregister_startup();
  EXPECT_FALSE(osi->startup_enabled());
}

TEST_F(WindowsIntegrationTest, OverlayFilterFollowsTheAccounts) {
  const QString key = WindowsIntegration::OVERLAY_KEY;
  osi->init();
  EXPECT_FALSE(registry->has_key(key)); // no account: nothing
  host.folders = QStringList{"C:\\a"};
  osi->init();
  // The filter is a compact JSON list in one text value, so the backslash of C:\a appears doubled.
  EXPECT_EQ(value(key, "FilterFolders"), "[\"C:\\\\a\"]");
  EXPECT_EQ(value(key, "EnableOverlay"), "1");
  // The host does not list this folder yet; the filter takes it from the call in addition to the
  // host's list.
  osi->watch_folder("C:\\b"); // a second account being bound
  EXPECT_EQ(value(key, "FilterFolders"), "[\"C:\\\\a\",\"C:\\\\b\"]");
  host.folders = QStringList{"C:\\a", "C:\\b"};
  // The host still lists C:\a at this point, so the folder being left has to be taken out
  // explicitly.
  osi->unwatch_folder("C:\\a");
  EXPECT_EQ(value(key, "FilterFolders"), "[\"C:\\\\b\"]");
  osi->cleanup();
  EXPECT_EQ(value(key, "EnableOverlay"), "0");
  // The shell is still told about a changed file after the overlay was switched off.
  osi->send_sync_status({}, "C:\\b\\f.txt");
  EXPECT_EQ(shell->updated(), QStringList{"C:\\b\\f.txt"});
}

TEST_F(WindowsIntegrationTest, ContextMenuCommandsAndLabels) {
  osi->register_contextual_menu();
  const QString exe = '"' + QDir::toNativeSeparators(facilities.executable) + '"';
  for (const QString &key : {WindowsIntegration::FILES_MENU_KEY, WindowsIntegration::FOLDERS_MENU_KEY}) {
    EXPECT_EQ(value(key, "Icon"), exe + ",0");
    EXPECT_EQ(value(key, "MUIVerb"), "Orvane Tessal");
    // The menus for files and folders both point to one set of sub-commands, which is why the
    // items are checked under the files key only.
    EXPECT_EQ(value(key, "ExtendedSubCommandsKey"), "*\\shell\\Orvane Tessal\\");
  }
  const QString items = WindowsIntegration::FILES_MENU_KEY + "\\shell\\item";
  const QStringList commands{"access-online", "copy-share-link", "edit-metadata", "direct-transfer"};
  const QStringList icons{"shell32.dll,17", "shell32.dll,134", "imageres.dll,289", "imageres.dll,277"};
  // Items count from 1 and the lists from 0: item3 is "edit-metadata" with the icon
  // "imageres.dll,289".
  for (int n = 1; n <= 4; ++n) {
    EXPECT_EQ(value(items + QString::number(n), "MUIVerb"), QString("en:CONTEXT_MENU_%1").arg(n));
    EXPECT_EQ(value(items + QString::number(n), "Icon"), icons[n - 1]);
    // The empty name is the key's default value, where Windows looks for the command. The quotes
    // around %1 keep a path with spaces in one argument.
    EXPECT_EQ(value(items + QString::number(n) + "\\command", ""),
              exe + " " + commands[n - 1] + " --file \"%1\"");
  }
  host.prefix = "fr:"; // the language changed
  // Registering again has to overwrite the labels, or the menu would keep the former language.
  osi->register_contextual_menu();
  EXPECT_EQ(value(items + "3", "MUIVerb"), "fr:CONTEXT_MENU_3");

  osi->uninstall();
  EXPECT_FALSE(registry->has_key(WindowsIntegration::FILES_MENU_KEY));
  EXPECT_FALSE(registry->has_key(WindowsIntegration::FOLDERS_MENU_KEY));
}

TEST_F(WindowsIntegrationTest, DeletionStopsAtARefusingSubKey) {
  // Removing what does not exist counts as success.
  EXPECT_TRUE(osi->remove("Software\\Missing"));
  osi->write("Software\\T\\a\\deep", QString("x"));
  osi->write("Software\\T\\b", QString("y"));
  // The refusing key is given in lower case although it was written in mixed case, as registry key
  // names ignore case.
  registry->failing.insert("software\\t\\a\\deep");
  EXPECT_FALSE(osi->remove("Software\\T"));
  // The refusal comes two levels down, and the keys above it must stay. Once it is lifted, the
  // same call removes the whole tree.
  EXPECT_TRUE(registry->has_key("Software\\T"));
  registry->failing.clear();
  EXPECT_TRUE(osi->remove("Software\\T"));
  EXPECT_FALSE(registry->has_key("Software\\T"));
  EXPECT_TRUE(osi->delete_value("Software\\Missing", "v"));
  registry->failing.insert("software\\w");
  EXPECT_FALSE(osi->write("Software\\W", QString("x")));
  // After the refused write, reading gives no value rather than an empty one.
  EXPECT_FALSE(osi->read("Software\\W"));
}

TEST_F(WindowsIntegrationTest, SystemConfigurationIsConverted) {
  EXPECT_TRUE(osi->get_system_configuration().isEmpty());
  // Names are lower-cased and their hyphens become underscores, so "SSL-No-Verify" is found as
  // ssl_no_verify. Values get a type: "1" becomes true, "0.5" a double, and "beta" stays text.
  osi->write(WindowsIntegration::CONFIG_KEY,
             QMap<QString, QString>{{"SSL-No-Verify", "1"}, {"Delay", "0.5"}, {"Channel", "beta"}});
  const QVariantMap configuration = osi->get_system_configuration();
  EXPECT_EQ(configuration.value("ssl_no_verify"), QVariant(true));
  EXPECT_DOUBLE_EQ(configuration.value("delay").toDouble(), 0.5);
  EXPECT_EQ(configuration.value("delay").userType(), QMetaType::Double);
  EXPECT_EQ(configuration.value("channel"), QVariant("beta"));
}

TEST_F(WindowsIntegrationTest, FavouritesAreShortcutFiles) {
  const QString folder = tmp.filePath("user/Orvane Tessal");
  const QString link = tmp.filePath("home/Links/Orvane Tessal.lnk");
  EXPECT_EQ(osi->favorite_link(folder), link);
  osi->register_folder_link(folder);
  osi->register_folder_link(folder); // there already
  ASSERT_EQ(shortcuts->created.size(), 1);
  EXPECT_EQ(shortcuts->created[0].target, folder);
  // The shortcut starts in the folder's parent, while target and icon are the folder itself.
  EXPECT_EQ(shortcuts->created[0].working_dir, tmp.filePath("user"));
  EXPECT_EQ(shortcuts->created[0].icon, folder);
  osi->unregister_folder_link(folder);
  EXPECT_FALSE(QFileInfo::exists(link));
  osi->unregister_folder_link(folder); // missing: fine
  // A shortcut that cannot be made is no error for the caller; it just leaves no link.
  shortcuts->fail = true;
  osi->register_folder_link(folder);
  EXPECT_FALSE(QFileInfo::exists(link));
}

TEST_F(WindowsIntegrationTest, AddonsInstallerWritesItsMarker) {
  EXPECT_FALSE(osi->install_addons()); // no installer
  QFile(tmp.filePath("app/orvane-tessal-addons.exe")).open(QIODevice::WriteOnly);
  // Plays the installer, which reports success by leaving a marker file beside the executable;
  // addons_installed() is false until that file exists.
  launcher->on_run = [this](const QString &) {
    QFile(tmp.filePath("app/addons-installed.txt")).open(QIODevice::WriteOnly);
    return 0;
  };
  EXPECT_FALSE(osi->addons_installed());
  EXPECT_TRUE(osi->install_addons());
  EXPECT_EQ(launcher->ran, QStringList{tmp.filePath("app/orvane-tessal-addons.exe")});
  // Without removing the marker, the failing run below could still look like a success.
  QFile::remove(tmp.filePath("app/addons-installed.txt"));
  launcher->fail = true;
  EXPECT_FALSE(osi->install_addons());
  Options::set("system_wide", true, Setter::CLI);
  // A system-wide installation counts as having the add-ons even with no marker present.
  EXPECT_TRUE(osi->addons_installed());
}

TEST_F(WindowsIntegrationTest, ShellLauncherClipboardAndOpenDocuments) {
  // With the second argument true, Explorer is started to show the file selected in its folder;
  // without it the file itself is opened.
  osi->open_local_file("C:\\a b\\f.txt", true);
  osi->open_local_file("C:\\a b\\f.txt");
  ASSERT_EQ(launcher->opened.size(), 2);
  EXPECT_EQ(launcher->opened[0], (QPair<QString, QString>{"explorer.exe", "/select,C:\\a b\\f.txt"}));
  EXPECT_EQ(launcher->opened[1], (QPair<QString, QString>{"C:\\a b\\f.txt", ""}));
  osi->cb_set("€ copied");
  EXPECT_EQ(osi->cb_get(), "€ copied");

  auto *automation = static_cast<MemoryAutomation *>(facilities.automation.get());
  automation->running.insert("Photoshop.Application", {"C:\\p.psd"});
  // One application that refuses must not hide the documents of another.
  automation->failing.insert("Illustrator.Application");
  const auto files = osi->get_opened_files();
  ASSERT_EQ(files.size(), 1);
  // The number paired with the document is derived from its path, so the same path gives the same
  // number.
  EXPECT_EQ(files[0].first, static_cast<qint64>(utils::compute_fake_pid_from_path(QString("C:\\p.psd"))));
  EXPECT_EQ(files[0].second, "C:\\p.psd");

  const std::unique_ptr<ExtensionListener> listener = osi->get_extension_listener();
  EXPECT_NE(dynamic_cast<WindowsExtensionListener *>(listener.get()), nullptr);
  // The listener needs a host to answer for, so without one no listener is made.
  osi->set_host(nullptr);
  EXPECT_EQ(osi->get_extension_listener(), nullptr);
}

} // namespace
} // namespace ovtessal
