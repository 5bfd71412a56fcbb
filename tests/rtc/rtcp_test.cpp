/*
 * Builds RTCP packets byte by byte and checks what ParseRTCP makes of them. The helpers write a
 * body in network byte order and pass it to packet(), which puts the header in front; concat()
 * joins packets into one compound datagram. The tests cover a mix of kinds, the largest bitrate,
 * damaged packets and unknown feedback. The main rule they hold is that a damaged packet gives an
 * error but doesn't lose the packets before it.
 */
#include "rtc/rtcp.h"

#include <gtest/gtest.h>

#include <vector>

namespace tendra {
namespace {

using Bytes = std::vector<uint8_t>;

// Highest byte first: 0x11223344 becomes 11 22 33 44.
void put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

// A packet with its header; body length must be a multiple of 4.
Bytes packet(uint8_t countOrFmt, uint8_t pt, const Bytes& body) {
  // 0x80 sets version 2; the low five bits hold the count or format. The length field counts
  // 32-bit words minus one, which is just the body without its one-word header: 8 bytes of body
  // give 2.
  Bytes b{uint8_t(0x80 | countOrFmt), pt, uint8_t((body.size() / 4) >> 8), uint8_t(body.size() / 4)};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes pli(uint32_t media) {
  Bytes body;
  put32(body, 0x11111111);
  put32(body, media);
  return packet(1, 206, body);
}

Bytes remb(uint8_t exp, uint32_t mantissa, std::vector<uint32_t> ssrcs) {
  Bytes body;
  put32(body, 0x11111111);
  put32(body, 0);
  for (char c : std::string("REMB")) body.push_back(uint8_t(c));
  body.push_back(uint8_t(ssrcs.size()));
  // Six bits of exponent, then 18 bits of mantissa over three bytes. For exponent 3 and 250000
  // (0x3D090) the bytes are 0F D0 90.
  body.push_back(uint8_t(exp << 2 | (mantissa >> 16)));
  body.push_back(uint8_t(mantissa >> 8));
  body.push_back(uint8_t(mantissa));
  for (auto s : ssrcs) put32(body, s);
  return packet(15, 206, body);
}

Bytes receiverReport(std::vector<std::pair<uint32_t, uint8_t>> blocks) {
  Bytes body;
  put32(body, 0x22222222);
  for (auto [ssrc, fraction] : blocks) {
    put32(body, ssrc);
    body.push_back(fraction);
    body.insert(body.end(), {0xFF, 0xFF, 0xFE});  // cumulative lost -2
    put32(body, 1000);
    put32(body, 7);
    put32(body, 0);
    put32(body, 0);
  }
  return packet(uint8_t(blocks.size()), 201, body);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ParseRTCP, CompoundPacket) {
  Bytes fir;
  put32(fir, 0x11111111);
  // A FIR leaves the media field in its header at 0 and names the stream in the entry after it, so
  // MediaSSRC must come from there.
  put32(fir, 0);
  put32(fir, 0xAABBCCDD);
  put32(fir, 0x05000000);
  Bytes sr;
  for (int i = 0; i < 6; i++) put32(sr, 0x33333333);
  auto data = concat({receiverReport({{0xAABBCCDD, 21}, {0x12345678, 3}}), remb(3, 250000, {0xAABBCCDD}), pli(0xAABBCCDD),
                      packet(4, 206, fir), packet(0, 200, sr)});
  auto got = ParseRTCP(data);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const auto& ps = got.value();
  ASSERT_EQ(ps.size(), 5u);

  EXPECT_EQ(ps[0].Kind, RTCPKind::ReceiverReport);
  ASSERT_EQ(ps[0].Reports.size(), 2u);
  EXPECT_EQ(ps[0].Reports[0].SSRC, 0xAABBCCDDu);
  EXPECT_EQ(ps[0].Reports[0].FractionLost, 21);
  EXPECT_EQ(ps[0].Reports[0].TotalLost, -2);
  EXPECT_EQ(ps[0].Reports[1].FractionLost, 3);

  EXPECT_EQ(ps[1].Kind, RTCPKind::REMB);
  // 250000 * 2^3 = 2000000.
  EXPECT_DOUBLE_EQ(ps[1].Bitrate, 2000000.0);
  EXPECT_EQ(ps[1].SSRCs, std::vector<uint32_t>{0xAABBCCDD});

  EXPECT_EQ(ps[2].Kind, RTCPKind::PLI);
  EXPECT_EQ(ps[2].MediaSSRC, 0xAABBCCDDu);
  EXPECT_EQ(ps[3].Kind, RTCPKind::FIR);
  EXPECT_EQ(ps[3].MediaSSRC, 0xAABBCCDDu);
  EXPECT_EQ(ps[4].Kind, RTCPKind::Other);
  EXPECT_EQ(ps[4].PayloadType, 200);
}

TEST(ParseRTCP, LargestEstimateDoesNotOverflow) {
  auto got = ParseRTCP(remb(63, 0x3FFFF, {}));
  ASSERT_TRUE(got.ok());
  // 0x3FFFF * 2^63 is about 2.4e24, far beyond 64 bits, so the bitrate has to be computed in
  // floating point.
  EXPECT_GT(got.value()[0].Bitrate, 1e23);
}

TEST(ParseRTCP, MalformedInputKeepsWhatCameBefore) {
  struct Case {
    const char* name;
    Bytes tail;
  };
  Bytes shortRR = receiverReport({{1, 2}});
  shortRR[0] = 0x82;  // claims two blocks, carries one
  Bytes longer = pli(1);
  longer[3] = 9;  // length beyond the datagram
  Bytes version1 = pli(1);
  version1[0] = 0x41;
  Bytes badRemb = remb(1, 1, {1, 2});
  // Offset 16 is the stream count: 4 header bytes, 8 for two SSRCs and 4 for the name.
  badRemb[16] = 9;  // nine streams announced
  Bytes badPadding = pli(1);
  // Sets the padding bit; the last byte then claims 40 bytes of padding in a 12-byte packet.
  badPadding[0] |= 0x20;
  badPadding.back() = 40;
  const Case cases[] = {
      {"truncated header", {0x80, 201}},
      {"report blocks missing", shortRR},
      {"length beyond the data", longer},
      {"wrong version", version1},
      {"estimate shorter than its streams", badRemb},
      {"padding longer than the packet", badPadding},
  };
  for (const auto& c : cases) {
    auto got = ParseRTCP(concat({pli(7), c.tail}));
    EXPECT_FALSE(got.ok()) << c.name;
    // On failure the result holds the error and the packets read so far, so ok() is false while
    // has_value() is true.
    ASSERT_TRUE(got.has_value()) << c.name;
    ASSERT_EQ(got.value().size(), 1u) << c.name;
    EXPECT_EQ(got.value()[0].MediaSSRC, 7u) << c.name;
  }
}

TEST(ParseRTCP, ApplicationFeedbackOtherThanREMBIsIgnored) {
  Bytes body;
  put32(body, 1);
  put32(body, 2);
  for (char c : std::string("ABCD")) body.push_back(uint8_t(c));
  put32(body, 0);
  // Same packet type and format as REMB; only the four-letter name differs.
  auto got = ParseRTCP(packet(15, 206, body));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value()[0].Kind, RTCPKind::Other);
}

}  // namespace
}  // namespace tendra
