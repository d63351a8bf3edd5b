/*
 * Hands clients what they need to upload into an S3 bucket and reads finished objects back over
 * HTTP. The constructor splits the endpoint into connection address, Host value and path prefix;
 * read() joins these with bucket and key, signs a GET and streams the body into the caller's sink.
 * The string that is signed must be the string that is sent, so the path, date and host are
 * computed once and used for both. Nothing is modified after construction, and each read opens its
 * own client.
 */
#include "devserver/s3_storage.h"

#include "devserver/crypto.h"
#include "devserver/http_error.h"

#include <httplib.h>

#include <ctime>
#include <regex>

namespace devserver {

namespace {

constexpr int64_t kCredentialsLifetimeMs = 60LL * 60 * 1000;
// Sent as a header and also signed; the two must agree. It is a constant because read() sends no
// body.
const std::string kEmptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// RFC 3986 encoding of one path segment, as canonical requests want it.
std::string encode_segment(const std::string &text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes above 127 valid for isalnum() and for the table index. A space
  // (0x20) becomes "%20".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

// Encodes segment by segment so that slashes stay separators; the result starts with "/". The key
// "a b/0" gives "/a%20b/0", and an empty key gives "/".
std::string encode_key(const std::string &key) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t slash = key.find('/', start);
    out += "/" +
           encode_segment(key.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos)
      return out;
    start = slash + 1;
  }
}

std::string amz_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Strips one pair of quotes. The size test keeps a lone quote from counting as both ends.
std::string unquote(std::string etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')
    etag = etag.substr(1, etag.size() - 2);
  return etag;
}

// The text of the first <Code> element of an error document.
std::string error_code(const std::string &xml) {
  auto start = xml.find("<Code>");
  auto end = xml.find("</Code>");
  if (start == std::string::npos || end == std::string::npos || end < start)
    return {};
  // 6 is the length of the opening tag; the order check above keeps the length from wrapping
  // around.
  return xml.substr(start + 6, end - start - 6);
}

} // namespace

// Returns the first problem found. An empty endpoint means the storage is switched off, which is
// no problem.
std::string S3Settings::problem() const {
  if (!enabled())
    return {};
  static const std::regex endpoint_re("https?://[^/]+(/.*)?");
  if (!std::regex_match(endpoint, endpoint_re))
    return "the S3 endpoint must be an http:// or https:// URL";
  // One character at each end and 1 to 61 between them: 3 to 63 in all.
  static const std::regex bucket_re("[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]");
  if (!std::regex_match(bucket, bucket_re))
    return "the S3 bucket must be a valid bucket name";
  if (region.empty())
    return "the S3 region is empty";
  if (access_key.empty() || secret_key.empty())
    return "the S3 storage needs an access key and a secret key";
  if (base_key.find("..") != std::string::npos || (!base_key.empty() && base_key.front() == '/'))
    return "the S3 base key must be a relative prefix";
  return {};
}

S3Storage::S3Storage(S3Settings settings) : settings_(std::move(settings)) {
  if (auto problem = settings_.problem(); !problem.empty())
    throw std::invalid_argument(problem);
  const std::string &e = settings_.endpoint;
  const auto scheme_end = e.find("://");
  const std::string scheme = e.substr(0, scheme_end);
  // The search starts behind the "://", whose slashes would otherwise be taken for the path.
  const auto path_start = e.find('/', scheme_end + 3);
  std::string authority = e.substr(
      scheme_end + 3, path_start == std::string::npos ? std::string::npos : path_start - scheme_end - 3);
  path_prefix_ = path_start == std::string::npos ? std::string() : e.substr(path_start);
  // read() adds its own "/" after the prefix; a path of just "/" becomes empty.
  while (!path_prefix_.empty() && path_prefix_.back() == '/')
    path_prefix_.pop_back();
  scheme_host_port_ = scheme + "://" + authority;
  host_ = authority;
  // The Host value is signed, so it leaves out the scheme's default port: "store:443" becomes
  // "store" under https but stays whole under http.
  const std::string default_port = scheme == "https" ? ":443" : ":80";
  if (host_.size() > default_port.size() &&
      host_.compare(host_.size() - default_port.size(), default_port.size(), default_port) == 0)
    host_.erase(host_.size() - default_port.size());
}

