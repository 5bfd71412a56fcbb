#include "video/picture.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <utility>

#include "video/simd.h"

namespace tendra {

namespace {

// Stamps are taken from one counter for the whole process, so two rows never
// share one, even across pictures.
std::atomic<RowStamp> nextStamp{1};

RowStamp freshStamps(size_t n) { return nextStamp.fetch_add(n, std::memory_order_relaxed); }

}  // namespace

void RowStamps::Reset(int rows) {
  stamps_.assign(static_cast<size_t>(std::max(rows, 0)), 0);
  Mark(0, rows);
}

void RowStamps::Mark(int y0, int y1) {
  y0 = std::max(y0, 0);
  y1 = std::min(y1, Rows());
  if (y1 <= y0) return;
  RowStamp first = freshStamps(static_cast<size_t>(y1 - y0));
  for (int y = y0; y < y1; ++y) stamps_[y] = first + (y - y0);
}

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

namespace {

// The two source rows that target row y is made from; the last row has no
// row below and pairs with itself.
std::pair<int, int> sourceRows(int y, double ry, int sh) {
  const int sy = static_cast<int>(y * ry);
  return {sy, sy + 1 < sh ? sy + 1 : sh - 1};
}

// Target row y of a picture scaled from src: the block means of its two
// source rows, sampled at cols.
void scaleRow(const RGBAView& src, int y, double ry, const std::vector<int>& cols, std::vector<uint8_t>& means,
              uint8_t* out) {
  const auto [sy, sy1] = sourceRows(y, ry, src.Height());
  blockMeans(src.Row(sy), src.Row(sy1), means.data(), src.Width());
  pickColumns(means.data(), cols.data(), out, static_cast<int>(cols.size()));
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
  for (int y = 0; y < dh; ++y) scaleRow(src, y, ry, cols, means, dst.Row(y));
  return dst;
}

RGBAView Downscaler::Scale(const RGBAView& src, double factor) {
  if (src.Empty()) return RGBAView{};
  const int sw = src.Width(), sh = src.Height();
  const int dw = targetSize(sw, factor), dh = targetSize(sh, factor);
  if (sw != srcW_ || sh != srcH_ || factor != factor_ || dst_.Width() != dw || dst_.Height() != dh) {
    srcW_ = sw;
    srcH_ = sh;
    factor_ = factor;
    dst_ = RGBAImage(dw, dh);
    stamps_.Reset(dh);
    from_.assign(static_cast<size_t>(dh) * 2, 0);
    cols_ = columnsFor(sw, dw);
    means_.assign(static_cast<size_t>(sw) * 4, 0);
  }
  const double ry = static_cast<double>(sh) / dh;
  int run = -1;  // first row of a run of remade rows, stamped together
  for (int y = 0; y <= dh; ++y) {
    bool remade = false;
    if (y < dh) {
      const auto [sy, sy1] = sourceRows(y, ry, sh);
      const RowStamp a = src.Stamps ? src.Stamps[sy] : 0, b = src.Stamps ? src.Stamps[sy1] : 0;
      if (a == 0 || b == 0 || a != from_[2 * y] || b != from_[2 * y + 1]) {
        scaleRow(src, y, ry, cols_, means_, dst_.Row(y));
        from_[2 * y] = a;
        from_[2 * y + 1] = b;
        remade = true;
      }
    }
    if (remade && run < 0) run = y;
    if (!remade && run >= 0) {
      stamps_.Mark(run, y);
      run = -1;
    }
  }
  RGBAView out = dst_.View();
  out.Stamps = stamps_.Data();
  return out;
}

uint32_t Fingerprint(const RGBAView& pic) {
  if (pic.Empty()) return 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  const uInt rowBytes = static_cast<uInt>(pic.Width()) * 4;
  for (int r = 0; r < pic.Height(); r += 4) crc = crc32(crc, pic.Row(r), rowBytes);
  return static_cast<uint32_t>(crc);
}

uint32_t Fingerprinter::Of(const RGBAView& pic) {
  if (pic.Empty()) return 0;
  const int w = pic.Width();
  const size_t rows = static_cast<size_t>(pic.Height() + 3) / 4;
  if (w != width_ || rowSums_.size() != rows) {
    width_ = w;
    stamps_.assign(rows, 0);
    rowSums_.assign(rows, 0);
    combine_ = crc32_combine_gen(static_cast<z_off_t>(w) * 4);
  }
  const uInt rowBytes = static_cast<uInt>(w) * 4;
  uLong crc = 0;
  for (size_t i = 0; i < rows; ++i) {
    const int r = static_cast<int>(i) * 4;
    const RowStamp stamp = pic.Stamps ? pic.Stamps[r] : 0;
    if (stamp == 0 || stamp != stamps_[i]) {
      rowSums_[i] = static_cast<uint32_t>(crc32(0L, pic.Row(r), rowBytes));
      stamps_[i] = stamp;
    }
    crc = i == 0 ? rowSums_[i] : crc32_combine_op(crc, rowSums_[i], combine_);
  }
  return static_cast<uint32_t>(crc);
}

}  // namespace tendra
