// Changes made in the local folder reach the server: creations of files and nested folders,
// edits, renames and moves (the same server document, never deleted and created again) and
// deletions, which leave the server documents alone by default and delete them when the setting
// says so.
#include "tests/integration/sync_roads/sync_roads.h"

#include "ovtessal/core/constants.h"
#include "ovtessal/manager.h"
#include "ovtessal/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>
#include <functional>

#include <vector>

namespace ovtessal::sync_roads_test {
namespace {

// Local names and the server titles they get.
struct NameCase {
  const char *label;
  QString local_name, server_name;
};

std::vector<NameCase> name_cases() {
  const QString nfc = QString::fromUtf8("na\xc3\xafve r\xc3\xa9sum\xc3\xa9.txt");
  const QString nfd = QString::fromUtf8("u\xcc\x88"
                                        "ber cafe\xcc\x81.txt"); // combining marks
  const QString long_name = QString(196, QChar('l')) + ".txt";   // 200 characters
  return {
      {"plain", "plain.txt", "plain.txt"},
      {"spaces", " leading and  double spaces.txt", " leading and  double spaces.txt"},
      {"apostrophes", "it's Anna's file.txt", "it's Anna's file.txt"},
      {"nfc", nfc, nfc},
      {"nfd", nfd, nfd.normalized(QString::NormalizationForm_C)},
      {"two hundred characters", long_name, long_name},
  };
}

using LocalRoads = SyncRoads;

TEST_F(LocalRoads, CreationsOfFilesAndNestedFoldersAreUploaded) {
  const auto cases = name_cases();
  for (const auto &c : cases)
    sync->write(c.local_name, "local " + QByteArray(c.label));
  // Folders three levels deep created at once, with files at two levels.
  sync->make_folder("Deep/Er/Est");
  sync->write("Deep/top.txt", "top");
  sync->write("Deep/Er/Est/leaf.txt", "leaf");
  ASSERT_TRUE(sync->run_until_idle());

  EXPECT_EQ(sync->differences(), "");
  for (const auto &c : cases) {
    const auto doc = sync->remote(c.server_name);
    ASSERT_TRUE(doc) << c.label;
    EXPECT_EQ(digestOf(*doc), md5("local " + QByteArray(c.label))) << c.label;
  }
  EXPECT_EQ(digestOf(sync->remote("Deep/top.txt").value_or(QJsonObject())), md5("top"));
  EXPECT_EQ(digestOf(sync->remote("Deep/Er/Est/leaf.txt").value_or(QJsonObject())), md5("leaf"));
  for (const QString &folder : QStringList{"Deep", "Deep/Er", "Deep/Er/Est"}) {
    const auto doc = sync->remote(folder);
    ASSERT_TRUE(doc) << folder.toStdString();
    EXPECT_EQ(doc->value("type").toString(), "Folder") << folder.toStdString();
  }
  // Each folder was created once: no second copy beside it.
  int folder_creations = 0;
  for (const auto &entry : sync->server().requestLog())
    if (entry.toObject().value("path").toString().contains("OrvaneTessal.CreateFolder"))
      ++folder_creations;
  EXPECT_EQ(folder_creations, 3);
  EXPECT_FALSE(sync->remote("Deep.1"));

  // The names stayed as they are locally (the decomposed one in its composed form), one file each.
  for (const auto &c : cases) {
    EXPECT_EQ(sync->pair(c.server_name).value_or(test_support::PairRow()).pair_state, PairState::Synchronized)
        << c.label;
    EXPECT_TRUE(QFileInfo(sync->local(c.server_name)).isFile()) << c.label;
  }
  EXPECT_EQ(QDir(sync->local()).entryList(QDir::Files).size(), static_cast<int>(cases.size()));
}

TEST_F(LocalRoads, EditsRenamesAndMovesKeepTheServerDocument) {
  sync->write("edit.txt", "first");
  sync->write("rename.txt", "rename");
  sync->write("move.txt", "move");
  sync->write("folder/inside.txt", "inside");
  sync->make_folder("target");
  ASSERT_TRUE(sync->run_until_idle());
  ASSERT_EQ(sync->differences(), "");
  QMap<QString, QString> uids;
  for (const QString &rel : QStringList{"edit.txt", "rename.txt", "move.txt", "folder", "folder/inside.txt"})
    uids[rel] = uidOf(rel);

  sync->write("edit.txt", "second, longer content");
  sync->rename("rename.txt", "renamed.txt");
  sync->rename("move.txt", "target/move.txt");
  sync->rename("folder", "folder renamed");
  ASSERT_TRUE(sync->run_until_idle());

  EXPECT_EQ(sync->differences(), "");
  EXPECT_EQ(digestOf(sync->remote("edit.txt").value_or(QJsonObject())), md5("second, longer content"));
  const QMap<QString, QString> now{{"edit.txt", "edit.txt"},
                                   {"rename.txt", "renamed.txt"},
                                   {"move.txt", "target/move.txt"},
                                   {"folder", "folder renamed"},
                                   {"folder/inside.txt", "folder renamed/inside.txt"}};
  for (auto it = now.begin(); it != now.end(); ++it) {
    const auto doc = sync->remote(it.value());
    ASSERT_TRUE(doc) << it.value().toStdString();
    EXPECT_EQ(doc->value("uid").toString(), uids[it.key()]) << it.value().toStdString();
    EXPECT_FALSE(eventNames(uids[it.key()]).contains("deleted")) << it.value().toStdString();
  }
  EXPECT_FALSE(sync->remote("rename.txt"));
  EXPECT_FALSE(sync->remote("move.txt"));
  EXPECT_FALSE(sync->remote("folder"));
  EXPECT_EQ(digestOf(*sync->remote("target/move.txt")), md5("move"));
}

TEST_F(LocalRoads, DeletionUnsynchronizesByDefault) {
  sync->write("kept on server.txt", "kept");
  ASSERT_TRUE(sync->run_until_idle());
  ASSERT_EQ(sync->differences(), "");
  const QString uid = uidOf("kept on server.txt");

  sync->remove("kept on server.txt");
  ASSERT_TRUE(sync->run_until_idle());
  EXPECT_FALSE(sync->pair("kept on server.txt"));
  EXPECT_EQ(sync->differences(), "kept on server.txt: only on the server\nkept on server.txt: no pair\n");

  // A later server change arrives, the unsynchronized document does not come back.
  sync->remote_file({}, "later.txt", "later");
  ASSERT_TRUE(sync->run_until_idle());
  EXPECT_EQ(sync->read("later.txt"), "later");
  EXPECT_EQ(sync->differences(), "kept on server.txt: only on the server\nkept on server.txt: no pair\n");
  EXPECT_FALSE(QFileInfo::exists(sync->local("kept on server.txt")));
  const auto doc = sync->server().control("documents/get", {{"doc", uid}, {"as", "alice"}});
  EXPECT_FALSE(doc.isEmpty());
  EXPECT_FALSE(doc.value("isTrashed").toBool());
  EXPECT_FALSE(eventNames(uid).contains("deleted"));
}

// Each change a user or an editor makes reaches the pairs and the server, the server documents
// keeping their identity wherever the change is one of place or content; a copy that keeps the
// extended attributes becomes a document of its own.
TEST_F(LocalRoads, EditorSavesCaseRenamesMovesAndCopiesKeepTheirDocuments) {
  QMap<QString, QString> uid;
  for (const char *name : {"edit.txt", "saved.txt", "kept-aside.txt", "Case.txt", "rename-me.txt"})
    uid[name] = sync->remote_file({}, name,
                                  name == QString("Case.txt")        ? "case"
                                  : name == QString("rename-me.txt") ? "name"
                                                                     : "v1")
                    .value("uid")
                    .toString();
  uid["source.txt"] = sync->remote_file({}, "source.txt", "copied content").value("uid").toString();
  uid["F"] = sync->remote_folder({}, "F").value("uid").toString();
  uid["f1.txt"] = sync->remote_file("F", "f1.txt", "f1").value("uid").toString();
  uid["f2.txt"] = sync->remote_file("F", "f2.txt", "f2").value("uid").toString();
  uid["G"] = sync->remote_folder({}, "G").value("uid").toString();
  ASSERT_TRUE(sync->run_until_idle());
  ASSERT_EQ(sync->differences(), "");

  // A pair that the processors synchronized with the given server document and content.
  const auto synced_as = [&](const QString &rel, const QString &doc_uid, const QByteArray &content) {
    const auto p = sync->pair(rel);
    return p && p->pair_state == PairState::Synchronized && p->uid() == doc_uid &&
           digestOf(docById(doc_uid).value_or(QJsonObject())) == md5(content);
  };
  const auto doc = [&](const QString &doc_uid) { return docById(doc_uid).value_or(QJsonObject()); };
  const auto no_pair_below = [&](const QString &folder) {
    for (const QString &rel : sync->local_tree().keys() + QStringList{folder})
      if ((rel == folder || rel.startsWith(folder + "/")) && sync->pair(rel))
        return false;
    return true;
  };

  struct Road {
    const char *name;
    std::function<void()> change;
    std::function<bool()> reached;
  };
  const std::vector<Road> roads{
      {"create", [&] { sync->write("created.txt", "created locally"); },
       [&] {
         const auto p = sync->pair("created.txt");
         return p && p->pair_state == PairState::Synchronized && !p->remote_ref.isEmpty() &&
                digestOf(doc(p->uid())) == md5("created locally") &&
                doc(p->uid()).value("parentRef").toString() == sync->workspace_uid() &&
                test_support::xattr(sync->local("created.txt")) == p->remote_ref.toUtf8();
       }},
      {"modify", [&] { sync->write("edit.txt", "v2, edited locally"); },
       [&] { return synced_as("edit.txt", uid["edit.txt"], "v2, edited locally"); }},
      {"save through a temporary file",
       [&] {
         // As editors do: the new content goes to a hidden file, which then replaces the document.
         sync->write(".goutputstream-X2ZQ1", "v2, saved by an editor");
         ASSERT_EQ(::rename(QFile::encodeName(sync->local(".goutputstream-X2ZQ1")).constData(),
                            QFile::encodeName(sync->local("saved.txt")).constData()),
                   0);
       },
       [&] {
         return synced_as("saved.txt", uid["saved.txt"], "v2, saved by an editor") &&
                !sync->pair(".goutputstream-X2ZQ1");
       }},
      {"save keeping the old content aside",
       [&] {
         // As other editors do: the document becomes a backup, the new content a new file, and the
         // backup goes away.
         sync->rename("kept-aside.txt", "kept-aside.txt~");
         sync->write("kept-aside.txt", "v2, saved after a backup");
         sync->remove("kept-aside.txt~");
       },
       [&] {
         return synced_as("kept-aside.txt", uid["kept-aside.txt"], "v2, saved after a backup") &&
                !sync->pair("kept-aside.txt~");
       }},
      {"rename by letter case", [&] { sync->rename("Case.txt", "case.txt"); },
       [&] {
         return synced_as("case.txt", uid["Case.txt"], "case") &&
                doc(uid["Case.txt"]).value("title").toString() == "case.txt" && !sync->pair("Case.txt");
       }},
      {"rename", [&] { sync->rename("rename-me.txt", "renamed.txt"); },
       [&] {
         return synced_as("renamed.txt", uid["rename-me.txt"], "name") &&
                doc(uid["rename-me.txt"]).value("title").toString() == "renamed.txt" &&
                !sync->pair("rename-me.txt");
       }},
      {"move of a file", [&] { sync->rename("renamed.txt", "G/renamed.txt"); },
       [&] {
         return synced_as("G/renamed.txt", uid["rename-me.txt"], "name") &&
                doc(uid["rename-me.txt"]).value("parentRef").toString() == uid["G"] &&
                !sync->pair("renamed.txt");
       }},
      {"move of a folder with content", [&] { sync->rename("F", "G/F"); },
       [&] {
         return synced_as("G/F/f1.txt", uid["f1.txt"], "f1") &&
                synced_as("G/F/f2.txt", uid["f2.txt"], "f2") &&
                sync->pair("G/F").value_or(test_support::PairRow()).pair_state == PairState::Synchronized &&
                doc(uid["F"]).value("parentRef").toString() == uid["G"] &&
                doc(uid["f1.txt"]).value("parentRef").toString() == uid["F"] && no_pair_below("F");
       }},
      {"copy keeping the attributes",
       [&] {
         // A copy that keeps the extended attributes carries the source's identity.
         ASSERT_TRUE(test_support::xattr(sync->local("source.txt"), "otessal"));
         ASSERT_EQ(QProcess::execute(
                       "cp", {"--preserve=xattr", sync->local("source.txt"), sync->local("copy.txt")}),
                   0);
       },
       [&] {
         const auto copy = sync->pair("copy.txt");
         return copy && copy->pair_state == PairState::Synchronized && !copy->remote_ref.isEmpty() &&
                copy->uid() != uid["source.txt"] && digestOf(doc(copy->uid())) == md5("copied content") &&
                test_support::xattr(sync->local("copy.txt")) == copy->remote_ref.toUtf8() &&
                synced_as("source.txt", uid["source.txt"], "copied content") && docLive(uid["source.txt"]);
       }},
  };
  for (const Road &road : roads) {
    road.change();
    ASSERT_TRUE(sync->run_until_idle()) << road.name;
    EXPECT_TRUE(road.reached()) << road.name;
    EXPECT_EQ(sync->differences(), "") << road.name;
  }
  // The temporary names of the editor and of the copy never reached the server.
  QStringList titles;
  for (const QString &rel : sync->server_tree().keys())
    if (!rel.contains('/'))
      titles << rel;
  EXPECT_EQ(titles.join(", "),
            "G, case.txt, copy.txt, created.txt, edit.txt, kept-aside.txt, saved.txt, source.txt");
}

// Under the deletion behaviour that deletes server documents, a file and a folder with content
// deleted here go to the server's trash; what was not deleted stays.
TEST_F(LocalRoads, DeletionsOfFilesAndFoldersDeleteTheDocumentsWhenTheSettingSays) {
  sync->manager().settings().set_deletion_behavior(DelAction::DEL_SERVER);
  sync->write("file.txt", "file");
  sync->write("folder/child.txt", "child");
  sync->write("other.txt", "other");
  ASSERT_TRUE(sync->run_until_idle());
  ASSERT_EQ(sync->differences(), "");
  const QString file_uid = uidOf("file.txt");
  const QString folder_uid = uidOf("folder");

  sync->remove("file.txt");
  sync->remove("folder");
  ASSERT_TRUE(sync->run_until_idle());

  EXPECT_EQ(sync->differences(), "");
  for (const QString &uid : {file_uid, folder_uid}) {
    const auto doc = sync->server().control("documents/get", {{"doc", uid}, {"as", "alice"}});
    EXPECT_TRUE(doc.isEmpty() || doc.value("isTrashed").toBool()) << uid.toStdString();
  }
  EXPECT_FALSE(sync->pair("file.txt"));
  EXPECT_FALSE(sync->pair("folder"));
  EXPECT_FALSE(sync->pair("folder/child.txt"));
  EXPECT_TRUE(sync->remote("other.txt"));
  EXPECT_EQ(sync->pair("other.txt").value_or(test_support::PairRow()).pair_state, PairState::Synchronized);
}

} // namespace
} // namespace ovtessal::sync_roads_test
