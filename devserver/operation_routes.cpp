/*
 * Lists the named operations and runs them over HTTP. A post is parsed into an OperationCall,
 * checked and prepared before the write transaction; the operation then runs inside it, and its
 * result becomes a document's blob, an empty 204 or JSON.
 */
#include "devserver/http_error.h"
#include "devserver/routes.h"

namespace devserver {

OperationCall operation_call(ServerContext &ctx, const httplib::Request &req, const std::string &user,
                             const std::string &name, const Json &body, std::optional<BlobInfo> blob) {
  if (!body.is_object())
    throw bad_request("The body must be a map with params");
  if (!ctx.operations.has(name))
    throw not_found("No operation with id " + name);
  OperationCall call;
  call.user = user;
  call.base_url = ctx.base_url();
  call.params = body.value("params", Json::object());
  call.context = body.value("context", Json::object());
  if (!call.context.is_object())
    throw bad_request("context must be a map");
  // The input may be missing and then stays empty; only one that is not a text is refused.
  if (body.contains("input")) {
    if (!body["input"].is_string())
      throw bad_request("input must be a text");
    call.input = body["input"].get<std::string>();
  }
  call.blob = std::move(blob);
  call.view = view_options(req);
  call.change_limit = ctx.change_limit();
  // Comes last, because it gets the call with its user, parameters and input filled in.
  ctx.operations.prepare(name, call);
  return call;
}

void run_operation(ServerContext &ctx, const httplib::Request &req, httplib::Response &res,
                   const std::string &name, const OperationCall &call) {
  OperationResult result = ctx.operations.run(name, call);
  // A blob or an empty answer takes precedence; `status` and `json` count only when neither is
  // set.
  if (result.blob_of) {
    send_document_blob(ctx, req, res, *result.blob_of, result.xpath);
    return;
  }
  if (result.no_content) {
    res.status = 204;
    return;
  }
  send_json(res, result.status, result.json);
}

void add_operation_routes(httplib::Server &s, ServerContext &ctx) {
  auto &h = ctx.handling;
  s.Get(kApi + "automation", h.wrap(true, [&ctx](auto &, auto &res, auto &) {
    Json ops = Json::array();
    for (const auto &name : ctx.operations.names())
      ops.push_back({{"id", name}, {"label", name}});
    send_json(res, 200, {{"operations", ops}});
  }));
  s.Post(kApi + "automation/([^/]+)",
         h.wrap(true, [&ctx](const httplib::Request &req, auto &res, auto &user) {
           std::string name = req.matches[1];
           Json body = parse_body(req.body);
           // Filled by the first lambda and read by the second, which relies on run() calling them
           // in that order.
           std::optional<OperationCall> call;
           ctx.idempotency.run(
               req, res, user, [&] { call = operation_call(ctx, req, user, name, body, std::nullopt); },
               [&] { run_operation(ctx, req, res, name, *call); });
         }));
}

} // namespace devserver
