// The remote client's operations and headers against the development server.
#include "tests/integration/remote/remote_fixture.h"

#include "ovtessal/client/uploader/direct_transfer_uploader.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/metrics/custom_poll_metrics.h"
#include "ovtessal/metrics/user_agent.h"

#include "orvane/errors.h"
#include "orvane/http.h"

#include <QDir>
#include <QJsonDocument>
#include <QThread>

#include <atomic>
#include <thread>

using namespace ovtessal;
using namespace ovtessal::remote_test;

namespace {

// Both prefixes go in front of a document's uid to form the item id that the file system calls
// take. The plain uid is what fetch, get_info, lock and register_as_root expect, so the two forms
// can't be swapped.
const QString ITEM = "defaultFileSystemItemFactory#default#";
const QString SYNC_ROOT_ID = "defaultSyncRootFolderItemFactory#default#";

class RemoteOperations : public RemoteFixture {};

} // namespace

TEST_F(RemoteOperations, EveryRequestCarriesTheClientHeaders) {
  // The feature is switched off before the global headers are reloaded, so the header checked
  // below has to show the changed value, feature.direct_edit = 0.
  Feature::set("direct_edit", false);
  remote->reload_global_headers();
  const QJsonObject folder = make_folder("Headers");
  const QString uid = folder.value("uid").toString();
  const QJsonObject doc = make_file_doc(folder.value("path").toString(), "h.bin", 3 * MiB);
  // The mark comes after the folder and the document are made, so the loop below checks the
  // headers of the calls that follow and not those of this setup.
  mark();
  remote->register_as_root(uid);
  remote->get_filesystem_root_info();
  remote->get_fs_children(SYNC_ROOT_ID + uid);
  const RemoteFileInfo info = fs_info(doc.value("uid").toString());
  remote->download(*info.download_url, "/h.bin", home.filePath("h.part"), *info.digest);
  remote->stream_file(SYNC_ROOT_ID + uid, make_local_file("up.bin", 21 * MiB), "up.bin");
  remote->fetch(uid);
  remote->query("SELECT * FROM Document WHERE ecm:parentId = '" + uid + "'");
  remote->get_server_configuration();
  remote->metrics()->send({{"sync.action", "test"}});
  // The poll is forced before the request list is read, because the loop has to find the request
  // ending in /me that carries sync.action = test.
  remote->metrics()->force_poll();

  const QJsonArray requests = requests_since_mark();
  // The header checks sit in a loop, which would pass on an empty list. This lower bound stops the
  // test when too few requests were logged.
  ASSERT_GE(requests.size(), 12);
  bool metrics_seen = false;
  for (const QJsonValue &value : requests) {
    const QJsonObject r = value.toObject();
    SCOPED_TRACE(r.value("method").toString().toStdString() + " " + r.value("path").toString().toStdString());
    EXPECT_EQ(header(r, "X-User-Id"), QString("alice"));
    EXPECT_EQ(header(r, "X-Device-Id"), QString("0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(header(r, "Cache-Control"), QString("no-cache"));
    EXPECT_EQ(header(r, "User-Agent"), user_agent());
    const QJsonObject global =
        QJsonDocument::fromJson(header(r, "OV-metric-tessal-global").toUtf8()).object();
    // The default of -1 tells a missing value from a disabled feature: with the usual default of
    // 0, a header without feature.direct_edit would pass this check.
    EXPECT_EQ(global.value("feature.direct_edit").toInt(-1), 0);
    EXPECT_EQ(global.value("feature.direct_transfer").toInt(-1), 1);
    EXPECT_EQ(global.value("metrics.custom").toInt(-1), 1);
    if (r.value("path").toString().endsWith("/me")) {
      metrics_seen = true;
      const QJsonObject sent =
          QJsonDocument::fromJson(header(r, "OV-metric-tessal-request").toUtf8()).object();
      EXPECT_EQ(sent.value("sync.action").toString(), QString("test"));
    }
  }
  // The check of the request metric runs only for a path ending in /me, so without this flag the
  // test would also pass if the metric was never sent.
  EXPECT_TRUE(metrics_seen);
}

TEST_F(RemoteOperations, FileSystemItemsAndSyncRootNames) {
  const QJsonObject work = make_folder("Work");
  const QJsonObject projects = make_folder("Projects", work.value("path").toString());
  const QJsonObject docs = make_folder("Docs", projects.value("path").toString());
  const QString docs_uid = docs.value("uid").toString();
  EXPECT_TRUE(remote->register_as_root(docs_uid));
  EXPECT_EQ(remote->get_fs_info(SYNC_ROOT_ID + docs_uid).name, QString("Work - Projects - Docs"));
  // With a level of 0 the parents' titles are dropped: the same root that was just named "Work -
  // Projects - Docs" is now "Docs". EXPECT_EQ doesn't end the test on a mismatch, so the reset
  // below is still reached.
  Options::set("sync_root_max_level", 0, Setter::MANUAL);
  EXPECT_EQ(remote->get_fs_info(SYNC_ROOT_ID + docs_uid).name, QString("Docs"));
  Options::reset();

  const RemoteFileInfo sub = remote->make_folder(SYNC_ROOT_ID + docs_uid, "Sub");
  EXPECT_TRUE(sub.folderish);
  const RemoteFileInfo renamed = remote->rename(sub.uid, "Renamed");
  EXPECT_EQ(renamed.name, QString("Renamed"));
  const RemoteFileInfo other = remote->make_folder(SYNC_ROOT_ID + docs_uid, "Other");
  // After this move "Renamed" lies inside "Other". The root therefore has one direct child but two
  // descendants, which are the counts expected further down.
  const RemoteFileInfo moved = remote->move(renamed.uid, other.uid);
  EXPECT_EQ(moved.parent_uid, other.uid);

  // Filtered paths are left out of the children.
  QList<RemoteFileInfo> children = remote->get_fs_children(SYNC_ROOT_ID + docs_uid);
  // This has to be an ASSERT, since children[0] is read next and an empty list would make that
  // access invalid.
  ASSERT_EQ(children.size(), 1);
  dao->add_filter(children[0].path);
  EXPECT_TRUE(remote->get_fs_children(SYNC_ROOT_ID + docs_uid).isEmpty());
  // Passing false leaves the filter out, so the child hidden by the call above is listed again.
  // This shows that it was filtered by the client and is still on the server.
  EXPECT_EQ(remote->get_fs_children(SYNC_ROOT_ID + docs_uid, false).size(), 1);

  // The scroll is not reduced by the filter on "Other": it still returns both "Other" and the
  // "Renamed" folder inside it.
  const Remote::Descendants page = remote->scroll_descendants(SYNC_ROOT_ID + docs_uid, QString());
  EXPECT_EQ(page.descendants.size(), 2);
  const QJsonObject changes = remote->get_changes(QJsonValue(QString()), 0);
  EXPECT_TRUE(changes.contains("upperBound"));

  remote->delete_(other.uid, SYNC_ROOT_ID + docs_uid);
  EXPECT_THROW(remote->get_fs_info(ITEM + "00000000-0000-0000-0000-000000000000"), NotFound);
  // An empty id gives an empty optional here, while get_fs_info throws NotFound for an id that
  // doesn't exist.
  EXPECT_FALSE(remote->get_fs_item(QString()).has_value());
  EXPECT_TRUE(remote->unregister_as_root(docs_uid));
}

// A synchronization root's name read while its thread is told to stop is no name at all: a
// shorter one would be taken for a rename of the root.
TEST_F(RemoteOperations, SyncRootNameStoppedWithItsThreadIsNotShortened) {
  // Docs is placed inside Work so that its name as a root needs the parent's title too. If the
  // lookup were merely cut short, the result could be "Docs" instead of a name that starts with
  // "Work".
  const QJsonObject work = make_folder("Work");
  const QJsonObject docs = make_folder("Docs", work.value("path").toString());
  const QString docs_uid = docs.value("uid").toString();
  ASSERT_TRUE(remote->register_as_root(docs_uid));
  // The server holds the lookups of the root's documents; the thread is told to stop meanwhile.
  mark();
  server->addFault({{"method", "GET"}, {"path", "/id/"}, {"count", 3}, {"delayMs", 8000}});
  // The watcher thread writes this flag while the abort check reads it, hence the atomic.
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    // The watcher waits until a lookup has reached the server, so the stop falls in the middle of
    // the call and not before it. It gives up after 400 waits of 25 ms, about 10 seconds, and sets
    // the flag anyway, so the join below can't block forever.
    for (int i = 0; i < 400 && requests_since_mark("/id/").isEmpty(); ++i)
      QThread::msleep(25);
    stop = true;
  });
  const orvane::ScopedAbortCheck check([&] {
    if (stop.load())
      throw ThreadInterrupt();
  });
  // The exception thrown by the abort check must come out of get_fs_info unchanged. EXPECT_THROW
  // also catches other exceptions, so the join is reached in each case; destroying a thread that
  // is still joinable would end the whole program.
  EXPECT_THROW(remote->get_fs_info(SYNC_ROOT_ID + docs_uid), ThreadInterrupt);
  watcher.join();
  // The interrupted call may not have used up the three delayed answers, so the rest is cleared
  // before anything else asks the server.
  server->clearFaults();
}

