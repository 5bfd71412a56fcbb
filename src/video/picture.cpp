#include "video/picture.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "video/simd.h"

namespace tendra {

RGBAImage::RGBAImage(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      pix_(static_cast<size_t>(width_) * height_ * 4) {}

namespace {

constexpr uint32_t kOpaque = 0xFF000000;

// Source columns of each target column, computed once per size.
std::vector<int> columnsFor(int sw, int dw) {
  std::vector<int> sx(dw);
  const double rx = static_cast<double>(sw) / dw;
  for (int x = 0; x < dw; ++x) sx[x] = static_cast<int>(x * rx);
  return sx;
}

// The rounded mean of the 2 x 2 block whose top-left pixel is at every
// source column of rows a and b, byte by byte (alpha included, it is
// overwritten later). The last column has no right neighbour and averages
// with itself. Unit-stride byte arithmetic, so the loop vectorises; it does
// a little more work than needed (every source column, not just the ones
// the target samples) but in wide vector steps.
TENDRA_PIXEL_LOOP void blockMeans(const uint8_t* __restrict a, const uint8_t* __restrict b, uint8_t* __restrict out, int sw) {
  const int n = 4 * (sw - 1);
  for (int j = 0; j < n; ++j) out[j] = static_cast<uint8_t>((a[j] + a[j + 4] + b[j] + b[j + 4] + 2) >> 2);
  for (int j = n; j < n + 4; ++j) out[j] = static_cast<uint8_t>((2 * a[j] + 2 * b[j] + 2) >> 2);
}

// The target row: the means of the sampled source columns, made opaque.
TENDRA_PIXEL_LOOP void pickColumns(const uint8_t* __restrict means, const int* __restrict cols, uint8_t* __restrict out,
                                   int dw) {
  for (int x = 0; x < dw; ++x) {
    uint32_t px;
    std::memcpy(&px, means + static_cast<size_t>(cols[x]) * 4, 4);
    px |= kOpaque;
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
  const std::vector<int> cols = columnsFor(sw, dw);
  const double ry = static_cast<double>(sh) / dh;
  std::vector<uint8_t> means(static_cast<size_t>(sw) * 4);

  for (int y = 0; y < dh; ++y) {
    const int sy = static_cast<int>(y * ry);
    const int sy1 = sy + 1 < sh ? sy + 1 : sh - 1;
    blockMeans(src.Row(sy), src.Row(sy1), means.data(), sw);
    pickColumns(means.data(), cols.data(), dst.Row(y), dw);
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
