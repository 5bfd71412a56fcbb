// The offer checks: the H.264 wish and the route name.
#include <gtest/gtest.h>

#include "rtc/peer_connection.h"
#include "session/sdp.h"

namespace tendra {
namespace {

// Two things must be found, though not in the same section: a video section with a port other than
// 0, and a mapping of H264 at 90000 in any letter case. The third case passes with the mapping
// under audio. Port 0 is how SDP marks a section as refused.
TEST(OfferWantsH264, Cases) {
  struct Case {
    const char* name;
    const char* sdp;
    bool want;
  };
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

TEST(Route, NamesThePair) {
  // Only the candidate types vary; addresses and ports are filler. Without a pair the route is
  // empty rather than "direct", and server- or peer-reflexive candidates still count as direct
  // because no relay carries the traffic.
  auto pair = [](const char* local, const char* remote) {
    return std::optional<CandidatePair>(CandidatePair{{local, "198.18.0.1", 1}, {remote, "198.18.0.2", 2}});
  };
  EXPECT_EQ(routeOfPair(std::nullopt), "");
  EXPECT_EQ(routeOfPair(pair("host", "host")), "direct");
  EXPECT_EQ(routeOfPair(pair("srflx", "prflx")), "direct");
  EXPECT_EQ(routeOfPair(pair("host", "relay")), "relay");  // TURN on the viewer's side only
  EXPECT_EQ(routeOfPair(pair("relay", "host")), "relay");
}

}  // namespace
}  // namespace tendra
