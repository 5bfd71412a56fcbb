/*
 * Writes a millisecond count into a picture as black and white cells and reads it back. PaintStamp
 * and ReadStamp share edge() for the cell borders and rely on the same bit order, so the two must
 * change together. Reading takes its threshold from the picture's own reference cells and accepts
 * the value only if the checksum agrees.
 */
#include "video/stamp.h"

#include <algorithm>
#include <array>

namespace tendra {

namespace {

constexpr uint64_t kValueMask = (uint64_t{1} << kStampValueBits) - 1;
// Below this luma difference between the reference cells the band is not a stamp.
constexpr int kMinContrast = 64;
// Cells narrower than this cannot be sampled away from their edges.
constexpr int kMinCellSide = 4;

// round(i * w / 80), halves rounded up.
int edge(int i, int w) { return static_cast<int>((2 * static_cast<int64_t>(i) * w + kStampColumns) / (2 * kStampColumns)); }

// The lowest 48 bits, most significant byte first; painter and reader both checksum this form.
std::array<uint8_t, 6> valueBytes(uint64_t v) {
  std::array<uint8_t, 6> b{};
  for (int i = 0; i < 6; i++) b[i] = static_cast<uint8_t>(v >> (8 * (5 - i)));
  return b;
}

// The cells' bits in order: white, black, the value, the CRC.
std::array<bool, kStampCells> cellBits(uint64_t ms) {
  std::array<bool, kStampCells> bits{};
  uint64_t v = ms & kValueMask;
  uint8_t crc = StampCRC8(valueBytes(v));
  bits[0] = true;
  bits[1] = false;
  for (int i = 0; i < kStampValueBits; i++) bits[2 + i] = (v >> (kStampValueBits - 1 - i)) & 1;
  for (int i = 0; i < kStampCRCBits; i++) bits[2 + kStampValueBits + i] = (crc >> (kStampCRCBits - 1 - i)) & 1;
  return bits;
}

}  // namespace

uint8_t StampCRC8(std::span<const uint8_t> bytes) {
  uint8_t crc = 0;
  for (uint8_t b : bytes) {
    crc ^= b;
    // When a 1 is shifted out at the top, the polynomial is xored in; the single byte 0x01 gives
    // 0x07.
    for (int k = 0; k < 8; k++) crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

void PaintStamp(RGBAImage& img, uint64_t ms) {
  const int w = img.Width();
  // At width 1280 a cell is 16 pixels high; below width 40 the side rounds to 0 and nothing is
  // painted.
  const int side = std::min(edge(1, w), img.Height());
  const auto bits = cellBits(ms);
  for (int i = 0; i < kStampCells; i++) {
    const uint8_t level = bits[i] ? 255 : 0;
    // Each cell ends where the next begins, so rounding leaves no gaps: at width 1000 the first
    // two cells are 13 and 12 pixels wide.
    const int x0 = edge(i, w), x1 = edge(i + 1, w);
    for (int y = 0; y < side; y++) {
      uint8_t* p = img.Row(y) + static_cast<ptrdiff_t>(x0) * 4;
      for (int x = x0; x < x1; x++, p += 4) {
        p[0] = p[1] = p[2] = level;
        p[3] = 255;
      }
    }
  }
}

std::optional<uint64_t> ReadStamp(const RGBAView& pic) {
  const int w = pic.Width();
  const int side = edge(1, w);
  if (side < kMinCellSide || pic.Height() < side) return std::nullopt;

  // Luma (BT.601, times 1000) averaged over the 3 x 3 pixels at a cell's middle.
  auto sample = [&](int i) {
    const int x0 = edge(i, w), x1 = edge(i + 1, w);
    const int cx = (x0 + x1) / 2, cy = side / 2;
    int64_t sum = 0;
    for (int y = cy - 1; y <= cy + 1; y++) {
      const uint8_t* row = pic.Row(y);
      for (int x = cx - 1; x <= cx + 1; x++) {
        const uint8_t* p = row + static_cast<ptrdiff_t>(x) * 4;
        sum += 299 * p[0] + 587 * p[1] + 114 * p[2];
      }
    }
    // The mean keeps the factor of 1000, running from 0 to 255000, which is why the contrast limit
    // is multiplied as well.
    return static_cast<int>(sum / 9);
  };
  const int white = sample(0), black = sample(1);
  if (white - black < kMinContrast * 1000) return std::nullopt;
  // Halfway between the references, so a picture whose levels were shifted or compressed evenly
  // still reads correctly.
  const int mid = (white + black) / 2;

  uint64_t v = 0;
  for (int i = 0; i < kStampValueBits; i++) v = (v << 1) | (sample(2 + i) > mid ? 1 : 0);
  uint8_t crc = 0;
  for (int i = 0; i < kStampCRCBits; i++) crc = static_cast<uint8_t>((crc << 1) | (sample(2 + kStampValueBits + i) > mid ? 1 : 0));
  if (crc != StampCRC8(valueBytes(v))) return std::nullopt;
  return v;
}

}  // namespace tendra
