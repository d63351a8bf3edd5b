/*
 * Issues and revokes device tokens on a single GET route that answers in plain text. The handler
 * authenticates by itself: a revocation carrying a token is settled by that token, and everything
 * else needs Basic credentials, a device and an application.
 */
#include "devserver/http_error.h"
#include "devserver/routes.h"

namespace devserver {

void add_token_routes(httplib::Server &s, ServerContext &ctx) {
  s.Get(kBase + "authentication/token",
        ctx.handling.wrap(false, [&ctx](const httplib::Request &req, auto &res, auto &) {
          auto &repo = ctx.repo;
          std::string device = req.get_param_value("deviceId");
          std::string app = req.get_param_value("applicationName");
          bool revoke = req.get_param_value("revoke") == "true";
          std::string token = header(req, "X-Authentication-Token");
          // Holding the token is enough to revoke it, so no password, device or application is
          // asked for here.
          if (revoke && !token.empty()) {
            if (!repo.user_for_token(token))
              throw HttpError(401, "Invalid or revoked token");
            repo.revoke_token(token);
            send_body(res, 200, "", "text/plain");
            return;
          }
          auto user = ctx.handling.basic_user(req);
          if (!user)
            throw HttpError(401, "Basic authentication required");
          if (device.empty() || app.empty())
            throw bad_request("Missing parameter: deviceId and applicationName are required");
          // Without a token in the header, the token is found by user, device and application.
          if (revoke) {
            repo.revoke_device_token(*user, device, app);
            send_body(res, 200, "", "text/plain");
            return;
          }
          // A missing or empty permission becomes ReadWrite.
          std::string permission = req.get_param_value("permission");
          send_body(res, 200,
                    repo.issue_token(*user, device, app, req.get_param_value("deviceDescription"),
                                     permission.empty() ? "ReadWrite" : permission),
                    "text/plain");
        }));
}

} // namespace devserver
