// Items that are neither files nor folders are never synchronized: a symbolic link is not
// followed wherever it points (a file or a folder outside, an ancestor of the root, itself,
// nowhere), and a named pipe or a socket is skipped without anything waiting on it. Whether they
// come while the engine runs (events) or while it is stopped (the full scan), the rest of the
// folder goes on synchronizing and nothing outside the root is read, tagged or changed.
#include "tests/integration/sync_roads/sync_roads.h"

#include "ovtessal/engine/engine.h"

#include <QDir>
#include <QFile>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace ovtessal::sync_roads_test {
namespace {

// The names of the user attributes an item carries itself (a link's own, not its target's).
QStringList attributes_of(const QString &path) {
  char names[4096];
  const ssize_t size = ::llistxattr(QFile::encodeName(path).constData(), names, sizeof names);
  QStringList result;
  for (ssize_t at = 0; at < size; at += ssize_t(std::strlen(names + at)) + 1)
    result << QString::fromUtf8(names + at);
  result.sort();
  return result;
}

bool make_link(const QString &target, const QString &at) {
  return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()) == 0;
}

bool make_socket(const QString &at) {
  const QByteArray path = QFile::encodeName(at);
  sockaddr_un address{};
  if (size_t(path.size()) >= sizeof address.sun_path)
    return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  if (fd >= 0)
    ::close(fd); // the socket file stays
  return bound;
}

using UnsupportedItems = SyncRoads;

TEST_F(UnsupportedItems, LinksPipesAndSocketsAreNeverSynchronizedNorFollowed) {
  QTemporaryDir outside_dir;
  const QString outside = outside_dir.path();
  ASSERT_TRUE(QDir().mkpath(outside + "/dir"));
  for (const QString &rel : {QString("secret.txt"), QString("dir/inner.txt")}) {
    QFile file(outside + "/" + rel);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("outside " + rel.toUtf8());
  }
  const QStringList outside_items = {outside, outside + "/secret.txt", outside + "/dir",
                                     outside + "/dir/inner.txt", sync->root()};
  QMap<QString, QStringList> attributes_before;
  for (const QString &path : outside_items)
    attributes_before[path] = attributes_of(path);

  const struct {
    const char *name;
    std::function<bool(const QString &at)> make;
  } items[] = {
      {"to_file", [&](const QString &at) { return make_link(outside + "/secret.txt", at); }},
      {"to_folder", [&](const QString &at) { return make_link(outside + "/dir", at); }},
      {"to_ancestor", [&](const QString &at) { return make_link(sync->root(), at); }},
      {"to_itself", [&](const QString &at) { return make_link(at, at); }},
      {"dangling", [&](const QString &at) { return make_link(outside + "/missing", at); }},
      {"pipe", [&](const QString &at) { return ::mkfifo(QFile::encodeName(at).constData(), 0600) == 0; }},
      {"socket", [&](const QString &at) { return make_socket(at); }},
  };

  for (const bool running : {true, false}) {
    const QString phase = running ? "running" : "stopped";
    SCOPED_TRACE(phase.toStdString());
    sync->make_folder(phase);
    ASSERT_TRUE(sync->run_until_idle());
    if (!running)
      sync->engine().stop();
    for (const auto &item : items)
      ASSERT_TRUE(item.make(sync->local(phase + "/" + item.name))) << item.name;
    sync->write(phase + "/after.txt", "after");
    if (!running)
      sync->engine().start();
    ASSERT_TRUE(sync->run_until_idle());

    // The folder goes on synchronizing around them.
    EXPECT_TRUE(sync->remote(phase + "/after.txt")) << "the file beside them is not uploaded";
    for (const auto &item : items) {
      const QString rel = phase + "/" + item.name;
      EXPECT_FALSE(sync->remote(rel)) << item.name << " reached the server";
      for (const auto &pair : sync->pairs())
        EXPECT_FALSE(pair.local_path.startsWith("/" + rel) || pair.local_path.startsWith(rel))
            << item.name << ": " << pair.describe();
    }
  }
  // Nothing outside the root was tagged, and nothing of it reached the server.
  for (const QString &path : outside_items)
    EXPECT_EQ(attributes_of(path), attributes_before[path]) << path.toStdString();
  for (const auto &[rel, digest] : sync->server_tree().toStdMap())
    EXPECT_FALSE(rel.contains("secret") || rel.contains("inner")) << rel.toStdString();
  QFile secret(outside + "/secret.txt");
  ASSERT_TRUE(secret.open(QIODevice::ReadOnly));
  EXPECT_EQ(secret.readAll(), "outside secret.txt");
}

// Names that cannot be synchronized are kept unsynchronized with their error shown, never
// tried again and again: a local name whose bytes are no valid UTF-8 (found by the scan or
// while running), and a server name longer than any local name may be.
TEST_F(UnsupportedItems, NamesThatCannotBeSynchronizedAreShownAndLeftAlone) {
  const auto make_raw = [this](const QByteArray &name) {
    const QByteArray path = QFile::encodeName(sync->local()) + "/" + name;
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << path.constData();
    ASSERT_EQ(::write(fd, "raw", 3), 3);
    ::close(fd);
  };
  sync->engine().stop();
  make_raw("stopped \xff\xfe.txt");
  sync->write("beside.txt", "beside");
  const QString long_name = QString(5000, QChar('n')) + ".txt";
  sync->remote_file("", long_name, "long");
  sync->remote_file("", "short.txt", "short");
  sync->engine().start();
  ASSERT_TRUE(sync->run_until_idle());
  make_raw("running \xff.txt");
  ASSERT_TRUE(sync->run_until_idle());
  ASSERT_TRUE(sync->run_until_idle()); // a second cycle changes nothing

  EXPECT_TRUE(sync->remote("beside.txt"));
  EXPECT_EQ(sync->read("short.txt"), "short");
  int shown = 0;
  for (const auto &pair : sync->pairs()) {
    const bool undecodable = pair.local_name.contains(QChar(QChar::ReplacementCharacter));
    if (!undecodable && pair.remote_name != long_name)
      continue;
    ++shown;
    EXPECT_EQ(pair.pair_state, PairState::Unsynchronized) << pair.describe();
    EXPECT_EQ(pair.last_error, "INVALID_NAME") << pair.describe();
    EXPECT_TRUE(undecodable ? pair.remote_ref.isEmpty()
                            : pair.local_path.isEmpty() || !QFile::exists(sync->local(pair.local_path)))
        << pair.describe();
  }
  EXPECT_EQ(shown, 3) << "an item is missing among the unsynchronized ones";
  for (const auto &[rel, digest] : sync->server_tree().toStdMap())
    EXPECT_FALSE(rel.contains(QChar(QChar::ReplacementCharacter))) << rel.toStdString();
}

} // namespace
} // namespace ovtessal::sync_roads_test
