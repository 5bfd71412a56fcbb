// Pictures for the video tests.
#pragma once

#include <cstdint>
#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "video/picture.h"

namespace tendra::testpic {

inline RGBAImage Filled(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  RGBAImage img(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.Row(y) + 4 * x;
      p[0] = r, p[1] = g, p[2] = b, p[3] = a;
    }
  }
  return img;
}

inline RGBAImage Noise(int w, int h, uint32_t seed) {
  RGBAImage img(w, h);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < 4 * w; ++x) img.Row(y)[x] = static_cast<uint8_t>(rng());
  }
  return img;
}

// Something like a desktop: a light window with lines of dark text-like
// glyphs (stems and bars, softened at their edges), a title bar, and a smooth
// photo-like gradient on the right.
inline RGBAImage Desktop(int w, int h) {
  RGBAImage img(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.Row(y) + 4 * x;
      p[3] = 255;
      if (x >= w * 2 / 3) {
        p[0] = static_cast<uint8_t>(60 + 150 * (x - w * 2 / 3) / (w / 3 + 1));
        p[1] = static_cast<uint8_t>(90 + 120 * y / h);
        p[2] = static_cast<uint8_t>(160 - 80 * y / h);
        continue;
      }
      if (y < 24) {
        p[0] = 40, p[1] = 70, p[2] = 140;
        continue;
      }
      int line = (y - 24) / 20, ly = (y - 24) % 20, glyph = x / 8, gx = x % 8;
      unsigned hash = static_cast<unsigned>(glyph * 2654435761u + line * 40503u);
      bool inText = ly >= 5 && ly < 15 && gx < 6 && (hash >> 7) % 7 != 0 && x > 16;
      bool stem = gx == ((hash >> 3) % 2 ? 1 : 4);
      bool bar = ly == (hash % 2 ? 5 : 9) || ly == 14;
      int ink = inText && (stem || (bar && gx >= 1 && gx <= 4)) ? 1 : 0;
      uint8_t v = ink ? 50 : 245;
      p[0] = v, p[1] = v, p[2] = static_cast<uint8_t>(ink ? 60 : 250);
    }
  }
  return img;
}

// The same content as src, placed at (ox, oy) in a buffer whose rows are
// pad bytes wider than needed; the view keeps buf alive only as long as buf.
inline RGBAView Offset(const RGBAImage& src, int ox, int oy, int pad, std::vector<uint8_t>& buf) {
  const int stride = src.Stride() + pad;
  buf.assign(static_cast<size_t>(stride) * src.Height(), 0xAB);
  for (int y = 0; y < src.Height(); ++y) {
    std::copy(src.Data() + static_cast<size_t>(y) * src.Stride(),
              src.Data() + static_cast<size_t>(y + 1) * src.Stride(), buf.data() + static_cast<size_t>(y) * stride);
  }
  return RGBAView{buf.data(), stride, Rect{ox, oy, ox + src.Width(), oy + src.Height()}};
}

// A picture rewritten in place, as a screen grab is, with its row stamps:
// rows that change get fresh stamps.
struct Rewritten {
  RGBAImage pic;
  RowStamps stamps;
  explicit Rewritten(RGBAImage start) : pic(std::move(start)) { stamps.Reset(pic.Height()); }
  RGBAView View() const {
    RGBAView v = pic.View();
    v.Stamps = stamps.Data();
    return v;
  }
  // Rows [y0, y1) become those of from (a picture as wide) and are stamped.
  void CopyRows(const RGBAImage& from, int y0, int y1) {
    const RGBAView src = from.View();
    for (int y = y0; y < y1; ++y) std::copy(src.Row(y), src.Row(y) + 4 * src.Width(), pic.Row(y));
    stamps.Mark(y0, y1);
  }
};

}  // namespace tendra::testpic
