#include "video/picture.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tendra {

RGBAImage::RGBAImage(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      pix_(static_cast<size_t>(width_) * height_ * 4) {}

namespace {

// Downscaling works on whole pixels as 32-bit words (R in the low byte) split
// into two words of 16-bit lanes: R and B, then G and A. A lane holds a sum of
// up to four bytes (at most 1020 + 2), so the lanes never carry into each
// other, and each channel's result is the same as adding it on its own.
constexpr uint32_t kLaneMask = 0x00FF00FF;
constexpr uint32_t kRounding = 0x00020002;
constexpr uint32_t kOpaque = 0xFF000000;

// Source column pairs of each target column, computed once per size.
struct columnTable {
  std::vector<int> sx, sx1;
};

columnTable columnsFor(int sw, int dw) {
  columnTable t;
  t.sx.resize(dw);
  t.sx1.resize(dw);
  double rx = static_cast<double>(sw) / dw;
  for (int x = 0; x < dw; ++x) {
    int sx = static_cast<int>(x * rx);
    t.sx[x] = sx;
    t.sx1[x] = sx + 1 < sw ? sx + 1 : sw - 1;
  }
  return t;
}

// Horizontal pair sums of one source row, two lane words per target pixel.
void sumRow(const uint8_t* row, const columnTable& cols, uint32_t* rb, uint32_t* ga) {
  const int dw = static_cast<int>(cols.sx.size());
  for (int x = 0; x < dw; ++x) {
    uint32_t a, b;
    std::memcpy(&a, row + static_cast<size_t>(cols.sx[x]) * 4, 4);
    std::memcpy(&b, row + static_cast<size_t>(cols.sx1[x]) * 4, 4);
    rb[x] = (a & kLaneMask) + (b & kLaneMask);
    ga[x] = ((a >> 8) & kLaneMask) + ((b >> 8) & kLaneMask);
  }
}

// Vertical step: the rounded mean of two rows of pair sums, alpha 255.
void averageRows(const uint32_t* rb0, const uint32_t* ga0, const uint32_t* rb1, const uint32_t* ga1,
                 uint8_t* out, int dw) {
  for (int x = 0; x < dw; ++x) {
    uint32_t rb = ((rb0[x] + rb1[x] + kRounding) >> 2) & kLaneMask;
    uint32_t g = ((ga0[x] + ga1[x] + kRounding) >> 2) & 0xFF;
    uint32_t px = rb | (g << 8) | kOpaque;
    std::memcpy(out + static_cast<size_t>(x) * 4, &px, 4);
  }
}

int targetSize(int size, double factor) {
  double d = std::floor(size * factor);
  if (!(d >= 1)) return 1;  // also for a NaN factor
  return static_cast<int>(std::min(d, static_cast<double>(size)));
}

}  // namespace

RGBAImage Downscale(const RGBAView& src, double factor) {
  if (src.Empty()) return RGBAImage();
  const int sw = src.Width(), sh = src.Height();
  const int dw = targetSize(sw, factor), dh = targetSize(sh, factor);
  RGBAImage dst(dw, dh);
  const columnTable cols = columnsFor(sw, dw);
  const double ry = static_cast<double>(sh) / dh;

  // Pair sums of the two most recent source rows; consecutive target rows
  // mostly share a source row, so each source row is summed about once.
  std::vector<uint32_t> sums(static_cast<size_t>(dw) * 4);
  uint32_t* rbOf[2] = {sums.data(), sums.data() + dw * 2};
  uint32_t* gaOf[2] = {sums.data() + dw, sums.data() + dw * 3};
  int rowOf[2] = {-1, -1};
  auto summed = [&](int sy) -> int {
    if (rowOf[0] == sy) return 0;
    if (rowOf[1] == sy) return 1;
    int slot = rowOf[0] < rowOf[1] ? 0 : 1;  // the older, lower row goes
    sumRow(src.Row(sy), cols, rbOf[slot], gaOf[slot]);
    rowOf[slot] = sy;
    return slot;
  };

  for (int y = 0; y < dh; ++y) {
    int sy = static_cast<int>(y * ry);
    int sy1 = sy + 1 < sh ? sy + 1 : sh - 1;
    // Source rows only move down, so summing sy1 never evicts sy.
    int a = summed(sy);
    int b = summed(sy1);
    averageRows(rbOf[a], gaOf[a], rbOf[b], gaOf[b], dst.Row(y), dw);
  }
  return dst;
}

uint32_t Fingerprint(const RGBAView& pic) {
  if (pic.Empty()) return 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  const uInt rowBytes = static_cast<uInt>(pic.Width()) * 4;
  for (int r = 0; r < pic.Height(); r += 4) crc = crc32(crc, pic.Row(r), rowBytes);
  return static_cast<uint32_t>(crc);
}

}  // namespace tendra
