/*
 * Makes the keys and certificates for HTTPS on loopback with OpenSSL and stores them as PEM files.
 * EnsureTestCA is the way in: it returns the paths if the whole set is present and not about to
 * expire, and otherwise creates three keys, signs the certificates and writes everything again.
 * The set is replaced as a whole because the server certificate is of use only with the CA that
 * signed it. Failures come back as errors, and OpenSSL objects are released by their smart
 * pointers.
 */
#include "devcrm/certs.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace tendra::devcrm {

namespace {

constexpr long certValiditySeconds = 365L * 24 * 3600;
// Files that expire within this time are made anew.
constexpr long renewBeforeSeconds = 24L * 3600;

using keyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using certPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Null on failure; EnsureTestCA checks the keys before using them.
keyPtr newKey() { return keyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Gives the extension code the issuer and subject, from which values such as "hash" and "keyid"
  // are worked out.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so ext is freed here whether or not that worked. -1 appends.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool setRandomSerial(X509* cert) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_new(), BN_free);
  if (!bn || BN_rand(bn.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) return false;
  // Writes into the certificate's own serial number, so there is nothing to free. 63 random bits
  // keep it positive and within 8 bytes.
  return BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

// A certificate for key named cn. With no issuer it is self-signed. A CA
// certificate may sign others; a server certificate names 127.0.0.1 and
// localhost.
certPtr makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool isCA) {
  certPtr cert(X509_new(), X509_free);
  X509* c = cert.get();
  // Versions count from 0, so 2 means X.509 v3, which extensions require.
  if (c == nullptr || X509_set_version(c, 2) != 1 || !setRandomSerial(c)) return {nullptr, X509_free};
  // An hour in the past, so a client whose clock is a little behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), certValiditySeconds);
  // Must come before the extensions: "hash" is computed from this key.
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tendra development"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));

  // The subject key identifier goes first because a self-signed certificate is its own issuer, and
  // the authority identifier is then read from it.
  bool ok = addExtension(c, signer, NID_subject_key_identifier, "hash") &&
            addExtension(c, signer, NID_authority_key_identifier, "keyid:always");
  if (isCA) {
    ok = ok && addExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && addExtension(c, signer, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(c, signer, NID_key_usage, "critical,digitalSignature") &&
         addExtension(c, signer, NID_ext_key_usage, "serverAuth") &&
         addExtension(c, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signing comes last, since the signature covers everything set above.
  if (!ok || X509_sign(c, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) return {nullptr, X509_free};
  return cert;
}

Error writeCert(const std::string& path, X509* cert) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path.c_str(), "w"), fclose);
  if (!f || PEM_write_X509(f.get(), cert) != 1) return Errorf("cannot write {}", path);
  return {};
}

Error writeKey(const std::string& path, EVP_PKEY* key) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return Errorf("cannot write {}", path);
  // The mode given to open counts only when it creates the file.
  fchmod(fd, 0600);  // also when the file was already there
  // Once fdopen succeeds, f owns fd and fclose closes it; on failure fd is still ours to close.
  std::unique_ptr<FILE, int (*)(FILE*)> f(fdopen(fd, "w"), fclose);
  if (!f) {
    ::close(fd);
    return Errorf("cannot write {}", path);
  }
  // No cipher and no passphrase, so the key is stored unencrypted and file permissions protect it.
  if (PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Errorf("cannot write {}", path);
  }
  return {};
}

// Whether the certificate in path can be read and stays valid for a while.
bool stillValid(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path.c_str(), "r"), fclose);
  if (!f) return false;
  certPtr cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return false;
  time_t soon = time(nullptr) + renewBeforeSeconds;
  // X509_cmp_time returns 0 on error, so an unreadable date counts as not valid. A certificate
  // with 23 hours left is renewed, one with 25 is kept.
  return X509_cmp_time(X509_get0_notAfter(cert.get()), &soon) > 0;
}

}  // namespace

Result<TestCA> EnsureTestCA(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Errorf("cannot make {}: {}", dir, ec.message());

  TestCA ca;
  ca.CAFile = (fs::path(dir) / "ca.pem").string();
  ca.ServerCert = (fs::path(dir) / "server.pem").string();
  ca.ServerKey = (fs::path(dir) / "server-key.pem").string();
  ca.UntrustedCert = (fs::path(dir) / "untrusted.pem").string();
  ca.UntrustedKey = (fs::path(dir) / "untrusted-key.pem").string();
  // Kept out of TestCA, as callers have no use for it, yet its absence also makes the set
  // incomplete.
  std::string caKeyFile = (fs::path(dir) / "ca-key.pem").string();

  bool complete = true;
  for (const auto& p : {ca.CAFile, caKeyFile, ca.ServerCert, ca.ServerKey, ca.UntrustedCert, ca.UntrustedKey}) {
    complete = complete && fs::exists(p, ec);
  }
  if (complete && stillValid(ca.CAFile) && stillValid(ca.ServerCert) && stillValid(ca.UntrustedCert)) return ca;

  // From here on there is a new CA, so a client that loaded the old ca.pem has to load it again.
  keyPtr caKey = newKey(), serverKey = newKey(), untrustedKey = newKey();
  if (!caKey || !serverKey || !untrustedKey) return NewError("cannot make test keys");
  certPtr caCert = makeCert(caKey.get(), "Tendra development CA", nullptr, nullptr, true);
  if (!caCert) return NewError("cannot make the test CA certificate");
  certPtr serverCert = makeCert(serverKey.get(), "127.0.0.1", caCert.get(), caKey.get(), false);
  // No issuer, so it signs itself and the CA cannot vouch for it.
  certPtr untrustedCert = makeCert(untrustedKey.get(), "127.0.0.1", nullptr, nullptr, false);
  if (!serverCert || !untrustedCert) return NewError("cannot make the test server certificates");

  // The braced list is built before the loop starts, so all six writes are attempted even if one
  // fails; the first error in this order is returned.
  for (Error err : {writeKey(caKeyFile, caKey.get()), writeCert(ca.CAFile, caCert.get()),
                    writeKey(ca.ServerKey, serverKey.get()), writeCert(ca.ServerCert, serverCert.get()),
                    writeKey(ca.UntrustedKey, untrustedKey.get()), writeCert(ca.UntrustedCert, untrustedCert.get())}) {
    if (err) return err;
  }
  return ca;
}

}  // namespace tendra::devcrm
