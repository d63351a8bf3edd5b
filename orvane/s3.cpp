/*
 * Uploads a file to an S3 bucket, in one PUT or as a multipart upload that can be resumed, and
 * signs the requests with AWS Signature Version 4. The constructor settles the object key and, for
 * a chunked upload, opens a multipart upload or finds out which parts are already stored;
 * iter_upload then sends the rest and completes it. Requests pass through checked, which turns
 * error answers into S3Error, to s3_request, which signs and sends them. The batch carries the
 * shared state between these steps: key, upload id, part ETags and credentials.
 */
#include "orvane/s3.h"

#include "orvane/client.h"
#include "orvane/digest.h"
#include "orvane/errors.h"

#include <QFile>
#include <QLoggingCategory>
#include <QXmlStreamReader>
#include <algorithm>
#include <openssl/hmac.h>

namespace orvane {
namespace {

Q_LOGGING_CATEGORY(lc, "ovtessal.orvane.s3")

QByteArray hmac(const QByteArray &key, const QByteArray &data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.constData(), key.size(),
            reinterpret_cast<const unsigned char *>(data.constData()), size_t(data.size()), out, &len))
    throw std::runtime_error("HMAC failed");
  // The result is the raw 32-byte digest, not hex, because signing_key feeds each digest as the
  // key of the next HMAC.
  return QByteArray(reinterpret_cast<const char *>(out), int(len));
}

QByteArray sha256_hex(const QByteArray &data) {
  auto hash = get_digest_hash("sha256");
  hash->update(data);
  return hash->hexdigest().toLatin1();
}

// Hashes exactly `length` bytes from `offset` in blocks of at most 1 MiB, so a large part is never
// held in memory whole.
QByteArray sha256_file_hex(const QString &path, qint64 offset, qint64 length) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly) || !file.seek(offset))
    throw std::system_error(errno ? errno : EIO, std::generic_category(),
                            "Cannot read " + path.toStdString());
  auto hash = get_digest_hash("sha256");
  qint64 left = length;
  QByteArray buffer(1024 * 1024, Qt::Uninitialized);
  while (left > 0) {
    const qint64 n = file.read(buffer.data(), std::min<qint64>(left, buffer.size()));
    // A file that ends before `length` bytes raises an error; a hash of fewer bytes would not
    // match the body length announced for the request.
    if (n <= 0)
      throw std::system_error(EIO, std::generic_category(), "Cannot read " + path.toStdString());
    hash->update(buffer.constData(), n);
    left -= n;
  }
  return hash->hexdigest().toLatin1();
}

// First text of each named element of an XML answer.
QMap<QString, QString> xml_fields(const QByteArray &xml, const QStringList &names) {
  QMap<QString, QString> found;
  QXmlStreamReader reader(xml);
  // Malformed XML also ends the loop, since the reader reports its end after an error; the fields
  // found until then are returned, and an empty body gives an empty map.
  while (!reader.atEnd()) {
    if (reader.readNext() == QXmlStreamReader::StartElement) {
      const QString name = reader.name().toString();
      // Names are compared without their namespace prefix. Reading an element consumes it with its
      // children, so a wanted name nested inside another wanted element is not found separately.
      if (names.contains(name) && !found.contains(name))
        found.insert(name, reader.readElementText(QXmlStreamReader::IncludeChildElements));
    }
  }
  return found;
}

QString unquote(QString etag) {
  etag = etag.trimmed();
  if (etag.size() >= 2 && etag.startsWith('"') && etag.endsWith('"'))
    etag = etag.mid(1, etag.size() - 2);
  return etag;
}

} // namespace

S3Credentials S3Credentials::from_extra_info(const QJsonObject &extra_info) {
  S3Credentials c;
  c.access_key_id = extra_info.value("accessKeyId").toString();
  c.secret_access_key = extra_info.value("secretAccessKey").toString();
  c.session_token = extra_info.value("sessionToken").toString();
  c.region = extra_info.value("region").toString();
  // The region is part of the signature scope and of the default host name, so it cannot stay
  // empty; the other absent fields become empty strings.
  if (c.region.isEmpty())
    c.region = "us-east-1";
  c.endpoint = extra_info.value("endpoint").toString();
  c.bucket = extra_info.value("bucket").toString();
  c.base_key = extra_info.value("baseKey").toString();
  return c;
}

