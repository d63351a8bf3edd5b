/*
 * Converts the shared enumerations to and from their stored texts and integers, and checks the
 * connection error codes against libcurl at build time. The reverse lookups try a written-out list
 * of enumerators through the forward conversion, so a new enumerator needs a place in that list as
 * well as in the switch.
 */
#include "ovtessal/core/constants.h"

#include <curl/curl.h>

namespace ovtessal {

// Arrays compare position by position, so both lists must keep the same order: 18 pairs with
// CURLE_PARTIAL_FILE, 28 with CURLE_OPERATION_TIMEDOUT.
static_assert(CONNECTION_ERROR == std::array<int, 8>{CURLE_PARTIAL_FILE, CURLE_RECV_ERROR, CURLE_SEND_ERROR,
                                                     CURLE_GOT_NOTHING, CURLE_COULDNT_RESOLVE_PROXY,
                                                     CURLE_COULDNT_RESOLVE_HOST, CURLE_COULDNT_CONNECT,
                                                     CURLE_OPERATION_TIMEDOUT});

QString to_text(DelAction action) {
  switch (action) {
  case DelAction::DEL_SERVER:
    return QStringLiteral("delete_server");
  case DelAction::UNSYNC:
    return QStringLiteral("unsync");
  case DelAction::ROLLBACK:
    return QStringLiteral("rollback");
  }
  // Reached only by a value cast from an integer that matches no enumerator.
  return QString();
}

std::optional<DelAction> del_action_from_text(const QString &text) {
  for (auto action : {DelAction::DEL_SERVER, DelAction::UNSYNC, DelAction::ROLLBACK}) {
    // The match is exact and case-sensitive; an empty text matches no action.
    if (to_text(action) == text) {
      return action;
    }
  }
  return std::nullopt;
}

QString to_text(DigestStatus status) {
  switch (status) {
  case DigestStatus::OK:
    return QStringLiteral("OK");
  case DigestStatus::REMOTE_HASH_EMPTY:
    return QStringLiteral("REMOTE_HASH_EMPTY");
  case DigestStatus::REMOTE_HASH_ASYNC:
    return QStringLiteral("REMOTE_HASH_ASYNC");
  case DigestStatus::REMOTE_HASH_EXOTIC:
    return QStringLiteral("REMOTE_HASH_EXOTIC");
  }
  return QString();
}

QString to_text(TransferStatus status) {
  switch (status) {
  case TransferStatus::ONGOING:
    return QStringLiteral("ONGOING");
  case TransferStatus::PAUSED:
    return QStringLiteral("PAUSED");
  case TransferStatus::SUSPENDED:
    return QStringLiteral("SUSPENDED");
  case TransferStatus::DONE:
    return QStringLiteral("DONE");
  case TransferStatus::CANCELLED:
    return QStringLiteral("CANCELLED");
  }
  return QString();
}

std::optional<TransferStatus> transfer_status_from_value(int value) {
  // Comparing with listed statuses instead of casting keeps a stored 5 from becoming a status
  // without a name.
  for (auto status : {TransferStatus::ONGOING, TransferStatus::PAUSED, TransferStatus::SUSPENDED,
                      TransferStatus::DONE, TransferStatus::CANCELLED}) {
    if (to_value(status) == value) {
      return status;
    }
  }
  return std::nullopt;
}

TransferStatus transfer_status_from_value(int value, TransferStatus fallback) {
  // With fallback PAUSED, 4 gives DONE and 5 gives PAUSED.
  return transfer_status_from_value(value).value_or(fallback);
}

} // namespace ovtessal
