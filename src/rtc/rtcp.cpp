/*
 * Walks a compound RTCP datagram packet by packet. ParseRTCP checks the common header, cuts out
 * the body without its padding and hands it to the parser for its payload type, which fills in the
 * RTCPPacket. The parsers index raw bytes, so they check the size before they read. The first
 * error ends the walk.
 */
#include "rtc/rtcp.h"

#include <cmath>

namespace tendra {

namespace {

constexpr uint8_t kSenderReport = 200;
constexpr uint8_t kReceiverReport = 201;
constexpr uint8_t kPayloadFeedback = 206;
constexpr uint8_t kFmtPLI = 1;
constexpr uint8_t kFmtFIR = 4;
constexpr uint8_t kFmtApplication = 15;
constexpr size_t kHeaderSize = 4;
constexpr size_t kReportBlockSize = 24;

uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The count comes from five bits, so there are at most 31 blocks; two need 4 + 2 * 24 = 52 bytes.
// Bytes after the last block are ignored.
Error parseReceiverReport(std::span<const uint8_t> body, uint8_t count, RTCPPacket& out) {
  if (body.size() < 4 + count * kReportBlockSize) return NewError("receiver report shorter than its blocks");
  out.Kind = RTCPKind::ReceiverReport;
  out.SenderSSRC = be32(body.data());
  for (size_t i = 0; i < count; i++) {
    const uint8_t* b = body.data() + 4 + i * kReportBlockSize;
    ReceptionReport r;
    r.SSRC = be32(b);
    r.FractionLost = b[4];
    uint32_t lost = (uint32_t(b[5]) << 16) | (uint32_t(b[6]) << 8) | b[7];
    // Extends the sign of the 24-bit number: 0xFFFFFF becomes 0xFFFFFFFF, that is -1.
    r.TotalLost = (lost & 0x800000) ? int32_t(lost | 0xFF000000u) : int32_t(lost);
    r.LastSequence = be32(b + 8);
    r.Jitter = be32(b + 12);
    out.Reports.push_back(r);
  }
  return {};
}

Error parseFeedback(std::span<const uint8_t> body, uint8_t fmt, RTCPPacket& out) {
  if (body.size() < 8) return NewError("feedback packet too short");
  out.SenderSSRC = be32(body.data());
  out.MediaSSRC = be32(body.data() + 4);
  auto fci = body.subspan(8);
  switch (fmt) {
    case kFmtPLI:
      out.Kind = RTCPKind::PLI;
      return {};
    case kFmtFIR:
      if (fci.size() < 8) return NewError("full intra request without an entry");
      out.Kind = RTCPKind::FIR;
      // Replaces the SSRC from the common part, since a full-intra request names its target in the
      // entry.
      out.MediaSSRC = be32(fci.data());
      return {};
    case kFmtApplication: {
      // Other application feedback is no error; it stays Other with its two SSRCs.
      if (fci.size() < 8 || fci[0] != 'R' || fci[1] != 'E' || fci[2] != 'M' || fci[3] != 'B') return {};
      size_t n = fci[4];
      if (fci.size() < 8 + 4 * n) return NewError("bandwidth estimate shorter than its streams");
      unsigned exp = fci[5] >> 2;
      uint32_t mantissa = ((uint32_t(fci[5]) & 3) << 16) | (uint32_t(fci[6]) << 8) | fci[7];
      out.Kind = RTCPKind::REMB;
      // A double, because 18 bits shifted by up to 63 overflow 64-bit integers. Bytes 0x0A 0x00
      // 0x00 give exponent 2 and mantissa 131072, so 524288 bit/s.
      out.Bitrate = std::ldexp(double(mantissa), int(exp));
      for (size_t i = 0; i < n; i++) out.SSRCs.push_back(be32(fci.data() + 8 + 4 * i));
      return {};
    }
    default:
      return {};
  }
}

}  // namespace

Result<std::vector<RTCPPacket>> ParseRTCP(std::span<const uint8_t> data) {
  std::vector<RTCPPacket> out;
  while (!data.empty()) {
    if (data.size() < kHeaderSize) return {std::move(out), NewError("rtcp: truncated header")};
    uint8_t version = data[0] >> 6;
    bool padding = data[0] & 0x20;
    uint8_t count = data[0] & 0x1F;
    uint8_t pt = data[1];
    // The field counts 32-bit words less one: 7 means 32 bytes. The result is at least 4, so the
    // loop always advances.
    size_t length = (size_t(data[2]) << 8 | data[3]) * 4 + 4;
    if (version != 2) return {std::move(out), NewError("rtcp: not version 2")};
    if (length > data.size()) return {std::move(out), NewError("rtcp: packet longer than the datagram")};
    auto body = data.subspan(kHeaderSize, length - kHeaderSize);
    if (padding) {
      size_t pad = body.empty() ? 0 : body.back();
      // The last byte counts the padding including itself, so zero is malformed.
      if (pad == 0 || pad > body.size()) return {std::move(out), NewError("rtcp: bad padding")};
      body = body.first(body.size() - pad);
    }
    RTCPPacket p;
    p.PayloadType = pt;
    Error err;
    if (pt == kReceiverReport) {
      err = parseReceiverReport(body, count, p);
    } else if (pt == kPayloadFeedback) {
      err = parseFeedback(body, count, p);
    } else if (pt == kSenderReport && body.size() >= 4) {
      // Kind stays Other, and the report blocks are not read.
      p.SenderSSRC = be32(body.data());
    }
    if (err) return {std::move(out), Wrap("rtcp", err)};
    out.push_back(std::move(p));
    data = data.subspan(length);
  }
  return out;
}

}  // namespace tendra
