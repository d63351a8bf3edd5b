/*
 * Converts the server's JSON into typed records: blobs, file items, documents and the subtypes a
 * folder accepts. Each conversion first checks the mandatory fields and throws a TessalError
 * quoting the JSON when one is missing, then reads the optional ones leniently through shared
 * helpers for text, booleans, dates and digests. A document also keeps its raw properties, which a
 * later blob lookup walks by path. Local time conversions go through a small cache private to each
 * thread, so no locking is needed.
 */
#include "ovtessal/core/objects_remote.h"

#include "orvane/digest.h"
#include "ovtessal/core/exceptions.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QVariant>

#include <array>

namespace ovtessal {

namespace {

// Compact JSON of any value, for error messages.
QString json_text(const QJsonValue &value) {
  if (value.isObject()) {
    return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
  }
  if (value.isArray()) {
    return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
  }
  // Handled before the array trick below, because an undefined value put in an array would be
  // written as null.
  if (value.isUndefined()) {
    return QStringLiteral("undefined");
  }
  // A scalar: serialise it inside an array and drop the brackets.
  const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  // The number 5 is serialised as "[5]", and cutting the first and last byte leaves "5".
  return QString::fromUtf8(text.mid(1, text.size() - 2));
}

// A key present with a null value counts as absent, so mandatory checks reject both cases alike.
bool has(const QJsonObject &obj, const QString &key) {
  const QJsonValue value = obj.value(key);
  return !value.isUndefined() && !value.isNull();
}

// Text of a scalar value; numbers keep their integer form.
QString text_of(const QJsonValue &value) {
  if (value.isString()) {
    return value.toString();
  }
  if (value.isUndefined() || value.isNull()) {
    // The null text, distinct from an empty one, lets callers detect a missing value with
    // isNull().
    return QString();
  }
  // A boolean becomes "true" or "false". An array or object has no such conversion and gives an
  // empty text.
  return value.toVariant().toString();
}

std::optional<QString> optional_text(const QJsonObject &obj, const QString &key) {
  const QJsonValue value = obj.value(key);
  if (value.isUndefined() || value.isNull()) {
    return std::nullopt;
  }
  return text_of(value);
}

bool bool_of(const QJsonObject &obj, const QString &key, bool fallback = false) {
  const QJsonValue value = obj.value(key);
  // Only a real JSON boolean is accepted: the text "true" or the number 1 gives the fallback.
  return value.isBool() ? value.toBool() : fallback;
}

// "digestAlgorithm" lower-cased without "-" (SHA-256 gives sha256), else guessed from the digest.
QString digest_algorithm_of(const QJsonObject &obj, const QString &digest) {
  const QString given = text_of(obj.value(QStringLiteral("digestAlgorithm")));
  if (!given.isEmpty()) {
    return given.toLower().remove(QLatin1Char('-'));
  }
  return orvane::get_digest_algorithm(digest).value_or(QLatin1String(""));
}

// A second since the epoch in local time, or nothing outside the years 1 to 9999. Each conversion
// asks the time-zone rules again, which reads the zone file's attributes several times: a page of
// items holds few distinct seconds (documents made or changed together, and a document's
// creation and last change are often the same second), so each thread keeps its last
// conversions, for at most a second, which is also the longest a change of zone goes unseen.
std::optional<QDateTime> local_time_of(qint64 seconds) {
  struct Conversion {
    qint64 seconds = 0;
    QDateTime date; // a default one is not valid: an empty entry
  };
  constexpr int SLOTS = 64;
  constexpr qint64 KEPT_MS = 1000;
  thread_local std::array<Conversion, SLOTS> kept;
  thread_local QElapsedTimer age;
  // The age counts from the last emptying, not from the last lookup, so frequent use cannot keep
  // an entry alive longer. The first call in a thread finds the timer invalid and starts it.
  if (!age.isValid() || age.elapsed() > KEPT_MS) {
    kept.fill(Conversion{});
    age.start();
  }
  // The unsigned cast keeps the index in range for dates before the epoch: -1 lands in slot 63,
  // where a signed remainder would be negative.
  Conversion &slot = kept[size_t(quint64(seconds) % SLOTS)];
  // Seconds 5 and 69 share slot 5, so the stored second must match too. The validity test matters
  // for second 0, which an empty entry also holds.
  if (slot.date.isValid() && slot.seconds == seconds) {
    return slot.date;
  }
  const QDateTime date = QDateTime::fromSecsSinceEpoch(seconds, Qt::LocalTime);
  if (!date.isValid() || date.date().year() < 1 || date.date().year() > 9999) {
    return std::nullopt;
  }
  // Only accepted dates are stored, so a hit needs no new range check. A different second in the
  // same slot is simply overwritten.
  slot = {seconds, date};
  return date;
}

// A date given as an integer number of milliseconds since the epoch, in local time. Any other
// value, or one outside the years 1 to 9999, gives nothing.
std::optional<QDateTime> local_time_from_millis(const QJsonValue &value) {
  if (!value.isDouble()) {
    return std::nullopt;
  }
  const QVariant number = value.toVariant();
  // Whole numbers come out of the JSON value as LongLong; a number with a fraction comes out as a
  // double and is refused rather than rounded.
  if (number.userType() != QMetaType::LongLong) {
    return std::nullopt;
  }
  const qint64 millis = number.toLongLong();
  qint64 seconds = millis / 1000;
  // Integer division truncates toward zero: -1500 gives -1 with remainder -500, and is corrected
  // to -2. An exact -2000 has remainder 0 and stays at -2.
  if (millis % 1000 < 0) {
    --seconds; // round down for dates before the epoch
  }
  return local_time_of(seconds);
}

// An ISO 8601 date text, nothing when absent or not a valid date.
std::optional<QDateTime> date_from_iso(const QJsonValue &value) {
  if (!value.isString()) {
    return std::nullopt;
  }
  // The result keeps the zone written in the text and is not converted to local time, unlike dates
  // given in milliseconds. A text without a zone is read as local time.
  QDateTime date = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
  if (!date.isValid()) {
    return std::nullopt;
  }
  return date;
}

// Python-like emptiness of a JSON value on a property path.
bool is_empty(const QJsonValue &value) {
  // False, 0, and empty texts, arrays and objects count as empty along with null, so a property
  // path stops at any of them.
  switch (value.type()) {
  case QJsonValue::Undefined:
  case QJsonValue::Null:
    return true;
  case QJsonValue::Bool:
    return !value.toBool();
  case QJsonValue::Double:
    return value.toDouble() == 0.0;
  case QJsonValue::String:
    return value.toString().isEmpty();
  case QJsonValue::Array:
    return value.toArray().isEmpty();
  case QJsonValue::Object:
    return value.toObject().isEmpty();
  }
  return true;
}

// Accepts ASCII digits only, with no sign, so a step such as "-1" is treated as a key and an index
// is never negative.
bool all_digits(const QString &text) {
  if (text.isEmpty()) {
    return false;
  }
  for (QChar c : text) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
      return false;
    }
  }
  return true;
}

} // namespace

