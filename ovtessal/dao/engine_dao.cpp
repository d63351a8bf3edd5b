/*
 * Keeps the sync state of local and remote items as pairs in the States table, with filters, scan
 * progress and Direct Transfer items beside them. Rows become DocPair objects in query_pairs,
 * mostly on the read connection, while writes hold the database's lock and use the write
 * connection. After a write that leaves work to do, queue_pair hands the pair to the registered
 * queue or signals a conflict. A version number in the row tells synchronize_state and
 * force_states that it changed since the caller read it, and the processor column tells who holds
 * it. Tables must be migrated before indexes, filters and holds are prepared.
 */
#include "ovtessal/dao/engine_dao.h"

#include "orvane/digest.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/local_path.h"
#include "ovtessal/core/pair_states.h"
#include "ovtessal/dao/bound_values.h"
#include "ovtessal/dao/local_time.h"
#include "ovtessal/dao/migrations/engine/schema.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSet>

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.dao.engine_dao")

// The stored value of a state, bound as a statement parameter.
template <typename State> QVariant stored(State state) {
  return QString(to_text(state));
}
// The stored value of a state as an SQL literal, for statement texts made once from the states'
// own texts (never from outside input): the inserts run for every new pair keep their fixed
// states in the text instead of binding three more values per row.
template <typename State> QString literal(State state) {
  return QLatin1Char('\'') + to_text(state) + QLatin1Char('\'');
}
// Whether a stored text read from a row is the given state.
template <typename State> bool is_stored(const QVariant &value, State state) {
  return value.toString() == to_text(state);
}
// The pair states that need no processor: the condition that leaves them out.
const QString NOT_SETTLED = "pair_state NOT IN (" + literal(PairState::Synchronized) + ", " +
                            literal(PairState::Unsynchronized) + ")";
// Of the pairs at one local path, the one of the item on disk: an item replaced by one of another
// kind keeps its pair there, locally deleted, until its server side is deleted.
const QString AT_PATH_ORDER = "ORDER BY local_state = " + literal(LocalState::Deleted) + ", id";

using dao::now_utc;
using dao::opt;

// A time as the database stores it ("yyyy-MM-dd HH:mm:ss", UTC); NULL for none, the time itself
// when it is not valid. Server times come in local time, whose conversion asks the time-zone
// rules each time: the last one converted on each thread is kept, told apart by its local date,
// time and daylight-saving flag (which separates the two instants of an hour repeated in autumn).
QVariant stored_time(const std::optional<QDateTime> &value) {
  if (!value || !value->isValid())
    return value ? QVariant(*value) : QVariant();
  struct Last {
    QDate date;
    QTime time;
    bool daylight = false;
    QString text;
  };
  // An empty `last.text` means that nothing has been converted on this thread yet. Times that are
  // not local neither use nor replace the kept one, because the same date and time would then mean
  // another instant.
  thread_local Last last;
  const bool local = value->timeSpec() == Qt::LocalTime;
  if (local && !last.text.isEmpty() && value->date() == last.date && value->time() == last.time &&
      value->isDaylightTime() == last.daylight)
    return last.text;
  const QDateTime utc = value->timeSpec() == Qt::UTC ? *value : value->toUTC();
  const QDate d = utc.date();
  const QTime t = utc.time();
  char text[32];
  // Zero padding makes the order of the texts the order of the times for four-digit years:
  // "2024-03-05 07:08:09" sorts before "2024-03-05 10:00:00". Milliseconds are dropped.
  const int size = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", d.year(), d.month(),
                                 d.day(), t.hour(), t.minute(), t.second());
  const QString stored = QString::fromLatin1(text, size);
  if (local)
    last = {value->date(), value->time(), value->isDaylightTime(), stored};
  return stored;
}

// "/a/b.txt" gives "b.txt". A text without a slash comes back whole, and one that ends with a
// slash gives empty text.
QString last_component(const QString &path) {
  const int slash = path.lastIndexOf('/');
  return slash < 0 ? path : path.mid(slash + 1);
}

// "/a/b" gives "/a". When the last slash is the first character, or there is none, the parent is
// the root, so "/a" gives "/" and the root is its own parent.
QString parent_of(const QString &stored) {
  const int slash = stored.lastIndexOf('/');
  return slash <= 0 ? QStringLiteral("/") : stored.left(slash);
}

// Joins a stored folder path and a name.
QString join(const QString &folder, const QString &name) {
  return folder.endsWith('/') ? folder + name : folder + "/" + name;
}

// The position of the first character after `prefix` in a stored text, as the database's
// substr() counts: in characters, where Qt counts a character outside the basic plane twice.
qlonglong after_prefix(const QString &prefix) {
  // substr() counts from 1, hence the added 1. For the prefix "/a" the result is 3, and
  // substr('/a/b', 3) is "/b": the slash after the prefix stays with the rest, so a new prefix is
  // joined without one.
  return qlonglong(prefix.toUcs4().size()) + 1;
}

// The bounds of the stored values that lie strictly below `path` ("<path>/..."): with binary
// comparison, exactly the texts in [lower, upper) begin with "<path>/". No pattern character
// and no letter case can widen the match.
std::pair<QString, QString> below(const QString &path) {
  // "0" is the character right after "/" in byte order, so replacing the final slash gives the
  // first text past the range. For "/a" the bounds are "/a/" and "/a0": "/a/z" lies inside, "/a"
  // and "/ab" outside. For the root they are "/" and "0", which take in the root itself.
  const QString lower = path.endsWith('/') ? path : path + "/";
  return {lower, lower.left(lower.size() - 1) + "0"};
}

// "column = path OR column lies below path", with its parameters appended.
QString at_or_below(const QString &column, const QString &path, QVariantList &params) {
  // Three values are appended for the three placeholders of the returned text. Parameters are
  // matched by position, so a caller appends the values of earlier placeholders before this call
  // and those of later ones after it. `path` is bound, while `column` goes into the text as it
  // stands and has to be a plain column name.
  const auto [lower, upper] = below(path);
  params << path << lower << upper;
  return QString("(%1 = ? OR (%1 >= ? AND %1 < ?))").arg(column);
}

// Like at_or_below but without the path's own row, so two values are appended, not three.
QString below_only(const QString &column, const QString &path, QVariantList &params) {
  const auto [lower, upper] = below(path);
  params << lower << upper;
  return QString("(%1 >= ? AND %1 < ?)").arg(column);
}

// This is the text that the direct children hold as their remote_parent_path. A pair with the
// parent path "/root" and the reference "f1" gives "/root/f1".
QString remote_child_path(const DocPair &pair) {
  return pair.remote_parent_path + "/" + pair.remote_ref;
}

// Local descendants of a pair: rows whose parent path is the pair's path or lies below it,
// restricted to the pair's remote subtree when it has a remote ref.
QString local_descendants(const DocPair &pair, QVariantList &params) {
  // The second condition can only narrow the first. A row whose remote_parent_path is NULL fails
  // it, since a comparison with NULL is not true, so below a pair with a remote ref the items not
  // yet known on the server are left out. Callers that also change the pair's own row address it
  // by id.
  QString sql = at_or_below("local_parent_path", EngineDAO::to_db_path(pair.local_path), params);
  if (!pair.remote_ref.isEmpty())
    sql += " AND " + at_or_below("remote_parent_path", remote_child_path(pair), params);
  return sql;
}

// "column holds the reference bound next as one whole component", such as ".../<ref>/..." or
// ".../<ref>" (server paths are chains of references joined by "/").
QString contains_ref(const QString &column) {
  // The slashes added on both sides make the match cover a whole component. In "/ab/cd" the
  // reference "cd" is found, because "/cd/" occurs in "/ab/cd/", while "c" is not. The returned
  // text holds one placeholder.
  return QString("instr(%1 || '/', '/' || ? || '/') > 0").arg(column);
}

// The server path alone decides here: the local paths of the rows may differ from the pair's, for
// instance when a move is known on one side first.
QString remote_descendants(const DocPair &pair, QVariantList &params) {
  return at_or_below("remote_parent_path", remote_child_path(pair), params);
}

// Filters and scan paths are stored with a final slash so that a plain prefix test respects names:
// "/a/" is a prefix of "/a/b/" but not of "/ab/".
QString with_slash(const QString &path) {
  return path.endsWith('/') ? path : path + "/";
}

// Whether a remote digest names an algorithm this client can check.
bool known_digest(const QString &digest) {
  return orvane::get_digest_algorithm(digest).has_value();
}

// Guards a recursive removal, so it is strict: the folder itself is not inside itself, and an
// empty folder contains nothing. Both paths are made absolute and cleaned first, so that
// "/dl/../other" is not taken as lying below "/dl".
bool is_inside(const QString &path, const QString &folder) {
  if (folder.isEmpty())
    return false;
  const QString base = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
  const QString target = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
  return target.startsWith(base + "/");
}

// Reading pairs straight from result rows: the column positions are resolved once per result,
// then every row is filled by position. The stored leading "/" of the local paths is dropped,
// except for Direct Transfer items (local state "direct"), which keep absolute paths; a null
// remote_ref reads as empty text; a column the query leaves out keeps the field's default.
enum PairColumn {
  C_ID,
  C_LAST_LOCAL_UPDATED,
  C_LAST_REMOTE_UPDATED,
  C_LOCAL_DIGEST,
  C_REMOTE_DIGEST,
  C_LOCAL_PATH,
  C_REMOTE_REF,
  C_LOCAL_PARENT_PATH,
  C_REMOTE_PARENT_REF,
  C_REMOTE_PARENT_PATH,
  C_LOCAL_NAME,
  C_REMOTE_NAME,
  C_SIZE,
  C_FOLDERISH,
  C_LOCAL_STATE,
  C_REMOTE_STATE,
  C_PAIR_STATE,
  C_CAN_RENAME,
  C_CAN_DELETE,
  C_CAN_UPDATE,
  C_CAN_CREATE_CHILD,
  C_LAST_REMOTE_MODIFIER,
  C_LAST_SYNC_DATE,
  C_ERROR_COUNT,
  C_LAST_SYNC_ERROR_DATE,
  C_LAST_ERROR,
  C_LAST_ERROR_DETAILS,
  C_VERSION,
  C_PROCESSOR,
  C_LAST_TRANSFER,
  C_CREATION_DATE,
  C_DUPLICATE_BEHAVIOR,
  C_SESSION,
  C_DOC_TYPE,
  // Has to stay last: its value is the number of columns and gives the size of the arrays below.
  C_COUNT
};

// Indexed by PairColumn, so the two lists must keep the same order. A name in the wrong place
// would silently fill one field from another column.
const char *const PAIR_COLUMN_NAMES[C_COUNT] = {"id",
                                                "last_local_updated",
                                                "last_remote_updated",
                                                "local_digest",
                                                "remote_digest",
                                                "local_path",
                                                "remote_ref",
                                                "local_parent_path",
                                                "remote_parent_ref",
                                                "remote_parent_path",
                                                "local_name",
                                                "remote_name",
                                                "size",
                                                "folderish",
                                                "local_state",
                                                "remote_state",
                                                "pair_state",
                                                "remote_can_rename",
                                                "remote_can_delete",
                                                "remote_can_update",
                                                "remote_can_create_child",
                                                "last_remote_modifier",
                                                "last_sync_date",
                                                "error_count",
                                                "last_sync_error_date",
                                                "last_error",
                                                "last_error_details",
                                                "version",
                                                "processor",
                                                "last_transfer",
                                                "creation_date",
                                                "duplicate_behavior",
                                                "session",
                                                "doc_type"};

// Of a state column: the last text read was none of the states.
constexpr int STATE_NONE = -2;

// What the rows of one result share: the column positions and the last value of each column. It
// lives as long as the reading of that result and must not be used by two threads at once, since
// reading a row changes it.
struct PairColumns {
  // Position of each column in the result, or -1 when the query does not return it, as indexOf()
  // gives it.
  int at[C_COUNT];
  // The last text read from each column with its bytes: rows of one result often repeat a
  // value (the parent of children, a date, a digest), and an equal one is shared, not decoded.
  struct Last {
    // Compared before anything is decoded. They start empty and `text` starts as what empty bytes
    // decode to, so an empty value in the first row is already a correct match.
    std::string bytes;
    QString text = QLatin1String(""); // empty, not null: what an empty stored text reads as
    int state = -1;                   // of a state column: the state of `bytes`, once read
  };
  Last last[C_COUNT];
  explicit PairColumns(const QStringList &names) {
    for (int c = 0; c < C_COUNT; ++c)
      at[c] = int(names.indexOf(QLatin1String(PAIR_COLUMN_NAMES[c])));
  }
};

// The texts that the duplicate behaviour and last transfer columns hold; rows share them instead
// of copying each.
const QStringList &known_values() {
  static const QStringList values = {"create", "override", "ignore", "upload", "download"};
  return values;
}

