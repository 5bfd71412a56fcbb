// The scenes of the support window and of the "connected" bar: pure functions
// of what they show, the brand, the time and the mouse.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/view.h"
#include "core/timeutil.h"
#include "ui/scene.h"

namespace tendra {

// Palette (0xAARRGGBB).
inline constexpr uint32_t cardTop = 0xF719223A;
inline constexpr uint32_t cardBottom = 0xF7141B2E;
inline constexpr uint32_t cardEdge = 0x24FFFFFF;
inline constexpr uint32_t textMain = 0xFFE8EEFC;
inline constexpr uint32_t textDim = 0xFF9AA8C7;
inline constexpr uint32_t chipFill = 0x10FFFFFF;
inline constexpr uint32_t quietFill = 0x14FFFFFF;
inline constexpr uint32_t quietHover = 0x22FFFFFF;
inline constexpr uint32_t dangerRed = 0xFFEF4444;
inline constexpr uint32_t dangerLight = 0xFFF87171;
inline constexpr uint32_t liveGreen = 0xFF22C55E;

// The name of the logo in a panel's image set.
inline constexpr std::string_view kLogoImage = "logo";

// Collects the operations and hits of a scene being built.
struct sceneBuilder {
  std::vector<PanelOp> ops;
  std::vector<PanelHit> hits;

  void fill(PanelRect r, double round, uint32_t color, uint32_t color2 = 0);
  void outline(PanelRect r, double round, uint32_t color, double width);
  void line(std::vector<PanelPoint> pts, uint32_t color, double width);
  void arc(PanelRect r, double start, double sweep, uint32_t color, double width);
  void circle(PanelRect r, uint32_t color);
  void image(PanelRect r, std::string_view name);
  // A text operation; returns it so that callers can set the rarer fields.
  PanelOp& text(PanelRect r, std::string_view text, double size, int weight, uint32_t color, int align);
  void hit(std::string_view name, PanelRect r, bool button, bool drag);

  // A soft shadow of 14 translucent layers, shifted 6 units down.
  void shadow(double x, double y, double w, double h, double radius);
  // The brand logo centred on cx below y, h high; returns the block's height.
  double logo(double cx, double y, double h, const Brand& brand);
  // A three-quarter ring that turns once per second.
  void spinner(uint32_t color, Time now, double cx, double cy, double r);
  // A primary (accent) or quiet button with its label and hit.
  void button(const PanelState& state, std::string_view name, std::string_view label, double x, double y,
              double w, double h, bool primary, const Brand& brand);
};

// Splits text into lines no wider than maxWidth by the TextWidth estimate,
// breaking only at white space; a longer word stands alone on its line.
std::vector<std::string> wrap(std::string_view text, int weight, double size, double maxWidth);

// The main support window for every screen of View.
PanelScene MainScene(const View& view, const Brand& brand, Time now, const PanelState& state);

// The always-on-top bar shown while a technician is connected.
PanelScene BarScene(const View& view, const Brand& brand, Time now, const PanelState& state);

}  // namespace tendra
