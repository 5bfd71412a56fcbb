// The loops below are shaped for GCC's vectoriser (built with -O3): plain
// indexes, no aliasing between rows, all the arithmetic fits 16 bits.
#include "video/yuv.h"

#include <algorithm>

namespace tendra {

namespace {

void lumaRow(const uint8_t* __restrict src, uint8_t* __restrict y, int w) {
  for (int x = 0; x < w; ++x) {
    int r = src[4 * x], g = src[4 * x + 1], b = src[4 * x + 2];
    y[x] = static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
  }
}

// One row of 2 x 2 blocks from source rows a and b; Cb and Cr are written
// step bytes apart (1 for separate planes, 2 for interleaved).
template <int step>
void chromaRow(const uint8_t* __restrict a, const uint8_t* __restrict b, uint8_t* __restrict cb,
               uint8_t* __restrict cr, int blocks) {
  for (int bx = 0; bx < blocks; ++bx) {
    const int i = 8 * bx;
    int r = (a[i] + a[i + 4] + b[i] + b[i + 4] + 2) >> 2;
    int g = (a[i + 1] + a[i + 5] + b[i + 1] + b[i + 5] + 2) >> 2;
    int bl = (a[i + 2] + a[i + 6] + b[i + 2] + b[i + 6] + 2) >> 2;
    cb[step * bx] = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * bl + 128) >> 8) + 128);
    cr[step * bx] = static_cast<uint8_t>(((112 * r - 94 * g - 18 * bl + 128) >> 8) + 128);
  }
}

std::vector<uint8_t> sized(std::vector<uint8_t> scratch, size_t n) {
  if (scratch.capacity() >= n) {
    scratch.resize(n);
    return scratch;
  }
  return std::vector<uint8_t>(n);
}

void luma(const RGBAView& pic, int w, int h, uint8_t* y) {
  for (int row = 0; row < h; ++row) lumaRow(pic.Row(row), y + static_cast<size_t>(row) * w, w);
}

}  // namespace

size_t YUVSize(int w, int h) {
  if (w <= 0 || h <= 0) return 0;
  return static_cast<size_t>(w) * h + 2 * static_cast<size_t>(w / 2) * (h / 2);
}

namespace {
// The sizes the encoders are opened with are even and inside the picture;
// anything else is cut to that, so no row or block is read or written past
// its end.
void evenWithin(const RGBAView& pic, int& w, int& h) {
  w = std::clamp(w, 0, std::max(pic.Width(), 0)) & ~1;
  h = std::clamp(h, 0, std::max(pic.Height(), 0)) & ~1;
}
}  // namespace

std::vector<uint8_t> ToI420(const RGBAView& pic, int w, int h, std::vector<uint8_t> scratch) {
  evenWithin(pic, w, h);
  std::vector<uint8_t> out = sized(std::move(scratch), YUVSize(w, h));
  if (out.empty()) return out;
  uint8_t* y = out.data();
  const int cw = w / 2, ch = h / 2;
  uint8_t* u = y + static_cast<size_t>(w) * h;
  uint8_t* v = u + static_cast<size_t>(cw) * ch;
  luma(pic, w, h, y);
  for (int by = 0; by < ch; ++by) {
    chromaRow<1>(pic.Row(2 * by), pic.Row(2 * by + 1), u + static_cast<size_t>(by) * cw,
                 v + static_cast<size_t>(by) * cw, cw);
  }
  return out;
}

std::vector<uint8_t> ToNV12(const RGBAView& pic, int w, int h, std::vector<uint8_t> scratch) {
  evenWithin(pic, w, h);
  std::vector<uint8_t> out = sized(std::move(scratch), YUVSize(w, h));
  if (out.empty()) return out;
  uint8_t* y = out.data();
  uint8_t* uv = y + static_cast<size_t>(w) * h;
  luma(pic, w, h, y);
  for (int by = 0; by < h / 2; ++by) {
    uint8_t* row = uv + static_cast<size_t>(by) * w;
    chromaRow<2>(pic.Row(2 * by), pic.Row(2 * by + 1), row, row + 1, w / 2);
  }
  return out;
}

}  // namespace tendra
