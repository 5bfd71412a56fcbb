// RGBA pictures: the rasters that capture produces and the encoders consume,
// four bytes per pixel (red, green, blue, alpha), rows a stride apart, with
// a bounding rectangle whose Min corner need not be (0, 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tendra {

struct Rect {
  int MinX = 0;
  int MinY = 0;
  int MaxX = 0;  // exclusive
  int MaxY = 0;  // exclusive
};

// Row stamps. A picture that its owner rewrites in place (a screen grab) can
// carry one stamp per row. A row gets a fresh stamp whenever its pixels may
// have changed, and no stamp is ever handed out twice in this process, so
// work derived from a row (its colour conversion, its checksum) stays valid
// for as long as the row's stamp is the same. 0 is never a stamp.
using RowStamp = uint64_t;

// The stamps of a picture's rows, kept by whoever rewrites the picture.
class RowStamps {
 public:
  // rows rows, every one with a fresh stamp.
  void Reset(int rows);
  // Fresh stamps for the rows [y0, y1), cut to the rows there are.
  void Mark(int y0, int y1);
  int Rows() const { return static_cast<int>(stamps_.size()); }
  const RowStamp* Data() const { return stamps_.data(); }

 private:
  std::vector<RowStamp> stamps_;
};

// A picture in memory that someone else owns. Pixel (x, y) starts at byte
// (y - MinY) * Stride + (x - MinX) * 4 of Pix.
struct RGBAView {
  const uint8_t* Pix = nullptr;
  int Stride = 0;  // at least 4 * Width()
  Rect Bounds;
  // One stamp per row, Stamps[r] for Row(r); none when the owner keeps no
  // stamps, and then every row counts as changed.
  const RowStamp* Stamps = nullptr;

  int Width() const { return Bounds.MaxX - Bounds.MinX; }
  int Height() const { return Bounds.MaxY - Bounds.MinY; }
  bool Empty() const { return Width() <= 0 || Height() <= 0; }
  // The first byte of the picture's row r, counted from its top (0-based).
  const uint8_t* Row(int r) const { return Pix + static_cast<ptrdiff_t>(r) * Stride; }
};

// A picture that owns its pixels, origin (0, 0), stride exactly 4 * width.
class RGBAImage {
 public:
  RGBAImage() = default;
  RGBAImage(int width, int height);

  int Width() const { return width_; }
  int Height() const { return height_; }
  int Stride() const { return width_ * 4; }
  uint8_t* Data() { return pix_.data(); }
  const uint8_t* Data() const { return pix_.data(); }
  uint8_t* Row(int r) { return pix_.data() + static_cast<ptrdiff_t>(r) * Stride(); }

  RGBAView View() const { return RGBAView{pix_.data(), Stride(), Rect{0, 0, width_, height_}}; }
  operator RGBAView() const { return View(); }  // NOLINT: a picture is usable wherever a view is

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<uint8_t> pix_;
};

// A new picture scaled by factor (0.2 to 1 in practice) with a 2 x 2 box
// filter; alpha becomes 255. The target size is trunc(size * factor), at
// least 1. An empty source gives an empty picture.
RGBAImage Downscale(const RGBAView& src, double factor);

// Downscale for a stream of pictures rewritten in place: the scaled picture
// is kept, and only its rows whose source rows got new stamps are made
// again. The result equals Downscale's and carries stamps of its own, so
// what is made from it can skip unchanged rows too.
class Downscaler {
 public:
  // The scaled picture, valid until the next call.
  RGBAView Scale(const RGBAView& src, double factor);

 private:
  RGBAImage dst_;
  RowStamps stamps_;             // of dst_'s rows
  std::vector<RowStamp> from_;   // the two source stamps each row was made from, 0 for none
  std::vector<int> cols_;        // source column of each target column
  std::vector<uint8_t> means_;   // one row of block means
  int srcW_ = 0;
  int srcH_ = 0;
  double factor_ = 0;
};

// A change fingerprint: zlib's CRC-32 over every fourth row (0, 4, 8, ...),
// each row's full width including alpha. 0 for a picture with no rows.
uint32_t Fingerprint(const RGBAView& pic);

// The same fingerprint for a stream of pictures: the checksum of each
// fingerprinted row is kept with its stamp, and only rows whose stamps
// changed are read again; the row checksums are then combined.
class Fingerprinter {
 public:
  uint32_t Of(const RGBAView& pic);

 private:
  int width_ = 0;
  std::vector<RowStamp> stamps_;  // of the rows in rowSums_, 0 for none
  std::vector<uint32_t> rowSums_;  // CRC-32 of rows 0, 4, 8, ...
  unsigned long combine_ = 0;     // zlib's operator that appends one row
};

}  // namespace tendra
