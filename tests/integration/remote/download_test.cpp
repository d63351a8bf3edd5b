// Downloads through the remote client against the development server: resume with a range,
// servers that ignore it or refuse it, digest mismatches, pause after a chunk, refused URLs.
#include "tests/integration/remote/remote_fixture.h"

#include "ovtessal/client/transfer_action.h"
#include "ovtessal/core/exceptions.h"

#include "orvane/errors.h"

#include <QFileInfo>

#include <atomic>
#include <thread>

using namespace ovtessal;
using namespace ovtessal::remote_test;

namespace {

class RemoteDownload : public RemoteFixture {
protected:
  void SetUp() override {
    RemoteFixture::SetUp();
    folder = make_folder("Downloads");
    remote->register_as_root(folder.value("uid").toString());
  }

  RemoteFileInfo file_item(const QString &title, qint64 size, int seed = 0) {
    const QJsonObject doc = make_file_doc(folder.value("path").toString(), title, size, seed);
    RemoteFileInfo info = fs_info(doc.value("uid").toString());
    EXPECT_TRUE(info.download_url.has_value());
    EXPECT_TRUE(info.digest.has_value());
    return info;
  }

  QJsonObject folder;
};

} // namespace

TEST_F(RemoteDownload, InterruptedDownloadResumesWithARange) {
  const RemoteFileInfo info = file_item("big.bin", 100 * MiB);
  const QString out = home.filePath("big.bin.part");
  server->addFault({{"path", "tessalfiles"}, {"cut", true}, {"cutAfter", double(30 * MiB)}});
  EXPECT_THROW(remote->download(*info.download_url, "/big.bin", out, *info.digest), orvane::ConnectionError);
  ASSERT_EQ(QFileInfo(out).size(), 30 * MiB);
  // The record stays for the resume.
  ASSERT_TRUE(dao->transfers().get_download(std::nullopt, QString("/big.bin")).has_value());

  mark();
  EXPECT_EQ(remote->download(*info.download_url, "/big.bin", out, *info.digest), out);
  const QJsonArray gets = requests_since_mark("tessalfiles");
  ASSERT_EQ(gets.size(), 1);
  EXPECT_EQ(header(gets[0].toObject(), "Range"), QString("bytes=31457280-"));
  EXPECT_EQ(gets[0].toObject().value("status").toInt(), 206);
  EXPECT_EQ(QFileInfo(out).size(), 100 * MiB);
  EXPECT_EQ(md5_of(out), *info.digest);
  EXPECT_EQ(dao->transfers().get_download(std::nullopt, QString("/big.bin"))->status, TransferStatus::DONE);
}

TEST_F(RemoteDownload, DownloadInOneChunkKeepsNoRecordAndStillResumes) {
  // Within one chunk there is nothing to pause, so no record is written; the partial file left by
  // a broken connection is still continued with a range.
  const RemoteFileInfo info = file_item("small.bin", 600 * 1024, 3);
  const QString out = home.filePath("small.bin.part");
  server->addFault({{"path", "tessalfiles"}, {"cut", true}, {"cutAfter", double(200 * 1024)}});
  EXPECT_THROW(remote->download(*info.download_url, "/small.bin", out, *info.digest),
               orvane::ConnectionError);
  ASSERT_EQ(QFileInfo(out).size(), 200 * 1024);
  EXPECT_FALSE(dao->transfers().get_download(std::nullopt, QString("/small.bin")).has_value());

  mark();
  EXPECT_EQ(remote->download(*info.download_url, "/small.bin", out, *info.digest), out);
  const QJsonArray gets = requests_since_mark("tessalfiles");
  ASSERT_EQ(gets.size(), 1);
  EXPECT_EQ(header(gets[0].toObject(), "Range"), QString("bytes=204800-"));
  EXPECT_EQ(md5_of(out), *info.digest);
  EXPECT_TRUE(dao->transfers().get_downloads().isEmpty());

  // A record left by an earlier attempt is finished with the file.
  Download left;
  left.path = "/again.bin";
  left.status = TransferStatus::ONGOING;
  left.tmpname = home.filePath("again.part");
  dao->transfers().save_download(left);
  remote->download(*info.download_url, "/again.bin", home.filePath("again.part"), *info.digest);
  EXPECT_EQ(dao->transfers().get_download(std::nullopt, QString("/again.bin"))->status, TransferStatus::DONE);
}

