// RTCP from the viewer: any bytes must parse or fail cleanly.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtc/rtcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto got = tendra::ParseRTCP(std::span<const uint8_t>(data, size));
  if (got.has_value()) {
    for (const auto& p : got.value()) {
      if (p.Kind == tendra::RTCPKind::REMB && p.Bitrate < 0) __builtin_trap();
    }
  }
  return 0;
}
