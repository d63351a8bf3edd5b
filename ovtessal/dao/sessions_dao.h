// The Direct Transfer sessions of one engine database: the Sessions rows with their counts and
// statuses, and the documents each session created (SessionItems), on the engine database's
// connections and under its write lock. Changes are announced by the engine database's
// sessionUpdated and directTransferUpdated.
#pragma once

#include "ovtessal/core/objects_transfer.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace ovtessal {

class EngineDAO;

class SessionsDAO {
public:
  explicit SessionsDAO(EngineDAO &dao) : dao_(dao) {}
  SessionsDAO(const SessionsDAO &) = delete;
  SessionsDAO &operator=(const SessionsDAO &) = delete;

  qint64 create_session(const QString &remote_path, const QString &remote_ref, qint64 total,
                        const QString &engine_uid, const QString &description);
  std::optional<Session> get_session(qint64 uid) const;
  // One more item uploaded; done once every item is.
  std::optional<Session> update_session(qint64 uid);
  // One item fewer (it was cancelled).
  std::optional<Session> decrease_session_counts(qint64 uid);
  void change_session_status(qint64 uid, TransferStatus status);
  // The session with its uploads.
  void pause_session(qint64 uid);
  // The session's uploads resume and its items are queued again, those with an upload first.
  void resume_session(qint64 uid);
  // Removes the session's items and uploads; answers the batches of the removed uploads.
  QList<QVariantMap> cancel_session(qint64 uid);
  QList<QVariantMap> get_active_sessions_raw() const;
  QList<QVariantMap> get_completed_sessions_raw(int limit = 1) const;
  void save_session_item(qint64 session_uid, const QJsonObject &item);
  QList<QJsonObject> get_session_items(qint64 session_uid) const;
  // The "path", "properties" -> "dc:title" and "type" of each item, in stored order, as UTF-8
  // bytes valid during the call, without reading the items whole. `begin` runs before each
  // attempt of the read (a retried read starts over).
  using ItemFields =
      std::function<void(const QByteArray &path, const QByteArray &title, const QByteArray &type)>;
  void each_session_item_fields(qint64 session_uid, const std::function<void()> &begin,
                                const ItemFields &fields) const;

private:
  EngineDAO &dao_;
};

} // namespace ovtessal