TEST_F(RemoteOperations, QueriesAreEscaped) {
  const QJsonObject folder = make_folder("Escapes");
  const QString parent = folder.value("uid").toString();
  const QString path = folder.value("path").toString();
  for (const QString &title : {QString("it's"), QString("back\\slash'"), QString("two\nlines")}) {
    make_file_doc(path, title, 10);
    // The documents made here are files, so the same title is found with false as the last
    // argument and not found with true, which asks for a folder.
    EXPECT_TRUE(remote->exists_in_parent(parent, title, false)) << title.toStdString();
    EXPECT_FALSE(remote->exists_in_parent(parent, title, true)) << title.toStdString();
  }
  // Texts that would change an unescaped query match nothing and fail nothing.
  for (const QString &title :
       {QString("x' OR dc:title <> '"), QString("\\' AND ecm:isTrashed = 0 AND dc:title = '")}) {
    // Unescaped, the first title would close its literal and add a condition that other titles
    // meet. The second begins with a backslash: if only the quote were escaped, \' would become
    // \\', an escaped backslash followed by a quote that ends the literal. Both characters
    // therefore need escaping.
    EXPECT_FALSE(remote->exists_in_parent(parent, title, false)) << title.toStdString();
  }
  // The parent's uid needs the same treatment as the title. A document titled "it's" does exist in
  // the folder, so an unescaped parent would make this true.
  EXPECT_FALSE(remote->exists_in_parent(parent + "' OR ecm:parentId <> '", "it's", false));
}