// Reads one row by column through the kept values in PairColumns. It holds references, so the
// statement and the columns must outlive it. Its methods are const, yet they update those kept
// values. A NULL value and a column that the query leaves out read the same.
class PairReader {
public:
  PairReader(const sqlite::Statement &row, PairColumns &columns) : row_(row), columns_(columns) {}
  // Each reader asks SQLite once per column: a NULL value is the one without text.
  QString text(PairColumn c, const QString &fallback = QString()) const {
    int size = 0;
    const char *data = raw(c, size);
    return data ? shared(c, data, size) : fallback;
  }
  // Keeps NULL apart from empty text, which text() does not do when its fallback is empty: NULL
  // gives no value, an empty stored text gives an empty string.
  std::optional<QString> optional_text(PairColumn c) const {
    int size = 0;
    const char *data = raw(c, size);
    return data ? std::optional<QString>(shared(c, data, size)) : std::nullopt;
  }
  // The text without its leading "/" characters.
  QString relative_text(PairColumn c) const {
    int size = 0;
    const char *data = raw(c, size);
    if (!data)
      return QString();
    // The slashes are dropped before the comparison with the kept bytes, so "/a/b" is kept as
    // "a/b". text() on the same column for the next row still works, because it compares its own
    // bytes, slash included. A stored "/" reads as empty text.
    while (size > 0 && *data == '/') {
      ++data;
      --size;
    }
    return shared(c, data, size);
  }
  // One of the few values a state column holds, shared with the others of its kind.
  QString known_text(PairColumn c, const QString &fallback) const {
    int size = 0;
    const char *data = raw(c, size);
    if (!data)
      return fallback;
    PairColumns::Last &last = columns_.last[c];
    // A hit returns the kept text whether or not it was one of the known values. An unknown text
    // is decoded below and kept in the same way, so it costs one search through the list for a run
    // of equal rows.
    if (same(last, data, size))
      return last.text;
    last.bytes.assign(data, size_t(size));
    const QLatin1String bytes(data, size);
    // The size is compared first because it is cheap. The known values are plain ASCII, so their
    // length in characters equals their length in bytes.
    for (const QString &value : known_values())
      if (value.size() == size && value == bytes) {
        last.text = value;
        return value;
      }
    last.text = QString::fromUtf8(data, size);
    return last.text;
  }
  // A state column: rows of one result mostly repeat the state of the row before, which is then
  // not looked up again. A NULL value, or a text that is none of the states, reads as `fallback`.
  template <typename State>
  State state(PairColumn c, State fallback, std::optional<State> (*parse)(QLatin1String)) const {
    int size = 0;
    const char *data = raw(c, size);
    if (!data)
      return fallback;
    PairColumns::Last &last = columns_.last[c];
    // The test for -1 is needed beside the comparison of bytes. They start empty, so an empty text
    // in the first row would match them although no state has been looked up for it yet.
    if (last.state == -1 || !same(last, data, size)) {
      last.bytes.assign(data, size_t(size));
      const std::optional<State> parsed = parse(QLatin1String(data, size));
      last.state = parsed ? int(*parsed) : STATE_NONE;
    }
    // A failed lookup is kept as STATE_NONE and the fallback is applied here, so the kept value
    // does not depend on the caller's fallback. The state is held as a plain integer: a column
    // must be read with the same State type throughout one result.
    return last.state == STATE_NONE ? fallback : State(last.state);
  }
  qint64 integer(PairColumn c) const { return columns_.at[c] >= 0 ? row_.integer(columns_.at[c]) : 0; }
  std::optional<bool> optional_boolean(PairColumn c) const {
    return columns_.at[c] >= 0 ? row_.boolean(columns_.at[c]) : std::nullopt;
  }

private:
  // Gives a null pointer both for a NULL value and for a column that is not in the result, which
  // lets the readers treat the two alike. `size` is 0 in the second case.
  const char *raw(PairColumn c, int &size) const {
    size = 0;
    return columns_.at[c] >= 0 ? row_.text_data(columns_.at[c], size) : nullptr;
  }
  static bool same(const PairColumns::Last &last, const char *data, int size) {
    return last.bytes.size() == size_t(size) && std::memcmp(last.bytes.data(), data, size_t(size)) == 0;
  }
  // Bytes and text are replaced together, but not `state`, just as state() leaves `text` alone. A
  // column is therefore read either as text or as a state within one result, not as both.
  QString shared(PairColumn c, const char *data, int size) const {
    PairColumns::Last &last = columns_.last[c];
    if (!same(last, data, size)) {
      last.bytes.assign(data, size_t(size));
      last.text = QString::fromUtf8(data, size);
    }
    return last.text;
  }

  const sqlite::Statement &row_;
  PairColumns &columns_;
};

// Fills a default-constructed pair from the current row.
void fill_pair(const sqlite::Statement &row, PairColumns &columns, DocPair &pair) {
  const PairReader r(row, columns);
  pair.id = r.integer(C_ID);
  pair.last_local_updated = r.text(C_LAST_LOCAL_UPDATED);
  pair.last_remote_updated = r.text(C_LAST_REMOTE_UPDATED);
  pair.local_digest = r.optional_text(C_LOCAL_DIGEST);
  pair.remote_digest = r.text(C_REMOTE_DIGEST);
  pair.remote_ref = r.text(C_REMOTE_REF, QLatin1String(""));
  pair.remote_parent_ref = r.text(C_REMOTE_PARENT_REF);
  pair.remote_parent_path = r.text(C_REMOTE_PARENT_PATH);
  pair.local_name = r.text(C_LOCAL_NAME);
  pair.remote_name = r.text(C_REMOTE_NAME);
  pair.size = r.integer(C_SIZE);
  pair.folderish = r.optional_boolean(C_FOLDERISH).value_or(false);
  // The pair's present value is passed as fallback, so a NULL or unknown text leaves the default
  // of DocPair in place. The local state has to be read before the two local paths at the end,
  // whose form depends on it.
  pair.local_state = r.state(C_LOCAL_STATE, pair.local_state, &local_state_from_text);
  pair.remote_state = r.state(C_REMOTE_STATE, pair.remote_state, &remote_state_from_text);
  pair.pair_state = r.state(C_PAIR_STATE, pair.pair_state, &pair_state_from_text);
  pair.remote_can_rename = r.optional_boolean(C_CAN_RENAME);
  pair.remote_can_delete = r.optional_boolean(C_CAN_DELETE);
  pair.remote_can_update = r.optional_boolean(C_CAN_UPDATE);
  pair.remote_can_create_child = r.optional_boolean(C_CAN_CREATE_CHILD);
  pair.last_remote_modifier = r.text(C_LAST_REMOTE_MODIFIER);
  pair.last_sync_date = r.text(C_LAST_SYNC_DATE);
  pair.error_count = int(r.integer(C_ERROR_COUNT));
  pair.last_sync_error_date = r.text(C_LAST_SYNC_ERROR_DATE);
  pair.last_error = r.optional_text(C_LAST_ERROR);
  pair.last_error_details = r.text(C_LAST_ERROR_DETAILS);
  pair.version = r.integer(C_VERSION);
  pair.processor = r.integer(C_PROCESSOR);
  pair.last_transfer = r.known_text(C_LAST_TRANSFER, QString());
  pair.creation_date = r.text(C_CREATION_DATE);
  // The default of DocPair is the fallback here, unlike for last_transfer, which reads as null
  // text when nothing is stored.
  pair.duplicate_behavior = r.known_text(C_DUPLICATE_BEHAVIOR, pair.duplicate_behavior);
  pair.session = r.integer(C_SESSION);
  pair.doc_type = r.optional_text(C_DOC_TYPE);
  // Direct Transfer items keep their absolute paths.
  const bool absolute = pair.local_state == LocalState::Direct;
  pair.local_path = absolute ? r.text(C_LOCAL_PATH) : r.relative_text(C_LOCAL_PATH);
  pair.local_parent_path = absolute ? r.text(C_LOCAL_PARENT_PATH) : r.relative_text(C_LOCAL_PARENT_PATH);
}

// Every row of a statement as pairs.
DocPairs query_pairs(sqlite::Connection &c, const QString &sql, const QVariantList &params) {
  // Shared by the readers on either connection. The first callback empties the list, so rows from
  // an earlier pass would not stay in it if the statement were run again.
  DocPairs pairs;
  std::optional<PairColumns> columns;
  c.query_each(
      sql, params, [&pairs] { pairs.clear(); },
      [&](const sqlite::Statement &row) {
        // Resolved at the first row, when the names are at hand; a result without rows never needs
        // them.
        if (!columns)
          columns.emplace(row.columns().names);
        // Filled in place: a pair is large, and copying one into the list costs as much as
        // reading it.
        static const DocPair blank;
        pairs.append(blank);
        fill_pair(row, *columns, pairs.last());
      });
  return pairs;
}

// Lookups by path, by parent and by content run on every change; without these each one scans
// the table.
// A pair known only on this computer has no remote parent yet, so the remote indexes leave such
// rows out (SQLite uses them for any comparison on the column): a new local pair then updates
// two indexes fewer. Older files had them whole; those are replaced.
void create_state_indexes(sqlite::Connection &c) {
  // These statements can be repeated, so the function runs at each opening and again after States
  // has been dropped, which takes its indexes with it.
  c.execute_script("CREATE INDEX IF NOT EXISTS idx_states_local_path ON States (local_path)");
  c.execute_script("CREATE INDEX IF NOT EXISTS idx_states_local_parent_path ON States (local_parent_path)");
  // The partial indexes below have names of their own. Under the former names, IF NOT EXISTS would
  // find the full index in an older file and leave it there.
  c.execute_script("DROP INDEX IF EXISTS idx_states_remote_parent_ref");
  c.execute_script("DROP INDEX IF EXISTS idx_states_remote_parent_path");
  c.execute_script("CREATE INDEX IF NOT EXISTS idx_states_remote_parent_ref_known ON States "
                   "(remote_parent_ref) WHERE remote_parent_ref IS NOT NULL");
  c.execute_script("CREATE INDEX IF NOT EXISTS idx_states_remote_parent_path_known ON States "
                   "(remote_parent_path) WHERE remote_parent_path IS NOT NULL");
  // Every download first looks for a synchronized local copy of the same content.
  c.execute_script("CREATE INDEX IF NOT EXISTS idx_states_remote_digest_known ON States "
                   "(remote_digest) WHERE remote_digest IS NOT NULL");
}

} // namespace

// Opening

EngineDAO::EngineDAO(const QString &db, const QString &download_dir, qint64 big_file_mib,
                     const QString &app_version, QObject *parent)
    : BaseDAO(db, Settings{"EngineDAO", "WAL", "NORMAL", 21, app_version}, parent),
      download_dir_(download_dir), big_file_mib_(big_file_mib) {
  // Set before migrate(), because old_migrations() writes it as a column default. The prefix has 8
  // characters: "otessal_ab12.db" gives "ab12". A file name without the prefix is used whole, less
  // its last extension.
  engine_uid_ = QFileInfo(db).completeBaseName();
  if (engine_uid_.startsWith("otessal_"))
    engine_uid_ = engine_uid_.mid(8);
  migrate();
  try {
    // These steps need the tables that migrate() provides. A database error in one of them is
    // logged and skips those after it, and the object is still constructed; an exception from
    // migrate() itself is not caught here.
    create_state_indexes(write_connection());
    reload_filters();
    reinit_processors();
  } catch (const sqlite::DatabaseError &error) {
    qCCritical(lc).noquote() << QString("Unable to prepare %1: %2").arg(db, error.message());
  }
}

Migrations EngineDAO::migrations() const {
  return migrations::engine_migrations();
}

void EngineDAO::_create_table(sqlite::Connection &cursor, const QString &name, bool force) {
  migrations::engine::create_table(cursor, name, !force);
}

QString EngineDAO::to_db_path(const QString &path) {
  return stored_path(path);
}

// Throws when the two states have no pair state together. The methods that use it call it before
// their write, so an impossible combination leaves the row untouched.
PairState EngineDAO::get_pair_state(LocalState local_state, RemoteState remote_state) {
  const std::optional<PairState> state = pair_state_of(local_state, remote_state);
  if (!state)
    throw UnknownPairState(to_text(local_state), to_text(remote_state));
  return *state;
}

// The whole result is read before its first pair is taken, so queries that may match many rows
// carry LIMIT 1. Without an ORDER BY, which of several matches comes first is up to SQLite.
std::optional<DocPair> EngineDAO::one(const QString &sql, const QVariantList &params) const {
  const DocPairs pairs = query_pairs(read_connection(), sql, params);
  if (pairs.isEmpty())
    return std::nullopt;
  return pairs.first();
}

DocPairs EngineDAO::many(const QString &sql, const QVariantList &params) const {
  return query_pairs(read_connection(), sql, params);
}

// For callers that bring their own connection. No lock is taken here, so a caller passing the
// write connection has to hold it.
DocPairs EngineDAO::read_pairs(sqlite::Connection &connection, const QString &sql,
                               const QVariantList &params) {
  return query_pairs(connection, sql, params);
}

// Old layouts