// --- Blob ---------------------------------------------------------------------------------------

Blob Blob::from_dict(const QJsonValue &value) {
  const QJsonObject obj = value.toObject();
  // Converting a non-object yields an empty object, which makes the lookup harmless; the explicit
  // type test still rejects the value.
  if (!value.isObject() || !has(obj, QStringLiteral("name"))) {
    throw TessalError(QStringLiteral("This blob is missing mandatory information: %1").arg(json_text(value)));
  }
  Blob blob;
  blob.name = text_of(obj.value(QStringLiteral("name")));
  blob.digest = text_of(obj.value(QStringLiteral("digest")));
  // A missing digest is stored as an empty text rather than a null one. The MIME type and data
  // below follow the same rule.
  if (blob.digest.isNull()) {
    blob.digest = QLatin1String("");
  }
  blob.digest_algorithm = digest_algorithm_of(obj, blob.digest);
  const QJsonValue length = obj.value(QStringLiteral("length"));
  if (length.isDouble()) {
    blob.size = length.toVariant().toLongLong();
  } else if (length.isString()) {
    // Some servers send the length as text.
    blob.size = length.toString().toLongLong();
  }
  blob.mimetype = text_of(obj.value(QStringLiteral("mime-type")));
  if (blob.mimetype.isNull()) {
    blob.mimetype = QLatin1String("");
  }
  blob.data = text_of(obj.value(QStringLiteral("data")));
  if (blob.data.isNull()) {
    blob.data = QLatin1String("");
  }
  return blob;
}

