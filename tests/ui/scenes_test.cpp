/*
 * Builds scenes from a View, a Brand, a time and the mouse state, and checks the operations and
 * hits they hold. Nothing is drawn on a screen: the tests look operations up by text, or by kind
 * and rectangle, and compare positions, colours and order, since later operations lie on top. In
 * the main window the card is 26 inside the window and 480 wide, with its middle at x 266 and a
 * text column from 58 to 474; the bar has a margin of 14. Widths that depend on text are worked
 * out with TextWidth.
 */
#include "ui/scenes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "records/brand.h"
#include "ui/svg.h"

namespace tendra {
namespace {

using ::testing::ElementsAre;

// 250 ms past a whole second, 1250 ms into a two-second period.
const Time kNow = Time{} + std::chrono::milliseconds(1'765'000'001'250);

// Coordinates built from text widths are sums of doubles that may be added in a different order
// here, so they are compared within 1e-9 rather than exactly.
bool sameRect(const PanelRect& a, const PanelRect& b) {
  constexpr double eps = 1e-9;
  return std::abs(a.X - b.X) < eps && std::abs(a.Y - b.Y) < eps && std::abs(a.W - b.W) < eps &&
         std::abs(a.H - b.H) < eps;
}

std::string rectText(const PanelRect& r) {
  return "(" + std::to_string(r.X) + ", " + std::to_string(r.Y) + ", " + std::to_string(r.W) + ", " +
         std::to_string(r.H) + ")";
}

// Finds the first text operation whose whole text matches. The pointer goes into s.Ops, so it must
// not be used after the scene is gone. Tests also compare such pointers to learn which operation
// is drawn first.
const PanelOp* findText(const PanelScene& s, std::string_view text) {
  for (const PanelOp& op : s.Ops) {
    if (op.Kind == "text" && op.Text == text) return &op;
  }
  return nullptr;
}

// The last operation of a kind drawn in exactly this rectangle (the topmost).
const PanelOp* findOp(const PanelScene& s, std::string_view kind, const PanelRect& r) {
  const PanelOp* found = nullptr;
  for (const PanelOp& op : s.Ops) {
    if (op.Kind == kind && sameRect(op.R, r)) found = &op;
  }
  return found;
}

std::vector<const PanelOp*> textsOfSize(const PanelScene& s, double size) {
  std::vector<const PanelOp*> out;
  for (const PanelOp& op : s.Ops) {
    if (op.Kind == "text" && op.Size == size) out.push_back(&op);
  }
  return out;
}

// Keeps the order of the hits, as that matters: the later hit wins where two overlap, so "drag"
// has to come before the buttons.
std::vector<std::string> hitNames(const PanelScene& s) {
  std::vector<std::string> names;
  for (const PanelHit& h : s.Hits) names.push_back(h.Name);
  return names;
}

View viewOf(std::string screen) {
  View v;
  v.Screen = std::move(screen);
  return v;
}

class ScenesTest : public ::testing::Test {
 protected:
  Brand brand = BuiltinBrand();
};

TEST_F(ScenesTest, CodeScreenGeometryWithTheBuiltinBrand) {
  View v = viewOf("code");
  v.Code = "123456789";
  v.ExpiresAt = kNow + 581s;
  PanelScene s = MainScene(v, brand, kNow, {});

  EXPECT_EQ(s.W, 532);
  EXPECT_EQ(s.H, 418);
  EXPECT_TRUE(s.Animate);
  EXPECT_THAT(hitNames(s), ElementsAre("drag", "_min", "_close"));
  EXPECT_TRUE(sameRect(s.Hits[0].R, {26, 26, 480, 366}));
  EXPECT_TRUE(s.Hits[0].Drag);

  // The content runs down in steps: the logo ends at 88 + 56 = 144, the label starts 22 below at
  // 166 and ends at 184, the code starts 8 below at 192 and ends at 248, and the pill starts 16
  // below at 264.
  ASSERT_NE(findOp(s, "image", {238, 88, 56, 56}), nullptr) << "logo block";
  const PanelOp* label = findText(s, "YOUR SUPPORT CODE");
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(sameRect(label->R, {26, 166, 480, 18})) << rectText(label->R);
  EXPECT_EQ(label->Tracking, 2);
  EXPECT_EQ(label->Align, kAlignCenter);

  const PanelOp* code = findText(s, "123 456 789");
  ASSERT_NE(code, nullptr);
  EXPECT_TRUE(sameRect(code->R, {26, 192, 480, 56})) << rectText(code->R);
  EXPECT_TRUE(code->Mono);
  EXPECT_EQ(code->Weight, 600);
  EXPECT_EQ(code->Color, textMain);

  const double tw = TextWidth("Waiting for your technician…", 400, false, 14);
  // The pill is as wide as its text plus 64 and centred on 266. Inside it the spinner starts 17
  // from the left and is 14 wide, and 9 further on, at 40, the text begins. A rounding of 19 on a
  // height of 38 makes the ends half circles, and (38 - 14) / 2 = 12 puts the spinner at y 276.
  const double px = 266 - (64 + tw) / 2;
  const PanelOp* pill = findOp(s, "fill", {px, 264, 64 + tw, 38});
  ASSERT_NE(pill, nullptr);
  EXPECT_EQ(pill->Round, 19);
  EXPECT_EQ(pill->Color, chipFill);
  const PanelOp* spinner = findOp(s, "arc", {px + 17, 276, 14, 14});
  ASSERT_NE(spinner, nullptr);
  EXPECT_EQ(spinner->Color, brand.Accent2);
  EXPECT_EQ(spinner->Sweep, 270);
  EXPECT_NE(findOp(s, "text", {px + 40, 264, 16 + tw, 38}), nullptr);

  EXPECT_NE(findText(s, "Give this code only to Velto Networks staff you spoke with."), nullptr);
  const PanelOp* expiry = findText(s, "Code expires in 9:41 · Closing this window ends support.");
  ASSERT_NE(expiry, nullptr);
  EXPECT_TRUE(sameRect(expiry->R, {58, 344, 416, 18}));
}

TEST_F(ScenesTest, FrameComesFirstThenContent) {
  PanelScene s = MainScene(viewOf("ended"), brand, kNow, {});
  // The checks below index Ops directly up to 16, so a shorter list has to end the test here.
  ASSERT_GT(s.Ops.size(), 16u);
  // Shadow: 14 layers, largest first, shifted 6 down.
  for (int i = 0; i < 14; ++i) {
    // How far a layer reaches beyond the card: 1.15 * 14 = 16.1 for the first, which starts at x
    // 9.9 and y 15.9, down to 1.15 for the last. The layers overlap, so their faint black adds up
    // towards the card.
    const double g = 1.15 * (14 - i);
    EXPECT_EQ(s.Ops[i].Kind, "fill");
    EXPECT_TRUE(sameRect(s.Ops[i].R, {26 - g, 26 - g + 6, 480 + 2 * g, s.H - 52 + 2 * g})) << i;
    EXPECT_DOUBLE_EQ(s.Ops[i].Round, g + 14);
    EXPECT_EQ(s.Ops[i].Color, 0x06000000u);
  }
  EXPECT_EQ(s.Ops[14].Color, cardTop);
  EXPECT_EQ(s.Ops[14].Color2, cardBottom);
  EXPECT_EQ(s.Ops[15].Kind, "outline");
  EXPECT_EQ(s.Ops[15].Color, cardEdge);
  // The header (small logo, title, glyphs) precedes the content's big logo.
  EXPECT_EQ(s.Ops[16].Kind, "image");
  EXPECT_TRUE(sameRect(s.Ops[16].R, {40, 38, 16, 16}));
  const PanelOp* title = findText(s, "Velto Networks Tendra");
  ASSERT_NE(title, nullptr);
  EXPECT_TRUE(sameRect(title->R, {66, 26, 300, 40}));
  EXPECT_LT(title, findOp(s, "image", {242, 90, 48, 48}));
}

TEST_F(ScenesTest, CodeTextIsShownAsFormatted) {
  struct Case {
    const char* code;
    const char* shown;
  };
  // Nine digits are grouped in threes once spaces and hyphens are dropped. Five digits, or a
  // letter among the digits, are shown as they came.
  const Case cases[] = {{"123456789", "123 456 789"}, {"123-456 789", "123 456 789"}, {"12345", "12345"},
                        {"12345678a", "12345678a"}};
  for (const Case& c : cases) {
    View v = viewOf("code");
    v.Code = c.code;
    EXPECT_NE(findText(MainScene(v, brand, kNow, {}), c.shown), nullptr) << c.code;
  }
}

TEST_F(ScenesTest, ConsentAvatarAndHeadline) {
  struct Case {
    const char* viewer;
    const char* initial;
    std::vector<std::string> headline;
  };
  // The initial is the first code point in upper case, so a two-byte é gives É, while the headline
  // keeps the name as typed. A blank name gives "?" and "Your technician", and that longer
  // sentence needs a third line.
  const Case cases[] = {
      {"dana", "D", {"dana from Velto Networks wants to", "view and control this computer"}},
      {"", "?", {"Your technician from Velto Networks", "wants to view and control this", "computer"}},
      {" \t ", "?", {"Your technician from Velto Networks", "wants to view and control this", "computer"}},
      {"émile", "É", {"émile from Velto Networks wants to", "view and control this computer"}},
  };
  for (const Case& c : cases) {
    View v = viewOf("consent");
    v.Viewer = c.viewer;
    PanelScene s = MainScene(v, brand, kNow, {});
    EXPECT_FALSE(s.Animate);
    const PanelOp* initial = findOp(s, "text", {58, 92, 56, 56});
    ASSERT_NE(initial, nullptr) << c.viewer;
    EXPECT_EQ(initial->Text, c.initial);
    EXPECT_EQ(initial->Weight, 700);

    std::vector<std::string> lines;
    for (const PanelOp* op : textsOfSize(s, 19)) lines.push_back(op->Text);
    EXPECT_EQ(lines, c.headline) << c.viewer;
    EXPECT_THAT(hitNames(s), ElementsAre("drag", "_min", "_close", "deny", "allow"));
  }
}

TEST_F(ScenesTest, ConsentLayoutFollowsTheHeadlineHeight) {
  struct Case {
    const char* viewer;
    size_t lines;
    double firstY;
    double panelY;
  };
  // The headline is centred on the avatar's middle at 92 + 28 = 120: two lines of 26 start at 120
  // - 26 = 94, four at 120 - 52 = 68. The panel starts 20 below whichever ends lower. For two
  // lines that is the avatar, 148 + 20 = 168; for three it is the text, 81 + 78 + 20 = 179.
  const Case cases[] = {
      {"Dana", 2, 94, 168},
      {"", 3, 81, 179},
      {"Maximilian Alexander Fitzgerald-Huntington", 4, 68, 192},
  };
  for (const Case& c : cases) {
    View v = viewOf("consent");
    v.Viewer = c.viewer;
    PanelScene s = MainScene(v, brand, kNow, {});
    auto lines = textsOfSize(s, 19);
    ASSERT_EQ(lines.size(), c.lines) << c.viewer;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(sameRect(lines[i]->R, {132, c.firstY + 26.0 * i, 342, 26})) << c.viewer << " line " << i;
    }
    EXPECT_NE(findOp(s, "fill", {58, c.panelY, 416, 108}), nullptr) << c.viewer;
    EXPECT_NE(findText(s, "You can end the session at any time."), nullptr);
    EXPECT_NE(findOp(s, "fill", {73, c.panelY + 12 + 63 + 9, 12, 9}), nullptr) << "padlock";
    // The buttons start 22 below the 108 high panel and share the 416 wide column: 202 + 12 + 202.
    // Hits 3 and 4 are "deny" and "allow", after the drag area and the two window buttons.
    const double yb = c.panelY + 130;
    EXPECT_TRUE(sameRect(s.Hits[3].R, {58, yb, 202, 40}));
    EXPECT_TRUE(sameRect(s.Hits[4].R, {272, yb, 202, 40}));
    EXPECT_EQ(s.H, static_cast<int>(yb + 68 + 26));
  }
}

TEST_F(ScenesTest, MessageScreensPickTitleMessageAndNote) {
  struct Case {
    const char* screen;
    const char* title;
    const char* message;
    std::string shownTitle;
    std::vector<std::string> shownMessage;
    bool note;
    bool animate;
  };
  // "ignored" stands in fields the screen must not show, and the loop looks for it in each scene.
  // Starting falls back to its own title when none is given, connected replaces both texts, and an
  // unknown screen name shows title and message as they are.
  const Case cases[] = {
      {"starting", "", "ignored", "Getting your support code…", {}, false, true},
      {"starting", "Connecting to Dana…", "ignored", "Connecting to Dana…", {}, false, true},
      {"connected", "ignored", "ignored", "Velto Networks is connected",
       {"Use End session on the bar at the top of the screen to stop at any", "time."}, false, false},
      {"ended", "Session ended", "Bye.", "Session ended", {"Bye."}, true, false},
      {"problem", "Can't get a support code", "Try later.", "Can't get a support code", {"Try later."}, false,
       false},
      {"elsewhere", "Odd", "Still shown.", "Odd", {"Still shown."}, false, false},
  };
  for (const Case& c : cases) {
    View v = viewOf(c.screen);
    v.Title = c.title;
    v.Message = c.message;
    PanelScene s = MainScene(v, brand, kNow, {});
    SCOPED_TRACE(std::string(c.screen) + " " + c.title);
    EXPECT_EQ(s.Animate, c.animate);
    EXPECT_EQ(findText(s, "ignored"), nullptr);

    // Logo block 48 high at y 90, so the title sits at 160.
    const PanelOp* title = findText(s, c.shownTitle);
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->R.Y, 160);
    // y runs down with the content: a message line takes 20, and the note starts 4 below and takes
    // 22 in all. For "ended" that is 190 + 20 + 22 = 232, and 28 of padding plus the 26 margin
    // give a height of 286.
    double y = 190;
    for (const std::string& line : c.shownMessage) {
      const PanelOp* op = findText(s, line);
      ASSERT_NE(op, nullptr) << line;
      EXPECT_TRUE(sameRect(op->R, {58, y, 416, 20})) << line;
      y += 20;
    }
    const PanelOp* note = findText(s, "This window closes by itself.");
    EXPECT_EQ(note != nullptr, c.note);
    if (note) {
      EXPECT_EQ(note->R.Y, y + 4);
      y += 22;
    }
    EXPECT_EQ(s.H, static_cast<int>(y + 28 + 26));
  }
}