void EngineDAO::old_migrations(sqlite::Connection &c, int version) {
  namespace schema = migrations::engine;
  // The version is stored after each step and not once at the end, so a later run that starts from
  // the recorded version begins with the first step not finished.
  auto step_done = [&c](int step) { set_schema_version(c, step); };
  // Moves the transfer tables aside and creates empty ones in their place. The result tells,
  // uploads first, which of them existed and so has a backup for copy_transfers to read.
  auto rebuild_transfers = [this, &c] {
    const bool had_uploads = table_exists(c, "Uploads");
    const bool had_downloads = table_exists(c, "Downloads");
    if (had_uploads)
      c.execute_script("ALTER TABLE Uploads RENAME TO Uploads_backup");
    if (had_downloads)
      c.execute_script("ALTER TABLE Downloads RENAME TO Downloads_backup");
    schema::create_table(c, "Downloads");
    schema::create_table(c, "Uploads");
    return std::make_pair(had_uploads, had_downloads);
  };
  const QString upload_columns =
      "uid, path, status, engine, is_direct_edit, is_direct_transfer, progress, filesize, "
      "doc_pair, batch, chunk_size, remote_parent_path, remote_parent_ref";
  const QString download_columns =
      "uid, path, status, engine, is_direct_edit, progress, filesize, doc_pair, tmpname, url";
  // Copies the backups into the new tables and drops them. Both sides of the copy list their
  // columns by name, so the order in the old table does not matter, but each listed column must
  // exist there. That is why step 9 asks for the later columns to be added first; at step 17 the
  // steps in between have added them.
  auto copy_transfers = [&](std::pair<bool, bool> had, bool add_columns) {
    if (had.first) {
      if (add_columns) {
        schema::add_column(c, "Uploads_backup", "is_direct_transfer", "INTEGER DEFAULT 0");
        schema::add_column(c, "Uploads_backup", "remote_parent_path", "VARCHAR DEFAULT NULL");
        schema::add_column(c, "Uploads_backup", "remote_parent_ref", "VARCHAR DEFAULT NULL");
        schema::add_column(c, "Uploads_backup", "filesize", "INTEGER DEFAULT 0");
      }
      c.execute_script(QString("INSERT INTO Uploads (%1) SELECT %1 FROM Uploads_backup").arg(upload_columns));
      c.execute_script("DROP TABLE Uploads_backup");
    }
    if (had.second) {
      if (add_columns)
        schema::add_column(c, "Downloads_backup", "filesize", "INTEGER DEFAULT 0");
      c.execute_script(
          QString("INSERT INTO Downloads (%1) SELECT %1 FROM Downloads_backup").arg(download_columns));
      c.execute_script("DROP TABLE Downloads_backup");
    }
  };

  if (version < 1) {
    try {
      _migrate_table(c, "States");
    } catch (const sqlite::DatabaseError &error) {
      // Old rows may break a constraint of the new layout. They cannot be copied then, so the
      // half-filled table is dropped and States starts empty. Other errors go on to the caller
      // before the version is recorded.
      if (!error.is_constraint())
        throw;
      c.execute_script("DROP TABLE IF EXISTS StatesMigration");
      reinit_states_on(c);
    }
    // The direction of the last transfer is worked out from the two times: a file whose server
    // time is the later one was sent, one whose local time is later was received. Equal or NULL
    // times match neither statement and leave the column as it is.
    c.execute("UPDATE States SET last_transfer = 'upload' WHERE folderish = 0 AND last_local_updated < "
              "last_remote_updated");
    c.execute("UPDATE States SET last_transfer = 'download' WHERE folderish = 0 AND last_local_updated > "
              "last_remote_updated");
    step_done(1);
  }
  if (version < 2) {
    schema::create_table(c, "ToRemoteScan");
    step_done(2);
  }
  if (version < 3) {
    _migrate_table(c, "States");
    step_done(3);
  }
  if (version < 4) {
    _migrate_table(c, "States");
    c.execute("UPDATE States SET creation_date = last_remote_updated");
    step_done(4);
  }
  if (version < 5) {
    schema::create_table(c, "Downloads");
    schema::create_table(c, "Uploads");
    step_done(5);
  }
  if (version < 6) {
    schema::add_column(c, "Downloads", "filesize", "INTEGER DEFAULT 0");
    step_done(6);
  }
  if (version < 7) {
    // Unlike steps 9 and 17, this one copies nothing back: the renamed table is dropped with its
    // rows, so uploads recorded before this version are forgotten.
    if (table_exists(c, "Uploads"))
      c.execute_script("ALTER TABLE Uploads RENAME TO Uploads_backup");
    schema::create_table(c, "Downloads");
    schema::create_table(c, "Uploads");
    c.execute_script("DROP TABLE IF EXISTS Uploads_backup");
    step_done(7);
  }
  if (version < 8) {
#ifdef Q_OS_WIN
    // The condition makes the step repeatable, since a name that already has the prefix is left
    // alone. So is a NULL name, as its comparison is not true.
    c.execute("UPDATE Downloads SET tmpname = '//?/' || tmpname WHERE substr(tmpname, 1, 4) != '//?/'");
#endif
    step_done(8);
  }
  if (version < 9) {
    copy_transfers(rebuild_transfers(), true);
    step_done(9);
  }
  if (version < 10) {
    delete_unsyncable_states(c);
    step_done(10);
  }
  if (version < 11) {
    schema::add_column(c, "Uploads", "is_direct_transfer", "INTEGER DEFAULT 0");
    step_done(11);
  }
  if (version < 12) {
    schema::add_column(c, "Uploads", "remote_parent_path", "VARCHAR DEFAULT NULL");
    schema::add_column(c, "Uploads", "remote_parent_ref", "VARCHAR DEFAULT NULL");
    step_done(12);
  }
  if (version < 13) {
    schema::add_column(c, "Uploads", "filesize", "INTEGER DEFAULT 0");
    step_done(13);
  }
  if (version < 14) {
    schema::add_column(c, "States", "duplicate_behavior", "VARCHAR DEFAULT 'create'");
    step_done(14);
  }
  if (version < 15) {
    // The layout of that release; the next step adds the remaining columns.
    c.execute_script(
        "CREATE TABLE IF NOT EXISTS Sessions (uid INTEGER NOT NULL, status INTEGER, remote_ref VARCHAR, "
        "remote_path VARCHAR, uploaded INTEGER DEFAULT (0), total INTEGER, PRIMARY KEY (uid))");
    schema::add_column(c, "States", "session", "INTEGER DEFAULT 0");
    const qint64 count =
        c.scalar("SELECT COUNT(*) FROM States WHERE local_state = ?", {stored(LocalState::Direct)})
            .toLongLong();
    // Direct Transfer items that came before sessions are gathered in one ongoing session, whose
    // total is their number. Without such items no session is made. Since uid is an INTEGER
    // PRIMARY KEY, the last inserted row id is the session's uid.
    if (count > 0) {
      c.execute("INSERT INTO Sessions (status, total) VALUES (?, ?)",
                {to_value(TransferStatus::ONGOING), count});
      c.execute("UPDATE States SET session = ? WHERE local_state = ?",
                {c.last_insert_rowid(), stored(LocalState::Direct)});
    }
    step_done(15);
  }
  if (version < 16) {
    // A column default cannot be a bound parameter: only a well-formed engine uid goes into it.
    static const QRegularExpression uid_form("^[0-9a-fA-F]{32}$");
    // An empty SQL text, used when the engine uid does not have the expected form.
    QString engine_default = "''";
    if (uid_form.match(engine_uid_).hasMatch())
      engine_default = "'" + engine_uid_ + "'";
    else
      qCWarning(lc).noquote()
          << QString("Engine uid of %1 is not 32 hexadecimal digits, left empty").arg(db());
    schema::add_column(c, "Sessions", "engine", "VARCHAR DEFAULT " + engine_default);
    schema::add_column(c, "Sessions", "created_on", "DATE");
    schema::add_column(c, "Sessions", "completed_on", "DATETIME");
    schema::add_column(c, "Sessions", "description", "VARCHAR DEFAULT ''");
    schema::add_column(c, "Sessions", "planned_items", "INTEGER");
    c.execute("UPDATE Sessions SET created_on = ?, planned_items = total", {now_utc()});
    step_done(16);
  }
  if (version < 17) {
    copy_transfers(rebuild_transfers(), false);
    step_done(17);
  }
  if (version < 18) {
#ifdef Q_OS_WIN
    // Each doubled backslash is one backslash in the SQL text, where it needs no escape. The path
    // helpers above split and compare at "/" alone, so rows with the other separator would not be
    // found below their folder.
    c.execute("UPDATE States SET local_path = replace(local_path, '\\', '/'), "
              "local_parent_path = replace(local_parent_path, '\\', '/')");
#endif
    step_done(18);
  }
  if (version < 19) {
    schema::create_table(c, "SessionItems");
    step_done(19);
  }
  if (version < 20) {
    schema::add_column(c, "Uploads", "request_uid", "VARCHAR DEFAULT NULL");
    step_done(20);
  }
  // Both steps store their own number under schema_version besides recording it as the schema
  // version. A file at version 20 goes through 21 and then 22, one at 21 only through 22.
  for (const int step : {21, 22}) {
    if (version < step) {
      schema::create_table(c, "Configuration");
      if (c.execute("UPDATE Configuration SET value = ? WHERE name = ?", {step, "schema_version"}) == 0)
        c.execute("INSERT INTO Configuration (name, value) VALUES (?, ?)", {"schema_version", step});
      step_done(step);
    }
  }
}

// Removes pairs whose remote digest names no known algorithm, with their recorded download and the
// pairs below them. The candidates are read in full first, so the deletions cannot disturb the
// reading. The list may then hold rows that went with an ancestor, which is why each id is looked
// up again.
void EngineDAO::delete_unsyncable_states(sqlite::Connection &c) {
  const DocPairs candidates = query_pairs(
      c, "SELECT * FROM States WHERE remote_digest IS NOT NULL AND remote_digest != '' ORDER BY id", {});
  for (const DocPair &pair : candidates) {
    const QString digest = pair.remote_digest;
    if (known_digest(digest))
      continue;
    const qint64 id = pair.id;
    if (c.query_one("SELECT id FROM States WHERE id = ?", {id}).empty())
      continue; // already removed with an ancestor
    if (table_exists(c, "Downloads")) {
      // No download row and a NULL name both end as empty text, for which no folder is touched.
      const sqlite::Row download = c.query_one("SELECT tmpname FROM Downloads WHERE doc_pair = ?", {id});
      const QString tmpname = download.empty() ? QString() : download.value(0).toString();
      if (!tmpname.isEmpty()) {
        // The folder that holds the temporary file is removed with all its content: for
        // "/dl/x1/file.part" that is "/dl/x1". The check in is_inside refuses the download folder
        // itself and anything outside it, so a temporary file lying directly in the download
        // folder does not lead to its removal.
        const QString folder = QFileInfo(tmpname).absolutePath();
        if (is_inside(folder, download_dir_))
          QDir(folder).removeRecursively();
        else
          qCWarning(lc).noquote() << QString("Not removing %1: outside the download folder").arg(folder);
      }
      c.execute("DELETE FROM Downloads WHERE doc_pair = ?", {id});
    }
    QVariantList params;
    const QString condition = local_descendants(pair, params);
    c.execute("DELETE FROM States WHERE " + condition, params);
    c.execute("DELETE FROM States WHERE id = ?", {id});
    qCDebug(lc).noquote() << QString("Deleted unsyncable state %1, remote_ref=%2, remote_digest=%3")
                                 .arg(id)
                                 .arg(pair.remote_ref, digest);
  }
}

namespace {

// VACUUM rebuilds the database in a temporary one and copies it back. Connections keep their
// temporary tables in memory, which for VACUUM would mean as much memory as the database is
// large (most of the client's peak with a big tree): it gets a temporary file instead.
// A file without free pages is as small as VACUUM would make it: rebuilding it, the longest part
// of a start over a large tree, would reclaim nothing.
void vacuum(sqlite::Connection &c) {
  if (c.scalar("PRAGMA freelist_count").toLongLong() == 0) {
    qCDebug(lc) << "No free page in the database: nothing to compact";
    return;
  }
  // Puts the setting back on any way out of VACUUM, an exception included. The destructor catches
  // database errors because an exception leaving it would end the program.
  struct TempStoreInMemoryAgain {
    sqlite::Connection &c;
    ~TempStoreInMemoryAgain() {
      try {
        c.execute_script("PRAGMA temp_store=MEMORY");
      } catch (const sqlite::DatabaseError &error) {
        qCWarning(lc).noquote() << "Cannot keep temporary tables in memory again:" << error.message();
      }
    }
  };
  // Changing this setting drops the connection's temporary tables, so nothing may be kept in them
  // across this call. VACUUM cannot run inside a transaction either: callers have to commit first.
  c.execute_script("PRAGMA temp_store=FILE");
  const TempStoreInMemoryAgain again{c};
  c.execute_script("VACUUM");
}

} // namespace

// Deletes the rows together with the marks of past syncs and scans. If those stayed, they would
// speak of items that the emptied table no longer knows. Other settings are kept. No transaction
// is opened here, so grouping the steps is up to the caller.
void EngineDAO::reinit_states_on(sqlite::Connection &c) {
  c.execute_script("DROP TABLE IF EXISTS States");
  migrations::engine::create_table(c, "States");
  for (const char *key : {"remote_last_sync_date", "remote_last_event_log_id", "remote_last_root_definitions",
                          "remote_last_full_scan", "last_sync_date"})
    c.execute("DELETE FROM Configuration WHERE name = ?", {QString(key)});
}

