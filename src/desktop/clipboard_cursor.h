// Clipboard texts and cursor names as the session exchanges them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tendra {

// A clipboard text is read up to this many UTF-16 units.
inline constexpr size_t kMaxClipboardUnits = 1'000'000;

// The first max UTF-16 units of text, as UTF-8. A pair of units cut in two
// leaves its first unit unpaired, which reads as U+FFFD.
std::string CutToUnits(std::string_view text, size_t max);

// The cursor name for a cursor theme's image name: one of "default", "text",
// "pointer", "wait", "progress", "crosshair", "help", "not-allowed", "move",
// "ns-resize", "ew-resize", "nwse-resize", "nesw-resize"; "default" for any
// name it does not know.
std::string CursorNameOf(std::string_view themeName);

inline constexpr const char* kCursorNone = "none";
inline constexpr const char* kCursorDefault = "default";

}  // namespace tendra
