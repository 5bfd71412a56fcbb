/*
 * Scans H.264 access units for start codes and keeps decoders supplied with parameter sets. The
 * repair step lists the unit types, caches any sets it finds by splitting the stream, and only
 * then decides whether to prepend them.
 */
#include "video/annexb.h"

#include <algorithm>

namespace tendra {

std::vector<uint8_t> nalTypes(Bytes au) {
  std::vector<uint8_t> types;
  const size_t n = au.size();
  size_t i = 0;
  while (i + 3 < n) {
    size_t h;
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      h = i + 3;
    } else if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 0 && au[i + 3] == 1) {
      h = i + 4;
    } else {
      ++i;
      continue;
    }
    // A start code at the very end has no header byte and adds no type. For 00 00 00 01 67, h is 4
    // and 0x67 & 0x1F gives 7, an SPS.
    if (h < n) types.push_back(au[h] & 0x1F);
    i = h + 1;
  }
  return types;
}

std::vector<Bytes> splitAnnexB(Bytes au) {
  struct startCode {
    size_t begin;  // first byte of the start code
    size_t unit;   // first byte of its NAL unit
  };
  std::vector<startCode> starts;
  const size_t n = au.size();
  size_t k = 0;
  while (k + 2 < n) {
    if (au[k] == 0 && au[k + 1] == 0 && au[k + 2] == 1) {
      // A zero just before belongs to a four-byte start code, not to the previous unit. In 00 00
      // 00 01 67 AA 00 00 01 65 the units are 67 AA and 65.
      size_t begin = (k >= 1 && au[k - 1] == 0) ? k - 1 : k;
      starts.push_back({begin, k + 3});
      k += 3;
    } else {
      ++k;
    }
  }
  std::vector<Bytes> units;
  units.reserve(starts.size());
  for (size_t i = 0; i < starts.size(); ++i) {
    size_t end = i + 1 < starts.size() ? starts[i + 1].begin : n;
    units.push_back(au.subspan(starts[i].unit, end - starts[i].unit));
  }
  return units;
}

std::vector<uint8_t> paramSets::fix(std::vector<uint8_t> au) {
  const std::vector<uint8_t> types = nalTypes(au);
  const bool idr = std::find(types.begin(), types.end(), kNALIDR) != types.end();
  const bool hasSPS = std::find(types.begin(), types.end(), kNALSPS) != types.end();

  for (Bytes unit : splitAnnexB(au)) {
    // Two adjacent start codes yield an empty unit, which has no header to read.
    if (unit.empty()) continue;
    const uint8_t type = unit[0] & 0x1F;
    if (type == kNALSPS) sps.assign(unit.begin(), unit.end());
    if (type == kNALPPS) pps.assign(unit.begin(), unit.end());
  }

  // The cache is already updated here, so a PPS inside this same unit counts.
  if (!idr || hasSPS || sps.empty() || pps.empty()) return au;
  static constexpr uint8_t kStart[] = {0, 0, 0, 1};
  std::vector<uint8_t> out;
  out.reserve(2 * sizeof kStart + sps.size() + pps.size() + au.size());
  out.insert(out.end(), std::begin(kStart), std::end(kStart));
  out.insert(out.end(), sps.begin(), sps.end());
  out.insert(out.end(), std::begin(kStart), std::end(kStart));
  out.insert(out.end(), pps.begin(), pps.end());
  out.insert(out.end(), au.begin(), au.end());
  return out;
}

}  // namespace tendra