void EngineDAO::reinit_states() {
  QMutexLocker locker(&lock());
  sqlite::Connection &c = write_connection();
  const int version = c.scalar("PRAGMA user_version").toInt();
  {
    // Dropping, creating and indexing form one transaction, so other connections see either the
    // old table or the new one. The block ends before vacuum(), which needs the transaction
    // closed.
    sqlite::Transaction tx(c);
    reinit_states_on(c);
    // The file's version was read before the rebuild. From 22 on the table also has the doc_type
    // column, which is added here after the table is created.
    if (version >= 22)
      migrations::engine::add_column(c, "States", "doc_type", "VARCHAR");
    create_state_indexes(c);
    tx.commit();
  }
  vacuum(c);
}

// At opening, no thread of this run holds a pair yet, so holds found in the table are leftovers
// and are freed. Called later, it would take pairs away from processors still working on them.
void EngineDAO::reinit_processors() {
  QMutexLocker locker(&lock());
  sqlite::Connection &c = write_connection();
  // Only the rows that change are written: a start over a large tree rewrites none of the others.
  c.execute("UPDATE States SET processor = 0 WHERE processor IS NOT 0");
  // Error marks are cleared for synchronized pairs alone; other pairs keep their error count
  // across a restart. IS NOT also matches NULL, which != would skip.
  c.execute("UPDATE States SET error_count = 0, last_sync_error_date = NULL, last_error = NULL "
            "WHERE pair_state = ? AND (error_count IS NOT 0 OR last_sync_error_date IS NOT NULL OR "
            "last_error IS NOT NULL)",
            {stored(PairState::Synchronized)});
  vacuum(c);
}

// Queueing

void EngineDAO::queue_pair(qint64 row_id, bool folderish, PairState pair_state, const DocPair *pair) {
  // The pointer is loaded once, so the test and the call use the same queue even if another thread
  // replaces it meanwhile. Without a queue the pair is just logged: register_queue_manager reads
  // pairs still waiting from the table later.
  PairQueue *queue = queue_manager_.load();
  const auto describe = [&] { return pair ? pair->to_text() : QString::number(row_id); };
  if (queue && pair_state != PairState::Synchronized && pair_state != PairState::Unsynchronized) {
    // A conflict is announced instead of pushed, since a processor cannot settle it alone.
    // Synchronized and unsynchronized pairs were turned away by the test above.
    if (pair_state == PairState::Conflicted) {
      qCDebug(lc).noquote() << QString("Emit newConflict with: %1, pair=%2").arg(row_id).arg(describe());
      Q_EMIT newConflict(row_id);
    } else {
      qCDebug(lc).noquote() << QString("Push to queue: %1, pair=%2").arg(to_text(pair_state), describe());
      queue->push_ref(row_id, folderish, pair_state);
    }
  } else {
    qCDebug(lc).noquote() << QString("Will not push pair: %1, pair=%2").arg(to_text(pair_state), describe());
  }
}

// Sets the queue and then pushes the pairs that were already waiting. The lock is held throughout,
// so a write that takes it falls either before, where the query finds its row, or after, where
// queue_pair sees the new queue. A null pointer just detaches the queue.
void EngineDAO::register_queue_manager(PairQueue *queue_manager) {
  QMutexLocker locker(&lock());
  queue_manager_ = queue_manager;
  if (!queue_manager)
    return;
  // Only what queueing needs: a whole tree may be waiting after an interrupted first run.
  struct Waiting {
    qint64 id;
    bool folderish;
    PairState pair_state;
  };
  std::vector<Waiting> waiting;
  QSet<QString> folders;
  // The order by path puts a folder before what lies below it, which the skipping below relies on.
  // Items of a session are taken only while that session is ongoing; a session of 0 means that the
  // item belongs to none.
  static const QString waiting_sql = "SELECT id, folderish, pair_state, local_path, local_parent_path FROM "
                                     "States WHERE " +
                                     NOT_SETTLED +
                                     " AND (session = 0 OR session IN (SELECT uid FROM Sessions WHERE "
                                     "status = ?)) ORDER BY local_path";
  read_connection().query_each(
      waiting_sql, {to_value(TransferStatus::ONGOING)},
      [&] {
        waiting.clear();
        folders.clear();
      },
      [&](const sqlite::Statement &row) {
        const bool folderish = row.boolean(1).value_or(false);
        const QString path = row.text(3);
        const QString parent = row.text(4);
        // Added before the test below, so that skipping goes all the way down. With "/a", "/a/b"
        // and "/a/b/c" waiting, the first two being folders, "/a/b" is skipped but still
        // remembered, and so "/a/b/c" is skipped as well. Only "/a" is pushed.
        if (folderish)
          folders.insert(path);
        // The children of a waiting folder are queued by queue_children once the folder is
        // synchronized; pushed now, they could be handled before their folder exists. The second
        // test keeps a row that is its own parent, as the root can be, from being skipped because
        // of itself.
        if (folders.contains(parent) && parent != path)
          return;
        waiting.push_back(Waiting{row.integer(0), folderish,
                                  pair_state_from_text(row.text(2)).value_or(PairState::Unknown)});
      });
  // Pushed after the reading has ended, because the list can still be emptied while the statement
  // runs.
  for (const Waiting &pair : waiting)
    queue_manager->push_ref(pair.id, pair.folderish, pair.pair_state);
}

// Queues the unsettled direct children of a folder, found by the reference or by the local path,
// since a child may be known on one side only. Deeper levels follow when synchronize_state
// finishes the child folders in turn. Going through queue_pair means that children in conflict are
// announced, not pushed.
void EngineDAO::queue_children(const DocPair &pair) {
  QMutexLocker locker(&lock());
  const DocPairs children = many("SELECT * FROM States WHERE " + NOT_SETTLED +
                                     " AND (remote_parent_ref = ? OR local_parent_path = ?)",
                                 {pair.remote_ref, to_db_path(pair.local_path)});
  if (children.isEmpty())
    return;
  qCInfo(lc).noquote() << QString("Queuing %1 children of %2").arg(children.size()).arg(pair.to_text());
  for (const DocPair &child : children)
    queue_pair(child.id, child.folderish, child.pair_state, &child);
}

// Holding pairs

bool EngineDAO::acquire_processor(qint64 thread_id, qint64 row_id) {
  // Test and hold are one statement, so two threads cannot both get the pair. It changes a row
  // when the pair is free (0) or already held by the same thread, which may thus acquire it again.
  // A missing pair or one held by another thread changes nothing and gives false. An id of 0
  // cannot stand for a holder.
  QMutexLocker locker(&lock());
  return write_connection().execute("UPDATE States SET processor = ? WHERE id = ? AND processor IN (0, ?)",
                                    {thread_id, row_id, thread_id}) == 1;
}

// Frees what this id holds, be it one pair or several. False means that it held none.
bool EngineDAO::release_processor(qint64 processor_id) {
  QMutexLocker locker(&lock());
  int changed = 0;
  try {
    changed =
        write_connection().execute("UPDATE States SET processor = 0 WHERE processor = ?", {processor_id});
  } catch (const sqlite::DatabaseError &) {
    // The failed release is noted before the error goes on. The note has a mutex of its own, taken
    // here while the database's lock is held, so code that needs both must take them in this
    // order.
    std::lock_guard failed(failed_releases_mutex_);
    failed_releases_.emplace_back(processor_id, 0);
    throw;
  }
  qCDebug(lc).noquote() << QString("Released processor %1").arg(processor_id);
  return changed > 0;
}

// Takes hold of a pair and returns it as stored. It throws SQLITE_BUSY when there is no thread id
// or the pair cannot be held. After a successful return the caller owns the hold and ends it with
// release_state or by synchronizing the pair.
DocPair EngineDAO::acquire_state(std::optional<qint64> thread_id, qint64 row_id) {
  if (thread_id && acquire_processor(*thread_id, row_id)) {
    try {
      // Read through the write connection, so the row includes the hold just written even inside
      // an open transaction. When the reading fails or the row is gone, the hold is given back
      // below, otherwise the pair would stay blocked for the other threads.
      if (auto pair = get_state_from_id(row_id, true))
        return *pair;
      throw sqlite::DatabaseError(QString("Pair %1 vanished after its hold").arg(row_id), SQLITE_NOTFOUND);
    } catch (...) {
      release_processor(*thread_id);
      throw;
    }
  }
  throw sqlite::DatabaseError("Cannot acquire", SQLITE_BUSY);
}

// Meant for the end of a job, where an exception would hide the job's own result: database errors
// are logged here, while release_processor passes them on.
void EngineDAO::release_state(std::optional<qint64> thread_id) {
  if (!thread_id)
    return;
  try {
    release_processor(*thread_id);
  } catch (const sqlite::DatabaseError &error) {
    qCWarning(lc).noquote()
        << QString("Cannot release processor %1: %2").arg(*thread_id).arg(error.message());
  }
}

// Local side

qint64 EngineDAO::insert_local_state(const FileInfo &info, const std::optional<QString> &parent_path) {
  QVariant digest;
  // Folders keep a NULL digest. A file of big_file_mib_ MiB or more gets a fixed mark instead of
  // being read: with 300 that begins at 300 * 1024 * 1024 = 314572800 bytes. Smaller files are
  // hashed before the lock is taken, so reading them does not hold up other writers.
  if (!info.folderish) {
    if (info.size >= big_file_mib_ * 1024 * 1024)
      digest = UNACCESSIBLE_HASH;
    else
      digest = info.get_digest();
  }
  const QString path = to_db_path(info.path);
  const QVariant parent = parent_path ? QVariant(to_db_path(*parent_path)) : QVariant();
  QMutexLocker locker(&lock());
  sqlite::Connection &c = write_connection();
  const QVariant updated = local_time_value(info.last_modification_time);
  const QVariantList values = {
      updated, digest, path, parent, last_component(path), info.folderish ? 1 : 0, qlonglong(info.size)};
  static const QString insert =
      "INSERT INTO States (last_local_updated, local_digest, local_path, local_parent_path, local_name, "
      "folderish, size, local_state, remote_state, pair_state) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, " +
      literal(LocalState::Created) + ", " + literal(RemoteState::Unknown) + ", " +
      literal(PairState::LocallyCreated) + ")";
  // The parent's state: NULL without a parent row, empty text for a row without a state.
  static const QString parent_state =
      "SELECT coalesce(pair_state, '') FROM States WHERE local_path = ? " + AT_PATH_ORDER + " LIMIT 1";
  // The subquery adds a placeholder after the seven values of the insert, so the parent's path is
  // bound eighth. Without a parent path it is NULL and finds no row.
  static const QString insert_reading_parent = insert + " RETURNING id, (" + parent_state + ")";
  qint64 row_id = 0;
  QVariant parent_row_state;
  // autocommit() is true when no transaction is open on the connection.
  if (c.autocommit()) {
    // On its own, the insert reads the parent's state itself: one transaction per new pair, not
    // two (each costs its locks and, for the write, its log pages).
    const sqlite::Row row = c.query(insert_reading_parent, values + QVariantList{parent}).value(0);
    row_id = row.value(0).toLongLong();
    parent_row_state = row.value(1);
  } else {
    // Inside a group of writes a plain lookup is cheaper than the buffered result of the above,
    // and none is needed when the previous new pair had the same parent and nothing changed
    // since in this transaction (no other connection can write while it is open).
    ParentLookup &last = last_parent_;
    // The count of changed rows is compared before this insert and saved after it, so files added
    // one after another to the same folder look up their parent once. A pair placed at its
    // parent's own path is excluded.
    const bool known = parent_path && last.connection == &c && last.epoch == c.epoch() &&
                       last.total_changes == c.total_changes() && last.parent == parent.toString() &&
                       path != last.parent;
    c.execute(insert, values);
    row_id = c.last_insert_rowid();
    if (known) {
      parent_row_state = last.state;
    } else if (parent_path) {
      parent_row_state = c.scalar(parent_state, {parent});
      last.connection = &c;
      last.epoch = c.epoch();
      last.parent = parent.toString();
      last.state = parent_row_state;
    }
    // The new row itself would answer a later lookup of its own path: nothing kept then.
    last.total_changes = path == last.parent ? -1 : c.total_changes();
  }
  // A pair without a parent path is queued at once. Otherwise its parent must have a row, and one
  // that is not locally created: a new folder has to reach the server before its content, and its
  // children are queued when it is synchronized. A parent row without a state reads as empty text
  // and does not hold the pair back.
  bool queue = !parent_path;
  if (parent_path)
    queue = !parent_row_state.isNull() && !is_stored(parent_row_state, PairState::LocallyCreated);
  if (queue)
    queue_pair(row_id, info.folderish, PairState::LocallyCreated);
  return row_id;
}

