// The update site's "versions.yml": every published version with its channel, the digests of
// its installers and the server versions it works with; and the choice of the version a client
// should run.
#pragma once

#include "ovtessal/updater/login.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <optional>

namespace ovtessal {

// One published version. Texts are kept as the file writes them ("5.10" stays "5.10").
struct VersionEntry {
  QString type;                     // lower-cased
  QString algo;                     // the digest algorithm, lower-cased; empty: sha256
  QMap<QString, QString> checksums; // installer kind -> digest, lower-cased
  std::optional<QString> min;
  std::optional<QString> max;
  QMap<QString, QString> min_all; // base server version -> oldest compatible server version
  QMap<QString, QString> max_all;
};

using Versions = QMap<QString, VersionEntry>;

// The largest versions file read.
inline constexpr qint64 MAX_VERSIONS_FILE_SIZE = 1024 * 1024;

// Reads the file. Text that is not YAML raises UpdateError "Parsing error: {error}"; a document
// that is not a map counts as empty; entries whose key, type or fields are of the wrong kind
// are left out with a log. Version keys are letters, digits, ".", "+" and "-" without "..", and
// types letters, digits, "-" and "_": they name the installer's folder and file on the site.
Versions parse_versions(const QByteArray &text);

// The digest algorithm of an entry: its `algo` when known, else sha256.
QString digest_algorithm(const VersionEntry &entry);
// The installer's digest for `kind` when it is hexadecimal of the algorithm's length.
std::optional<QString> installer_checksum(const VersionEntry &entry, const QString &kind);

// Statuses of the updater.
namespace update_status {
inline const QString UP_TO_DATE = QStringLiteral("up_to_date");
inline const QString UPDATE_AVAILABLE = QStringLiteral("update_available");
inline const QString UPDATING = QStringLiteral("updating");
inline const QString INCOMPATIBLE_SERVER = QStringLiteral("incompatible_server");
inline const QString WRONG_CHANNEL = QStringLiteral("wrong_channel");
inline const QString UNAVAILABLE_SITE = QStringLiteral("unavailable_site");
} // namespace update_status

struct UpdateQuery {
  QString current;
  QString channel;
  std::optional<QString> server_version; // nothing: no bound account
  Login login = Login::NONE;
  QString client_version; // the centralized version asked by the servers, empty when none
  QString broken_version; // a version whose migration failed here, empty when none
};

struct UpdateDecision {
  QString status;
  QString version; // empty: no version to install
  bool operator==(const UpdateDecision &other) const = default;
};

// The status the client is in against `versions`, with the version to install; nothing when
// no decision can be made (every reason is logged).
std::optional<UpdateDecision> decide_update(const Versions &versions, const UpdateQuery &query);

// Whether `version` works with `server_version` and the servers' login kinds.
bool is_compatible(const Versions &versions, const QString &version, const QString &server_version,
                   bool browser_login);

// The highest version key (versions compared as versions), empty when there is none.
QString highest_version(const Versions &versions);

} // namespace ovtessal
