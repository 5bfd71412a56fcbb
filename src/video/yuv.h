// RGBA to YUV 4:2:0 for the H.264 encoders (BT.601, limited range, integer
// arithmetic): I420 (three planes) and NV12 (luma, then interleaved Cb Cr).
#pragma once

#include <cstdint>
#include <vector>

#include "video/picture.h"

namespace tendra {

// Bytes of a 4:2:0 buffer for a w x h picture: luma plus two chroma planes
// of (w / 2) x (h / 2).
size_t YUVSize(int w, int h);

// Converts the top-left w x h pixels of pic into I420 (w and h are expected
// even; odd sizes and sizes beyond the picture are cut down to even sizes
// inside it). scratch's storage is reused when its capacity is big
// enough: pass the previous result back in to stream without allocating.
std::vector<uint8_t> ToI420(const RGBAView& pic, int w, int h, std::vector<uint8_t> scratch);

// The same for NV12: block (bx, by) has Cb at w * h + w * by + 2 * bx and
// Cr right after it.
std::vector<uint8_t> ToNV12(const RGBAView& pic, int w, int h, std::vector<uint8_t> scratch);

enum class YUVLayout { I420, NV12 };

// A conversion kept from one picture of a stream to the next, for an encoder
// that is fed pictures rewritten in place: a pair of rows is converted again
// only when the stamp of one of its rows changed (pictures without stamps are
// converted whole). The result equals ToI420 or ToNV12 of the same picture.
class YUVConverter {
 public:
  explicit YUVConverter(YUVLayout layout) : layout_(layout) {}
  // The w x h conversion of pic, valid until the next call.
  const std::vector<uint8_t>& Convert(const RGBAView& pic, int w, int h);

 private:
  YUVLayout layout_;
  int w_ = 0;
  int h_ = 0;
  std::vector<uint8_t> out_;
  std::vector<RowStamp> done_;  // stamp of each row when it was converted, 0 for none
};

}  // namespace tendra
