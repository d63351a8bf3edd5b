/*
 * Provides the server's digests, keyed hashes, random identifiers, text encodings and time stamps
 * on top of OpenSSL. Data hashed in pieces goes through a DigestStream, whose context lives from
 * construction to the final hex call, while the free functions take their whole input at once.
 * Binary results travel as raw bytes in std::string, zero bytes included, and become text only
 * through the hex or base64 helpers. The one state kept between calls is the per-thread stock of
 * random bytes behind the UUIDs.
 */
#include "devserver/crypto.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace devserver {

struct DigestStream::State {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

// An unknown algorithm name or a failed context allocation throws, and state_, already built by
// then, frees the context.
DigestStream::DigestStream(const char *algorithm) : state_(std::make_unique<State>()) {
  const EVP_MD *md = EVP_get_digestbyname(algorithm);
  if (!md || !state_->ctx || EVP_DigestInit_ex(state_->ctx, md, nullptr) != 1)
    throw std::runtime_error(std::string("digest unavailable: ") + algorithm);
}
// Defined here because unique_ptr needs the complete State type to delete it.
DigestStream::~DigestStream() = default;

void DigestStream::update(const char *data, size_t size) {
  EVP_DigestUpdate(state_->ctx, data, size);
}

// Forks a running digest, so one copy can be finished while the other takes more data. MD5 here
// only gets a context built: the copy overwrites it with the source's algorithm and progress, so a
// SHA256 stream yields a SHA256 clone.
std::unique_ptr<DigestStream> DigestStream::clone() const {
  auto copy = std::make_unique<DigestStream>("MD5");
  EVP_MD_CTX_copy_ex(copy->state_->ctx, state_->ctx);
  return copy;
}

// Finalizes the context, so no update may follow; clone first to read a digest midway.
std::string DigestStream::hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out, &len);
  return to_hex(std::string(reinterpret_cast<char *>(out), len));
}

std::string md5_hex(const std::string &data) {
  DigestStream md5("MD5");
  md5.update(data.data(), data.size());
  return md5.hex();
}

std::string sha256_raw(const std::string &data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char *>(out), len);
}

std::string sha256_hex(const std::string &data) {
  return to_hex(sha256_raw(data));
}

std::string hmac_sha256_raw(const std::string &key, const std::string &data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char *>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char *>(out), len);
}

std::string pbkdf2_sha256(const std::string &password, const std::string &salt, int iterations) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), int(password.size()),
                    reinterpret_cast<const unsigned char *>(salt.data()), int(salt.size()), iterations,
                    EVP_sha256(), sizeof out, out);
  return std::string(reinterpret_cast<char *>(out), sizeof out);
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), int(n)) != 1)
    throw std::runtime_error("no random bytes");
  return out;
}

// Needs at least 16 bytes; extra ones are ignored. The masks set the version 4 and variant bits:
// 0xff in byte 6 becomes 0x4f, and in byte 8 becomes 0xbf.
std::string uuid_from_bytes(const std::string &bytes16) {
  std::string b = bytes16.substr(0, 16);
  b[6] = char((b[6] & 0x0f) | 0x40);
  b[8] = char((b[8] & 0x3f) | 0x80);
  std::string h = to_hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20, 12);
}

std::string random_uuid() {
  // Identifiers come from a per-thread stock of random bytes, refilled in blocks: one call of
  // the generator per block rather than one per identifier.
  constexpr size_t kBlock = 4096;
  thread_local std::string stock;
  // Starting at kBlock with an empty stock makes a thread's first call refill. A block then serves
  // 4096 / 16 = 256 identifiers, with no lock since each thread has its own.
  thread_local size_t used = kBlock;
  if (used + 16 > stock.size()) {
    stock = random_bytes(kBlock);
    // Reached only once the refill succeeded; if random_bytes throws, the old position stays and
    // the next call tries again.
    used = 0;
  }
  std::string bytes = stock.substr(used, 16);
  used += 16;
  return uuid_from_bytes(bytes);
}

std::string to_hex(const std::string &raw) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string base64_encode(const std::string &raw) {
  // The extra byte holds the terminating NUL that EVP_EncodeBlock writes: 5 bytes need 4 * 2 + 1 =
  // 9, and the resize then leaves 8.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                          reinterpret_cast<const unsigned char *>(raw.data()), int(raw.size()));
  out.resize(size_t(n));
  return out;
}

// The result has no padding, so base64_decode does not reverse it in general: one byte gives two
// characters, a length it rejects.
std::string base64url_encode(const std::string &raw) {
  std::string s = base64_encode(raw);
  for (auto &c : s) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  while (!s.empty() && s.back() == '=')
    s.pop_back();
  return s;
}

// Spaces and line breaks are skipped. Malformed input gives an empty string, just as empty input
// does.
std::string base64_decode(const std::string &text) {
  std::string in;
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ')
      in.push_back(c);
  if (in.size() % 4 != 0)
    return {};
  std::string out(in.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                          reinterpret_cast<const unsigned char *>(in.data()), int(in.size()));
  if (n < 0)
    return {};
  // EVP_DecodeBlock counts padding as decoded zero bytes: "TQ==" returns 3, and taking off 2
  // leaves the single byte "M".
  size_t pad = 0;
  if (!in.empty() && in.back() == '=')
    pad = (in.size() >= 2 && in[in.size() - 2] == '=') ? 2 : 1;
  out.resize(size_t(n) - pad);
  return out;
}

// Different lengths return at once; for equal lengths the time does not depend on where the bytes
// differ.
bool constant_time_equal(const std::string &a, const std::string &b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Malformed or cut-off escapes are kept as they stand, so "%zz" and a final "%4" pass through.
std::string url_decode(const std::string &text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      auto hexval = [](char h) -> int {
        if (h >= '0' && h <= '9')
          return h - '0';
        if (h >= 'a' && h <= 'f')
          return h - 'a' + 10;
        if (h >= 'A' && h <= 'F')
          return h - 'A' + 10;
        return -1;
      };
      int hi = hexval(text[i + 1]), lo = hexval(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(char(hi * 16 + lo));
        i += 2;
        // Skips the plus handling below, so "%2B" stays a plus even when plus_as_space is set.
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string url_encode(const std::string &text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and the shift must index 0 to 15. A
  // space becomes "%20".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out.push_back(char(c));
    else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Formats in UTC: 1500 gives "1970-01-01T00:00:01.500Z".
std::string iso8601(int64_t ms) {
  std::time_t secs = std::time_t(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms % 1000));
  return buf;
}

} // namespace devserver
