// Digests, password hashing, random identifiers and encodings used by the server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace devserver {

// A digest computed over streamed bytes; SHA-256 (the blob digest) unless another is named.
class DigestStream {
public:
  explicit DigestStream(const char *algorithm = "SHA256");
  ~DigestStream();
  DigestStream(const DigestStream &) = delete;
  DigestStream &operator=(const DigestStream &) = delete;
  void update(const char *data, size_t size);
  std::string hex(); // finishes the digest
  std::unique_ptr<DigestStream> clone() const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string md5_hex(const std::string &data);
std::string sha256_raw(const std::string &data);
std::string sha256_hex(const std::string &data);
std::string hmac_sha256_raw(const std::string &key, const std::string &data);
std::string pbkdf2_sha256(const std::string &password, const std::string &salt, int iterations);
std::string random_bytes(size_t n);
std::string random_uuid();
// Formats 16 bytes as a UUID text (version 4 bits set).
std::string uuid_from_bytes(const std::string &bytes16);
std::string to_hex(const std::string &raw);
std::string base64_decode(const std::string &text);
std::string base64_encode(const std::string &raw);
std::string base64url_encode(const std::string &raw);
bool constant_time_equal(const std::string &a, const std::string &b);

// Percent-decoding and -encoding of URL parts.
std::string url_decode(const std::string &text, bool plus_as_space = false);
std::string url_encode(const std::string &text);

int64_t now_ms();
std::string iso8601(int64_t ms);

} // namespace devserver
