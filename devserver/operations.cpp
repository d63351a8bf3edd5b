/*
 * Serves the server's named operations from a table that the constructor fills with one lambda per
 * name. A call enters through run, which checks the parameters and the blob, opens a read scope or
 * a write transaction, and hands the call to the lambda; this one reads its parameters with the
 * param_ helpers, works on the repository or a FileSystemView as the calling user, and fills an
 * OperationResult. A caller may run prepare on the same call first, so that a creation finds its
 * parent already resolved; parent_view decides under the lock whether that work still counts. The
 * last part parses a small query language and filters documents for Document.Query.
 */
#include "devserver/operations.h"

#include "devserver/crypto.h"
#include "devserver/document_types.h"
#include "devserver/http_error.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>

namespace devserver {

namespace {

// The limit for what note_text loads into memory: 16 * 1024 * 1024 = 16,777,216 bytes. A blob of
// exactly this length still passes, as the test there is "greater than".
constexpr int64_t kMaxNoteBytes = 16 * 1024 * 1024;

// The operations that change nothing in the store.
const std::set<std::string> kReadOnly = {"OrvaneTessal.GetTopLevelFolder",
                                         "OrvaneTessal.GetFileSystemItem",
                                         "OrvaneTessal.GetChildren",
                                         "OrvaneTessal.ScrollDescendants",
                                         "OrvaneTessal.GetChangeSummary",
                                         "Blob.Get",
                                         "Document.Fetch",
                                         "Document.Query",
                                         "Document.GetVersions"};

// Works byte by byte and keeps the length, so an offset found in the lowered text is valid in the
// original too; parse_where depends on this. The cast matters because tolower is undefined for
// negative char values.
std::string lower(std::string s) {
  for (auto &c : s)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The folder type to create in a parent: workspaces in the workspace roots, folders elsewhere.
std::string folder_type_in(const Document &parent) {
  // An unknown parent type falls through to "Workspace". That does no harm here, since
  // Repository::create looks up the parent type again and refuses what it does not allow.
  auto t = find_type(parent.type);
  if (t && t->allows_child("Folder"))
    return "Folder";
  return "Workspace";
}

} // namespace

// Treats an absent parameter and a null one alike. Integers and booleans are turned into text, so
// an id sent as 42 reads as "42", while fractions, lists and maps are refused. An empty text
// counts as present, even for a required parameter, so callers that need content must test for it.
std::string param_text(const Json &params, const std::string &name, bool required,
                       const std::string &fallback) {
  auto it = params.find(name);
  if (it == params.end() || it->is_null()) {
    if (required)
      throw bad_request("Missing parameter: " + name);
    return fallback;
  }
  if (it->is_string())
    return it->get<std::string>();
  if (it->is_number_integer())
    return std::to_string(it->get<int64_t>());
  if (it->is_boolean())
    return it->get<bool>() ? "true" : "false";
  throw bad_request("Parameter " + name + " must be a text");
}

// Accepts a boolean, a text or an integer. Text is true just for "true" in either case, so "TRUE"
// is true and "1" is false, whereas the integer 1 is true. Fractions, lists and maps are refused.
bool param_bool(const Json &params, const std::string &name, bool fallback) {
  auto it = params.find(name);
  if (it == params.end() || it->is_null())
    return fallback;
  if (it->is_boolean())
    return it->get<bool>();
  if (it->is_string())
    return lower(it->get<std::string>()) == "true";
  if (it->is_number_integer())
    return it->get<int64_t>() != 0;
  throw bad_request("Parameter " + name + " must be a boolean");
}

int64_t param_int(const Json &params, const std::string &name, int64_t fallback) {
  auto it = params.find(name);
  if (it == params.end() || it->is_null())
    return fallback;
  if (it->is_number_integer())
    return it->get<int64_t>();
  if (it->is_string()) {
    // The text must be used up whole: "12" gives 12, but for "12a" stoll stops after 2 of 3
    // characters and the value is dropped. stoll throws on empty text and on values out of range;
    // the empty handler sends those cases to the same bad request below.
    try {
      size_t used = 0;
      int64_t v = std::stoll(it->get<std::string>(), &used);
      if (used == it->get<std::string>().size())
        return v;
    } catch (const std::exception &) {
    }
  }
  throw bad_request("Parameter " + name + " must be an integer");
}

// The lambdas capture this and reach repo_ and batches_ through it, so this object must outlive
// its table, and a copy of it would still call into the first one. item_result is a local and is
// captured by value for the same reason. The second argument of add tells whether run must insist
// on an uploaded blob.
Operations::Operations(Repository &repo, BatchManager &batches) : repo_(repo), batches_(batches) {
  auto item_result = [](Json j) {
    OperationResult r;
    r.json = std::move(j);
    return r;
  };

  add("OrvaneTessal.GetTopLevelFolder", false, [=, this](const OperationCall &c) {
    return item_result(FileSystemView(repo_, c.user).top_level_item());
  });
  add("OrvaneTessal.GetFileSystemItem", false, [=, this](const OperationCall &c) {
    return item_result(FileSystemView(repo_, c.user).item(param_text(c.params, "id")));
  });
  add("OrvaneTessal.GetChildren", false, [=, this](const OperationCall &c) {
    return item_result(FileSystemView(repo_, c.user).children(param_text(c.params, "id")));
  });
  add("OrvaneTessal.ScrollDescendants", false, [=, this](const OperationCall &c) {
    return item_result(FileSystemView(repo_, c.user)
                           .scroll(param_text(c.params, "id"), param_text(c.params, "scrollId", false),
                                   int(param_int(c.params, "batchSize", 500))));
  });
  // The number of changes answered is bounded by change_limit, which is set on the call itself and
  // not read from the parameters. Without lowerBound the summary starts from 0.
  add("OrvaneTessal.GetChangeSummary", false, [=, this](const OperationCall &c) {
    return item_result(FileSystemView(repo_, c.user)
                           .change_summary(param_int(c.params, "lowerBound", 0),
                                           param_text(c.params, "lastSyncActiveRootDefinitions", false),
                                           c.change_limit));
  });
  add("OrvaneTessal.CreateFolder", false, [=, this](const OperationCall &c) {
    std::string name = param_text(c.params, "name");
    Transaction tx(repo_.db());
    // Declared ahead of the reference because view may point into it; it has to live as long as
    // view is used.
    std::optional<FileSystemView> fresh;
    FileSystemView &view = parent_view(c, fresh);
    Document parent = view.visible_document(param_text(c.params, "parentId"));
    if (!parent.folderish())
      throw bad_request("The parent is not a folder");
    // For a folder, overwrite means reuse: an existing folder with this title is answered as it is
    // and its content stays. The match is on the title, because the path name may carry a suffix
    // added by unique_name.
    if (param_bool(c.params, "overwrite"))
      for (const auto &child : repo_.children(parent.uid))
        if (child.folderish() && child.title == name) {
          tx.commit();
          return item_result(FileSystemView(repo_, c.user).item_for(child.uid));
        }
    auto d = repo_.create(c.user, parent.uid, folder_type_in(parent), name);
    // The item is built before the commit, so an error while building it leaves the function with
    // the creation uncommitted.
    Json item = view.item_for(d);
    tx.commit();
    return item_result(std::move(item));
  });
  add("OrvaneTessal.CreateFile", true, [=, this](const OperationCall &c) {
    // Dereferenced without a test because run refuses the call when no blob came with it. The copy
    // is needed since the name is changed below and the call is const.
    BlobInfo blob = *c.blob;
    // The name is taken from filename, else from name, else from the upload itself. With no
    // filename, name "b.txt" and an upload called "tmp", the file becomes "b.txt". An empty
    // filename counts as given and is refused below.
    std::string name =
        param_text(c.params, "filename", false, param_text(c.params, "name", false, blob.name));
    if (name.empty())
      throw bad_request("Missing parameter: filename");
    blob.name = name;
    Transaction tx(repo_.db());
    std::optional<FileSystemView> fresh;
    FileSystemView &view = parent_view(c, fresh);
    Document parent = view.visible_document(param_text(c.params, "parentId"));
    if (!parent.folderish())
      throw bad_request("The parent is not a folder");
    // For a file, overwrite puts the new blob into the existing document, which keeps its uid and
    // so its versions, rights and place. Just the type "File" qualifies; another document with the
    // same title is passed over and a new file is created beside it.
    if (param_bool(c.params, "overwrite"))
      for (const auto &child : repo_.children(parent.uid))
        if (!child.folderish() && child.title == name && child.type == "File") {
          repo_.set_blob(c.user, child.uid, blob);
          tx.commit();
          return item_result(FileSystemView(repo_, c.user).item_for(child.uid));
        }
    NewContent content;
    content.blob = blob;
    auto d = repo_.create(c.user, parent.uid, "File", name, content);
    // The view knows the new document's parents already.
    Json item = view.item_for(d);
    tx.commit();
    return item_result(std::move(item));
  });
  add("OrvaneTessal.UpdateFile", true, [=, this](const OperationCall &c) {
    BlobInfo blob = *c.blob;
    Transaction tx(repo_.db());
    Document d = FileSystemView(repo_, c.user).visible_document(param_text(c.params, "id"));
    if (d.folderish())
      throw bad_request("A folder has no content");
    // By default the file keeps the name it had: a stored "report.odt" updated with an upload
    // called "tmp1" stays "report.odt". The title steps in when the document has no blob yet.
    std::string name = param_text(c.params, "filename", false, d.blob ? d.blob->name : d.title);
    if (d.type == "Note") {
      repo_.set_note(c.user, d.uid, note_text(blob), blob.mime);
    } else {
      blob.name = name.empty() ? blob.name : name;
      repo_.set_blob(c.user, d.uid, blob);
    }
    tx.commit();
    return item_result(FileSystemView(repo_, c.user).item_for(d.uid));
  });
  add("OrvaneTessal.Delete", false, [=, this](const OperationCall &c) {
    std::string id = param_text(c.params, "id");
    Transaction tx(repo_.db());
    Document d = FileSystemView(repo_, c.user).visible_document(id);
    // The test is on the id as sent, not on the document, because visible_document answers a plain
    // document whose uid no longer shows whether it was addressed as a root or as an ordinary
    // folder.
    if (id.rfind(kSyncRootPrefix, 0) == 0)
      repo_.set_sync_root(c.user, d.uid, false); // deleting a root only stops its synchronization
    else
      repo_.trash(c.user, d.uid);
    tx.commit();
    OperationResult r;
    r.no_content = true;
    return r;
  });
  add("OrvaneTessal.Rename", false, [=, this](const OperationCall &c) {
    std::string name = param_text(c.params, "name");
    Transaction tx(repo_.db());
    Document d = FileSystemView(repo_, c.user).visible_document(param_text(c.params, "id"));
    repo_.rename(c.user, d.uid, name);
    tx.commit();
    return item_result(FileSystemView(repo_, c.user).item_for(d.uid));
  });
  add("OrvaneTessal.Move", false, [=, this](const OperationCall &c) {
    Transaction tx(repo_.db());
    FileSystemView view(repo_, c.user);
    Document d = view.visible_document(param_text(c.params, "srcId"));
    Document target = view.visible_document(param_text(c.params, "destId"));
    repo_.move(c.user, d.uid, target.uid);
    tx.commit();
    // A new view is built for the answer, as the one above resolved the document under its old
    // parent.
    return item_result(FileSystemView(repo_, c.user).item_for(d.uid));
  });
  // The folder is the call's input, not a parameter. A call without enable registers it;
  // registering twice changes nothing, as set_sync_root logs just real changes.
  add("OrvaneTessal.SetSynchronization", false, [=, this](const OperationCall &c) {
    Document d = input_doc(c);
    repo_.set_sync_root(c.user, d.uid, param_bool(c.params, "enable", true));
    return item_result(true);
  });
  add("OrvaneTessal.AttachBlob", true, [=, this](const OperationCall &c) {
    Transaction tx(repo_.db());
    Document d = repo_.require(param_text(c.params, "document"));
    if (!repo_.can_read(c.user, d))
      throw forbidden("Privilege 'Read' is not granted to '" + c.user + "'");
    // Only reading is checked above; the write right, the lock and the ban on changing versions
    // are checked within set_note and set_blob. A note keeps its content as text in the document
    // row, other types keep a reference to a blob.
    Document out = d.type == "Note" ? repo_.set_note(c.user, d.uid, note_text(*c.blob), c.blob->mime)
                                    : repo_.set_blob(c.user, d.uid, c.blob);
    tx.commit();
    return item_result(doc(c, out));
  });
  add("Blob.AttachOnDocument", true, [=, this](const OperationCall &c) {
    std::string xpath = param_text(c.params, "xpath", false, "file:content");
    Transaction tx(repo_.db());
    Document d = repo_.require(param_text(c.params, "document"));
    if (!repo_.can_read(c.user, d))
      throw forbidden("Privilege 'Read' is not granted to '" + c.user + "'");
    Document out = d;
    // The property chosen must suit the document: set_note refuses a document that is not a note,
    // and set_blob one whose type holds no file. "file:content" and "blobholder:0" name the same
    // blob.
    if (xpath == "note:note")
      out = repo_.set_note(c.user, d.uid, note_text(*c.blob), c.blob->mime);
    else if (xpath == "file:content" || xpath == "blobholder:0")
      out = repo_.set_blob(c.user, d.uid, c.blob);
    else
      throw bad_request("Unsupported blob property: " + xpath);
    tx.commit();
    if (param_bool(c.params, "void_op")) {
      OperationResult r;
      r.no_content = true;
      return r;
    }
    return item_result(doc(c, out));
  });
  add("Blob.Get", false, [=, this](const OperationCall &c) {
    Document d = input_doc(c);
    OperationResult r;
    // Hands back the document and the property name, not the bytes, so nothing is loaded here. The
    // default property follows the type, because a note's content is not a blob.
    r.blob_of = d;
    r.xpath = param_text(c.params, "xpath", false, d.type == "Note" ? "note:note" : "file:content");
    return r;
  });
  add("Document.Fetch", false, [=, this](const OperationCall &c) {
    // The value may be a uid or a path: require treats a leading '/' as a path.
    Document d = repo_.require(param_text(c.params, "value"));
    if (!repo_.can_read(c.user, d))
      throw forbidden("Privilege 'Read' is not granted to '" + c.user + "'");
    return item_result(doc(c, d));
  });
  add("Document.Query", false, [=, this](const OperationCall &c) {
    auto docs = run_query(repo_, c.user, param_text(c.params, "query"));
    int64_t page_size = param_int(c.params, "pageSize", 0);
    int64_t page = param_int(c.params, "currentPageIndex", 0);
    Json entries = Json::array();
    // Pages are cut from the full result, and a pageSize of 0 gives everything. With 50 documents
    // and pageSize 20, index 1 covers 20 to 39 and reports a next page, index 2 covers 40 to 49
    // and reports none. For index 3 start is 60 and end is 50, so the loop does not run and the
    // page is empty.
    size_t start = page_size > 0 ? size_t(page * page_size) : 0;
    size_t end = page_size > 0 ? std::min(docs.size(), start + size_t(page_size)) : docs.size();
    for (size_t i = start; i < end; ++i)
      entries.push_back(doc(c, docs[i]));
    // Both totals count the matches over all pages, not the entries of this one.
    return item_result({{"entity-type", "documents"},
                        {"totalSize", docs.size()},
                        {"resultsCount", docs.size()},
                        {"pageSize", page_size},
                        {"currentPageIndex", page},
                        {"isNextPageAvailable", end < docs.size()},
                        {"entries", entries}});
  });
  // Needs no transaction of its own: the operation is not listed in kReadOnly, so run holds one
  // around both the read check and the lock. The same goes for the other changing operations below
  // that open none.
  add("Document.Lock", false, [=, this](const OperationCall &c) {
    Document d = input_doc(c);
    return item_result(doc(c, repo_.lock(c.user, d.uid)));
  });
  add("Document.Unlock", false, [=, this](const OperationCall &c) {
    Document d = input_doc(c);
    return item_result(doc(c, repo_.unlock(c.user, d.uid)));
  });
  add("Document.Trash", false, [=, this](const OperationCall &c) {
    return item_result(doc(c, repo_.trash(c.user, input_doc(c).uid)));
  });
  add("Document.Untrash", false, [=, this](const OperationCall &c) {
    return item_result(doc(c, repo_.untrash(c.user, input_doc(c).uid)));
  });
  // Removes the document, its descendants and their versions for good, unlike Document.Trash,
  // which sets a flag that Document.Untrash can clear.
  add("Document.Delete", false, [=, this](const OperationCall &c) {
    repo_.remove(c.user, input_doc(c).uid);
    OperationResult r;
    r.no_content = true;
    return r;
  });
  add("Document.Move", false, [=, this](const OperationCall &c) {
    Document d = input_doc(c);
    std::string target = param_text(c.params, "target");
    std::string name = param_text(c.params, "name", false);
    // An empty name becomes nullopt, which tells move to keep the present title.
    auto moved = repo_.move(c.user, d.uid, repo_.require(target).uid,
                            name.empty() ? std::nullopt : std::optional<std::string>(name));
    return item_result(doc(c, moved));
  });
  add("Document.Create", false, [=, this](const OperationCall &c) {
    Document parent = input_doc(c);
    NewContent content;
    Json props = c.params.value("properties", Json::object());
    if (!props.is_object())
      throw bad_request("Parameter properties must be a map");
    std::string title = props.value("dc:title", param_text(c.params, "name"));
    // Title and note text have fields of their own in a document. They are taken out of the map so
    // that they are not stored a second time among the free properties.
    props.erase("dc:title");
    if (props.contains("note:note") && props["note:note"].is_string())
      content.note = props["note:note"].get<std::string>();
    props.erase("note:note");
    content.props = props;
    return item_result(
        doc(c, repo_.create(c.user, parent.uid, param_text(c.params, "type"), title, content)));
  });
  add("Document.Update", false, [=, this](const OperationCall &c) {
    Json props = c.params.value("properties", Json::object());
    if (!props.is_object())
      throw bad_request("Parameter properties must be a map");
    return item_result(doc(c, repo_.set_properties(c.user, input_doc(c).uid, props)));
  });
  add("Document.CreateVersion", false, [=, this](const OperationCall &c) {
    // Any text but "major", in whatever case, gives a minor step. From 1.2 a major step leads to
    // 2.0 and a minor one to 1.3. The answer is the new version, not the live document.
    bool major = lower(param_text(c.params, "increment", false, "Minor")) == "major";
    return item_result(doc(c, repo_.create_version(c.user, input_doc(c).uid, major)));
  });
  add("Document.GetVersions", false, [=, this](const OperationCall &c) {
    Json entries = Json::array();
    // One read check on the input is enough, because rights leads a version back to its live
    // document.
    for (const auto &v : repo_.versions(input_doc(c).uid))
      entries.push_back(doc(c, v));
    return item_result({{"entity-type", "documents"}, {"entries", entries}});
  });
  // Not in kReadOnly although it reads like a getter: the first call for a user creates the
  // workspace.
  add("UserWorkspace.Get", false,
      [=, this](const OperationCall &c) { return item_result(doc(c, repo_.personal_workspace(c.user))); });
  add("FileManager.CreateFolder", false, [=, this](const OperationCall &c) {
    std::string ref = c.input.rfind("doc:", 0) == 0 ? c.input.substr(4) : c.input;
    if (ref.empty())
      throw bad_request("Missing input: the parent folder");
    // There is no read check here as in input_doc; create itself demands both the read and the
    // add-children right on the parent.
    Document parent = repo_.require(ref);
    std::string title = param_text(c.params, "title");
    return item_result(doc(c, repo_.create(c.user, parent.uid, folder_type_in(parent), title)));
  });
  add("FileManager.Import", true, [=, this](const OperationCall &c) {
    std::string parent_ref = param_text(c.context, "currentDocument", false);
    if (parent_ref.empty())
      throw bad_request("Missing context: currentDocument");
    // Both spellings are accepted as keys; "overwite" wins when it is present and "overwrite" is
    // its fallback.
    bool overwrite = param_bool(c.params, "overwite", param_bool(c.params, "overwrite"));
    Transaction tx(repo_.db());
    Document parent = repo_.require(parent_ref);
    if (!repo_.can_read(c.user, parent))
      throw forbidden("Privilege 'Read' is not granted to '" + c.user + "'");
    if (overwrite)
      for (const auto &child : repo_.children(parent.uid))
        if (child.title == c.blob->name && child.type == "File") {
          auto updated = repo_.set_blob(c.user, child.uid, c.blob);
          tx.commit();
          return item_result(doc(c, updated));
        }
    NewContent content;
    content.blob = c.blob;
    auto d = repo_.create(c.user, parent.uid, "File", c.blob->name, content);
    tx.commit();
    return item_result(doc(c, d));
  });
}

// Registering a name twice replaces the earlier entry.
void Operations::add(const std::string &name, bool blob, Fn fn) {
  ops_[name] = {blob, std::move(fn)};
}

std::vector<std::string> Operations::names() const {
  std::vector<std::string> out;
  for (const auto &[name, op] : ops_)
    out.push_back(name);
  return out;
}

bool Operations::has(const std::string &name) const {
  return ops_.count(name) != 0;
}

// An unknown name gives false, so a caller learns of it from the not-found error of run.
bool Operations::needs_blob(const std::string &name) const {
  auto it = ops_.find(name);
  return it != ops_.end() && it->second.first;
}

OperationResult Operations::run(const std::string &name, const OperationCall &call) {
  auto it = ops_.find(name);
  if (it == ops_.end())
    throw not_found("No operation with id " + name);
  if (!call.params.is_object())
    throw bad_request("params must be a map");
  if (it->second.first && !call.blob)
    throw bad_request("Operation " + name + " needs an uploaded blob as input");
  // Reading operations run side by side, each on a read connection in one snapshot. The others
  // hold the write lock for the whole operation, so that what they check still holds when they
  // change it.
  if (kReadOnly.count(name)) {
    // Nothing in this branch may write. A new operation left out of kReadOnly still works, but it
    // then waits for the write lock.
    ReadScope read(repo_.db());
    return it->second.second(call);
  }
  Transaction tx(repo_.db());
  // The result, its JSON included, is complete before the commit. If the operation throws, commit
  // is not reached.
  OperationResult result = it->second.second(call);
  tx.commit();
  return result;
}

// Optional and silent: whatever does not fit is left for run to report. A parentId sent as a
// number is not prepared here, though param_text would accept it later; such a call simply builds
// its view under the lock.
void Operations::prepare(const std::string &name, OperationCall &call) {
  if (name != "OrvaneTessal.CreateFile" && name != "OrvaneTessal.CreateFolder")
    return;
  if (!call.params.is_object() || !call.params.contains("parentId") || !call.params["parentId"].is_string())
    return;
  // Counted before the reads: a tree change they miss is counted after this.
  call.parent_view_tree = repo_.db().tree_changes();
  auto view = std::make_shared<FileSystemView>(repo_, call.user);
  ReadScope read(repo_.db());
  try {
    // The returned document is dropped; the call is made for what the view keeps of the parent's
    // place in the tree.
    view->visible_document(call.params["parentId"].get<std::string>());
  } catch (const HttpError &) {
    return; // worked out again under the lock, where the error is answered
  }
  // Set last, so that parent_view stays null unless the parent was resolved.
  call.parent_view = std::move(view);
}

// Call this with the write lock held, otherwise the tree could change between the test and the
// use. If the tree changed after prepare took its count, the prepared view is ignored and a new
// one is built in fresh.
FileSystemView &Operations::parent_view(const OperationCall &call, std::optional<FileSystemView> &fresh) {
  if (call.parent_view && repo_.db().tree_unchanged_since(call.parent_view_tree))
    return *call.parent_view;
  return fresh.emplace(repo_, call.user);
}

Document Operations::input_doc(const OperationCall &call) {
  if (call.input.empty())
    throw bad_request("Missing input document");
  // "doc:" is 4 characters long, so "doc:/a/b" becomes the path "/a/b"; a bare uid or path is used
  // as it stands.
  std::string ref = call.input.rfind("doc:", 0) == 0 ? call.input.substr(4) : call.input;
  Document d = repo_.require(ref);
  if (!repo_.can_read(call.user, d))
    throw forbidden("Privilege 'Read' is not granted to '" + call.user + "'");
  return d;
}

Json Operations::doc(const OperationCall &call, const Document &d) {
  return document_json(repo_, d, call.user, call.base_url, call.view);
}

std::string Operations::note_text(const BlobInfo &blob) {
  // Tested on the recorded length before the file is opened, so an oversized upload is not read
  // into memory.
  if (blob.length > kMaxNoteBytes)
    throw HttpError(413, "A note holds at most 16 MiB");
  std::ifstream in(batches_.blob_path(blob.digest), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- queries ----------------------------------------------------------------------------------

namespace {

// One term of the WHERE clause. After parsing, op is "=", "<>", "startswith" or "like", and value
// has its quotes and escapes removed.
struct Condition {
  std::string field, op, value;
};

// Splits the query into terms joined by AND. Keywords are sought in the lowered copy and texts are
// cut from the original at the same offsets, so values keep their case. Without a WHERE the list
// is empty and every candidate passes. ORDER BY ends the parsing and its columns are not read.
std::vector<Condition> parse_where(const std::string &query) {
  std::string q = query;
  std::string lq = lower(q);
  auto where = lq.find(" where ");
  if (lq.rfind("select ", 0) != 0 || lq.find(" from document") == std::string::npos)
    throw bad_request("Unsupported query: " + query);
  std::vector<Condition> out;
  if (where == std::string::npos)
    return out;
  // Skips " where ", 7 characters with both blanks.
  size_t i = where + 7;
  auto skip_ws = [&] {
    while (i < q.size() && std::isspace(static_cast<unsigned char>(q[i])))
      ++i;
  };
  for (;;) {
    skip_ws();
    if (i >= q.size())
      break;
    if (lq.compare(i, 9, "order by ") == 0)
      break;
    Condition c;
    size_t s = i;
    // A field ends at a blank or at the start of an operator, so "ecm:isTrashed=0" and
    // "ecm:isTrashed = 0" parse alike.
    while (i < q.size() && !std::isspace(static_cast<unsigned char>(q[i])) && q[i] != '=' && q[i] != '<' &&
           q[i] != '!')
      ++i;
    c.field = q.substr(s, i - s);
    skip_ws();
    s = i;
    // "!=" is stored as "<>", which spares run_query a second spelling.
    if (q.compare(i, 2, "<>") == 0 || q.compare(i, 2, "!=") == 0) {
      c.op = "<>";
      i += 2;
    } else if (i < q.size() && q[i] == '=') {
      c.op = "=";
      i += 1;
    } else if (lq.compare(i, 10, "startswith") == 0) {
      c.op = "startswith";
      i += 10;
    } else if (lq.compare(i, 4, "like") == 0) {
      c.op = "like";
      i += 4;
    } else {
      throw bad_request("Unsupported query: " + query);
    }
    skip_ws();
    if (i < q.size() && q[i] == '\'') {
      ++i;
      while (i < q.size() && q[i] != '\'') {
        // A backslash takes the next character literally, so 'it\'s' gives it's and the quote does
        // not end the text. \n and \r are the exceptions and become line breaks.
        if (q[i] == '\\' && i + 1 < q.size()) {
          char n = q[i + 1];
          c.value.push_back(n == 'n' ? '\n' : n == 'r' ? '\r' : n);
          i += 2;
          continue;
        }
        c.value.push_back(q[i++]);
      }
      if (i >= q.size())
        throw bad_request("Unterminated text in query: " + query);
      ++i;
    } else {
      s = i;
      while (i < q.size() && !std::isspace(static_cast<unsigned char>(q[i])))
        ++i;
      c.value = q.substr(s, i - s);
    }
    if (c.field.empty() || c.op.empty())
      throw bad_request("Unsupported query: " + query);
    out.push_back(c);
    skip_ws();
    if (i >= q.size())
      break;
    if (lq.compare(i, 4, "and ") == 0)
      i += 4;
    else if (lq.compare(i, 9, "order by ") == 0)
      break;
    else
      throw bad_request("Unsupported query (only AND is known): " + query);
  }
  return out;
}

// m[i][j] tells whether the first i bytes of the text match the first j of the pattern; case
// counts. For "abc" and "a%c", m[1][1] holds by the 'a', '%' carries it to m[1][2] and m[2][2],
// and the final 'c' makes m[3][3] true. The table avoids the backtracking that several '%' would
// cost.
bool like_match(const std::string &text, const std::string &pattern) {
  // '%' matches any run, '_' one character.
  std::vector<std::vector<bool>> m(text.size() + 1, std::vector<bool>(pattern.size() + 1, false));
  m[0][0] = true;
  // Empty text is matched by leading '%' signs and nothing else.
  for (size_t j = 1; j <= pattern.size(); ++j)
    m[0][j] = m[0][j - 1] && pattern[j - 1] == '%';
  for (size_t i = 1; i <= text.size(); ++i)
    for (size_t j = 1; j <= pattern.size(); ++j) {
      char p = pattern[j - 1];
      // '%' either stands for nothing, m[i][j - 1], or swallows one more byte, m[i - 1][j].
      if (p == '%')
        m[i][j] = m[i][j - 1] || m[i - 1][j];
      else
        m[i][j] = m[i - 1][j - 1] && (p == '_' || p == text[i - 1]);
    }
  return m[text.size()][pattern.size()];
}

} // namespace

// Collects candidates through one condition that narrows the search, then tests each candidate
// against the full list of conditions. Versions become candidates just through ecm:uuid, because
// children and descendants_after leave them out.
std::vector<Document> run_query(Repository &repo, const std::string &user, const std::string &query) {
  auto conds = parse_where(query);
  std::vector<Document> candidates;
  auto parent_it = std::find_if(conds.begin(), conds.end(),
                                [](const Condition &c) { return c.field == "ecm:parentId" && c.op == "="; });
  auto path_it = std::find_if(conds.begin(), conds.end(), [](const Condition &c) {
    return c.field == "ecm:path" && c.op == "startswith";
  });
  auto uuid_it = std::find_if(conds.begin(), conds.end(),
                              [](const Condition &c) { return c.field == "ecm:uuid" && c.op == "="; });
  // The narrowest source wins: a uid gives at most one document, a parent its direct children,
  // trashed ones included so that ecm:isTrashed can decide, and otherwise the tree is walked.
  if (uuid_it != conds.end()) {
    if (auto d = repo.get(uuid_it->value))
      candidates.push_back(*d);
  } else if (parent_it != conds.end()) {
    candidates = repo.children(parent_it->value, true);
  } else {
    std::string start = path_it != conds.end() ? path_it->value : "/";
    auto folder = repo.get_by_path(start);
    if (folder) {
      // The walk goes in path order, each batch starting after the last path of the one before.
      // The size is tested before a batch is added: at 100,000 candidates one more batch of 1000
      // is taken, so the walk ends at 101,000 at most.
      std::string last = folder->path;
      for (;;) {
        auto batch = repo.descendants_after(*folder, last, 1000);
        if (batch.empty() || candidates.size() > 100000)
          break;
        last = batch.back().path;
        candidates.insert(candidates.end(), batch.begin(), batch.end());
      }
    }
  }
  std::vector<Document> out;
  for (const auto &d : candidates) {
    bool ok = true;
    for (const auto &c : conds) {
      std::string actual;
      bool is_bool = false;
      if (c.field == "ecm:parentId")
        actual = d.parent.value_or("");
      else if (c.field == "ecm:uuid")
        actual = d.uid;
      else if (c.field == "ecm:path")
        actual = d.path;
      else if (c.field == "dc:title")
        actual = d.title;
      else if (c.field == "ecm:primaryType")
        actual = d.type;
      else if (c.field == "ecm:isTrashed")
        actual = d.trashed ? "1" : "0", is_bool = true;
      else if (c.field == "ecm:isVersion")
        actual = d.is_version ? "1" : "0", is_bool = true;
      else if (c.field == "ecm:isProxy")
        actual = "0", is_bool = true;
      else if (c.field == "ecm:mixinType") {
        auto t = find_type(d.type);
        bool has = t && std::find(t->facets.begin(), t->facets.end(), c.value) != t->facets.end();
        // For "=" the document is dropped when its type lacks the facet, for "<>" when it has it.
        // An unknown type has no facets.
        if ((c.op == "=") != has)
          ok = false;
        continue;
      } else
        throw bad_request("Unsupported query field: " + c.field);
      std::string expected = c.value;
      // Flags are compared as "1" and "0", so true, TRUE and 1 are the same value in a query.
      if (is_bool)
        expected = (lower(expected) == "true" || expected == "1") ? "1" : "0";
      // The added slash keeps to whole path segments: "/a/b" covers "/a/b/c" but not "/a/bc".
      bool match = c.op == "startswith" ? (actual == expected || actual.rfind(expected + "/", 0) == 0)
                   : c.op == "like"     ? like_match(actual, expected)
                                        : actual == expected;
      if (c.op == "startswith" && actual == expected)
        match = false; // the folder itself is not its own descendant
      if ((c.op == "<>") ? match : !match) {
        ok = false;
        break;
      }
    }
    // Rights come last because finding them may walk up the parents in the database; documents
    // that fail a condition are spared that.
    if (ok && repo.can_read(user, d))
      out.push_back(d);
  }
  return out;
}

} // namespace devserver
