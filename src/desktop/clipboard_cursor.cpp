#include "desktop/clipboard_cursor.h"

#include <utility>

#include "core/utf8.h"

namespace tendra {

std::string CutToUnits(std::string_view text, size_t max) {
  size_t units = 0, i = 0;
  bool halved = false;
  while (i < text.size()) {
    DecodedRune r = DecodeRune(text, i);
    size_t need = r.Rune > 0xFFFF ? 2 : 1;
    if (units + need > max) {
      // The cut falls between the two units of a pair: the first one is
      // kept, unpaired, and reads as U+FFFD.
      halved = units < max;
      break;
    }
    units += need;
    i += r.Size;
  }
  if (i == text.size()) return std::string(text);
  // Undecodable bytes pass through as they are only when the whole text fits;
  // a cut text is rebuilt from what was decoded.
  std::string out;
  for (size_t j = 0; j < i;) {
    DecodedRune r = DecodeRune(text, j);
    out += EncodeRune(r.Rune);
    j += r.Size;
  }
  if (halved) out += EncodeRune(0xFFFD);
  return out;
}

std::string CursorNameOf(std::string_view name) {
  // The X cursor font's names, the names Qt and GTK 2 applications ask
  // themes for, and the CSS names that themes also carry.
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"left_ptr", "default"}, {"default", "default"}, {"arrow", "default"}, {"top_left_arrow", "default"},
      {"center_ptr", "default"}, {"xterm", "text"}, {"text", "text"}, {"ibeam", "text"},
      {"vertical-text", "text"}, {"hand2", "pointer"}, {"hand1", "pointer"}, {"hand", "pointer"},
      {"pointer", "pointer"}, {"pointing_hand", "pointer"}, {"watch", "wait"}, {"wait", "wait"},
      {"left_ptr_watch", "progress"}, {"progress", "progress"}, {"half-busy", "progress"},
      {"crosshair", "crosshair"}, {"cross", "crosshair"}, {"tcross", "crosshair"}, {"plus", "crosshair"},
      {"question_arrow", "help"}, {"help", "help"}, {"whats_this", "help"},
      {"crossed_circle", "not-allowed"}, {"not-allowed", "not-allowed"}, {"circle", "not-allowed"},
      {"no-drop", "not-allowed"}, {"forbidden", "not-allowed"}, {"fleur", "move"}, {"move", "move"},
      {"all-scroll", "move"}, {"size_all", "move"}, {"sb_v_double_arrow", "ns-resize"},
      {"v_double_arrow", "ns-resize"}, {"double_arrow", "ns-resize"}, {"size_ver", "ns-resize"},
      {"ns-resize", "ns-resize"}, {"n-resize", "ns-resize"}, {"s-resize", "ns-resize"},
      {"row-resize", "ns-resize"}, {"split_v", "ns-resize"}, {"top_side", "ns-resize"},
      {"bottom_side", "ns-resize"}, {"sb_h_double_arrow", "ew-resize"}, {"h_double_arrow", "ew-resize"},
      {"size_hor", "ew-resize"}, {"ew-resize", "ew-resize"}, {"e-resize", "ew-resize"},
      {"w-resize", "ew-resize"}, {"col-resize", "ew-resize"}, {"split_h", "ew-resize"},
      {"left_side", "ew-resize"}, {"right_side", "ew-resize"}, {"nwse-resize", "nwse-resize"},
      {"size_fdiag", "nwse-resize"}, {"nw-resize", "nwse-resize"}, {"se-resize", "nwse-resize"},
      {"bottom_right_corner", "nwse-resize"}, {"top_left_corner", "nwse-resize"},
      {"nesw-resize", "nesw-resize"}, {"size_bdiag", "nesw-resize"}, {"ne-resize", "nesw-resize"},
      {"sw-resize", "nesw-resize"}, {"bottom_left_corner", "nesw-resize"}, {"top_right_corner", "nesw-resize"},
  };
  for (const auto& [x, css] : kNames) {
    if (x == name) return std::string(css);
  }
  return kCursorDefault;
}

}  // namespace tendra
