/*
 * Adds two batch routes for files that are uploaded without passing through this server: one
 * renews the batch's credentials, the other completes a file.
 */
#include "devserver/routes.h"

namespace devserver {

void add_s3_upload_routes(httplib::Server &s, ServerContext &ctx) {
  auto &h = ctx.handling;
  auto &batches = ctx.batches;
  s.Post(kBatchRoute + "/refreshToken",
         h.wrap(true, [&batches](const httplib::Request &req, auto &res, auto &user) {
           send_json(res, 200, batches.refresh_credentials(user, req.matches[1]));
         }));
  // kBatchRoute already captures the batch id as group 1, so the index is group 2.
  s.Post(kBatchRoute + "/([0-9]+)/complete",
         h.wrap(true, [&batches](const httplib::Request &req, auto &res, auto &user) {
           send_json(res, 200,
                     batches.complete(user, req.matches[1], to_int(req.matches[2], "file index"),
                                      parse_body(req.body)));
         }));
}

} // namespace devserver
