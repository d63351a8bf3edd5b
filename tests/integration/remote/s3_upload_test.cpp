// Uploads straight to S3 storage: the development server's "s3" handler points to a real S3
// server (s3rver) started by the test, the client puts the bytes into the bucket, and the server
// reads the object back when the upload is completed. The storage credentials stay out of the
// logs and out of the engine database.
#include "tests/integration/remote/remote_fixture.h"
#include "tests/support/s3rver_peer.h"

#include "ovtessal/client/transfer_action.h"
#include "ovtessal/client/uploader/sync_uploader.h"

#include "orvane/client.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QMutex>

using namespace ovtessal;
using namespace ovtessal::remote_test;
using test_support::S3rverPeer;

namespace {

// Every log line of the process while a test runs, debug included.
QMutex captured_mutex;
QStringList captured;
QtMessageHandler previous_handler = nullptr;

void capture(QtMsgType type, const QMessageLogContext &context, const QString &message) {
  {
    QMutexLocker lock(&captured_mutex);
    captured << QString("%1 %2").arg(QString::fromLatin1(context.category ? context.category : ""), message);
  }
  if (type >= QtWarningMsg && previous_handler) {
    previous_handler(type, context, message);
  }
}

// Bytes that differ from one MiB to the next, so that parts put in the wrong place show.
QString write_pattern(const QString &path, qint64 size) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  QByteArray block(int(MiB), Qt::Uninitialized);
  for (qint64 done = 0, round = 0; done < size; ++round) {
    for (int i = 0; i < block.size(); ++i) {
      block[i] = char((i * 7 + round * 13 + i / 511) & 0xff);
    }
    const qint64 n = std::min<qint64>(size - done, block.size());
    file.write(block.constData(), n);
    done += n;
  }
  return path;
}

class RemoteS3Upload : public RemoteFixture {
protected:
  void SetUp() override {
    if (!S3rverPeer::available()) {
      GTEST_SKIP() << "s3rver is not installed under " << S3rverPeer::program().toStdString();
    }
    s3 = std::make_unique<S3rverPeer>();
    RemoteFixture::SetUp();
    {
      QMutexLocker lock(&captured_mutex);
      captured.clear();
    }
    QLoggingCategory::setFilterRules("*.debug=true");
    previous_handler = qInstallMessageHandler(capture);
    // The client asks at creation whether the server offers S3.
    remote = make_remote();
    ASSERT_TRUE(remote->uploads_has_s3());
    Feature::set("s3", true);
    // Parts of 5 MiB, the storage's minimum, above a 5 MiB limit.
    Options::set("chunk_limit", 5, Setter::MANUAL);
    Options::set("chunk_size", 5, Setter::MANUAL);
    folder = make_folder("S3");
    remote->register_as_root(folder.value("uid").toString());
    parent_id = "defaultSyncRootFolderItemFactory#default#" + folder.value("uid").toString();
    mark();
  }

  void TearDown() override {
    if (previous_handler) {
      qInstallMessageHandler(previous_handler);
      previous_handler = nullptr;
    }
    QLoggingCategory::setFilterRules(QString());
    RemoteFixture::TearDown();
    s3.reset();
  }

  test_support::DevServerHarness::Options server_options() const override {
    test_support::DevServerHarness::Options o;
    o.extra_args = QStringList{"--s3-endpoint",   s3->endpoint(),
                               "--s3-bucket",     s3->bucket(),
                               "--s3-access-key", QString(S3rverPeer::ACCESS_KEY),
                               "--s3-secret-key", QString(S3rverPeer::SECRET_KEY)};
    return o;
  }

  UploadArgs create_args(const QString &path) const {
    UploadArgs args;
    args.path = path;
    args.command = "OrvaneTessal.CreateFile";
    args.params = {{"parentId", parent_id}, {"filename", QFileInfo(path).fileName()}, {"overwrite", false}};
    args.engine_uid = "engine";
    return args;
  }

  // Requests since the mark whose path holds `part`, sent with `method`.
  int count(const QString &method, const QString &part) const {
    int n = 0;
    for (const QJsonValue &r : requests_since_mark(part)) {
      n += r.toObject().value("method").toString() == method ? 1 : 0;
    }
    return n;
  }

  // The file as the server serves it back.
  QString served_digest(const RemoteFileInfo &item) {
    const QString out = home.filePath(item.name + ".served");
    QFile::remove(out);
    remote->download(*item.download_url, "/" + item.name, out, *item.digest);
    return md5_of(out);
  }

