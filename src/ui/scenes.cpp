/*
 * Lays out the support window and the session bar as lists of drawing operations and mouse
 * regions. MainScene lets one of the draw functions place the content and report the card's lower
 * edge, then draws the frame to that height and puts the content on top. BarScene measures its
 * texts first and derives the bar's width from them. Both collect their output in a sceneBuilder,
 * where order matters: later operations paint over earlier ones. Nothing is kept between calls;
 * the view, brand, time and mouse state passed in determine the scene.
 */
#include "ui/scenes.h"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "records/text.h"
#include "core/utf8.h"

namespace tendra {

namespace {

// Main window: a card inset by the shadow margin on a transparent window.
constexpr int kMainWidth = 532;
constexpr double kMargin = 26;
// With the margin on both sides this makes 480 + 2 * 26 = 532, the window's width.
constexpr double kCardWidth = 480;
constexpr double kCardRadius = 14;
constexpr double kCentreX = kMainWidth / 2.0;

// Bar: a pill of fixed height.
constexpr int kBarHeight = 72;
constexpr double kBarInset = 14;
// With the inset above and below this makes 44 + 2 * 14 = 72, the bar's height.
constexpr double kBarPillHeight = 44;
// Half the pill's height, so its ends are half circles.
constexpr double kBarRadius = 22;
constexpr double kEndButtonWidth = 92;
constexpr double kBarTextSize = 13.5;

// Colours used in one place only.
constexpr uint32_t kBarFill = 0xF212182A;
constexpr uint32_t kCloseHover = 0xFFC42B1C;
constexpr uint32_t kPermissionsFill = 0x0DFFFFFF;
constexpr uint32_t kPadlock = 0xFFF5B73B;
constexpr uint32_t kEndHoverTop = 0xFFFC8A8A;
constexpr uint32_t kEndDownBottom = 0xFFB91C1C;
constexpr uint32_t kWhite = 0xFFFFFFFF;
constexpr uint32_t kShadowLayer = 0x06000000;
constexpr uint32_t kHighlight = 0x40FFFFFF;
constexpr uint32_t kGlowAlpha = 0x0A;

constexpr std::string_view kWaiting = "Waiting for your technician…";

// alpha must lie within 0..255. With 0x0A the colour 0xFF123456 becomes 0x0A123456.
uint32_t withAlpha(uint32_t color, uint32_t alpha) { return (color & 0x00FFFFFF) | (alpha << 24); }

// Moves each colour channel a fifth of the way towards white.
uint32_t lighten(uint32_t color) {
  uint32_t out = color & 0xFF000000;
  for (int shift = 0; shift <= 16; shift += 8) {
    uint32_t c = (color >> shift) & 0xFF;
    // A channel of 100 becomes 100 + 155 / 5 = 131, and 255 stays 255, so no channel overflows
    // into the next. The alpha is kept.
    out |= (c + (255 - c) / 5) << shift;
  }
  return out;
}

int64_t unixMillis(Time t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

bool isBlank(std::string_view text) { return TrimSpace(text).empty(); }

// Returns only the first character, in upper case: "dana" gives "D". The empty case is handled
// first because there is nothing to decode.
std::string upperFirstRune(std::string_view text) {
  if (text.empty()) return {};
  char32_t first = DecodeRune(text, 0).Rune;
  return EncodeRune(static_cast<char32_t>(g_unichar_toupper(static_cast<gunichar>(first))));
}

// Keeps the order, so what is appended is painted over, and its hits lie above, what is already
// there.
void append(sceneBuilder& to, sceneBuilder&& from) {
  std::move(from.ops.begin(), from.ops.end(), std::back_inserter(to.ops));
  std::move(from.hits.begin(), from.hits.end(), std::back_inserter(to.hits));
}

// The card, its header and the window glyphs; bottom is the card's lower edge.
void drawFrame(sceneBuilder& b, double bottom, const Brand& brand, const PanelState& state) {
  const PanelRect card{kMargin, kMargin, kCardWidth, bottom - kMargin};
  b.shadow(card.X, card.Y, card.W, card.H, kCardRadius);
  b.fill(card, kCardRadius, cardTop, cardBottom);
  b.outline(card, kCardRadius, cardEdge, 1);
  // Added before the buttons, which therefore lie above it and still receive their clicks.
  b.hit("drag", card, false, true);

  double titleX = 66;
  if (brand.LogoPlate) {
    b.fill({38, 37, 24, 18}, 4, kWhite);
    b.image({39, 38, 22, 16}, kLogoImage);
    // The title starts 10 units after the logo: 38 + 24 + 10 = 72 with a plate, 40 + 16 + 10 = 66
    // without.
    titleX = 72;
  } else {
    b.image({40, 38, 16, 16}, kLogoImage);
  }
  b.text({titleX, 26, 300, 40}, brand.Short + " Tendra", 12, 400, textDim, kAlignStart);

  const PanelRect minBox{414, 27, 46, 38};
  const PanelRect closeBox{460, 27, 45, 38};
  if (state.Hover == "_min") b.fill(minBox, 0, quietFill);
  if (state.Hover == "_close") b.fill(closeBox, 12, kCloseHover);
  b.line({{432, 46}, {442, 46}}, textDim, 1);
  b.line({{478, 41.5}, {487, 50.5}}, textDim, 1);
  b.line({{487, 41.5}, {478, 50.5}}, textDim, 1);
  b.hit("_min", minBox, true, false);
  b.hit("_close", closeBox, true, false);
}

// Places everything from the top down and, like the other draw functions, returns the y of the
// card's lower edge.
double drawCode(sceneBuilder& b, const View& view, const Brand& brand, Time now) {
  const double logoH = b.logo(kCentreX, 88, 56, brand);
  const double y1 = 88 + logoH + 22;
  b.text({kMargin, y1, kCardWidth, 18}, "YOUR SUPPORT CODE", 12.5, 400, textDim, kAlignCenter).Tracking = 2;

  const double y2 = y1 + 26;
  // The reference points into the builder's vector, so the fields have to be set before the next
  // operation is added, which may move the elements.
  PanelOp& code = b.text({kMargin, y2, kCardWidth, 56}, FormatCode(view.Code), 44, 600, textMain, kAlignCenter);
  code.Mono = true;
  code.Tracking = 3;

  const double y3 = y2 + 72;
  const double tw = TextWidth(kWaiting, 400, false, 14);
  // Centres the chip: a text 200 wide makes it 264 wide, starting at 266 - 132 = 134.
  const double px = kCentreX - (64 + tw) / 2;
  b.fill({px, y3, 64 + tw, 38}, 19, chipFill);
  b.spinner(brand.Accent2, now, px + 24, y3 + 19, 7);
  b.text({px + 40, y3, 64 + tw - 48, 38}, kWaiting, 14, 400, textMain, kAlignStart);

  b.text({58, y3 + 60, 416, 18}, "Give this code only to " + brand.Short + " staff you spoke with.", 12.5, 400,
         textDim, kAlignCenter);
  b.text({58, y3 + 80, 416, 18},
         "Code expires in " + Countdown(view.ExpiresAt - now) + " · Closing this window ends support.", 12.5, 400,
         textDim, kAlignCenter);
  // The last line ends at y3 + 98, which leaves 30 units below it.
  return y3 + 128;
}

double drawConsent(sceneBuilder& b, const View& view, const Brand& brand, const PanelState& state) {
  const bool named = !isBlank(view.Viewer);
  b.fill({58, 92, 56, 56}, 28, brand.Accent2, brand.Accent);
  // A blank viewer name shows a question mark in the avatar.
  b.text({58, 92, 56, 56}, upperFirstRune(named ? std::string_view(view.Viewer) : "?"), 22, 700, kWhite,
         kAlignCenter);

  const std::string who = named ? view.Viewer : "Your technician";
  const auto lines = wrap(who + " from " + brand.Name + " wants to view and control this computer", 600, 19, 342);
  // The headline block is centred on the avatar's centre line.
  double y = 120 - 13.0 * static_cast<double>(lines.size());
  for (const std::string& line : lines) {
    b.text({132, y, 342, 26}, line, 19, 600, textMain, kAlignStart);
    y += 26;
  }

  // 148 is the avatar's lower edge. A short headline leaves the box at 168; five lines end at 185
  // and push it down to 205.
  const double p = std::max(148.0, y) + 20;
  b.fill({58, p, 416, 108}, 12, kPermissionsFill);
  static constexpr std::string_view kRows[] = {"See your screen", "Use mouse and keyboard", "Transfer files",
                                               "You can end the session at any time."};
  for (int i = 0; i < 4; ++i) {
    const double z = p + 12 + 21.0 * i;
    // The first three rows are permissions and get a tick; the last is a reassurance and gets a
    // padlock. Four rows of 21 and 12 units above and below fill the box height of 108.
    if (i < 3) {
      b.line({{74, z + 10.5}, {77.5, z + 14}, {84, z + 7}}, textDim, 1.6);
    } else {
      b.fill({73, z + 9, 12, 9}, 2, kPadlock);
      // Starts at the left and runs clockwise over the top to the right, forming the shackle.
      b.arc({75, z + 3, 8, 10}, 180, 180, kPadlock, 1.8);
    }
    b.text({94, z, 366, 21}, kRows[i], 14, 400, textDim, kAlignStart);
  }

  const double yb = p + 130;
  b.button(state, "deny", "Deny", 58, yb, 202, 40, false, brand);
  // 58 + 202 + 12 = 272: a gap of 12, and the right edge at 474 lines up with the box above.
  b.button(state, "allow", "Allow", 272, yb, 202, 40, true, brand);
  return yb + 68;
}

// "starting", "connected", "ended", "problem" and unknown screens: logo, a
// title and a wrapped message.
double drawMessage(sceneBuilder& b, const View& view, const Brand& brand, Time now) {
  const double logoH = b.logo(kCentreX, 90, 48, brand);
  const double ty = 90 + logoH + 22;

  std::string title = view.Title;
  std::string message = view.Message;
  // "starting" keeps a title given by the view but drops its message; "connected" replaces both.
  // Other screens show the view's own texts.
  if (view.Screen == "starting") {
    if (title.empty()) title = "Getting your support code…";
    message.clear();
  } else if (view.Screen == "connected") {
    title = brand.Short + " is connected";
    message = "Use End session on the bar at the top of the screen to stop at any time.";
  }

  if (view.Screen == "starting") {
    // Spinner and title together are centred.
    const double tw = TextWidth(title, 600, false, 16);
    b.spinner(brand.Accent2, now, kCentreX - tw / 2 - 14, ty + 13, 7);
    b.text({kCentreX - tw / 2 + 2, ty, tw + 40, 26}, title, 16, 600, textMain, kAlignStart);
  } else {
    b.text({kMargin, ty, kCardWidth, 26}, title, 18, 600, textMain, kAlignCenter);
  }

  double y = ty + 30;
  // An empty message yields no lines, so the card simply becomes shorter.
  for (const std::string& line : wrap(message, 400, 13.5, 416)) {
    b.text({58, y, 416, 20}, line, 13.5, 400, textDim, kAlignCenter);
    y += 20;
  }
  if (view.Screen == "ended") {
    y += 4;
    b.text({58, y, 416, 18}, "This window closes by itself.", 12, 400, textDim, kAlignCenter);
    y += 18;
  }
  return y + 28;
}

}  // namespace

void sceneBuilder::fill(PanelRect r, double round, uint32_t color, uint32_t color2) {
  PanelOp& op = ops.emplace_back();
  op.Kind = kOpFill;
  op.R = r;
  op.Round = round;
  op.Color = color;
  op.Color2 = color2;
}

void sceneBuilder::outline(PanelRect r, double round, uint32_t color, double width) {
  PanelOp& op = ops.emplace_back();
  op.Kind = kOpOutline;
  op.R = r;
  op.Round = round;
  op.Color = color;
  op.Width = width;
}

void sceneBuilder::line(std::vector<PanelPoint> pts, uint32_t color, double width) {
  PanelOp& op = ops.emplace_back();
  op.Kind = kOpLine;
  op.Pts = std::move(pts);
  op.Color = color;
  op.Width = width;
}

void sceneBuilder::arc(PanelRect r, double start, double sweep, uint32_t color, double width) {
  PanelOp& op = ops.emplace_back();
  op.Kind = kOpArc;
  op.R = r;
  op.Start = start;
  op.Sweep = sweep;
  op.Color = color;
  op.Width = width;
}

void sceneBuilder::circle(PanelRect r, uint32_t color) {
  PanelOp& op = ops.emplace_back();
  op.Kind = kOpCircle;
  op.R = r;
  op.Color = color;
}

void sceneBuilder::image(PanelRect r, std::string_view name) {
  PanelOp& op = ops.emplace_back();
  op.Kind = kOpImage;
  op.R = r;
  op.Image = name;
}

// Returns the new operation so that callers can set the rarer fields. The reference is valid only
// until the next operation is added.
PanelOp& sceneBuilder::text(PanelRect r, std::string_view text, double size, int weight, uint32_t color,
                            int align) {
  PanelOp& op = ops.emplace_back();
  op.Kind = kOpText;
  op.R = r;
  op.Text = text;
  op.Size = size;
  op.Weight = weight;
  op.Color = color;
  op.Align = align;
  return op;
}

void sceneBuilder::hit(std::string_view name, PanelRect r, bool button, bool drag) {
  PanelHit& h = hits.emplace_back();
  h.Name = name;
  h.R = r;
  h.Button = button;
  h.Drag = drag;
}

void sceneBuilder::shadow(double x, double y, double w, double h, double radius) {
  // Stacks 14 faint layers from the largest to the smallest, so the shadow is darkest next to the
  // shape, where most of them overlap. The outermost reaches 1.15 * 14 = 16.1 units outwards, and
  // with the shift of 6 it ends 22.1 below.
  for (int n = 14; n >= 1; --n) {
    const double g = 1.15 * n;
    fill({x - g, y - g + 6, w + 2 * g, h + 2 * g}, g + radius, kShadowLayer);
  }
}

double sceneBuilder::logo(double cx, double y, double h, const Brand& brand) {
  // A brand without a usable proportion gets a square logo rather than an
  // infinite or undefined width.
  const bool proportioned = brand.LogoW > 0 && brand.LogoH > 0;
  // A logo of 300 by 100 at height 56 becomes 168 wide.
  const double w = proportioned ? brand.LogoW * h / brand.LogoH : h;
  if (brand.LogoPlate) {
    fill({cx - (20 + w) / 2, y, 20 + w, 12 + h}, 12, kWhite);
    image({cx - w / 2, y + 6, w, h}, kLogoImage);
    // Includes the plate's padding, since callers place the next element by the returned height.
    return h + 12;
  }
  image({cx - w / 2, y, w, h}, kLogoImage);
  return h;
}

void sceneBuilder::spinner(uint32_t color, Time now, double cx, double cy, double r) {
  // One turn per second, derived from the clock alone: 250 ms into a second the arc starts at 90
  // degrees.
  const double start = static_cast<double>(unixMillis(now) % 1000) / 1000 * 360;
  arc({cx - r, cy - r, 2 * r, 2 * r}, start, 270, color, 2);
}

void sceneBuilder::button(const PanelState& state, std::string_view name, std::string_view label, double x,
                          double y, double w, double h, bool primary, const Brand& brand) {
  const PanelRect box{x, y, w, h};
  if (primary) {
    uint32_t top = brand.Accent2;
    uint32_t bottom = brand.Accent;
    if (state.Hover == name) top = lighten(top);
    // Comes after the hover check, so a pressed button loses the lightened top and turns flat.
    if (state.Down == name) top = bottom = brand.Accent;
    for (int n = 4; n >= 1; --n) {
      const double l = 2.0 * n;
      // The glow is shifted downwards. For n = 4 the layer extends 4 units beyond each side and 12
      // below the button, while its top is level with the button's.
      fill({x - l + 4, y - l + 8, w + 2 * l - 8, h + 2 * l - 4}, l + 10, withAlpha(brand.Accent, kGlowAlpha));
    }
    fill(box, 10, top, bottom);
    fill({x + 1, y + 1, w - 2, 1}, 0, kHighlight);
  } else {
    fill(box, 10, state.Hover == name ? quietHover : quietFill);
    outline(box, 10, quietHover, 1);
  }
  text(box, label, 15, 600, kWhite, kAlignCenter);
  hit(name, box, true, false);
}

// Fills each line with as many words as fit. Runs of white space count as one space, and text
// without words gives no lines. A word wider than maxWidth is not split but gets a line of its
// own.
std::vector<std::string> wrap(std::string_view text, int weight, double size, double maxWidth) {
  std::vector<std::string> lines;
  std::string line;
  auto addWord = [&](std::string_view word) {
    if (line.empty()) {
      line = word;
      return;
    }
    std::string candidate = line + " " + std::string(word);
    // Measures the whole candidate line, space included, with the estimate that the layout uses
    // elsewhere. Callers must pass the weight and size they draw with.
    if (TextWidth(candidate, weight, false, size) > maxWidth) {
      lines.push_back(std::move(line));
      // Gives the moved-from string a defined value again.
      line = word;
    } else {
      line = std::move(candidate);
    }
  };

  size_t wordStart = std::string_view::npos;
  for (size_t pos = 0; pos < text.size();) {
    DecodedRune d = DecodeRune(text, pos);
    if (IsSpaceRune(d.Rune)) {
      // npos marks that no word is open, so leading and repeated spaces add nothing.
      if (wordStart != std::string_view::npos) addWord(text.substr(wordStart, pos - wordStart));
      wordStart = std::string_view::npos;
    } else if (wordStart == std::string_view::npos) {
      wordStart = pos;
    }
    pos += d.Size;
  }
  // The last word has no space after it to finish it.
  if (wordStart != std::string_view::npos) addWord(text.substr(wordStart));
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

PanelScene MainScene(const View& view, const Brand& brand, Time now, const PanelState& state) {
  // The content decides the card's height, so it is built before the frame
  // and appended after it.
  sceneBuilder content;
  double bottom = 0;
  bool animate = false;
  if (view.Screen == "code") {
    bottom = drawCode(content, view, brand, now);
    animate = true;
  } else if (view.Screen == "consent") {
    bottom = drawConsent(content, view, brand, state);
  } else {
    bottom = drawMessage(content, view, brand, now);
    // Only the code and starting screens have a spinner in the main window; the others do not need
    // frequent redraws.
    animate = view.Screen == "starting";
  }

  sceneBuilder b;
  // The frame goes in first, so the card does not cover the content and the consent buttons lie
  // above the drag area.
  drawFrame(b, bottom, brand, state);
  append(b, std::move(content));
  PanelScene scene;
  scene.W = kMainWidth;
  // Leaves the margin for the shadow below the card, rounded up to whole units.
  scene.H = static_cast<int>(std::ceil(bottom + kMargin));
  scene.Ops = std::move(b.ops);
  scene.Hits = std::move(b.hits);
  scene.Animate = animate;
  return scene;
}

PanelScene BarScene(const View& view, const Brand& brand, Time now, const PanelState& state) {
  static constexpr std::string_view kConnected = " is connected";
  // Weights and sizes must match those of the text operations below, or the parts would overlap or
  // leave gaps.
  const double nameW = TextWidth(brand.Short, 700, false, kBarTextSize);
  const double connW = TextWidth(kConnected, 400, false, kBarTextSize);
  const std::string who = isBlank(view.Viewer) ? "Technician" : view.Viewer;
  const std::string detail = " · " + who + " · " + Elapsed(now - view.Since);
  const double detW = TextWidth(detail, 400, false, kBarTextSize);
  const double logoW = brand.LogoPlate ? 34 : 22;
  // Adds up from left to right: 36 up to the logo, the logo, a gap of 10, the three texts, 6 spare
  // units, a gap of 12, the button and 6 at the end.
  const double barW = 36 + logoW + 10 + nameW + connW + (detW + 6) + 12 + kEndButtonWidth + 6;

  sceneBuilder b;
  const PanelRect pill{kBarInset, kBarInset, barW, kBarPillHeight};
  b.shadow(pill.X, pill.Y, pill.W, pill.H, kBarRadius);
  b.fill(pill, kBarRadius, kBarFill);
  b.outline(pill, kBarRadius, cardEdge, 1);
  b.hit("drag", pill, false, true);

  // A ring that grows from the live dot and fades out every two seconds.
  const double t = static_cast<double>(unixMillis(now) % 2000) / 2000;
  const double r = 4 + 5 * t;
  b.circle({33 - r, 36 - r, 2 * r, 2 * r}, withAlpha(liveGreen, static_cast<uint32_t>((1 - t) * 110)));
  b.circle({29, 32, 8, 8}, liveGreen);

  if (brand.LogoPlate) {
    b.fill({50, 25, 34, 22}, 5, kWhite);
    b.image({52, 27, 30, 18}, kLogoImage);
  } else {
    b.image({50, 25, 22, 22}, kLogoImage);
  }

  const double x0 = 50 + logoW + 10;
  b.text({x0, kBarInset, nameW + 4, kBarPillHeight}, brand.Short, kBarTextSize, 700, textMain, kAlignStart);
  b.text({x0 + nameW, kBarInset, connW + 4, kBarPillHeight}, kConnected, kBarTextSize, 400, textMain, kAlignStart)
      .Follow = true;
  b.text({x0 + nameW + connW, kBarInset, detW + 6, kBarPillHeight}, detail, kBarTextSize, 400, textDim,
         kAlignStart)
      .Follow = true;

  const double bx = kBarInset + barW - kEndButtonWidth - 7;
  // 21 + 30 / 2 = 36 puts the button on the middle line of the bar, like the dot.
  const PanelRect end{bx, 21, kEndButtonWidth, 30};
  uint32_t top = dangerLight;
  uint32_t bottom = dangerRed;
  if (state.Hover == "end") top = kEndHoverTop;
  // Checked after the hover, so that the pressed colours win when both apply.
  if (state.Down == "end") {
    top = dangerRed;
    bottom = kEndDownBottom;
  }
  b.fill(end, 15, top, bottom);
  b.text(end, "End session", 13, 600, kWhite, kAlignCenter);
  b.hit("end", end, true, false);

  PanelScene scene;
  // The inset on both sides of the pill, 2 * 14.
  scene.W = static_cast<int>(std::ceil(barW + 28));
  scene.H = kBarHeight;
  scene.Ops = std::move(b.ops);
  scene.Hits = std::move(b.hits);
  // The ring and the elapsed time both depend on the clock.
  scene.Animate = true;
  return scene;
}

}  // namespace tendra
