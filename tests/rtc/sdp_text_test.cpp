// Reading the offer's raw text and adjusting our answer.
#include "rtc/sdp_text.h"

#include <gtest/gtest.h>

#include "rtc/certificate.h"

namespace tendra {
namespace {

// The video section of a browser offer, trimmed: several H.264 variants, the
// one we prefer most listed last.
const char* kOffer =
    "v=0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=mid:0\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 103 105 107 109 111\r\n"
    "a=mid:1\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtpmap:103 H264/90000\r\n"
    "a=fmtp:103 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
    "a=rtpmap:105 H264/90000\r\n"
    "a=fmtp:105 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f\r\n"
    "a=rtpmap:107 H264/90000\r\n"
    "a=fmtp:107 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:109 h264/90000\r\n"
    "a=fmtp:109 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42E01F\r\n"
    "a=rtpmap:111 H264/90000\r\n"
    "a=fmtp:111 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f\r\n";

// The place in the list must not decide: 105 and 107 also have packetization-mode 1 and come
// before 109, but their profiles rank lower. 111 comes last and loses as well.
TEST(ChooseH264, PicksTheProfilesInOrderOfPreference) {
  auto c = chooseH264(kOffer);
  ASSERT_TRUE(c);
  // Sections are counted from 0, so the data channel is 0 and video is 1.
  EXPECT_EQ(c->MLine, 1);
  // 103 has the first profile but packetization-mode 0; 109 writes it in capitals.
  EXPECT_EQ(c->PayloadType, 109);
  // Given back in lower case although the offer writes 42E01F, so callers can compare it directly.
  EXPECT_EQ(c->Profile, "42e01f");
}

TEST(ChooseH264, Cases) {
  struct Case {
    const char* name;
    std::string sdp;
    // -1 and not 0 stands for none, because 0 is a valid payload type and has its own case below.
    int want;  // payload type, -1 for none
  };
  // A payload type is chosen only if its own fmtp line names a known profile; an fmtp line for 106
  // doesn't help 105. Main profile is accepted when nothing better is offered. Only the first
  // video section counts, so H.264 in a second one gives none. A number out of range is passed
  // over without ending the search: with 128 and 127 on offer, 127 wins.
  const Case cases[] = {
      {"only main profile", "m=video 9 RTP 105\r\na=rtpmap:105 H264/90000\r\na=fmtp:105 packetization-mode=1;profile-level-id=4d001f\r\n", 105},
      {"unknown profile", "m=video 9 RTP 105\r\na=rtpmap:105 H264/90000\r\na=fmtp:105 packetization-mode=1;profile-level-id=f4001f\r\n", -1},
      {"no fmtp", "m=video 9 RTP 105\r\na=rtpmap:105 H264/90000\r\n", -1},
      {"disabled video section", "m=video 0 RTP 105\r\na=rtpmap:105 H264/90000\r\na=fmtp:105 packetization-mode=1;profile-level-id=42e01f\r\n", -1},
      {"fmtp of another payload type", "m=video 9 RTP 105 106\r\na=rtpmap:105 H264/90000\r\na=fmtp:106 packetization-mode=1;profile-level-id=42e01f\r\n", -1},
      {"H.264 only in a later video section",
       "m=video 9 RTP 96\r\na=rtpmap:96 VP8/90000\r\nm=video 9 RTP 105\r\na=rtpmap:105 H264/90000\r\na=fmtp:105 packetization-mode=1;profile-level-id=42e01f\r\n",
       -1},
      // RTP has seven bits for the payload type.
      {"payload type above 127", "m=video 9 RTP 300\r\na=rtpmap:300 H264/90000\r\na=fmtp:300 packetization-mode=1;profile-level-id=42e01f\r\n", -1},
      {"payload type 128 beside a valid one",
       "m=video 9 RTP 128 127\r\na=rtpmap:128 H264/90000\r\na=fmtp:128 packetization-mode=1;profile-level-id=42e01f\r\n"
       "a=rtpmap:127 H264/90000\r\na=fmtp:127 packetization-mode=1;profile-level-id=42e01f\r\n",
       127},
      {"payload type 0 is in range", "m=video 9 RTP 0\r\na=rtpmap:0 H264/90000\r\na=fmtp:0 packetization-mode=1;profile-level-id=42e01f\r\n", 0},
  };
  for (const auto& c : cases) {
    auto got = chooseH264(c.sdp);
    EXPECT_EQ(got ? got->PayloadType : -1, c.want) << c.name;
  }
}

// 32 hex pairs, a complete SHA-256 value; one case below cuts it to 31.
const std::string kFP =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
// Only the first byte is changed, so a check that compares just the end of the value would miss
// the difference.
const std::string kOther =
    "00:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";

// Converts through unsigned char, since tolower takes no negative values other than EOF.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// sdp_checks_test.cpp has the same table, so a change of the rule has to be made in both.
TEST(SDPFingerprint, Cases) {
  struct Case {
    const char* name;
    std::string sdp;
    std::string want;
  };
  // The first seven rows without a conflict show what is tolerated: capitals or lower case, spaces
  // at the end, either line ending or none, and repeats that agree. The rest must give an empty
  // string, because a fingerprint that is missing, ambiguous, malformed or of another algorithm
  // can't identify a certificate.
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

TEST(AdjustAnswer, AddsREMBAndMessageSizeAndDropsTransportCC) {
  // This input has something for each step: an SCTP port without a message size, transport-cc both
  // as header extension and as feedback line, and generated names in the msid line.
  const char* answer =
      "v=0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=mid:0\r\n"
      "a=sctp-port:5000\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 109\r\n"
      "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
      "a=rtpmap:109 H264/90000\r\n"
      "a=rtcp-fb:109 nack\r\n"
      "a=rtcp-fb:109 transport-cc\r\n"
      "a=ssrc:77 msid:user1@host webrtctransceiver0\r\n"
      "a=ssrc:77 cname:user1@host\r\n";
  // 109 is the payload type the goog-remb line is written for. The two names replace "user1@host"
  // and "webrtctransceiver0" in the msid line.
  const AnswerVideo video{1, 109, "velto", "screen"};
  std::string got = adjustAnswer(answer, video);
  // The whole text is compared, so the places count too: the size (256 KiB) follows the SCTP port
  // and goog-remb follows the rtpmap line. Both transport-cc lines are gone, since leaving either
  // would still mention the feedback that REMB replaces here. The cname line stays as it was.
  EXPECT_EQ(got,
            "v=0\r\n"
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
            "a=mid:0\r\n"
            "a=sctp-port:5000\r\n"
            "a=max-message-size:262144\r\n"
            "m=video 9 UDP/TLS/RTP/SAVPF 109\r\n"
            "a=rtpmap:109 H264/90000\r\n"
            "a=rtcp-fb:109 goog-remb\r\n"
            "a=rtcp-fb:109 nack\r\n"
            "a=ssrc:77 msid:velto screen\r\n"
            "a=ssrc:77 cname:user1@host\r\n");
  // Already present: not added twice; no video: nothing added.
  EXPECT_EQ(adjustAnswer(got, video), got);
  // This section has no sctp-port line, so no message size is added either.
  EXPECT_EQ(adjustAnswer("v=0\r\nm=application 9 x\r\n", AnswerVideo{}), "v=0\r\nm=application 9 x\r\n");
  // A size webrtcbin gave is kept.
  const char* sized = "v=0\r\nm=application 9 x\r\na=sctp-port:5000\r\na=max-message-size:1024\r\n";
  EXPECT_EQ(adjustAnswer(sized, AnswerVideo{}), sized);
}

// Made with OpenSSL's command line; its fingerprint as that tool prints it.
const char* kCertificate =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBcjCCARmgAwIBAgIUQUzyaR8L4K/W3McHnrNeK0hqKI8wCgYIKoZIzj0EAwIw\n"
    "DzENMAsGA1UEAwwEdGVzdDAeFw0yNjEyMTUwODA5MDBaFw0zNjEyMTIwODA5MDBa\n"
    "MA8xDTALBgNVBAMMBHRlc3QwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAATN7ii5\n"
    "W2d4Nk5KlcEMhBTjXkPdk+jSXZevqwk837xj5+v6nfXCVHq8SAOx0gK+dQtCbbQa\n"
    "DmfLu7lZWgVLKhJdo1MwUTAdBgNVHQ4EFgQUCBWCxVFNDsvTDk5DbaxQN6vEMPMw\n"
    "HwYDVR0jBBgwFoAUCBWCxVFNDsvTDk5DbaxQN6vEMPMwDwYDVR0TAQH/BAUwAwEB\n"
    "/zAKBggqhkjOPQQDAgNHADBEAiA6Iih8aOvVQ7Zg7PT414EYUvjw86JsDnsM+YQj\n"
    "y97cHgIgQDqWKxOcSFFTYmyjE/5ZreaB/ffmCr92DhJA7eFUvAQ=\n"
    "-----END CERTIFICATE-----\n";

// Ties the function to an outside result instead of to its own output. The digest is over the
// decoded certificate, not over the PEM text with its line breaks.
TEST(CertificateFingerprint, MatchesOpenSSLTool) {
  auto got = certificateFingerprint(kCertificate);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // Capitals with colons, the same form SDPFingerprint returns, so the two can be compared as
  // plain strings.
  EXPECT_EQ(got.value(),
            "3F:58:72:78:37:B6:1F:D1:0B:23:CA:AD:A7:C0:DB:50:30:85:7A:F4:E2:EF:CB:A3:A9:87:14:F2:94:F5:FF:FB");
  // Text that isn't PEM must come back as an error, not as the digest of something empty.
  EXPECT_FALSE(certificateFingerprint("not a certificate").ok());
}

}  // namespace
}  // namespace tendra