  // No storage credential (the key id and the secret are both "S3RVER" here) in a log line or
  // anywhere in the engine database's files, free pages included.
  void expect_no_credentials() {
    {
      QMutexLocker lock(&captured_mutex);
      ASSERT_FALSE(captured.isEmpty());
      for (const QString &line : captured) {
        EXPECT_FALSE(line.contains(S3rverPeer::SECRET_KEY)) << line.toStdString();
      }
    }
    for (const char *suffix : {"", "-wal", "-journal"}) {
      QFile file(home.filePath("engine.db") + suffix);
      if (file.open(QIODevice::ReadOnly)) {
        EXPECT_FALSE(file.readAll().contains(S3rverPeer::SECRET_KEY)) << suffix;
      }
    }
  }

  std::unique_ptr<S3rverPeer> s3;
  QJsonObject folder;
  QString parent_id;
};

} // namespace

TEST_F(RemoteS3Upload, SmallAndMultipartFilesGoToTheStorageAndComeBackWhole) {
  struct Case {
    QString name;
    qint64 size;
    bool multipart;
  };
  for (const Case &c : {Case{"small.bin", 300 * 1024, false}, Case{"parts.bin", 12 * MiB + 12345, true}}) {
    SCOPED_TRACE(c.name.toStdString());
    const QString path = write_pattern(home.filePath(c.name), c.size);
    // While the bytes move, the record holds the batch without its credentials.
    int checks = 0;
    upload_check = [&] {
      ++checks;
      const std::optional<Upload> record = dao->transfers().get_upload(std::nullopt, std::nullopt, path);
      ASSERT_TRUE(record.has_value());
      EXPECT_EQ(record->batch.value("provider").toString(), QString("s3"));
      const QVariantMap extra = record->batch.value("extraInfo").toMap();
      EXPECT_EQ(extra.value("bucket").toString(), s3->bucket());
      for (const char *secret : {"accessKeyId", "secretAccessKey", "sessionToken"}) {
        EXPECT_FALSE(extra.contains(secret)) << secret;
      }
    };
    mark();
    const RemoteFileInfo created = remote->stream_file(parent_id, path, c.name);
    EXPECT_EQ(created.name, c.name);
    EXPECT_EQ(created.digest.value_or(QString()), md5_of(path));
    // Part 1 and part 2 of 5 MiB, then the rest.
    EXPECT_EQ(checks, c.multipart ? 3 : 1);

    // The batch was made on the storage handler, and no byte went through the server.
    const QJsonArray created_batches = requests_since_mark("/upload/new/s3");
    ASSERT_EQ(created_batches.size(), 1);
    EXPECT_EQ(
        QJsonDocument::fromJson(header(created_batches[0].toObject(), "OV-metric-tessal-request").toUtf8())
            .object()
            .value("upload.provider")
            .toString(),
        QString("s3"));
    int sent_to_server = 0;
    for (const QJsonValue &r : requests_since_mark("/upload/")) {
      const QString p = r.toObject().value("path").toString();
      sent_to_server += r.toObject().value("method").toString() == "POST" && !p.contains("/new/") &&
                                !p.contains("/execute/") && !p.endsWith("/complete")
                            ? 1
                            : 0;
    }
    EXPECT_EQ(sent_to_server, 0);
    EXPECT_EQ(count("POST", "/complete"), 1);

    EXPECT_EQ(served_digest(created), md5_of(path));
    EXPECT_FALSE(dao->transfers().get_upload(std::nullopt, std::nullopt, path).has_value());
  }
  expect_no_credentials();
}

TEST_F(RemoteS3Upload, InterruptedMultipartUploadResumesWithRenewedCredentials) {
  const QString path = write_pattern(home.filePath("resume.bin"), 16 * MiB);
  upload_check = [&] {
    if (qSharedPointerDynamicCast<FileAction>(Action::get_current_action())->progress() >= 10 * MiB) {
      throw EngineStop();
    }
  };
  EXPECT_THROW(remote->upload(create_args(path)), EngineStop);
  const std::optional<Upload> record = dao->transfers().get_upload(std::nullopt, std::nullopt, path);
  ASSERT_TRUE(record.has_value());
  EXPECT_DOUBLE_EQ(record->progress, 62.5); // two parts of 5 MiB out of 16 MiB
  EXPECT_FALSE(record->batch.value("multiPartUploadId").toString().isEmpty());

  // A restart: the client is new, the credentials come from the server again.
  remote = make_remote();
  double first_percent = -1;
  upload_check = [&] {
    if (first_percent < 0) {
      first_percent = qSharedPointerDynamicCast<FileAction>(Action::get_current_action())->get_percent();
    }
  };
  mark();
  const QJsonValue result = remote->upload(create_args(path));
  EXPECT_EQ(RemoteFileInfo::from_dict(result).digest.value_or(QString()), md5_of(path));
  EXPECT_EQ(count("POST", "/refreshToken"), 1);
  EXPECT_TRUE(requests_since_mark("/upload/new/").isEmpty());
  // The progress starts at the two parts the storage already has.
  EXPECT_DOUBLE_EQ(first_percent, 62.5);
  EXPECT_EQ(served_digest(RemoteFileInfo::from_dict(result)), md5_of(path));
  expect_no_credentials();
}

