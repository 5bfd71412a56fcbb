#include "desktop/capture.h"

namespace tendra {

std::vector<Monitor> OrderMonitors(std::vector<Monitor> mons) {
  auto before = [](const Monitor& a, const Monitor& b) {
    if (a.Primary != b.Primary) return a.Primary;
    if (a.X != b.X) return a.X < b.X;
    return a.Y < b.Y;
  };
  // Insertion sort keeps equal monitors in the order the server gave them.
  for (size_t i = 1; i < mons.size(); i++) {
    for (size_t j = i; j > 0 && before(mons[j], mons[j - 1]); j--) std::swap(mons[j], mons[j - 1]);
  }
  for (size_t i = 0; i < mons.size(); i++) mons[i].I = static_cast<int>(i);
  return mons;
}

void BGRXToRGBA(const uint8_t* src, int srcStride, int width, int height, uint8_t* dst, int dstStride) {
  for (int y = 0; y < height; y++) {
    const uint8_t* s = src + static_cast<ptrdiff_t>(y) * srcStride;
    uint8_t* d = dst + static_cast<ptrdiff_t>(y) * dstStride;
    // Plain byte moves on whole pixels; the compiler turns this into shuffles.
    for (int x = 0; x < width; x++) {
      d[4 * x + 0] = s[4 * x + 2];
      d[4 * x + 1] = s[4 * x + 1];
      d[4 * x + 2] = s[4 * x + 0];
      d[4 * x + 3] = 255;
    }
  }
}

}  // namespace tendra