TEST_F(ScenesTest, StartingCentresSpinnerAndTitleTogether) {
  PanelScene s = MainScene(viewOf("starting"), brand, kNow, {});
  // Both positions depend on the title's width, measured at weight 600. The spinner is 14 wide and
  // starts at 266 - tw / 2 - 21, which leaves 9 before the title at 266 - tw / 2 + 2.
  const double tw = TextWidth("Getting your support code…", 600, false, 16);
  const PanelOp* title = findText(s, "Getting your support code…");
  ASSERT_NE(title, nullptr);
  EXPECT_TRUE(sameRect(title->R, {266 - tw / 2 + 2, 160, tw + 40, 26}));
  EXPECT_EQ(title->Align, kAlignStart);
  EXPECT_NE(findOp(s, "arc", {266 - tw / 2 - 21, 166, 14, 14}), nullptr);
}

TEST_F(ScenesTest, BarShowsWhoAndForHowLong) {
  struct Case {
    const char* viewer;
    Duration since;
    std::string detail;
  };
  // Hours appear once there is one: 3725 seconds is 1 hour, 2 minutes and 5 seconds. A start in
  // the future, as with -5s, counts as zero, and a blank viewer becomes "Technician".
  const Case cases[] = {
      {"", 252s, " · Technician · 04:12"},
      {"  ", 252s, " · Technician · 04:12"},
      {"Dana", 252s, " · Dana · 04:12"},
      {"Dana", 3725s, " · Dana · 1:02:05"},
      {"Dana", -5s, " · Dana · 00:00"},
  };
  for (const Case& c : cases) {
    View v = viewOf("connected");
    v.Viewer = c.viewer;
    v.Since = kNow - c.since;
    PanelScene s = BarScene(v, brand, kNow, {});
    SCOPED_TRACE(c.detail);

    const double nameW = TextWidth("Velto Networks", 700, false, 13.5);
    const double connW = TextWidth(" is connected", 400, false, 13.5);
    const double detW = TextWidth(c.detail, 400, false, 13.5);
    // The parts from left to right, with each text measured at its own weight. The first three
    // explain the name's x below: 14 of margin + 36 + 22 + 10 = 82.
    const double barW = 36 + 22 + 10 + nameW + connW + detW + 6 + 12 + 92 + 6;
    EXPECT_EQ(s.W, static_cast<int>(std::ceil(barW + 28)));
    EXPECT_EQ(s.H, 72);
    EXPECT_TRUE(s.Animate);
    EXPECT_THAT(hitNames(s), ElementsAre("drag", "end"));
    EXPECT_TRUE(sameRect(s.Hits[0].R, {14, 14, barW, 44}));
    EXPECT_TRUE(sameRect(s.Hits[1].R, {14 + barW - 99, 21, 92, 30}));

    // The name, " is connected" and the detail form one chain.
    const PanelOp* name = findText(s, "Velto Networks");
    ASSERT_NE(name, nullptr);
    EXPECT_TRUE(sameRect(name->R, {82, 14, nameW + 4, 44}));
    EXPECT_FALSE(name->Follow);
    // The three texts have to be neighbours in Ops, as name[1] and name[2] step on from the first
    // one found.
    EXPECT_EQ(name[1].Text, " is connected");
    EXPECT_TRUE(name[1].Follow);
    EXPECT_EQ(name[2].Text, c.detail);
    EXPECT_TRUE(name[2].Follow);
    EXPECT_EQ(name[2].Color, textDim);
    EXPECT_TRUE(sameRect(name[2].R, {82 + nameW + connW, 14, detW + 6, 44}));
  }
}

