// How the server shows its documents to one user: the document maps of the REST and document
// operations, and the file-system items, children, descendants and change summary of the
// synchronization view.
#pragma once

#include "devserver/json.h"
#include "devserver/repository.h"

#include <map>
#include <optional>
#include <set>
#include <string>

namespace devserver {

inline const std::string kTopLevelId = "org.orvane.tessal.service.impl.DefaultTopLevelFolderItemFactory#";
inline const std::string kSyncRootPrefix = "defaultSyncRootFolderItemFactory#default#";
inline const std::string kItemPrefix = "defaultFileSystemItemFactory#default#";

struct DocumentViewOptions {
  bool permissions = false;
  bool subtypes = false;
  bool has_folderish_child = false;
  bool lock = false;
};

// The document map; base_url ends with "/".
Json document_json(Repository &repo, const Document &doc, const std::string &user,
                   const std::string &base_url, const DocumentViewOptions &options = {});
Json user_json(const User &user);
std::string download_url(const Document &doc, const std::string &xpath = "file:content");

class FileSystemView {
public:
  FileSystemView(Repository &repo, std::string user);

  Json top_level_item();
  // Null when the id names nothing the user may see.
  Json item(const std::string &id);
  Json item_for(const std::string &uid);
  // The item of a document just read or written (its parents are read if need be).
  Json item_for(const Document &doc);
  Json children(const std::string &id);
  // Answer of the descendants scroll: a batch after the scroll id and the next scroll id.
  Json scroll(const std::string &id, const std::string &scroll_id, int batch_size);
  Json change_summary(int64_t lower_bound, const std::string &last_roots, int64_t too_many_limit);
  std::string root_definitions();

  // The uid inside an item id; empty for the top-level folder; throws for an unknown form.
  static std::string uid_of(const std::string &id);
  // The document of an item the user may see, else throws 404.
  Document visible_document(const std::string &id);

private:
  struct Context {
    bool visible = false;
    bool in_root = false;
    bool is_root = false;
    Rights rights;
    std::string fs_id, fs_path, fs_parent_id;
  };
  const Context &context(const std::string &uid);
  Json item_json(const Document &doc, const Context &ctx);

  Repository &repo_;
  std::string user_;
  std::set<std::string> roots_;
  std::map<std::string, Context> contexts_;
  std::map<std::string, Document> docs_;
};

} // namespace devserver
