// Digest algorithms of server blobs: recognising the algorithm of a digest from its form, and
// hash objects (OpenSSL) by algorithm name.
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

namespace orvane {

// An incremental hash; the result is lower-case hexadecimal.
class DigestHash {
public:
  virtual ~DigestHash() = default;
  virtual void update(const char *data, qint64 size) = 0;
  void update(const QByteArray &data) { update(data.constData(), data.size()); }
  // The digest of everything given so far; the object cannot be updated afterwards.
  virtual QString hexdigest() = 0;
  virtual QString name() const = 0;
};

// The algorithm name ("md5", "sha1", "sha224", "sha256", "sha384", "sha512") of a hexadecimal
// digest, recognised by its length; nothing when the text is not a digest of a known algorithm
// (empty, not hexadecimal, or of another length).
std::optional<QString> get_digest_algorithm(const QString &digest);

// A new hash object for an algorithm name (case and "-" ignored: "SHA-256" is "sha256"), or
// nothing when the algorithm is unknown.
std::unique_ptr<DigestHash> get_digest_hash(const QString &name);

} // namespace orvane
