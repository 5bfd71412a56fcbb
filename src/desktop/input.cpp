/*
 * Turns the viewer's input events into calls on an InputSink, in X button numbers and keycodes.
 * Keys arrive as names: one table gives the scan code, a second gives the evdev code where the
 * extended flag is set, and the keycode offset is added last. InjectInput handles one event per
 * call and picks the branch by its Kind; an unknown Kind does nothing. Between events only the
 * caller's WheelRest carries state, so the same one has to be passed each time.
 */
#include "desktop/input.h"

#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "core/utf8.h"

namespace tendra {

namespace {

struct keyEntry {
  std::string_view code;
  uint16_t scan;
};

constexpr uint16_t E = kExtendedScan;

// The flag E keeps apart keys that share a low byte: Numpad8 is 0x48, ArrowUp is E | 0x48. A new
// extended key also needs a pair in kExtendedEvdev, or KeyCodeOf finds no keycode for it.
constexpr std::array<keyEntry, 105> kKeys{{
    {"Escape", 0x01}, {"Digit1", 0x02}, {"Digit2", 0x03}, {"Digit3", 0x04}, {"Digit4", 0x05},
    {"Digit5", 0x06}, {"Digit6", 0x07}, {"Digit7", 0x08}, {"Digit8", 0x09}, {"Digit9", 0x0A},
    {"Digit0", 0x0B}, {"Minus", 0x0C}, {"Equal", 0x0D}, {"Backspace", 0x0E}, {"Tab", 0x0F},
    {"KeyQ", 0x10}, {"KeyW", 0x11}, {"KeyE", 0x12}, {"KeyR", 0x13}, {"KeyT", 0x14},
    {"KeyY", 0x15}, {"KeyU", 0x16}, {"KeyI", 0x17}, {"KeyO", 0x18}, {"KeyP", 0x19},
    {"BracketLeft", 0x1A}, {"BracketRight", 0x1B}, {"Enter", 0x1C}, {"ControlLeft", 0x1D},
    {"KeyA", 0x1E}, {"KeyS", 0x1F}, {"KeyD", 0x20}, {"KeyF", 0x21}, {"KeyG", 0x22},
    {"KeyH", 0x23}, {"KeyJ", 0x24}, {"KeyK", 0x25}, {"KeyL", 0x26}, {"Semicolon", 0x27},
    {"Quote", 0x28}, {"Backquote", 0x29}, {"ShiftLeft", 0x2A}, {"Backslash", 0x2B},
    {"KeyZ", 0x2C}, {"KeyX", 0x2D}, {"KeyC", 0x2E}, {"KeyV", 0x2F}, {"KeyB", 0x30},
    {"KeyN", 0x31}, {"KeyM", 0x32}, {"Comma", 0x33}, {"Period", 0x34}, {"Slash", 0x35},
    {"ShiftRight", 0x36}, {"NumpadMultiply", 0x37}, {"AltLeft", 0x38}, {"Space", 0x39},
    {"CapsLock", 0x3A}, {"F1", 0x3B}, {"F2", 0x3C}, {"F3", 0x3D}, {"F4", 0x3E},
    {"F5", 0x3F}, {"F6", 0x40}, {"F7", 0x41}, {"F8", 0x42}, {"F9", 0x43}, {"F10", 0x44},
    {"NumLock", 0x45}, {"ScrollLock", 0x46}, {"Numpad7", 0x47}, {"Numpad8", 0x48},
    {"Numpad9", 0x49}, {"NumpadSubtract", 0x4A}, {"Numpad4", 0x4B}, {"Numpad5", 0x4C},
    {"Numpad6", 0x4D}, {"NumpadAdd", 0x4E}, {"Numpad1", 0x4F}, {"Numpad2", 0x50},
    {"Numpad3", 0x51}, {"Numpad0", 0x52}, {"NumpadDecimal", 0x53}, {"IntlBackslash", 0x56},
    {"F11", 0x57}, {"F12", 0x58}, {"Pause", 0x45},
    {"NumpadEnter", E | 0x1C}, {"ControlRight", E | 0x1D}, {"NumpadDivide", E | 0x35},
    {"PrintScreen", E | 0x37}, {"AltRight", E | 0x38}, {"Home", E | 0x47}, {"ArrowUp", E | 0x48},
    {"PageUp", E | 0x49}, {"ArrowLeft", E | 0x4B}, {"ArrowRight", E | 0x4D}, {"End", E | 0x4F},
    {"ArrowDown", E | 0x50}, {"PageDown", E | 0x51}, {"Insert", E | 0x52}, {"Delete", E | 0x53},
    {"MetaLeft", E | 0x5B}, {"MetaRight", E | 0x5C}, {"ContextMenu", E | 0x5D},
}};

// Evdev codes of the extended keys; the others' scan codes are their evdev codes.
constexpr std::array<std::pair<uint16_t, int>, 18> kExtendedEvdev{{
    {0x1C, 96}, {0x1D, 97}, {0x35, 98}, {0x37, 99}, {0x38, 100}, {0x47, 102},
    {0x48, 103}, {0x49, 104}, {0x4B, 105}, {0x4D, 106}, {0x4F, 107}, {0x50, 108},
    {0x51, 109}, {0x52, 110}, {0x53, 111}, {0x5B, 125}, {0x5C, 126}, {0x5D, 127},
}};

// Pause shares NumLock's scan code but is a key of its own.
constexpr int kPauseEvdev = 119;

// One click per whole notch of amount plus what was left over; the
// remainder keeps its sign for the next event.
void wheel(int amount, int& rest, int upButton, int downButton, InputSink& sink) {
  int total = rest + amount;
  // Division truncates toward zero, so the rest stays smaller than one notch in either direction.
  // From a rest of half a notch, an amount of minus one notch totals minus half: no click, and
  // minus half is kept.
  int clicks = total / kWheelNotch;
  rest = total - clicks * kWheelNotch;
  int button = clicks > 0 ? upButton : downButton;
  for (int i = 0; i < std::abs(clicks); i++) {
    sink.Button(button, true);
    sink.Button(button, false);
  }
}

}  // namespace

std::optional<uint16_t> ScanCode(std::string_view code) {
  for (const auto& k : kKeys) {
    if (k.code == code) return k.scan;
  }
  return std::nullopt;
}

std::optional<int> KeyCodeOf(std::string_view code) {
  // Has to come before the lookup: the table gives Pause 0x45, which would come out as NumLock's
  // keycode.
  if (code == "Pause") return kPauseEvdev + kEvdevToKeycode;
  auto scan = ScanCode(code);
  if (!scan) return std::nullopt;
  if (!(*scan & kExtendedScan)) return *scan + kEvdevToKeycode;
  for (const auto& [s, ev] : kExtendedEvdev) {
    // ArrowUp, E | 0x48, matches 0x48 here and yields 103 plus the offset.
    if (s == (*scan & 0xFF)) return ev + kEvdevToKeycode;
  }
  return std::nullopt;
}

void InjectInput(const Input& in, const std::optional<Monitor>& mon, WheelRest& rest, InputSink& sink) {
  if (in.Kind == "move") {
    // std::clamp lets NaN through, and converting NaN to int is undefined.
    if (!mon || !std::isfinite(in.X) || !std::isfinite(in.Y)) return;
    double fx = std::clamp(in.X, 0.0, 1.0), fy = std::clamp(in.Y, 0.0, 1.0);
    // W - 1 puts 1.0 on the last pixel: X 1920 and W 1920 give 3839. At negative coordinates floor
    // still rounds left, where the cast alone would round toward zero.
    sink.MoveTo(static_cast<int>(std::floor(mon->X + (mon->W - 1) * fx)),
                static_cast<int>(std::floor(mon->Y + (mon->H - 1) * fy)));
  } else if (in.Kind == "button") {
    // The viewer's 0, 1, 2 are left, right, middle; X numbers them 1, 3, 2.
    static constexpr int kButtons[] = {1, 3, 2};
    // Keeps the index inside kButtons.
    if (in.Button < 0 || in.Button > 2) return;
    sink.Button(kButtons[in.Button], in.Down);
  } else if (in.Kind == "wheel") {
    // A positive DY turns the wheel away from the user (up); a positive DX
    // scrolls left.
    if (in.DY != 0) wheel(in.DY, rest.Y, 4, 5, sink);
    if (in.DX != 0) wheel(in.DX, rest.X, 6, 7, sink);
  } else if (in.Kind == "key") {
    // A name without a keycode is dropped, on press and release alike.
    if (auto kc = KeyCodeOf(in.Code)) sink.Key(*kc, in.Down);
  } else if (in.Kind == "text") {
    std::u32string chars, typed;  // typed: without the line ends
    for (size_t i = 0; i < in.Text.size();) {
      DecodedRune r = DecodeRune(in.Text, i);
      i += r.Size;
      chars.push_back(r.Rune);
      if (r.Rune != '\r' && r.Rune != '\n') typed.push_back(r.Rune);
    }
    // The sink sees all the characters before the first Char call. Line ends are left out because
    // they are sent as Enter key presses.
    sink.Prepare(typed);
    for (char32_t c : chars) {
      // Only the '\n' of a "\r\n" pair counts, so the pair presses Enter once.
      if (c == '\r') continue;
      if (c == '\n') {
        sink.Key(kEnterScan + kEvdevToKeycode, true);
        sink.Key(kEnterScan + kEvdevToKeycode, false);
        continue;
      }
      sink.Char(c);
    }
  }
}

}  // namespace tendra
