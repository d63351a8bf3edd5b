/*
 * Turns a digest's text into an algorithm name by its length, and a name into an incremental
 * OpenSSL hash. A caller can chain the two, then feed blocks through update and read the
 * hexadecimal result with hexdigest. The first hexdigest call closes the object to further
 * updates. Unknown input gives an empty result, while OpenSSL failures and updates after the end
 * throw.
 */
#include "orvane/digest.h"

#include <QRegularExpression>
#include <openssl/evp.h>

namespace orvane {
namespace {

class EvpHash : public DigestHash {
public:
  EvpHash(const EVP_MD *md, QString name) : ctx_(EVP_MD_CTX_new()), name_(std::move(name)) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1)
      throw std::runtime_error("Cannot initialise the digest " + name_.toStdString());
  }
  void update(const char *data, qint64 size) override {
    if (finished_)
      throw std::logic_error("Digest already finished");
    // An empty or negative size is skipped, which also keeps a negative count from turning into a
    // huge size_t.
    if (size > 0 && EVP_DigestUpdate(ctx_.get(), data, static_cast<size_t>(size)) != 1)
      throw std::runtime_error("Digest update failed");
  }
  QString hexdigest() override {
    // EVP_DigestFinal_ex may run once per context, so the text is kept and later calls return the
    // same result.
    if (!finished_) {
      unsigned char out[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      if (EVP_DigestFinal_ex(ctx_.get(), out, &len) != 1)
        throw std::runtime_error("Digest final failed");
      result_ = QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(out), int(len)).toHex());
      finished_ = true;
    }
    return result_;
  }
  QString name() const override { return name_; }

private:
  struct Free {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  QString name_;
  bool finished_ = false;
  QString result_;
};

} // namespace

std::optional<QString> get_digest_algorithm(const QString &digest) {
  static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]+$"));
  if (!hex.match(digest).hasMatch())
    return std::nullopt;
  // Each byte takes two hexadecimal digits: 64 characters are 32 bytes, hence sha256.
  switch (digest.size()) {
  case 32:
    return QStringLiteral("md5");
  case 40:
    return QStringLiteral("sha1");
  case 56:
    return QStringLiteral("sha224");
  case 64:
    return QStringLiteral("sha256");
  case 96:
    return QStringLiteral("sha384");
  case 128:
    return QStringLiteral("sha512");
  default:
    return std::nullopt;
  }
}

std::unique_ptr<DigestHash> get_digest_hash(const QString &name) {
  // "SHA-256" becomes "sha256", and name() later reports this normalised form.
  const QString key = name.toLower().remove('-');
  const EVP_MD *md = nullptr;
  if (key == "md5")
    md = EVP_md5();
  else if (key == "sha1")
    md = EVP_sha1();
  else if (key == "sha224")
    md = EVP_sha224();
  else if (key == "sha256")
    md = EVP_sha256();
  else if (key == "sha384")
    md = EVP_sha384();
  else if (key == "sha512")
    md = EVP_sha512();
  if (!md)
    return nullptr;
  return std::make_unique<EvpHash>(md, key);
}

} // namespace orvane
