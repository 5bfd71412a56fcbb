// RTCP packets that the viewer sends about our video stream, parsed from a
// compound packet: bandwidth estimates (REMB), receiver reports, picture-loss
// indications and full-intra requests. Everything else is kept as Other.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"

namespace tendra {

struct ReceptionReport {
  uint32_t SSRC = 0;
  uint8_t FractionLost = 0;  // in 256ths
  int32_t TotalLost = 0;     // signed 24-bit
  uint32_t LastSequence = 0;
  uint32_t Jitter = 0;
};

enum class RTCPKind { REMB, ReceiverReport, PLI, FIR, Other };

struct RTCPPacket {
  RTCPKind Kind = RTCPKind::Other;
  uint8_t PayloadType = 0;
  uint32_t SenderSSRC = 0;
  // PLI: the stream that lost a picture. FIR: the first request's stream.
  uint32_t MediaSSRC = 0;
  // REMB: the estimate in bit/s and the streams it covers.
  double Bitrate = 0;
  std::vector<uint32_t> SSRCs;
  // ReceiverReport: one block per reported stream.
  std::vector<ReceptionReport> Reports;
};

// Parses a compound RTCP packet. A malformed packet ends the parse with an
// error; the packets before it are returned with the error.
Result<std::vector<RTCPPacket>> ParseRTCP(std::span<const uint8_t> data);

}  // namespace tendra
