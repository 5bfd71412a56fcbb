// Checks on the viewer's SDP offer made before the session answers it, and the
// name of the network route once the connection is up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tendra {

class PeerConnection;
struct CandidatePair;

// Whether the offer has a video section that is not disabled and an H.264
// payload mapping.
bool offerWantsH264(std::string_view sdp);

// "relay" when either side of the pair is a relay candidate, "direct"
// otherwise, "" when no pair is selected.
std::string routeOfPair(const std::optional<CandidatePair>& pair);

// The route of a connected peer connection: routeOfPair of its selected pair.
std::string route(PeerConnection& pc);

}  // namespace tendra
