/*
 * Turns the YAML list of published versions into checked entries and picks from them the version a
 * client should run. parse_versions drops an entry that read_entry finds a problem in and keeps
 * the others. decide_update then gathers the versions that is_compatible accepts for the server,
 * narrows them by channel, and compares the chosen target with the running version to get a
 * status. The functions keep no state between calls, and the order of versions comes from
 * orvane::version_compare, not from the order of the map.
 */
#include "ovtessal/updater/versions_file.h"

#include "ovtessal/updater/update_errors.h"

#include "orvane/version.h"

#include <QLoggingCategory>
#include <QRegularExpression>

#include <yaml-cpp/yaml.h>

namespace ovtessal {
namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.updater")

const QRegularExpression VERSION_KEY(QStringLiteral("^[A-Za-z0-9.+-]+$"));
const QRegularExpression TYPE_TEXT(QStringLiteral("^[A-Za-z0-9_-]+$"));
const QRegularExpression HEX(QStringLiteral("^[0-9a-f]+$"));
// Needs at least two numeric parts, then optional suffixes in this order: "10.10" and
// "10.10-HF05-SNAPSHOT" match, "10" does not. decide_update finds no compatible version for a
// server whose version does not match.
const QRegularExpression SERVER_VERSION(QStringLiteral("^\\d+(\\.\\d+)+(-HF\\d+|)(-SNAPSHOT|)(-I.*|)$"),
                                        QRegularExpression::CaseInsensitiveOption);

QString text_of(const YAML::Node &node) {
  return QString::fromStdString(node.Scalar());
}

const char *kind_of(const YAML::Node &node) {
  switch (node.Type()) {
  case YAML::NodeType::Map:
    return "map";
  case YAML::NodeType::Sequence:
    return "list";
  case YAML::NodeType::Scalar:
    return "text";
  case YAML::NodeType::Null:
    return "null";
  default:
    return "undefined";
  }
}

// A map of scalars to scalars; false when the node is anything else.
bool read_text_map(const YAML::Node &node, QMap<QString, QString> &out) {
  if (!node.IsMap())
    return false;
  for (auto it = node.begin(); it != node.end(); ++it) {
    // Pairs read before the bad one stay in `out`; read_entry then reports a problem and its
    // caller drops the whole entry.
    if (!it->first.IsScalar() || !it->second.IsScalar())
      return false;
    out.insert(text_of(it->first), text_of(it->second));
  }
  return true;
}

// Reads one entry; the reason it is unusable, or empty.
QString read_entry(const YAML::Node &node, VersionEntry &entry) {
  // Tested before the lookups below, since yaml-cpp throws when a scalar is indexed by key.
  if (!node.IsMap())
    return QString("its description is a %1, not a map").arg(kind_of(node));
  const YAML::Node type = node["type"];
  if (!type.IsScalar() || !TYPE_TEXT.match(text_of(type)).hasMatch())
    return QStringLiteral("its type is missing or not a plain name");
  entry.type = text_of(type).toLower();
  // An entry without checksums is kept and can still be chosen; installer_checksum then returns
  // nothing for it.
  if (const YAML::Node checksum = node["checksum"]; checksum.IsDefined() && !checksum.IsNull()) {
    QMap<QString, QString> values;
    if (!read_text_map(checksum, values))
      return QStringLiteral("its checksum is not a map of texts");
    // take removes "algo" from the map, so the loop below sees only installer kinds.
    entry.algo = values.take(QStringLiteral("algo")).toLower();
    for (auto it = values.cbegin(); it != values.cend(); ++it)
      entry.checksums.insert(it.key(), it.value().toLower());
  }
  // A missing or null bound stays unset. is_compatible treats the two differently: no min refuses
  // the version, no max leaves it open upwards.
  for (const auto &[name, field] : {std::pair{"min", &entry.min}, std::pair{"max", &entry.max}}) {
    const YAML::Node value = node[name];
    if (!value.IsDefined() || value.IsNull())
      continue;
    if (!value.IsScalar())
      return QString("its %1 is not a text").arg(name);
    *field = text_of(value);
  }
  for (const auto &[name, field] :
       {std::pair{"min_all", &entry.min_all}, std::pair{"max_all", &entry.max_all}}) {
    const YAML::Node value = node[name];
    if (!value.IsDefined() || value.IsNull())
      continue;
    if (!read_text_map(value, *field))
      return QString("its %1 is not a map of texts").arg(name);
  }
  return QString();
}

// The version's bound for the server: the entry of its base version in the map, else the
// single bound; upper-cased.
std::optional<QString> bound(const std::optional<QString> &single, const QMap<QString, QString> &all,
                             const QString &server_version) {
  // For the server "10.10-HF05" the base is "10.10", so an entry under "10.10" in the map wins
  // even when the single bound is set.
  const QString base = server_version.section('-', 0, 0);
  if (all.contains(base))
    return all.value(base).toUpper();
  if (single)
    return single->toUpper();
  return std::nullopt;
}

} // namespace