// ---------------------------------------------------------------------------------------------
// Signature

namespace sigv4 {

// Keeps only letters, digits and "-._~"; a space becomes "%20", not "+", and a slash becomes
// "%2F", so paths must be encoded segment by segment.
QString uri_encode(const QString &text) {
  return QString::fromLatin1(text.toUtf8().toPercentEncoding());
}

// The result has the form yyyyMMddTHHmmssZ; its first 8 characters are the day used in the scope
// and in the signing key.
QString amz_date(const QDateTime &utc) {
  return utc.toUTC().toString("yyyyMMdd'T'HHmmss'Z'");
}

// Builds the text whose hash is signed. The storage rebuilds it from the request it receives, so
// one differing byte in method, path, query, headers or payload hash makes the signature fail.
// `request.path` must come already encoded, as it is used unchanged.
QByteArray canonical_request(const SignedRequest &request) {
  QList<QPair<QString, QString>> query;
  for (const auto &[k, v] : request.query)
    query.append({uri_encode(k), uri_encode(v)});
  // Sorting follows the encoding because the order is that of the encoded names: uploadId=X and
  // partNumber=2 become "partNumber=2&uploadId=X".
  std::sort(query.begin(), query.end());
  QStringList query_parts;
  for (const auto &[k, v] : query)
    query_parts << k + "=" + v;

  QList<QPair<QByteArray, QByteArray>> headers;
  for (const auto &[name, value] : request.headers)
    headers.append({name.toLower().trimmed(), value.simplified()});
  std::sort(headers.begin(), headers.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  QByteArray canonical_headers;
  QList<QByteArray> names;
  for (const auto &[name, value] : headers) {
    canonical_headers += name + ":" + value + "\n";
    names << name;
  }
  const QString path = request.path.isEmpty() ? QStringLiteral("/") : request.path;
  // Each header line already ends with a newline, so the extra one after them makes the blank line
  // that the format requires before the list of signed names.
  return request.method.toUpper() + "\n" + path.toUtf8() + "\n" + query_parts.join('&').toUtf8() + "\n" +
         canonical_headers + "\n" + names.join(';') + "\n" + request.payload_hash;
}

QByteArray string_to_sign(const QByteArray &canonical, const QString &amz_date, const QString &region,
                          const QString &service) {
  const QString scope = QString("%1/%2/%3/aws4_request").arg(amz_date.left(8), region, service);
  return "AWS4-HMAC-SHA256\n" + amz_date.toLatin1() + "\n" + scope.toUtf8() + "\n" + sha256_hex(canonical);
}

// Chains four HMACs over day, region, service and a fixed ending, so the key is valid only for
// that combination; `date` is the 8-character day, not the full timestamp.
QByteArray signing_key(const QString &secret, const QString &date, const QString &region,
                       const QString &service) {
  const QByteArray k_date = hmac("AWS4" + secret.toUtf8(), date.toUtf8());
  const QByteArray k_region = hmac(k_date, region.toUtf8());
  const QByteArray k_service = hmac(k_region, service.toUtf8());
  return hmac(k_service, "aws4_request");
}

QByteArray authorization(const SignedRequest &request, const QString &access_key, const QString &secret,
                         const QString &region, const QString &service, const QString &amz_date) {
  const QByteArray canonical = canonical_request(request);
  const QByteArray to_sign = string_to_sign(canonical, amz_date, region, service);
  const QByteArray signature = hmac(signing_key(secret, amz_date.left(8), region, service), to_sign).toHex();
  // The names are lowercased and sorted as in canonical_request; both lists must stay identical,
  // or the signature no longer matches the headers it declares.
  QList<QByteArray> names;
  for (const auto &[name, value] : request.headers)
    names << name.toLower().trimmed();
  std::sort(names.begin(), names.end());
  const QString scope = QString("%1/%2/%3/aws4_request").arg(amz_date.left(8), region, service);
  return "AWS4-HMAC-SHA256 Credential=" + access_key.toUtf8() + "/" + scope.toUtf8() +
         ", SignedHeaders=" + names.join(';') + ", Signature=" + signature;
}

} // namespace sigv4

// ---------------------------------------------------------------------------------------------
// Uploader

qint64 S3Uploader::part_size(qint64 size, qint64 wanted) {
  qint64 part = std::max(wanted, MIN_PART_SIZE);
  // Rounds the division up so that the part count never exceeds MAX_PARTS: a size of MAX_PARTS * 3
  // + 1 needs parts of 4 bytes, not 3. This can raise the part size above the wanted one.
  const qint64 needed = (size + MAX_PARTS - 1) / MAX_PARTS;
  return std::max(part, needed);
}

S3Uploader::S3Uploader(Batch &batch, FileBlob blob, bool chunked, qint64 chunk_size,
                       std::vector<ChunkCallback> callbacks, TokenCallback token_callback)
    : Uploader(batch, std::move(blob), chunked, chunked ? part_size(blob.size, chunk_size) : chunk_size,
               std::move(callbacks)),
      token_callback_(std::move(token_callback)) {
  const S3Credentials creds = S3Credentials::from_extra_info(batch_.extra_info);
  if (creds.bucket.isEmpty())
    throw BadResponse("The S3 batch has no bucket");
  // A key already in the batch is kept, so a resumed upload goes on with the same object.
  // Otherwise base key "data/", uid "u1" and file index 0 give "data/u1/0".
  if (batch_.key.isEmpty())
    batch_.key = creds.base_key + batch_.uid + "/" + QString::number(blob_.file_idx);
  if (!chunked_)
    return;
  // An existing upload id means a resumed upload: the stored parts are looked up instead of
  // opening a second multipart upload.
  if (!batch_.multipart_upload_id.isEmpty()) {
    list_parts();
    return;
  }
  const Response created = checked("POST", {{"uploads", ""}}, QByteArray());
  batch_.multipart_upload_id = xml_fields(created.body, {"UploadId"}).value("UploadId");
  if (batch_.multipart_upload_id.isEmpty())
    throw BadResponse("The storage gave no upload id");
}

QString S3Uploader::describe() const {
  return QString("<S3Uploader is_chunked=%1 chunk_count=%2 chunk_size=%3 uploaded_chunks=%4 batch=%5 key=%6>")
      .arg(chunked_ ? "True" : "False")
      .arg(chunk_count_)
      .arg(chunk_size_)
      .arg(uploaded_.size())
      .arg(batch_.uid, batch_.key);
}

// Signs and sends one request without checking its status. An offset of 0 or more takes the body
// from that range of the blob's file; a negative one takes `body`. Credentials are read from the
// batch on every call, so a repeated call sees renewed ones.
Response S3Uploader::s3_request(const QByteArray &method, const QList<QPair<QString, QString>> &query,
                                const QByteArray &body, qint64 file_offset, qint64 file_length,
                                bool with_callbacks) {
  const S3Credentials creds = S3Credentials::from_extra_info(batch_.extra_info);
  QString endpoint = creds.endpoint;
  if (endpoint.isEmpty())
    endpoint = QString("https://s3.%1.amazonaws.com").arg(creds.region);
  if (!endpoint.contains("://"))
    endpoint = "https://" + endpoint;
  // Trailing slashes are dropped because the bucket is added with its own leading slash.
  while (endpoint.endsWith('/'))
    endpoint.chop(1);
  const QUrl base(endpoint);
  QString path = base.path(QUrl::FullyEncoded);
  path += "/" + sigv4::uri_encode(creds.bucket);
  // Splitting first keeps the key's slashes as separators: "a b/c" gives "/a%20b/c".
  for (const QString &segment : batch_.key.split('/'))
    path += "/" + sigv4::uri_encode(segment);

  // The hash goes into the signature, so the file range is read once here and again while it is
  // sent; the file must not change in between.
  const QByteArray payload_hash =
      file_offset >= 0 ? sha256_file_hex(blob_.path, file_offset, file_length) : sha256_hex(body);
  const QString date = sigv4::amz_date(QDateTime::currentDateTimeUtc());
  QByteArray host = base.host().toUtf8();
  const int port = base.port();
  // A default port is left out because the Host header sent for such a URL has none, and the
  // signed host must equal the sent one. QUrl gives -1 when the endpoint names no port.
  if (port > 0 && port != (base.scheme() == "https" ? 443 : 80))
    host += ":" + QByteArray::number(port);

  sigv4::SignedRequest signed_request;
  signed_request.method = method;
  signed_request.path = path;
  signed_request.query = query;
  signed_request.payload_hash = payload_hash;
  signed_request.headers = {
      {"host", host}, {"x-amz-content-sha256", payload_hash}, {"x-amz-date", date.toLatin1()}};
  if (!creds.session_token.isEmpty())
    signed_request.headers.append({"x-amz-security-token", creds.session_token.toUtf8()});

  Request r;
  r.method = method;
  QString url = base.scheme() + "://" + QString::fromUtf8(host) + path;
  QStringList query_parts;
  // The bare "uploads" flag is sent without "=", while canonical_request signs it as "uploads=",
  // the form the signature rules give to an empty value.
  for (const auto &[k, v] : query)
    query_parts << (v.isEmpty() && k == "uploads" ? k : sigv4::uri_encode(k) + "=" + sigv4::uri_encode(v));
  if (!query_parts.isEmpty())
    url += "?" + query_parts.join('&');
  r.url = url;
  for (const auto &[name, value] : signed_request.headers)
    if (name != "host")
      r.headers.set(name, value);
  r.headers.set("Authorization", sigv4::authorization(signed_request, creds.access_key_id,
                                                      creds.secret_access_key, creds.region, "s3", date));
  if (file_offset >= 0) {
    r.body_file = blob_.path;
    r.body_offset = file_offset;
    r.body_length = file_length;
  } else {
    r.body = body;
  }
  if (with_callbacks) {
    r.callbacks = callbacks_;
    // One chunk spans the whole body, so callbacks count parts rather than smaller blocks; the
    // minimum of 1 covers an empty file.
    r.chunk_size = std::max<qint64>(file_length, 1);
  }
  r.timeout = batch_.client()->timeout();
  return batch_.client()->send(r, false);
}

Response S3Uploader::checked(const QByteArray &method, const QList<QPair<QString, QString>> &query,
                             const QByteArray &body, qint64 file_offset, qint64 file_length,
                             bool with_callbacks) {
  for (int attempt = 0;; ++attempt) {
    Response response = s3_request(method, query, body, file_offset, file_length, with_callbacks);
    if (response.ok())
      return response;
    const auto fields = xml_fields(response.body, {"Code", "Message"});
    // An answer without an XML code still gets one from its status, such as "HTTP503".
    const QString code = fields.value("Code", QString("HTTP%1").arg(response.status));
    // Credentials that expired during a long multipart upload are renewed once.
    if (code == "ExpiredToken" && chunked_ && attempt == 0) {
      qCInfo(lc).noquote() << "S3 credentials expired, renewing them for the batch" << batch_.uid;
      batch_.refresh_token();
      if (token_callback_)
        token_callback_(batch_.to_map());
      continue;
    }
    throw S3Error(blob_.name, response.status, code, fields.value("Message"));
  }
}

// Fills uploaded_ with the zero-based indexes of the parts already stored, which iter_upload
// skips. Parts are matched by number alone, so a resumed upload must cut the file with the same
// chunk size as before.
void S3Uploader::list_parts() {
  uploaded_.clear();
  QMap<int, QString> listed;
  QString marker;
  for (int page = 0; page < MAX_PARTS; ++page) {
    QList<QPair<QString, QString>> query{{"uploadId", batch_.multipart_upload_id}};
    if (!marker.isEmpty())
      query.append(qMakePair(QString("part-number-marker"), QString(marker)));
    Response response;
    try {
      response = checked("GET", query, QByteArray());
    } catch (const S3Error &e) {
      if (e.code != "MethodNotAllowed" && e.code != "NotImplemented")
        throw;
      // The storage cannot list parts: trust the parts recorded in the batch.
      qCDebug(lc).noquote() << "Parts cannot be listed, using the" << batch_.part_etags.size()
                            << "recorded ones";
      // Part numbers start at 1 and chunk indexes at 0; numbers outside the current chunk count
      // are ignored. The recorded ETags stay in the batch, as the completion needs them.
      for (auto it = batch_.part_etags.begin(); it != batch_.part_etags.end(); ++it)
        if (it.key() >= 1 && it.key() <= chunk_count_)
          uploaded_.append(it.key() - 1);
      std::sort(uploaded_.begin(), uploaded_.end());
      return;
    }
    QXmlStreamReader reader(response.body);
    int number = 0;
    QString etag;
    bool truncated = false;
    QString next_marker;
    while (!reader.atEnd()) {
      const auto token = reader.readNext();
      if (token == QXmlStreamReader::StartElement) {
        const QString name = reader.name().toString();
        if (name == "Part") {
          // Number and ETag are reset at each Part, so that an incomplete entry cannot inherit the
          // values of the one before.
          number = 0;
          etag.clear();
        } else if (name == "PartNumber") {
          number = reader.readElementText().toInt();
        } else if (name == "ETag") {
          etag = unquote(reader.readElementText());
        } else if (name == "IsTruncated") {
          truncated = reader.readElementText().trimmed() == "true";
        } else if (name == "NextPartNumberMarker") {
          next_marker = reader.readElementText().trimmed();
        }
      } else if (token == QXmlStreamReader::EndElement && reader.name().toString() == "Part") {
        if (number >= 1 && number <= chunk_count_) {
          listed.insert(number, etag);
          if (!uploaded_.contains(number - 1))
            uploaded_.append(number - 1);
        }
      }
    }
    // A missing or repeated marker ends the paging even if the answer claims more, as the same
    // page would be requested again.
    if (!truncated || next_marker.isEmpty() || next_marker == marker)
      break;
    marker = next_marker;
  }
  // The storage's list replaces the recorded ETags, so a part it does not report is uploaded
  // again.
  batch_.part_etags = listed;
  std::sort(uploaded_.begin(), uploaded_.end());
}

void S3Uploader::finish(const QString &etag) {
  batch_.etag = unquote(etag);
  batch_.blobs.insert(blob_.file_idx, blob_);
  // The index only moves forward: after file 2, an upload_idx of 1 becomes 3, while 5 stays 5.
  if (batch_.upload_idx <= blob_.file_idx)
    batch_.upload_idx = blob_.file_idx + 1;
}

void S3Uploader::iter_upload(const std::function<void()> &step) {
  if (!chunked_) {
    const Response response = checked("PUT", {}, QByteArray(), 0, blob_.size, true);
    uploaded_ = {0};
    finish(QString::fromUtf8(response.header("ETag")));
    if (step)
      step();
    return;
  }
  // Sends the parts not yet in uploaded_, in order. When all are present, as after a stop just
  // before completion, the loop sends nothing and the completion follows directly.
  for (int index = 0; index < chunk_count_; ++index) {
    if (uploaded_.contains(index))
      continue;
    const qint64 offset = qint64(index) * chunk_size_;
    // The last part takes what remains: 25 bytes in chunks of 10 give lengths 10, 10 and 5 at
    // offsets 0, 10 and 20.
    const qint64 length = std::min(chunk_size_, blob_.size - offset);
    const Response response =
        checked("PUT", {{"partNumber", QString::number(index + 1)}, {"uploadId", batch_.multipart_upload_id}},
                QByteArray(), offset, std::max<qint64>(length, 0), true);
    // The part is recorded before `step` runs, so a step that saves the batch or throws leaves
    // this part marked as done.
    batch_.part_etags.insert(index + 1, unquote(QString::fromUtf8(response.header("ETag"))));
    uploaded_.append(index);
    std::sort(uploaded_.begin(), uploaded_.end());
    if (step)
      step();
  }
  // The completion lists every part in rising order with the ETag the storage gave; a gap raises
  // an error before anything is sent.
  QByteArray xml = "<CompleteMultipartUpload>";
  for (int number = 1; number <= chunk_count_; ++number) {
    if (!batch_.part_etags.contains(number))
      throw UploadError(blob_.name, QString("Part %1 is missing from the multipart upload").arg(number));
    // ETags are stored without quotes, so the quotes are put back here, and the value is escaped
    // to keep the XML well formed.
    xml += "<Part><PartNumber>" + QByteArray::number(number) + "</PartNumber><ETag>\"" +
           batch_.part_etags.value(number).toHtmlEscaped().toUtf8() + "\"</ETag></Part>";
  }
  xml += "</CompleteMultipartUpload>";
  const Response done = checked("POST", {{"uploadId", batch_.multipart_upload_id}}, xml);
  const auto fields = xml_fields(done.body, {"ETag", "Code", "Message"});
  // The storage may answer 200 with an error document for a completion.
  if (fields.contains("Code") && !fields.contains("ETag"))
    throw S3Error(blob_.name, done.status, fields.value("Code"), fields.value("Message"));
  // The object's final ETag comes from the answer's XML here, whereas a single PUT takes it from
  // the response header.
  finish(fields.value("ETag"));
}

} // namespace orvane
