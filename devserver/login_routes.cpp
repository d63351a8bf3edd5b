/*
 * Serves the logins made in a browser and the OAuth2 endpoints that turn them into tokens. The
 * browser login checks the password and hands a token straight to the application in a redirect.
 * The OAuth2 way takes two steps: the authorize form checks the password, stores a code with the
 * client's PKCE challenge and redirects with it; the token endpoint then trades that code, or
 * later a refresh token, for a new pair of tokens. Both forms repeat the request's parameters as
 * hidden fields, so the server keeps nothing between showing a form and receiving it.
 */
#include "devserver/crypto.h"
#include "devserver/http_error.h"
#include "devserver/routes.h"

namespace devserver {

namespace {

// In seconds, since expires_in reports it unchanged; the stored expiry multiplies it by 1000.
constexpr int64_t kAccessTokenSeconds = 3600;
// 30 days are 2,592,000,000 ms, more than a 32-bit int holds, hence the LL on the first factor.
constexpr int64_t kRefreshTokenMs = 30LL * 24 * 60 * 60 * 1000;

// Works in one pass, so the ampersands it writes are not escaped again. Both kinds of quotes are
// replaced, which lets the result stand inside an attribute as well as in text.
std::string html_escape(const std::string &s) {
  std::string out;
  for (char c : s) {
    switch (c) {
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '&':
      out += "&amp;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += "&#39;";
      break;
    default:
      out.push_back(c);
    }
  }
  return out;
}

// The login form posting to `action`, carrying the request's other parameters along.
std::string login_page(const httplib::Request &req, const std::string &action, const std::string &error) {
  // The user name and password are left out because the form has its own inputs for them; a second
  // field of the same name would be sent along with what the user types.
  std::string hidden;
  for (const auto &[name, value] : req.params)
    if (name != "username" && name != "password")
      hidden +=
          "<input type=\"hidden\" name=\"" + html_escape(name) + "\" value=\"" + html_escape(value) + "\">\n";
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Orvane login</title></head><body>\n"
         "<h1>Orvane</h1>\n" +
         (error.empty() ? std::string() : "<p class=\"error\">" + html_escape(error) + "</p>\n") +
         "<form method=\"post\" action=\"" + html_escape(action) + "\">\n" + hidden +
         "<label>User name <input name=\"username\"></label>\n"
         "<label>Password <input type=\"password\" name=\"password\"></label>\n"
         "<button type=\"submit\">Log in</button>\n</form>\n</body></html>\n";
}

// Runs both when the form is shown and when it is posted, because the posted parameters come back
// from the browser and not from anything kept here. A missing parameter reads as an empty string,
// so it fails the same checks as a wrong one.
void check_authorize_request(const httplib::Request &req) {
  if (req.get_param_value("response_type") != "code")
    throw bad_request("response_type must be code");
  if (req.get_param_value("client_id").empty())
    throw bad_request("Missing parameter: client_id");
  // Without a method, PKCE would mean "plain"; that is refused too, so the client has to name
  // S256.
  if (req.get_param_value("code_challenge").empty() || req.get_param_value("code_challenge_method") != "S256")
    throw bad_request("PKCE with code_challenge_method S256 is required");
  std::string redirect = req.get_param_value("redirect_uri");
  // Only the application's own scheme and loopback addresses receive codes.
  bool allowed = redirect.rfind("ovtessal://", 0) == 0 || redirect.rfind("http://127.0.0.1", 0) == 0 ||
                 redirect.rfind("http://localhost", 0) == 0;
  if (!allowed)
    throw bad_request("redirect_uri not allowed: " + redirect);
}

void add_browser_login_routes(httplib::Server &s, ServerContext &ctx) {
  auto &h = ctx.handling;
  s.Get(kBase + "tessal_login.jsp", h.wrap(false, [](auto &, auto &res, auto &) {
    send_body(res, 200, "<html><body>Orvane</body></html>", "text/html");
  }));
  s.Get(kBase + "tessal_browser_login.jsp", h.wrap(false, [](const httplib::Request &req, auto &res, auto &) {
    send_body(res, 200, login_page(req, kBase + "tessal_browser_login.jsp", ""), "text/html");
  }));
  s.Post(kBase + "tessal_browser_login.jsp", h.wrap(false, [&ctx](const httplib::Request &req, auto &res,
                                                                  auto &) {
    std::string user = req.get_param_value("username");
    if (!ctx.repo.check_password(user, req.get_param_value("password"))) {
      // The page is built from the failed post, so its hidden fields survive and the user can
      // simply try again.
      send_body(res, 401, login_page(req, kBase + "tessal_browser_login.jsp", "Wrong user name or password"),
                "text/html");
      return;
    }
    std::string device = req.get_param_value("deviceId");
    std::string app = req.get_param_value("applicationName");
    if (device.empty() || app.empty())
      throw bad_request("Missing parameter: deviceId and applicationName are required");
    std::string token =
        ctx.repo.issue_token(user, device, app, req.get_param_value("deviceDescription"), "ReadWrite");
    // The application receives the token through its own URL scheme; the user name is encoded
    // because it becomes a path segment.
    res.set_redirect("ovtessal://token/" + token + "/user/" + url_encode(user), 302);
  }));
}

void add_oauth2_routes(httplib::Server &s, ServerContext &ctx) {
  auto &h = ctx.handling;
  s.Get(kBase + "oauth2/.well-known/openid-configuration", h.wrap(false, [&ctx](auto &, auto &res, auto &) {
    std::string b = ctx.base_url();
    send_json(
        res, 200,
        {{"issuer", b + "oauth2"},
         {"authorization_endpoint", b + "oauth2/authorize"},
         {"token_endpoint", b + "oauth2/token"},
         {"response_types_supported", {"code"}},
         {"grant_types_supported", {"authorization_code", "refresh_token"}},
         {"code_challenge_methods_supported", {"S256"}},
         {"token_endpoint_auth_methods_supported", {"none", "client_secret_post", "client_secret_basic"}}});
  }));
  s.Get(kBase + "oauth2/authorize", h.wrap(false, [](const httplib::Request &req, auto &res, auto &) {
    check_authorize_request(req);
    send_body(res, 200, login_page(req, kBase + "oauth2/authorize", ""), "text/html");
  }));
  s.Post(kBase + "oauth2/authorize", h.wrap(false, [&ctx](const httplib::Request &req, auto &res, auto &) {
    check_authorize_request(req);
    std::string user = req.get_param_value("username");
    if (!ctx.repo.check_password(user, req.get_param_value("password"))) {
      send_body(res, 401, login_page(req, kBase + "oauth2/authorize", "Wrong user name or password"),
                "text/html");
      return;
    }
    // 24 random bytes give 48 hexadecimal digits, which can go into the redirect unencoded.
    std::string code = to_hex(random_bytes(24));
    std::string redirect = req.get_param_value("redirect_uri");
    // Stored before the redirect is sent, since the client may redeem the code at once. Client id,
    // redirect URI and challenge go with it for take_oauth_code to compare.
    ctx.repo.store_oauth_code(code, user, req.get_param_value("client_id"), redirect,
                              req.get_param_value("code_challenge"));
    // A redirect URI that already has a query is extended: one ending in "/cb?x=1" continues with
    // "&code=", one ending in "/cb" with "?code=".
    std::string sep = redirect.find('?') == std::string::npos ? "?" : "&";
    res.set_redirect(redirect + sep + "code=" + code + "&state=" + url_encode(req.get_param_value("state")),
                     302);
  }));
  // The token endpoint answers its refusals as OAuth2 errors, not as exception bodies.
  s.Post(kBase + "oauth2/token", [&ctx](const httplib::Request &req, httplib::Response &res) {
    // This route is registered without wrap, so it asks for a fault and catches exceptions itself.
    // True means the response is already filled in.
    if (RequestHandling::answer_fault(res))
      return;
    auto &repo = ctx.repo;
    auto oauth_error = [&](const std::string &error, const std::string &description) {
      send_json(res, 400, {{"error", error}, {"error_description", description}});
    };
    try {
      std::string grant = req.get_param_value("grant_type");
      std::string client_id = req.get_param_value("client_id");
      if (client_id.empty()) {
        // Confidential clients may send their id with basic authentication.
        auto auth = header(req, "Authorization");
        if (auth.rfind("Basic ", 0) == 0) {
          std::string decoded = base64_decode(auth.substr(6));
          // "app:secret" gives "app"; without a colon the whole text is the id. OAuth2 has clients
          // form-encode the id before the base64 step, hence the decoding after it.
          client_id = url_decode(decoded.substr(0, decoded.find(':')), true);
        }
      }
      std::optional<std::string> user;
      if (grant == "authorization_code") {
        // Taking the code uses it up, so a client that sends it a second time gets invalid_grant.
        user =
            repo.take_oauth_code(req.get_param_value("code"), client_id, req.get_param_value("redirect_uri"),
                                 req.get_param_value("code_verifier"));
        if (!user)
          return oauth_error("invalid_grant", "Unknown, expired or used code, or a wrong code verifier");
      } else if (grant == "refresh_token") {
        // The last argument consumes the refresh token: the client must go on with the new one
        // from this answer.
        user = repo.oauth_token_user(req.get_param_value("refresh_token"), "refresh", true);
        if (!user)
          return oauth_error("invalid_grant", "Unknown or expired refresh token");
      } else {
        return oauth_error("unsupported_grant_type", "Unsupported grant type: " + grant);
      }
      std::string access = to_hex(random_bytes(24)), refresh = to_hex(random_bytes(24));
      repo.store_oauth_token(access, "access", *user, client_id, now_ms() + kAccessTokenSeconds * 1000);
      repo.store_oauth_token(refresh, "refresh", *user, client_id, now_ms() + kRefreshTokenMs);
      send_json(res, 200,
                {{"access_token", access},
                 {"token_type", "bearer"},
                 {"expires_in", kAccessTokenSeconds},
                 {"refresh_token", refresh}});
    } catch (const std::exception &e) {
      send_error(res, 500, e.what());
    }
  });
}

} // namespace

// The handlers hold `ctx` by reference, so it has to outlive the server's request handling.
void add_login_routes(httplib::Server &s, ServerContext &ctx) {
  add_browser_login_routes(s, ctx);
  add_oauth2_routes(s, ctx);
}

} // namespace devserver