Versions parse_versions(const QByteArray &text) {
  YAML::Node root;
  try {
    root = YAML::Load(text.toStdString());
  } catch (const YAML::Exception &error) {
    throw UpdateError(QString("Parsing error: %1").arg(QString::fromStdString(error.what())));
  }
  Versions versions;
  // An empty document loads as a null node and ends here too, with a warning and no versions.
  if (!root.IsMap()) {
    qCWarning(lc).noquote() << QString("versions has invalid type: %1, dict required").arg(kind_of(root));
    return versions;
  }
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (!it->first.IsScalar()) {
      qCWarning(lc).noquote() << QString("Skipping a version whose key is a %1").arg(kind_of(it->first));
      continue;
    }
    const QString key = text_of(it->first);
    // The pattern accepts dots, so a key such as "1..2" passes it and has to be caught by the
    // second test.
    if (!VERSION_KEY.match(key).hasMatch() || key.contains(QLatin1String(".."))) {
      qCWarning(lc).noquote() << QString("Skipping the version %1: not a version name").arg(key);
      continue;
    }
    // A new entry for each key, so fields read before a problem was found cannot leak into the
    // next version.
    VersionEntry entry;
    const QString problem = read_entry(it->second, entry);
    if (!problem.isEmpty()) {
      qCWarning(lc).noquote() << QString("Skipping the version %1: %2").arg(key, problem);
      continue;
    }
    versions.insert(key, entry);
  }
  return versions;
}

QString digest_algorithm(const VersionEntry &entry) {
  static const QStringList known{"md5", "sha1", "sha224", "sha256", "sha384", "sha512"};
  return known.contains(entry.algo) ? entry.algo : QStringLiteral("sha256");
}

// A digest has two hexadecimal digits a byte, hence 64 for the 32 bytes of sha256. An absent kind
// gives an empty text, which fits none of the lengths. HEX needs no capitals because read_entry
// lower-cased the digests.
std::optional<QString> installer_checksum(const VersionEntry &entry, const QString &kind) {
  static const QMap<QString, int> lengths{{"md5", 32},    {"sha1", 40},   {"sha224", 56},
                                          {"sha256", 64}, {"sha384", 96}, {"sha512", 128}};
  const QString digest = entry.checksums.value(kind);
  if (digest.size() != lengths.value(digest_algorithm(entry)) || !HEX.match(digest).hasMatch())
    return std::nullopt;
  return digest;
}

// The map sorts its keys as texts, which puts "5.10" before "5.9", so the last key cannot simply
// be taken.
QString highest_version(const Versions &versions) {
  QString highest;
  for (auto it = versions.cbegin(); it != versions.cend(); ++it)
    if (highest.isEmpty() || orvane::version_compare(it.key(), highest) > 0)
      highest = it.key();
  return highest;
}

