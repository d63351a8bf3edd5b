// Uploads through the synchronization uploader against the development server: chunking rules,
// resume from the chunks the server has, purged batches, idempotent linking, pause and cancel.
#include "tests/integration/remote/remote_fixture.h"

#include "ovtessal/client/transfer_action.h"
#include "ovtessal/client/uploader/sync_uploader.h"
#include "ovtessal/core/exceptions.h"

#include "orvane/errors.h"
#include "orvane/http.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QThread>

#include <atomic>
#include <thread>

using namespace ovtessal;
using namespace ovtessal::remote_test;

namespace {

// Bytes counted as sent by the calling thread's upload.
double current_progress() {
  return qSharedPointerDynamicCast<FileAction>(Action::get_current_action())->progress();
}

class RemoteUpload : public RemoteFixture {
protected:
  void SetUp() override {
    RemoteFixture::SetUp();
    folder = make_folder("Uploads");
    remote->register_as_root(folder.value("uid").toString());
    parent_id = "defaultSyncRootFolderItemFactory#default#" + folder.value("uid").toString();
  }

  UploadArgs create_args(const QString &path, const QString &name) const {
    UploadArgs args;
    args.path = path;
    args.command = "OrvaneTessal.CreateFile";
    args.params = {{"parentId", parent_id}, {"filename", name}, {"overwrite", false}};
    args.engine_uid = "engine";
    return args;
  }

  // The bytes the server accepted since the mark. A chunk cut by an interruption is logged (as
  // refused) only once the server notices the cut, possibly after the mark: it does not count.
  QJsonArray chunk_posts() const {
    QJsonArray posts;
    for (const QJsonValue &r : requests_since_mark("/upload/")) {
      const QJsonObject request = r.toObject();
      const QString path = request.value("path").toString();
      if (request.value("method").toString() == "POST" && !path.contains("/execute/") &&
          !path.contains("/new/") && !path.endsWith("/complete") && request.value("status").toInt() < 400) {
        posts.append(request);
      }
    }
    return posts;
  }

  int children_named(const QString &name) {
    int count = 0;
    for (const RemoteFileInfo &child : remote->get_fs_children(parent_id, false)) {
      count += child.name == name ? 1 : 0;
    }
    return count;
  }

  QJsonObject folder;
  QString parent_id;
};

} // namespace

TEST_F(RemoteUpload, TwentyMebibytesGoWholeOneByteMoreInChunks) {
  struct Case {
    qint64 size;
    bool chunked;
    int requests;
  };
  for (const Case &c : {Case{20 * MiB, false, 1}, Case{20 * MiB + 1, true, 2}}) {
    SCOPED_TRACE(c.size);
    const QString name = QString("f%1.bin").arg(c.size);
    const QString path = make_local_file(name, c.size);
    mark();
    const RemoteFileInfo created = remote->stream_file(parent_id, path, name);
    EXPECT_EQ(created.name, name);
    EXPECT_EQ(created.digest.value_or(QString()), md5_of(path));
    const QJsonArray posts = chunk_posts();
    ASSERT_EQ(posts.size(), c.requests);
    const QJsonArray created_batches = requests_since_mark("/upload/new/");
    ASSERT_EQ(created_batches.size(), 1);
    EXPECT_EQ(
        QJsonDocument::fromJson(header(created_batches[0].toObject(), "OV-metric-tessal-request").toUtf8())
            .object()
            .value("upload.provider")
            .toString(),
        QString("orvane"));
    for (const QJsonValue &post : posts) {
      EXPECT_EQ(header(post.toObject(), "X-Upload-Type") == "chunked", c.chunked);
    }
    if (c.chunked) {
      EXPECT_EQ(header(posts[1].toObject(), "X-Upload-Chunk-Count"), QString("2"));
      EXPECT_EQ(header(requests_since_mark("/execute/")[0].toObject(), "X-Batch-No-Drop"), QString("true"));
      // The uploader drops the batch's file itself after linking.
      bool deleted = false;
      for (const QJsonValue &r : requests_since_mark("/upload/")) {
        deleted |= r.toObject().value("method").toString() == "DELETE";
      }
      EXPECT_TRUE(deleted);
    }
    // The record of a successful synchronization upload is gone.
    EXPECT_FALSE(dao->transfers().get_upload(std::nullopt, std::nullopt, path).has_value());
  }
}

