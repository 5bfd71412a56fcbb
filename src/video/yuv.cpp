// The loops below are shaped for GCC's vectoriser (built with -O3, with
// clones for wider vector units): plain indexes, no aliasing between rows,
// whole 32-bit pixels split with masks. Luma and chroma of a pair of rows are
// made in one pass while the rows are in cache.
#include "video/yuv.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "video/simd.h"

namespace tendra {

namespace {

// Pixels are read as little-endian 32-bit words (R in the low byte) and
// split with masks and shifts; the vectoriser then works on whole words
// instead of shuffling bytes apart.
static_assert(std::endian::native == std::endian::little);

inline uint32_t pixelAt(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Y = ((66 R + 129 G + 25 B + 128) >> 8) + 16. Red and blue sit in the two
// 16-bit halves of rb; one 32-bit multiply by (25 + 66 << 16) leaves
// 66 R + 25 B in the upper half (25 R stays below 2^16, so nothing carries).
inline uint8_t lumaOf(uint32_t p) {
  constexpr uint32_t kRedBlue = (66u << 16) | 25u;
  const uint32_t rb = p & 0x00FF00FF;
  const uint32_t g = (p >> 8) & 0xFF;
  return static_cast<uint8_t>(((((rb * kRedBlue) >> 16) + 129 * g + 128) >> 8) + 16);
}

// One row of 2 x 2 blocks from source rows a and b: the luma of both rows
// and a row of Cb and of Cr, each pixel loaded once. For the block means,
// red and blue are summed together in the two 16-bit halves of a word and
// green alone: four bytes plus the rounding fit a half without carrying into
// the other.
TENDRA_PIXEL_LOOP void blockRow(const uint8_t* __restrict a, const uint8_t* __restrict b, uint8_t* __restrict ya,
                                uint8_t* __restrict yb, uint8_t* __restrict cb, uint8_t* __restrict cr, int blocks) {
  constexpr uint32_t kLanes = 0x00FF00FF;
  for (int bx = 0; bx < blocks; ++bx) {
    const uint32_t p0 = pixelAt(a + 8 * bx), p1 = pixelAt(a + 8 * bx + 4);
    const uint32_t p2 = pixelAt(b + 8 * bx), p3 = pixelAt(b + 8 * bx + 4);
    ya[2 * bx] = lumaOf(p0);
    ya[2 * bx + 1] = lumaOf(p1);
    yb[2 * bx] = lumaOf(p2);
    yb[2 * bx + 1] = lumaOf(p3);
    const uint32_t rb = (p0 & kLanes) + (p1 & kLanes) + (p2 & kLanes) + (p3 & kLanes) + 0x00020002;
    const uint32_t ga = ((p0 >> 8) & kLanes) + ((p1 >> 8) & kLanes) + ((p2 >> 8) & kLanes) + ((p3 >> 8) & kLanes) + 2;
    const int r = static_cast<int>((rb >> 2) & 0xFF);
    const int bl = static_cast<int>((rb >> 18) & 0xFF);
    const int g = static_cast<int>((ga >> 2) & 0xFF);
    cb[bx] = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * bl + 128) >> 8) + 128);
    cr[bx] = static_cast<uint8_t>(((112 * r - 94 * g - 18 * bl + 128) >> 8) + 128);
  }
}

// Cb and Cr rows into one NV12 row, byte pairs.
TENDRA_PIXEL_LOOP void interleave(const uint8_t* __restrict cb, const uint8_t* __restrict cr, uint8_t* __restrict uv,
                                  int blocks) {
  for (int bx = 0; bx < blocks; ++bx) {
    uv[2 * bx] = cb[bx];
    uv[2 * bx + 1] = cr[bx];
  }
}

std::vector<uint8_t> sized(std::vector<uint8_t> scratch, size_t n) {
  if (scratch.capacity() >= n) {
    scratch.resize(n);
    return scratch;
  }
  return std::vector<uint8_t>(n);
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

namespace {

// Converts the pairs of rows [by0, by1) of pic into out, which holds the
// w x h picture in layout.
void convertBlockRows(const RGBAView& pic, int w, int h, YUVLayout layout, uint8_t* out, int by0, int by1) {
  uint8_t* y = out;
  const int blocks = w / 2;
  if (layout == YUVLayout::I420) {
    uint8_t* u = y + static_cast<size_t>(w) * h;
    uint8_t* v = u + static_cast<size_t>(blocks) * (h / 2);
    for (int by = by0; by < by1; ++by) {
      uint8_t* ya = y + static_cast<size_t>(2 * by) * w;
      blockRow(pic.Row(2 * by), pic.Row(2 * by + 1), ya, ya + w, u + static_cast<size_t>(by) * blocks,
               v + static_cast<size_t>(by) * blocks, blocks);
    }
    return;
  }
  uint8_t* uv = y + static_cast<size_t>(w) * h;
  // Chroma goes through short planar runs on the stack and is then
  // interleaved: both loops vectorise, a loop storing byte pairs does not well.
  constexpr int kRun = 512;
  uint8_t cb[kRun], cr[kRun];
  for (int by = by0; by < by1; ++by) {
    const uint8_t* a = pic.Row(2 * by);
    const uint8_t* b = pic.Row(2 * by + 1);
    uint8_t* ya = y + static_cast<size_t>(2 * by) * w;
    uint8_t* row = uv + static_cast<size_t>(by) * w;
    for (int from = 0; from < blocks; from += kRun) {
      const int n = std::min(kRun, blocks - from);
      blockRow(a + 8 * from, b + 8 * from, ya + 2 * from, ya + w + 2 * from, cb, cr, n);
      interleave(cb, cr, row + 2 * from, n);
    }
  }
}

std::vector<uint8_t> convertWhole(const RGBAView& pic, int w, int h, YUVLayout layout, std::vector<uint8_t> scratch) {
  evenWithin(pic, w, h);
  std::vector<uint8_t> out = sized(std::move(scratch), YUVSize(w, h));
  if (!out.empty()) convertBlockRows(pic, w, h, layout, out.data(), 0, h / 2);
  return out;
}

}  // namespace

std::vector<uint8_t> ToI420(const RGBAView& pic, int w, int h, std::vector<uint8_t> scratch) {
  return convertWhole(pic, w, h, YUVLayout::I420, std::move(scratch));
}

std::vector<uint8_t> ToNV12(const RGBAView& pic, int w, int h, std::vector<uint8_t> scratch) {
  return convertWhole(pic, w, h, YUVLayout::NV12, std::move(scratch));
}

const std::vector<uint8_t>& YUVConverter::Convert(const RGBAView& pic, int w, int h) {
  evenWithin(pic, w, h);
  if (w != w_ || h != h_) {
    w_ = w;
    h_ = h;
    out_ = sized(std::move(out_), YUVSize(w, h));
    done_.assign(static_cast<size_t>(h), 0);
  }
  if (out_.empty()) return out_;
  // Runs of pairs whose stamps changed are converted together.
  int run = -1;
  for (int by = 0; by <= h / 2; ++by) {
    bool dirty = false;
    if (by < h / 2) {
      for (int r = 2 * by; r < 2 * by + 2; ++r) {
        const RowStamp stamp = pic.Stamps ? pic.Stamps[r] : 0;
        if (stamp == 0 || stamp != done_[r]) dirty = true;
        done_[r] = stamp;
      }
    }
    if (dirty && run < 0) run = by;
    if (!dirty && run >= 0) {
      convertBlockRows(pic, w, h, layout_, out_.data(), run, by);
      run = -1;
    }
  }
  return out_;
}

}  // namespace tendra
