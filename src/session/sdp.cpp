#include "session/sdp.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "rtc/peer_connection.h"

namespace tendra {

namespace {

// Patterns as the offer checks define them; multi-line so that ^ and $ match
// at every line.
const RE2& fingerprintLine() {
  static const RE2 re(R"((?m)^a=fingerprint:(\S+) ([0-9A-Fa-f:]+)\s*$)");
  return re;
}
const RE2& enabledVideoSection() {
  static const RE2 re(R"((?m)^m=video [1-9])");
  return re;
}
const RE2& h264Mapping() {
  static const RE2 re(R"((?mi)^a=rtpmap:\d+ H264/90000)");
  return re;
}

// 32 bytes as two hex digits each, separated by colons.
constexpr size_t kFingerprintLength = 95;

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

std::string SDPFingerprint(std::string_view sdp) {
  re2::StringPiece input(sdp.data(), sdp.size());
  std::string name, value, found;
  while (RE2::FindAndConsume(&input, fingerprintLine(), &name, &value)) {
    if (upper(name) != "SHA-256") return "";
    value = upper(value);
    if (value.size() != kFingerprintLength) return "";
    if (!found.empty() && found != value) return "";
    found = value;
  }
  return found;
}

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
