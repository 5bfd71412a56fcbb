/*
 * Computes SHA-256 over bytes fed in pieces, keeping one OpenSSL digest context behind p_.
 * Construction starts it through Reset; a moved-from object has none, so it may only be assigned
 * to or destroyed.
 */
#include "files/sha256.h"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace tendra {

struct sha256::impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~impl() { EVP_MD_CTX_free(ctx); }
};

sha256::sha256() : p_(std::make_unique<impl>()) { Reset(); }
sha256::~sha256() = default;
sha256::sha256(sha256&&) noexcept = default;
sha256& sha256::operator=(sha256&&) noexcept = default;

void sha256::Reset() { EVP_DigestInit_ex(p_->ctx, EVP_sha256(), nullptr); }

void sha256::Update(std::span<const uint8_t> data) {
  if (!data.empty()) EVP_DigestUpdate(p_->ctx, data.data(), data.size());
}

std::string sha256::Hex() const {
  // Finalising ends a context, so it is done on a copy and p_ can take further Update calls.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, p_->ctx);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy, md, &len);
  EVP_MD_CTX_free(copy);
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; i++) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::string sha256Hex(std::span<const uint8_t> data) {
  sha256 h;
  h.Update(data);
  return h.Hex();
}

}  // namespace tendra
