// Input injection: the technician's events turned into key codes, buttons,
// pointer positions and characters for the display.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/desktop.h"

namespace tendra {

// Where injected events go; implemented over XTest, and by fakes in tests.
class InputSink {
 public:
  virtual ~InputSink() = default;
  virtual void Key(int keycode, bool down) = 0;    // an X keycode
  virtual void Button(int button, bool down) = 0;  // an X button: 1 left, 2 middle, 3 right, 4 to 7 wheel
  virtual void MoveTo(int x, int y) = 0;           // root-window pixels
  virtual void Char(char32_t ch) = 0;              // one character, whatever the keyboard layout
  // The characters a text is about to type, one Char each, told before the
  // first: a sink may make all of them ready at once.
  virtual void Prepare(std::u32string_view chars) { (void)chars; }
};

// X keycodes are evdev codes shifted by this much.
inline constexpr int kEvdevToKeycode = 8;
inline constexpr int kWheelNotch = 120;
inline constexpr int kEnterScan = 0x1C;
inline constexpr uint16_t kExtendedScan = 0x100;

// The PC/AT set-1 scan code of a KeyboardEvent code, with kExtendedScan for
// the E0-prefixed keys; nothing for a code outside the table.
std::optional<uint16_t> ScanCode(std::string_view code);
// The X keycode of a KeyboardEvent code; nothing outside the table.
std::optional<int> KeyCodeOf(std::string_view code);

// Wheel amounts not yet worth a whole notch, kept between events.
struct WheelRest {
  int X = 0;
  int Y = 0;
};

// Performs one event on mon (none: moves do nothing). Kinds and codes
// outside the tables do nothing.
void InjectInput(const Input& in, const std::optional<Monitor>& mon, WheelRest& rest, InputSink& sink);

}  // namespace tendra
