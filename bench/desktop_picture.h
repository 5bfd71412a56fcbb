// A generated 1920 x 1080 desktop for the benchmarks: a flat wallpaper, a
// light window with lines of dark anti-aliased text-like glyphs, a title bar,
// a task bar, and a photo-like region (gradient plus noise).
#pragma once

#include <cstdint>
#include <random>

#include "video/picture.h"

namespace tendra::bench {

// Paints the picture pixel by pixel, with regions placed as fractions of the size: at 1920 x 1080
// the window spans x 160 to 1119 and y 108 to 917. The regions are tested in order, so the task
// bar wins over the other two. The noise has a fixed seed and the glyphs come from a hash of their
// cell, so repeated runs of one build get the same picture.
inline RGBAImage DesktopPicture(int w = 1920, int h = 1080) {
  RGBAImage img(w, h);
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> noise(-18, 18);
  auto clamp8 = [](int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
  const int winX0 = w / 12, winX1 = w * 7 / 12, winY0 = h / 10, winY1 = h * 17 / 20;
  const int photoX0 = w * 5 / 8, photoX1 = w * 15 / 16, photoY0 = h / 6, photoY1 = h * 2 / 3;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.Row(y) + 4 * x;
      int r = 32, g = 84, b = 128;  // wallpaper
      if (y >= h - 40) {
        r = 24, g = 24, b = 30;  // task bar
      } else if (x >= photoX0 && x < photoX1 && y >= photoY0 && y < photoY1) {
        int fx = (x - photoX0) * 255 / (photoX1 - photoX0), fy = (y - photoY0) * 255 / (photoY1 - photoY0);
        r = clamp8(fx / 2 + 90 + noise(rng));
        g = clamp8(160 - fy / 3 + noise(rng));
        b = clamp8(60 + (fx + fy) / 4 + noise(rng));
      } else if (x >= winX0 && x < winX1 && y >= winY0 && y < winY1) {
        if (y < winY0 + 30) {
          r = 45, g = 90, b = 170;  // title bar
        } else {
          int line = (y - winY0 - 30) / 22, ly = (y - winY0 - 30) % 22, glyph = (x - winX0) / 9, gx = (x - winX0) % 9;
          unsigned hash = static_cast<unsigned>(glyph) * 2654435761u + static_cast<unsigned>(line) * 40503u;
          bool inText = ly >= 6 && ly < 17 && gx < 7 && (hash >> 9) % 6 != 0 && (hash >> 13) % 23 != 0;
          int stemAt = (hash >> 3) % 2 ? 1 : 5, barAt = hash % 2 ? 6 : 11;
          int ink = 0;
          if (inText) {
            if (gx == stemAt) ink = 255;
            else if (gx == stemAt + 1 || gx == stemAt - 1) ink = 70;  // anti-aliased edge
            // Tested after the stem, so a bar replaces the stem's ink where they cross.
            if ((ly == barAt || ly == 16) && gx >= 1 && gx <= 5) ink = 220;
          }
          r = 248 - ink * 210 / 255;
          g = 248 - ink * 210 / 255;
          b = 250 - ink * 200 / 255;
        }
      }
      p[0] = static_cast<uint8_t>(r), p[1] = static_cast<uint8_t>(g), p[2] = static_cast<uint8_t>(b), p[3] = 255;
    }
  }
  return img;
}

}  // namespace tendra::bench
