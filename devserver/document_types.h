// The document types the server knows: facets, schemas and the types each may contain.
#pragma once

#include "devserver/json.h"

#include <string>
#include <vector>

namespace devserver {

struct DocumentType {
  std::string name;
  std::vector<std::string> facets;
  std::vector<std::string> schemas;
  std::vector<std::string> subtypes;
  bool folderish() const;
  bool has_schema(const std::string &schema) const;
  bool allows_child(const std::string &type) const;
};

// Null when the type is unknown.
const DocumentType *find_type(const std::string &name);
const std::vector<DocumentType> &all_types();
// The answer of the types configuration endpoint.
Json types_configuration();

} // namespace devserver