// Writes the states and the digest as the caller set them in `pair`, and the path, name, size and
// time from `info`. The caller's copy gets the new pair state and version, but its path, name and
// size stay as they were. A digest changed on disk must be put into the pair before this call.
void EngineDAO::update_local_state(DocPair &pair, const FileInfo &info, bool versioned, bool queue) {
  pair.pair_state = get_pair_state(pair.local_state, pair.remote_state);
  qCDebug(lc).noquote()
      << QString("Updating local state for row=%1 with info=%2").arg(pair.to_text(), info.describe());
  if (versioned)
    qCDebug(lc).noquote()
        << QString("Increasing version to %1 for pair %2").arg(pair.version + 1).arg(pair.to_text());
  const QString path = to_db_path(info.path);
  const QString parent = parent_of(path);
  QMutexLocker locker(&lock());
  sqlite::Connection &c = write_connection();
  c.execute(QString("UPDATE States SET last_local_updated = ?, local_digest = ?, local_path = ?, "
                    "local_parent_path = ?, local_name = ?, local_state = ?, remote_state = ?, size = ?, "
                    "pair_state = ?%1 WHERE id = ?")
                .arg(versioned ? ", version = version + 1" : ""),
            {local_time_value(info.last_modification_time), opt(pair.local_digest), path, parent,
             last_component(path), stored(pair.local_state), stored(pair.remote_state), qlonglong(info.size),
             stored(pair.pair_state), pair.id});
  if (versioned)
    ++pair.version;
  if (queue) {
    // A missing parent row, or a parent still created locally, keeps the pair out of the queue; it
    // is queued with its siblings once the parent is synchronized.
    const sqlite::Row parent_row = c.query_one(
        "SELECT local_state FROM States WHERE local_path = ? " + AT_PATH_ORDER + " LIMIT 1", {parent});
    if (!parent_row.empty() && !is_stored(parent_row.value(0), LocalState::Created))
      queue_pair(pair.id, pair.folderish, pair.pair_state, &pair);
  }
}

// The version is left alone, so a processor at work on this pair can still synchronize it with the
// version that it read.
void EngineDAO::update_local_modification_time(const DocPair &pair, const FileInfo &info) {
  QMutexLocker locker(&lock());
  write_connection().execute("UPDATE States SET last_local_updated = ? WHERE id = ?",
                             {local_time_value(info.last_modification_time), pair.id});
}

void EngineDAO::delete_local_state(const DocPair &pair) {
  // Whatever the write gives, the processors working on the pair or below are interrupted and
  // the pair is queued.
  auto interrupt_and_queue = [this, &pair] {
    if (PairQueue *queue = queue_manager_.load())
      queue->interrupt_processors_on(pair.local_path, false);
    queue_pair(pair.id, pair.folderish, PairState::LocallyDeleted, &pair);
  };
  try {
    QMutexLocker locker(&lock());
    sqlite::Connection &c = write_connection();
    sqlite::Transaction tx(c);
    const QString update = "UPDATE States SET local_state = ?, pair_state = ?, version = version + 1 WHERE ";
    c.execute(update + "id = ?", {stored(LocalState::Deleted), stored(PairState::LocallyDeleted), pair.id});
    if (pair.folderish) {
      // The two values of the SET part come first, and local_descendants then appends those of its
      // condition.
      QVariantList params{stored(LocalState::Deleted), stored(PairState::LocallyDeleted)};
      const QString condition = local_descendants(pair, params);
      c.execute(update + condition, params);
    }
    tx.commit();
  } catch (const sqlite::DatabaseError &) {
    interrupt_and_queue();
    throw;
  }
  // Runs after the commit and outside the lock, so a processor that takes the pair up at once
  // finds the deletion in the table. `pair` itself is const and keeps its old states, hence the
  // state is passed by hand.
  interrupt_and_queue();
}

// Moves what lies below the folder to its new place, and of the pair's own row changes just the
// parent path. The pair's own path and name are written by update_local_state. `pair` must still
// carry the old path, from which the rows below are found.
void EngineDAO::update_local_parent_path(const DocPair &pair, const QString &new_name,
                                         const QString &new_parent_path) {
  QMutexLocker locker(&lock());
  sqlite::Connection &c = write_connection();
  sqlite::Transaction tx(c);
  const QString parent = to_db_path(new_parent_path);
  if (pair.folderish) {
    const QString old_path = to_db_path(pair.local_path);
    const QString new_path = join(parent, new_name);
    // When "/a" moves below "/x" and is named "b", new_path is "/x/b" and keep_from is 3. The
    // child "/a/c" becomes "/x/b" followed by "/c", and its parent path "/a" becomes "/x/b"
    // followed by nothing.
    const qlonglong keep_from = after_prefix(old_path);
    QVariantList params{new_path, keep_from, new_path, keep_from};
    QString condition = at_or_below("local_parent_path", old_path, params);
    // Below a folder known on the server: its own server subtree, or items not sent yet. The
    // subtree is told by the folder's reference, whether or not its server path was updated first.
    if (!pair.remote_ref.isEmpty()) {
      condition += " AND (IFNULL(remote_parent_path, '') = '' OR " + contains_ref("remote_parent_path") + ")";
      params << pair.remote_ref;
    }
    c.execute("UPDATE States SET local_parent_path = ? || substr(local_parent_path, ?), "
              "local_path = ? || substr(local_path, ?) WHERE " +
                  condition,
              params);
  }
  c.execute("UPDATE States SET local_parent_path = ? WHERE id = ?", {parent, pair.id});
  tx.commit();
}

void EngineDAO::replace_local_paths(const QString &old_path, const QString &new_path) {
  const QString old_db = to_db_path(old_path);
  const QString new_db = to_db_path(new_path);
  qCDebug(lc).noquote() << QString("Updating all local paths from '%1/' to '%2/'").arg(old_db, new_db);
  // From "/old" to "/new/p", keep_from is 5 and "/old/f" becomes "/new/p" followed by "/f". The
  // two columns are tested apart, since a row can match by one of them alone. The row at the old
  // path itself is not renamed here. The numbered placeholders let five values serve the whole
  // statement.
  const auto [lower, upper] = below(old_db);
  const qlonglong keep_from = after_prefix(old_db);
  QMutexLocker locker(&lock());
  // The direct children keep the old folder path itself as their parent path: rewritten too.
  write_connection().execute(
      "UPDATE States SET "
      "local_parent_path = CASE WHEN local_parent_path = ?1 THEN ?2 "
      "WHEN local_parent_path >= ?3 AND local_parent_path < ?4 THEN ?2 || substr(local_parent_path, ?5) "
      "ELSE local_parent_path END, "
      "local_path = CASE WHEN local_path >= ?3 AND local_path < ?4 THEN ?2 || substr(local_path, ?5) "
      "ELSE local_path END "
      "WHERE local_parent_path = ?1 OR (local_parent_path >= ?3 AND local_parent_path < ?4) "
      "OR (local_path >= ?3 AND local_path < ?4)",
      {old_db, new_db, lower, upper, keep_from});
}

void EngineDAO::update_last_transfer(qint64 row_id, TransferKind kind) {
  const QString transfer = to_text(kind);
  QMutexLocker locker(&lock());
  write_connection().execute("UPDATE States SET last_transfer = ? WHERE id = ?", {transfer, row_id});
}

// Makes the pair and what lies at or below its local path new local items again, unknown to the
// server, with their errors cleared. The condition is on local_path and so includes the pair's own
// row, unlike local_descendants, which goes by the parent path. Nothing is queued here.
void EngineDAO::unset_unsychronised(DocPair &pair) {
  pair.local_state = LocalState::Created;
  pair.remote_state = RemoteState::Unknown;
  pair.pair_state = get_pair_state(pair.local_state, pair.remote_state);
  QVariantList params{stored(pair.local_state), stored(pair.remote_state), stored(pair.pair_state),
                      now_utc()};
  const QString condition = at_or_below("local_path", to_db_path(pair.local_path), params);
  QMutexLocker locker(&lock());
  write_connection().execute("UPDATE States SET local_state = ?, remote_state = ?, pair_state = ?, "
                             "last_sync_date = ?, last_error = NULL, last_sync_error_date = NULL, "
                             "last_error_details = NULL, error_count = 0, version = version + 1 WHERE " +
                                 condition,
                             params);
}

// Remote side

qint64 EngineDAO::insert_remote_state(const RemoteFileInfo &info, const QString &remote_parent_path,
                                      const QString &local_path, const QString &local_parent_path) {
  // An empty result comes only from the check made under only_if_free, so the value can be used
  // directly as long as that option is off.
  return insert_remote_pair(info, remote_parent_path, local_path, local_parent_path)->id;
}

// Inserts an item found on the server and returns it as a pair without a second read. No value
// means that only_if_free was set and the reference or the local path already has a row. A caller
// that knows the parent's state passes it and saves a lookup; otherwise it is read from the table.
std::optional<DocPair>
EngineDAO::insert_remote_pair(const RemoteFileInfo &info, const QString &remote_parent_path,
                              const QString &local_path, const QString &local_parent_path,
                              const std::optional<PairState> &parent_state, bool only_if_free) {
  const QString parent = to_db_path(local_parent_path);
  const QString path = to_db_path(local_path);
  const QVariant modified = stored_time(info.last_modification_time);
  const QVariant created_on = stored_time(info.creation_time);
  // Texts of statements run for every new item of a scan, made once.
  static const QString taken_sql =
      QStringLiteral("SELECT EXISTS (SELECT 1 FROM States WHERE remote_ref = ?) OR "
                     "EXISTS (SELECT 1 FROM States WHERE local_path = ?)");
  static const QString insert_sql =
      "INSERT INTO States (remote_ref, remote_parent_ref, remote_parent_path, remote_name, "
      "last_remote_updated, remote_can_rename, remote_can_delete, remote_can_update, "
      "remote_can_create_child, "
      "last_remote_modifier, remote_digest, folderish, local_path, local_parent_path, remote_state, "
      "local_state, pair_state, local_name, creation_date) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, " +
      literal(RemoteState::Created) + ", " + literal(LocalState::Unknown) + ", " +
      literal(PairState::RemotelyCreated) + ", ?, ?)";
  QMutexLocker locker(&lock());
  sqlite::Connection &c = write_connection();
  // Made under the same hold of the lock as the insert, so no other writer using the lock can take
  // the reference or the path in between.
  if (only_if_free) {
    // One look at the two indexes, whose pages the insert then finds in memory.
    const qint64 taken = c.integer_bound(taken_sql, [&](sqlite::Statement &s) {
      s.bind_text(1, info.uid);
      s.bind_text(2, path);
    });
    if (taken != 0)
      return std::nullopt;
  }
  // The values are bound as they are held: texts are not converted or copied first.
  const QString modified_text = modified.toString();
  const QString created_text = created_on.toString();
  c.execute_bound(insert_sql, [&](sqlite::Statement &s) {
    const auto text_or_null = [&s](int index, const std::optional<QString> &value) {
      if (value)
        s.bind_text(index, *value);
      else
        s.bind_null(index);
    };
    // A time is text, NULL, or (not valid) whatever the value makes of it.
    const auto time = [&s](int index, const QVariant &value, const QString &text) {
      if (value.userType() == QMetaType::QString)
        s.bind_text(index, text);
      else
        s.bind_value(index, value);
    };
    // The indexes follow the placeholders of insert_sql from left to right. The three states stand
    // in the text between 14 and 15 and take no index. A column added to the statement shifts
    // those after it.
    s.bind_text(1, info.uid);
    s.bind_text(2, info.parent_uid);
    s.bind_text(3, remote_parent_path);
    s.bind_text(4, info.name);
    time(5, modified, modified_text);
    s.bind_int(6, info.can_rename ? 1 : 0);
    s.bind_int(7, info.can_delete ? 1 : 0);
    s.bind_int(8, info.can_update ? 1 : 0);
    s.bind_int(9, info.can_create_child ? 1 : 0);
    text_or_null(10, info.last_contributor);
    text_or_null(11, info.digest);
    s.bind_int(12, info.folderish ? 1 : 0);
    s.bind_text(13, path);
    s.bind_text(14, parent);
    s.bind_text(15, info.name);
    time(16, created_on, created_text);
  });
  const qint64 row_id = c.last_insert_rowid();
  // The row as written, the table's defaults included, without reading it back (as a read gives
  // it: paths without their leading "/", NULL text as empty). A time kept as something else than
  // its text is read back.
  DocPair created;
  if (modified.userType() == QMetaType::QDateTime || created_on.userType() == QMetaType::QDateTime) {
    created = query_pairs(c, "SELECT * FROM States WHERE id = ?", {row_id}).value(0);
  } else {
    // Must give the same form as PairReader::relative_text, so that a pair built here equals one
    // read later: "/a/b" becomes "a/b" and "/" becomes empty text.
    const auto relative = [](const QString &stored) {
      int skip = 0;
      while (skip < stored.size() && stored.at(skip) == '/')
        ++skip;
      return stored.mid(skip);
    };
    // What is not set here keeps the default of DocPair, which therefore has to agree with the
    // table's default. A column added to the insert needs its line here too.
    created.id = row_id;
    created.last_remote_updated = modified_text;
    created.remote_digest = info.digest.value_or(QString());
    created.local_path = relative(path);
    created.remote_ref = info.uid;
    created.local_parent_path = relative(parent);
    created.remote_parent_ref = info.parent_uid;
    created.remote_parent_path = remote_parent_path;
    created.local_name = info.name;
    created.remote_name = info.name;
    created.folderish = info.folderish;
    created.local_state = LocalState::Unknown;
    created.remote_state = RemoteState::Created;
    created.pair_state = PairState::RemotelyCreated;
    created.remote_can_rename = info.can_rename;
    created.remote_can_delete = info.can_delete;
    created.remote_can_update = info.can_update;
    created.remote_can_create_child = info.can_create_child;
    created.last_remote_modifier = info.last_contributor.value_or(QString());
    created.creation_date = created_text;
  }
  bool parent_found = parent_state.has_value();
  bool parent_created = parent_state == PairState::RemotelyCreated;
  if (!parent_state) {
    const sqlite::Row parent_row =
        c.query_one("SELECT pair_state FROM States WHERE remote_ref = ? LIMIT 1", {info.parent_uid});
    parent_found = !parent_row.empty();
    parent_created = parent_found && is_stored(parent_row.value(0), PairState::RemotelyCreated);
  }
  // With no row for the parent, the item is queued only at the top level, where no folder has to
  // be made first. With a parent row it is queued unless that parent is itself still to be created
  // locally; it then waits and is queued with the parent's other children.
  if ((!parent_found && parent == "/") || (parent_found && !parent_created))
    queue_pair(row_id, info.folderish, PairState::RemotelyCreated);
  return created;
}

