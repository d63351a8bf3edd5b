// The macOS and Windows local clients on this system's real files, with their attributes,
// streams and shell calls kept by in-memory substitutes.
#include "ovtessal/client/local/local_client.h"
#include "ovtessal/core/options.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

using namespace ovtessal;

namespace {

void write_file(const QString &path, const QByteArray &data = "content") {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
  file.write(data);
}

class MemoryDarwinSystem : public DarwinSystem {
public:
  std::map<std::pair<QString, QString>, QByteArray> xattrs;
  std::vector<std::pair<QString, QStringList>> commands;
  std::vector<std::pair<QString, QString>> recycled;
  std::map<QString, bool> hidden;
  int command_result = 0;
  int recycle_result = 0;
  bool supported = true;

  std::optional<QByteArray> get_xattr(const QString &path, const QString &name) const override {
    auto it = xattrs.find({path, name});
    if (it == xattrs.end())
      return std::nullopt;
    return it->second;
  }
  XattrResult set_xattr(const QString &path, const QString &name, const QByteArray &value, int &) override {
    if (!supported)
      return XattrResult::NotSupported;
    xattrs[{path, name}] = value;
    return XattrResult::Done;
  }
  XattrResult remove_xattr(const QString &path, const QString &name, int &) override {
    if (!supported)
      return XattrResult::NotSupported;
    return xattrs.erase({path, name}) ? XattrResult::Done : XattrResult::NoAttribute;
  }
  int run(const QString &program, const QStringList &arguments) override {
    commands.emplace_back(program, arguments);
    return command_result;
  }
  int recycle(const QString &folder, const QString &name) override {
    recycled.emplace_back(folder, name);
    if (recycle_result == 0)
      QFile::remove(folder + "/" + name);
    return recycle_result;
  }
  void set_hidden(const QString &path, bool flag) override { hidden[path] = flag; }
};

class MemoryWindowsSystem : public WindowsSystem {
public:
  std::map<std::pair<QString, QString>, QByteArray> streams;
  std::map<QString, quint32> attributes;
  std::map<QString, QDateTime> created;
  std::vector<QString> unreadable;
  int writes_refused = 0;
  int trash_error = 0;

  std::optional<QByteArray> read_stream(const QString &path, const QString &name) const override {
    auto it = streams.find({path, name});
    if (it == streams.end())
      return std::nullopt;
    return it->second;
  }
  void write_stream(const QString &path, const QString &name, const QByteArray &value) override {
    if (attributes[path] & READONLY) {
      ++writes_refused;
      throw OSError("Access is denied", ACCESS_DENIED);
    }
    streams[{path, name}] = value;
  }
  void remove_stream(const QString &path, const QString &name) override {
    if (attributes[path] & READONLY)
      throw OSError("Access is denied", ACCESS_DENIED);
    if (!streams.erase({path, name}))
      throw OSError("The system cannot find the file specified", FILE_NOT_FOUND);
  }
  std::optional<quint32> get_attributes(const QString &path) const override {
    if (std::find(unreadable.begin(), unreadable.end(), path) != unreadable.end())
      return std::nullopt;
    auto it = attributes.find(path);
    return it == attributes.end() ? NORMAL : it->second;
  }
  void set_attributes(const QString &path, quint32 value) override { attributes[path] = value; }
  void set_creation_time(const QString &path, const QDateTime &date) override { created[path] = date; }
  void trash(const QString &path) override {
    if (trash_error)
      throw OSError("The process cannot access the file because it is being used by another process",
                    trash_error);
    QFile::remove(path);
  }
};

class PlatformClientTest : public ::testing::Test {
protected:
  QTemporaryDir tmp;
  QString base;

  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    base = QFileInfo(tmp.path()).canonicalFilePath() + "/root";
    ASSERT_TRUE(QDir().mkpath(base));
    Options::set("ovtessal_home", OptionValue::path(tmp.path() + "/home"), Setter::MANUAL);
  }
  void TearDown() override { Options::reset(); }
  QString at(const QString &rel) const { return base + "/" + rel; }
};