bool is_compatible(const Versions &versions, const QString &version, const QString &server_version,
                   bool browser_login) {
  const auto found = versions.constFind(version);
  if (found == versions.cend())
    return false;
  // Versions from 4 up are offered only when browser login can be used.
  if (!browser_login && orvane::version_compare(version, QStringLiteral("4")) >= 0)
    return false;
  const std::optional<QString> min = bound(found->min, found->min_all, server_version);
  // Both bounds are inclusive: with min "10.10" and max "10.20", the servers 10.10 and 10.20 are
  // both accepted.
  if (!min || orvane::version_compare(*min, server_version) > 0)
    return false;
  const std::optional<QString> max = bound(found->max, found->max_all, server_version);
  return !max || orvane::version_compare(*max, server_version) >= 0;
}

std::optional<UpdateDecision> decide_update(const Versions &versions, const UpdateQuery &query) {
  if (!versions.contains(query.current)) {
    qCInfo(lc).noquote() << "Unknown version: this is the case when the current packaged application has a "
                            "version unknown on the server, typically the development one. Ignoring updates.";
    return std::nullopt;
  }
  // The OLD kind settles the matter even when UNKNOWN is set as well; UNKNOWN stops the decision
  // only when OLD is absent.
  const bool browser_login = !has_login(query.login, Login::OLD);
  if (browser_login && has_login(query.login, Login::UNKNOWN)) {
    qCInfo(lc).noquote() << "Unable to retrieve server login compatibility info. Ignoring updates.";
    return std::nullopt;
  }

  // Stays empty without a server version, so the function ends below with no target and no
  // decision.
  QStringList compatible;
  if (!query.server_version) {
    qCInfo(lc).noquote() << "No bound account, skipping the update check.";
  } else if (SERVER_VERSION.match(*query.server_version).hasMatch()) {
    for (auto it = versions.cbegin(); it != versions.cend(); ++it)
      if (is_compatible(versions, it.key(), *query.server_version, browser_login))
        compatible << it.key();
  }
  if (query.server_version && compatible.isEmpty())
    qCInfo(lc).noquote() << "No version found for that server version.";

  QString channel = query.channel.toLower();
  const bool centralized = channel == QLatin1String("centralized");
  const bool wanted_by_servers = centralized && !query.client_version.isEmpty();
  QString target;
  if (wanted_by_servers) {
    // A version asked for by the servers is taken as it is or not at all: if it is incompatible or
    // broken, there is no fallback to the release channel.
    if (compatible.contains(query.client_version) && query.client_version != query.broken_version)
      target = query.client_version;
  } else {
    if (centralized) {
      qCInfo(lc).noquote() << "No client_version set for the centralized channel, using the release channel.";
      channel = QStringLiteral("release");
    }
    for (const QString &version : compatible) {
      const QString type = versions.value(version).type;
      // Release versions are candidates in every channel reaching this loop. On "beta", a release
      // 5.4 beats a beta 5.3, while "release" takes only releases.
      if ((type != channel && type != QLatin1String("release")) || version == query.broken_version)
        continue;
      if (target.isEmpty() || orvane::version_compare(version, target) > 0)
        target = version;
    }
  }
  if (target.isEmpty()) {
    qCInfo(lc).noquote()
        << QString("No version found in %1 channel.").arg(wanted_by_servers ? "centralized" : channel);
    return std::nullopt;
  }

  const int order = orvane::version_compare(target, query.current);
  // Keys that are written differently but compare as equal also count as up to date.
  if (order == 0 || target == query.current)
    return UpdateDecision{update_status::UP_TO_DATE, QString()};
  if (order > 0)
    return UpdateDecision{update_status::UPDATE_AVAILABLE, target};
  // Here the target is older than the running version. If the running one still works with the
  // server, going back is an update when the servers asked for it; otherwise the channel is wrong,
  // as for a beta 5.3 on the release channel whose best is 5.2.
  if (compatible.contains(query.current))
    return UpdateDecision{wanted_by_servers ? update_status::UPDATE_AVAILABLE : update_status::WRONG_CHANNEL,
                          target};
  // The running version does not work with the server, and the older target does.
  return UpdateDecision{update_status::INCOMPATIBLE_SERVER, target};
}

} // namespace ovtessal
