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

}  // namespace tendra
