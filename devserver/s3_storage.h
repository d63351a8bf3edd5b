// The S3 storage behind the "s3" upload handler: clients put their files straight into a bucket
// under the batch's key, and on completion the server reads the object back (AWS Signature
// Version 4 over its own HTTP client) into its blob store.
#pragma once

#include "devserver/json.h"

#include <cstdint>
#include <functional>
#include <string>

namespace devserver {

struct S3Settings {
  std::string endpoint; // http(s)://host[:port][/prefix]
  std::string bucket;
  std::string region = "us-east-1";
  std::string access_key;
  std::string secret_key;
  std::string base_key = "uploads/"; // prefix of every batch's keys

  bool enabled() const { return !endpoint.empty(); }
  // Empty when the settings can be used, else what is wrong.
  std::string problem() const;
};

class S3Storage {
public:
  explicit S3Storage(S3Settings settings);

  const S3Settings &settings() const { return settings_; }
  // The key of one file of a batch.
  std::string key_for(const std::string &batch, int64_t idx) const;
  // The "extraInfo" of a batch: where to put its files and the credentials to sign with. The
  // storage has no token service, so the credentials are the server's own keys with a session
  // token of the batch's and an expiration an hour ahead.
  Json batch_info() const;

  struct Object {
    std::string etag; // without quotes
    int64_t size = 0;
  };
  // Reads an object, handing its bytes to the sink (false stops). Throws HttpError: 404 when the
  // object does not exist, 502 when the storage cannot be reached or refuses.
  Object read(const std::string &key, const std::function<bool(const char *, size_t)> &sink) const;

  // AWS Signature Version 4 of a request without a body (exposed for the tests).
  static std::string authorization(const std::string &method, const std::string &canonical_path,
                                   const std::string &host, const std::string &amz_date,
                                   const std::string &payload_hash, const std::string &region,
                                   const std::string &access_key, const std::string &secret_key);

private:
  S3Settings settings_;
  std::string scheme_host_port_; // for the HTTP client
  std::string host_;             // the Host header: host, and port when not the scheme's own
  std::string path_prefix_;      // of the endpoint, without a trailing "/"
};

} // namespace devserver
