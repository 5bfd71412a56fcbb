#include "session/sdp.h"

#include <re2/re2.h>

#include "rtc/peer_connection.h"

namespace tendra {

namespace {

// Patterns as the offer checks define them; multi-line so that ^ and $ match
// at every line.
const RE2& enabledVideoSection() {
  static const RE2 re(R"((?m)^m=video [1-9])");
  return re;
}
const RE2& h264Mapping() {
  static const RE2 re(R"((?mi)^a=rtpmap:\d+ H264/90000)");
  return re;
}

}  // namespace

bool offerWantsH264(std::string_view sdp) {
  re2::StringPiece input(sdp.data(), sdp.size());
  return RE2::PartialMatch(input, enabledVideoSection()) && RE2::PartialMatch(input, h264Mapping());
}

std::string routeOfPair(const std::optional<CandidatePair>& pair) {
  if (!pair) return "";
  if (pair->Local.Type == "relay" || pair->Remote.Type == "relay") return "relay";
  return "direct";
}

std::string route(PeerConnection& pc) {
  auto pair = pc.SelectedCandidatePair();
  if (!pair.ok()) return "";
  return routeOfPair(pair.value());
}

}  // namespace tendra
