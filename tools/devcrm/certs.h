// A test certificate authority for serving HTTPS on loopback: a CA, a server
// certificate for 127.0.0.1 and localhost signed by it, and a second server
// certificate for the same names that the CA did not sign (to show refusal).
#pragma once

#include <string>

#include "core/result.h"

namespace tendra::devcrm {

struct TestCA {
  std::string CAFile;         // the CA certificate, PEM (what a client trusts)
  std::string ServerCert;     // signed by the CA
  std::string ServerKey;
  std::string UntrustedCert;  // self-signed, same names, unknown to the CA
  std::string UntrustedKey;
};

// Uses the files in dir when they are all there and still valid; otherwise
// makes them anew. Private keys are written readable by the owner only.
Result<TestCA> EnsureTestCA(const std::string& dir);

}  // namespace tendra::devcrm