// --- RemoteFileInfo -----------------------------------------------------------------------------

RemoteFileInfo RemoteFileInfo::from_dict(const QJsonValue &item) {
  const QJsonObject obj = item.toObject();
  // Each key is looked up once: a scan reads thousands of items a second.
  const QJsonValue name = obj.value(QStringLiteral("name"));
  const QJsonValue id = obj.value(QStringLiteral("id"));
  const QJsonValue parent_id = obj.value(QStringLiteral("parentId"));
  const QJsonValue path = obj.value(QStringLiteral("path"));
  const auto given = [](const QJsonValue &value) { return !value.isUndefined() && !value.isNull(); };
  const bool complete = item.isObject() && given(name) && given(id) && given(parent_id) && given(path);
  if (!complete) {
    throw TessalError(QStringLiteral("This item is missing mandatory information: %1").arg(json_text(item)));
  }

  RemoteFileInfo info;
  // Composed form: an "e" followed by a combining accent becomes the single character "é", so both
  // spellings compare equal. The path below is kept as sent.
  info.name = text_of(name).normalized(QString::NormalizationForm_C);
  info.uid = text_of(id);
  info.parent_uid = text_of(parent_id);
  info.path = text_of(path);
  info.folderish = bool_of(obj, QStringLiteral("folder"));
  info.last_modification_time = local_time_from_millis(obj.value(QStringLiteral("lastModificationDate")));
  info.creation_time = local_time_from_millis(obj.value(QStringLiteral("creationDate")));
  info.last_contributor = optional_text(obj, QStringLiteral("lastContributor"));
  info.can_rename = bool_of(obj, QStringLiteral("canRename"));
  info.can_delete = bool_of(obj, QStringLiteral("canDelete"));

  if (info.folderish) {
    // Folders carry no content: whatever the server sends for these is ignored.
    info.can_create_child = bool_of(obj, QStringLiteral("canCreateChild"));
    info.can_scroll_descendants = bool_of(obj, QStringLiteral("canScrollDescendants"));
  } else {
    // The digest is read before its algorithm, which may have to be guessed from it.
    QString digest = text_of(obj.value(QStringLiteral("digest")));
    if (digest.isNull()) {
      digest = QLatin1String("");
    }
    info.digest_algorithm = digest_algorithm_of(obj, digest);
    info.digest = digest;
    info.download_url = optional_text(obj, QStringLiteral("downloadURL"));
    info.can_update = bool_of(obj, QStringLiteral("canUpdate"));
  }

  const QJsonValue lock_info = obj.value(QStringLiteral("lockInfo"));
  // Without a filled lock object both lock fields keep their defaults.
  if (!is_empty(lock_info) && lock_info.isObject()) {
    const QJsonObject lock = lock_info.toObject();
    info.lock_owner = optional_text(lock, QStringLiteral("owner"));
    // The lock date is in milliseconds here, while documents send theirs as ISO text.
    info.lock_created = local_time_from_millis(lock.value(QStringLiteral("created")));
  }
  return info;
}

QString RemoteFileInfo::to_text() const {
  return QStringLiteral("RemoteFileInfo(name=%1, uid=%2, parent_uid=%3, path=%4, folderish=%5)")
      .arg(name, uid, parent_uid, path, folderish ? QStringLiteral("True") : QStringLiteral("False"));
}

