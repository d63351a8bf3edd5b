/*
 * Keeps one fixed table of document types and answers every question from it. The table is built
 * on first use and not changed afterwards, so the pointers that the lookup by name hands out stay
 * valid while the server runs. The checks on a type are exact, case-sensitive searches in its own
 * lists, and the configuration answer is generated from the same table, so a type added there
 * shows up in both.
 */
#include "devserver/document_types.h"

#include <algorithm>

namespace devserver {

namespace {
const std::vector<std::string> kContent = {"Folder", "OrderedFolder", "File", "Note", "Picture"};
const std::vector<std::string> kCommon = {"common", "dublincore", "uid"};

// Takes `base` by value, so the shared list stays as it is: with(kCommon, {"note"}) gives common,
// dublincore, uid, note.
std::vector<std::string> with(std::vector<std::string> base, std::initializer_list<std::string> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}
} // namespace

bool DocumentType::folderish() const {
  return std::find(facets.begin(), facets.end(), "Folderish") != facets.end();
}
bool DocumentType::has_schema(const std::string &schema) const {
  return std::find(schemas.begin(), schemas.end(), schema) != schemas.end();
}
// Direct children only: Root allows Domain, but not the Workspace that may come further down.
bool DocumentType::allows_child(const std::string &type) const {
  return std::find(subtypes.begin(), subtypes.end(), type) != subtypes.end();
}

const std::vector<DocumentType> &all_types() {
  static const std::vector<DocumentType> types = {
      {"Root", {"Folderish", "HiddenInCreation"}, {"common", "dublincore"}, {"Domain"}},
      {"Domain",
       {"Folderish", "SuperSpace"},
       {"common", "dublincore"},
       {"WorkspaceRoot", "UserWorkspacesRoot"}},
      {"WorkspaceRoot",
       {"Folderish", "HiddenInCreation"},
       {"common", "dublincore"},
       {"Workspace", "Folder", "OrderedFolder"}},
      {"UserWorkspacesRoot", {"Folderish", "HiddenInCreation"}, {"common", "dublincore"}, {"Workspace"}},
      {"Workspace", {"Folderish", "SuperSpace"}, {"common", "dublincore"}, with(kContent, {"Workspace"})},
      {"Folder", {"Folderish"}, {"common", "dublincore"}, kContent},
      {"OrderedFolder", {"Folderish", "Orderable"}, {"common", "dublincore"}, kContent},
      {"File", {"Downloadable", "Versionable", "Publishable", "Commentable"}, with(kCommon, {"file"}), {}},
      {"Note", {"Versionable", "Publishable", "Commentable"}, with(kCommon, {"note"}), {}},
      {"Picture", {"Picture", "Versionable", "Publishable"}, with(kCommon, {"file", "picture"}), {}},
  };
  return types;
}

const DocumentType *find_type(const std::string &name) {
  for (const auto &t : all_types())
    if (t.name == name)
      return &t;
  return nullptr;
}

Json types_configuration() {
  Json doctypes = Json::object();
  Json schemas = Json::object();
  for (const auto &t : all_types()) {
    doctypes[t.name] = {{"parent", "Document"}, {"facets", t.facets}, {"schemas", t.schemas}};
    // Types share schemas, so a repeated name just sets the same key again; each schema is listed
    // once, with an empty array.
    for (const auto &s : t.schemas)
      schemas[s] = Json::array();
  }
  return {{"doctypes", doctypes}, {"schemas", schemas}};
}

} // namespace devserver
