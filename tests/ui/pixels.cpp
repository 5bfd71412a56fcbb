#include "ui/pixels.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <algorithm>

#include <fmt/format.h>

namespace tendra::testing {

RGB FromPremultiplied(const uint32_t* px, int w, int h) {
  RGB out{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
    out.Px[3 * i] = static_cast<uint8_t>(px[i] >> 16);
    out.Px[3 * i + 1] = static_cast<uint8_t>(px[i] >> 8);
    out.Px[3 * i + 2] = static_cast<uint8_t>(px[i]);
  }
  return out;
}

RGB FromRGBA(const DecodedImage& img) {
  RGB out{img.W, img.H, std::vector<uint8_t>(static_cast<size_t>(img.W) * img.H * 3)};
  for (size_t i = 0; i < static_cast<size_t>(img.W) * img.H; ++i) {
    const unsigned a = img.RGBA[4 * i + 3];
    for (int c = 0; c < 3; ++c) out.Px[3 * i + c] = static_cast<uint8_t>((img.RGBA[4 * i + c] * a + 127) / 255);
  }
  return out;
}

// librsvg ignores dominant-baseline, so its texts sit on the middle line
// instead of around it. Shifting each text element's first span down by half
// of (ascent − descent) of the interface font (Inter: 0.969 and 0.242 em) puts
// it where a browser draws it.
constexpr double kCentralShift = (0.96875 - 0.2421875) / 2;

std::string withCentralBaselines(const std::string& svg) {
  static const std::regex first(R"re((dominant-baseline="central"><tspan font-size=")([0-9.]+)")re");
  std::string out;
  auto it = svg.cbegin();
  for (std::sregex_iterator m(svg.begin(), svg.end(), first), end; m != end; ++m) {
    out.append(it, (*m)[0].first);
    const double size = std::stod((*m)[2].str());
    out += fmt::format(R"re({}{}" dy="{:.2f}")re", (*m)[1].str(), (*m)[2].str(), size * kCentralShift);
    it = (*m)[0].second;
  }
  out.append(it, svg.cend());
  return out;
}

Result<DecodedImage> RenderSVG(const std::string& svgDoc, int width, int height) {
  const std::string svg = withCentralBaselines(svgDoc);
  char dir[] = "/tmp/tendra-svg-XXXXXX";
  if (mkdtemp(dir) == nullptr) return NewError("no temporary folder");
  const std::filesystem::path in = std::filesystem::path(dir) / "in.svg", out = std::filesystem::path(dir) / "out.png";
  std::ofstream(in) << svg;
  const std::string cmd =
      fmt::format("rsvg-convert -w {} -h {} -o '{}' '{}'", width, height, out.string(), in.string());
  const int rc = std::system(cmd.c_str());
  std::ifstream f(out, std::ios::binary);
  std::vector<uint8_t> png{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  std::filesystem::remove_all(dir);
  if (rc != 0) return Errorf("rsvg-convert failed: {}", rc);
  return DecodePNG(png);
}

namespace {

// The mean of channel c over the size x size block at (bx, by) in blocks.
double blockMean(const RGB& img, int bx, int by, int size, int c) {
  int sum = 0;
  for (int y = by * size; y < (by + 1) * size; ++y)
    for (int x = bx * size; x < (bx + 1) * size; ++x) sum += img.at(x, y)[c];
  return sum / static_cast<double>(size * size);
}

}  // namespace

// Blocks of kBlock x kBlock pixels are averaged first, so that anti-aliasing
// of the two renderers does not count, while a missing or moved shape does.
Difference Compare(const RGB& a, const RGB& b) {
  Difference d;
  if (a.W != b.W || a.H != b.H || a.Px.empty()) return {255, 1, 255};
  const int bw = a.W / kBlock, bh = a.H / kBlock;
  double sum = 0;
  size_t far = 0;
  for (int by = 0; by < bh; ++by)
    for (int bx = 0; bx < bw; ++bx) {
      bool isFar = false;
      for (int c = 0; c < 3; ++c) {
        const double diff = std::abs(blockMean(a, bx, by, kBlock, c) - blockMean(b, bx, by, kBlock, c));
        sum += diff;
        isFar = isFar || diff > kFar;
      }
      far += isFar;
    }
  d.Mean = sum / (static_cast<double>(bw) * bh * 3);
  d.FarShare = static_cast<double>(far) / (static_cast<double>(bw) * bh);
  // The worst coarse block: a missing or moved picture or line of text.
  for (int cy = 0; cy < a.H / kCoarse; ++cy)
    for (int cx = 0; cx < a.W / kCoarse; ++cx)
      for (int c = 0; c < 3; ++c)
        d.Worst = std::max(d.Worst, std::abs(blockMean(a, cx, cy, kCoarse, c) - blockMean(b, cx, cy, kCoarse, c)));
  return d;
}

}  // namespace tendra::testing

// Fontconfig keeps parts of its configuration unreachable until exit; that is
// the library's own memory, not a leak of the canvas.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
