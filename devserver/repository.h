// The persistent store of the server: documents with their blobs' metadata, rights, locks,
// versions and trash; users and their tokens; synchronization roots; the change log. Every
// change runs in one transaction and logs its event in the same transaction.
#pragma once

#include "devserver/database.h"
#include "devserver/json.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace devserver {

struct BlobInfo {
  std::string
      digest; // MD5 or SHA-256 (by length), lower-case hexadecimal; the file is blobs/<2 digits>/<digest>
  std::string name;
  std::string mime;
  int64_t length = 0;
};

struct Rights {
  bool read = true, write = true, remove = true, add_children = true;
  static Rights none() { return {false, false, false, false}; }
  std::vector<std::string> permission_names() const;
};

struct Document {
  std::string uid;
  std::optional<std::string> parent;
  std::string name; // the path segment
  std::string path;
  std::string type;
  std::string title;
  bool trashed = false;
  bool is_version = false;
  std::optional<std::string> version_of;
  int64_t major = 0, minor = 0;
  int64_t created = 0, modified = 0;
  std::string creator, contributor;
  std::optional<BlobInfo> blob;
  std::optional<std::string> note;
  std::string note_mime;
  std::optional<std::string> lock_owner;
  int64_t lock_created = 0;
  Json props = Json::object();
  int64_t change_token = 0;
  bool folderish() const;
};

struct Event {
  int64_t id = 0;
  int64_t date = 0;
  std::string name;
  std::string doc;
  std::string principal;
  std::string scope_user;
  std::string path_before, path_after;
  bool root = false;
};

struct User {
  std::string name, first_name, last_name, email;
};

// What a new document gets besides its type and title.
struct NewContent {
  std::optional<BlobInfo> blob;
  std::optional<std::string> note;
  std::string note_mime = "text/plain";
  Json props = Json::object();
};

class Repository {
public:
  explicit Repository(const std::filesystem::path &data_dir);

  Database &db() { return db_; }
  const std::filesystem::path &data_dir() const { return data_dir_; }

  // Users and tokens.
  void ensure_user(const std::string &name, const std::string &password, const std::string &first = {},
                   const std::string &last = {});
  bool check_password(const std::string &name, const std::string &password);
  std::optional<User> user(const std::string &name);
  std::vector<std::string> user_names();
  std::string issue_token(const std::string &user, const std::string &device, const std::string &application,
                          const std::string &description, const std::string &permission);
  std::optional<std::string> user_for_token(const std::string &token);
  bool revoke_token(const std::string &token);
  void revoke_device_token(const std::string &user, const std::string &device,
                           const std::string &application);
  // OAuth2 codes and tokens, kept as digests only.
  void store_oauth_code(const std::string &code, const std::string &user, const std::string &client_id,
                        const std::string &redirect_uri, const std::string &challenge);
  // The code's user, when the code is known, unexpired and unused; the code is used up.
  std::optional<std::string> take_oauth_code(const std::string &code, const std::string &client_id,
                                             const std::string &redirect_uri, const std::string &verifier);
  void store_oauth_token(const std::string &token, const std::string &kind, const std::string &user,
                         const std::string &client_id, int64_t expires_ms);
  std::optional<std::string> oauth_token_user(const std::string &token, const std::string &kind,
                                              bool consume = false);

  // Documents.
  std::optional<Document> get(const std::string &uid);
  std::optional<Document> get_by_path(const std::string &path);
  // A uid, or a path starting with "/".
  std::optional<Document> resolve(const std::string &ref);
  Document require(const std::string &ref);
  std::vector<Document> children(const std::string &uid, bool include_trashed = false);
  // Descendants (not the folder itself) in path order, after the given path, at most limit.
  std::vector<Document> descendants_after(const Document &folder, const std::string &after_path, int limit);
  std::vector<Document> versions(const std::string &uid);
  const std::string &root_uid() const { return root_uid_; }
  std::string workspaces_uid();

  Rights rights(const std::string &user, const std::string &uid);
  // The rights set on this document itself for the user (or "Everyone"), if any.
  std::optional<Rights> own_rights(const std::string &user, const std::string &uid);
  bool can_read(const std::string &user, const Document &doc);

  Document create(const std::string &actor, const std::string &parent_uid, const std::string &type,
                  const std::string &title, const NewContent &content = {});
  Document set_blob(const std::string &actor, const std::string &uid, const std::optional<BlobInfo> &blob,
                    const std::string &event = "documentModified");
  Document set_note(const std::string &actor, const std::string &uid, const std::string &note,
                    const std::string &mime);
  Document set_properties(const std::string &actor, const std::string &uid, const Json &props);
  Document rename(const std::string &actor, const std::string &uid, const std::string &title);
  Document move(const std::string &actor, const std::string &uid, const std::string &target_uid,
                const std::optional<std::string> &title = std::nullopt);
  Document trash(const std::string &actor, const std::string &uid);
  Document untrash(const std::string &actor, const std::string &uid);
  void remove(const std::string &actor, const std::string &uid);
  Document lock(const std::string &actor, const std::string &uid);
  Document unlock(const std::string &actor, const std::string &uid);
  Document create_version(const std::string &actor, const std::string &uid, bool major);
  // Rights of one principal (a user or "Everyone") on a document and below; none inherits again.
  void set_rights(const std::string &doc_uid, const std::string &principal,
                  const std::optional<Rights> &rights);
  Document personal_workspace(const std::string &user);

  // Synchronization roots.
  std::set<std::string> sync_roots(const std::string &user);
  void set_sync_root(const std::string &user, const std::string &uid, bool enable);

  // Change log.
  int64_t max_event_id();
  std::vector<Event> events_between(int64_t lower_exclusive, int64_t upper_inclusive);

  // Server settings kept with the data.
  std::optional<std::string> setting(const std::string &key);
  void set_setting(const std::string &key, const std::string &value);

private:
  void create_schema();
  void seed();
  Document read_doc(Statement &st);
  void write_doc(const Document &doc, bool insert);
  void log_event(const std::string &name, const Document &doc, const std::string &actor,
                 const std::string &path_before, const std::string &scope_user = {}, bool root = false);
  std::string unique_name(const std::string &parent_uid, const std::string &parent_path,
                          const std::string &title, const std::string &except_uid = {});
  void check_writable(const std::string &actor, const Document &doc);
  void repath(const std::string &old_path, const std::string &new_path);
  std::string server_secret();

  void load_rights();
  void load_rights_locked();
  // Commits and reloads the rights table, so that no reader sees one without the other.
  void commit_with_rights(Transaction &tx);

  std::filesystem::path data_dir_;
  Database db_;
  // The rights table, kept in memory (read on every item); written under the write lock and
  // this mutex, read under this mutex alone.
  std::shared_mutex rights_mutex_;
  std::map<std::string, std::map<std::string, Rights>> rights_cache_;
  // Documents the writer read under the write lock, as its transactions see them, so that a
  // write reads each document once: a write of one drops it, a write of many or any rollback
  // drops them all. Touched under the write lock only.
  void forget_documents();
  std::unordered_map<std::string, Document> writer_docs_;
  uint64_t writer_docs_epoch_ = 0;
  // Digests of valid server tokens with their users, so that a request does not read the
  // store to check its token; emptied by every revocation.
  void forget_tokens();
  std::shared_mutex tokens_mutex_;
  std::unordered_map<std::string, std::string> token_users_;
  uint64_t tokens_generation_ = 0;
  std::string root_uid_;
  std::string secret_;
};

std::string child_path(const std::string &parent_path, const std::string &name);

} // namespace devserver