TEST_F(RemoteOperations, DocumentsNotesTypesAndConfiguration) {
  const QJsonObject folder = make_folder("Docs");
  const QString path = folder.value("path").toString();
  const QJsonObject note = server->control(
      "documents/create",
      {{"as", "alice"}, {"parent", path}, {"type", "Note"}, {"title", "n"}, {"content", "héllo"}});
  const std::optional<OrvaneDocumentInfo> info = remote->get_info(note.value("uid").toString());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->parent_uid.value_or(QString()), folder.value("uid").toString());
  // The blob is compared as bytes: "héllo" has five characters but six bytes in UTF-8, so a wrong
  // conversion on the way would show.
  EXPECT_EQ(remote->get_blob(*info), QString("héllo").toUtf8());
  // With false as the second argument a missing document gives an empty optional; by default the
  // same uid throws NotFound, as the next check shows.
  EXPECT_FALSE(remote->get_info("00000000-0000-0000-0000-000000000000", false).has_value());
  EXPECT_THROW(remote->get_info("00000000-0000-0000-0000-000000000000"), NotFound);
  EXPECT_THROW(remote->fetch("00000000-0000-0000-0000-000000000000"), NotFound);

  const QJsonObject file = make_file_doc(path, "b.txt", 100);
  EXPECT_EQ(remote->get_blob(file.value("uid").toString()).size(), 100);

  const QStringList folder_types = remote->get_doc_enricher(folder.value("uid").toString(), true);
  const QStringList file_types = remote->get_doc_enricher(folder.value("uid").toString(), false);
  EXPECT_TRUE(folder_types.contains("Folder"));
  EXPECT_TRUE(file_types.contains("File"));
  EXPECT_FALSE(file_types.contains("Folder"));
  EXPECT_FALSE(file_types.contains("Note")); // no "file" schema

  EXPECT_TRUE(remote->move2(file.value("uid").toString(), QString()).isEmpty());
  const QJsonObject target = make_folder("Target");
  // The target may carry a prefix: the part after the # is the uid that is used. The last argument
  // renames the document in the same step, so b.txt ends up as c.txt in the target folder.
  const QJsonObject moved =
      remote->move2(file.value("uid").toString(), "prefix#" + target.value("uid").toString(), "c.txt");
  EXPECT_EQ(moved.value("path").toString(), target.value("path").toString() + "/c.txt");

  EXPECT_FALSE(remote->personal_space().value("uid").toString().isEmpty());
  remote->lock(file.value("uid").toString());
  remote->unlock(file.value("uid").toString(), {{"directEdit.save.count", 1}});

  // An update replaces the content; a cancelled batch is gone from the server.
  remote->register_as_root(target.value("uid").toString());
  const QString item = ITEM + moved.value("uid").toString();
  const QString local = make_local_file("update.txt", 321, 'u');
  const RemoteFileInfo updated = remote->stream_update(item, local, QString(), "c.txt");
  EXPECT_EQ(updated.digest.value_or(QString()), md5_of(local));
  const orvane::Batch batch = remote->client().uploads().batch();
  remote->cancel_batch(batch.to_map());
  EXPECT_THROW(remote->client().uploads().get(batch.uid, 0), orvane::HTTPError);
  // Cancelling a batch that is already gone must not throw, so a caller can repeat the clean-up
  // without checking first.
  EXPECT_NO_THROW(remote->cancel_batch(batch.to_map()));

  // A server without a configuration for its clients answers; one that fails does not.
  server->addFault({{"path", "tessal/configuration"}, {"status", 404}});
  // The two outcomes must stay distinct: a 404 gives an optional holding an empty object, while
  // the 503 below gives no value at all.
  const std::optional<QJsonObject> none = remote->get_server_configuration();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->isEmpty());
  // The fault covers up to 20 requests, so a repeated attempt would get the 503 as well. It is
  // tied to the configuration path, which is why get_config_types still answers afterwards.
  server->addFault({{"path", "tessal/configuration"}, {"status", 503}, {"count", 20}});
  EXPECT_FALSE(remote->get_server_configuration().has_value());
  EXPECT_FALSE(remote->get_config_types().isEmpty());
}

