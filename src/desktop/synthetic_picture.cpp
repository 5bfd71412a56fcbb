/*
 * Builds each picture in layers: a cached background is copied first, then the lit button, the
 * typed marks, the block, the clock, the pointer cross and the stamp go over it, later layers
 * hiding earlier ones. The shapes drawn here come down to solid rectangles that are clipped in one
 * place, so their helpers compute positions without checking bounds. Nothing about the scene is
 * remembered between calls, only the two pixel buffers. The cursor lookup tests the same
 * rectangles that are painted, so shape and picture agree.
 */
#include "desktop/synthetic_picture.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "video/stamp.h"

namespace tendra {

namespace {

struct RGB {
  uint8_t R, G, B;
};

constexpr RGB kTextFieldColour{250, 250, 250};
constexpr RGB kButtonColour{40, 110, 220};
constexpr RGB kButtonOnColour{kButtonOnRGB[0], kButtonOnRGB[1], kButtonOnRGB[2]};
constexpr RGB kMarkColour{30, 30, 30};
constexpr RGB kBlockColour{245, 160, 30};
constexpr RGB kClockBackColour{20, 20, 20};
constexpr RGB kClockColour{120, 240, 120};
constexpr RGB kPointerColour{0, 0, 0};
constexpr RGB kPointerEdgeColour{255, 255, 255};

// 3 x 5 glyphs for the clock, one row per entry, bit 2 = left column.
constexpr std::array<std::array<uint8_t, 5>, 10> kDigits{{
    {7, 5, 5, 5, 7},  // 0
    {2, 6, 2, 2, 7},  // 1
    {7, 1, 7, 4, 7},  // 2
    {7, 1, 7, 1, 7},  // 3
    {5, 5, 7, 1, 1},  // 4
    {7, 4, 7, 1, 7},  // 5
    {7, 4, 7, 5, 7},  // 6
    {7, 1, 1, 1, 1},  // 7
    {7, 5, 7, 5, 7},  // 8
    {7, 5, 7, 1, 7},  // 9
}};
constexpr std::array<uint8_t, 5> kDot{0, 0, 0, 0, 2};

// Fills the rectangle [x0, x1) x [y0, y1), clipped to the picture.
void fill(RGBAImage& img, int x0, int y0, int x1, int y1, RGB c) {
  // A rectangle wholly outside ends up with no rows or no columns and draws nothing; one from -5
  // to 3 paints columns 0 to 2.
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, img.Width());
  y1 = std::min(y1, img.Height());
  for (int y = y0; y < y1; y++) {
    uint8_t* p = img.Row(y) + static_cast<ptrdiff_t>(x0) * 4;
    for (int x = x0; x < x1; x++, p += 4) {
      p[0] = c.R;
      p[1] = c.G;
      p[2] = c.B;
      p[3] = 255;
    }
  }
}

void fillFrac(RGBAImage& img, const FracRect& r, RGB c) {
  int w = img.Width(), h = img.Height();
  // Edges are cut down to whole pixels: at width 1280 the text field covers columns 128 to 639.
  fill(img, static_cast<int>(r.X0 * w), static_cast<int>(r.Y0 * h), static_cast<int>(r.X1 * w),
       static_cast<int>(r.Y1 * h), c);
}

void glyph(RGBAImage& img, const std::array<uint8_t, 5>& rows, int x, int y, int cell, RGB c) {
  for (int r = 0; r < 5; r++) {
    for (int col = 0; col < 3; col++) {
      // The masks are 4, 2 and 1 from left to right, so a row of 6 lights the left and middle
      // cells.
      if (rows[r] & (4 >> col)) fill(img, x + col * cell, y + r * cell, x + (col + 1) * cell, y + (r + 1) * cell, c);
    }
  }
}

// The elapsed time as seconds with tenths, "00042.7", drawn on a dark box.
void clock(RGBAImage& img, Duration elapsed) {
  // Negative time counts as zero, since a minus sign in the text would index outside kDigits.
  int64_t tenths = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 100);
  // Wraps to zero after 99999.9 seconds, which keeps the text at seven characters.
  std::string text = fmt::format("{:05d}.{}", (tenths / 10) % 100000, tenths % 10);
  int cell = std::max(2, img.Height() / 60);
  int x = img.Width() / 16, y = img.Height() / 2;
  int advance = cell * 4;
  // Each advance is three glyph columns plus a gap, and the last gap serves as the box's right
  // margin.
  fill(img, x - cell, y - cell, x + advance * static_cast<int>(text.size()), y + cell * 6, kClockBackColour);
  for (char ch : text) {
    glyph(img, ch == '.' ? kDot : kDigits[ch - '0'], x, y, cell, kClockColour);
    x += advance;
  }
}

