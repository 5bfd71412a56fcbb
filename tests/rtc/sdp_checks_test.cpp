// The offer checks: fingerprint, H.264 wish and the route name.
#include <gtest/gtest.h>

#include "rtc/peer_connection.h"
#include "session/sdp.h"

namespace tendra {
namespace {

// 32 bytes as hex pairs with colons, the length of a SHA-256 digest.
const std::string kFP =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
// Differs from kFP in the first byte only.
const std::string kOther =
    "00:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";

// The cast matters because tolower is undefined for a negative char.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(SDPFingerprint, Cases) {
  struct Case {
    const char* name;
    std::string sdp;
    // The value in capitals, or empty both when there is no fingerprint and when the offer's
    // fingerprints are refused.
    std::string want;
  };
  // Repeated lines are fine as long as they agree, ignoring case. One conflicting value or one
  // line with another algorithm voids the result, even beside a good line. substr(3) cuts "AB:"
  // and leaves 31 bytes.
  const Case cases[] = {
      {"plain", "v=0\r\na=fingerprint:sha-256 " + kFP + "\r\nm=application 9 x\r\n", kFP},
      {"algorithm in capitals, value in lower case", "a=fingerprint:SHA-256 " + lower(kFP) + "\n", kFP},
      {"repeated at session level and in each section",
       "a=fingerprint:sha-256 " + kFP + "\r\nm=video 9 x\r\na=fingerprint:sha-256 " + kFP +
           "\r\nm=application 9 x\r\na=fingerprint:sha-256 " + lower(kFP) + "\r\n",
       kFP},
      {"trailing spaces and carriage return", "a=fingerprint:sha-256 " + kFP + "   \r\nm=video 9\r\n", kFP},
      {"at the end of the text without a line end", "v=0\na=fingerprint:sha-256 " + kFP, kFP},
      {"no fingerprint", "v=0\r\nm=video 9 x\r\n", ""},
      {"two different values", "a=fingerprint:sha-256 " + kFP + "\r\na=fingerprint:sha-256 " + kOther + "\r\n", ""},
      {"other algorithm", "a=fingerprint:sha-1 " + kFP + "\r\n", ""},
      {"mixed algorithms", "a=fingerprint:sha-256 " + kFP + "\r\na=fingerprint:sha-512 " + kFP + "\r\n", ""},
      {"64 hex digits without colons",
       "a=fingerprint:sha-256 ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789\r\n", ""},
      {"one byte short", "a=fingerprint:sha-256 " + kFP.substr(3) + "\r\n", ""},
      {"not at the start of a line", "x a=fingerprint:sha-256 " + kFP + "\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SDPFingerprint(c.sdp), c.want) << c.name;
}

TEST(OfferWantsH264, Cases) {
  struct Case {
    const char* name;
    const char* sdp;
    bool want;
  };
  // The offer needs a video section with a port other than 0 and an H264 mapping at 90000. The
  // mapping counts wherever it stands: in the third case it is under audio while video has only
  // VP8, and the answer is still true.
  const Case cases[] = {
      {"video with H264", "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\n", true},
      {"codec name in lower case", "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 h264/90000\r\n", true},
      {"mapping outside the video section",
       "m=audio 9 RTP 102\r\na=rtpmap:102 H264/90000\r\nm=video 9 RTP 96\r\na=rtpmap:96 VP8/90000\r\n", true},
      {"disabled video section", "m=video 0 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\n", false},
      {"VP8 only", "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n", false},
      {"data channel only", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", false},
      {"H264 at another clock rate", "m=video 9 RTP 102\r\na=rtpmap:102 H264/48000\r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(offerWantsH264(c.sdp), c.want) << c.name;
}

// A relay at either end makes the whole route "relay"; the other candidate types tried here count
// as "direct".
TEST(Route, NamesThePair) {
  // Only the candidate types vary; addresses and ports are the same in each pair.
  auto pair = [](const char* local, const char* remote) {
    return std::optional<CandidatePair>(CandidatePair{{local, "198.18.0.1", 1}, {remote, "198.18.0.2", 2}});
  };
  // Without a pair the name is empty, so "not known" can't be mistaken for "direct".
  EXPECT_EQ(routeOfPair(std::nullopt), "");
  EXPECT_EQ(routeOfPair(pair("host", "host")), "direct");
  EXPECT_EQ(routeOfPair(pair("srflx", "prflx")), "direct");
  EXPECT_EQ(routeOfPair(pair("host", "relay")), "relay");  // TURN on the viewer's side only
  EXPECT_EQ(routeOfPair(pair("relay", "host")), "relay");
}

}  // namespace
}  // namespace tendra