TEST_F(RemoteOperations, TokensAreRequestedAndRevoked) {
  Remote::Settings s;
  s.url = server->baseUrl();
  s.user_id = "bob";
  s.device_id = "fedcba9876543210fedcba9876543210";
  s.password = "bob-password";
  s.start_metrics = false;
  // The listener keeps a reference to this vector, so it is declared before the client and
  // outlives it.
  std::vector<Token> told;
  s.token_listener = [&told](const Token &t) { told.push_back(t); };
  Remote basic(s);
  const QString bob_token = basic.request_token().text();
  EXPECT_FALSE(bob_token.isEmpty());
  // The token authentication got it, the engine's storage is told, and it signs the requests.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].text(), bob_token);
  ASSERT_NE(basic.authentication(), nullptr);
  EXPECT_EQ(basic.authentication()->token().text(), bob_token);
  mark();
  EXPECT_EQ(basic.fetch("/").value("path").toString(), QString("/"));
  const QJsonArray fetches = requests_since_mark("Document.Fetch");
  ASSERT_EQ(fetches.size(), 1);
  // (The server's log masks credential values.)
  EXPECT_FALSE(header(fetches[0].toObject(), "X-Authentication-Token").isEmpty());
  // The client was set up with a password, but once it holds a token the password must no longer
  // be sent.
  EXPECT_TRUE(header(fetches[0].toObject(), "Authorization").isEmpty());
  basic.revoke_token();
  // After the revocation the client must fail with Unauthorized and not quietly fall back to the
  // password it was given.
  EXPECT_THROW(basic.fetch("/"), orvane::Unauthorized);
  // A second revoke is ignored.
  EXPECT_NO_THROW(basic.revoke_token());
}