// The base key must bring its own trailing slash: "uploads/", batch "b1" and index 0 give
// "uploads/b1/0".
std::string S3Storage::key_for(const std::string &batch, int64_t idx) const {
  return settings_.base_key + batch + "/" + std::to_string(idx);
}

// Each call makes a new session token and counts the expiration from now; the other fields are the
// settings as they stand, secret key included.
Json S3Storage::batch_info() const {
  return {{"bucket", settings_.bucket},
          {"baseKey", settings_.base_key},
          {"region", settings_.region},
          {"endpoint", settings_.endpoint},
          {"accessKeyId", settings_.access_key},
          {"secretAccessKey", settings_.secret_key},
          {"sessionToken", base64url_encode(random_bytes(32))},
          {"expiration", iso8601(now_ms() + kCredentialsLifetimeMs)}};
}

std::string S3Storage::authorization(const std::string &method, const std::string &canonical_path,
                                     const std::string &host, const std::string &amz_date,
                                     const std::string &payload_hash, const std::string &region,
                                     const std::string &access_key, const std::string &secret_key) {
  const std::string signed_headers = "host;x-amz-content-sha256;x-amz-date";
  // The empty line after the path is the query string, which read() does not use. A further signed
  // header needs a line here and its name in signed_headers, both in alphabetical order.
  const std::string canonical = method + "\n" + canonical_path + "\n\n" + "host:" + host + "\n" +
                                "x-amz-content-sha256:" + payload_hash + "\n" + "x-amz-date:" + amz_date +
                                "\n\n" + signed_headers + "\n" + payload_hash;
  const std::string date = amz_date.substr(0, 8);
  const std::string scope = date + "/" + region + "/s3/aws4_request";
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + sha256_hex(canonical);
  // Each raw digest is the key of the next step, so the order date, region, service, terminator is
  // fixed. Hexadecimal is used for the final signature alone.
  std::string key = hmac_sha256_raw("AWS4" + secret_key, date);
  key = hmac_sha256_raw(key, region);
  key = hmac_sha256_raw(key, "s3");
  key = hmac_sha256_raw(key, "aws4_request");
  return "AWS4-HMAC-SHA256 Credential=" + access_key + "/" + scope + ", SignedHeaders=" + signed_headers +
         ", Signature=" + to_hex(hmac_sha256_raw(key, to_sign));
}

S3Storage::Object S3Storage::read(const std::string &key,
                                  const std::function<bool(const char *, size_t)> &sink) const {
  const std::string path = path_prefix_ + "/" + encode_segment(settings_.bucket) + encode_key(key);
  const std::string date = amz_now();
  httplib::Headers headers{
      {"Host", host_},
      {"x-amz-content-sha256", kEmptyPayloadHash},
      {"x-amz-date", date},
      {"Authorization", authorization("GET", path, host_, date, kEmptyPayloadHash, settings_.region,
                                      settings_.access_key, settings_.secret_key)}};
  httplib::Client client(scheme_host_port_);
  client.set_connection_timeout(10);
  client.set_read_timeout(300);
  // The signature covers this host and path, so a redirect is not followed; it ends as a 502
  // below.
  client.set_follow_location(false);

  int status = 0;
  Object object;
  std::string error_body;
  bool sink_failed = false;
  auto result = client.Get(
      path, headers,
      [&](const httplib::Response &response) {
        status = response.status;
        object.etag = unquote(response.get_header_value("ETag"));
        return true;
      },
      [&](const char *data, size_t size) {
        // The body of a refusal is an error document and must not reach the sink. About 64 KiB of
        // it is kept; the rest is read and dropped.
        if (status != 200) {
          if (error_body.size() < 64 * 1024)
            error_body.append(data, size);
          return true;
        }
        object.size += int64_t(size);
        if (!sink(data, size)) {
          sink_failed = true;
          return false;
        }
        return true;
      });
  // Tested first, because a stopped transfer also leaves an error in result and would be reported
  // as an unreachable storage.
  if (sink_failed)
    throw HttpError(507, "Cannot store the object read from the S3 storage");
  if (!result)
    throw HttpError(502, "The S3 storage cannot be reached: " + httplib::to_string(result.error()));
  if (status == 404)
    throw not_found("No object " + key + " in the S3 storage");
  if (status != 200) {
    const std::string code = error_code(error_body);
    throw HttpError(502,
                    "The S3 storage answered " + std::to_string(status) + (code.empty() ? "" : " " + code));
  }
  return object;
}

} // namespace devserver
