// A borderless, per-pixel transparent window whose whole look comes from a
// scene function, with the mouse handling that the scene's hits describe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/result.h"
#include "core/timeutil.h"
#include "ui/image.h"
#include "ui/scene.h"

namespace tendra {

struct PanelOptions {
  std::string Title;
  bool Bar = false;  // topmost, never focused, no taskbar entry
  std::function<PanelScene(const PanelState&)> Scene;  // called on the panel's thread
  PanelImageSet Images;
  std::function<void(const std::string& name)> OnClick;  // a button other than "_min" and "_close"
  std::function<void()> OnClose;  // "_close", and the main window's close command
  std::string Display;            // the X display; empty: $DISPLAY
};

// All calls may come from any thread; none blocks on the panel's thread but
// Close, which waits at most kPanelCloseWait.
class Panel {
 public:
  virtual ~Panel() = default;
  virtual void Show(bool show) = 0;
  virtual void Refresh() = 0;
  virtual void SetTopmost(bool topmost) = 0;
  virtual void Close() = 0;
};

inline constexpr Duration kPanelCloseWait = 3s;
inline constexpr Duration kRedrawIdle = 500ms;
inline constexpr Duration kRedrawAnimating = 40ms;
// Window managers that ignore "keep above" get the bar raised this often.
inline constexpr Duration kBarRaiseEvery = 1s;
inline constexpr double kDefaultDPI = 96;
// The bar stands this many logical units below the work area's top edge.
inline constexpr double kBarTopGap = 4;

// Opens a panel on the X display: its own thread and display connection; the
// window exists hidden when this returns.
Result<std::shared_ptr<Panel>> OpenPanel(PanelOptions opts);

// The X11 window of a panel opened by OpenPanel (tests find it with this).
unsigned long PanelWindow(const Panel& p);

// --- logic shared by the platform code, free of any window system ---

// The topmost hit containing the point (logical units), searching from the
// last hit to the first; null when none.
const PanelHit* topHit(const PanelScene& scene, double px, double py);

// Device pixels per logical unit, never below 1.
double scaleForDPI(double dpi);

// Xft.dpi from an X resource database text; kDefaultDPI when absent or bad.
double xftDPI(std::string_view resources);

struct panelArea {
  int X = 0, Y = 0, W = 0, H = 0;
};

// Where a window of w x h pixels goes in the work area: centred, or for the
// bar centred at the top edge, kBarTopGap units down.
std::pair<int, int> placePanel(panelArea work, int w, int h, double scale, bool bar);

// A window that grew keeps its place but is moved back inside the work area
// where it would reach past an edge.
std::pair<int, int> keepInside(panelArea work, int x, int y, int w, int h);

// What a mouse event asks of the panel.
struct mouseAction {
  bool redraw = false;
  bool drag = false;  // move the window with the pointer
  std::string click;  // a completed click on this button
};

// Hover, press and click: a click needs the press and the release on the
// same button; a press on a Drag hit that is no button starts a drag.
class panelMouse {
 public:
  mouseAction move(const PanelScene& scene, double px, double py);
  mouseAction down(const PanelScene& scene, double px, double py);
  mouseAction up(const PanelScene& scene, double px, double py);
  mouseAction leave();
  mouseAction lost();  // the press ended elsewhere (grab lost)
  const PanelState& state() const { return st_; }

 private:
  PanelState st_;
};

}  // namespace tendra
