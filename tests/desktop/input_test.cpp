/*
 * Checks how viewer input becomes display calls, and the small conversions around it: monitor
 * order, pixel format, clipboard length and cursor names. The input tests pass events to
 * InjectInput with a recorder as the sink and compare the recorded calls, order included. Wheel
 * remainders live in a WheelRest that the caller keeps between events, so a test uses a fresh one
 * for independent events and the same one to see them add up. The other tests call plain functions
 * with tables of input and expected output.
 */
#include "desktop/input.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/capture.h"
#include "desktop/clipboard_cursor.h"

// Inputs are written with designated initializers that leave the other keys empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tendra {
namespace {

// Turns each sink call into a line of text, so one vector comparison checks the kind, the
// arguments and the order of the calls, and an empty vector shows that nothing was sent.
struct recorder : InputSink {
  std::vector<std::string> got;
  void Key(int k, bool down) override { got.push_back(fmt::format("key {} {}", k, down ? "down" : "up")); }
  void Button(int b, bool down) override { got.push_back(fmt::format("button {} {}", b, down ? "down" : "up")); }
  void MoveTo(int x, int y) override { got.push_back(fmt::format("move {} {}", x, y)); }
  void Char(char32_t c) override { got.push_back(fmt::format("char {:x}", static_cast<uint32_t>(c))); }
};

using V = std::vector<std::string>;

TEST(Input, KeyTableHasEveryCodeAndMapsToEvdev) {
  struct c {
    const char* code;
    // An X keycode is the evdev code plus 8: KeyA is evdev 30 and gives 38, Escape is 1 and gives
    // 9.
    int keycode;
  };
  // Non-extended scan codes are evdev codes; extended ones and Pause have their own.
  const c cases[] = {{"KeyA", 38},       {"Escape", 9},        {"F12", 96},         {"IntlBackslash", 94},
                     {"NumLock", 77},    {"Pause", 127},       {"ArrowLeft", 113},  {"ArrowUp", 111},
                     {"NumpadEnter", 104}, {"ControlRight", 105}, {"MetaLeft", 133}, {"ContextMenu", 135},
                     {"Delete", 119},    {"PrintScreen", 107}};
  for (const auto& k : cases) EXPECT_EQ(KeyCodeOf(k.code), k.keycode) << k.code;
  // The extended mark matters: 0x4B alone is 75 and would give keycode 83, not the 113 expected
  // for ArrowLeft above.
  EXPECT_EQ(ScanCode("ArrowLeft"), 0x14B);
  // Read as an evdev code, 0x45 is 69 and gives 77, which is NumLock in the table; Pause must be
  // mapped apart to reach 127.
  EXPECT_EQ(ScanCode("Pause"), 0x45);
  // Names match exactly, case included. An unknown or empty one yields no keycode.
  EXPECT_FALSE(KeyCodeOf("keya"));
  EXPECT_FALSE(KeyCodeOf(""));
}

TEST(Input, EventsBecomeDisplayActions) {
  // A monitor left of the origin, so the move rows also check negative coordinates. Fractions span
  // size minus 1: X = 1 gives -1280 + 1279 = -1, the last column. X = 0.5 gives an offset of
  // 639.5, cut to 639, hence -641.
  const Monitor left{1, "L", 1280, 1024, -1280, 0, false};
  struct c {
    Input in;
    V want;
  };
  // A wheel notch is 120, so 240 makes two press and release pairs, and vertical notches go out
  // before horizontal ones. Unknown keys, buttons and kinds produce no call. In text a line break
  // becomes the Return key, and "\r\n" counts as one break.
  const c cases[] = {
      {{.Kind = "key", .Code = "KeyA", .Down = true}, {"key 38 down"}},
      {{.Kind = "key", .Code = "ArrowLeft", .Down = false}, {"key 113 up"}},
      {{.Kind = "key", .Code = "Nope", .Down = true}, {}},
      {{.Kind = "button", .Down = true, .Button = 0}, {"button 1 down"}},
      {{.Kind = "button", .Down = false, .Button = 1}, {"button 3 up"}},
      {{.Kind = "button", .Down = true, .Button = 2}, {"button 2 down"}},
      {{.Kind = "button", .Down = true, .Button = 3}, {}},
      {{.Kind = "move", .X = 0, .Y = 0}, {"move -1280 0"}},
      {{.Kind = "move", .X = 1, .Y = 1}, {"move -1 1023"}},
      {{.Kind = "move", .X = 0.5, .Y = 0.5}, {"move -641 511"}},
      {{.Kind = "wheel", .DY = 240}, {"button 4 down", "button 4 up", "button 4 down", "button 4 up"}},
      {{.Kind = "wheel", .DX = 120, .DY = -120}, {"button 5 down", "button 5 up", "button 6 down", "button 6 up"}},
      {{.Kind = "wheel", .DX = -120}, {"button 7 down", "button 7 up"}},
      {{.Kind = "text", .Text = "a\nb"}, {"char 61", "key 36 down", "key 36 up", "char 62"}},
      {{.Kind = "text", .Text = "\r\n"}, {"key 36 down", "key 36 up"}},
      {{.Kind = "text", .Text = "é€漢😀"}, {"char e9", "char 20ac", "char 6f22", "char 1f600"}},
      {{.Kind = "scroll"}, {}},
  };
  for (const auto& k : cases) {
    recorder r;
    // A new remainder for each row, so that no wheel row depends on the one before it.
    WheelRest rest;
    InjectInput(k.in, left, rest, r);
    EXPECT_EQ(r.got, k.want) << k.in.Kind << " " << k.in.Code << k.in.Text;
  }
  recorder r;
  WheelRest rest;
  InjectInput(Input{.Kind = "move", .X = 0.5, .Y = 0.5}, std::nullopt, rest, r);
  EXPECT_TRUE(r.got.empty()) << "no monitor, no move";
}

TEST(Input, WheelRemaindersAddUpAcrossEvents) {
  recorder r;
  WheelRest rest;
  // Three times 50 is 150: one notch of 120 goes out and 30 is kept.
  for (int i = 0; i < 3; i++) InjectInput(Input{.Kind = "wheel", .DY = 50}, std::nullopt, rest, r);
  EXPECT_EQ(r.got, (V{"button 4 down", "button 4 up"}));
  EXPECT_EQ(rest.Y, 30);
  // The kept 30 counts against the turn the other way: 30 - 100 = -70, short of -120.
  InjectInput(Input{.Kind = "wheel", .DY = -100}, std::nullopt, rest, r);
  EXPECT_EQ(r.got.size(), 2u) << "-70 is not a notch yet";
  EXPECT_EQ(rest.Y, -70);
}

TEST(Capture, MonitorOrder) {
  struct c {
    std::vector<Monitor> in;
    std::vector<std::string> want;
  };
  // The primary comes first wherever it lies, then the rest from left to right and from top to
  // bottom. "high" and "same" share a position and keep their input order.
  const c cases[] = {
      {{{0, "other", 1920, 1080, -1920, 0, false}, {0, "primary", 1920, 1080, 0, 0, true}}, {"primary", "other"}},
      {{{0, "right", 800, 600, 1920, 0, false}, {0, "mid", 1920, 1080, 0, 0, true}, {0, "left", 800, 600, -800, 0, false}},
       {"mid", "left", "right"}},
      {{{0, "low", 800, 600, 0, 600, false}, {0, "high", 800, 600, 0, 0, false}, {0, "same", 800, 600, 0, 0, false}},
       {"high", "same", "low"}},
      {{}, {}},
  };
  for (const auto& k : cases) {
    std::vector<Monitor> got = OrderMonitors(k.in);
    std::vector<std::string> names;
    for (size_t i = 0; i < got.size(); i++) {
      names.push_back(got[i].Name);
      EXPECT_EQ(got[i].I, static_cast<int>(i));
    }
    EXPECT_EQ(names, k.want);
  }
}

TEST(Capture, BGRXBecomesRGBA) {
  const uint8_t src[] = {1, 2, 3, 0, 255, 0, 0, 7};  // blue, then a pixel with blue 255
  uint8_t dst[8] = {};
  // Both strides are 8 bytes, two pixels of four. The fourth source byte is ignored: 0 and 7 both
  // come out as alpha 255.
  BGRXToRGBA(src, 8, 2, 1, dst, 8);
  EXPECT_EQ(std::vector<uint8_t>(dst, dst + 8), (std::vector<uint8_t>{3, 2, 1, 255, 0, 0, 255, 255}));
}

TEST(Clipboard, CutToUnits) {
  struct c {
    std::string in;
    size_t max;
    std::string want;
  };
  // The limit counts UTF-16 units, so the emoji takes two. With "a😀" and 2, one unit is left for
  // half a pair, which becomes U+FFFD. An invalid byte counts as one unit and is replaced
  // likewise. The literal "\xff" "b" is split because b would otherwise be read as another hex
  // digit.
  const c cases[] = {
      {"abc", 3, "abc"},     {"abcd", 3, "abc"},        {"é€", 1, "é"},
      {"a😀", 2, "a\uFFFD"}, {"a😀", 3, "a😀"},          {"", 0, ""},
      {"😀😀", 3, "😀\uFFFD"}, {"😀", 0, ""},
      {"ab\xff", 2, "ab"},   {"\xff" "b", 1, "\xEF\xBF\xBD"},
  };
  for (const auto& k : cases) EXPECT_EQ(CutToUnits(k.in, k.max), k.want) << k.in << " " << k.max;
}

TEST(Cursor, ThemeNamesMapToTheFourteen) {
  // Several theme names may share one result, as the three vertical arrows do. A name outside the
  // table, such as "someapp-own", falls back to "default".
  const std::pair<const char*, const char*> cases[] = {
      {"left_ptr", "default"}, {"xterm", "text"}, {"hand2", "pointer"}, {"watch", "wait"},
      {"left_ptr_watch", "progress"}, {"crosshair", "crosshair"}, {"question_arrow", "help"},
      {"crossed_circle", "not-allowed"}, {"fleur", "move"}, {"sb_v_double_arrow", "ns-resize"},
      {"sb_h_double_arrow", "ew-resize"}, {"bottom_right_corner", "nwse-resize"},
      {"top_right_corner", "nesw-resize"}, {"someapp-own", "default"},
      // the names Qt and GTK 2 applications use
      {"size_bdiag", "nesw-resize"}, {"size_fdiag", "nwse-resize"}, {"size_ver", "ns-resize"},
      {"v_double_arrow", "ns-resize"}, {"size_hor", "ew-resize"}, {"h_double_arrow", "ew-resize"},
      {"forbidden", "not-allowed"},
  };
  for (const auto& [x, css] : cases) EXPECT_EQ(CursorNameOf(x), css) << x;
}

}  // namespace
}  // namespace tendra
