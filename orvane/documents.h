// Documents of the server through REST and the document operations: fetch by uid or path,
// page-provider queries, creation under a parent path, move, untrash, users.
#pragma once

#include "orvane/http.h"

#include <QJsonObject>
#include <QStringList>

namespace orvane {

class Client;

class Documents {
public:
  explicit Documents(Client &client) : client_(client) {}

  // The document map of a uid, or of a path when `ref` starts with "/". `enrichers` adds
  // context parameters ("permissions", "subtypes"); `fetch_lock` adds the lock fields.
  QJsonObject get(const QString &ref, const QStringList &enrichers = {}, bool fetch_lock = false,
                  const Headers &headers = {});
  // Creates a child of the folder at `parent_path` from a document entity.
  QJsonObject create(const QString &parent_path, const QJsonObject &entity, const Headers &headers = {});
  // Page-provider query: {"entries": [...], "isNextPageAvailable": bool}.
  QJsonObject query(const QString &page_provider, const QStringList &query_params = {}, int page_size = 0,
                    int page_index = 0);
  // Moves the document `uid` under the folder `target_uid`, with a new name when given.
  QJsonObject move(const QString &uid, const QString &target_uid, const QString &name = QString());
  void untrash(const QString &uid);
  // The current user's id, and any user's map.
  QString current_user_id();
  QJsonObject user(const QString &id);

  // REST path of a document reference.
  QString path_of(const QString &ref) const;

private:
  Client &client_;
};

} // namespace orvane
