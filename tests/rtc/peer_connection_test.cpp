// The peer connection on a real webrtcbin, without a browser: what it accepts
// as an offer, the answer it makes, and closing. The browser tests (tests/e2e)
// cover the connected side.
#include "rtc/peer_connection.h"

#include <gtest/gtest.h>

#include "rtc/sdp_text.h"

namespace tendra {
namespace {

const char* kFingerprint =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";

// A browser-like offer: the video section (recvonly, H.264 and VP8) and the
// data channel section, bundled.
std::string offer(const std::string& fingerprintLines, bool video = true) {
  std::string sdp =
      "v=0\r\n"
      "o=- 1 2 IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n";
  sdp += video ? "a=group:BUNDLE 0 1\r\n" : "a=group:BUNDLE 1\r\n";
  if (video) {
    sdp +=
        "m=video 9 UDP/TLS/RTP/SAVPF 96 108\r\n"
        "c=IN IP4 0.0.0.0\r\n"
        "a=ice-ufrag:abcd\r\n"
        "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n" +
        fingerprintLines +
        "a=setup:actpass\r\n"
        "a=mid:0\r\n"
        "a=recvonly\r\n"
        "a=rtcp-mux\r\n"
        "a=rtpmap:96 VP8/90000\r\n"
        "a=rtpmap:108 H264/90000\r\n"
        "a=rtcp-fb:108 goog-remb\r\n"
        "a=rtcp-fb:108 transport-cc\r\n"
        "a=rtcp-fb:108 nack\r\n"
        "a=rtcp-fb:108 nack pli\r\n"
        "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
  }
  sdp +=
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:abcd\r\n"
      "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n" +
      fingerprintLines +
      "a=setup:actpass\r\n"
      "a=mid:1\r\n"
      "a=sctp-port:5000\r\n";
  return sdp;
}

std::string fpLine(const std::string& fp) { return "a=fingerprint:sha-256 " + fp + "\r\n"; }

std::shared_ptr<PeerConnection> newPeer() {
  SettingEngine settings;
  settings.ICEAddresses = {"127.0.0.1"};
  auto api = newAPI(&settings, nullptr);
  EXPECT_TRUE(api.ok()) << api.error().Message();
  auto pc = api.value()->NewPeerConnection(Configuration{});
  EXPECT_TRUE(pc.ok()) << pc.error().Message();
  return pc.value();
}

TEST(PeerConnection, RefusesOffersWithoutOneSHA256Fingerprint) {
  struct Case {
    const char* name;
    std::string sdp;
  };
  const std::string other = std::string("00") + (kFingerprint + 2);
  const Case cases[] = {
      {"no fingerprint", offer("")},
      {"two different fingerprints", offer(fpLine(kFingerprint) + fpLine(other))},
      {"sha-1", offer("a=fingerprint:sha-1 AB:CD\r\n")},
  };
  for (const auto& c : cases) {
    auto pc = newPeer();
    Error err = pc->SetRemoteDescription({"offer", c.sdp});
    EXPECT_TRUE(err) << c.name;
  }
  auto pc = newPeer();
  EXPECT_TRUE(pc->SetRemoteDescription({"offer", "not sdp at all"}));
  EXPECT_TRUE(pc->SetRemoteDescription({"answer", offer(fpLine(kFingerprint))}));
}

TEST(PeerConnection, AnswersWithH264AndREMBAndGathers) {
  auto pc = newPeer();
  ASSERT_FALSE(pc->SetRemoteDescription({"offer", offer(fpLine(kFingerprint))}));
  auto track = pc->AddVideoTrack(TrackInit{});
  ASSERT_TRUE(track.ok()) << track.error().Message();
  EXPECT_EQ(track.value()->PayloadType(), 108);
  auto answer = pc->CreateAnswer();
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  const std::string& sdp = answer.value().SDP;
  EXPECT_NE(sdp.find("a=rtpmap:108 H264/90000"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=rtcp-fb:108 goog-remb"), std::string::npos) << sdp;
  EXPECT_EQ(sdp.find("transport-cc"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=sendonly"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("msid:velto screen"), std::string::npos) << sdp;
  EXPECT_EQ(sdp.find("a=mid:2"), std::string::npos) << "an extra section: " << sdp;

  auto gathered = pc->GatheringCompletePromise();
  ASSERT_FALSE(pc->SetLocalDescription(answer.value()));
  int got = Select(Context::Background()).Recv<bool>(gathered, nullptr).Timeout(std::chrono::seconds(10)).Wait();
  EXPECT_EQ(got, 0) << "gathering did not complete";
  auto local = pc->CurrentLocalDescription();
  ASSERT_TRUE(local);
  EXPECT_NE(local->SDP.find("a=candidate:"), std::string::npos) << local->SDP;
  EXPECT_NE(local->SDP.find("127.0.0.1"), std::string::npos) << local->SDP;

  // Nothing goes out before the viewer's certificate has been checked.
  const uint8_t au[] = {0, 0, 0, 1, 0x65, 0x88};
  EXPECT_TRUE(track.value()->WriteSample(au, std::chrono::milliseconds(33)));
  EXPECT_NE(pc->ConnectionState(), PeerConnectionState::Connected);
  auto pair = pc->SelectedCandidatePair();
  ASSERT_TRUE(pair.ok());
  EXPECT_FALSE(pair.value().has_value());

  pc->Close();
  pc->Close();  // a second close does nothing
  EXPECT_EQ(pc->ConnectionState(), PeerConnectionState::Closed);
  EXPECT_TRUE(pc->CreateAnswer().error());
}

TEST(PeerConnection, NoVideoTrackForAnOfferWithoutH264) {
  auto pc = newPeer();
  ASSERT_FALSE(pc->SetRemoteDescription({"offer", offer(fpLine(kFingerprint), false)}));
  EXPECT_FALSE(pc->AddVideoTrack(TrackInit{}).ok());
  auto answer = pc->CreateAnswer();
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(answer.value().SDP.find("m=video"), std::string::npos);
}

TEST(PeerConnection, ClosedConnectionsRefuseFurtherWork) {
  for (int i = 0; i < 10; i++) {
    auto pc = newPeer();
    ASSERT_FALSE(pc->SetRemoteDescription({"offer", offer(fpLine(kFingerprint))}));
    ASSERT_TRUE(pc->AddVideoTrack(TrackInit{}).ok());
    auto answer = pc->CreateAnswer();
    ASSERT_TRUE(answer.ok());
    ASSERT_FALSE(pc->SetLocalDescription(answer.value()));
    pc->Close();
    EXPECT_EQ(pc->ConnectionState(), PeerConnectionState::Closed);
    EXPECT_TRUE(pc->SetRemoteDescription({"offer", offer(fpLine(kFingerprint))})) << "a closed connection took an offer";
    pc->Close();  // a second close is harmless
  }
}

}  // namespace
}  // namespace tendra
