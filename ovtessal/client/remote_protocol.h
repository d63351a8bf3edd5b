// Pure rules of the server protocol shared by the remote client and the uploaders: escaping for
// the server's query language, the check that keeps authenticated requests on the engine's own
// server, header value checks, chunking and progress arithmetic, and the name of a
// synchronization root expanded with its parents' names.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace ovtessal {

// For the query language: the backslash first, then "'" and the line breaks, each written as a
// backslash and a character ("\\", "\'", "\n", "\r"), as the server reads them back. No text can
// end a quoted literal early.
QString escape(const QString &text);

// Line feeds and carriage returns only, as in `escape`; applied to uploaded file names.
QString escapeCarriageReturn(const QString &text);

// The path relative to `host` (a base URL ending with "/") of a download URL that is either
// relative to the host or absolute on the host's own scheme, name and port. Throws ValueError
// for another host, a path that leaves the host's base path, any ".." segment (also encoded),
// or a line break.
QString download_path(const QString &host, const QString &url);

// Throws ValueError when a header value holds CR, LF or NUL.
void check_header_value(const QByteArray &name, const QByteArray &value);

// Whether an upload of `size` bytes is chunked: chunking on and the size above the limit.
bool is_chunked_upload(qint64 size, bool chunk_upload, qint64 chunk_limit_bytes);

// Bytes counted as sent after `chunks` chunks of `chunk_size`, never more than `size`.
qint64 uploaded_bytes(qint64 chunk_size, qint64 chunks, qint64 size);

// Percentage of `done` over `size`, kept between 0 and 100 (0 for an unknown or empty size).
double percentage(qint64 done, qint64 size);

// Joins the root's own name and its ancestors' names (nearest parent first) as the expanded
// name: each part shortened to 46 characters, the farthest ancestor first, " - " between them.
QString join_sync_root_name(const QString &own_name, const QStringList &ancestors_nearest_first);

} // namespace ovtessal
