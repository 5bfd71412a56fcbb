// Pictures for the drawing tests: SVG rendered by librsvg, buffers compared
// as the screen shows them over black.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "ui/image.h"

namespace tendra::testing {

// A picture as opaque RGB over black, 3 bytes a pixel.
struct RGB {
  int W = 0;
  int H = 0;
  std::vector<uint8_t> Px;
  const uint8_t* at(int x, int y) const { return &Px[(static_cast<size_t>(y) * W + x) * 3]; }
};

// Cairo's premultiplied ARGB32 words over black.
RGB FromPremultiplied(const uint32_t* px, int w, int h);
// Straight RGBA over black.
RGB FromRGBA(const DecodedImage& img);

// The SVG document rendered at width x height pixels by rsvg-convert.
Result<DecodedImage> RenderSVG(const std::string& svg, int width, int height);

struct Difference {
  double Mean = 0;      // mean absolute difference per channel, 0..255
  double FarShare = 0;  // share of blocks with a channel more than kFar apart
  double Worst = 0;     // the largest channel difference of kCoarse blocks
};
inline constexpr int kCoarse = 16;
inline constexpr int kBlock = 4;
inline constexpr int kFar = 40;
Difference Compare(const RGB& a, const RGB& b);

}  // namespace tendra::testing
