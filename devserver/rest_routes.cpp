#include "devserver/document_types.h"
#include "devserver/http_error.h"
#include "devserver/routes.h"
#include "devserver/views.h"

#include <fstream>
#include <iterator>

namespace devserver {

namespace {

const std::string kServerVersion = "11.1.0";

void send_user(ServerContext &ctx, httplib::Response &res, const std::string &name) {
  auto u = ctx.repo.user(name);
  if (!u)
    throw not_found("Unknown user " + name);
  send_json(res, 200, user_json(*u));
}

void send_document(ServerContext &ctx, const httplib::Request &req, httplib::Response &res,
                   const std::string &user, const std::optional<Document> &d, const std::string &ref) {
  if (!d)
    throw not_found("Failed to get document " + ref);
  if (!ctx.repo.can_read(user, *d))
    throw forbidden("Privilege 'Read' is not granted to '" + user + "'");
  send_json(res, 200, document_json(ctx.repo, *d, user, ctx.base_url(), view_options(req)));
}

void create_from_entity(ServerContext &ctx, const httplib::Request &req, httplib::Response &res,
                        const std::string &user) {
  auto &repo = ctx.repo;
  Json entity = parse_body(req.body);
  if (!entity.is_object() || entity.value("entity-type", "") != "document")
    throw bad_request("The body must be a document entity");
  std::string type = entity.value("type", "");
  if (type.empty())
    throw bad_request("The entity needs a type");
  Json props = entity.value("properties", Json::object());
  if (!props.is_object())
    throw bad_request("properties must be a map");
  std::string title = props.value("dc:title", entity.value("name", ""));
  if (title.empty())
    throw bad_request("The entity needs a name or a dc:title");
  Document parent = repo.require(req.matches[1]);
  if (!repo.can_read(user, parent))
    throw forbidden("Privilege 'Read' is not granted to '" + user + "'");
  NewContent content;
  if (props.contains("file:content") && props["file:content"].is_object()) {
    const Json &fc = props["file:content"];
    std::string batch = fc.value("upload-batch", "");
    Json idx = fc.value("upload-fileId", Json("0"));
    int64_t file_idx = idx.is_string() ? to_int(idx.get<std::string>(), "upload-fileId") : idx.get<int64_t>();
    content.blob = ctx.batches.take_blob(user, batch, file_idx, header(req, "X-Batch-No-Drop") != "true");
  }
  if (props.contains("note:note") && props["note:note"].is_string())
    content.note = props["note:note"].get<std::string>();
  for (const auto &key : {"dc:title", "file:content", "note:note"})
    props.erase(key);
  content.props = props;
  auto d = repo.create(user, parent.uid, type, title, content);
  send_json(res, 201, document_json(repo, d, user, ctx.base_url(), view_options(req)));
}

void page_provider(ServerContext &ctx, const httplib::Request &req, httplib::Response &res,
                   const std::string &user, const std::string &provider) {
  auto &repo = ctx.repo;
  if (provider != "tree_children")
    throw not_found("Unknown page provider " + provider);
  std::string parent_uid = req.get_param_value("queryParams");
  if (parent_uid.empty())
    throw bad_request("Missing parameter: queryParams");
  auto parent = repo.get(parent_uid);
  if (!parent || !repo.can_read(user, *parent))
    throw not_found("Failed to get document " + parent_uid);
  std::vector<Document> docs;
  for (const auto &c : repo.children(parent->uid))
    if (c.folderish() && repo.can_read(user, c))
      docs.push_back(c);
  int64_t page_size = req.has_param("pageSize") ? to_int(req.get_param_value("pageSize"), "pageSize") : 0;
  int64_t page =
      req.has_param("currentPageIndex") ? to_int(req.get_param_value("currentPageIndex"), "page") : 0;
  size_t start = page_size > 0 ? size_t(page * page_size) : 0;
  size_t end = page_size > 0 ? std::min(docs.size(), start + size_t(page_size)) : docs.size();
  if (page_size <= 0 && page > 0)
    start = end;
  Json entries = Json::array();
  auto view = view_options(req);
  for (size_t i = start; i < end; ++i)
    entries.push_back(document_json(repo, docs[i], user, ctx.base_url(), view));
  send_json(res, 200,
            {{"entity-type", "documents"},
             {"entries", entries},
             {"totalSize", docs.size()},
             {"currentPageIndex", page},
             {"pageSize", page_size},
             {"isNextPageAvailable", end < docs.size()}});
}

} // namespace

void add_rest_routes(httplib::Server &s, ServerContext &ctx) {
  auto &h = ctx.handling;
  s.Get(kApi + "server/status", h.wrap(false, [](auto &, auto &res, auto &) {
    send_json(res, 200, {{"status", "ok"}, {"version", kServerVersion}});
  }));
  s.Get(kApi + "id/([^/]+)", h.wrap(true, [&ctx](const httplib::Request &req, auto &res, auto &user) {
    send_document(ctx, req, res, user, ctx.repo.get(req.matches[1]), req.matches[1]);
  }));
  s.Get(kApi + "path(/.*)", h.wrap(true, [&ctx](const httplib::Request &req, auto &res, auto &user) {
    send_document(ctx, req, res, user, ctx.repo.get_by_path(req.matches[1]), req.matches[1]);
  }));
  s.Post(kApi + "path(/.*)", h.wrap(true, [&ctx](const httplib::Request &req, auto &res, auto &user) {
    ctx.idempotency.run(req, res, user, [&] { create_from_entity(ctx, req, res, user); });
  }));
  s.Get(kApi + "me", h.wrap(true, [&ctx](auto &, auto &res, auto &user) { send_user(ctx, res, user); }));
  s.Get("/site/api/v1/me",
        h.wrap(true, [&ctx](auto &, auto &res, auto &user) { send_user(ctx, res, user); }));
  s.Get(kBase + "site/api/v1/me",
        h.wrap(true, [&ctx](auto &, auto &res, auto &user) { send_user(ctx, res, user); }));
  s.Get(kApi + "user/([^/]+)", h.wrap(true, [&ctx](const httplib::Request &req, auto &res, auto &) {
    send_user(ctx, res, req.matches[1]);
  }));
  s.Get(kApi + "query/([^/]+)", h.wrap(true, [&ctx](const httplib::Request &req, auto &res, auto &user) {
    page_provider(ctx, req, res, user, req.matches[1]);
  }));
  s.Get(kApi + "tessal/configuration", h.wrap(true, [&ctx](auto &, auto &res, auto &) {
    auto path = ctx.repo.data_dir() / "tessal-configuration.json";
    std::ifstream in(path, std::ios::binary);
    if (!in)
      throw not_found("No client configuration on this server");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    send_json(res, 200, parse_body(text));
  }));
  s.Get(kApi + "config/types",
        h.wrap(true, [](auto &, auto &res, auto &) { send_json(res, 200, types_configuration()); }));
}

} // namespace devserver
