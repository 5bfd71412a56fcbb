// The retained drawing model: a scene is one frame of a window, as a list of
// drawing operations and the regions that react to the mouse. Coordinates are
// logical units (one pixel at 96 DPI), origin top-left, y downwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tendra {

struct PanelRect {
  double X = 0;
  double Y = 0;
  double W = 0;
  double H = 0;
};

struct PanelPoint {
  double X = 0;
  double Y = 0;
};

// Operation kinds; an operation of any other kind draws nothing.
inline constexpr std::string_view kOpFill = "fill";        // rounded rectangle, optional vertical gradient
inline constexpr std::string_view kOpOutline = "outline";  // stroked rounded rectangle
inline constexpr std::string_view kOpLine = "line";        // open polyline, round caps and joins
inline constexpr std::string_view kOpArc = "arc";          // stroked arc inscribed in R
inline constexpr std::string_view kOpCircle = "circle";    // filled circle centred in R
inline constexpr std::string_view kOpText = "text";        // one line of text, vertically centred in R
inline constexpr std::string_view kOpImage = "image";      // named image fitted into R

// Text alignment inside R.
inline constexpr int kAlignStart = 0;
inline constexpr int kAlignCenter = 1;
inline constexpr int kAlignEnd = 2;

// One drawing operation. Colours are 0xAARRGGBB, not premultiplied. Each kind
// reads only some of the fields.
struct PanelOp {
  std::string Kind;
  PanelRect R;
  double Round = 0;
  uint32_t Color = 0;
  uint32_t Color2 = 0;  // "fill": bottom of a vertical gradient; 0 is a solid fill
  double Width = 0;
  double Start = 0;  // degrees, 0 along +x, clockwise on screen
  double Sweep = 0;  // degrees, clockwise
  std::vector<PanelPoint> Pts;
  std::string Text;
  double Size = 0;
  int Weight = 0;  // 100..900; 0 is 400
  bool Mono = false;
  int Align = kAlignStart;
  double Tracking = 0;  // extra space after every character
  bool Follow = false;  // continues the text operation before it on the same line
  std::string Image;
};

// A region that reacts to the mouse. Names starting with "_" are handled by
// the panel window itself.
struct PanelHit {
  std::string Name;
  PanelRect R;
  bool Button = false;  // hover and press looks, hand cursor, reports clicks
  bool Drag = false;    // pressing here moves the window
};

// What the mouse is doing, so that scenes can draw hover and pressed looks.
struct PanelState {
  std::string Hover;
  std::string Down;
};

struct PanelScene {
  int W = 0;
  int H = 0;
  std::vector<PanelOp> Ops;    // later ones paint over earlier ones
  std::vector<PanelHit> Hits;  // later ones lie above earlier ones
  bool Animate = false;        // depends on the clock: redraw often
};

// A font-free estimate of the advance width of text in logical units, used
// alike by the scenes (centring, pills, word wrap) and both back ends.
double TextWidth(std::string_view text, int weight, bool mono, double size);

}  // namespace tendra