// --- OrvaneDocumentInfo -------------------------------------------------------------------------

OrvaneDocumentInfo OrvaneDocumentInfo::from_dict(const QJsonValue &value,
                                                 const std::optional<QString> &parent_uid) {
  const QJsonObject doc = value.toObject();
  const QJsonObject props = doc.value(QStringLiteral("properties")).toObject();
  // Parsed before the check so that an unreadable date is rejected just like a missing one.
  const std::optional<QDateTime> modified = date_from_iso(doc.value(QStringLiteral("lastModified")));
  const bool complete = value.isObject() && has(doc, QStringLiteral("root")) &&
                        has(doc, QStringLiteral("uid")) && has(doc, QStringLiteral("path")) &&
                        doc.value(QStringLiteral("facets")).isArray() &&
                        doc.value(QStringLiteral("properties")).isObject() &&
                        has(props, QStringLiteral("dc:title")) && modified.has_value();
  if (!complete) {
    throw TessalError(
        QStringLiteral("This document is missing mandatory information: %1").arg(json_text(value)));
  }

  OrvaneDocumentInfo info;
  info.root = text_of(doc.value(QStringLiteral("root")));
  info.name = text_of(props.value(QStringLiteral("dc:title"))).normalized(QString::NormalizationForm_C);
  info.uid = text_of(doc.value(QStringLiteral("uid")));
  // Taken from the caller, not from the JSON.
  info.parent_uid = parent_uid;
  info.path = text_of(doc.value(QStringLiteral("path")));
  info.folderish = doc.value(QStringLiteral("facets")).toArray().contains(QStringLiteral("Folderish"));
  info.last_modification_time = *modified;
  info.last_contributor = text_of(props.value(QStringLiteral("dc:lastContributor")));
  if (info.last_contributor.isNull()) {
    info.last_contributor = QLatin1String("");
  }
  // An absent repository leaves the record's default in place.
  if (has(doc, QStringLiteral("repository"))) {
    info.repository = text_of(doc.value(QStringLiteral("repository")));
  }
  info.doc_type = optional_text(doc, QStringLiteral("type"));
  // Both halves are needed: major 1 and minor 2 give "1.2", while one alone leaves the version
  // unset.
  if (has(props, QStringLiteral("uid:major_version")) && has(props, QStringLiteral("uid:minor_version"))) {
    info.version = QStringLiteral("%1.%2").arg(text_of(props.value(QStringLiteral("uid:major_version"))),
                                               text_of(props.value(QStringLiteral("uid:minor_version"))));
  }
  info.state = optional_text(doc, QStringLiteral("state"));
  const QJsonValue trashed = doc.value(QStringLiteral("isTrashed"));
  // An explicit boolean decides. Otherwise the state read just above does, and a document without
  // a state is not trashed, since an empty optional never equals a text.
  info.is_trashed = trashed.isBool() ? trashed.toBool() : info.state == QStringLiteral("deleted");
  info.is_proxy = bool_of(doc, QStringLiteral("isProxy"));
  info.is_version = bool_of(doc, QStringLiteral("isVersion"));
  info.lock_owner = optional_text(doc, QStringLiteral("lockOwner"));
  info.lock_created = date_from_iso(doc.value(QStringLiteral("lockCreated")));
  const QJsonValue permissions =
      doc.value(QStringLiteral("contextParameters")).toObject().value(QStringLiteral("permissions"));
  // An empty array sets an empty list, whereas a missing or malformed one leaves the field
  // untouched.
  if (permissions.isArray()) {
    QStringList list;
    for (const QJsonValue &permission : permissions.toArray()) {
      list << text_of(permission);
    }
    info.permissions = list;
  }
  info.properties = props;
  return info;
}