TEST_F(RemoteUpload, InterruptedChunkedUploadResumesAtTheFourthChunk) {
  const QString path = make_local_file("resume.bin", 100 * MiB, 'r');
  // The engine stops the transfer while the fourth chunk is being sent (three acknowledged).
  upload_check = [&] {
    if (current_progress() >= 60 * MiB) {
      throw EngineStop();
    }
  };
  EXPECT_THROW(remote->upload(create_args(path, "resume.bin")), EngineStop);
  std::optional<Upload> record = dao->transfers().get_upload(std::nullopt, std::nullopt, path);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->status, TransferStatus::ONGOING);
  EXPECT_DOUBLE_EQ(record->progress, 60.0);
  const QString batch_id = record->batch.value("batchId").toString();

  double first_percent = -1;
  upload_check = [&] {
    if (first_percent < 0) {
      first_percent = qSharedPointerDynamicCast<FileAction>(Action::get_current_action())->get_percent();
    }
  };
  mark();
  const QJsonValue result = remote->upload(create_args(path, "resume.bin"));
  EXPECT_EQ(result.toObject().value("name").toString(), QString("resume.bin"));
  EXPECT_DOUBLE_EQ(first_percent, 60.0);
  const QJsonArray posts = chunk_posts();
  ASSERT_EQ(posts.size(), 2);
  EXPECT_EQ(header(posts[0].toObject(), "X-Upload-Chunk-Index"), QString("3"));
  EXPECT_EQ(header(posts[1].toObject(), "X-Upload-Chunk-Index"), QString("4"));
  EXPECT_TRUE(posts[0].toObject().value("path").toString().contains(batch_id));
  EXPECT_EQ(RemoteFileInfo::from_dict(result).digest.value_or(QString()), md5_of(path));
}

TEST_F(RemoteUpload, PurgedBatchRestartsFromZeroWithANewRecord) {
  const QString path = make_local_file("purged.bin", 50 * MiB, 'p');
  upload_check = [&] {
    if (current_progress() >= 20 * MiB) {
      throw EngineStop();
    }
  };
  EXPECT_THROW(remote->upload(create_args(path, "purged.bin")), EngineStop);
  const Upload before = *dao->transfers().get_upload(std::nullopt, std::nullopt, path);
  server->control("batches/purge", {{"idleMs", 0}});

  upload_check = nullptr;
  mark();
  remote->upload(create_args(path, "purged.bin"));
  const QJsonArray posts = chunk_posts();
  ASSERT_EQ(posts.size(), 3);
  EXPECT_EQ(header(posts[0].toObject(), "X-Upload-Chunk-Index"), QString("0"));
  EXPECT_FALSE(
      posts[0].toObject().value("path").toString().contains(before.batch.value("batchId").toString()));
  EXPECT_EQ(requests_since_mark("/upload/new/").size(), 1);
  EXPECT_EQ(children_named("purged.bin"), 1);
}

TEST_F(RemoteUpload, LinkingKeepsTheKeyAfterATimeoutAndRenewsItAfterAnError) {
  const QString path = make_local_file("linked.txt", 1000, 'l');
  UploadArgs args = create_args(path, "linked.txt");
  args.timeout = 2;

  // A server error: the key is replaced.
  server->addFault({{"path", "/execute/"}, {"status", 500}});
  EXPECT_THROW(remote->upload(args), orvane::HTTPError);
  Upload record = *dao->transfers().get_upload(std::nullopt, std::nullopt, path);
  ASSERT_TRUE(record.request_uid.has_value());
  const QString first_key = header(requests_since_mark("/execute/").last().toObject(), "Idempotency-Key");
  EXPECT_FALSE(first_key.isEmpty());
  EXPECT_NE(*record.request_uid, first_key);
  EXPECT_EQ(record.status, TransferStatus::DONE);

  // A time-out: the server goes on and creates the document, the key is kept.
  server->addFault({{"path", "/execute/"}, {"delayMs", 12000}});
  mark();
  EXPECT_THROW(remote->upload(args), orvane::ConnectionError);
  const Upload after_timeout = *dao->transfers().get_upload(std::nullopt, std::nullopt, path);
  EXPECT_EQ(after_timeout.request_uid, record.request_uid);
  // The record was done: no bytes are sent again.
  EXPECT_TRUE(chunk_posts().isEmpty());

  // Once the server finished, the retry gets its stored answer: one document only.
  for (int i = 0; i < 200 && children_named("linked.txt") == 0; ++i) {
    QThread::msleep(50);
  }
  args.timeout = 0;
  mark();
  QJsonValue result;
  for (int attempt = 0; attempt < 100; ++attempt) {
    try {
      result = remote->upload(args);
      break;
    } catch (const orvane::OngoingRequestError &) {
      // The server has not stored its answer yet.
      QThread::msleep(100);
    }
  }
  EXPECT_EQ(result.toObject().value("name").toString(), QString("linked.txt"));
  EXPECT_EQ(header(requests_since_mark("/execute/").last().toObject(), "Idempotency-Key"),
            *record.request_uid);
  EXPECT_EQ(children_named("linked.txt"), 1);
  EXPECT_FALSE(dao->transfers().get_upload(std::nullopt, std::nullopt, path).has_value());
}

