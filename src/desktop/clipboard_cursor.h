// Clipboard texts and cursor names as the session exchanges them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tendra {

// A clipboard text is read up to this many UTF-16 units.
inline constexpr size_t kMaxClipboardUnits = 1'000'000;

// The longest start of text that fits max UTF-16 units; a character that
// would need a unit beyond max is left out whole, never split.
std::string CutToUnits(std::string_view text, size_t max);

// The cursor name for a cursor theme's image name: one of "default", "text",
// "pointer", "wait", "progress", "crosshair", "help", "not-allowed", "move",
// "ns-resize", "ew-resize", "nwse-resize", "nesw-resize"; "default" for any
// name it does not know.
std::string CursorNameOf(std::string_view themeName);

inline constexpr const char* kCursorNone = "none";
inline constexpr const char* kCursorDefault = "default";

}  // namespace tendra
