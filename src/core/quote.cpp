/*
 * Turns arbitrary bytes into a double-quoted, printable text. It walks the input one validated
 * UTF-8 character at a time and escapes by code point, falling back to single bytes where decoding
 * fails.
 */
#include "core/quote.h"

#include <fmt/format.h>
#include <glib.h>

namespace tendra {

namespace {

bool printable(gunichar c) {
  // U+0020 is itself a space separator, so it has to pass before the switch refuses that category.
  if (c == ' ') return true;
  switch (g_unichar_type(c)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_SPACE_SEPARATOR:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  for (size_t at = 0; at < s.size();) {
    const auto byte = static_cast<unsigned char>(s[at]);
    gunichar c = g_utf8_get_char_validated(s.data() + at, gssize(s.size() - at));
    // GLib returns -1 for an invalid sequence and -2 for one cut short. Just one byte is escaped,
    // so decoding resumes at the very next one.
    if (c == gunichar(-1) || c == gunichar(-2)) {
      out += fmt::format("\\x{:02x}", byte);
      at++;
      continue;
    }
    const size_t len = size_t(g_utf8_skip[byte]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(c)) {
          out.append(s.substr(at, len));
        } else if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else if (c < 0x10000) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += fmt::format("\\U{:08x}", c);
        }
    }
    at += len;
  }
  return out + "\"";
}

}  // namespace tendra
