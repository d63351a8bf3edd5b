// The console client against the development server, server side: the first remote scan records
// the server tree as remote creations that the processors then bring down, and each later server
// change (create, modify, rename, move, delete, lock, rights) reaches its pair with the next polls.
#include "tests/integration/console_engine/console_engine_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QMap>

namespace ovtessal::console_engine_test {
namespace {

// An unreadable file gives "(missing)", which keeps it distinct from an empty one and shows up
// plainly in a failed comparison.
QByteArray content_of(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

// Reads the owner's write bit rather than asking whether the current user may write, so the result
// is the same when the tests run as root. A path that does not exist has no permissions and gives
// false.
bool writable(const QString &path) {
  return QFileInfo(path).permissions() & QFile::WriteOwner;
}

// The server tree is built before the client starts, and its downloads are slowed so that the
// state between scan and download can be observed. Once that tree is synchronized, a table of
// server changes is played one at a time, each polled until both the pair and the disk show it.
TEST(ConsoleRemoteWatcher, FirstScanThenServerChangesReachThePairs) {
  Account account;
  auto &uid = account.uid;
  // The uid map is keyed by the title given at creation, so every title added in this test is
  // different.
  account.add(account.workspace_uid, "top.txt", "top");
  account.add(account.workspace_uid, "A");
  account.add(uid["A"], "a1.txt", "a1");
  account.add(uid["A"], "a2.txt", "a2");
  account.add(uid["A"], "B");
  account.add(uid["B"], "b1.txt", "b1");
  account.add(account.workspace_uid, "C");
  account.add(uid["C"], "c1.txt", "c1");
  account.add(uid["C"], "D");
  account.add(uid["D"], "d1.txt", "d1");
  // A second workspace, not synchronized at first.
  const QString other_uid = account.server
                                .control("documents/create", {{"as", "alice"},
                                                              {"parent", "/default-domain/workspaces"},
                                                              {"type", "Workspace"},
                                                              {"title", "Other"}})
                                .value("uid")
                                .toString();
  account.add(other_uid, "o.txt", "other");
  // The six first downloads wait a little, so that the pairs are seen as remote creations first.
  account.server.addFault({{"method", "GET"}, {"path", "/tessalfiles/"}, {"delayMs", 2000}, {"count", 6}});

  // The delay is registered before the client starts, so no download can slip past it. Its count
  // of 6 matches the files of this workspace: top, a1, a2, b1, c1 and d1. The file in the other
  // workspace is not downloaded yet.
  account.bind();
  account.client.startConsole();
  ASSERT_TRUE(wait_until([&] { return !account.workspaceLocal().isEmpty(); })) << account.dump();
  const QString ws = account.workspaceLocal();
  const QStringList files{ws + "/top.txt", ws + "/A/a1.txt", ws + "/A/a2.txt", ws + "/A/B/b1.txt"};
  // All four files must be in this state in the same poll. Without the delay, the first could
  // already be synchronized when the last is recorded, and the condition would never hold.
  EXPECT_TRUE(wait_until([&] {
    for (const QString &path : files) {
      const std::optional<Pair> p = account.db().pair(path);
      if (!p || p->pair_state != PairState::RemotelyCreated || p->local_state != LocalState::Unknown)
        return false;
    }
    return true;
  })) << "the server files were not recorded as remote creations\n"
      << account.dump();

  // Waiting here also guarantees that the pairs exist, which the dereferences below rely on.
  for (const QString &path : files + QStringList{ws, ws + "/A", ws + "/A/B"})
    ASSERT_TRUE(account.waitSynchronized(path)) << path.toStdString() << "\n" << account.dump();
  // The reference ends with the document uid, and its first part differs between a synchronization
  // root and the ordinary files checked below.
  EXPECT_EQ(account.db().pair(ws)->remote_ref,
            "defaultSyncRootFolderItemFactory#default#" + account.workspace_uid);
  for (const QString &path : files) {
    const Pair p = *account.db().pair(path);
    // The title leads to both expected values: a path ending in "/A/a1.txt" gives "a1.txt", the
    // key of its uid, and the part before the dot, "a1", is the content it was created with.
    const QString title = path.section('/', -1);
    EXPECT_EQ(p.remote_ref, "defaultFileSystemItemFactory#default#" + uid[title]);
    EXPECT_EQ(content_of(account.abs(path)), title.section('.', 0, 0).toUtf8());
    // Every synchronized file carries its server identity.
    EXPECT_EQ(xattr(account.abs(path), "otessal").value_or("(none)"), p.remote_ref.toUtf8())
        << title.toStdString();
  }

  // The change runs once, but the reached condition is polled, so it must only read. Both capture
  // by reference and look up uids when they run, which lets later entries use documents that
  // earlier ones create, such as new.txt.
  struct Road {
    const char *name;
    std::function<void()> change;
    std::function<bool()> reached;
  };
  // Both the pair and the item on disk must have disappeared.
  const auto gone = [&](const QString &path) {
    return !account.db().pair(path) && !QFileInfo::exists(account.abs(path));
  };
  // The title is the one the document was created with, not its present name: a2-renamed.txt is
  // looked up under "a2.txt". The equal uid shows that the pair still stands for the same
  // document. It accepts files only, so folders have their uid compared separately.
  const auto moved_to = [&](const QString &path, const QString &title) {
    const std::optional<Pair> p = account.db().pair(path);
    return p && p->pair_state == PairState::Synchronized && p->uid() == uid[title] &&
           QFileInfo(account.abs(path)).isFile();
  };
  // The order matters, since each entry starts from the state the previous ones left. For
  // instance, b1.txt leaves B before access to B is withdrawn, C becomes C2 before D moves out of
  // it, and top.txt is deleted before it is restored.
  const std::vector<Road> roads{
      {"create", [&] { account.add(uid["A"], "new.txt", "new"); },
       [&] {
         const std::optional<Pair> p = account.db().pair(ws + "/A/new.txt");
         return p && p->pair_state == PairState::Synchronized &&
                content_of(account.abs(ws + "/A/new.txt")) == "new";
       }},
      {"modify",
       [&] {
         account.server.control("documents/modify",
                                {{"as", "bob"}, {"doc", uid["a1.txt"]}, {"content", "a1, second version"}});
       },
       [&] {
         const std::optional<Pair> p = account.db().pair(ws + "/A/a1.txt");
         return p && p->pair_state == PairState::Synchronized &&
                p->remote_digest == md5_hex("a1, second version") &&
                content_of(account.abs(ws + "/A/a1.txt")) == "a1, second version";
       }},
      {"rename",
       [&] {
         account.server.control("documents/rename",
                                {{"as", "bob"}, {"doc", uid["a2.txt"]}, {"name", "a2-renamed.txt"}});
       },
       [&] { return moved_to(ws + "/A/a2-renamed.txt", "a2.txt") && gone(ws + "/A/a2.txt"); }},
      {"move",
       [&] {
         account.server.control("documents/move",
                                {{"as", "bob"}, {"doc", uid["b1.txt"]}, {"target", uid["A"]}});
       },
       [&] { return moved_to(ws + "/A/b1.txt", "b1.txt") && gone(ws + "/A/B/b1.txt"); }},
      {"delete",
       [&] {
         account.server.control("documents/delete", {{"as", "bob"}, {"doc", uid["top.txt"]}});
       },
       [&] { return gone(ws + "/top.txt"); }},
      {"lock by another user",
       [&] {
         account.server.control("documents/lock", {{"as", "bob"}, {"doc", uid["a1.txt"]}});
       },
       [&] {
         // The lock must show twice: in the pair's right to update and in the write bit on disk.
         const std::optional<Pair> p = account.db().pair(ws + "/A/a1.txt");
         return p && !p->can_update && !writable(account.abs(ws + "/A/a1.txt"));
       }},
      {"unlock",
       [&] {
         account.server.control("documents/unlock", {{"as", "bob"}, {"doc", uid["a1.txt"]}});
       },
       [&] {
         const std::optional<Pair> p = account.db().pair(ws + "/A/a1.txt");
         return p && p->can_update && writable(account.abs(ws + "/A/a1.txt"));
       }},
      {"rights: read only",
       [&] {
         account.server.control(
             "rights", {{"doc", uid["new.txt"]}, {"user", "alice"}, {"permissions", QJsonArray{"Read"}}});
       },
       [&] {
         // Unlike the lock, read-only rights must take away deletion as well as update.
         const std::optional<Pair> p = account.db().pair(ws + "/A/new.txt");
         return p && !p->can_update && !p->can_delete && !writable(account.abs(ws + "/A/new.txt"));
       }},
      {"rename of a folder with content",
       [&] {
         account.server.control("documents/rename", {{"as", "bob"}, {"doc", uid["C"]}, {"name", "C2"}});
       },
       [&] {
         // value_or turns a pair that is not there yet into a default one, so polling goes on
         // instead of dereferencing an empty optional.
         return moved_to(ws + "/C2/c1.txt", "c1.txt") && moved_to(ws + "/C2/D/d1.txt", "d1.txt") &&
                account.db().pair(ws + "/C2").value_or(Pair()).uid() == uid["C"] && gone(ws + "/C");
       }},
      {"move of a folder with content",
       [&] {
         account.server.control("documents/move", {{"as", "bob"}, {"doc", uid["D"]}, {"target", uid["A"]}});
       },
       [&] {
         // The folder was last seen under C2, so that is the place it must have left.
         return moved_to(ws + "/A/D/d1.txt", "d1.txt") &&
                account.db().pair(ws + "/A/D").value_or(Pair()).uid() == uid["D"] && gone(ws + "/C2/D");
       }},
      {"rights: read only folder",
       [&] {
         account.server.control("rights",
                                {{"doc", uid["C"]}, {"user", "alice"}, {"permissions", QJsonArray{"Read"}}});
       },
       [&] {
         // The rights are set on the folder alone, and c1.txt inside must become read-only with
         // it.
         const std::optional<Pair> p = account.db().pair(ws + "/C2");
         const std::optional<Pair> c1 = account.db().pair(ws + "/C2/c1.txt");
         return p && !p->can_create_child && !writable(account.abs(ws + "/C2")) && c1 && !c1->can_update &&
                !writable(account.abs(ws + "/C2/c1.txt"));
       }},
      {"rights: no access",
       [&] {
         // An empty permission list leaves alice no access to B, which must then vanish locally
         // although it was not deleted.
         account.server.control("rights",
                                {{"doc", uid["B"]}, {"user", "alice"}, {"permissions", QJsonArray{}}});
       },
       [&] { return gone(ws + "/A/B"); }},
      {"restore from the trash",
       [&] {
         account.server.control("documents/untrash", {{"as", "bob"}, {"doc", uid["top.txt"]}});
       },
       [&] {
         // The uid has to be the one from before the deletion, and the content must be back on
         // disk.
         return moved_to(ws + "/top.txt", "top.txt") && content_of(account.abs(ws + "/top.txt")) == "top";
       }},
      {"creation of a folder tree",
       [&] {
         // Parents come first because each child needs the uid of its folder. The client may poll
         // between these calls, so the check waits for the files at both levels.
         account.add(account.workspace_uid, "E");
         account.add(uid["E"], "e1.txt", "e1");
         account.add(uid["E"], "F");
         account.add(uid["F"], "f1.txt", "f1");
       },
       [&] {
         return moved_to(ws + "/E/e1.txt", "e1.txt") && moved_to(ws + "/E/F/f1.txt", "f1.txt") &&
                content_of(account.abs(ws + "/E/F/f1.txt")) == "f1";
       }},
      {"deletion of a folder with content",
       [&] {
         // Only E is deleted on the server; everything below it has to go too.
         account.server.control("documents/delete", {{"as", "bob"}, {"doc", uid["E"]}});
       },
       [&] { return gone(ws + "/E/F/f1.txt") && gone(ws + "/E/e1.txt") && gone(ws + "/E"); }},
      {"a new synchronization root",
       [&] {
         account.server.control("sync-roots", {{"as", "alice"}, {"doc", other_uid}});
       },
       [&] {
         // The local path of the new root is not computed here, so its file is found by uid and
         // the path is taken from the pair.
         for (const Pair &p : account.db().pairs())
           if (p.uid() == uid["o.txt"] && p.pair_state == PairState::Synchronized)
             return content_of(account.abs(p.local_path)) == "other";
         return false;
       }},
      {"a synchronization root unregistered",
       [&] {
         account.server.control("sync-roots", {{"as", "alice"}, {"doc", other_uid}, {"enable", false}});
       },
       [&] {
         // Neither the root nor its file may keep a pair, and the folder must leave the disk too:
         // the one directory that remains is the first workspace. The "." and ".." entries are
         // excluded, as they would make the count 3.
         for (const Pair &p : account.db().pairs())
           if (p.uid() == other_uid || p.uid() == uid["o.txt"])
             return false;
         return QDir(account.root()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size() == 1;
       }},
  };
  for (const Road &road : roads) {
    road.change();
    // A failure is reported with the entry's name and the loop goes on, though later entries that
    // build on the failed one may then fail as well.
    EXPECT_TRUE(wait_until(road.reached)) << road.name << "\n" << account.dump();
  }
  EXPECT_TRUE(account.client.stopConsole()) << account.client.consoleOutput().toStdString();
}

} // namespace
} // namespace ovtessal::console_engine_test