TEST_F(ScenesTest, HoverAndPressLooks) {
  const Brand b = brand;
  View consent = viewOf("consent");
  consent.Viewer = "Dana";
  View connected = viewOf("connected");
  const PanelRect allow{272, 298, 202, 40};
  const PanelRect deny{58, 298, 202, 40};
  const PanelRect end{14 + 0, 21, 92, 30};  // x is filled in from the hit
  struct Case {
    const char* name;
    bool bar;
    PanelState state;
    PanelRect box;
    std::optional<uint32_t> top;  // nullopt: no fill drawn there
    uint32_t bottom;
  };
  // Each state is the hovered name, then the pressed one. A press outranks hovering on "allow" and
  // "end", whereas "deny" and "_close" look idle when pressed without hover.
  const Case cases[] = {
      {"allow idle", false, {}, allow, b.Accent2, b.Accent},
      {"allow hovered is lighter", false, {"allow", ""}, allow, 0xFF629BF7, b.Accent},
      {"allow pressed", false, {"", "allow"}, allow, b.Accent, b.Accent},
      {"allow hovered and pressed", false, {"allow", "allow"}, allow, b.Accent, b.Accent},
      {"deny idle", false, {}, deny, quietFill, 0},
      {"deny hovered", false, {"deny", ""}, deny, quietHover, 0},
      {"deny pressed", false, {"", "deny"}, deny, quietFill, 0},
      {"close hovered", false, {"_close", ""}, {460, 27, 45, 38}, 0xFFC42B1C, 0},
      {"close pressed only", false, {"", "_close"}, {460, 27, 45, 38}, std::nullopt, 0},
      {"min hovered", false, {"_min", ""}, {414, 27, 46, 38}, quietFill, 0},
      {"min idle", false, {}, {414, 27, 46, 38}, std::nullopt, 0},
      {"end idle", true, {}, end, dangerLight, dangerRed},
      {"end hovered", true, {"end", ""}, end, 0xFFFC8A8A, dangerRed},
      {"end pressed", true, {"", "end"}, end, dangerRed, 0xFFB91C1C},
      {"end hovered and pressed", true, {"end", "end"}, end, dangerRed, 0xFFB91C1C},
  };
  for (const Case& c : cases) {
    PanelScene s = c.bar ? BarScene(connected, b, kNow, c.state) : MainScene(consent, b, kNow, c.state);
    PanelRect box = c.box;
    // The bar's width depends on its texts, so the button's x is read from its hit, the last one.
    if (c.bar) box.X = s.Hits.back().R.X;
    const PanelOp* fill = findOp(s, "fill", box);
    if (!c.top) {
      EXPECT_EQ(fill, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(fill, nullptr) << c.name;
    EXPECT_EQ(fill->Color, *c.top) << c.name;
    EXPECT_EQ(fill->Color2, c.bottom) << c.name;
  }
}

TEST_F(ScenesTest, PrimaryButtonHasGlowAndHighlight) {
  View consent = viewOf("consent");
  consent.Viewer = "Dana";
  PanelScene s = MainScene(consent, brand, kNow, {});
  for (int n = 4; n >= 1; --n) {
    // For n = 4, l is 8 and the box is 210 by 52 at (268, 298): it reaches 4 beyond the button at
    // the sides but 12 below it, to 350 against 338. For n = 1 the sides lie within the button.
    const double l = 2.0 * n;
    const PanelOp* glow = findOp(s, "fill", {272 - l + 4, 298 - l + 8, 202 + 2 * l - 8, 40 + 2 * l - 4});
    ASSERT_NE(glow, nullptr) << n;
    EXPECT_EQ(glow->Color, 0x0A2563EBu);
    EXPECT_EQ(glow->Round, l + 10);
  }
  const PanelOp* highlight = findOp(s, "fill", {273, 299, 200, 1});
  ASSERT_NE(highlight, nullptr);
  EXPECT_EQ(highlight->Color, 0x40FFFFFFu);
  const PanelOp* label = findText(s, "Allow");
  ASSERT_NE(label, nullptr);
  EXPECT_GT(label, highlight);
}

TEST_F(ScenesTest, AnimationComesOnlyFromTheTimeGiven) {
  View code = viewOf("code");
  code.Code = "123456789";
  code.ExpiresAt = kNow + 1h;
  View bar = viewOf("connected");
  bar.Since = kNow;

  auto svgOf = [&](const View& v, Time t) {
    const PanelScene s = v.Screen == "connected" ? BarScene(v, brand, t, {}) : MainScene(v, brand, t, {});
    return PanelSVG(s, {});
  };
  EXPECT_EQ(svgOf(code, kNow), svgOf(code, kNow));
  EXPECT_EQ(svgOf(bar, kNow), svgOf(bar, kNow));

  // The spinner turns once per second: 250 ms is a quarter turn.
  auto spinnerStart = [&](Time t) {
    PanelScene s = MainScene(code, brand, t, {});
    for (const PanelOp& op : s.Ops) {
      if (op.Kind == "arc") return op.Start;
    }
    // Tells that no arc was drawn; -1 is none of the angles expected below.
    return -1.0;
  };
  EXPECT_DOUBLE_EQ(spinnerStart(kNow), 90);
  EXPECT_DOUBLE_EQ(spinnerStart(kNow + 1s), 90);
  EXPECT_DOUBLE_EQ(spinnerStart(kNow + 500ms), 270);

  // The pulse repeats every two seconds: 1250 ms in, t = 0.625.
  auto pulse = [&](Time t) { return BarScene(bar, brand, t, {}).Ops[16]; };
  // The ring is found by its index, 16, so an operation added before it would shift it; the check
  // of Kind reveals that. pulse returns a copy, as its scene is gone after the call.
  const PanelOp ring = pulse(kNow);
  EXPECT_EQ(ring.Kind, "circle");
  EXPECT_DOUBLE_EQ(ring.R.W, 2 * (4 + 5 * 0.625));
  EXPECT_EQ(ring.Color, 0x2922C55Eu);  // (1 - 0.625) * 110 = 41
  EXPECT_DOUBLE_EQ(pulse(kNow + 2s).R.W, ring.R.W);
  // 1250 + 750 = 2000, so t is 0 again: the width is 2 * 4 = 8, and the alpha is back at 110, or
  // 0x6E.
  EXPECT_DOUBLE_EQ(pulse(kNow + 750ms).R.W, 8);  // a new period starts
  EXPECT_EQ(pulse(kNow + 750ms).Color, 0x6E22C55Eu);
}

TEST_F(ScenesTest, LogoOnAPlateWithItsOwnProportion) {
  Brand plated = brand;
  plated.LogoPlate = true;
  plated.LogoW = 2;
  plated.LogoH = 1;

  View code = viewOf("code");
  PanelScene s = MainScene(code, plated, kNow, {});
  // In the header the plate stands out 1 on each side of the 22 by 16 picture, and the title
  // starts 10 after the plate: 38 + 24 + 10 = 72.
  EXPECT_NE(findOp(s, "fill", {38, 37, 24, 18}), nullptr);
  EXPECT_NE(findOp(s, "image", {39, 38, 22, 16}), nullptr);
  EXPECT_TRUE(sameRect(findText(s, "Velto Networks Tendra")->R, {72, 26, 300, 40}));
  // The big logo keeps its height of 56, so 2:1 makes it 112 wide, with 10 of plate at the sides
  // and 6 above and below. The plate is 68 high, 12 more than the bare logo, which moves the label
  // from 166 to 178 and the window height from 418 to 430.
  const PanelOp* plate = findOp(s, "fill", {200, 88, 132, 68});
  ASSERT_NE(plate, nullptr);
  EXPECT_EQ(plate->Color, 0xFFFFFFFFu);
  EXPECT_EQ(plate->Round, 12);
  EXPECT_NE(findOp(s, "image", {210, 94, 112, 56}), nullptr);
  EXPECT_EQ(findText(s, "YOUR SUPPORT CODE")->R.Y, 178);
  EXPECT_EQ(s.H, 430);

  View connected = viewOf("connected");
  PanelScene bar = BarScene(connected, plated, kNow, {});
  // In the bar the plate stands out 2 on each side, and the name starts at 50 + 34 + 10 = 94
  // instead of 82.
  EXPECT_NE(findOp(bar, "fill", {50, 25, 34, 22}), nullptr);
  EXPECT_NE(findOp(bar, "image", {52, 27, 30, 18}), nullptr);
  EXPECT_EQ(findText(bar, "Velto Networks")->R.X, 94);
}

TEST_F(ScenesTest, LogoWithoutAProportionIsSquare) {
  Brand odd = brand;
  // Two zeros give no ratio to work with, so the logo takes the same square as with equal sizes.
  odd.LogoW = 0;
  odd.LogoH = 0;
  PanelScene s = MainScene(viewOf("code"), odd, kNow, {});
  EXPECT_NE(findOp(s, "image", {238, 88, 56, 56}), nullptr);
  EXPECT_THAT(PanelSVG(s, {{"logo", {1, 2, 3}}}),
              ::testing::HasSubstr("<image x=\"238.00\" y=\"88.00\" width=\"56.00\" height=\"56.00\""));
}

}  // namespace
}  // namespace tendra