// Compares what the server reports with the pair and writes the row if something differs or the
// write is forced; false means that nothing was written. The states and the version in `pair` are
// updated, while its name, references, rights and digest keep their old values, so the caller
// reads the pair again if it needs them.
bool EngineDAO::update_remote_state(DocPair &pair, const RemoteFileInfo &info,
                                    const std::optional<QString> &remote_parent_path, RemoteUpdate how) {
  const bool versioned = how.versioned, queue = how.queue, force_update = how.force_update,
             no_digest = how.no_digest;
  pair.pair_state = get_pair_state(pair.local_state, pair.remote_state);
  const QString parent_path = remote_parent_path.value_or(pair.remote_parent_path);
  // A right that was never stored counts as different from either value, so the row is written and
  // the right becomes known.
  auto flag_equal = [](const std::optional<bool> &stored, bool value) { return stored && *stored == value; };
  QString local_name = last_component(pair.local_path);
  // The local root keeps its own name whatever the server calls the top-level folder.
  const bool is_root = pair.local_path.isEmpty() || pair.local_path == "/";
  bool same_name = is_root || local_name == info.name;
#ifdef Q_OS_WIN
  same_name = same_name || local_name.trimmed() == info.name.trimmed();
#endif
  // Everything but the content is the same here: identity, place, name and rights. The name on
  // disk must match as well, otherwise a rename still to be applied would be taken as done.
  if (info.uid == pair.remote_ref && info.parent_uid == pair.remote_parent_ref &&
      parent_path == pair.remote_parent_path && info.name == pair.remote_name &&
      flag_equal(pair.remote_can_rename, info.can_rename) &&
      flag_equal(pair.remote_can_delete, info.can_delete) &&
      flag_equal(pair.remote_can_update, info.can_update) &&
      flag_equal(pair.remote_can_create_child, info.can_create_child) && same_name) {
    const QString digest = info.digest.value_or(QString());
    const bool same_remote_digest = info.digest && digest == pair.remote_digest;
    // Content equal to the local file or to the last known server content needs no transfer. Only
    // the second case may also skip the write: when just the local digest matches, the new server
    // digest still has to be stored. An item without a digest goes on to the write.
    if ((info.digest && pair.local_digest && digest == *pair.local_digest) || same_remote_digest) {
      pair.remote_state = RemoteState::Synchronized;
      pair.pair_state = get_pair_state(pair.local_state, pair.remote_state);
    }
    if (same_remote_digest && !force_update) {
      qCDebug(lc).noquote() << QString("Not updating remote state (not dirty) for row=%1 with info=%2")
                                   .arg(pair.to_text(), info.to_text());
      return false;
    }
  }
  qCInfo(lc).noquote() << QString("Updating remote state for row=%1 with info=%2 (force=%3)")
                              .arg(pair.to_text(), info.to_text(), force_update ? "True" : "False");
  // A folder's new name on the server is a change to apply locally, so the remote side is marked
  // as modified. A conflict is left for the user, a folder not yet created locally will be made
  // under its new name anyway, and a resolved one keeps its local choice.
  if (info.folderish && !is_root && pair.pair_state != PairState::Conflicted &&
      pair.pair_state != PairState::RemotelyCreated && pair.local_name != info.name &&
      pair.local_state != LocalState::Resolved) {
    pair.remote_state = RemoteState::Modified;
    pair.pair_state = get_pair_state(pair.local_state, pair.remote_state);
  }
  QString sql =
      "UPDATE States SET remote_ref = ?, remote_parent_ref = ?, remote_parent_path = ?, remote_name = ?, "
      "last_remote_updated = ?, remote_can_rename = ?, remote_can_delete = ?, remote_can_update = ?, "
      "remote_can_create_child = ?, last_remote_modifier = ?, local_state = ?, remote_state = ?, "
      "pair_state = ?";
  QVariantList params{info.uid,
                      info.parent_uid,
                      parent_path,
                      info.name,
                      opt(info.last_modification_time),
                      info.can_rename ? 1 : 0,
                      info.can_delete ? 1 : 0,
                      info.can_update ? 1 : 0,
                      info.can_create_child ? 1 : 0,
                      opt(info.last_contributor),
                      stored(pair.local_state),
                      stored(pair.remote_state),
                      stored(pair.pair_state)};
  // Without this part the row keeps the digest that it had. Text and value are added together,
  // since values are matched by position; the id comes last for the same reason.
  if (info.digest && !no_digest) {
    sql += ", remote_digest = ?";
    params << *info.digest;
  }
  if (versioned) {
    sql += ", version = version + 1";
    qCDebug(lc).noquote()
        << QString("Increasing version to %1 for pair %2").arg(pair.version + 1).arg(pair.to_text());
  }
  sql += " WHERE id = ?";
  params << pair.id;
  QMutexLocker locker(&lock());
  sqlite::Connection &c = write_connection();
  c.execute(sql, params);
  if (versioned)
    ++pair.version;
  if (queue) {
    // The pair waits if its parent is still to be created locally. Unlike for a new item, a parent
    // without a row does not hold it back.
    const sqlite::Row parent_row =
        c.query_one("SELECT pair_state FROM States WHERE remote_ref = ? LIMIT 1", {info.parent_uid});
    if (parent_row.empty() || !is_stored(parent_row.value(0), PairState::RemotelyCreated))
      queue_pair(pair.id, info.folderish, pair.pair_state, &pair);
  }
  return true;
}

void EngineDAO::update_remote_name(qint64 row_id, const QString &name) {
  QMutexLocker locker(&lock());
  write_connection().execute("UPDATE States SET remote_name = ? WHERE id = ?", {name, row_id});
}

// Sets the pair's new parent path and, for a folder, rewrites the server paths of what lies below
// it, in one transaction so that readers do not see half of the move.
void EngineDAO::update_remote_parent_path(const DocPair &pair, const QString &new_parent_path) {
  QMutexLocker locker(&lock());
  sqlite::Connection &c = write_connection();
  sqlite::Transaction tx(c);
  if (pair.folderish && !pair.remote_ref.isEmpty()) {
    // The descendants are told by the folder's reference among the components of their server
    // path: the remote watcher may have stored the folder's new place already, not theirs.
    const QString new_prefix = new_parent_path + "/" + pair.remote_ref;
    const QString component = "/" + pair.remote_ref;
    // With the reference "f1" and the new parent "/q", a row at "/p/f1/s" is cut as follows:
    // "/f1/" starts at 3, "/f1" has 3 characters, and substr from 6 leaves "/s", giving "/q/f1/s".
    // A direct child at "/p/f1" has nothing left and gets "/q/f1". The last value belongs to
    // contains_ref.
    QVariantList params{new_prefix, component + "/", qlonglong(component.toUcs4().size()), pair.remote_ref};
    const QString sql = "UPDATE States SET remote_parent_path = ? || substr(remote_parent_path, "
                        "instr(remote_parent_path || '/', ?) + ?) WHERE " +
                        contains_ref("remote_parent_path");
    qCDebug(lc).noquote()
        << QString("Update remote_parent_path %1 %2").arg(sql, sqlite::describe_parameters(params));
    c.execute(sql, params);
  }
  c.execute("UPDATE States SET remote_parent_path = ? WHERE id = ?", {new_parent_path, pair.id});
  tx.commit();
}

void EngineDAO::delete_remote_state(const DocPair &pair) {
  // The outcome unless a file turns out to have a local change of its own. Folders keep this state
  // in any case.
  PairState state = PairState::RemotelyDeleted;
  {
    QMutexLocker locker(&lock());
    sqlite::Connection &c = write_connection();
    sqlite::Transaction tx(c);
    // A file renamed, moved or created here goes back to the server, as the two sides' states
    // say; any other is deleted here. The local side is the one stored now: the caller's copy
    // may be older than a change the local watcher recorded meanwhile.
    if (!pair.folderish) {
      const sqlite::Row row = c.query_one("SELECT local_state FROM States WHERE id = ?", {pair.id});
      if (!row.empty()) {
        const std::optional<LocalState> local = local_state_from_text(row.value(0).toString());
        const std::optional<PairState> found =
            local ? pair_state_of(*local, RemoteState::Deleted) : std::nullopt;
        if (found && is_local_change(*found))
          state = *found;
      }
    }
    // A new version: a processor that started from the pair as it was cannot mark it
    // synchronized over the deletion.
    c.execute("UPDATE States SET remote_state = ?, pair_state = ?, version = version + 1 WHERE id = ?",
              {stored(RemoteState::Deleted), stored(state), pair.id});
    // The items below get a state that tells them from the folder deleted itself, and they are not
    // queued: only the folder is, after the commit.
    if (pair.folderish) {
      QVariantList params{stored(RemoteState::Deleted), stored(PairState::ParentRemotelyDeleted)};
      const QString condition = remote_descendants(pair, params);
      c.execute("UPDATE States SET remote_state = ?, pair_state = ?, version = version + 1 WHERE " +
                    condition,
                params);
    }
    tx.commit();
  }
  queue_pair(pair.id, pair.folderish, state, &pair);
}

// Makes the pair and its local descendants look new on the server, so that they are fetched again.
// Digest, time and name of the local side are cleared because they describe files that no longer
// count. Only the pair is queued; its children follow when it is synchronized.
void EngineDAO::mark_descendants_remotely_created(const DocPair &pair) {
  {
    QMutexLocker locker(&lock());
    sqlite::Connection &c = write_connection();
    const QString update =
        "UPDATE States SET local_digest = NULL, last_local_updated = NULL, local_name = NULL, "
        "remote_state = ?, pair_state = ?, version = version + 1 WHERE ";
    sqlite::Transaction tx(c);
    c.execute(update + "id = ?", {stored(RemoteState::Created), stored(PairState::RemotelyCreated), pair.id});
    if (pair.folderish) {
      QVariantList params{stored(RemoteState::Created), stored(PairState::RemotelyCreated)};
      const QString condition = local_descendants(pair, params);
      c.execute(update + condition, params);
    }
    tx.commit();
  }
  queue_pair(pair.id, pair.folderish, PairState::RemotelyCreated, &pair);
}

// Resolving and ending

bool EngineDAO::synchronize_state(DocPair &pair, std::optional<qint64> version, bool dynamic_states) {
  // The version that the caller started from, which may be older than the one now in `pair`.
  const qint64 expected = version.value_or(pair.version);
  qCDebug(lc).noquote()
      << QString("Try to synchronize state for [local_path=%1, remote_name=%2, version=%3] with "
                 "version=%4 and dynamic_states=%5")
             .arg(pair.local_path, pair.remote_name)
             .arg(pair.version)
             .arg(expected)
             .arg(dynamic_states ? "True" : "False");
  // With dynamic_states the states already in the pair are kept, so the result may be something
  // other than synchronized, which is handled at the end.
  if (!dynamic_states)
    pair.update_state(LocalState::Synchronized, RemoteState::Synchronized);
  pair.pair_state = get_pair_state(pair.local_state, pair.remote_state);
  const QString now = now_utc();
  QMutexLocker locker(&lock());
  sqlite::Connection &c = write_connection();
  // The row is written only if its version is still the expected one. If a watcher raised it from
  // 5 to 6 during the work, the statement for 5 changes no row and the newer change is not
  // overwritten. On success the hold is freed in the same statement. The version itself is not
  // raised.
  int changed =
      c.execute("UPDATE States SET local_state = ?, remote_state = ?, pair_state = ?, local_digest = ?, "
                "last_sync_date = ?, processor = 0, last_error = NULL, last_error_details = NULL, "
                "error_count = 0, last_sync_error_date = NULL WHERE id = ? AND version = ?",
                {stored(pair.local_state), stored(pair.remote_state), stored(pair.pair_state),
                 opt(pair.local_digest), now, pair.id, expected});
  // A folder has no content that could be outdated, so a newer version is accepted as long as its
  // path, name and references are those that were handled. IFNULL makes NULL and empty text equal
  // here, as pairs do not keep them apart in these fields.
  if (changed == 0 && pair.folderish)
    changed = c.execute(
        "UPDATE States SET local_state = ?, remote_state = ?, pair_state = ?, last_sync_date = ?, "
        "processor = 0, last_error = NULL, error_count = 0, last_sync_error_date = NULL "
        "WHERE id = ? AND local_path = ? AND IFNULL(remote_name, '') = IFNULL(?, '') "
        "AND IFNULL(remote_ref, '') = IFNULL(?, '') AND IFNULL(remote_parent_ref, '') = IFNULL(?, '')",
        {stored(pair.local_state), stored(pair.remote_state), stored(pair.pair_state), now, pair.id,
         to_db_path(pair.local_path), pair.remote_name, pair.remote_ref, pair.remote_parent_ref});
  const bool result = changed == 1;
  if (!result) {
    qCDebug(lc).noquote() << QString("Was not able to synchronize state: %1").arg(pair.to_text());
    // Read through the write connection to get the row as it is now. The lock is taken again by
    // the same thread here and in queue_children, so it has to be a recursive one.
    const auto current = get_state_from_id(pair.id, true);
    if (!current)
      qCDebug(lc).noquote() << "No more row";
    else
      qCDebug(lc).noquote()
          << QString("Current row=%1 (version=%2)").arg(current->to_text()).arg(current->version);
    qCDebug(lc).noquote() << QString("Previous row=%1 (version=%2)").arg(pair.to_text()).arg(pair.version);
    // The row changed while it was being handled, and the change may have been queued (and seen
    // as finished) meanwhile: queue it again as it is now, so no pending pair is left unhandled.
    if (current && current->pair_state != PairState::Synchronized)
      queue_pair(current->id, current->folderish, current->pair_state, &*current);
  } else if (pair.pair_state != PairState::Synchronized) {
    // Kept as the states say (a file changed again while it was sent): the pair is free now and
    // nothing else would bring it back to a processor.
    queue_pair(pair.id, pair.folderish, pair.pair_state, &pair);
  } else if (pair.folderish) {
    // The children were kept out of the queue while their folder was waiting; now that it exists
    // on both sides they can be handled.
    queue_children(pair);
  }
  return result;
}