TEST_F(RemoteOperations, DirectTransferOfAFolderAndAFile) {
  const QJsonObject target = make_folder("DT");
  const QString target_path = target.value("path").toString();
  const QString target_uid = target.value("uid").toString();
  QDir(home.path()).mkpath("tree");
  const QString tree = home.filePath("tree");
  const QString file = make_local_file("tree/a.txt", 1234);

  const qint64 session = dao->sessions().create_session(target_path, target_uid, 2, "engine", "test");
  DirectTransferItem folder_item;
  folder_item.local_path = tree;
  folder_item.local_parent_path = home.path();
  folder_item.local_name = "tree";
  folder_item.folderish = true;
  folder_item.remote_parent_path = target_path;
  folder_item.remote_parent_ref = target_uid;
  folder_item.remote_state = RemoteState::Unknown;
  // The file gets no remote parent here, because its folder doesn't exist on the server yet.
  // Uploading the folder pair fills it in, so the folder has to go first and the file pair has to
  // be read again afterwards.
  DirectTransferItem file_item;
  file_item.local_path = file;
  file_item.local_parent_path = tree;
  file_item.local_name = "a.txt";
  file_item.size = 1234;
  file_item.remote_state = RemoteState::Todo;
  dao->plan_many_direct_transfer_items({folder_item, file_item}, session);

  DocPair folder_pair;
  DocPair file_pair;
  // The ids given to the planned items aren't returned, so the low ids are searched and only pairs
  // of this session are kept. The folderish flag decides which of the two variables receives the
  // pair.
  for (qint64 id = 1; id < 20; ++id) {
    if (const std::optional<DocPair> pair = dao->get_state_from_id(id); pair && pair->session == session) {
      (pair->folderish ? folder_pair : file_pair) = *pair;
    }
  }
  ASSERT_TRUE(folder_pair.folderish);
  DirectTransferUploader uploader(*remote);
  const QJsonObject created = uploader.upload_pair(folder_pair, "engine");
  EXPECT_EQ(created.value("path").toString(), target_path + "/tree");
  // The child waits no more: it got the new folder as its remote parent.
  file_pair = *dao->get_state_from_id(file_pair.id);
  EXPECT_EQ(file_pair.remote_parent_ref, created.value("uid").toString());

  mark();
  const QJsonObject doc = uploader.upload_pair(file_pair, "engine");
  EXPECT_EQ(doc.value("path").toString(), target_path + "/tree/a.txt");
  const QJsonObject metrics =
      QJsonDocument::fromJson(header(requests_since_mark("/execute/FileManager.Import").last().toObject(),
                                     "OV-metric-tessal-request")
                                  .toUtf8())
          .object();
  EXPECT_EQ(metrics.value("directTransfer.file.extension").toString(), QString(".txt"));
  // The size travels as text: toString() on a JSON number would give an empty string, so this also
  // checks the type of the value.
  EXPECT_EQ(metrics.value("directTransfer.file.size").toString(), QString("1234"));
  EXPECT_EQ(metrics.value("directTransfer.session.number").toString(), QString::number(session));
  EXPECT_EQ(dao->sessions().get_session_items(session).size(), 2);

  // With a chosen document type, the folder and the file are created through REST.
  DocPair typed_folder = folder_pair;
  typed_folder.id = folder_pair.id + 1000; // another item: its creation has a key of its own
  typed_folder.local_name = "typed";
  typed_folder.doc_type = "Folder";
  const QJsonObject typed = uploader.upload_pair(typed_folder, "engine");
  EXPECT_EQ(typed.value("path").toString(), target_path + "/typed");
  EXPECT_EQ(typed.value("type").toString(), QString("Folder"));
  DocPair typed_file = file_pair;
  typed_file.id = file_pair.id; // the same item, sent again as a typed document
  typed_file.remote_parent_path = typed.value("path").toString();
  typed_file.remote_parent_ref = typed.value("uid").toString();
  typed_file.doc_type = "File";
  // The second upload uses the same item id, and transfers are looked up by that id, so the record
  // of the first one is removed before the file is sent again.
  dao->transfers().remove_transfer(TransferKind::Upload, typed_file.id);
  const QJsonObject typed_doc = uploader.upload_pair(typed_file, "engine");
  EXPECT_EQ(typed_doc.value("path").toString(), typed.value("path").toString() + "/a.txt");
  // Going through QVariant accepts the length as a JSON number or as text; either form gives 1234.
  EXPECT_EQ(typed_doc.value("properties")
                .toObject()
                .value("file:content")
                .toObject()
                .value("length")
                .toVariant()
                .toLongLong(),
            1234);

  // A duplicate to ignore sends nothing.
  file_pair.duplicate_behavior = "ignore";
  // The pair points back at the folder that already holds a.txt from the first upload, which is
  // what makes it a duplicate. The result is then an empty object and no content is uploaded.
  file_pair.remote_parent_path = target_path + "/tree";
  file_pair.remote_parent_ref = created.value("uid").toString();
  mark();
  EXPECT_TRUE(uploader.upload_pair(file_pair, "engine").isEmpty());
  EXPECT_TRUE(requests_since_mark("/upload/").isEmpty());
}
