// Records of what the server describes: file-system items of the synchronization API
// (RemoteFileInfo), documents of the REST API (OrvaneDocumentInfo), their attached files (Blob)
// and the child document types a folder allows (SubTypeEnricher), each built from the server's
// JSON. A missing mandatory key raises TessalError naming the item.
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>

namespace ovtessal {

// A file attached to a document.
struct Blob {
  QString name;
  QString digest;
  QString digest_algorithm;
  qint64 size = 0;
  QString mimetype;
  QString data;

  // From a blob object: "name" (mandatory), "digest", "digestAlgorithm" (guessed from the
  // digest when absent), "length", "mime-type", "data".
  static Blob from_dict(const QJsonValue &blob);
};

// A file-system item of the server's synchronization API.
struct RemoteFileInfo {
  QString name; // NFC
  QString uid;
  QString parent_uid;
  QString path;
  bool folderish = false;
  std::optional<QDateTime> last_modification_time; // local time
  std::optional<QDateTime> creation_time;          // local time
  std::optional<QString> last_contributor;
  std::optional<QString> digest;           // files only
  std::optional<QString> digest_algorithm; // files only, e.g. "sha256"
  std::optional<QString> download_url;     // files only
  bool can_rename = false;
  bool can_delete = false;
  bool can_update = false;       // always false for folders
  bool can_create_child = false; // always false for files
  std::optional<QString> lock_owner;
  std::optional<QDateTime> lock_created;
  bool can_scroll_descendants = false; // always false for files

  // Raises TessalError "This item is missing mandatory information: <item>" when the item is
  // not an object or lacks "id", "parentId", "path" or "name".
  static RemoteFileInfo from_dict(const QJsonValue &item);

  // Short form for logs.
  QString to_text() const;
};

// A document of the server's REST API. Callers add "root" and "repository" to the JSON first.
struct OrvaneDocumentInfo {
  QString root;
  QString name; // properties "dc:title", NFC
  QString uid;
  std::optional<QString> parent_uid;
  QString path;
  bool folderish = false;
  QDateTime last_modification_time;
  QString last_contributor;
  QString repository = QStringLiteral("default");
  std::optional<QString> doc_type;
  std::optional<QString> version; // "<major>.<minor>"
  std::optional<QString> state;
  bool is_trashed = false;
  bool is_proxy = false;
  bool is_version = false;
  std::optional<QString> lock_owner;
  std::optional<QDateTime> lock_created;
  std::optional<QStringList> permissions;
  QJsonObject properties;

  // Raises TessalError "This document is missing mandatory information: <document>" when
  // "root", "uid", "path", "facets", "lastModified" (ISO 8601), "properties" or its "dc:title"
  // is missing.
  static OrvaneDocumentInfo from_dict(const QJsonValue &doc,
                                      const std::optional<QString> &parent_uid = std::nullopt);

  // The blob at a property path such as "file:content" or "files:files/0/file", or nothing when
  // some step of the path is missing or empty. "note:note" on a "Note" gives the note's text.
  std::optional<Blob> get_blob(const QString &xpath) const;
};

// The child document types a folder allows.
struct SubTypeEnricher {
  QString uid;
  QString path;
  QJsonObject properties;
  QStringList facets; // allowed type names

  // From a document fetched with the "subtypes" enricher. Keeps the types that are not hidden in
  // creation and that are folder types when `folderish`, file types otherwise. Raises TessalError
  // "This Doctype is missing mandatory information: <enricher>".
  static SubTypeEnricher from_dict(const QJsonValue &enricher, bool folderish);
};

} // namespace ovtessal
