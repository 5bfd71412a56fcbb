// Checks on the viewer's SDP offer made before the session answers it, and the
// name of the network route once the connection is up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tendra {

class PeerConnection;
struct CandidatePair;

// The offer's SHA-256 certificate fingerprint in upper case, or "" when the
// offer has none, uses another algorithm, a value of the wrong length, or two
// different values.
std::string SDPFingerprint(std::string_view sdp);

// Whether the offer has a video section that is not disabled and an H.264
// payload mapping.
bool offerWantsH264(std::string_view sdp);

// "relay" when either side of the pair is a relay candidate, "direct"
// otherwise, "" when no pair is selected.
std::string routeOfPair(const std::optional<CandidatePair>& pair);

// The route of a connected peer connection: routeOfPair of its selected pair.
std::string route(PeerConnection& pc);

}  // namespace tendra
