/*
 * Draws small scenes into a pixel buffer and measures what came out: single pixels, transparency
 * and the columns that text covers. Text is drawn in pure red, green or blue, so its softened
 * edges can be found by hue without knowing the exact glyphs. Short helpers build the fill and
 * text operations and render a scene at a given scale. The last test compares whole screens with
 * an SVG rendering of the same scene.
 */
#include "ui/canvas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "records/brand.h"
#include "ui/pixels.h"
#include "ui/samples.h"
#include "ui/scenes.h"
#include "ui/svg.h"

namespace tendra {
namespace {

using testing::Compare;
using testing::FromPremultiplied;
using testing::FromRGBA;
using testing::RenderSVG;

// A canvas-sized buffer of Cairo ARGB32 words.
struct buffer {
  int w, h;
  std::vector<uint32_t> px;
  // The buffer starts out filled with a visible colour, so a pixel that Draw failed to clear shows
  // up as not transparent.
  buffer(int w_, int h_) : w(w_), h(h_), px(static_cast<size_t>(w_) * h_, 0xDEADBEEF) {}
  uint32_t at(int x, int y) const { return px[static_cast<size_t>(y) * w + x]; }
  unsigned alpha(int x, int y) const { return at(x, y) >> 24; }
  // Columns [first, last] that hold a pixel of colour rgb in rows y0..y1; -1 when none.
  std::pair<int, int> columnsOf(uint32_t rgb, int y0, int y1) const {
    int first = -1, last = -1;
    // Columns are the outer loop, so the first hit is the leftmost and the last the rightmost.
    // Faint edge pixels, with alpha of 0x60 or less, are left out.
    for (int x = 0; x < w; ++x)
      for (int y = y0; y <= y1; ++y)
        if ((at(x, y) >> 24) > 0x60 && sameHue(at(x, y), rgb)) {
          if (first < 0) first = x;
          last = x;
        }
    return {first, last};
  }
  // The pixel leans to the one channel that rgb has (red, green or blue text).
  static bool sameHue(uint32_t px, uint32_t rgb) {
    // Cairo's colours are premultiplied, so a red edge pixel at half cover is about 0x80800000:
    // red 128 against 0, still clear of the margin of 40. Any rgb other than pure red or green is
    // treated as blue.
    const int r = (px >> 16) & 0xFF, g = (px >> 8) & 0xFF, b = px & 0xFF;
    if (rgb == 0xFF0000) return r > g + 40 && r > b + 40;
    if (rgb == 0x00FF00) return g > r + 40 && g > b + 40;
    return b > r + 40 && b > g + 40;
  }
};

buffer draw(SceneCanvas& cv, const PanelScene& scene, double scale = 1) {
  // Sizes are rounded up so that a fractional scale loses no edge: 101 at 1.5 gives 152 pixels.
  // Rows have no padding, hence the stride of four bytes a pixel.
  buffer b(static_cast<int>(std::ceil(scene.W * scale)), static_cast<int>(std::ceil(scene.H * scale)));
  cv.Draw(scene, scale, reinterpret_cast<uint8_t*>(b.px.data()), b.w, b.h, b.w * 4);
  return b;
}

// A second colour of 0 leaves a plain fill; any other makes a gradient that runs from the first
// colour at the top to the second at the bottom.
PanelOp fillOp(PanelRect r, double round, uint32_t color, uint32_t color2 = 0) {
  PanelOp op;
  op.Kind = kOpFill;
  op.R = r;
  op.Round = round;
  op.Color = color;
  op.Color2 = color2;
  return op;
}

PanelOp textOp(PanelRect r, std::string text, uint32_t color, int align, bool follow = false, double tracking = 0) {
  PanelOp op;
  op.Kind = kOpText;
  op.R = r;
  op.Text = std::move(text);
  op.Size = 14;
  op.Color = color;
  op.Align = align;
  op.Follow = follow;
  op.Tracking = tracking;
  return op;
}

TEST(CanvasTest, PolygonsHaveFixedPointsAndClampedRadius) {
  struct tc {
    float r;
    float wantR;  // radius after clamping
  };
  // The box is 40 by 10, so the radius is held to half the shorter side and 50 becomes 5. Radius 0
  // still gives all 60 points, with those of each corner falling together.
  for (tc c : {tc{4, 4}, tc{50, 5}, tc{0, 0}}) {
    const auto pts = roundRect(10, 20, 40, 10, c.r);
    ASSERT_EQ(pts.size(), 60u);
    // The first corner starts at angle 0 of the bottom-right centre.
    EXPECT_NEAR(pts[0].X, 50, 1e-4) << c.r;
    // The corner's centre lies one radius in from the right and bottom edges, so with radius 4 the
    // first point is (50, 26).
    EXPECT_NEAR(pts[0].Y, 30 - c.wantR, 1e-4) << c.r;
    // The third corner's middle point lies on the top-left arc at 225 degrees.
    const float d = c.wantR * (1 - std::sqrt(0.5f));
    // Each corner has 15 points, so the third starts at index 30 and its middle is 7 further on.
    // With radius 4, d is about 1.17 and the point is near (11.17, 21.17).
    EXPECT_NEAR(pts[30 + 7].X, 10 + d, 1e-3) << c.r;
    EXPECT_NEAR(pts[30 + 7].Y, 20 + d, 1e-3) << c.r;
    for (const PtF& p : pts) {
      EXPECT_GE(p.X, 10 - 1e-4);
      EXPECT_LE(p.X, 50 + 1e-4);
      EXPECT_GE(p.Y, 20 - 1e-4);
      EXPECT_LE(p.Y, 30 + 1e-4);
    }
  }
  const auto ring = circle(5, 6, 3);
  ASSERT_EQ(ring.size(), 40u);
  for (const PtF& p : ring) EXPECT_NEAR(std::hypot(p.X - 5, p.Y - 6), 3, 1e-4);
}

TEST(CanvasTest, FillsPillsRectanglesAndGradients) {
  SceneCanvas cv(PanelImageSet{});
  PanelScene s{100, 40, {}, {}, false};
  s.Ops = {fillOp({0, 0, 40, 10}, 50, 0xFFFF0000), fillOp({50, 0, 40, 10}, 0, 0xFF00FF00),
           fillOp({0, 20, 100, 20}, 0, 0xFF0000FF, 0xFFFF0000)};
  const buffer b = draw(cv, s);
  EXPECT_EQ(b.alpha(0, 0), 0u) << "a pill has round ends";
  EXPECT_EQ(b.at(20, 5), 0xFFFF0000u);
  EXPECT_EQ(b.at(50, 0), 0xFF00FF00u) << "radius 0 keeps the corner";
  EXPECT_EQ(b.alpha(95, 5), 0u) << "cleared to transparent";
  // The first and last rows of the gradient. Their centres lie half a row inside it, about 2.5
  // percent from the pure colours, so the limits below leave some room.
  const uint32_t top = b.at(50, 20), bottom = b.at(50, 39);
  EXPECT_GT(top & 0xFF, 0xE0u);
  EXPECT_LT((top >> 16) & 0xFF, 0x20u);
  EXPECT_GT((bottom >> 16) & 0xFF, 0xD0u);
  EXPECT_LT(bottom & 0xFF, 0x30u);
}

TEST(CanvasTest, StrokesNeverThinnerThanOnePixel) {
  SceneCanvas cv(PanelImageSet{});
  PanelOp line;
  line.Kind = kOpLine;
  line.Pts = {{2, 5.5}, {18, 5.5}};
  line.Color = 0xFFFFFFFF;
  // Centred at 5.5, a stroke of one pixel covers row 5 exactly. Drawn at its real width of 0.1 it
  // would reach only about a tenth of full alpha.
  line.Width = 0.1;
  const buffer b = draw(cv, PanelScene{20, 10, {line}, {}, false});
  EXPECT_GT(b.alpha(10, 5), 0xF0u);
  EXPECT_EQ(b.alpha(10, 3), 0u);
}

TEST(CanvasTest, TextIsCentredByItsMeasuredWidthAndCutWhenTooWide) {
  SceneCanvas cv(PanelImageSet{});
  // The estimate makes "iiii" narrow and "MMMM" wide; drawing centres by real widths.
  for (const std::string text : {"iiiiiiii", "MMMM", "Wg"}) {
    const buffer b = draw(cv, PanelScene{200, 30, {textOp({0, 0, 200, 30}, text, 0xFFFF0000, kAlignCenter)}, {}, false});
    const auto [first, last] = b.columnsOf(0xFF0000, 0, 29);
    ASSERT_GE(first, 0) << text;
    // The last column is inclusive, so 1 is added to get the middle: columns 90 to 109 give 100.
    // The tolerance allows for the blank space beside the glyphs.
    EXPECT_NEAR((first + last + 1) / 2.0, 100, 3) << text;
  }
  const std::string longText(60, 'W');
  const buffer b = draw(cv, PanelScene{200, 30, {textOp({20, 0, 100, 30}, longText, 0xFFFF0000, kAlignCenter)}, {}, false});
  const auto [first, last] = b.columnsOf(0xFF0000, 0, 29);
  EXPECT_LT(first, 24) << "an overlong centred text starts at the box";
  EXPECT_LE(last, 120) << "and is cut inside it";
}

TEST(CanvasTest, FollowersContinueFromTheLastMeasuredText) {
  SceneCanvas cv(PanelImageSet{});
  PanelOp first = textOp({0, 0, 300, 30}, "Velto", 0xFFFF0000, kAlignCenter);
  const float m = cv.Measure(first, 1, "Velto");
  // The follower's own box, 10 wide at the left edge, and its end alignment must both be ignored;
  // it starts where the first text stops.
  const buffer b = draw(
      cv, PanelScene{300, 30, {first, textOp({0, 0, 10, 30}, " is here", 0xFF00FF00, kAlignEnd, true)}, {}, false});
  const auto [gFirst, gLast] = b.columnsOf(0x00FF00, 0, 29);
  // Centred text of width m starts at (300 - m) / 2 and ends m later: a width of 40 would run from
  // 130 to 170.
  const double end = (300 - m) / 2 + m;
  EXPECT_GE(gFirst, end - 1);
  // The room to the right is for the space that the follower's text begins with.
  EXPECT_LE(gFirst, end + 8);
  EXPECT_GT(gLast, 20) << "its own narrow box does not cut it";

  // Letter-spaced text leaves the chain alone: with nothing measured before
  // it, the follower keeps its own box.
  const buffer c = draw(cv, PanelScene{300, 30,
                                      {textOp({0, 0, 100, 30}, "AB", 0xFFFF0000, kAlignStart, false, 3),
                                       textOp({200, 0, 100, 30}, "x", 0xFF0000FF, kAlignStart, true)},
                                      {}, false});
  EXPECT_GE(c.columnsOf(0x0000FF, 0, 29).first, 199);
}

TEST(CanvasTest, LetterSpacedTextIsCentredWithoutTheTrailingSpace) {
  SceneCanvas cv(PanelImageSet{});
  // Tracking puts 20 after each letter. If the gap after the C were counted, the letters would sit
  // 10 too far left, well outside the tolerance of 3.
  const buffer b = draw(cv, PanelScene{300, 30, {textOp({0, 0, 300, 30}, "ABC", 0xFFFF0000, kAlignCenter, false, 20)}, {}, false});
  const auto [first, last] = b.columnsOf(0xFF0000, 0, 29);
  EXPECT_NEAR((first + last + 1) / 2.0, 150, 3);
  EXPECT_GT(last - first, 60) << "the tracking spreads the letters";
}

TEST(CanvasTest, MissingFontDrawsNothingAndDrawingGoesOn) {
  FontFamilies none{{"No Such Family"}, {"No Such Family"}, {"No Such Family"}};
  SceneCanvas cv(PanelImageSet{}, none);
  // A Cairo context that has run into an error ignores all later drawing, so the fill placed after
  // the text shows that the context is still usable.
  const buffer b = draw(cv, PanelScene{100, 30,
                                      {textOp({0, 0, 100, 20}, "Hello", 0xFFFF0000, kAlignStart),
                                       fillOp({0, 20, 100, 10}, 0, 0xFF00FF00)},
                                      {}, false});
  EXPECT_EQ(b.columnsOf(0xFF0000, 0, 19).first, -1);
  EXPECT_EQ(b.at(50, 25), 0xFF00FF00u);
}

TEST(CanvasTest, ImagesFitTheirBoxAndAreLookedUpOnce) {
  // Two opaque red pixels side by side. Fitted into the 20 by 20 box they become 20 by 10,
  // covering rows 5 to 14, so row 10 is red and row 2 stays empty.
  auto red = std::make_shared<DecodedImage>(DecodedImage{2, 1, {255, 0, 0, 255, 255, 0, 0, 255}});
  int lookups = 0;
  SceneCanvas cv([&](const std::string& name) -> std::shared_ptr<const DecodedImage> {
    ++lookups;
    return name == "red" ? red : nullptr;
  });
  PanelOp img;
  img.Kind = kOpImage;
  img.R = {0, 0, 20, 20};
  img.Image = "red";
  PanelOp missing = img;
  missing.Image = "none";
  const PanelScene s{20, 20, {img, missing}, {}, false};
  const buffer b = draw(cv, s);
  // The second drawing must not ask again, not even for the name that gave null.
  draw(cv, s);
  EXPECT_EQ(lookups, 2) << "one per name, absent ones included";
  EXPECT_EQ(b.at(10, 10), 0xFFFF0000u);
  EXPECT_EQ(b.alpha(10, 2), 0u) << "kept its aspect, centred";
}

// Every screen drawn by the canvas looks like the SVG of the same scene (a
// screen without its logo is 50 or more apart in its worst block).
TEST(CanvasTest, ScreensMatchTheirSVG) {
  // A fixed time makes the scenes the same on every run.
  const Time now = Time{} + std::chrono::milliseconds(1'765'000'000'600);
  const Brand brand = BuiltinBrand();
  auto logo = DecodePNG(brand.Logo);
  ASSERT_TRUE(logo.ok());
  // Both renderers get the same logo, decoded for the canvas and as PNG bytes for the SVG, so a
  // difference comes from the drawing and not from the picture.
  PanelImageSet images{{"logo", std::make_shared<DecodedImage>(*logo)}};
  PanelImages pngs{{"logo", brand.Logo}};
  for (const auto& [key, view] : sampleViews(now)) {
    for (double scale : {1.0, 1.5}) {
      SceneCanvas cv(images);
      const PanelScene scene = view.Screen == "connected" ? BarScene(view, brand, now, {})
                                                          : MainScene(view, brand, now, {});
      const buffer b = draw(cv, scene, scale);
      auto svg = RenderSVG(PanelSVG(scene, pngs), b.w, b.h);
      ASSERT_TRUE(svg.ok()) << svg.error().Message();
      // The canvas holds premultiplied colours and the SVG rendering plain RGBA, so each is
      // converted before the two are compared.
      const auto d = Compare(FromPremultiplied(b.px.data(), b.w, b.h), FromRGBA(*svg));
      EXPECT_LT(d.Mean, 2.5) << key << " at " << scale;
      // The mean would hide a small missing part on a large screen; the worst block brings it out.
      EXPECT_LT(d.Worst, 32) << key << " at " << scale;
    }
  }
}

}  // namespace
}  // namespace tendra