// Sets the states without deriving the pair state from the other two, provided that the row still
// has the pair's version. The result tells whether it had. The caller's copy takes the new states
// and the pair is queued in either case.
bool EngineDAO::force_states(DocPair &pair, LocalState local, RemoteState remote, PairState pair_state) {
  int changed = 0;
  {
    QMutexLocker locker(&lock());
    changed = write_connection().execute(
        "UPDATE States SET local_state = ?, remote_state = ?, pair_state = ?, last_error = NULL, "
        "last_sync_error_date = NULL, error_count = 0, version = version + 1 WHERE id = ? AND version = ?",
        {stored(local), stored(remote), stored(pair_state), pair.id, pair.version});
  }
  if (changed == 1)
    ++pair.version;
  pair.local_state = local;
  pair.remote_state = remote;
  pair.pair_state = pair_state;
  queue_pair(pair.id, pair.folderish, pair_state, &pair);
  return changed == 1;
}

// The local side counts as up to date and the server side as changed, so the pair is handled as a
// change coming from the server.
bool EngineDAO::force_remote(DocPair &pair) {
  return force_states(pair, LocalState::Synchronized, RemoteState::Modified, PairState::RemotelyModified);
}

// The pair is handled as an item that exists on the server and is not known locally.
bool EngineDAO::force_remote_creation(DocPair &pair) {
  return force_states(pair, LocalState::Unknown, RemoteState::Created, PairState::RemotelyCreated);
}

// The local side is taken as the answer to a conflict. update_remote_state respects this local
// state and does not mark such a folder as modified when its names differ.
bool EngineDAO::force_local(DocPair &pair) {
  return force_states(pair, LocalState::Resolved, RemoteState::Unknown, PairState::LocallyResolved);
}

// Does not compare versions, so a conflict is recorded even if the row changed meanwhile. The
// signal is sent directly and not through queue_pair, which would stay silent without a queue. The
// local and remote states are kept.
bool EngineDAO::set_conflict_state(DocPair &pair) {
  int changed = 0;
  {
    QMutexLocker locker(&lock());
    changed =
        write_connection().execute("UPDATE States SET pair_state = ?, version = version + 1 WHERE id = ?",
                                   {stored(PairState::Conflicted), pair.id});
  }
  if (changed == 1)
    ++pair.version;
  pair.pair_state = PairState::Conflicted;
  Q_EMIT newConflict(pair.id);
  return changed == 1;
}

void EngineDAO::unsynchronize_state(DocPair &pair, const QString &last_error, UnsyncLocal local) {
  const bool ignore = local == UnsyncLocal::Ignore;
  QMutexLocker locker(&lock());
  // Passing NULL to coalesce() keeps the stored local state unless the item is to be ignored. The
  // raised version stops a processor that started earlier from marking the pair synchronized
  // afterwards, and the hold is freed.
  write_connection().execute(
      "UPDATE States SET pair_state = ?, local_state = coalesce(?, local_state), last_sync_date = ?, "
      "processor = 0, last_error = ?, error_count = 0, last_sync_error_date = NULL, version = version + 1 "
      "WHERE id = ?",
      {stored(PairState::Unsynchronized), ignore ? stored(LocalState::Unsynchronized) : QVariant(), now_utc(),
       last_error, pair.id});
  ++pair.version;
  pair.pair_state = PairState::Unsynchronized;
  if (ignore)
    pair.local_state = LocalState::Unsynchronized;
  pair.last_error = last_error;
  pair.error_count = 0;
}

// The stored count is raised by the statement itself, so it stays right even if the caller's copy
// is old. The version is not raised and nothing is queued: trying again is left to the caller.
void EngineDAO::increase_error(DocPair &pair, const QString &error, const std::optional<QString> &details,
                               int increment) {
  const QString now = now_utc();
  {
    QMutexLocker locker(&lock());
    write_connection().execute("UPDATE States SET last_error = ?, last_sync_error_date = ?, "
                               "error_count = error_count + ?, last_error_details = ? WHERE id = ?",
                               {error, now, increment, opt(details), pair.id});
  }
  pair.last_error = error;
  pair.last_sync_error_date = now;
  pair.error_count += increment;
  pair.last_error_details = details.value_or(QString());
}

// Clears the errors in the row and queues the pair for another try. queue_pair turns it away if it
// is already settled. Text given as last_error is kept as a note, although the count is 0.
void EngineDAO::reset_error(DocPair &pair, const std::optional<QString> &last_error) {
  {
    QMutexLocker locker(&lock());
    write_connection().execute("UPDATE States SET last_error = ?, last_error_details = NULL, "
                               "last_sync_error_date = NULL, error_count = 0 WHERE id = ?",
                               {opt(last_error), pair.id});
  }
  queue_pair(pair.id, pair.folderish, pair.pair_state, &pair);
  pair.last_error = last_error;
  pair.error_count = 0;
}

// `remote_recursion` chooses which tree defines "below", the server's or the local one; the two
// can differ while a move is known on one side. The condition is built from the caller's copy, so
// the pair's own row can go first.
void EngineDAO::remove_state(const DocPair &pair, bool remote_recursion, bool recursive) {
  QMutexLocker locker(&lock());
  sqlite::Connection &c = write_connection();
  sqlite::Transaction tx(c);
  c.execute("DELETE FROM States WHERE id = ?", {pair.id});
  if (pair.folderish && recursive) {
    QVariantList params;
    const QString condition =
        remote_recursion ? remote_descendants(pair, params) : local_descendants(pair, params);
    c.execute("DELETE FROM States WHERE " + condition, params);
  }
  tx.commit();
}

// Keeps the pair's own row, unlike remove_state, and does not check that the pair is a folder.
void EngineDAO::remove_state_children(const DocPair &pair, bool remote_recursion) {
  QVariantList params;
  const QString condition =
      remote_recursion ? remote_descendants(pair, params) : local_descendants(pair, params);
  QMutexLocker locker(&lock());
  write_connection().execute("DELETE FROM States WHERE " + condition, params);
}

// Finding pairs

std::optional<DocPair> EngineDAO::get_state_from_id(qint64 row_id, bool from_write) const {
  // The write connection also sees what an open transaction has changed so far, while the read
  // connection sees what was last committed. Methods that have just written the row therefore ask
  // with from_write.
  if (from_write) {
    QMutexLocker locker(&lock());
    const DocPairs pairs = query_pairs(write_connection(), "SELECT * FROM States WHERE id = ?", {row_id});
    if (pairs.isEmpty())
      return std::nullopt;
    return pairs.first();
  }
  return one("SELECT * FROM States WHERE id = ?", {row_id});
}

std::optional<DocPair> EngineDAO::get_state_from_local(const QString &path) const {
  // The first sort key is 1 for a locally deleted row and 0 for another, so an item present on
  // disk comes before a deleted one at the same path. Equal rows are told apart by the lower id.
  return one("SELECT * FROM States WHERE local_path = ? " + AT_PATH_ORDER + " LIMIT 1", {to_db_path(path)});
}

DocPairs EngineDAO::get_states_from_partial_local(const QString &path, bool strict) const {
  const QString stored = to_db_path(path);
  if (stored == "/")
    return many("SELECT * FROM States");
  if (strict) {
    QVariantList params;
    const QString condition = below_only("local_path", stored, params);
    return many("SELECT * FROM States WHERE " + condition, params);
  }
  // A plain text prefix: "/a" also returns "/a" itself and "/ab". The strict form above returns
  // just what lies below it, such as "/a/b".
  return many("SELECT * FROM States WHERE substr(local_path, 1, length(?1)) = ?1", {stored});
}

// Reads the table in pages: the caller passes the last id that it received, and an empty list
// marks the end. Unlike an offset, this is not thrown off by rows deleted between two calls.
DocPairs EngineDAO::get_states_after(qint64 after_id, int limit) const {
  return many("SELECT * FROM States WHERE id > ? ORDER BY id LIMIT ?", {after_id, limit});
}

DocPairs EngineDAO::get_local_children(const QString &path) const {
  return many("SELECT * FROM States WHERE local_parent_path = ?", {to_db_path(path)});
}

DocPairs EngineDAO::get_states_from_remote(const QString &ref) const {
  return many("SELECT * FROM States WHERE remote_ref = ?", {ref});
}

std::optional<DocPair> EngineDAO::get_normal_state_from_remote(const QString &ref) const {
  return one("SELECT * FROM States WHERE remote_ref = ? LIMIT 1", {ref});
}

std::optional<DocPair> EngineDAO::get_state_from_remote_with_path(const QString &ref,
                                                                  const QString &remote_parent_path) const {
  // Items at the top have empty text as their parent path, so the root is looked up in that form.
  const QString parent = remote_parent_path == "/" ? QString("") : remote_parent_path;
  return one("SELECT * FROM States WHERE remote_ref = ? AND remote_parent_path = ?", {ref, parent});
}

std::optional<DocPair> EngineDAO::get_first_state_from_partial_remote(const QString &ref) const {
  // Matches references that end with `ref`: for "abcde" and "de" the text from 5 - 2 + 1 = 4 is
  // "de". The length test comes first because a start of 0 or less means something else to
  // substr(). Of several matches the one with the oldest server update is returned.
  return one("SELECT * FROM States WHERE length(remote_ref) >= length(?1) AND "
             "substr(remote_ref, length(remote_ref) - length(?1) + 1) = ?1 "
             "ORDER BY last_remote_updated ASC LIMIT 1",
             {ref});
}

DocPairs EngineDAO::get_remote_children(const QString &ref) const {
  return many("SELECT * FROM States WHERE remote_parent_ref = ?", {ref});
}

DocPairs EngineDAO::get_new_remote_children(const QString &ref) const {
  return many("SELECT * FROM States WHERE remote_parent_ref = ? AND remote_state = ? AND local_state = ?",
              {ref, stored(RemoteState::Created), stored(LocalState::Unknown)});
}

DocPairs EngineDAO::get_remote_descendants(const QString &path) const {
  QVariantList params;
  const QString condition = at_or_below("remote_parent_path", path, params);
  return many("SELECT * FROM States WHERE " + condition, params);
}

DocPairs EngineDAO::get_remote_descendants_from_ref(const QString &ref) const {
  // Finds the items at whatever depth below the reference, since it may be any component of their
  // parent path. The item with that reference is not among them, as its own path names its parents
  // only.
  return many("SELECT * FROM States WHERE instr(remote_parent_path || '/', '/' || ? || '/') > 0", {ref});
}

// Looks for another pair with the same local name under the same server folder. The pair asking is
// left out by its id, otherwise it would find itself.
std::optional<DocPair> EngineDAO::get_dedupe_pair(const QString &name, const QString &remote_parent_ref,
                                                  qint64 row_id) const {
  return one("SELECT * FROM States WHERE id != ? AND local_name = ? AND remote_parent_ref = ? LIMIT 1",
             {row_id, name, remote_parent_ref});
}

// Both digests must match and the pair must be synchronized, so the local file should hold the
// wanted content and can be copied instead of downloaded. A file changed since then has another
// state or digest.
std::optional<DocPair> EngineDAO::get_valid_duplicate_file(const QString &digest) const {
  return one(
      "SELECT * FROM States WHERE remote_digest = ?1 AND local_digest = ?1 AND pair_state = ?2 LIMIT 1",
      {digest, stored(PairState::Synchronized)});
}

DocPairs EngineDAO::get_unsynchronizeds() const {
  return many("SELECT * FROM States WHERE pair_state = ?", {stored(PairState::Unsynchronized)});
}

