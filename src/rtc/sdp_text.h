// Reading and adjusting SDP text where GStreamer's own parsing loses what we
// need (the raw fmtp of the offer, the feedback lines of the answer).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tendra {

// The H.264 profiles we send, in order of preference: with these
// format parameters and packetization-mode=1.
inline constexpr std::string_view kH264Profiles[] = {"42e01f", "42001f", "4d001f", "640c1f"};

struct H264Choice {
  int MLine = -1;        // index of the video section
  int PayloadType = -1;  // the offer's payload type for that format
  std::string Fmtp;      // the offer's format parameters, as written
  std::string Profile;   // profile-level-id, lower case
};

// The first enabled video section of the offer and, within it, the payload
// type of the first of kH264Profiles that the offer lists with
// packetization-mode=1. Nothing when there is no such format.
std::optional<H264Choice> chooseH264(std::string_view offer);

// The offer's SHA-256 certificate fingerprint as "AB:CD:..." in upper case, or
// "" when the offer has none, uses another algorithm, a value of the wrong
// length, or two different values. The one reading of an offer's fingerprint:
// the session compares it with the announced one, the peer connection checks
// the viewer's certificate against it.
std::string SDPFingerprint(std::string_view sdp);

// Our video in the answer: its section, payload type and media stream ids.
struct AnswerVideo {
  int MLine = -1;
  int PayloadType = -1;
  std::string StreamID;
  std::string TrackID;
};

// The answer as we send it. Transport-wide congestion control (feedback and
// header extension) is left out everywhere, because the viewer would then
// stop sending REMB. In the video section the payload type gets a
// "goog-remb" feedback line (so the viewer reports its bandwidth estimate)
// and the msid names our stream and track (webrtcbin names the track after
// its transceiver). The data channels' section says how large a message we
// take (kMaxMessageSize), when webrtcbin left that out.
std::string adjustAnswer(std::string_view answer, const AnswerVideo& video);

// The largest data-channel message the answer offers to take, as browsers
// offer it. webrtcbin also sends up to the smaller of the two offers, which
// is what the number is for: its SCTP element hands on larger messages than
// 64 KiB in pieces, so our viewer keeps its own messages within 64 KiB.
inline constexpr uint64_t kMaxMessageSize = 262144;
// What every peer takes when the descriptions say nothing of it.
inline constexpr uint64_t kMinMessageSize = 65536;

// Splits SDP text into lines without their line ends.
std::vector<std::string> sdpLines(std::string_view sdp);

}  // namespace tendra
