// Tools for H.264 byte streams in Annex B form (NAL units behind 00 00 01 or
// 00 00 00 01 start codes).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tendra {

using Bytes = std::span<const uint8_t>;

inline constexpr uint8_t kNALIDR = 5;
inline constexpr uint8_t kNALSPS = 7;
inline constexpr uint8_t kNALPPS = 8;

// The NAL unit type (low five bits of the header byte) of every unit, in
// stream order.
std::vector<uint8_t> nalTypes(Bytes au);

// The NAL units without their start codes, as views into au.
std::vector<Bytes> splitAnnexB(Bytes au);

// The latest sequence and picture parameter sets of one encoder's output.
// Some encoders put them only in front of the first IDR frame; a viewer that
// joins late or loses that frame needs them in front of every IDR frame.
struct paramSets {
  std::vector<uint8_t> sps;  // without start code; empty while none was seen
  std::vector<uint8_t> pps;

  // Caches the parameter sets found in au and returns au, with the cached
  // sets in front when it is an IDR access unit that carries no SPS.
  std::vector<uint8_t> fix(std::vector<uint8_t> au);
};

}  // namespace tendra