std::optional<Blob> OrvaneDocumentInfo::get_blob(const QString &xpath) const {
  // A note's content is its own text, not a blob object, so a blob is built here with a digest
  // computed over the UTF-8 bytes. An empty note gives nothing.
  if (xpath == QStringLiteral("note:note") && doc_type == QStringLiteral("Note")) {
    const QString note = text_of(properties.value(QStringLiteral("note:note")));
    if (note.isEmpty()) {
      return std::nullopt;
    }
    const QByteArray bytes = note.toUtf8();
    Blob blob;
    blob.name = text_of(properties.value(QStringLiteral("dc:title")));
    blob.digest = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
    blob.digest_algorithm = QStringLiteral("md5");
    // Counting in UCS-4 makes an emoji such as "😀" one character, though it takes two UTF-16 units
    // and four UTF-8 bytes.
    blob.size = note.toUcs4().size(); // characters, not bytes
    blob.mimetype = text_of(properties.value(QStringLiteral("note:mime_type")));
    if (blob.mimetype.isNull()) {
      blob.mimetype = QLatin1String("");
    }
    blob.data = note;
    return blob;
  }

  // For "files:files/0/file" the walk takes the property "files:files", then element 0 of that
  // array, then the key "file". Splitting always yields at least one step, so reading the first is
  // valid even for an empty path.
  const QStringList steps = xpath.split(QLatin1Char('/'));
  QJsonValue current = properties.value(steps.first());
  if (is_empty(current)) {
    return std::nullopt;
  }
  for (int i = 1; i < steps.size(); ++i) {
    const QString &step = steps.at(i);
    if (all_digits(step)) {
      bool ok = false;
      const int index = step.toInt(&ok);
      const QJsonArray list = current.toArray();
      // The conversion fails for digits too large for an int, and that ends the lookup like an
      // index past the end. No lower bound is needed because signs were excluded.
      if (!current.isArray() || !ok || index >= list.size()) {
        return std::nullopt;
      }
      current = list.at(index);
    } else {
      if (!current.isObject()) {
        return std::nullopt;
      }
      current = current.toObject().value(step);
    }
    if (is_empty(current)) {
      return std::nullopt;
    }
  }
  // A path ending on a plain text or number gives nothing, but an object without a name still
  // makes the conversion below throw.
  if (!current.isObject()) {
    return std::nullopt;
  }
  return Blob::from_dict(current);
}

// --- SubTypeEnricher ----------------------------------------------------------------------------

SubTypeEnricher SubTypeEnricher::from_dict(const QJsonValue &value, bool folderish) {
  const QJsonObject doc = value.toObject();
  const QJsonValue subtypes =
      doc.value(QStringLiteral("contextParameters")).toObject().value(QStringLiteral("subtypes"));
  const bool complete = value.isObject() && has(doc, QStringLiteral("uid")) &&
                        has(doc, QStringLiteral("path")) &&
                        doc.value(QStringLiteral("properties")).isObject() && subtypes.isArray();
  if (!complete) {
    throw TessalError(
        QStringLiteral("This Doctype is missing mandatory information: %1").arg(json_text(value)));
  }

  SubTypeEnricher enricher;
  enricher.uid = text_of(doc.value(QStringLiteral("uid")));
  enricher.path = text_of(doc.value(QStringLiteral("path")));
  enricher.properties = doc.value(QStringLiteral("properties")).toObject();
  for (const QJsonValue &entry : subtypes.toArray()) {
    const QJsonObject subtype = entry.toObject();
    const QJsonArray facets = subtype.value(QStringLiteral("facets")).toArray();
    // Entries without a textual type, or hidden from creation, are skipped without an error, so
    // the result may be empty.
    if (!subtype.value(QStringLiteral("type")).isString() ||
        facets.contains(QStringLiteral("HiddenInCreation"))) {
      continue;
    }
    // Keeps one side only: with "Folder" carrying the Folderish facet and "File" lacking it, true
    // selects "Folder" and false selects "File". The list named facets receives these type names.
    if (facets.contains(QStringLiteral("Folderish")) == folderish) {
      enricher.facets << subtype.value(QStringLiteral("type")).toString();
    }
  }
  return enricher;
}

} // namespace ovtessal
