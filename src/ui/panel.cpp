/*
 * Does the window-free arithmetic and mouse logic of a panel: finding the hit under a point,
 * working out the scale, placing the window and turning mouse events into actions. panelMouse
 * keeps the hovered and pressed button names in st_ between events, and each call returns what the
 * window must do, such as redraw, drag or report a click. Hits are looked up in the scene passed
 * with the event.
 */
#include "ui/panel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tendra {

const PanelHit* topHit(const PanelScene& scene, double px, double py) {
  for (auto it = scene.Hits.rbegin(); it != scene.Hits.rend(); ++it) {
    const PanelRect& r = it->R;
    // Right and bottom edges are excluded, so a point on the border of two adjoining hits belongs
    // to one.
    if (r.X <= px && px < r.X + r.W && r.Y <= py && py < r.Y + r.H) return &*it;
  }
  return nullptr;
}

double scaleForDPI(double dpi) { return std::max(1.0, dpi / kDefaultDPI); }

double xftDPI(std::string_view resources) {
  constexpr std::string_view key = "Xft.dpi:";
  size_t pos = 0;
  while (pos < resources.size()) {
    size_t end = resources.find('\n', pos);
    if (end == std::string_view::npos) end = resources.size();
    std::string_view line = resources.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with(key)) continue;
    // The first matching line decides, even when its value is bad. The copy gives strtod the
    // terminating zero that a string_view lacks.
    std::string value(line.substr(key.size()));
    char* stop = nullptr;
    const double dpi = std::strtod(value.c_str(), &stop);
    if (stop != value.c_str() && std::isfinite(dpi) && dpi > 0) return dpi;
    return kDefaultDPI;
  }
  return kDefaultDPI;
}

std::pair<int, int> placePanel(panelArea work, int w, int h, double scale, bool bar) {
  const int x = work.X + (work.W - w) / 2;
  if (bar) return {x, work.Y + static_cast<int>(std::floor(kBarTopGap * scale))};
  return {x, work.Y + (work.H - h) / 2};
}

std::pair<int, int> keepInside(panelArea work, int x, int y, int w, int h) {
  // The outer max wins for a window larger than the area, which is then aligned to the left and
  // top edges.
  x = std::max(work.X, std::min(x, work.X + work.W - w));
  y = std::max(work.Y, std::min(y, work.Y + work.H - h));
  return {x, y};
}

namespace {
std::string buttonAt(const PanelScene& scene, double px, double py) {
  const PanelHit* hit = topHit(scene, px, py);
  return hit != nullptr && hit->Button ? hit->Name : std::string();
}
}  // namespace

mouseAction panelMouse::move(const PanelScene& scene, double px, double py) {
  mouseAction a;
  std::string hover = buttonAt(scene, px, py);
  if (hover != st_.Hover) {
    st_.Hover = std::move(hover);
    a.redraw = true;
  }
  return a;
}

mouseAction panelMouse::down(const PanelScene& scene, double px, double py) {
  mouseAction a;
  const PanelHit* hit = topHit(scene, px, py);
  if (hit == nullptr) return a;
  if (hit->Button) {
    st_.Down = hit->Name;
    a.redraw = true;
  } else if (hit->Drag) {
    a.drag = true;
  }
  return a;
}

mouseAction panelMouse::up(const PanelScene& scene, double px, double py) {
  mouseAction a;
  if (st_.Down.empty()) return a;
  std::string pressed = std::move(st_.Down);
  st_.Down.clear();
  a.redraw = true;
  // Down is already cleared here, so a release elsewhere ends the press without a click.
  if (buttonAt(scene, px, py) == pressed) a.click = std::move(pressed);
  return a;
}

mouseAction panelMouse::leave() {
  mouseAction a;
  a.redraw = !st_.Hover.empty();
  st_.Hover.clear();
  return a;
}

mouseAction panelMouse::lost() {
  st_.Down.clear();
  return {};
}

}  // namespace tendra
