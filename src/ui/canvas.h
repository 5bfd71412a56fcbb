// Draws scenes with Cairo and Pango into a premultiplied ARGB buffer: the
// drawing layer of the panel windows.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ui/image.h"
#include "ui/scene.h"

namespace tendra {

// A point in device pixels.
struct PtF {
  float X = 0;
  float Y = 0;
};

inline constexpr int kRoundRectPoints = 60;  // four quarter circles of 15 points
inline constexpr int kCirclePoints = 40;

// The outline of a rounded rectangle, the radius clamped to half the smaller
// side; corners from bottom-right, clockwise on screen.
std::vector<PtF> roundRect(float x, float y, float w, float h, float r);
std::vector<PtF> circle(float cx, float cy, float r);

// Font families in fallback order; the first installed one is used.
struct FontFamilies {
  std::vector<std::string> Regular;
  std::vector<std::string> Semibold;
  std::vector<std::string> Mono;
};

// The window's own families first, then the fonts this platform installs.
FontFamilies DefaultFontFamilies();

// The drawing state of one window: fonts and converted images are cached for
// its whole life (a new scale makes new fonts beside the old ones). Bound to
// the thread that uses it; nothing in it reports errors: an operation that
// cannot be drawn is skipped and drawing goes on.
class SceneCanvas {
 public:
  // lookup answers the "image" operations; it is asked once per name.
  using ImageLookup = std::function<std::shared_ptr<const DecodedImage>(const std::string& name)>;

  explicit SceneCanvas(ImageLookup lookup, FontFamilies families = DefaultFontFamilies());
  explicit SceneCanvas(const PanelImageSet& images, FontFamilies families = DefaultFontFamilies());
  ~SceneCanvas();
  SceneCanvas(const SceneCanvas&) = delete;
  SceneCanvas& operator=(const SceneCanvas&) = delete;

  // Clears the buffer to transparent and draws the scene at scale (device
  // pixels per logical unit). pixels holds height rows of stride bytes in
  // Cairo's ARGB32 layout (premultiplied, native-endian 0xAARRGGBB words).
  void Draw(const PanelScene& scene, double scale, uint8_t* pixels, int width, int height, int stride);

  // The measured advance of text in device pixels with the font of op at scale.
  float Measure(const PanelOp& op, double scale, const std::string& text);

 private:
  struct impl;
  std::unique_ptr<impl> d_;
};

}  // namespace tendra