TEST_F(RemoteDownload, PartialFilesNeverCorruptTheResult) {
  // A server that ignores the range sends the whole file: it must replace the partial one; a
  // partial file longer than the server's (416) starts over.
  struct Case {
    const char *name;
    qint64 partial;
    bool ignore_range;
    int expected_status;
  };
  const Case cases[] = {{"ignored", 3 * MiB, true, 200}, {"past-end", 13 * MiB, false, 200}};
  int seed = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const RemoteFileInfo info = file_item(QString("%1.bin").arg(c.name), 12 * MiB, seed++);
    const QString out = make_local_file(QString("%1.part").arg(c.name), c.partial, 'Z');
    if (c.ignore_range) {
      server->addFault({{"path", "tessalfiles"}, {"ignoreRange", true}});
    }
    mark();
    remote->download(*info.download_url, QString("/%1").arg(c.name), out, *info.digest);
    EXPECT_EQ(QFileInfo(out).size(), 12 * MiB);
    EXPECT_EQ(md5_of(out), *info.digest);
    const QJsonArray gets = requests_since_mark("tessalfiles");
    ASSERT_FALSE(gets.isEmpty());
    EXPECT_EQ(gets.last().toObject().value("status").toInt(), c.expected_status);
  }
}

TEST_F(RemoteDownload, DigestMismatchRaisesCorruptedFileAndRemovesTheFile) {
  // Below and above the temporary-file limit (10 MiB): the simple and the chunked check.
  int seed = 5;
  for (qint64 size : {2 * MiB, 11 * MiB}) {
    SCOPED_TRACE(size);
    const RemoteFileInfo info = file_item(QString("c%1.bin").arg(size), size, seed++);
    const QString out = home.filePath(QString("c%1.part").arg(size));
    const QString wrong = "0123456789abcdef0123456789abcdef";
    try {
      remote->download(*info.download_url, QString("/c%1").arg(size), out, wrong);
      ADD_FAILURE() << "no CorruptedFile";
    } catch (const orvane::CorruptedFile &error) {
      EXPECT_EQ(error.expected, wrong);
      EXPECT_EQ(error.computed, *info.digest);
    }
    EXPECT_FALSE(QFileInfo::exists(out));
  }
  // An empty or unknown digest is accepted without a check.
  const RemoteFileInfo info = file_item("nodigest.bin", MiB, 9);
  for (const QString &digest : {QString(), QString("not-a-digest")}) {
    const QString out = home.filePath("nodigest.part");
    QFile::remove(out);
    EXPECT_EQ(remote->download(*info.download_url, "/nodigest", out, digest), out);
    EXPECT_EQ(QFileInfo(out).size(), MiB);
    dao->transfers().remove_transfer(TransferKind::Download, std::nullopt, QString("/nodigest"));
  }
}

TEST_F(RemoteDownload, ResumedDownloadChecksThePartAlreadyOnDisk) {
  // The digest follows the bytes as they arrive; for a resume it starts with the kept part, read
  // back from the file: a kept part that changed on disk is caught, in the simple and the chunked
  // check alike.
  int seed = 30;
  for (qint64 size : {8 * MiB, 24 * MiB}) {
    SCOPED_TRACE(size);
    const RemoteFileInfo info = file_item(QString("k%1.bin").arg(size), size, seed++);
    const QString path = QString("/k%1.bin").arg(size);
    const QString out = home.filePath(QString("k%1.part").arg(size));
    server->addFault({{"path", "tessalfiles"}, {"cut", true}, {"cutAfter", double(5 * MiB)}});
    EXPECT_THROW(remote->download(*info.download_url, path, out, *info.digest), orvane::ConnectionError);
    ASSERT_EQ(QFileInfo(out).size(), 5 * MiB);
    {
      QFile partial(out);
      ASSERT_TRUE(partial.open(QIODevice::ReadWrite));
      partial.seek(MiB + 17);
      const char byte = partial.peek(1).at(0);
      partial.write(QByteArray(1, char(byte ^ 0x5a)));
    }
    mark();
    EXPECT_THROW(remote->download(*info.download_url, path, out, *info.digest), orvane::CorruptedFile);
    EXPECT_EQ(requests_since_mark("tessalfiles")[0].toObject().value("status").toInt(), 206);
    EXPECT_FALSE(QFileInfo::exists(out));

    // The next attempt starts from nothing and ends with the right file.
    EXPECT_EQ(remote->download(*info.download_url, path, out, *info.digest), out);
    EXPECT_EQ(md5_of(out), *info.digest);
  }
}