TEST_F(PlatformClientTest, DarwinAttributesNamesAndDates) {
  auto system = std::make_shared<MemoryDarwinSystem>();
  LocalClientDarwin client(base, system);
  write_file(at("doc.txt"));

  client.set_remote_id("doc.txt", "id-1");
  EXPECT_EQ((system->xattrs[{at("doc.txt"), "otessal"}]), QByteArray("id-1")); // no "user." prefix
  EXPECT_EQ(client.get_remote_id("doc.txt"), "id-1");
  client.remove_remote_id("doc.txt");
  client.remove_remote_id("doc.txt"); // no such attribute: ignored
  EXPECT_EQ(client.get_remote_id("doc.txt"), "");
  system->supported = false;
  client.remove_remote_id("doc.txt"); // no attribute support: ignored on removal
  EXPECT_THROW(client.set_remote_id("doc.txt", "x"), MissingXattrSupport);
  system->supported = true;

  // The item keeps the name form it has on disk; the info speaks NFC.
  const QString decomposed = QString::fromUtf8("e\xcc\x81.txt");
  const QString composed = decomposed.normalized(QString::NormalizationForm_C);
  write_file(at(decomposed));
  EXPECT_EQ(client.get_info(decomposed).name, composed);
  EXPECT_TRUE(QFileInfo::exists(at(decomposed)));
  EXPECT_FALSE(QFileInfo::exists(at(composed)));

  client.change_file_date(at("doc.txt"), "", "2019-05-06 07:08:09");
  ASSERT_EQ(system->commands.size(), 1u);
  EXPECT_EQ(system->commands[0].first, "touch");
  EXPECT_EQ(system->commands[0].second, (QStringList{"-mt", "201905060708.09", at("doc.txt")}));
  system->command_result = 1;
  EXPECT_NO_THROW(client.change_created_time(at("doc.txt"), QDateTime::currentDateTime()));
}

TEST_F(PlatformClientTest, DarwinTrashAndFolderIcon) {
  auto system = std::make_shared<MemoryDarwinSystem>();
  LocalClientDarwin client(base, system);
  write_file(at("bye.txt"));
  client.delete_item("bye.txt");
  ASSERT_EQ(system->recycled.size(), 1u);
  EXPECT_EQ(system->recycled[0], (std::pair<QString, QString>{base, "bye.txt"}));

  // No trash for it: deleted permanently.
  write_file(at("no-trash.txt"));
  system->recycle_result = EIO;
  client.delete_item("no-trash.txt");
  EXPECT_FALSE(QFileInfo::exists(at("no-trash.txt")));
  // Another failure is a trash failure and the file stays.
  write_file(at("busy.txt"));
  system->recycle_result = EBUSY;
  EXPECT_THROW(client.delete_item("busy.txt"), TrashError);
  EXPECT_TRUE(QFileInfo::exists(at("busy.txt")));

  const QString icon = tmp.path() + "/folder_mac.dat";
  write_file(icon, "ICONDATA");
  EXPECT_FALSE(client.has_folder_icon(""));
  client.set_folder_icon("", icon);
  EXPECT_TRUE(client.has_folder_icon(""));
  QByteArray finder(32, '\0');
  finder[8] = 4;
  const QString icon_file = base + "/Icon\r";
  EXPECT_EQ((system->xattrs[{base, "com.apple.FinderInfo"}]), finder);
  EXPECT_EQ((system->xattrs[{icon_file, "com.apple.FinderInfo"}]), finder);
  EXPECT_EQ((system->xattrs[{icon_file, "com.apple.ResourceFork"}]), QByteArray("ICONDATA"));
  EXPECT_TRUE(system->hidden[icon_file]);
  EXPECT_EQ(QFileInfo(icon_file).size(), 0);
}

