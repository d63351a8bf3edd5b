// Direct upload to S3 storage for batches of the "s3" handler: AWS Signature Version 4 over
// the library's transport, single PUT or multipart upload (create, parts, list on resume,
// complete). Path-style addressing: {endpoint}/{bucket}/{key}.
#pragma once

#include "orvane/uploads.h"

#include <QDateTime>
#include <QMap>

namespace orvane {

struct S3Credentials {
  QString access_key_id;
  QString secret_access_key;
  QString session_token;
  QString region;
  QString endpoint; // base URL of the storage; empty: the region's public endpoint
  QString bucket;
  QString base_key;

  static S3Credentials from_extra_info(const QJsonObject &extra_info);
};

// AWS Signature Version 4.
namespace sigv4 {

// Parts of a request that the signature covers. `path` is the canonical (percent-encoded) path;
// query items are raw and are encoded here; header names are given as they are sent.
struct SignedRequest {
  QByteArray method;
  QString path;
  QList<QPair<QString, QString>> query;
  QList<QPair<QByteArray, QByteArray>> headers;
  QByteArray payload_hash; // hexadecimal SHA-256 of the body, or "UNSIGNED-PAYLOAD"
};

QByteArray canonical_request(const SignedRequest &request);
QByteArray string_to_sign(const QByteArray &canonical, const QString &amz_date, const QString &region,
                          const QString &service);
QByteArray signing_key(const QString &secret, const QString &date, const QString &region,
                       const QString &service);
// The "Authorization" header value.
QByteArray authorization(const SignedRequest &request, const QString &access_key, const QString &secret,
                         const QString &region, const QString &service, const QString &amz_date);
// "yyyyMMddTHHmmssZ" of a UTC time.
QString amz_date(const QDateTime &utc);
// Encodes a text as S3 wants in canonical paths and queries (RFC 3986 unreserved kept).
QString uri_encode(const QString &text);

} // namespace sigv4

// Sends one blob to S3 storage. Chunked: a multipart upload whose parts are at least 5 MiB (but
// the last) and at most 10,000, the part size raised when needed; otherwise a single PUT.
// The ETag of every stored part is kept in the batch (saved with its map), so that a resume works
// with storages that cannot list the parts of an upload. When the storage reports expired credentials during
// a multipart upload, the batch's credentials are renewed once through the server and the token callback is
// told.
class S3Uploader : public Uploader {
public:
  static constexpr qint64 MIN_PART_SIZE = 5 * 1024 * 1024;
  static constexpr int MAX_PARTS = 10000;

  S3Uploader(Batch &batch, FileBlob blob, bool chunked, qint64 chunk_size,
             std::vector<ChunkCallback> callbacks, TokenCallback token_callback);
  void iter_upload(const std::function<void()> &step) override;
  QString describe() const override;

  // The part size used for a file of `size` bytes when `wanted` is asked.
  static qint64 part_size(qint64 size, qint64 wanted);

private:
  Response s3_request(const QByteArray &method, const QList<QPair<QString, QString>> &query,
                      const QByteArray &body, qint64 file_offset = -1, qint64 file_length = 0,
                      bool with_callbacks = false);
  Response checked(const QByteArray &method, const QList<QPair<QString, QString>> &query,
                   const QByteArray &body, qint64 file_offset = -1, qint64 file_length = 0,
                   bool with_callbacks = false);
  void list_parts();
  void finish(const QString &etag);

  TokenCallback token_callback_;
};

} // namespace orvane
