// Server URLs and the ovtessal:// URLs that the server's web interface and the operating
// system hand to the application.
#pragma once

#include <QMap>
#include <QString>
#include <optional>

namespace ovtessal::utils {

// Drops ":80" from an http authority and ":443" from an https one, then every trailing "/".
QString simplify_url(const QString &url);

using ProtocolUrl = QMap<QString, QString>;

// Parses an ovtessal:// URL into its command and fields:
// -
// "ovtessal://edit/{scheme}/{server}/user/{user}/repo/{repo}/ovdocid/{docid}/filename/{filename}/downloadUrl/{rest}"
//   gives command "download_edit", server_url, user, repo, doc_id, filename, download_url;
// - "ovtessal://{access-online|copy-share-link|direct-transfer|edit-metadata}/{rest}" gives the
//   command and filepath;
// - "ovtessal://token/{document id}/user/{username}" gives command "token", token, username;
// - "ovtessal://authorize?{query}" gives command "authorize" and the decoded query items.
// Nothing for a URL of another scheme, or the outdated "ovtessal://trigger-watch". Raises
// ValueError "Unsupported command {url} in protocol handler" for any other URL, and
// "Invalid command {url}: scheme should be http or https" for an edit URL of another scheme.
std::optional<ProtocolUrl> parse_protocol_url(const QString &url);

// The "ovtessal://direct-transfer/{path}" URL of a local path, percent-encoded so that
// `decode_protocol_path` of its filepath gives back exactly that path.
QString direct_transfer_url(const QString &path);
// A filepath of a protocol URL as the dispatch reads it: cut at "?" or "#", "+" as a space,
// percent escapes decoded.
QString decode_protocol_path(const QString &filepath);

} // namespace ovtessal::utils
