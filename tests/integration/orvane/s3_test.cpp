// Direct S3 upload against a real S3 server (s3rver from npm) on the loopback: single PUT,
// multipart with resume after an interruption, signatures the server checks, storage errors.
#include "scripted_server.h"
#include "tests/support/s3rver_peer.h"

#include "orvane/client.h"
#include "orvane/errors.h"
#include "orvane/s3.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

QByteArray md5(const QByteArray &data) {
  return QCryptographicHash::hash(data, QCryptographicHash::Md5);
}

struct Stop : std::runtime_error {
  Stop() : std::runtime_error("stop") {}
};

class S3 : public ::testing::Test {
protected:
  void SetUp() override {
    if (!ovtessal::test_support::S3rverPeer::available())
      GTEST_SKIP() << "s3rver is not installed under "
                   << ovtessal::test_support::S3rverPeer::program().toStdString();
    ASSERT_TRUE(dir.isValid());
    s3rver = std::make_unique<ovtessal::test_support::S3rverPeer>();
    port = s3rver->port();
    server.start();
    client = std::make_unique<orvane::Client>(server.url());
  }

  orvane::Batch make_batch(const QString &id, const QString &secret = "S3RVER") {
    orvane::Batch batch;
    batch.uid = id;
    batch.provider = "s3";
    batch.extra_info =
        QJsonObject{{"bucket", "test-bucket"},        {"baseKey", "uploads/"},
                    {"region", "us-east-1"},          {"endpoint", QString("http://127.0.0.1:%1").arg(port)},
                    {"accessKeyId", "S3RVER"},        {"secretAccessKey", secret},
                    {"sessionToken", "session-token"}};
    batch.set_client(client.get());
    return batch;
  }

  QByteArray make_file(const QString &name, int size) {
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
      data[i] = char((i * 31 + i / 4093) & 0xff);
    QFile f(dir.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
    return data;
  }

  // The stored object, read back with a signed GET.
  QByteArray stored(const QString &key) {
    const QString date = orvane::sigv4::amz_date(QDateTime::currentDateTimeUtc());
    const QByteArray host = QString("127.0.0.1:%1").arg(port).toLatin1();
    const QByteArray empty_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    orvane::sigv4::SignedRequest sr{
        "GET",
        "/test-bucket/" + key,
        {},
        {{"host", host}, {"x-amz-content-sha256", empty_hash}, {"x-amz-date", date.toLatin1()}},
        empty_hash};
    orvane::Request r;
    r.url = QString("http://%1/test-bucket/%2").arg(QString::fromLatin1(host), key);
    r.headers.set("x-amz-content-sha256", empty_hash);
    r.headers.set("x-amz-date", date.toLatin1());
    r.headers.set("Authorization",
                  orvane::sigv4::authorization(sr, "S3RVER", "S3RVER", "us-east-1", "s3", date));
    return client->send(r).body;
  }

  QTemporaryDir dir;
  std::unique_ptr<ovtessal::test_support::S3rverPeer> s3rver;
  int port = 0;
  ScriptedServer server;
  std::unique_ptr<orvane::Client> client;
};

TEST_F(S3, SinglePut) {
  const QByteArray data = make_file("small.bin", 300 * 1024);
  orvane::Batch batch = make_batch("batch-single");
  const orvane::FileBlob blob = orvane::FileBlob::from_path(dir.filePath("small.bin"));
  int chunks = 0;
  auto uploader = batch.get_uploader(blob, false, 0, {[&] { ++chunks; }});
  uploader->upload();
  EXPECT_EQ(batch.etag, QString::fromLatin1(md5(data).toHex()));
  EXPECT_TRUE(stored("uploads/batch-single/0") == data);
  EXPECT_EQ(batch.key, "uploads/batch-single/0");
  EXPECT_TRUE(batch.blobs.contains(0));
  EXPECT_EQ(batch.upload_idx, 1);
  EXPECT_EQ(chunks, 1);
}

TEST_F(S3, MultipartResumesFromTheRecordedParts) {
  const qint64 MiB = 1024 * 1024;
  const QByteArray data = make_file("big.bin", int(12 * MiB));
  orvane::Batch batch = make_batch("batch-multi");
  const orvane::FileBlob blob = orvane::FileBlob::from_path(dir.filePath("big.bin"));

  // Asked for 1 MiB parts: raised to the 5 MiB minimum, so three parts (5, 5, 2 MiB).
  auto first = batch.get_uploader(blob, true, 1 * MiB);
  EXPECT_EQ(first->chunk_size(), 5 * MiB);
  EXPECT_EQ(first->chunk_count(), 3);
  EXPECT_FALSE(batch.multipart_upload_id.isEmpty());
  int steps = 0;
  EXPECT_THROW(first->iter_upload([&] {
    if (++steps == 1)
      throw Stop();
  }),
               Stop);
  EXPECT_EQ(first->uploaded_chunk_ids(), QList<int>{0});
  EXPECT_TRUE(batch.etag.isEmpty());

  // A new uploader from the saved batch map lists the part already stored and sends the rest.
  orvane::Batch resumed = orvane::Batch::from_map(client.get(), batch.to_map());
  auto second = resumed.get_uploader(blob, true, 1 * MiB);
  EXPECT_EQ(second->uploaded_chunk_ids(), QList<int>{0});
  EXPECT_EQ(second->uploaded_size(), 5 * MiB);
  steps = 0;
  second->iter_upload([&] { ++steps; });
  EXPECT_EQ(steps, 2);
  EXPECT_TRUE(second->is_complete());
  EXPECT_FALSE(resumed.etag.isEmpty());
  EXPECT_TRUE(stored("uploads/batch-multi/0") == data);
}

TEST_F(S3, StorageErrorsAreTyped) {
  make_file("f.bin", 1000);
  const orvane::FileBlob blob = orvane::FileBlob::from_path(dir.filePath("f.bin"));

  // An access key the storage does not know.
  orvane::Batch wrong = make_batch("batch-wrong");
  wrong.extra_info.insert("accessKeyId", "UNKNOWNKEY");
  try {
    wrong.get_uploader(blob, false, 0)->upload();
    ADD_FAILURE() << "an unknown access key was accepted";
  } catch (const orvane::S3Error &e) {
    EXPECT_EQ(e.code, "InvalidAccessKeyId");
    EXPECT_EQ(e.status, 403);
    EXPECT_FALSE(e.info.contains("S3RVER")); // the secret never appears in the error
  }
}

} // namespace