TEST_F(PlatformClientTest, WindowsStreamsOnReadOnlyItems) {
  auto system = std::make_shared<MemoryWindowsSystem>();
  LocalClientWindows client(base, system);
  write_file(at("ro.txt"));
  system->attributes[at("ro.txt")] = WindowsSystem::READONLY | WindowsSystem::NORMAL;

  client.set_remote_id("ro.txt", "id-ro");
  EXPECT_EQ(system->writes_refused, 1); // refused once, then written with the attribute cleared
  EXPECT_EQ((system->streams[{at("ro.txt"), "otessal"}]), QByteArray("id-ro"));
  EXPECT_EQ(system->attributes[at("ro.txt")], WindowsSystem::READONLY | WindowsSystem::NORMAL);
  EXPECT_EQ(client.get_remote_id("ro.txt"), "id-ro");

  client.remove_remote_id("ro.txt");
  EXPECT_EQ(client.get_remote_id("ro.txt"), "");
  EXPECT_EQ(system->attributes[at("ro.txt")], WindowsSystem::READONLY | WindowsSystem::NORMAL);
  client.remove_remote_id("ro.txt"); // not found: ignored

  client.change_file_date(at("ro.txt"), "", "2018-01-02 03:04:05");
  EXPECT_EQ(system->created[at("ro.txt")],
            QDateTime::fromString("2018-01-02 03:04:05", "yyyy-MM-dd HH:mm:ss"));
}

TEST_F(PlatformClientTest, WindowsHiddenAndSystemItemsAreIgnored) {
  auto system = std::make_shared<MemoryWindowsSystem>();
  LocalClientWindows client(base, system);
  ASSERT_TRUE(QDir().mkpath(at("sys/inner")));
  ASSERT_TRUE(QDir().mkpath(at("odd/inner")));
  write_file(at("hidden.txt"));
  write_file(at("shown.txt"));
  system->attributes[at("hidden.txt")] = WindowsSystem::HIDDEN;
  system->attributes[at("sys")] = WindowsSystem::SYSTEM;
  system->unreadable.push_back(at("odd/inner/f.txt"));
  system->attributes[at("odd")] = WindowsSystem::HIDDEN;

  EXPECT_TRUE(client.is_ignored("", "hidden.txt"));
  EXPECT_FALSE(client.is_ignored("", "shown.txt"));
  EXPECT_TRUE(client.is_ignored("sys/inner", "f.txt")); // below a system folder
  // Unreadable attributes: not ignored, and the folders above are not looked at.
  EXPECT_FALSE(client.is_ignored("odd/inner", "f.txt"));
  std::vector<QString> names;
  for (const auto &child : client.get_children_info(""))
    names.push_back(child.name);
  EXPECT_EQ(names, (std::vector<QString>{"shown.txt"}));
}

TEST_F(PlatformClientTest, WindowsRenameAttributesIconAndTrash) {
  auto system = std::make_shared<MemoryWindowsSystem>();
  LocalClientWindows client(base, system);
  write_file(at("a.txt"));
  system->attributes[at("b.txt")] = WindowsSystem::HIDDEN; // stale value for the target name
  client.rename("a.txt", "b.txt");
  EXPECT_EQ(system->attributes[at("b.txt")], WindowsSystem::NORMAL);

  const QString icon = "C:\\Program Files\\Orvane Tessal\\folder_windows.ico";
  write_file(at("desktop.ini"), "old");
  EXPECT_TRUE(client.has_folder_icon(""));
  client.set_folder_icon("", icon);
  QFile ini(at("desktop.ini"));
  ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
  EXPECT_EQ(ini.readAll(), QByteArray("\r\n[.ShellClassInfo]\r\nIconResource=") + icon.toUtf8() +
                               "\r\n[ViewState]\r\nMode=\r\nVid=\r\nFolderType=Generic\r\n");
  EXPECT_EQ(system->attributes[at("desktop.ini")], WindowsSystem::SYSTEM | WindowsSystem::HIDDEN);
  EXPECT_TRUE(system->attributes[base] & WindowsSystem::READONLY);

  write_file(at("open.docx"));
  system->trash_error = 32; // held open by another application
  try {
    client.delete_item("open.docx");
    FAIL() << "no error";
  } catch (const TrashError &error) {
    EXPECT_EQ(error.error_code(), 32);
  }
  EXPECT_TRUE(QFileInfo::exists(at("open.docx")));
  system->trash_error = 0;
  client.delete_item("open.docx");
  EXPECT_FALSE(QFileInfo::exists(at("open.docx")));
}

} // namespace
