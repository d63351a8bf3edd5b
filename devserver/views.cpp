/*
 * Turns stored documents into the JSON the clients read: full document views, and file system
 * items as one user sees them. A FileSystemView takes the user's sync roots when it is built, then
 * works out for each document a context with its rights, id, path and visibility, derived from the
 * parent's context. Contexts and documents are cached in the view and shared by its listings,
 * scroll pages and change summaries, so a view shows the state it first met unless a document is
 * handed in anew.
 */
#include "devserver/views.h"

#include "devserver/crypto.h"
#include "devserver/document_types.h"
#include "devserver/http_error.h"

#include <algorithm>

namespace devserver {

namespace {

std::string encode_path_segment(const std::string &name) {
  return url_encode(name);
}

// The algorithm is told from the digest's length: 64 hexadecimal digits mean SHA-256, anything
// else MD5. The length goes out as a string, so 10 bytes become "10".
Json blob_json(const BlobInfo &blob, const std::string &data_url) {
  return {{"name", blob.name},     {"mime-type", blob.mime},
          {"encoding", nullptr},   {"digestAlgorithm", blob.digest.size() == 64 ? "SHA-256" : "MD5"},
          {"digest", blob.digest}, {"length", std::to_string(blob.length)},
          {"data", data_url}};
}

// The added slash keeps siblings apart: /a/b/c is under /a/b, but /a/bc is not. The root "/" needs
// its own case, since "//" would begin no normal path.
bool under(const std::string &path, const std::string &root) {
  if (root == "/")
    return true;
  return path == root || path.rfind(root + "/", 0) == 0;
}

} // namespace

// Gives a path relative to the base URL; document_json puts the base in front, item_json sends it
// as it is. A note is named by its title even when the document has a blob.
std::string download_url(const Document &doc, const std::string &xpath) {
  std::string name = xpath == "note:note" ? doc.title : (doc.blob ? doc.blob->name : doc.title);
  return "tessalfiles/default/" + doc.uid + "/" + xpath + "/" + encode_path_segment(name);
}

Json user_json(const User &user) {
  return {{"entity-type", "user"},
          {"id", user.name},
          {"properties",
           {{"firstName", user.first_name},
            {"lastName", user.last_name},
            {"username", user.name},
            {"email", user.email}}},
          {"isAdministrator", false},
          {"isAnonymous", false}};
}

Json document_json(Repository &repo, const Document &doc, const std::string &user,
                   const std::string &base_url, const DocumentViewOptions &options) {
  const DocumentType *type = find_type(doc.type);
  // Works on a copy of the stored properties, so the values set below win over stored ones of the
  // same name.
  Json props = doc.props;
  props["dc:title"] = doc.title;
  props["dc:creator"] = doc.creator;
  props["dc:lastContributor"] = doc.contributor;
  props["dc:created"] = iso8601(doc.created);
  props["dc:modified"] = iso8601(doc.modified);
  if (type && (type->has_schema("file") || type->has_schema("note"))) {
    props["uid:major_version"] = doc.major;
    props["uid:minor_version"] = doc.minor;
  }
  if (type && type->has_schema("file"))
    props["file:content"] = doc.blob ? blob_json(*doc.blob, base_url + download_url(doc)) : Json(nullptr);
  if (type && type->has_schema("note")) {
    props["note:note"] = doc.note.value_or("");
    props["note:mime_type"] = doc.note_mime;
  }
  Json j = {{"entity-type", "document"},
            {"repository", "default"},
            {"uid", doc.uid},
            {"path", doc.path},
            {"type", doc.type},
            {"state", doc.trashed ? "deleted" : "project"},
            {"parentRef", doc.parent ? Json(*doc.parent) : Json(nullptr)},
            {"isCheckedOut", !doc.is_version},
            {"isVersion", doc.is_version},
            {"isProxy", false},
            {"isTrashed", doc.trashed},
            {"changeToken", std::to_string(doc.change_token)},
            {"title", doc.title},
            {"lastModified", iso8601(doc.modified)},
            {"facets", type ? type->facets : std::vector<std::string>{}},
            {"properties", props}};
  if (doc.is_version)
    j["versionLabel"] = std::to_string(doc.major) + "." + std::to_string(doc.minor);
  // A locked document shows its lock unasked; for an unlocked one the two fields appear, as null,
  // only on request.
  if (options.lock || doc.lock_owner) {
    j["lockOwner"] = doc.lock_owner ? Json(*doc.lock_owner) : Json(nullptr);
    j["lockCreated"] = doc.lock_owner ? Json(iso8601(doc.lock_created)) : Json(nullptr);
  }
  Json context = Json::object();
  if (options.permissions)
    context["permissions"] = repo.rights(user, doc.uid).permission_names();
  if (options.subtypes) {
    Json subtypes = Json::array();
    // A type that is not known leaves the list empty rather than failing.
    if (type)
      for (const auto &name : type->subtypes)
        if (auto st = find_type(name))
          subtypes.push_back({{"type", st->name}, {"facets", st->facets}});
    context["subtypes"] = subtypes;
  }
  // Stops at the first child that is both a folder and readable by the user; a folder the user
  // cannot read does not count.
  if (options.has_folderish_child) {
    bool any = false;
    for (const auto &c : repo.children(doc.uid))
      if (c.folderish() && repo.can_read(user, c)) {
        any = true;
        break;
      }
    context["hasFolderishChild"] = any;
  }
  // contextParameters is left out altogether when no option asked for any.
  if (!context.empty())
    j["contextParameters"] = context;
  return j;
}

// The roots are read with user_ because the parameter has been moved from by then; user_ must
// therefore stay declared before roots_.
FileSystemView::FileSystemView(Repository &repo, std::string user)
    : repo_(repo), user_(std::move(user)), roots_(repo.sync_roots(user_)) {}

// Empty for the top-level folder. The prefix is only stripped, not compared with what the document
// is now, so callers check the id against fs_id. A bare prefix is refused like an unknown id.
std::string FileSystemView::uid_of(const std::string &id) {
  if (id == kTopLevelId)
    return {};
  for (const auto &prefix : {kSyncRootPrefix, kItemPrefix})
    if (id.rfind(prefix, 0) == 0 && id.size() > prefix.size())
      return id.substr(prefix.size());
  throw HttpError(404, "Unknown file system item id: " + id);
}

// Works up the parent chain by recursion and caches each result, so siblings share the work done
// for their folder. References into contexts_ are held while more entries are added, so the
// container must keep its elements in place. A document that cannot be read gets a default
// context.
const FileSystemView::Context &FileSystemView::context(const std::string &uid) {
  auto it = contexts_.find(uid);
  if (it != contexts_.end())
    return it->second;
  Context ctx;
  // A page's documents come with their listing; only the others are read here. The document is
  // used where it is kept: a scroll page meets thousands, each with its properties.
  auto known = docs_.find(uid);
  if (known == docs_.end()) {
    if (std::optional<Document> read = repo_.get(uid))
      known = docs_.insert_or_assign(uid, std::move(*read)).first;
  }
  if (known != docs_.end()) {
    // Taken before the recursion below, which can add parents to docs_ and so invalidate the
    // iterator.
    Document *doc = &known->second;
    const Context *parent = doc->parent ? &context(*doc->parent) : nullptr;
    // Rights set on the document win, else those of its parent apply.
    auto own = repo_.own_rights(user_, uid);
    // With neither rights of its own nor a parent, the document gets what the repository works out
    // for the user.
    ctx.rights = own ? *own : parent ? parent->rights : repo_.rights(user_, uid);
    bool trashed = doc->trashed;
    if (parent) {
      // A trashed ancestor hides the whole tree below it.
      auto pd = docs_.find(*doc->parent);
      // Looking at the parent alone is enough: its context was built first and has already marked
      // it if something above it is trashed.
      if (pd != docs_.end() && pd->second.trashed)
        trashed = true;
    }
    // Tested before the parent, so a root lying inside another root still hangs directly under the
    // top level, with a root's id, and does not depend on the outer root being visible.
    if (roots_.count(uid)) {
      ctx.in_root = ctx.is_root = true;
      ctx.fs_id = kSyncRootPrefix + uid;
      ctx.fs_parent_id = kTopLevelId;
      ctx.fs_path = "/" + kTopLevelId + "/" + ctx.fs_id;
      ctx.visible = !trashed && ctx.rights.read && !doc->is_version;
    } else if (parent && parent->in_root) {
      ctx.in_root = true;
      ctx.fs_id = kItemPrefix + uid;
      ctx.fs_parent_id = parent->fs_id;
      ctx.fs_path = parent->fs_path + "/" + ctx.fs_id;
      // A hidden folder hides what it holds, even a child on which the user has read rights of its
      // own.
      ctx.visible = parent->visible && !trashed && ctx.rights.read && !doc->is_version;
    }
    // Stored in the cached document so that its children see it. With /a trashed, /a/b is marked
    // here, and /a/b/c then finds its parent trashed.
    if (trashed)
      doc->trashed = true;
  }
  return contexts_.emplace(uid, std::move(ctx)).first->second;
}

Json FileSystemView::item_json(const Document &doc, const Context &ctx) {
  bool folder = doc.folderish();
  // The user's own lock does not restrict the user; another's takes away renaming, deleting and
  // updating, but not creating children in a folder.
  bool locked_by_other = doc.lock_owner && *doc.lock_owner != user_;
  Json j = {{"id", ctx.fs_id},
            {"parentId", ctx.fs_parent_id},
            {"path", ctx.fs_path},
            {"name", doc.title},
            {"folder", folder},
            {"creator", doc.creator},
            {"lastContributor", doc.contributor},
            {"creationDate", doc.created},
            {"lastModificationDate", doc.modified},
            {"canRename", ctx.rights.write && !locked_by_other},
            {"canDelete", ctx.rights.remove && !locked_by_other},
            {"userName", user_}};
  if (doc.lock_owner)
    j["lockInfo"] = {{"owner", *doc.lock_owner}, {"created", doc.lock_created}};
  if (folder) {
    j["canCreateChild"] = ctx.rights.add_children;
    j["canScrollDescendants"] = true;
  } else {
    j["canUpdate"] = ctx.rights.write && !locked_by_other;
    // A note has no stored digest in use here: its text is the file, so the MD5 is computed from
    // the text at each call.
    if (doc.type == "Note") {
      j["digest"] = md5_hex(doc.note.value_or(""));
      j["digestAlgorithm"] = "md5";
      j["downloadURL"] = download_url(doc, "note:note");
    } else if (doc.blob) {
      // Replaces the title set above: a document titled Report with the blob report.pdf appears as
      // report.pdf.
      j["name"] = doc.blob->name;
      j["digest"] = doc.blob->digest;
      j["digestAlgorithm"] = doc.blob->digest.size() == 64 ? "sha256" : "md5";
      j["downloadURL"] = download_url(doc);
    } else {
      j["digest"] = nullptr;
      j["digestAlgorithm"] = nullptr;
      j["downloadURL"] = nullptr;
    }
  }
  return j;
}

Json FileSystemView::top_level_item() {
  // The top-level folder is not a stored document, so its dates are simply the time of the call.
  int64_t now = now_ms();
  return {{"id", kTopLevelId},
          {"parentId", nullptr},
          {"path", "/" + kTopLevelId},
          {"name", "Orvane Tessal"},
          {"folder", true},
          {"creator", "system"},
          {"lastContributor", "system"},
          {"creationDate", now},
          {"lastModificationDate", now},
          {"canRename", false},
          {"canDelete", false},
          {"canCreateChild", false},
          {"canScrollDescendants", false},
          {"userName", user_}};
}

Json FileSystemView::item_for(const std::string &uid) {
  const Context &ctx = context(uid);
  // Null stands for an item the user cannot see. Visibility is computed only for documents held in
  // docs_, so the at() below finds its entry.
  if (!ctx.visible)
    return nullptr;
  return item_json(docs_.at(uid), ctx);
}

Json FileSystemView::item_for(const Document &doc) {
  // The cached context would otherwise be returned again. Replacing the document also removes a
  // trashed mark it had taken over from an ancestor.
  contexts_.erase(doc.uid);
  docs_[doc.uid] = doc;
  return item_for(doc.uid);
}

Json FileSystemView::item(const std::string &id) {
  if (id == kTopLevelId)
    return top_level_item();
  std::string uid;
  // An id of an unknown form gives null here, whereas visible_document() lets the error through.
  try {
    uid = uid_of(id);
  } catch (const HttpError &) {
    return nullptr;
  }
  const Context &ctx = context(uid);
  // The id must be the one the user sees: a root's id only while it is a root.
  if (!ctx.visible || ctx.fs_id != id)
    return nullptr;
  return item_json(docs_.at(uid), ctx);
}

// Returns a copy, so the caller's folder stays as it is while docs_ changes. Unlike item(), it
// throws for whatever cannot be returned.
Document FileSystemView::visible_document(const std::string &id) {
  std::string uid = uid_of(id);
  if (uid.empty())
    throw forbidden("The top-level folder cannot be changed");
  const Context &ctx = context(uid);
  if (!ctx.visible || ctx.fs_id != id)
    throw not_found("Cannot find file system item " + id);
  return docs_.at(uid);
}

Json FileSystemView::children(const std::string &id) {
  Json out = Json::array();
  if (id == kTopLevelId) {
    for (const auto &uid : roots_) {
      Json item = item_for(uid);
      // A root that is trashed or no longer readable is left out of the listing.
      if (!item.is_null())
        out.push_back(item);
    }
    return out;
  }
  // One read snapshot for the folder and all its children.
  ReadScope read(repo_.db());
  Document folder = visible_document(id);
  if (!folder.folderish())
    throw bad_request("Not a folder: " + id);
  for (const auto &child : repo_.children(folder.uid)) {
    // emplace keeps a document that is already cached, and with it a trashed mark that the fresh
    // copy would lack.
    docs_.emplace(child.uid, child);
    Json item = item_for(child.uid);
    if (!item.is_null())
      out.push_back(item);
  }
  return out;
}

Json FileSystemView::scroll(const std::string &id, const std::string &scroll_id, int batch_size) {
  if (batch_size <= 0)
    batch_size = 500;
  // One read snapshot for the whole page.
  ReadScope read(repo_.db());
  Document folder = visible_document(id);
  if (!folder.folderish())
    throw bad_request("Not a folder: " + id);
  // The scroll id is the hexadecimal form of the last path handed out.
  std::string after = folder.path;
  if (!scroll_id.empty()) {
    after.clear();
    // Two digits make one byte: 2f61 becomes /a. Uppercase digits are refused, and a single digit
    // left at the end is ignored.
    for (size_t i = 0; i + 1 < scroll_id.size(); i += 2) {
      auto hex = scroll_id.substr(i, 2);
      if (hex.find_first_not_of("0123456789abcdef") != std::string::npos)
        throw bad_request("Invalid scroll id");
      after.push_back(char(std::stoi(hex, nullptr, 16)));
    }
  }
  Json items = Json::array();
  std::string last = after;
  // Hidden documents do not count, so reading goes on until the page is full or the folder has no
  // more. If 120 of the first 500 are hidden, another read follows to fill up the 380.
  while (int(items.size()) < batch_size) {
    auto docs = repo_.descendants_after(folder, last, batch_size);
    if (docs.empty())
      break;
    for (auto &d : docs) {
      // Moves on for hidden documents too, else the next read would return them again. It must
      // also come before d is moved from. After a break, the rest of this read is left for the
      // next page.
      last = d.path;
      // A document met before keeps what was learnt of it.
      const auto kept = docs_.try_emplace(d.uid, std::move(d)).first;
      Json item = item_for(kept->first);
      if (!item.is_null())
        items.push_back(std::move(item));
      if (int(items.size()) >= batch_size)
        break;
    }
  }
  // Built in place: a list in braces would copy every item of the page.
  Json answer = Json::object();
  answer["scrollId"] = to_hex(last);
  answer["fileSystemItems"] = std::move(items);
  return answer;
}

// Roots u1 and u2 give "default:u1,default:u2"; without roots the string is empty.
std::string FileSystemView::root_definitions() {
  std::string out;
  for (const auto &uid : roots_) {
    if (!out.empty())
      out += ",";
    out += "default:" + uid;
  }
  return out;
}

Json FileSystemView::change_summary(int64_t lower_bound, const std::string &last_roots,
                                    int64_t too_many_limit) {
  (void)last_roots;
  // Taken before the events are read, so one that arrives meanwhile lies above this bound and is
  // left for the next summary.
  int64_t upper = repo_.max_event_id();
  std::vector<std::string> root_paths;
  for (const auto &uid : roots_)
    if (auto d = repo_.get(uid))
      root_paths.push_back(d->path);
  Json changes = Json::array();
  bool too_many = false;
  if (lower_bound < upper) {
    for (const auto &ev : repo_.events_between(lower_bound, upper)) {
      if (!ev.scope_user.empty() && ev.scope_user != user_)
        continue;
      // An event addressed to this user counts wherever its document lies; the others must touch
      // one of the roots.
      bool in_scope = !ev.scope_user.empty();
      for (const auto &rp : root_paths)
        if (under(ev.path_before, rp) || under(ev.path_after, rp))
          in_scope = true;
      if (!in_scope)
        continue;
      // Shows the document as it is now, not as it was at the event; several events of one
      // document share the same state.
      Json item = ev.name == "deleted" ? Json(nullptr) : item_for(ev.doc);
      std::string name = ev.name;
      // An unseen document keeps securityUpdated, with a null item; a move turns into a deletion,
      // and other events are dropped.
      if (item.is_null() && name != "deleted" && name != "securityUpdated") {
        // Gone from this user's view (moved away, trashed ancestor): the client sees a deletion.
        if (name != "documentMoved")
          continue;
        name = "deleted";
      }
      // With no item to take the id from, it is rebuilt; the prefix is the root's if the event
      // says so or the document is a root now.
      std::string fs_id = item.is_null()
                              ? ((ev.root || roots_.count(ev.doc) ? kSyncRootPrefix : kItemPrefix) + ev.doc)
                              : item["id"].get<std::string>();
      Json change = {
          {"eventId", name},           {"eventDate", ev.date},
          {"docUuid", ev.doc},         {"repositoryId", "default"},
          {"fileSystemItemId", fs_id}, {"fileSystemItemName", item.is_null() ? Json(nullptr) : item["name"]},
          {"fileSystemItem", item}};
      changes.push_back(change);
      // The limit itself is still allowed: with 1000, it is the 1001st change that ends the loop.
      if (int64_t(changes.size()) > too_many_limit) {
        too_many = true;
        break;
      }
    }
  }
  // A cut-off list would look complete, so none of it is sent; the flag tells the client instead.
  if (too_many)
    changes = Json::array();
  return {{"activeSynchronizationRootDefinitions", root_definitions()},
          {"syncDate", now_ms()},
          {"upperBound", upper},
          {"hasTooManyChanges", too_many},
          {"fileSystemChanges", changes}};
}

} // namespace devserver
