// The quality record's JSON form, fed arbitrary bytes: it decodes or fails
// cleanly; what decodes clamps into every range and reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "video/quality.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto q = tendra::DecodeJSON<tendra::Quality>(body);
  if (!q.ok()) return 0;
  tendra::Quality c = tendra::Clamp(*q);
  if (c.FPS < 1 || c.FPS > tendra::kMaxFPS) __builtin_trap();
  if (c.JPEG < tendra::kMinJPEGQuality || c.JPEG > tendra::kMaxJPEGQuality) __builtin_trap();
  if (!(c.Scale >= tendra::kMinScale && c.Scale <= 1.0)) __builtin_trap();
  if (c.Keyint < 1) __builtin_trap();
  if (c.MaxKbps < 0 || c.MaxKbps > tendra::kMaxKbpsLimit) __builtin_trap();
  if (c.Kbps < 0 || c.Kbps > tendra::kMaxKbpsLimit) __builtin_trap();
  if (c.Codec != "" && c.Codec != tendra::kCodecNameH264) __builtin_trap();
  int rate = tendra::kbps(c);
  if (rate < 1 || rate > tendra::kMaxKbpsLimit) __builtin_trap();
  tendra::Json j = *q;
  auto again = tendra::DecodeJSON<tendra::Quality>(tendra::DumpJSON(j));
  if (!again.ok() || !(*again == *q)) __builtin_trap();
  return 0;
}
