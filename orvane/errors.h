// Typed errors of the server client library. Every failure of a request surfaces as one of
// these, so that callers can tell a refused credential from a conflict, a broken connection
// or a corrupted download without reading texts.
#pragma once

#include <QByteArray>
#include <QString>
#include <stdexcept>

namespace orvane {

// Root of the library's errors.
class OrvaneError : public std::runtime_error {
public:
  explicit OrvaneError(const QString &message) : std::runtime_error(message.toStdString()) {}
  QString message() const { return QString::fromStdString(what()); }
};

// A request the library refuses to send: a header value holding a line break, a path that
// climbs above the server's base URL, a missing mandatory parameter.
class InvalidRequest : public OrvaneError {
public:
  using OrvaneError::OrvaneError;
};

// An answer that cannot be read: not JSON where JSON is expected, missing fields.
class BadResponse : public OrvaneError {
public:
  using OrvaneError::OrvaneError;
};

// The server answered with an error status.
class HTTPError : public OrvaneError {
public:
  HTTPError(int status_code, const QString &error_message, const QByteArray &response_body = {})
      : OrvaneError(QString("HTTP %1: %2").arg(status_code).arg(error_message)), status(status_code),
        server_message(error_message), body(response_body) {}
  int status;
  QString server_message; // the "message" of the server's error body, or the status text
  QByteArray body;        // the raw error body (bounded)
};

// 401: a missing or bad credential.
class Unauthorized : public HTTPError {
public:
  using HTTPError::HTTPError;
};

// 403: a refused right.
class Forbidden : public HTTPError {
public:
  using HTTPError::HTTPError;
};

// 409: the request conflicts with the server's state.
class Conflict : public HTTPError {
public:
  using HTTPError::HTTPError;
};

// 409 with the code "ONGOING_REQUEST": the same idempotent request still runs on the server.
class OngoingRequestError : public Conflict {
public:
  using Conflict::Conflict;
};

// 400: bad parameters or a bad query.
class BadQuery : public HTTPError {
public:
  using HTTPError::HTTPError;
};

// The transport failed before a whole answer arrived: refused or reset connection, name
// resolution, TLS handshake, proxy. `curl_code` is the transport's code, `os_errno` the system
// error number when one is known (0 otherwise).
class ConnectionError : public OrvaneError {
public:
  ConnectionError(const QString &message, int transport_code = 0, int system_errno = 0)
      : OrvaneError(message), curl_code(transport_code), os_errno(system_errno) {}
  int curl_code;
  int os_errno;
};

// No answer, or no bytes, within the time allowed.
class TimeoutError : public ConnectionError {
public:
  using ConnectionError::ConnectionError;
};

// The answer's body was cut before its announced end.
class ChunkedEncodingError : public ConnectionError {
public:
  using ConnectionError::ConnectionError;
};

// The server's certificate could not be verified, or the client certificate was refused.
class SSLError : public ConnectionError {
public:
  using ConnectionError::ConnectionError;
};

// The proxy could not be reached or refused the request.
class ProxyError : public ConnectionError {
public:
  using ConnectionError::ConnectionError;
};

// A downloaded file whose digest is not the expected one.
class CorruptedFile : public OrvaneError {
public:
  CorruptedFile(const QString &file_path, const QString &expected_digest, const QString &computed_digest)
      : OrvaneError(QString("Corrupted file %1: expected digest = %2, computed digest = %3")
                        .arg(file_path, expected_digest, computed_digest)),
        path(file_path), expected(expected_digest), computed(computed_digest) {}
  QString path;
  QString expected;
  QString computed;
};

// An upload that failed on the storage side (direct S3 upload); `info` holds the storage's
// error code and text (for instance "ExpiredToken").
class UploadError : public OrvaneError {
public:
  UploadError(const QString &file_name, const QString &error_info)
      : OrvaneError(QString("Unable to upload file '%1': %2").arg(file_name, error_info)), name(file_name),
        info(error_info) {}
  QString name;
  QString info;
};

// An error answer of S3 storage, with its code ("NoSuchUpload", "ExpiredToken", ...).
class S3Error : public UploadError {
public:
  S3Error(const QString &file_name, int status_code, const QString &error_code, const QString &error_message)
      : UploadError(file_name, QString("%1 (%2): %3").arg(error_code).arg(status_code).arg(error_message)),
        status(status_code), code(error_code), s3_message(error_message) {}
  int status;
  QString code;
  QString s3_message;
};

// A failed OAuth2 step (authorization URL, code exchange, refresh).
class OAuth2Error : public OrvaneError {
public:
  using OrvaneError::OrvaneError;
};

} // namespace orvane
