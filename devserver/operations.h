// The named operations of the automation endpoint: the synchronization view's file-system
// operations, document, blob, workspace and file-manager operations.
#pragma once

#include "devserver/batch_manager.h"
#include "devserver/json.h"
#include "devserver/repository.h"
#include "devserver/views.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace devserver {

struct OperationCall {
  std::string user;
  std::string base_url;
  Json params = Json::object();
  Json context = Json::object();
  std::string input;            // "doc:…", a bare path, or empty
  std::optional<BlobInfo> blob; // the uploaded blob of an execute call
  DocumentViewOptions view;     // from the enricher and fetch headers
  int64_t change_limit = 1000;
  // The user's view with the parent already resolved, worked out before the write lock, and
  // the tree changes it saw (see Operations::prepare).
  std::shared_ptr<FileSystemView> parent_view;
  uint64_t parent_view_tree = 0;
};

struct OperationResult {
  int status = 200;
  Json json; // the answer unless no_content or blob_of
  bool no_content = false;
  std::optional<Document> blob_of; // Blob.Get: stream this document's blob
  std::string xpath;
};

class Operations {
public:
  Operations(Repository &repo, BatchManager &batches);
  std::vector<std::string> names() const;
  bool has(const std::string &name) const;
  bool needs_blob(const std::string &name) const;
  OperationResult run(const std::string &name, const OperationCall &call);
  // Before the write lock: what an operation can read beforehand (the user's view of the parent
  // a creation goes into), so that less is done under the lock. Used only if the tree did not
  // change in between.
  void prepare(const std::string &name, OperationCall &call);

private:
  using Fn = std::function<OperationResult(const OperationCall &)>;
  void add(const std::string &name, bool blob, Fn fn);
  Document input_doc(const OperationCall &call);
  // The prepared view when it still holds, else a new one in `fresh`.
  FileSystemView &parent_view(const OperationCall &call, std::optional<FileSystemView> &fresh);
  Json doc(const OperationCall &call, const Document &d);
  std::string note_text(const BlobInfo &blob);

  Repository &repo_;
  BatchManager &batches_;
  std::map<std::string, std::pair<bool, Fn>> ops_;
};

// Parameter readers: a missing required parameter is a bad request.
std::string param_text(const Json &params, const std::string &name, bool required = true,
                       const std::string &fallback = {});
bool param_bool(const Json &params, const std::string &name, bool fallback = false);
int64_t param_int(const Json &params, const std::string &name, int64_t fallback);

// Runs a document query of the server's query language; the matching documents.
std::vector<Document> run_query(Repository &repo, const std::string &user, const std::string &query);

} // namespace devserver
