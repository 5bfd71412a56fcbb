/*
 * Checks the panel's helpers without opening a window: which hit lies under a point, the scale
 * taken from the X resources, where a window is placed, and what mouse events lead to. The mouse
 * tests share one small scene of overlapping hits. panelMouse keeps the hovered and pressed names
 * between calls and each call returns what has to happen next, so the order of calls is part of
 * the test.
 */
#include "ui/panel.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tendra {
namespace {

PanelScene sceneWithHits() {
  PanelScene s{100, 100, {}, {}, false};
  s.Hits = {{"drag", {0, 0, 100, 100}, false, true},
            {"ok", {10, 10, 20, 20}, true, false},
            {"label", {15, 15, 5, 5}, false, false}};  // above "ok": only it counts there
  return s;
}

TEST(PanelTest, HitsAreSearchedFromTheLast) {
  const PanelScene s = sceneWithHits();
  struct tc {
    double x, y;
    const char* want;  // nullptr: no hit
  };
  // Rectangles include their left and top edges but not the right and bottom ones: "ok" spans 10
  // to 30, so 29.9 is inside and 30 falls through to "drag".
  for (tc c : {tc{10, 10, "ok"}, tc{29.9, 29.9, "ok"}, tc{30, 30, "drag"}, tc{16, 16, "label"}, tc{0, 0, "drag"},
               tc{100, 50, nullptr}, tc{-0.1, 5, nullptr}}) {
    const PanelHit* h = topHit(s, c.x, c.y);
    EXPECT_EQ(h == nullptr ? std::string("none") : h->Name, c.want == nullptr ? "none" : c.want) << c.x << "," << c.y;
  }
}

TEST(PanelTest, ScaleComesFromXftDPI) {
  struct tc {
    const char* resources;
    double scale;
  };
  // The scale is the DPI over 96, so 144 gives 1.5, but it doesn't go below 1: 72 would be 0.75. A
  // missing, unreadable or negative value also gives 1.
  for (tc c : {tc{"Xft.dpi:\t144\n", 1.5}, tc{"Xft.antialias:\t1\nXft.dpi:\t192\nXft.hinting:\t1\n", 2},
               tc{"Xft.dpi:\t72\n", 1}, tc{"", 1}, tc{"Xft.dpi:\tlarge\n", 1}, tc{"Xft.dpi:\t-5\n", 1}}) {
    EXPECT_DOUBLE_EQ(scaleForDPI(xftDPI(c.resources)), c.scale) << c.resources;
  }
  // The main window of the code screen at 144 DPI.
  EXPECT_EQ(std::ceil(532 * scaleForDPI(144)), 798);
  EXPECT_EQ(std::ceil(418 * scaleForDPI(144)), 627);
}

TEST(PanelTest, PlacementCentresInTheWorkArea) {
  const panelArea work{100, 30, 1180, 770};
  EXPECT_EQ(placePanel(work, 532, 418, 1, false), std::make_pair(100 + 324, 30 + 176));
  EXPECT_EQ(placePanel(work, 531, 417, 1, false), std::make_pair(100 + 324, 30 + 176)) << "division truncates";
  // With the last argument true the window is still centred across, but sits 4 scaled units below
  // the top of the area: 30 + 4, or 30 + 6 at scale 1.5.
  EXPECT_EQ(placePanel(work, 400, 72, 1, true), std::make_pair(100 + 390, 34));
  EXPECT_EQ(placePanel(work, 600, 108, 1.5, true), std::make_pair(100 + 290, 36));
}

TEST(PanelTest, AGrownWindowStaysInsideTheWorkArea) {
  const panelArea work{0, 30, 1280, 770};
  struct tc {
    int x, y, w, h;
    std::pair<int, int> want;
  };
  // The far edges limit the position: y 500 becomes 30 + 770 - 418 = 382. A window larger than the
  // area goes to its top left corner, so the near edges win.
  for (tc c : {tc{374, 200, 532, 418, {374, 200}}, tc{374, 500, 532, 418, {374, 382}},
               tc{1000, 10, 532, 418, {748, 30}}, tc{-20, 100, 532, 418, {0, 100}},
               tc{0, 0, 1400, 900, {0, 30}}}) {
    EXPECT_EQ(keepInside(work, c.x, c.y, c.w, c.h), c.want) << c.x << "," << c.y;
  }
}

TEST(PanelTest, ClickNeedsPressAndReleaseOnTheSameButton) {
  const PanelScene s = sceneWithHits();
  struct step {
    char what;  // m move, d down, u up, l leave
    double x, y;
  };
  struct tc {
    const char* name;
    std::vector<step> steps;
    std::string click;
  };
  for (const tc& c : std::vector<tc>{
           {"press and release", {{'d', 12, 12}, {'u', 25, 25}}, "ok"},
           {"release elsewhere", {{'d', 12, 12}, {'m', 50, 50}, {'u', 50, 50}}, ""},
           {"press on background, release on button", {{'d', 50, 50}, {'u', 12, 12}}, ""},
           {"release on a hit above the button", {{'d', 12, 12}, {'u', 16, 16}}, ""},
       }) {
    panelMouse m;
    mouseAction last;
    for (const step& st : c.steps) {
      if (st.what == 'm') last = m.move(s, st.x, st.y);
      if (st.what == 'd') last = m.down(s, st.x, st.y);
      if (st.what == 'u') last = m.up(s, st.x, st.y);
    }
    // Each case ends with a release, so last holds the result of up. A release that is no click
    // must still clear Down.
    EXPECT_EQ(last.click, c.click) << c.name;
    EXPECT_EQ(m.state().Down, "") << c.name;
  }
}

TEST(PanelTest, HoverPressAndDrag) {
  const PanelScene s = sceneWithHits();
  panelMouse m;
  EXPECT_TRUE(m.move(s, 12, 12).redraw);
  EXPECT_EQ(m.state().Hover, "ok");
  EXPECT_FALSE(m.move(s, 13, 13).redraw) << "same button, nothing to redraw";
  EXPECT_TRUE(m.move(s, 50, 50).redraw);
  EXPECT_EQ(m.state().Hover, "");
  const mouseAction press = m.down(s, 12, 12);
  EXPECT_TRUE(press.redraw);
  EXPECT_FALSE(press.drag);
  EXPECT_EQ(m.state().Down, "ok");
  m.lost();
  EXPECT_EQ(m.state().Down, "");
  EXPECT_TRUE(m.down(s, 50, 50).drag) << "the background drags";
  // "drag" lies under this point too, but the label above it takes the press.
  EXPECT_FALSE(m.down(s, 16, 16).drag) << "a hit without Drag does not";
  m.move(s, 12, 12);
  EXPECT_TRUE(m.leave().redraw);
  EXPECT_EQ(m.state().Hover, "");
}

}  // namespace
}  // namespace tendra
