// The fingerprint of a DTLS certificate, to compare with the one the peer
// announced in its offer.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace tendra {

// SHA-256 of the certificate's DER form as "AB:CD:..." (upper case), from
// the first certificate in a PEM text.
Result<std::string> certificateFingerprint(std::string_view pem);

}  // namespace tendra