TEST_F(RemoteDownload, PauseStopsAtTheEndOfTheCurrentChunkAndResumes) {
  const RemoteFileInfo info = file_item("paused.bin", 24 * MiB, 3);
  const QString out = home.filePath("paused.part");
  int chunks = 0;
  download_check = [&] {
    if (++chunks == 5) {
      // The interface pauses the transfer while the fifth chunk arrives.
      const std::optional<Download> record =
          dao->transfers().get_download(std::nullopt, QString("/paused.bin"));
      ASSERT_TRUE(record.has_value());
      dao->transfers().pause_transfer(TransferKind::Download, *record->uid, record->progress);
    }
  };
  EXPECT_THROW(remote->download(*info.download_url, "/paused.bin", out, *info.digest), DownloadPaused);
  const qint64 partial = QFileInfo(out).size();
  EXPECT_GE(partial, 5 * MiB);
  EXPECT_LT(partial, 24 * MiB);
  std::optional<Download> record = dao->transfers().get_download(std::nullopt, QString("/paused.bin"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->status, TransferStatus::PAUSED);
  EXPECT_GT(record->progress, 0.0);

  download_check = nullptr;
  dao->transfers().resume_transfer(TransferKind::Download, *record->uid);
  mark();
  remote->stream_content(QString(), "/paused.bin", out, QString(), info);
  EXPECT_EQ(md5_of(out), *info.digest);
  EXPECT_EQ(header(requests_since_mark("tessalfiles")[0].toObject(), "Range"),
            QString("bytes=%1-").arg(partial));
  // stream_content drops the record once the file is there.
  EXPECT_FALSE(dao->transfers().get_download(std::nullopt, QString("/paused.bin")).has_value());
}

TEST_F(RemoteDownload, UrlsOutsideTheOwnServerAreRefusedBeforeAnyRequest) {
  const RemoteFileInfo info = file_item("ok.bin", 1024);
  QUrl other(server->baseUrl());
  other.setHost("127.0.0.2");
  const QString out = home.filePath("refused.part");
  mark();
  for (const QString &url :
       {other.toString() + *info.download_url, QString("tessalfiles/../../__test__/requests"),
        QString("tessalfiles/%2e%2e/x")}) {
    EXPECT_THROW(remote->download(url, "/refused", out, QString()), ValueError) << url.toStdString();
  }
  EXPECT_TRUE(requests_since_mark().isEmpty());
  EXPECT_FALSE(QFileInfo::exists(out));
}

TEST_F(RemoteDownload, OneClientServesSeveralThreadsAtOnce) {
  // Each thread's transfer has its own action and record: progress and pauses never mix.
  QList<RemoteFileInfo> items;
  for (int i = 0; i < 4; ++i) {
    items << file_item(QString("t%1.bin").arg(i), 12 * MiB, 20 + i);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      try {
        const QString out = home.filePath(QString("t%1.part").arg(i));
        remote->download(*items[i].download_url, QString("/t%1.bin").arg(i), out, *items[i].digest);
        if (md5_of(out) != *items[i].digest) {
          ++failures;
        }
      } catch (const std::exception &) {
        ++failures;
      }
    });
  }
  for (std::thread &t : threads) {
    t.join();
  }
  EXPECT_EQ(failures, 0);
  for (int i = 0; i < 4; ++i) {
    const std::optional<Download> record =
        dao->transfers().get_download(std::nullopt, QString("/t%1.bin").arg(i));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->status, TransferStatus::DONE);
    EXPECT_DOUBLE_EQ(record->progress, 100.0);
  }
}