TEST_F(RemoteUpload, LinkingStoppedWithItsThreadKeepsTheKey) {
  const QString path = make_local_file("stopped.txt", 1000, 's');
  UploadArgs args = create_args(path, "stopped.txt");

  // The server holds the linking; the thread is told to stop meanwhile. The server still creates
  // the document: the retry must find it under the same key instead of making a second one.
  server->addFault({{"path", "/execute/"}, {"delayMs", 8000}});
  mark();
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    for (int i = 0; i < 400 && requests_since_mark("/execute/").isEmpty(); ++i)
      QThread::msleep(25);
    stop = true;
  });
  {
    const orvane::ScopedAbortCheck check([&] {
      if (stop.load())
        throw ThreadInterrupt();
    });
    EXPECT_THROW(remote->upload(args), ThreadInterrupt);
  }
  watcher.join();
  const QJsonArray linkings = requests_since_mark("/execute/");
  ASSERT_FALSE(linkings.isEmpty());
  const QString sent_key = header(linkings.last().toObject(), "Idempotency-Key");
  const Upload record = *dao->transfers().get_upload(std::nullopt, std::nullopt, path);
  ASSERT_TRUE(record.request_uid.has_value());
  EXPECT_EQ(*record.request_uid, sent_key);

  for (int i = 0; i < 400 && children_named("stopped.txt") == 0; ++i)
    QThread::msleep(50);
  QJsonValue result;
  for (int attempt = 0; attempt < 100; ++attempt) {
    try {
      result = remote->upload(args);
      break;
    } catch (const orvane::OngoingRequestError &) {
      QThread::msleep(100);
    }
  }
  EXPECT_EQ(result.toObject().value("name").toString(), QString("stopped.txt"));
  EXPECT_EQ(children_named("stopped.txt"), 1);
}

TEST_F(RemoteUpload, PauseAndCancelStopAfterTheCurrentChunk) {
  struct Case {
    TransferStatus status;
    bool cancelled;
  };
  for (const Case &c : {Case{TransferStatus::PAUSED, false}, Case{TransferStatus::CANCELLED, true}}) {
    SCOPED_TRACE(c.cancelled ? "cancel" : "pause");
    const QString name = c.cancelled ? "cancel.bin" : "pause.bin";
    const QString path = make_local_file(name, 60 * MiB, 'c');
    upload_check = [&] {
      // One chunk acknowledged: the second is being sent.
      if (current_progress() >= 20 * MiB) {
        // The interface changes the record while the second chunk is sent.
        Upload record = *dao->transfers().get_upload(std::nullopt, std::nullopt, path);
        record.status = c.status;
        dao->transfers().set_transfer_status(TransferKind::Upload, record);
      }
    };
    mark();
    if (c.cancelled) {
      EXPECT_THROW(remote->upload(create_args(path, name)), UploadCancelled);
    } else {
      EXPECT_THROW(remote->upload(create_args(path, name)), UploadPaused);
    }
    // The second chunk was acknowledged by the server, the third never sent.
    const QJsonArray posts = chunk_posts();
    ASSERT_EQ(posts.size(), 2);
    EXPECT_EQ(posts[1].toObject().value("status").toInt(), 202);
    const Upload record = *dao->transfers().get_upload(std::nullopt, std::nullopt, path);
    const QJsonObject info = remote->client().uploads().get(record.batch.value("batchId").toString(), 0);
    EXPECT_EQ(info.value("uploadedChunkIds").toArray().size(), 2);
    EXPECT_EQ(children_named(name), 0);
    if (!c.cancelled) {
      // Still paused: nothing is sent; resumed: the last chunk goes and the file is linked.
      upload_check = nullptr;
      EXPECT_THROW(remote->upload(create_args(path, name)), UploadPaused);
      dao->transfers().resume_transfer(TransferKind::Upload, *record.uid);
      mark();
      remote->upload(create_args(path, name));
      EXPECT_EQ(chunk_posts().size(), 1);
      EXPECT_EQ(children_named(name), 1);
    }
  }
}

TEST_F(RemoteUpload, EarlierRecordOfThePairUnderAnotherPathGivesWay) {
  // The pair's file was renamed while its upload waited: the record under the old name goes.
  Upload stale;
  stale.path = make_local_file("old name.txt", 100, 'o');
  stale.status = TransferStatus::ONGOING;
  stale.engine = "engine";
  stale.doc_pair = 7;
  stale.filesize = 100;
  dao->transfers().save_upload(stale);
  const QString path = make_local_file("new name.txt", 100, 'n');
  UploadArgs args = create_args(path, "new name.txt");
  args.doc_pair = 7;
  remote->upload(args);
  EXPECT_FALSE(dao->transfers().get_upload(std::nullopt, 7));
  EXPECT_FALSE(dao->transfers().get_upload(std::nullopt, std::nullopt, stale.path));
  EXPECT_EQ(children_named("new name.txt"), 1);
}
