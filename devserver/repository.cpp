/*
 * Stores the server's state in an SQL database: users, tokens, the document tree with its
 * versions, rights, synchronization roots, settings and an event log. A change opens a
 * Transaction, loads the document, checks version, lock, type and rights, writes the row and logs
 * an event, so that change and event are committed together; plain reads use a ReadScope. Live
 * documents carry their full path, so a rename or move also rewrites the paths below. Three memory
 * caches sit beside the tables: documents for the writing thread, rights, and users by token. Code
 * that changes those tables by direct SQL has to refresh the matching cache, as the methods here
 * do.
 */
#include "devserver/repository.h"

#include "devserver/crypto.h"
#include "devserver/document_types.h"
#include "devserver/http_error.h"

#include <algorithm>
#include <fstream>
#include <sys/stat.h>

namespace devserver {

namespace {

// The count is not stored with the hashes. Changing it makes the stored passwords fail until
// ensure_user sets them again.
constexpr int kPasswordIterations = 2000;
// 10 * 60 * 1000 = 600,000 ms, ten minutes, in the unit of now_ms.
constexpr int64_t kOauthCodeLifetimeMs = 10 * 60 * 1000;
// The order is a contract: read_doc takes these 25 columns by index 0 to 24 and write_doc binds
// them as ?1 to ?25. A new column has to be added in these places and in the schema together.
const char *kDocColumns =
    "uid, parent, name, path, type, title, trashed, is_version, version_of, major, minor, created, modified, "
    "creator, contributor, blob_digest, blob_name, blob_mime, blob_length, note, note_mime, lock_owner, "
    "lock_created, props, change_token";

// Builds the LIKE pattern for what lies below a path, escaping the characters LIKE treats
// specially: "/a_b" becomes "/a\_b/%", which matches neither the folder itself nor "/a_bc/d".
// Queries must add ESCAPE '\'. For the root it would give "//%", hence the special case in
// descendants_after.
std::string like_prefix(const std::string &path) {
  std::string out;
  for (char c : path) {
    if (c == '%' || c == '_' || c == '\\')
      out.push_back('\\');
    out.push_back(c);
  }
  return out + "/%";
}

// Makes a title fit for use as one path segment: "a/b" becomes "a-b". Empty text, "." and ".."
// become "untitled", because get_by_path refuses such segments and the document could not be found
// by its path.
std::string segment_for(const std::string &title) {
  std::string out;
  for (char c : title)
    out.push_back(c == '/' ? '-' : c);
  if (out.empty() || out == "." || out == "..")
    out = "untitled";
  return out;
}

} // namespace

// The root's path already ends in a slash; dropping it gives "/x" rather than "//x".
std::string child_path(const std::string &parent_path, const std::string &name) {
  return (parent_path == "/" ? std::string() : parent_path) + "/" + name;
}

// Besides the single rights it adds two combined names: ReadWrite when both are held, Everything
// when all four are.
std::vector<std::string> Rights::permission_names() const {
  std::vector<std::string> out;
  if (read)
    out.push_back("Read");
  if (read && write)
    out.push_back("ReadWrite");
  if (write)
    out.push_back("Write");
  if (remove)
    out.push_back("Remove");
  if (add_children)
    out.push_back("AddChildren");
  if (read && write && remove && add_children)
    out.push_back("Everything");
  return out;
}

// An unknown type counts as not folderish.
bool Document::folderish() const {
  auto t = find_type(type);
  return t && t->folderish();
}

Repository::Repository(const std::filesystem::path &data_dir)
    : data_dir_(data_dir), db_((data_dir / "devserver.db").string()) {
  std::filesystem::create_directories(data_dir_ / "blobs");
  std::filesystem::create_directories(data_dir_ / "batches");
  // The order matters: seed looks into the documents table and load_rights into the rights table,
  // so the schema has to be there first.
  create_schema();
  seed();
  secret_ = server_secret();
  load_rights();
}

void Repository::load_rights() {
  // The database mutex is taken before rights_mutex_, the same order as in a writing method that
  // ends in commit_with_rights. Taking them the other way round could deadlock the two.
  std::lock_guard lock(db_.mutex());
  std::unique_lock rights_lock(rights_mutex_);
  load_rights_locked();
}

// Ends the caller's transaction, in place of tx.commit(), for methods that touched the rights
// table. Any new code that writes rights must finish this way, or the cache keeps the old ones.
void Repository::commit_with_rights(Transaction &tx) {
  // Readers wait for the new table rather than see the new documents with the old rights.
  std::unique_lock rights_lock(rights_mutex_);
  tx.commit_now();
  load_rights_locked();
}

// The caller must hold rights_mutex_ exclusively. The table is read anew from empty, so entries
// deleted in the database vanish from the cache too.
void Repository::load_rights_locked() {
  rights_cache_.clear();
  auto st =
      db_.prepare("SELECT doc, principal, can_read, can_write, can_remove, can_add_children FROM rights");
  while (st.step())
    rights_cache_[st.text(0)][st.text(1)] =
        Rights{st.int64(2) != 0, st.int64(3) != 0, st.int64(4) != 0, st.int64(5) != 0};
}

void Repository::create_schema() {
  // Runs at each start, so the statements must bear repetition. IF NOT EXISTS leaves an existing
  // table as it is: a column added here does not reach a database that already has the table. The
  // unique path column allows for versions because they store NULL, and NULLs do not collide.
  db_.exec(R"SQL(
CREATE TABLE IF NOT EXISTS users(name TEXT PRIMARY KEY, salt BLOB NOT NULL, hash BLOB NOT NULL,
  first_name TEXT NOT NULL DEFAULT '', last_name TEXT NOT NULL DEFAULT '', email TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS tokens(id INTEGER PRIMARY KEY, hash TEXT UNIQUE NOT NULL, user TEXT NOT NULL,
  device TEXT NOT NULL, application TEXT NOT NULL, description TEXT, permission TEXT, generation INTEGER NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0, created INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS tokens_device ON tokens(user, device, application);
CREATE TABLE IF NOT EXISTS oauth_codes(hash TEXT PRIMARY KEY, user TEXT NOT NULL, client_id TEXT NOT NULL,
  redirect_uri TEXT NOT NULL, challenge TEXT NOT NULL, created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS oauth_tokens(hash TEXT PRIMARY KEY, kind TEXT NOT NULL, user TEXT NOT NULL,
  client_id TEXT NOT NULL, expires INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS documents(uid TEXT PRIMARY KEY, parent TEXT, name TEXT NOT NULL, path TEXT UNIQUE,
  type TEXT NOT NULL, title TEXT NOT NULL, trashed INTEGER NOT NULL DEFAULT 0, is_version INTEGER NOT NULL DEFAULT 0,
  version_of TEXT, major INTEGER NOT NULL DEFAULT 0, minor INTEGER NOT NULL DEFAULT 0, created INTEGER NOT NULL,
  modified INTEGER NOT NULL, creator TEXT NOT NULL, contributor TEXT NOT NULL, blob_digest TEXT, blob_name TEXT,
  blob_mime TEXT, blob_length INTEGER, note TEXT, note_mime TEXT, lock_owner TEXT, lock_created INTEGER,
  props TEXT NOT NULL DEFAULT '{}', change_token INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS documents_parent ON documents(parent);
DROP INDEX IF EXISTS documents_version_of;
CREATE INDEX IF NOT EXISTS documents_versions ON documents(version_of) WHERE version_of IS NOT NULL;
CREATE TABLE IF NOT EXISTS rights(doc TEXT NOT NULL, principal TEXT NOT NULL, can_read INTEGER NOT NULL,
  can_write INTEGER NOT NULL, can_remove INTEGER NOT NULL, can_add_children INTEGER NOT NULL,
  PRIMARY KEY(doc, principal));
CREATE TABLE IF NOT EXISTS sync_roots(user TEXT NOT NULL, doc TEXT NOT NULL, PRIMARY KEY(user, doc));
CREATE TABLE IF NOT EXISTS events(id INTEGER PRIMARY KEY, date INTEGER NOT NULL, name TEXT NOT NULL,
  doc TEXT NOT NULL, principal TEXT NOT NULL, scope_user TEXT NOT NULL DEFAULT '', path_before TEXT NOT NULL,
  path_after TEXT NOT NULL, root INTEGER NOT NULL DEFAULT 0);
-- Upload batches are a transient store held in memory.
DROP TABLE IF EXISTS batch_chunks;
DROP TABLE IF EXISTS batch_files;
DROP TABLE IF EXISTS batches;
CREATE TABLE IF NOT EXISTS idempotency(key TEXT NOT NULL, user TEXT NOT NULL, state TEXT NOT NULL,
  status INTEGER NOT NULL DEFAULT 0, content_type TEXT NOT NULL DEFAULT '', body BLOB, created INTEGER NOT NULL,
  PRIMARY KEY(key, user));
DROP INDEX IF EXISTS idempotency_created;
CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);
)SQL");
}

// Creates the fixed top of the tree once; the row with path '/' tells that it was done. It writes
// rows directly instead of calling create, so no type or rights checks apply and no events are
// logged.
void Repository::seed() {
  Transaction tx(db_);
  auto st = db_.prepare("SELECT uid FROM documents WHERE path = '/'");
  if (st.step()) {
    // Nothing was written, so leaving without a commit loses nothing.
    root_uid_ = st.text(0);
    return;
  }
  Document root;
  root.uid = random_uuid();
  root.name = "";
  root.path = "/";
  root.type = "Root";
  root.title = "Root";
  root.created = root.modified = now_ms();
  root.creator = root.contributor = "system";
  write_doc(root, true);
  root_uid_ = root.uid;
  auto add = [&](const std::string &parent, const std::string &parent_path, const std::string &name,
                 const std::string &type, const std::string &title) {
    Document d;
    d.uid = random_uuid();
    d.parent = parent;
    d.name = name;
    d.path = child_path(parent_path, name);
    d.type = type;
    d.title = title;
    d.created = d.modified = now_ms();
    d.creator = d.contributor = "system";
    write_doc(d, true);
    return d;
  };
  // These names are looked up literally: workspaces_uid uses "/default-domain/workspaces" and
  // personal_workspace uses "/default-domain/UserWorkspaces".
  auto domain = add(root.uid, "/", "default-domain", "Domain", "Domain");
  add(domain.uid, domain.path, "workspaces", "WorkspaceRoot", "Workspaces");
  add(domain.uid, domain.path, "UserWorkspaces", "UserWorkspacesRoot", "User Workspaces");
  tx.commit();
}

std::string Repository::server_secret() {
  // Tokens are derived from this key so that the store never keeps a token itself.
  auto path = data_dir_ / "server.key";
  {
    // A file of any length but 32 bytes is treated as missing and replaced. The key belongs with
    // the database: issue_token derives a device's token again from it, and under another key the
    // result would not match the hash in the tokens table.
    std::ifstream in(path, std::ios::binary);
    std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (key.size() == 32)
      return key;
  }
  std::string key = random_bytes(32);
  auto tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(key.data(), std::streamsize(key.size()));
    if (!out)
      throw std::runtime_error("cannot write " + tmp.string());
  }
  ::chmod(tmp.c_str(), 0600);
  // Written under a temporary name, restricted to its owner and then renamed, so the final name
  // does not show a half-written key or one with wider permissions.
  std::filesystem::rename(tmp, path);
  return key;
}

// ---- users and tokens ----------------------------------------------------------------------

void Repository::ensure_user(const std::string &name, const std::string &password, const std::string &first,
                             const std::string &last) {
  // A '/' in a name would be changed by segment_for, so users "a/b" and "a-b" would end up at the
  // same personal workspace path.
  if (name.empty() || name.find_first_of(":/\\") != std::string::npos)
    throw bad_request("Invalid user name: " + name);
  // Salt and hash are made before the transaction opens, so the slow hashing does not hold up
  // other writers.
  std::string salt = random_bytes(16);
  std::string hash = pbkdf2_sha256(password, salt, kPasswordIterations);
  Transaction tx(db_);
  // An existing user gets the new password, while first and last name are replaced only by
  // non-empty values. Calling it with just a name and password keeps the stored names.
  db_.prepare(
         "INSERT INTO users(name, salt, hash, first_name, last_name) VALUES(?, ?, ?, ?, ?) "
         "ON CONFLICT(name) DO UPDATE SET salt = excluded.salt, hash = excluded.hash, "
         "first_name = CASE WHEN excluded.first_name <> '' THEN excluded.first_name ELSE first_name END, "
         "last_name = CASE WHEN excluded.last_name <> '' THEN excluded.last_name ELSE last_name END")
      .bind(1, name)
      .bind(2, to_hex(salt))
      .bind(3, to_hex(hash))
      .bind(4, first)
      .bind(5, last)
      .run();
  tx.commit();
}

bool Repository::check_password(const std::string &name, const std::string &password) {
  std::string salt_hex, hash_hex;
  {
    // The scope ends before the hash is computed, so no read connection is held during the slow
    // part.
    ReadScope read(db_);
    auto st = db_.prepare("SELECT salt, hash FROM users WHERE name = ?");
    st.bind(1, name);
    if (!st.step())
      return false;
    salt_hex = st.text(0);
    hash_hex = st.text(1);
  }
  // The salt is stored as hexadecimal text.
  std::string salt;
  // Two hexadecimal digits give one byte, "0a" becoming the byte 10. Hashing the hexadecimal text
  // instead would not reproduce the stored hash.
  for (size_t i = 0; i + 1 < salt_hex.size(); i += 2)
    salt.push_back(char(std::stoi(salt_hex.substr(i, 2), nullptr, 16)));
  return constant_time_equal(to_hex(pbkdf2_sha256(password, salt, kPasswordIterations)), hash_hex);
}

std::optional<User> Repository::user(const std::string &name) {
  ReadScope read(db_);
  auto st = db_.prepare("SELECT name, first_name, last_name, email FROM users WHERE name = ?");
  st.bind(1, name);
  if (!st.step())
    return std::nullopt;
  return User{st.text(0), st.text(1), st.text(2), st.text(3)};
}

std::vector<std::string> Repository::user_names() {
  ReadScope read(db_);
  auto st = db_.prepare("SELECT name FROM users ORDER BY name");
  std::vector<std::string> out;
  while (st.step())
    out.push_back(st.text(0));
  return out;
}

std::string Repository::issue_token(const std::string &user, const std::string &device,
                                    const std::string &application, const std::string &description,
                                    const std::string &permission) {
  // A token is an HMAC over user, device, application and a generation number, so it can be
  // computed again instead of being stored. While a device has a token that is not revoked, the
  // same one is returned, and the description and permission passed now are ignored. The lookup
  // and the insert share one transaction, so two calls cannot take the same generation.
  Transaction tx(db_);
  auto derive = [&](int64_t generation) {
    return uuid_from_bytes(hmac_sha256_raw(secret_, user + '\n' + device + '\n' + application + '\n' +
                                                        std::to_string(generation)));
  };
  {
    auto st =
        db_.prepare("SELECT generation FROM tokens WHERE user = ? AND device = ? AND application = ? AND "
                    "revoked = 0 ORDER BY generation DESC LIMIT 1");
    st.bind(1, user).bind(2, device).bind(3, application);
    if (st.step())
      return derive(st.int64(0));
  }
  int64_t generation = 1;
  {
    // Revoked rows count too. After generation 1 is revoked the next is 2; using 1 again would
    // derive the revoked token and clash with its hash, which is unique.
    auto st = db_.prepare("SELECT COALESCE(MAX(generation), 0) + 1 FROM tokens WHERE user = ? AND device = ? "
                          "AND application = ?");
    st.bind(1, user).bind(2, device).bind(3, application);
    if (st.step())
      generation = st.int64(0);
  }
  std::string token = derive(generation);
  db_.prepare(
         "INSERT INTO tokens(hash, user, device, application, description, permission, generation, created) "
         "VALUES(?, ?, ?, ?, ?, ?, ?, ?)")
      .bind(1, sha256_hex(token))
      .bind(2, user)
      .bind(3, device)
      .bind(4, application)
      .bind(5, description)
      .bind(6, permission)
      .bind(7, generation)
      .bind(8, now_ms())
      .run();
  tx.commit();
  return token;
}

// Looks in the cache first and in the database on a miss. Only tokens that were found are kept, so
// a token issued after a failed lookup works at once.
std::optional<std::string> Repository::user_for_token(const std::string &token) {
  const std::string hash = sha256_hex(token);
  uint64_t generation = 0;
  {
    std::shared_lock lock(tokens_mutex_);
    auto it = token_users_.find(hash);
    if (it != token_users_.end())
      return it->second;
    generation = tokens_generation_;
  }
  std::string user;
  {
    ReadScope read(db_);
    auto st = db_.prepare("SELECT user FROM tokens WHERE hash = ? AND revoked = 0");
    st.bind(1, hash);
    if (!st.step())
      return std::nullopt;
    user = st.text(0);
  }
  // Kept unless a revocation came meanwhile (it may have been read before that revocation).
  std::unique_lock lock(tokens_mutex_);
  // If the generation was 4 before the read and a revocation made it 5, the user is still answered
  // for this call but not kept, and the next call reads the table again.
  if (generation == tokens_generation_)
    token_users_.emplace(hash, user);
  return user;
}

// Call this after the revocation is committed. Before that, a lookup could still read the old row
// under the new generation number and keep it.
void Repository::forget_tokens() {
  std::unique_lock lock(tokens_mutex_);
  ++tokens_generation_;
  token_users_.clear();
}

bool Repository::revoke_token(const std::string &token) {
  Transaction tx(db_);
  // The condition revoked = 0 makes changes() count real revocations, so a second call for the
  // same token returns false.
  db_.prepare("UPDATE tokens SET revoked = 1 WHERE hash = ? AND revoked = 0")
      .bind(1, sha256_hex(token))
      .run();
  bool changed = db_.changes() > 0;
  tx.commit();
  forget_tokens();
  return changed;
}

void Repository::revoke_device_token(const std::string &user, const std::string &device,
                                     const std::string &application) {
  Transaction tx(db_);
  // Covers the tokens of all generations for this device, so the next issue_token starts a new
  // generation.
  db_.prepare("UPDATE tokens SET revoked = 1 WHERE user = ? AND device = ? AND application = ?")
      .bind(1, user)
      .bind(2, device)
      .bind(3, application)
      .run();
  tx.commit();
  forget_tokens();
}

void Repository::store_oauth_code(const std::string &code, const std::string &user,
                                  const std::string &client_id, const std::string &redirect_uri,
                                  const std::string &challenge) {
  Transaction tx(db_);
  // Each new code also clears out the expired ones, so the table needs no separate cleanup.
  db_.prepare("DELETE FROM oauth_codes WHERE created < ?").bind(1, now_ms() - kOauthCodeLifetimeMs).run();
  db_.prepare("INSERT INTO oauth_codes(hash, user, client_id, redirect_uri, challenge, created) "
              "VALUES(?, ?, ?, ?, ?, ?)")
      .bind(1, sha256_hex(code))
      .bind(2, user)
      .bind(3, client_id)
      .bind(4, redirect_uri)
      .bind(5, challenge)
      .bind(6, now_ms())
      .run();
  tx.commit();
}

std::optional<std::string> Repository::take_oauth_code(const std::string &code, const std::string &client_id,
                                                       const std::string &redirect_uri,
                                                       const std::string &verifier) {
  Transaction tx(db_);
  auto st =
      db_.prepare("SELECT user, client_id, redirect_uri, challenge, created FROM oauth_codes WHERE hash = ?");
  st.bind(1, sha256_hex(code));
  if (!st.step())
    return std::nullopt;
  // The columns are copied out before the row is deleted.
  std::string user = st.text(0), cid = st.text(1), uri = st.text(2), challenge = st.text(3);
  int64_t created = st.int64(4);
  // A code is used once, whatever the outcome.
  db_.prepare("DELETE FROM oauth_codes WHERE hash = ?").bind(1, sha256_hex(code)).run();
  // Committed before the checks below, so that a wrong client, address or verifier uses up the
  // code as well.
  tx.commit();
  if (created < now_ms() - kOauthCodeLifetimeMs || cid != client_id || uri != redirect_uri)
    return std::nullopt;
  // The PKCE check: the challenge stored with the code must be the base64url form of the SHA-256
  // of the verifier presented now.
  if (!constant_time_equal(base64url_encode(sha256_raw(verifier)), challenge))
    return std::nullopt;
  return user;
}

void Repository::store_oauth_token(const std::string &token, const std::string &kind, const std::string &user,
                                   const std::string &client_id, int64_t expires_ms) {
  Transaction tx(db_);
  // Expired tokens are cleared whenever a new one is stored; until then the expiry test in
  // oauth_token_user keeps them from being accepted.
  db_.prepare("DELETE FROM oauth_tokens WHERE expires < ?").bind(1, now_ms()).run();
  db_.prepare("INSERT INTO oauth_tokens(hash, kind, user, client_id, expires) VALUES(?, ?, ?, ?, ?)")
      .bind(1, sha256_hex(token))
      .bind(2, kind)
      .bind(3, user)
      .bind(4, client_id)
      .bind(5, expires_ms)
      .run();
  tx.commit();
}

// The kind is part of the lookup, so a token stored as one kind is not found when asked for as
// another. With consume the token is good for one use.
std::optional<std::string> Repository::oauth_token_user(const std::string &token, const std::string &kind,
                                                        bool consume) {
  static const std::string sql = "SELECT user FROM oauth_tokens WHERE hash = ? AND kind = ? AND expires >= ?";
  if (!consume) {
    // A check only: no write lock.
    ReadScope read(db_);
    auto st = db_.prepare(sql);
    st.bind(1, sha256_hex(token)).bind(2, kind).bind(3, now_ms());
    if (!st.step())
      return std::nullopt;
    return st.text(0);
  }
  // Read and delete share one write transaction, so of two callers with the same token just one
  // gets the user.
  Transaction tx(db_);
  auto st = db_.prepare(sql);
  st.bind(1, sha256_hex(token)).bind(2, kind).bind(3, now_ms());
  if (!st.step())
    return std::nullopt;
  std::string user = st.text(0);
  db_.prepare("DELETE FROM oauth_tokens WHERE hash = ?").bind(1, sha256_hex(token)).run();
  tx.commit();
  return user;
}

// ---- documents ------------------------------------------------------------------------------

Document Repository::read_doc(Statement &st) {
  // The indexes follow kDocColumns. A version has NULL in the path column; get fills in the live
  // document's path afterwards.
  Document d;
  d.uid = st.text(0);
  d.parent = st.opt_text(1);
  d.name = st.text(2);
  d.path = st.text(3);
  d.type = st.text(4);
  d.title = st.text(5);
  d.trashed = st.int64(6) != 0;
  d.is_version = st.int64(7) != 0;
  d.version_of = st.opt_text(8);
  d.major = st.int64(9);
  d.minor = st.int64(10);
  d.created = st.int64(11);
  d.modified = st.int64(12);
  d.creator = st.text(13);
  d.contributor = st.text(14);
  // The digest decides whether there is a blob; write_doc sets all four blob columns to NULL when
  // there is none.
  if (!st.is_null(15))
    d.blob = BlobInfo{st.text(15), st.text(16), st.text(17), st.int64(18)};
  d.note = st.opt_text(19);
  d.note_mime = st.text(20);
  d.lock_owner = st.opt_text(21);
  d.lock_created = st.int64(22);
  // Parsing with exceptions off yields a discarded value for bad text, which is not an object, so
  // props ends up as an empty map and the document stays readable.
  d.props = Json::parse(st.text(23), nullptr, false);
  if (!d.props.is_object())
    d.props = Json::object();
  d.change_token = st.int64(24);
  return d;
}

// Both statements use the same parameter numbers, so a single list of binds serves insert and
// update. It needs the caller's transaction and checks nothing itself: rights, locks and types are
// up to the caller.
void Repository::write_doc(const Document &d, bool insert) {
  static const std::string insert_sql =
      std::string("INSERT INTO documents(") + kDocColumns +
      ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
      "?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25)";
  static const std::string update_sql =
      "UPDATE documents SET parent = ?2, name = ?3, path = ?4, type = ?5, title = ?6, "
      "trashed = ?7, is_version = ?8, version_of = ?9, major = ?10, minor = ?11, "
      "created = ?12, modified = ?13, creator = ?14, contributor = ?15, blob_digest = ?16, "
      "blob_name = ?17, blob_mime = ?18, blob_length = ?19, note = ?20, note_mime = ?21, "
      "lock_owner = ?22, lock_created = ?23, props = ?24, change_token = ?25 WHERE uid = ?1";
  auto st = db_.prepare(insert ? insert_sql : update_sql);
  st.bind(1, d.uid).bind_opt(2, d.parent).bind(3, d.name);
  // A version shares the path of its live document, which the unique column would refuse. NULL
  // also keeps versions out of the queries that select by path.
  if (d.is_version)
    st.bind_null(4);
  else
    st.bind(4, d.path);
  st.bind(5, d.type).bind(6, d.title).bind(7, d.trashed).bind(8, d.is_version).bind_opt(9, d.version_of);
  st.bind(10, d.major).bind(11, d.minor).bind(12, d.created).bind(13, d.modified).bind(14, d.creator);
  st.bind(15, d.contributor);
  if (d.blob)
    st.bind(16, d.blob->digest).bind(17, d.blob->name).bind(18, d.blob->mime).bind(19, d.blob->length);
  else
    st.bind_null(16).bind_null(17).bind_null(18).bind_null(19);
  st.bind_opt(20, d.note).bind(21, d.note_mime).bind_opt(22, d.lock_owner).bind(23, d.lock_created);
  st.bind(24, d.props.dump()).bind(25, d.change_token);
  st.run();
  // Drops the cached copy, so the next get in this thread reads the row as it was just written.
  writer_docs_.erase(d.uid);
}

std::optional<Document> Repository::get(const std::string &uid) {
  // The document cache serves only the thread that holds the database mutex, which is why it needs
  // no lock of its own. Other threads read through their own scope.
  const bool writer = db_.mutex().held_here();
  if (writer) {
    // After a rollback the cache may hold rows read during the undone work, so a changed rollback
    // count empties it.
    if (writer_docs_epoch_ != db_.rollbacks()) {
      writer_docs_.clear();
      writer_docs_epoch_ = db_.rollbacks();
    }
    auto it = writer_docs_.find(uid);
    if (it != writer_docs_.end())
      return it->second;
  }
  ReadScope read(db_);
  static const std::string sql = std::string("SELECT ") + kDocColumns + " FROM documents WHERE uid = ?";
  auto st = db_.prepare(sql);
  st.bind(1, uid);
  if (!st.step())
    return std::nullopt;
  auto d = read_doc(st);
  // A version answers the current path of its live document, wherever that was moved since. If the
  // live document is gone, the path stays as read_doc left it.
  if (d.is_version && d.version_of) {
    auto live = db_.prepare("SELECT path FROM documents WHERE uid = ?");
    live.bind(1, *d.version_of);
    if (live.step())
      d.path = live.text(0);
  } else if (writer) {
    // Versions take their path from their live document: only live documents are kept.
    if (writer_docs_.size() >= 50000)
      writer_docs_.clear();
    // The cache is emptied as a whole at 50,000 entries, which bounds the memory without tracking
    // the use of each entry.
    writer_docs_.emplace(uid, d);
  }
  return d;
}

// Needed wherever SQL changes document rows without write_doc, as repath and remove do.
void Repository::forget_documents() {
  writer_docs_.clear();
}

// Trailing slashes are dropped, so "/a/b/" finds "/a/b", while "/" stays. A malformed path is a
// bad request, an unknown one gives nullopt. Trashed documents are found, versions are not, as
// they have no path in the table.
std::optional<Document> Repository::get_by_path(const std::string &raw) {
  std::string path = raw;
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  if (path.empty() || path[0] != '/')
    throw bad_request("Invalid path: " + raw);
  // A path names documents of the repository only; relative segments are refused outright.
  size_t pos = 0;
  while ((pos = path.find('/', pos)) != std::string::npos) {
    // Cuts out the segment after the slash at pos. In "/a//b" the slash at 2 is followed by one at
    // 3, which gives an empty segment and a refusal. The path "/" has an empty segment too and is
    // let through.
    size_t next = path.find('/', pos + 1);
    std::string seg = path.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    if (seg == ".." || seg == "." || (seg.empty() && path != "/"))
      throw bad_request("Invalid path: " + raw);
    pos = pos + 1;
  }
  ReadScope read(db_);
  static const std::string sql = std::string("SELECT ") + kDocColumns + " FROM documents WHERE path = ?";
  auto st = db_.prepare(sql);
  st.bind(1, path);
  if (!st.step())
    return std::nullopt;
  return read_doc(st);
}

// The first character decides: '/' means a path, anything else a uid.
std::optional<Document> Repository::resolve(const std::string &ref) {
  if (!ref.empty() && ref[0] == '/')
    return get_by_path(ref);
  return get(ref);
}

// Tells just whether the document exists. It does not look at rights, so callers acting for a user
// have to check them.
Document Repository::require(const std::string &ref) {
  auto d = resolve(ref);
  if (!d)
    throw not_found("Failed to get document " + ref);
  return *d;
}

std::vector<Document> Repository::children(const std::string &uid, bool include_trashed) {
  ReadScope read(db_);
  static const std::string sql =
      std::string("SELECT ") + kDocColumns +
      " FROM documents WHERE parent = ? AND is_version = 0 AND (trashed = 0 OR ?) ORDER BY name";
  auto st = db_.prepare(sql);
  // Binding true makes the bracket true for every row, so trashed children come along; false
  // leaves just those with trashed = 0.
  st.bind(1, uid).bind(2, include_trashed);
  std::vector<Document> out;
  while (st.step())
    out.push_back(read_doc(st));
  return out;
}

std::vector<Document> Repository::descendants_after(const Document &folder, const std::string &after_path,
                                                    int limit) {
  // Pages by path rather than by offset: pass the last path received to get the next batch.
  // Trashed documents are included.
  ReadScope read(db_);
  static const std::string sql =
      std::string("SELECT ") + kDocColumns +
      " FROM documents WHERE path LIKE ? ESCAPE '\\' AND path > ? AND is_version = 0 "
      "ORDER BY path LIMIT ?";
  auto st = db_.prepare(sql);
  // The pattern "/%" also matches "/" itself; the root is left out once after_path is "/", because
  // path must be greater.
  st.bind(1, folder.path == "/" ? std::string("/%") : like_prefix(folder.path))
      .bind(2, after_path)
      .bind(3, limit);
  std::vector<Document> out;
  while (st.step())
    out.push_back(read_doc(st));
  return out;
}

std::vector<Document> Repository::versions(const std::string &uid) {
  ReadScope read(db_);
  static const std::string sql =
      std::string("SELECT ") + kDocColumns +
      " FROM documents WHERE version_of = ? AND is_version = 1 ORDER BY major, minor";
  auto st = db_.prepare(sql);
  st.bind(1, uid);
  std::vector<Document> out;
  while (st.step())
    out.push_back(read_doc(st));
  return out;
}

// Falls back to the root when the seeded folder is no longer at its path.
std::string Repository::workspaces_uid() {
  auto d = get_by_path("/default-domain/workspaces");
  return d ? d->uid : root_uid_;
}

// Walks from the document up to the nearest one that has an entry for this user, and that entry
// decides alone; entries further up are not merged in. If /a grants writing and /a/b has an
// all-false entry, nothing is allowed in /a/b/c. With no entry on the way the default Rights
// apply.
Rights Repository::rights(const std::string &user, const std::string &uid) {
  {
    // Without any rights set, everyone may do everything everywhere.
    std::shared_lock lock(rights_mutex_);
    // With an empty table the walk could not find anything, so the database reads are saved.
    if (rights_cache_.empty())
      return Rights{};
  }
  ReadScope read(db_);
  std::optional<std::string> current = uid;
  int guard = 0;
  // The guard ends the walk after 1000 steps, so that a loop in the parent links could not hang
  // the thread.
  while (current && guard++ < 1000) {
    if (auto own = own_rights(user, *current))
      return *own;
    auto p = db_.prepare("SELECT parent, version_of FROM documents WHERE uid = ?");
    p.bind(1, *current);
    if (!p.step())
      break;
    // A version has no parent of its own; the walk goes from it to its live document and then up
    // as usual.
    current = p.is_null(1) ? p.opt_text(0) : p.opt_text(1);
  }
  return Rights{};
}

// An entry for the user beats the one for "Everyone" and replaces it entirely; personal workspaces
// depend on this. nullopt means "no entry, look further up", which differs from an all-false
// entry, where the walk stops.
std::optional<Rights> Repository::own_rights(const std::string &user, const std::string &uid) {
  std::shared_lock lock(rights_mutex_);
  auto it = rights_cache_.find(uid);
  if (it == rights_cache_.end())
    return std::nullopt;
  auto own = it->second.find(user);
  if (own != it->second.end())
    return own->second;
  auto everyone = it->second.find("Everyone");
  if (everyone != it->second.end())
    return everyone->second;
  return std::nullopt;
}

bool Repository::can_read(const std::string &user, const Document &doc) {
  return rights(user, doc.uid).read;
}

// Finds a free path name, adding ".1", ".2" and so on: with "Report" taken the next is "Report.1".
// Trashed documents still hold their path and count as taken, which lets untrash bring them back
// under the same name. Call it inside the write transaction, so the name is still free when the
// row is written.
std::string Repository::unique_name(const std::string &parent_uid, const std::string &parent_path,
                                    const std::string &title, const std::string &except_uid) {
  (void)parent_uid;
  std::string base = segment_for(title);
  std::string name = base;
  for (int i = 1;; ++i) {
    auto st = db_.prepare("SELECT uid FROM documents WHERE path = ?");
    st.bind(1, child_path(parent_path, name));
    // A document that is renamed or moved passes its own uid, so its present name does not count
    // as taken and it does not gain a needless suffix.
    if (!st.step() || st.text(0) == except_uid)
      return name;
    name = base + "." + std::to_string(i);
  }
}

// Looks at version and lock only; rights are checked separately by each caller. A lock blocks
// other users but not its owner, and it is the document's own lock that counts, not one on a
// folder above it.
void Repository::check_writable(const std::string &actor, const Document &doc) {
  if (doc.is_version)
    throw forbidden("A version cannot be changed: " + doc.uid);
  if (doc.lock_owner && *doc.lock_owner != actor)
    throw conflict("Document already locked by " + *doc.lock_owner + ": " + doc.uid);
}

void Repository::log_event(const std::string &name, const Document &doc, const std::string &actor,
                           const std::string &path_before, const std::string &scope_user, bool root) {
  // doc.path is stored as the path after the change, so call this once the new path is set and
  // pass the old one as path_before. It runs in the caller's transaction, so an undone change
  // leaves no event behind.
  db_.prepare("INSERT INTO events(date, name, doc, principal, scope_user, path_before, path_after, root) "
              "VALUES(?, ?, ?, ?, ?, ?, ?, ?)")
      .bind(1, now_ms())
      .bind(2, name)
      .bind(3, doc.uid)
      .bind(4, actor)
      .bind(5, scope_user)
      .bind(6, path_before)
      .bind(7, doc.path)
      .bind(8, root)
      .run();
}

Document Repository::create(const std::string &actor, const std::string &parent_uid, const std::string &type,
                            const std::string &title, const NewContent &content) {
  // Does not call mark_tree_change, unlike rename or move: a new document has nothing below it and
  // alters no existing parent chain, so views prepared for other creations stay usable.
  Transaction tx(db_);
  auto parent = get(parent_uid);
  if (!parent || parent->trashed || parent->is_version)
    throw not_found("Failed to get document " + parent_uid);
  auto ptype = find_type(parent->type);
  auto t = find_type(type);
  if (!t)
    throw bad_request("Unknown document type: " + type);
  if (!ptype || !ptype->allows_child(type))
    throw forbidden("Type " + type + " is not allowed in " + parent->type);
  auto r = rights(actor, parent->uid);
  if (!r.read || !r.add_children)
    throw forbidden("Privilege 'AddChildren' is not granted to '" + actor + "'");
  if (title.empty())
    throw bad_request("A document needs a title");
  Document d;
  d.uid = random_uuid();
  d.parent = parent->uid;
  // The title may repeat among siblings, the name may not: a second "Report" keeps that title and
  // gets the name "Report.1".
  d.name = unique_name(parent->uid, parent->path, title);
  d.path = child_path(parent->path, d.name);
  d.type = type;
  d.title = title;
  d.created = d.modified = now_ms();
  d.creator = d.contributor = actor;
  // Content that the type has no schema for is dropped without an error, so a folder created with
  // a blob ends up without one. A note created without text gets an empty text rather than none.
  if (t->has_schema("file"))
    d.blob = content.blob;
  if (t->has_schema("note")) {
    d.note = content.note.value_or("");
    d.note_mime = content.note_mime;
  }
  d.props = content.props.is_object() ? content.props : Json::object();
  write_doc(d, true);
  log_event("documentCreated", d, actor, d.path);
  tx.commit();
  return d;
}

Document Repository::set_blob(const std::string &actor, const std::string &uid,
                              const std::optional<BlobInfo> &blob, const std::string &event) {
  // The blob argument may be empty, which clears the file. The bytes are not touched here: the row
  // holds just digest, name, type and length.
  Transaction tx(db_);
  auto d = require(uid);
  check_writable(actor, d);
  auto t = find_type(d.type);
  if (!t || !t->has_schema("file"))
    throw bad_request("Document " + uid + " of type " + d.type + " holds no file");
  if (!rights(actor, uid).write)
    throw forbidden("Privilege 'Write' is not granted to '" + actor + "'");
  d.blob = blob;
  d.modified = now_ms();
  d.contributor = actor;
  // The token grows with each stored change of the document, locking included, so two states of it
  // can be told apart.
  ++d.change_token;
  write_doc(d, false);
  log_event(event, d, actor, d.path);
  tx.commit();
  return d;
}

Document Repository::set_note(const std::string &actor, const std::string &uid, const std::string &note,
                              const std::string &mime) {
  Transaction tx(db_);
  auto d = require(uid);
  check_writable(actor, d);
  if (d.type != "Note")
    throw bad_request("Document " + uid + " is not a note");
  if (!rights(actor, uid).write)
    throw forbidden("Privilege 'Write' is not granted to '" + actor + "'");
  d.note = note;
  // An empty type keeps the one the note already has.
  d.note_mime = mime.empty() ? d.note_mime : mime;
  d.modified = now_ms();
  d.contributor = actor;
  ++d.change_token;
  write_doc(d, false);
  log_event("documentModified", d, actor, d.path);
  tx.commit();
  return d;
}

// Merges the given properties into the stored ones; keys not mentioned stay as they are. A title
// set here changes neither name nor path, in contrast to rename. The loop works on a copy, so a
// bad value halfway through stores nothing.
Document Repository::set_properties(const std::string &actor, const std::string &uid, const Json &props) {
  Transaction tx(db_);
  auto d = require(uid);
  check_writable(actor, d);
  if (!rights(actor, uid).write)
    throw forbidden("Privilege 'Write' is not granted to '" + actor + "'");
  std::string before = d.path;
  for (auto it = props.begin(); it != props.end(); ++it) {
    if (it.key() == "dc:title") {
      if (!it->is_string() || it->get<std::string>().empty())
        throw bad_request("dc:title must be a non-empty text");
      d.title = it->get<std::string>();
    } else if (it.key() == "note:note") {
      if (!it->is_string())
        throw bad_request("note:note must be a text");
      d.note = it->get<std::string>();
    } else if (it.key() == "note:mime_type" && it->is_string()) {
      d.note_mime = it->get<std::string>();
    } else if (it.key() == "file:content") {
      throw bad_request("file:content is set through an upload batch");
    } else {
      // Keys without a column of their own end up in the free property map, and an existing value
      // is replaced.
      d.props[it.key()] = *it;
    }
  }
  d.modified = now_ms();
  d.contributor = actor;
  ++d.change_token;
  write_doc(d, false);
  log_event("documentModified", d, actor, before);
  tx.commit();
  return d;
}

// Rewrites the stored paths below a renamed or moved folder in one statement. The folder itself is
// not matched, since the pattern ends in "/%", so callers store it with write_doc. Versions need
// no update, as get takes their path from the live document.
void Repository::repath(const std::string &old_path, const std::string &new_path) {
  forget_documents(); // the paths of a whole tree change
  db_.prepare("UPDATE documents SET path = ? || substr(path, ?) WHERE path LIKE ? ESCAPE '\\'")
      .bind(1, new_path)
      .bind(2, int64_t(old_path.size() + 1))
      .bind(3, like_prefix(old_path))
      .run();
}

Document Repository::rename(const std::string &actor, const std::string &uid, const std::string &title) {
  Transaction tx(db_);
  // Tells Operations::parent_view that views prepared earlier can no longer be relied on. A new
  // method that changes places, rights, roots or the trashed state must do the same.
  db_.mark_tree_change();
  auto d = require(uid);
  check_writable(actor, d);
  if (!d.parent)
    throw forbidden("The root cannot be renamed");
  if (title.empty())
    throw bad_request("A document needs a title");
  if (!rights(actor, uid).write)
    throw forbidden("Privilege 'Write' is not granted to '" + actor + "'");
  auto parent = require(*d.parent);
  std::string before = d.path;
  d.title = title;
  d.name = unique_name(parent.uid, parent.path, title, d.uid);
  d.path = child_path(parent.path, d.name);
  // The file name follows the title, so a download carries the new name too.
  if (d.blob)
    d.blob->name = title;
  d.modified = now_ms();
  d.contributor = actor;
  ++d.change_token;
  write_doc(d, false);
  // A new title can lead to the same path, as "a/b" and "a-b" do; then nothing below has to
  // change.
  if (before != d.path)
    repath(before, d.path);
  log_event("documentModified", d, actor, before);
  tx.commit();
  return d;
}

Document Repository::move(const std::string &actor, const std::string &uid, const std::string &target_uid,
                          const std::optional<std::string> &title) {
  Transaction tx(db_);
  db_.mark_tree_change();
  auto d = require(uid);
  check_writable(actor, d);
  auto target = require(target_uid);
  if (!d.parent)
    throw forbidden("The root cannot be moved");
  if (target.trashed || target.is_version || !target.folderish())
    throw bad_request("Target " + target_uid + " is not a folder");
  // The slash limits the test to whole segments: "/a" may not go into "/a/b" but may go into
  // "/ab". Without the test the folder would become its own ancestor and its tree would lose its
  // link to the root.
  if (target.path == d.path || target.path.rfind(d.path + "/", 0) == 0)
    throw bad_request("A document cannot move into itself");
  auto ttype = find_type(target.type);
  if (!ttype || !ttype->allows_child(d.type))
    throw forbidden("Type " + d.type + " is not allowed in " + target.type);
  // Two rights on two documents are needed: removing at the source and adding children at the
  // target.
  if (!rights(actor, uid).remove || !rights(actor, target.uid).add_children)
    throw forbidden("Privilege 'Remove' or 'AddChildren' is not granted to '" + actor + "'");
  std::string before = d.path;
  if (title && !title->empty()) {
    d.title = *title;
    if (d.blob)
      d.blob->name = *title;
  }
  d.parent = target.uid;
  // Worked out anew because a sibling at the target may hold the name; "Report" can become
  // "Report.1" there while the title stays "Report".
  d.name = unique_name(target.uid, target.path, d.title, d.uid);
  d.path = child_path(target.path, d.name);
  d.modified = now_ms();
  d.contributor = actor;
  ++d.change_token;
  write_doc(d, false);
  repath(before, d.path);
  log_event("documentMoved", d, actor, before);
  tx.commit();
  return d;
}

Document Repository::trash(const std::string &actor, const std::string &uid) {
  Transaction tx(db_);
  db_.mark_tree_change();
  auto d = require(uid);
  check_writable(actor, d);
  if (!d.parent)
    throw forbidden("The root cannot be deleted");
  if (!rights(actor, uid).remove)
    throw forbidden("Privilege 'Remove' is not granted to '" + actor + "'");
  if (d.trashed)
    return d;
  // Just this document is flagged. Its descendants keep their own flag, and its path stays taken.
  d.trashed = true;
  d.modified = now_ms();
  d.contributor = actor;
  ++d.change_token;
  write_doc(d, false);
  log_event("deleted", d, actor, d.path);
  tx.commit();
  return d;
}

Document Repository::untrash(const std::string &actor, const std::string &uid) {
  Transaction tx(db_);
  db_.mark_tree_change();
  auto d = require(uid);
  if (!rights(actor, uid).remove)
    throw forbidden("Privilege 'Remove' is not granted to '" + actor + "'");
  // Not being in the trash is no error: the document is answered unchanged and no event is logged.
  // trash does the same for one already there.
  if (!d.trashed)
    return d;
  d.trashed = false;
  d.modified = now_ms();
  d.contributor = actor;
  ++d.change_token;
  write_doc(d, false);
  log_event("documentUntrashed", d, actor, d.path);
  tx.commit();
  return d;
}

// Deletes the document with its whole tree and the versions in it. The order is essential: roots
// are read and logged while their documents exist, versions go next because they are found through
// the paths of their live documents, and the documents go last.
void Repository::remove(const std::string &actor, const std::string &uid) {
  Transaction tx(db_);
  db_.mark_tree_change();
  auto d = require(uid);
  check_writable(actor, d);
  if (!d.parent)
    throw forbidden("The root cannot be deleted");
  if (!rights(actor, uid).remove)
    throw forbidden("Privilege 'Remove' is not granted to '" + actor + "'");
  // Synchronization roots inside the removed tree are unregistered, each for its user.
  std::vector<std::pair<std::string, std::string>> roots;
  {
    auto st = db_.prepare("SELECT s.user, s.doc FROM sync_roots s JOIN documents d ON d.uid = s.doc "
                          "WHERE d.path = ? OR d.path LIKE ? ESCAPE '\\'");
    st.bind(1, d.path).bind(2, like_prefix(d.path));
    // The pairs are gathered first, so that rows are not deleted from a table that is still being
    // read.
    while (st.step())
      roots.emplace_back(st.text(0), st.text(1));
  }
  for (const auto &[user, root] : roots) {
    auto rd = require(root);
    // One event per user and root, scoped to that user, since each user has a separate
    // registration. The event for the removed tree itself follows without a scope.
    log_event("deleted", rd, actor, rd.path, user, true);
    db_.prepare("DELETE FROM sync_roots WHERE user = ? AND doc = ?").bind(1, user).bind(2, root).run();
  }
  log_event("deleted", d, actor, d.path);
  // Versions have no path, so the second delete would miss them and leave them without a live
  // document.
  db_.prepare(
         "DELETE FROM documents WHERE version_of IN (SELECT uid FROM documents WHERE path = ? OR path LIKE ? "
         "ESCAPE '\\')")
      .bind(1, d.path)
      .bind(2, like_prefix(d.path))
      .run();
  forget_documents();
  db_.prepare("DELETE FROM documents WHERE path = ? OR path LIKE ? ESCAPE '\\'")
      .bind(1, d.path)
      .bind(2, like_prefix(d.path))
      .run();
  tx.commit();
}

Document Repository::lock(const std::string &actor, const std::string &uid) {
  Transaction tx(db_);
  auto d = require(uid);
  // Locking again as the owner is no error: the document comes back as it is, with its first lock
  // time and without a new event.
  if (d.lock_owner) {
    if (*d.lock_owner != actor)
      throw conflict("Document already locked by " + *d.lock_owner + ": " + d.uid);
    return d;
  }
  if (d.is_version)
    throw forbidden("A version cannot be locked");
  if (!rights(actor, uid).write)
    throw forbidden("Privilege 'WriteLifeCycle' is not granted to '" + actor + "'");
  d.lock_owner = actor;
  d.lock_created = now_ms();
  ++d.change_token;
  write_doc(d, false);
  log_event("documentLocked", d, actor, d.path);
  tx.commit();
  return d;
}

// Only the owner of the lock can release it, and a document without a lock is answered unchanged.
// The modification time stays the same, for lock as for unlock, because the content did not
// change.
Document Repository::unlock(const std::string &actor, const std::string &uid) {
  Transaction tx(db_);
  auto d = require(uid);
  if (!d.lock_owner)
    return d;
  if (*d.lock_owner != actor)
    throw conflict("Document already locked by " + *d.lock_owner + ": " + d.uid);
  d.lock_owner.reset();
  d.lock_created = 0;
  ++d.change_token;
  write_doc(d, false);
  log_event("documentUnlocked", d, actor, d.path);
  tx.commit();
  return d;
}

Document Repository::create_version(const std::string &actor, const std::string &uid, bool major) {
  Transaction tx(db_);
  auto d = require(uid);
  check_writable(actor, d);
  if (d.folderish())
    throw bad_request("A folder has no versions");
  if (!rights(actor, uid).write)
    throw forbidden("Privilege 'Write' is not granted to '" + actor + "'");
  // The number is counted on the live document and copied to the version: from 1.2 a minor step
  // gives 1.3 and a major one 2.0.
  if (major) {
    ++d.major;
    d.minor = 0;
  } else {
    ++d.minor;
  }
  // A version is a full copy of the row under a new uid. It loses its parent, so it is not listed
  // among children, and its lock, so it is linked by version_of alone. Its blob has the same
  // digest as the live document's, so the bytes are not copied.
  Document v = d;
  v.uid = random_uuid();
  v.is_version = true;
  v.version_of = d.uid;
  v.parent.reset();
  v.lock_owner.reset();
  v.lock_created = 0;
  write_doc(v, true);
  ++d.change_token;
  // The live document is written as well, since it keeps the new number and the next version
  // counts on from it.
  write_doc(d, false);
  log_event("documentCheckedIn", d, actor, d.path);
  tx.commit();
  return v;
}

void Repository::set_rights(const std::string &doc_uid, const std::string &principal,
                            const std::optional<Rights> &r) {
  Transaction tx(db_);
  db_.mark_tree_change();
  auto d = require(doc_uid);
  // Without a value the entry is deleted and the rights from further up apply again. An all-false
  // value does the opposite: it stays as an entry and shuts the principal out here.
  if (r)
    db_.prepare(
           "INSERT OR REPLACE INTO rights(doc, principal, can_read, can_write, can_remove, can_add_children) "
           "VALUES(?, ?, ?, ?, ?, ?)")
        .bind(1, d.uid)
        .bind(2, principal)
        .bind(3, r->read)
        .bind(4, r->write)
        .bind(5, r->remove)
        .bind(6, r->add_children)
        .run();
  else
    db_.prepare("DELETE FROM rights WHERE doc = ? AND principal = ?").bind(1, d.uid).bind(2, principal).run();
  log_event("securityUpdated", d, "system", d.path);
  commit_with_rights(tx);
}

// Finds the user's workspace or creates it on the first call. It writes the row directly instead
// of going through create, so the user needs no right to add children to the common parent.
Document Repository::personal_workspace(const std::string &user) {
  Transaction tx(db_);
  db_.mark_tree_change();
  auto parent = get_by_path("/default-domain/UserWorkspaces");
  if (!parent)
    throw not_found("No user workspaces");
  std::string path = child_path(parent->path, segment_for(user));
  if (auto existing = get_by_path(path)) {
    tx.commit();
    return *existing;
  }
  Document d;
  d.uid = random_uuid();
  d.parent = parent->uid;
  // The name is taken without unique_name, because the path built from the user name is how the
  // next call finds the workspace.
  d.name = segment_for(user);
  d.path = path;
  d.type = "Workspace";
  d.title = user;
  d.created = d.modified = now_ms();
  d.creator = d.contributor = user;
  write_doc(d, true);
  // Only its owner sees a personal workspace.
  db_.prepare("INSERT OR REPLACE INTO rights VALUES(?, 'Everyone', 0, 0, 0, 0)").bind(1, d.uid).run();
  // These two rows work together: Everyone gets nothing and the user everything, and own_rights
  // prefers the user's own row. The commit below publishes them with the document, so others do
  // not see it under default rights.
  db_.prepare("INSERT OR REPLACE INTO rights VALUES(?, ?, 1, 1, 1, 1)").bind(1, d.uid).bind(2, user).run();
  log_event("documentCreated", d, user, d.path);
  commit_with_rights(tx);
  return d;
}

std::set<std::string> Repository::sync_roots(const std::string &user) {
  ReadScope read(db_);
  auto st = db_.prepare("SELECT doc FROM sync_roots WHERE user = ?");
  st.bind(1, user);
  std::set<std::string> out;
  while (st.step())
    out.insert(st.text(0));
  return out;
}

void Repository::set_sync_root(const std::string &user, const std::string &uid, bool enable) {
  Transaction tx(db_);
  db_.mark_tree_change();
  auto d = require(uid);
  // A document that is not folderish has nothing below it to synchronize, and a version has no
  // place in the tree.
  if (!d.folderish() || d.is_version)
    throw bad_request("Only a folder can be a synchronization root: " + uid);
  if (!rights(user, d.uid).read)
    throw forbidden("Privilege 'Read' is not granted to '" + user + "'");
  if (enable) {
    db_.prepare("INSERT OR IGNORE INTO sync_roots(user, doc) VALUES(?, ?)")
        .bind(1, user)
        .bind(2, d.uid)
        .run();
    // changes() tells whether the row was really added; registering a root again is ignored and
    // logs nothing. It must be read before another statement runs.
    if (db_.changes() > 0)
      log_event("rootRegistered", d, user, d.path, user, true);
  } else {
    db_.prepare("DELETE FROM sync_roots WHERE user = ? AND doc = ?").bind(1, user).bind(2, d.uid).run();
    // Logged under the same name as a removal, but scoped to this user and marked as a root, so it
    // can be told from the deletion of the folder itself.
    if (db_.changes() > 0)
      log_event("deleted", d, user, d.path, user, true);
  }
  tx.commit();
}

int64_t Repository::max_event_id() {
  ReadScope read(db_);
  auto st = db_.prepare("SELECT COALESCE(MAX(id), 0) FROM events");
  // MAX without GROUP BY gives one row even for an empty table, and COALESCE makes that 0, so the
  // result of step needs no test.
  st.step();
  return st.int64(0);
}

// The lower bound is excluded and the upper included: 5 and 8 give the events 6, 7 and 8. Passing
// 8 as the next lower bound continues without gap or repeat.
std::vector<Event> Repository::events_between(int64_t lower, int64_t upper) {
  ReadScope read(db_);
  auto st = db_.prepare("SELECT id, date, name, doc, principal, scope_user, path_before, path_after, root "
                        "FROM events WHERE id > ? AND id <= ? ORDER BY id");
  st.bind(1, lower).bind(2, upper);
  std::vector<Event> out;
  while (st.step())
    out.push_back(Event{st.int64(0), st.int64(1), st.text(2), st.text(3), st.text(4), st.text(5), st.text(6),
                        st.text(7), st.int64(8) != 0});
  return out;
}

// nullopt means the key was not set, which differs from an empty value.
std::optional<std::string> Repository::setting(const std::string &key) {
  ReadScope read(db_);
  auto st = db_.prepare("SELECT value FROM settings WHERE key = ?");
  st.bind(1, key);
  if (!st.step())
    return std::nullopt;
  return st.text(0);
}

void Repository::set_setting(const std::string &key, const std::string &value) {
  Transaction tx(db_);
  db_.prepare("INSERT OR REPLACE INTO settings(key, value) VALUES(?, ?)").bind(1, key).bind(2, value).run();
  tx.commit();
}

} // namespace devserver
