// The application's constants and shared enumerations: names, timeouts, batch sizes, markers,
// the system error codes that mean "disk full" or "path too long", and the status values of
// transfers and sessions.
#pragma once

#include <QString>
#include <QtGlobal>

#include <array>
#include <cerrno>
#include <optional>

namespace ovtessal {

// Platform flags: true on the running system only.
#if defined(Q_OS_WIN)
inline constexpr bool WINDOWS = true;
#else
inline constexpr bool WINDOWS = false;
#endif
#if defined(Q_OS_MACOS)
inline constexpr bool MAC = true;
#else
inline constexpr bool MAC = false;
#endif
#if defined(Q_OS_LINUX)
inline constexpr bool LINUX = true;
#else
inline constexpr bool LINUX = false;
#endif

// Names.
inline const QString OVTESSAL_SCHEME = QStringLiteral("ovtessal");
inline const QString BUNDLE_IDENTIFIER = QStringLiteral("org.orvane.tessal");
inline const QString APP_NAME = QStringLiteral("Orvane Tessal");
inline const QString COMPANY = QStringLiteral("Orvane");
inline const QString DEFAULT_CHANNEL = QStringLiteral("centralized");
inline const QString TOKEN_PERMISSION = QStringLiteral("ReadWrite");
// The only engine type.
inline const QString DEFAULT_SERVER_TYPE = QStringLiteral("OVTESSAL");
// Windows configuration key.
inline const QString CONFIG_REGISTRY_KEY = QStringLiteral("Software\\Orvane\\Tessal");

// Timeouts, in seconds.
inline constexpr int TIMEOUT = 20;                         // HTTP timeout when the option is not positive
inline constexpr int STARTUP_PAGE_CONNECTION_TIMEOUT = 30; // login-type probe
inline constexpr int TX_TIMEOUT = 21600;                   // long server transactions (6 hours)

// Sizes and counts.
inline constexpr qint64 FILE_BUFFER_SIZE = 1048576; // bytes per read when hashing and downloading
inline constexpr int MAX_LOG_DISPLAYED = 50000;     // log records kept in memory for reports
inline constexpr int BATCH_SIZE = 500;              // items per page of descendant scrolling
inline constexpr int DT_MONITORING_MAX_ITEMS = 20;
inline constexpr int DT_ACTIVE_SESSIONS_MAX_ITEMS = 15;

// Characters refused in new folder names.
inline const QString INVALID_CHARS = QStringLiteral("/:\\|*><?\"");

// The local root of an engine: the empty relative path.
inline const QString ROOT = QStringLiteral("");

// Local digest of a file that could not be read.
inline const QString UNACCESSIBLE_HASH = QStringLiteral("TO_COMPUTE");

// Prefix of the server's top-level folder item id.
inline const QString SYNC_ROOT =
    QStringLiteral("/org.orvane.tessal.service.impl.DefaultTopLevelFolderItemFactory#");
// Marker in the ids of synchronization roots.
inline const QString WORKSPACE_ROOT = QStringLiteral("defaultSyncRootFolderItemFactory");

// Document ids: hexadecimal digits in either case.
inline const QString DOC_UID_REG =
    QStringLiteral("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");

// System error codes that mean that the disk is full: quota exceeded, file too large, out of
// memory, no space on device, no buffer space, result out of range.
inline constexpr std::array<int, 6> NO_SPACE_ERRORS = {EDQUOT, EFBIG, ENOMEM, ENOSPC, ENOBUFS, ERANGE};

// System error codes that mean that a path is too long.
#if defined(Q_OS_WIN)
inline constexpr std::array<int, 7> LONG_FILE_ERRORS = {ENAMETOOLONG, 111, 121, 123, 124, 206, 1223};
#else
inline constexpr std::array<int, 1> LONG_FILE_ERRORS = {ENAMETOOLONG};
#endif

// HTTP client (libcurl) result codes treated as an unreachable server: broken transfers
// (partial body, receive error, also on a malformed chunk), send error, empty answer, proxy or
// host not resolved, connection refused, timeout. Checked against the libcurl names at build time.
inline constexpr std::array<int, 8> CONNECTION_ERROR = {18, 56, 55, 52, 5, 6, 7, 28};

constexpr bool is_no_space_error(int error_code) {
  for (int code : NO_SPACE_ERRORS) {
    if (code == error_code) {
      return true;
    }
  }
  return false;
}

constexpr bool is_long_file_error(int error_code) {
  for (int code : LONG_FILE_ERRORS) {
    if (code == error_code) {
      return true;
    }
  }
  return false;
}

constexpr bool is_connection_error(int curl_code) {
  for (int code : CONNECTION_ERROR) {
    if (code == curl_code) {
      return true;
    }
  }
  return false;
}

// What a local deletion does: delete on the server, stop synchronizing the document, or
// restore the local file.
enum class DelAction { DEL_SERVER, UNSYNC, ROLLBACK };

// "delete_server", "unsync", "rollback".
QString to_text(DelAction action);
// The action of a stored text, nothing for an unknown text.
std::optional<DelAction> del_action_from_text(const QString &text);

// Whether a remote digest can be used.
enum class DigestStatus : int {
  OK = 0,
  REMOTE_HASH_EMPTY = 1,
  REMOTE_HASH_ASYNC = 2,
  REMOTE_HASH_EXOTIC = 3
};

// "OK", "REMOTE_HASH_EMPTY", ... (the reason codes recorded on unsynchronized pairs).
QString to_text(DigestStatus status);

// Status of downloads, uploads and sessions (5 is not used).
enum class TransferStatus : int { ONGOING = 1, PAUSED = 2, SUSPENDED = 3, DONE = 4, CANCELLED = 6 };

// "ONGOING", "PAUSED", ...
QString to_text(TransferStatus status);
// The stored integer value.
constexpr int to_value(TransferStatus status) {
  return static_cast<int>(status);
}
// The status of a stored value, nothing for a value that is not a status.
std::optional<TransferStatus> transfer_status_from_value(int value);
// The status of a stored value, `fallback` for a value that is not a status.
TransferStatus transfer_status_from_value(int value, TransferStatus fallback);

} // namespace ovtessal