// A square that moves to and fro along a band of the picture.
void block(RGBAImage& img, Duration elapsed) {
  int side = std::max(8, img.Height() / 8);
  int travel = std::max(1, img.Width() - side);
  int64_t ms = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  // Position runs over a there-and-back path of twice the travel. At 1280x720 the side is 90 and
  // the travel 1190, so after 5 seconds pos is 1200 and x is 1180, already heading back. Travel is
  // at least 1, or this would divide by zero in a narrow picture.
  int64_t pos = (ms * kBlockPixelsPerSecond / 1000) % (2 * static_cast<int64_t>(travel));
  int x = static_cast<int>(pos < travel ? pos : 2 * travel - pos);
  int y = img.Height() / 4;
  fill(img, x, y, x + side, y + side, kBlockColour);
}

void typedMarks(RGBAImage& img, int typed) {
  int w = img.Width(), h = img.Height();
  int side = std::max(1, static_cast<int>(TypedMarks::Side * w));
  int y = static_cast<int>(TypedMarks::Top * h);
  for (int i = 0; i < std::min(typed, TypedMarks::Fit); i++) {
    int x = static_cast<int>((TypedMarks::Left + i * TypedMarks::Pitch) * w);
    fill(img, x, y, x + side, y + side, kMarkColour);
  }
}

void cross(RGBAImage& img, const PointerAt& p) {
  // Scaling by the width less one puts 1.0 on the last column, not past it.
  int x = static_cast<int>(std::lround(p.X * (img.Width() - 1)));
  int y = static_cast<int>(std::lround(p.Y * (img.Height() - 1)));
  constexpr int kArm = 12;
  // Both light bars come before both dark ones; otherwise the second light bar would cut through
  // the dark cross at its centre.
  fill(img, x - kArm - 1, y - 2, x + kArm + 2, y + 3, kPointerEdgeColour);
  fill(img, x - 2, y - kArm - 1, x + 3, y + kArm + 2, kPointerEdgeColour);
  fill(img, x - kArm, y - 1, x + kArm + 1, y + 2, kPointerColour);
  fill(img, x - 1, y - kArm, x + 2, y + kArm + 1, kPointerColour);
}

}  // namespace

std::string SyntheticCursorAt(double x, double y) {
  if (kSyntheticTextField.Contains(x, y)) return "text";
  if (kSyntheticButton.Contains(x, y)) return "pointer";
  return "default";
}

void SyntheticPainter::paintBackground(int width, int height) {
  background_ = RGBAImage(width, height);
  for (int y = 0; y < height; y++) {
    uint8_t* p = background_.Row(y);
    auto g = static_cast<uint8_t>(y * 255 / std::max(1, height - 1));
    for (int x = 0; x < width; x++, p += 4) {
      p[0] = static_cast<uint8_t>(x * 255 / std::max(1, width - 1));
      p[1] = g;
      p[2] = 96;
      p[3] = 255;
    }
  }
  fillFrac(background_, kSyntheticTextField, kTextFieldColour);
  fillFrac(background_, kSyntheticButton, kButtonColour);
}

const RGBAImage& SyntheticPainter::Paint(const SyntheticScene& scene) {
  int w = std::max(scene.Width, 1), h = std::max(scene.Height, 1);
  // Both buffers are remade together, so their sizes and strides match for the copy below.
  if (background_.Width() != w || background_.Height() != h) {
    paintBackground(w, h);
    picture_ = RGBAImage(w, h);
  }
  std::memcpy(picture_.Data(), background_.Data(), static_cast<size_t>(picture_.Stride()) * h);
  if (scene.ButtonOn) fillFrac(picture_, kSyntheticButton, kButtonOnColour);
  typedMarks(picture_, scene.Typed);
  block(picture_, scene.Elapsed);
  clock(picture_, scene.Elapsed);
  if (scene.Pointer) cross(picture_, *scene.Pointer);
  // Painted last so that the cross cannot cover it; a stamp of 0 is still painted, as only its
  // presence is tested.
  if (scene.StampMs) PaintStamp(picture_, *scene.StampMs);
  return picture_;
}

}  // namespace tendra
