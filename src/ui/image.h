// Decoded pictures for the panels' "image" operations.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace tendra {

// Straight (not premultiplied) RGBA rows, top-down, 4·W bytes a row.
struct DecodedImage {
  int W = 0;
  int H = 0;
  std::vector<uint8_t> RGBA;
};

// A panel's image set: name -> picture.
using PanelImageSet = std::map<std::string, std::shared_ptr<const DecodedImage>, std::less<>>;

// Decodes a PNG file of any colour type into RGBA.
Result<DecodedImage> DecodePNG(std::span<const uint8_t> png);

// Pictures larger than this on either side are refused.
inline constexpr int kMaxImageSide = 8192;

}  // namespace tendra
