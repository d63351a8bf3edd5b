// The server's routes by API: each group registers its own on the HTTP server, in the order
// Server sets them up. The few pieces two groups share are declared here too.
#pragma once

#include "devserver/operations.h"
#include "devserver/repository.h"
#include "devserver/server_context.h"

#include <httplib.h>

#include <optional>
#include <string>

namespace devserver {

// The route of one upload batch; the batch id is its first match.
inline const std::string kBatchRoute = kApi + "upload/(batchId-[0-9a-f-]+)";

// Server status, documents by id and path, REST creations, users, page providers, the client
// configuration and the document types.
void add_rest_routes(httplib::Server &http, ServerContext &ctx);
// authentication/token: token issue and revocation.
void add_token_routes(httplib::Server &http, ServerContext &ctx);
// The browser login pages and OAuth2 with PKCE.
void add_login_routes(httplib::Server &http, ServerContext &ctx);
// The automation endpoint: the named operations.
void add_operation_routes(httplib::Server &http, ServerContext &ctx);
// Blob downloads, with ranges.
void add_download_routes(httplib::Server &http, ServerContext &ctx);
// Upload batches: handlers, batches, files and chunks, and operations run on an uploaded file.
void add_upload_routes(httplib::Server &http, ServerContext &ctx);
// The batches of the "s3" upload handler: credentials and files completed in the storage.
void add_s3_upload_routes(httplib::Server &http, ServerContext &ctx);
// Everything under __test__/: documents, rights, users and settings, faults and holds, the
// request log and the change log.
void add_test_controls(httplib::Server &http, ServerContext &ctx);

// Streams a document's blob (or note text) at `xpath`, honouring a Range.
void send_document_blob(ServerContext &ctx, const httplib::Request &req, httplib::Response &res,
                        const Document &d, const std::string &xpath);
// The call of a named operation from its request; what it can read before the write lock is
// read here (see Operations::prepare).
OperationCall operation_call(ServerContext &ctx, const httplib::Request &req, const std::string &user,
                             const std::string &name, const Json &body, std::optional<BlobInfo> blob);
// Runs the operation and sends its answer.
void run_operation(ServerContext &ctx, const httplib::Request &req, httplib::Response &res,
                   const std::string &name, const OperationCall &call);

} // namespace devserver