TEST_F(RemoteS3Upload, LongUploadPingsTheBatchWhenDue) {
  struct Case {
    qint64 interval_ns;
    int pings;
  };
  // Every step is due with an interval of one nanosecond; none of this short upload with the
  // default 55 minutes.
  for (const Case &c : {Case{1, 3}, Case{3300000000000LL, 0}}) {
    SCOPED_TRACE(c.interval_ns);
    const QString path = write_pattern(home.filePath(QString("ping%1.bin").arg(c.pings)), 11 * MiB);
    mark();
    SyncUploader uploader(*remote);
    uploader.set_ping_interval_ns(c.interval_ns);
    const QJsonValue result = uploader.upload(create_args(path));
    EXPECT_EQ(RemoteFileInfo::from_dict(result).digest.value_or(QString()), md5_of(path));
    // The keep-alive read of the batch: GET {api}/upload/{batchId}, without a file index.
    const QString batch_id =
        requests_since_mark("/complete")[0].toObject().value("path").toString().section('/', -3, -3);
    ASSERT_TRUE(batch_id.startsWith("batchId-")) << batch_id.toStdString();
    int pings = 0;
    for (const QJsonValue &r : requests_since_mark("/upload/" + batch_id)) {
      const QJsonObject request = r.toObject();
      if (request.value("method").toString() == "GET" &&
          request.value("path").toString().endsWith("/upload/" + batch_id)) {
        EXPECT_EQ(request.value("status").toInt(), 200);
        ++pings;
      }
    }
    EXPECT_EQ(pings, c.pings);
    QMutexLocker lock(&captured_mutex);
    EXPECT_EQ(captured.filter("Pinging the batchId " + batch_id).size(), c.pings);
  }
}

TEST_F(RemoteS3Upload, CompletionTakesOnlyTheBatchsOwnObjectWhole) {
  const QString path = write_pattern(home.filePath("object.bin"), 100000);
  orvane::Batch batch = remote->client().uploads().batch("s3");
  orvane::Batch other = remote->client().uploads().batch("s3");
  batch.get_uploader(orvane::FileBlob::from_path(path), false, 0)->upload();
  other.get_uploader(orvane::FileBlob::from_path(path), false, 0)->upload();
  ASSERT_FALSE(batch.etag.isEmpty());

  const auto complete = [&](const QJsonObject &changes) {
    QJsonObject body{{"key", batch.key},
                     {"name", "object.bin"},
                     {"fileSize", 100000},
                     {"etag", batch.etag},
                     {"mimeType", "application/octet-stream"}};
    for (auto it = changes.begin(); it != changes.end(); ++it) {
      body[it.key()] = it.value();
    }
    return server
        ->request("POST", "api/v1/upload/" + batch.uid + "/0/complete",
                  QJsonDocument(body).toJson(QJsonDocument::Compact),
                  {{"X-Authentication-Token", token.toUtf8()}, {"Content-Type", "application/json"}})
        .status;
  };
  struct Case {
    const char *what;
    QJsonObject changes;
    long status;
  };
  const Case cases[] = {
      {"another batch's object", {{"key", other.key}}, 400},
      {"a key outside the batches", {{"key", "elsewhere/object.bin"}}, 400},
      {"another object's ETag", {{"etag", "0123456789abcdef0123456789abcdef"}}, 409},
      {"a size the object does not have", {{"fileSize", 99999}}, 400},
      {"a size the object does not have", {{"fileSize", 100001}}, 400},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(complete(c.changes), c.status) << c.what;
    // Nothing was taken into the batch.
    EXPECT_EQ(server
                  ->request("GET", "api/v1/upload/" + batch.uid + "/0", {},
                            {{"X-Authentication-Token", token.toUtf8()}})
                  .status,
              404)
        << c.what;
  }
  EXPECT_EQ(complete({}), 200);
  const QJsonObject info = server
                               ->request("GET", "api/v1/upload/" + batch.uid + "/0", {},
                                         {{"X-Authentication-Token", token.toUtf8()}})
                               .json();
  EXPECT_EQ(info.value("uploadedSize").toInt(), 100000);
}
