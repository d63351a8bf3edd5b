// The console client against the development server, local side: what a user does in the local
// folder (create, modify, save through a temporary file, rename, move a folder with its content,
// copy) reaches the pairs through the event watcher and the server through the processors, with
// the server documents keeping their identity wherever the change is one of place or content.
#include "tests/integration/console_engine/console_engine_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>

namespace ovtessal::console_engine_test {
namespace {

TEST(ConsoleLocalWatcher, LocalChangesReachThePairsAndTheServer) {
  Account account;
  auto &uid = account.uid;
  account.add(account.workspace_uid, "edit.txt", "v1");
  account.add(account.workspace_uid, "saved.txt", "v1");
  account.add(account.workspace_uid, "kept-aside.txt", "v1");
  account.add(account.workspace_uid, "Case.txt", "case");
  account.add(account.workspace_uid, "rename-me.txt", "name");
  account.add(account.workspace_uid, "source.txt", "copied content");
  account.add(account.workspace_uid, "F");
  account.add(uid["F"], "f1.txt", "f1");
  account.add(uid["F"], "f2.txt", "f2");
  account.add(account.workspace_uid, "G");

  account.bind();
  account.client.startConsole();
  ASSERT_TRUE(wait_until([&] { return !account.workspaceLocal().isEmpty(); })) << account.dump();
  const QString ws = account.workspaceLocal();
  for (const char *path : {"/edit.txt", "/saved.txt", "/kept-aside.txt", "/Case.txt", "/rename-me.txt",
                           "/source.txt", "/F/f1.txt", "/F/f2.txt", "/G"})
    ASSERT_TRUE(account.waitSynchronized(ws + path)) << path << "\n" << account.dump();

  // A pair that the processors synchronized with the given server document and content.
  const auto synced_as = [&](const QString &path, const QString &doc_uid, const QByteArray &content) {
    const std::optional<Pair> p = account.db().pair(path);
    return p && p->pair_state == PairState::Synchronized && p->uid() == doc_uid &&
           account.docDigest(doc_uid) == md5_hex(content);
  };
  const auto no_pair_below = [&](const QString &folder) {
    for (const Pair &p : account.db().pairs())
      if (p.local_path == folder || p.local_path.startsWith(folder + "/"))
        return false;
    return true;
  };

  struct Road {
    const char *name;
    std::function<void()> change;
    std::function<bool()> reached;
  };
  const std::vector<Road> roads{
      {"create", [&] { write_file(account.abs(ws + "/created.txt"), "created locally"); },
       [&] {
         const std::optional<Pair> p = account.db().pair(ws + "/created.txt");
         return p && p->pair_state == PairState::Synchronized && !p->remote_ref.isEmpty() &&
                account.docDigest(p->uid()) == md5_hex("created locally") &&
                account.doc(p->uid()).value("parentRef").toString() == account.workspace_uid &&
                xattr(account.abs(ws + "/created.txt")) == p->remote_ref.toUtf8();
       }},
      {"modify", [&] { write_file(account.abs(ws + "/edit.txt"), "v2, edited locally"); },
       [&] { return synced_as(ws + "/edit.txt", uid["edit.txt"], "v2, edited locally"); }},
      {"save through a temporary file",
       [&] {
         // As editors do: the new content goes to a hidden file, which then replaces the document.
         const QString tmp = account.abs(ws + "/.goutputstream-X2ZQ1");
         write_file(tmp, "v2, saved by an editor");
         ASSERT_EQ(::rename(QFile::encodeName(tmp).constData(),
                            QFile::encodeName(account.abs(ws + "/saved.txt")).constData()),
                   0);
       },
       [&] {
         return synced_as(ws + "/saved.txt", uid["saved.txt"], "v2, saved by an editor") &&
                !account.db().pair(ws + "/.goutputstream-X2ZQ1");
       }},
      {"save keeping the old content aside",
       [&] {
         // As other editors do: the document becomes a backup, the new content a new file, and the
         // backup goes away.
         const QString path = account.abs(ws + "/kept-aside.txt");
         ASSERT_TRUE(QFile::rename(path, path + "~"));
         write_file(path, "v2, saved after a backup");
         ASSERT_TRUE(QFile::remove(path + "~"));
       },
       [&] {
         return synced_as(ws + "/kept-aside.txt", uid["kept-aside.txt"], "v2, saved after a backup") &&
                !account.db().pair(ws + "/kept-aside.txt~");
       }},
      {"rename by letter case",
       [&] { ASSERT_TRUE(QFile::rename(account.abs(ws + "/Case.txt"), account.abs(ws + "/case.txt"))); },
       [&] {
         return synced_as(ws + "/case.txt", uid["Case.txt"], "case") &&
                account.doc(uid["Case.txt"]).value("title").toString() == "case.txt" &&
                !account.db().pair(ws + "/Case.txt");
       }},
      {"rename",
       [&] {
         ASSERT_TRUE(QFile::rename(account.abs(ws + "/rename-me.txt"), account.abs(ws + "/renamed.txt")));
       },
       [&] {
         return synced_as(ws + "/renamed.txt", uid["rename-me.txt"], "name") &&
                account.doc(uid["rename-me.txt"]).value("title").toString() == "renamed.txt" &&
                !account.db().pair(ws + "/rename-me.txt");
       }},
      {"move of a file",
       [&] {
         ASSERT_TRUE(QFile::rename(account.abs(ws + "/renamed.txt"), account.abs(ws + "/G/renamed.txt")));
       },
       [&] {
         return synced_as(ws + "/G/renamed.txt", uid["rename-me.txt"], "name") &&
                account.doc(uid["rename-me.txt"]).value("parentRef").toString() == uid["G"] &&
                !account.db().pair(ws + "/renamed.txt");
       }},
      {"move of a folder with content",
       [&] { ASSERT_TRUE(QDir().rename(account.abs(ws + "/F"), account.abs(ws + "/G/F"))); },
       [&] {
         return synced_as(ws + "/G/F/f1.txt", uid["f1.txt"], "f1") &&
                synced_as(ws + "/G/F/f2.txt", uid["f2.txt"], "f2") &&
                account.db().pair(ws + "/G/F").value_or(Pair()).pair_state == PairState::Synchronized &&
                account.doc(uid["F"]).value("parentRef").toString() == uid["G"] &&
                account.doc(uid["f1.txt"]).value("parentRef").toString() == uid["F"] &&
                no_pair_below(ws + "/F");
       }},
      {"copy keeping the attributes",
       [&] {
         // A copy that keeps the extended attributes carries the source's identity.
         const QString source = account.abs(ws + "/source.txt");
         ASSERT_TRUE(xattr(source, "otessal"));
         ASSERT_EQ(QProcess::execute("cp", {"--preserve=xattr", source, account.abs(ws + "/copy.txt")}), 0);
       },
       [&] {
         const std::optional<Pair> copy = account.db().pair(ws + "/copy.txt");
         return copy && copy->pair_state == PairState::Synchronized && !copy->remote_ref.isEmpty() &&
                copy->uid() != uid["source.txt"] &&
                account.docDigest(copy->uid()) == md5_hex("copied content") &&
                xattr(account.abs(ws + "/copy.txt")) == copy->remote_ref.toUtf8() &&
                synced_as(ws + "/source.txt", uid["source.txt"], "copied content") &&
                account.docLive(uid["source.txt"]);
       }},
  };
  for (const Road &road : roads) {
    road.change();
    EXPECT_TRUE(wait_until(road.reached)) << road.name << "\n" << account.dump();
  }
  // The temporary names of the editor and of the copy never reached the server.
  EXPECT_EQ(account.childTitles(account.workspace_uid).join(", ").toStdString(),
            "G, case.txt, copy.txt, created.txt, edit.txt, kept-aside.txt, saved.txt, source.txt");
  EXPECT_TRUE(account.client.stopConsole()) << account.client.consoleOutput().toStdString();
}

} // namespace
} // namespace ovtessal::console_engine_test
