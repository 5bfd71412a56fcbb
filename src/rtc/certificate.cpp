/*
 * Reads the PEM text through an in-memory BIO and hashes the parsed certificate, with both OpenSSL
 * objects held so that each return frees them.
 */
#include "rtc/certificate.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace tendra {

Result<std::string> certificateFingerprint(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return NewError("certificate: out of memory");
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return NewError("certificate: not a PEM certificate");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert.get(), EVP_sha256(), md, &n) != 1) return NewError("certificate: digest failed");
  std::string out;
  // The colon goes before each byte but the first: 32 digest bytes give 64 hex digits and 31
  // colons, 95 characters.
  for (unsigned int i = 0; i < n; i++) {
    if (i > 0) out += ':';
    out += fmt::format("{:02X}", md[i]);
  }
  return out;
}

}  // namespace tendra
