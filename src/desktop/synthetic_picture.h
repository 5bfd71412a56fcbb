// The generated picture of the synthetic desktop: a gradient with a text
// field and a button on it, a block that moves with time, a running clock,
// a cross where the pointer is and, over all of it, the capture time stamp.
// Input shows: each typed character adds a mark in the text field, and a
// left click on the button switches its colour.
#pragma once

#include <optional>
#include <string>

#include "core/timeutil.h"
#include "video/picture.h"

namespace tendra {

// A rectangle in fractions of the picture's size, Max exclusive.
struct FracRect {
  double X0 = 0;
  double Y0 = 0;
  double X1 = 0;
  double Y1 = 0;
  bool Contains(double x, double y) const { return x >= X0 && x < X1 && y >= Y0 && y < Y1; }
};

// The two places where the pointer takes another shape.
inline constexpr FracRect kSyntheticTextField{0.10, 0.70, 0.50, 0.78};
inline constexpr FracRect kSyntheticButton{0.60, 0.70, 0.80, 0.78};

// How fast the block crosses the picture, in pixels per second.
inline constexpr int kBlockPixelsPerSecond = 240;

struct PointerAt {
  double X = 0;  // fractions of the picture's size, 0 to 1
  double Y = 0;
};

struct SyntheticScene {
  int Width = 0;
  int Height = 0;
  Duration Elapsed{};              // animation time; the block and clock follow it
  std::optional<PointerAt> Pointer;  // none until the first move
  std::optional<uint64_t> StampMs;   // the capture time stamped over everything (video/stamp.h)
  int Typed = 0;                     // characters typed so far; the field shows as many as fit
  bool ButtonOn = false;             // the button was clicked an odd number of times
};

// Where the text field's marks go: mark i (0-based) is a square whose
// left edge is at Left + i * Pitch and top edge at Top, with sides of Side;
// all in fractions of the picture's width, but Top of its height. Fit of
// them fit into the field.
struct TypedMarks {
  static constexpr double Left = 0.11;
  static constexpr double Top = 0.72;
  static constexpr double Side = 0.014;
  static constexpr double Pitch = 0.02;
  static constexpr int Fit = 19;
};

inline constexpr uint8_t kButtonOnRGB[3] = {40, 180, 90};

// The cursor name shown at a pointer position: "text" over the text field,
// "pointer" over the button, "default" elsewhere.
std::string SyntheticCursorAt(double x, double y);

// Paints scenes. Keeps the background of the latest size and the picture
// buffer between calls, so one painter serves one caller at a time.
class SyntheticPainter {
 public:
  // The scene painted into the painter's buffer; valid until the next call.
  const RGBAImage& Paint(const SyntheticScene& scene);

 private:
  void paintBackground(int width, int height);

  RGBAImage background_;
  RGBAImage picture_;
};

}  // namespace tendra