DocPairs EngineDAO::get_conflicts() const {
  return many("SELECT * FROM States WHERE pair_state = ?", {stored(PairState::Conflicted)});
}

DocPairs EngineDAO::get_errors(int limit) const {
  // Strictly more than the limit: with 3, a pair that failed 3 times is not returned.
  return many("SELECT * FROM States WHERE error_count > ?", {limit});
}

namespace {
// Shared by the list and the count of last files, so that both follow the same rules. "remote"
// selects uploads, "local" downloads, and another direction adds no condition. The values are
// appended in the order of the placeholders.
QString last_files_condition(const QString &direction, std::optional<int> duration, QVariantList &params) {
  QString sql = "pair_state = ? AND folderish = 0";
  params << stored(PairState::Synchronized);
  if (direction == "remote")
    sql += " AND last_transfer = 'upload'";
  else if (direction == "local")
    sql += " AND last_transfer = 'download'";
  // The duration is in minutes: 5 goes back 300 seconds. The limit is written in UTC in the form
  // of the stored times, so comparing the texts compares the times.
  if (duration) {
    sql += " AND last_sync_date > ?";
    params
        << QDateTime::currentDateTimeUtc().addSecs(-qint64(*duration) * 60).toString("yyyy-MM-dd HH:mm:ss");
  }
  return sql;
}
} // namespace

DocPairs EngineDAO::get_last_files(int number, const QString &direction, std::optional<int> duration) const {
  QVariantList params;
  const QString condition = last_files_condition(direction, duration, params);
  params << number;
  return many("SELECT * FROM States WHERE " + condition + " ORDER BY last_sync_date DESC LIMIT ?", params);
}

// Counting

qint64 EngineDAO::get_count(CountCondition condition, CountTable table) const {
  QString name;
  switch (table) {
  case CountTable::States:
    name = "States";
    break;
  case CountTable::Downloads:
    name = "Downloads";
    break;
  case CountTable::Uploads:
    name = "Uploads";
    break;
  case CountTable::Sessions:
    name = "Sessions";
    break;
  }
  QString where;
  switch (condition) {
  case CountCondition::All:
    break;
  case CountCondition::ToSynchronize:
    where = " WHERE " + NOT_SETTLED;
    break;
  case CountCondition::DirectTransfer:
    where = " WHERE local_state = " + literal(LocalState::Direct);
    break;
  }
  return read_connection().scalar("SELECT COUNT(*) FROM " + name + where).toLongLong();
}

qint64 EngineDAO::get_syncing_count(int threshold) const {
  // Leaves out conflicts as well, which wait for a decision and not for a processor, and pairs
  // whose errors have reached the threshold.
  return read_connection()
      .scalar("SELECT COUNT(*) FROM States WHERE pair_state NOT IN (?, ?, ?) AND error_count < ?",
              {stored(PairState::Synchronized), stored(PairState::Conflicted),
               stored(PairState::Unsynchronized), threshold})
      .toLongLong();
}

qint64 EngineDAO::get_unsynchronized_count() const {
  return read_connection()
      .scalar("SELECT COUNT(*) FROM States WHERE pair_state = ?", {stored(PairState::Unsynchronized)})
      .toLongLong();
}

qint64 EngineDAO::get_conflict_count() const {
  return read_connection()
      .scalar("SELECT COUNT(*) FROM States WHERE pair_state = ?", {stored(PairState::Conflicted)})
      .toLongLong();
}

qint64 EngineDAO::get_error_count(int threshold) const {
  return read_connection()
      .scalar("SELECT COUNT(*) FROM States WHERE error_count > ?", {threshold})
      .toLongLong();
}

qint64 EngineDAO::get_sync_count(const QString &file_type) const {
  // A type other than "file" or "folder" counts both.
  QString sql = "SELECT COUNT(*) FROM States WHERE pair_state = ?";
  if (file_type == "file")
    sql += " AND folderish = 0";
  else if (file_type == "folder")
    sql += " AND folderish = 1";
  return read_connection().scalar(sql, {stored(PairState::Synchronized)}).toLongLong();
}

qint64 EngineDAO::get_dt_items_count() const {
  return get_count(CountCondition::DirectTransfer);
}

qint64 EngineDAO::get_global_size() const {
  // SUM() over no rows is NULL, which IFNULL turns into 0.
  return read_connection()
      .scalar("SELECT IFNULL(SUM(size), 0) FROM States WHERE pair_state = ? AND folderish = 0",
              {stored(PairState::Synchronized)})
      .toLongLong();
}

qint64 EngineDAO::get_last_files_count(const QString &direction, std::optional<int> duration) const {
  QVariantList params;
  const QString condition = last_files_condition(direction, duration, params);
  return read_connection().scalar("SELECT COUNT(*) FROM States WHERE " + condition, params).toLongLong();
}

// Filters and scans

void EngineDAO::reload_filters() {
  QStringList paths;
  for (const sqlite::Row &row : read_connection().query("SELECT path FROM Filters"))
    paths << row.value(0).toString();
  QMutexLocker locker(&filters_mutex_);
  filters_ = paths;
}

QStringList EngineDAO::get_filters() const {
  QStringList paths;
  for (const sqlite::Row &row : read_connection().query("SELECT path FROM Filters"))
    paths << row.value(0).toString();
  return paths;
}

bool EngineDAO::is_filter(const QString &path) const {
  // With the filter "/a/b/", the paths "/a/b" and "/a/b/c" are filtered and "/a/bc" is not, thanks
  // to the final slash on both sides.
  const QString target = with_slash(path);
  QMutexLocker locker(&filters_mutex_);
  for (const QString &filter : filters_)
    if (target.startsWith(filter))
      return true;
  return false;
}

void EngineDAO::add_filter(const QString &path) {
  const QString filter = with_slash(path);
  // A filter on the path or on a folder above it already covers it, so nothing is written.
  if (is_filter(filter))
    return;
  qCDebug(lc).noquote() << QString("Add filter on %1").arg(filter);
  QMutexLocker locker(&lock());
  sqlite::Connection &c = write_connection();
  sqlite::Transaction tx(c);
  // Filters below the new one are covered by it and go, as do scans planned there, whose results
  // would be filtered out. One transaction keeps the old filters if the insert fails.
  c.execute("DELETE FROM Filters WHERE substr(path, 1, length(?1)) = ?1", {filter});
  c.execute("DELETE FROM ToRemoteScan WHERE substr(path, 1, length(?1)) = ?1", {filter});
  c.execute("INSERT INTO Filters (path) VALUES (?)", {filter});
  tx.commit();
  reload_filters();
}

// Also removes the filters below the path. One on a folder above it stays, so the path can still
// be filtered afterwards.
void EngineDAO::remove_filter(const QString &path) {
  const QString filter = with_slash(path);
  qCDebug(lc).noquote() << QString("Remove filter on %1").arg(filter);
  QMutexLocker locker(&lock());
  write_connection().execute("DELETE FROM Filters WHERE substr(path, 1, length(?1)) = ?1", {filter});
  reload_filters();
}

void EngineDAO::add_path_to_scan(const QString &path) {
  const QString target = with_slash(path);
  QMutexLocker locker(&lock());
  sqlite::Connection &c = write_connection();
  try {
    // Scanning a folder takes in what is below it, so narrower entries and the path's own one are
    // replaced by a single row. A constraint error means that the path is already listed and is
    // ignored.
    c.execute("DELETE FROM ToRemoteScan WHERE substr(path, 1, length(?1)) = ?1", {target});
    c.execute("INSERT INTO ToRemoteScan (path) VALUES (?)", {target});
  } catch (const sqlite::DatabaseError &error) {
    if (!error.is_constraint())
      throw;
  }
}

void EngineDAO::delete_path_to_scan(const QString &path) {
  QMutexLocker locker(&lock());
  try {
    write_connection().execute("DELETE FROM ToRemoteScan WHERE path = ?", {with_slash(path)});
  } catch (const sqlite::DatabaseError &error) {
    // An error is logged and not passed on: the path then stays in the list of paths to scan.
    qCDebug(lc).noquote() << QString("Cannot delete path to scan %1: %2").arg(path, error.message());
  }
}

QStringList EngineDAO::get_paths_to_scan() const {
  QStringList paths;
  for (const sqlite::Row &row : read_connection().query("SELECT path FROM ToRemoteScan"))
    paths << row.value(0).toString();
  return paths;
}

// Recording a path twice breaks a constraint of the table, which is ignored because the path is
// then already marked. Other errors go on to the caller.
void EngineDAO::add_path_scanned(const QString &path) {
  QMutexLocker locker(&lock());
  try {
    write_connection().execute("INSERT INTO RemoteScan (path) VALUES (?)", {with_slash(path)});
  } catch (const sqlite::DatabaseError &error) {
    if (!error.is_constraint())
      throw;
  }
}

bool EngineDAO::is_path_scanned(const QString &path) const {
  // An exact match, unlike is_filter: a scanned folder says nothing about the folders below it.
  return !read_connection()
              .query_one("SELECT path FROM RemoteScan WHERE path = ?", {with_slash(path)})
              .empty();
}

void EngineDAO::clean_scanned() {
  QMutexLocker locker(&lock());
  write_connection().execute("DELETE FROM RemoteScan");
}

// Direct Transfer items

qint64 EngineDAO::plan_many_direct_transfer_items(const QList<DirectTransferItem> &items,
                                                  qint64 session_uid) {
  // Checked before the lock is taken, so a batch that is too large leaves the table and other
  // writers undisturbed.
  if (items.size() > MAX_PLAN_BATCH)
    throw ValueError(
        QString("At most %1 items per planning batch, %2 given").arg(MAX_PLAN_BATCH).arg(items.size()));
  QMutexLocker locker(&lock());
  sqlite::Connection &c = write_connection();
  sqlite::Transaction tx(c);
  // The highest id before the batch, or 0 in an empty table. The new rows get higher ids, so the
  // caller can pass this value to queue_many_direct_transfer_items to find them. The lock and the
  // transaction keep other rows from slipping in between.
  const qint64 previous = c.scalar("SELECT IFNULL(MAX(id), 0) FROM States").toLongLong();
  static const QString insert =
      "INSERT INTO States (local_path, local_parent_path, local_name, folderish, size, remote_parent_path, "
      "remote_parent_ref, doc_type, duplicate_behavior, remote_state, local_state, pair_state, session) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, " +
      literal(LocalState::Direct) + ", " + literal(PairState::DirectTransfer) + ", ?)";
  for (const DirectTransferItem &item : items)
    c.execute(insert,
              {to_db_path(item.local_path), to_db_path(item.local_parent_path), item.local_name,
               item.folderish ? 1 : 0, qlonglong(item.size), item.remote_parent_path, item.remote_parent_ref,
               item.doc_type, item.duplicate_behavior, stored(item.remote_state), session_uid});
  tx.commit();
  return previous;
}

// To be called after planning has been committed, since the rows are read through the read
// connection. The session is tested besides the id, because items of another session may have been
// added since. Without a queue nothing happens here; register_queue_manager finds the items of
// ongoing sessions later.
void EngineDAO::queue_many_direct_transfer_items(qint64 previous_max_row_id, qint64 session_uid) {
  PairQueue *queue = queue_manager_.load();
  if (!queue)
    return;
  QMutexLocker locker(&lock());
  const DocPairs pairs =
      many("SELECT * FROM States WHERE id > ? AND local_state = ? AND session = ? ORDER BY id",
           {previous_max_row_id, stored(LocalState::Direct), session_uid});
  for (const DocPair &pair : pairs)
    queue->push(pair);
}

// Called when the server folder for the content of a local folder is known: items that were
// waiting for it get its path and reference, and are queued.
void EngineDAO::update_remote_parent_path_dt(const QString &local_parent_path,
                                             const QString &remote_parent_path,
                                             const QString &remote_parent_ref) {
  QMutexLocker locker(&lock());
  sqlite::Connection &c = write_connection();
  const QString parent = to_db_path(local_parent_path);
  DocPairs pairs;
  {
    sqlite::Transaction tx(c);
    // Read and update use the same condition in one transaction, so the pairs pushed below are the
    // rows that were changed. They have to be read first, because the update changes the remote
    // state by which they are found.
    pairs = query_pairs(
        c, "SELECT * FROM States WHERE local_state = ? AND remote_state = ? AND local_parent_path = ?",
        {stored(LocalState::Direct), stored(RemoteState::Todo), parent});
    c.execute("UPDATE States SET remote_state = ?, remote_parent_path = ?, remote_parent_ref = ?, "
              "processor = 0 WHERE local_state = ? AND remote_state = ? AND local_parent_path = ?",
              {stored(RemoteState::Unknown), remote_parent_path, remote_parent_ref,
               stored(LocalState::Direct), stored(RemoteState::Todo), parent});
    tx.commit();
  }
  PairQueue *queue = queue_manager_.load();
  // The copies were read before the update, so they are given the same new values by hand. They
  // are pushed after the commit, so that a processor finds the matching row.
  for (DocPair &pair : pairs) {
    pair.remote_state = RemoteState::Unknown;
    pair.remote_parent_path = remote_parent_path;
    pair.remote_parent_ref = remote_parent_ref;
    pair.processor = 0;
    if (queue)
      queue->push(pair);
  }
}

} // namespace ovtessal
