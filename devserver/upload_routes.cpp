/*
 * Maps the upload URLs onto the batch manager: a client creates a batch, posts files into it by
 * index, and may then execute an operation on one of them. File bodies are streamed to the
 * manager, while the execute route reads its JSON body whole. In the routes built on kBatchRoute,
 * group 1 is the batch id and group 2, where present, the file index.
 */
#include "devserver/crypto.h"
#include "devserver/http_error.h"
#include "devserver/routes.h"

namespace devserver {

void add_upload_routes(httplib::Server &s, ServerContext &ctx) {
  auto &handling = ctx.handling;
  auto &batches = ctx.batches;
  s.Get(kApi + "upload/handlers", handling.wrap(true, [&batches](auto &, auto &res, auto &) {
    Json list = Json::array();
    for (const auto &name : batches.handlers())
      list.push_back({{"name", name}});
    send_json(res, 200, {{"handlers", list}});
  }));
  s.Post(kApi + "upload/new/([^/]+)",
         handling.wrap(true, [&batches](const httplib::Request &req, auto &res, auto &user) {
           send_json(res, 201, batches.create(user, req.matches[1]));
         }));
  s.Post(kBatchRoute + "/([0-9]+)/execute/([^/]+)",
         handling.wrap(true, [&ctx](const httplib::Request &req, auto &res, auto &user) {
           std::string batch = req.matches[1];
           int64_t idx = to_int(req.matches[2], "file index");
           std::string name = req.matches[3];
           Json body = parse_body(req.body);
           // Dropping is the default; only the exact value "true" keeps the batch.
           const bool drop = header(req, "X-Batch-No-Drop") != "true";
           std::optional<BlobInfo> blob;
           // Filled by the first lambda below and dereferenced by the second, which therefore
           // relies on the first having run.
           std::optional<OperationCall> call;
           // The blob goes into the store before the write transaction of the operation.
           ctx.idempotency.run(
               req, res, user,
               [&] {
                 // Checked before the blob is taken, so an unknown operation leaves the batch
                 // untouched.
                 if (!ctx.operations.has(name))
                   throw not_found("No operation with id " + name);
                 blob = ctx.batches.take_blob(user, batch, idx, false);
                 call = operation_call(ctx, req, user, name, body, blob);
               },
               [&] { run_operation(ctx, req, res, name, *call); });
           // blob is set only if the first lambda ran, so a request answered without it does not
           // cancel the batch, nor does an answer of 400 or above, after which the client can try
           // again with the same file.
           if (blob && drop && res.status < 400)
             ctx.batches.cancel(user, batch);
         }));
  // wrap_reader passes on a content reader, so the body arrives in pieces instead of being
  // collected in req.body.
  s.Post(kBatchRoute + "/([0-9]+)",
         handling.wrap_reader(true, [&batches](const httplib::Request &req, auto &res,
                                               const httplib::ContentReader &reader, auto &user) {
           UploadHeaders h;
           h.file_name = url_decode(header(req, "X-File-Name"));
           if (h.file_name.empty())
             h.file_name = "file";
           if (req.has_header("X-File-Size"))
             h.file_size = to_int(header(req, "X-File-Size"), "X-File-Size");
           h.mime = header(req, "X-File-Type");
           if (req.has_header("Content-Length"))
             h.content_length = to_int(header(req, "Content-Length"), "Content-Length");
           h.chunked = header(req, "X-Upload-Type") == "chunked";
           // Chunk headers are looked at only for this upload type; otherwise they are ignored and
           // the fields keep their defaults.
           if (h.chunked) {
             h.chunk_index = to_int(header(req, "X-Upload-Chunk-Index"), "X-Upload-Chunk-Index");
             h.chunk_count = to_int(header(req, "X-Upload-Chunk-Count"), "X-Upload-Chunk-Count");
           }
           // Holds the request's reader by reference, so it must not be kept beyond this handler.
           BodyReader body = [&reader](const std::function<bool(const char *, size_t)> &sink) {
             return reader([&sink](const char *data, size_t size) { return sink(data, size); });
           };
           const Fault *fault = current_fault();
           // The body is read to its end and thrown away, and receive() is not called. The answer
           // echoes the batch id and index from the URL as strings.
           if (fault && fault->cut) {
             // The connection breaks during the upload: nothing of this body is kept.
             body([](const char *, size_t) { return true; });
             batches.require(user, req.matches[1]);
             send_json(res, 201,
                       {{"batchId", std::string(req.matches[1])}, {"fileIdx", std::string(req.matches[2])}});
             return;
           }
           auto [info, whole] =
               batches.receive(user, req.matches[1], to_int(req.matches[2], "file index"), h, body);
           // 201 tells the client that the file is whole, 202 that parts of it are still to come.
           send_json(res, whole ? 201 : 202, info);
         }));
  s.Get(kBatchRoute + "/([0-9]+)",
        handling.wrap(true, [&batches](const httplib::Request &req, auto &res, auto &user) {
          send_json(res, 200, batches.file_info(user, req.matches[1], to_int(req.matches[2], "file index")));
        }));
  s.Get(kBatchRoute, handling.wrap(true, [&batches](const httplib::Request &req, auto &res, auto &user) {
    send_json(res, 200, batches.batch_info(user, req.matches[1]));
  }));
  s.Delete(kBatchRoute + "/([0-9]+)",
           handling.wrap(true, [&batches](const httplib::Request &req, auto &res, auto &user) {
             batches.remove_file(user, req.matches[1], to_int(req.matches[2], "file index"));
             res.status = 204;
           }));
  s.Delete(kBatchRoute, handling.wrap(true, [&batches](const httplib::Request &req, auto &res, auto &user) {
    batches.cancel(user, req.matches[1]);
    res.status = 204;
  }));
}

} // namespace devserver
