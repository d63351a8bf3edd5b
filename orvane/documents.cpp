/*
 * Builds REST addresses and operations for documents and users, and hands them to the Client held
 * by reference, which must outlive this object. Reads and creation go through path_of, which picks
 * the address form. Moves and untrashing are sent as operations on a "doc:" input. JSON answers
 * are returned as objects, and an answer of another JSON type becomes an empty object.
 */
#include "orvane/documents.h"

#include "orvane/client.h"
#include "orvane/errors.h"

#include <QJsonDocument>

namespace orvane {

// A leading slash selects the path form, where slashes stay as separators: "/a b/c" gives
// ".../path/a%20b/c". Anything else is one id segment, so a slash inside it is encoded too.
QString Documents::path_of(const QString &ref) const {
  if (ref.isEmpty())
    throw InvalidRequest("A document reference cannot be empty");
  if (ref.startsWith('/'))
    return client_.api_path() + "/path" + quote(ref, "/");
  return client_.api_path() + "/id/" + quote(ref);
}

QJsonObject Documents::get(const QString &ref, const QStringList &enrichers, bool fetch_lock,
                           const Headers &headers) {
  // Works on a copy; the headers set below replace the caller's values of the same name.
  Headers h = headers;
  if (!enrichers.isEmpty())
    h.set("enrichers.document", enrichers.join(',').toUtf8());
  if (fetch_lock)
    h.set("fetch-document", "lock");
  return client_.get_json(path_of(ref), h).toObject();
}

QJsonObject Documents::create(const QString &parent_path, const QJsonObject &entity, const Headers &headers) {
  if (!parent_path.startsWith('/'))
    throw InvalidRequest(QString("The parent path %1 must start with /").arg(parent_path));
  Headers h = headers;
  h.set("Content-Type", "application/json");
  return client_
      .request("POST", path_of(parent_path), h, QJsonDocument(entity).toJson(QJsonDocument::Compact))
      .json()
      .toObject();
}

QJsonObject Documents::query(const QString &page_provider, const QStringList &query_params, int page_size,
                             int page_index) {
  Request r;
  r.url = client_.api_path() + "/query/" + quote(page_provider);
  // Each parameter is its own pair, in list order, so two values give queryParams twice.
  for (const QString &param : query_params)
    r.query.append(qMakePair(QString("queryParams"), QString(param)));
  // Zero or less leaves the page size out of the request; the page index is sent regardless.
  if (page_size > 0)
    r.query.append(qMakePair(QString("pageSize"), QString(QString::number(page_size))));
  r.query.append(qMakePair(QString("currentPageIndex"), QString(QString::number(page_index))));
  r.headers.set("Accept", "application/json");
  return client_.send(r).json().toObject();
}

QJsonObject Documents::move(const QString &uid, const QString &target_uid, const QString &name) {
  Operation op;
  op.command = "Document.Move";
  op.input = "doc:" + uid;
  op.params.insert("target", target_uid);
  if (!name.isEmpty())
    op.params.insert("name", name);
  return client_.execute(op).json().toObject();
}

void Documents::untrash(const QString &uid) {
  Operation op;
  op.command = "Document.Untrash";
  op.input = "doc:" + uid;
  client_.execute(op);
}

QString Documents::current_user_id() {
  return client_.get_json(client_.api_path() + "/me").toObject().value("id").toString();
}

QJsonObject Documents::user(const QString &id) {
  return client_.get_json(client_.api_path() + "/user/" + quote(id)).toObject();
}

} // namespace orvane
