// The capture time painted into a picture, so that the viewer (and the
// latency tools) can tell how old a picture is when it is shown.
//
// A band of square cells along the top-left edge: with W the picture's width,
// cell i covers x from round(i*W/80) to round((i+1)*W/80) and y from 0 to
// round(W/80). Cell 0 is white and cell 1 black (the reference levels); cells
// 2..49 hold the 48 low bits of the Unix time in milliseconds, most
// significant first, white = 1; cells 50..57 a CRC-8 (polynomial 0x07, initial
// 0, no reflection, no final xor) of those six bytes, big-endian. Cells 58..79
// are left to the scene. The layout scales with the picture, so a reader only
// needs the width of the picture it received.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "video/picture.h"

namespace tendra {

inline constexpr int kStampColumns = 80;  // the band's cell grid across the width
inline constexpr int kStampValueBits = 48;
inline constexpr int kStampCRCBits = 8;
inline constexpr int kStampCells = 2 + kStampValueBits + kStampCRCBits;

// CRC-8 with polynomial 0x07, initial value 0, no reflection, no final xor.
uint8_t StampCRC8(std::span<const uint8_t> bytes);

// Paints the stamp of ms over the picture, clipped to it.
void PaintStamp(RGBAImage& img, uint64_t ms);

// The stamp's millisecond count, or none when the picture is too small for
// its cells, shows no contrast between the reference cells, or the CRC does
// not match.
std::optional<uint64_t> ReadStamp(const RGBAView& pic);

}  // namespace tendra
