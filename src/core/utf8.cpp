/*
 * Decodes, encodes, counts and trims UTF-8 text by code point. The counting and trimming loops
 * advance by the size that decoding reports, which is at least 1, so they end on malformed input
 * too.
 */
#include "core/utf8.h"

#include <glib.h>

namespace tendra {

namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// The first byte is read unconditionally, so pos must be less than text.size().
DecodedRune DecodeRune(std::string_view text, size_t pos) {
  const size_t left = text.size() - pos;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char c0 = byte(0);
  if (c0 < 0x80) return {c0, 1};

  size_t size = 0;
  char32_t rune = 0;
  // The smallest value that needs this many bytes; a smaller result is an overlong form. C0 80
  // decodes to 0, below 0x80, and is refused.
  char32_t min = 0;
  if ((c0 & 0xE0) == 0xC0) {
    size = 2, rune = c0 & 0x1F, min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    size = 3, rune = c0 & 0x0F, min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    size = 4, rune = c0 & 0x07, min = 0x10000;
  } else {
    return {kReplacementChar, 1};
  }
  // A sequence cut short gives up one byte, not the rest, so each remaining byte is judged afresh.
  if (left < size) return {kReplacementChar, 1};
  for (size_t i = 1; i < size; ++i) {
    if (!isContinuation(byte(i))) return {kReplacementChar, 1};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
    return {kReplacementChar, 1};
  }
  return {rune, size};
}

size_t RuneCount(std::string_view text) {
  size_t n = 0;
  for (size_t pos = 0; pos < text.size(); pos += DecodeRune(text, pos).Size) ++n;
  return n;
}

std::string EncodeRune(char32_t r) {
  // Surrogates and values past U+10FFFF have no UTF-8 form; replacing them first keeps the output
  // valid.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  std::string out;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // The reverse of decoding: 0x20AC splits into 0x2, 0x02 and 0x2C, written as E2 82 AC.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
  return out;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The result is a view into the caller's bytes, so it must not outlive them.
std::string_view TrimSpace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    DecodedRune d = DecodeRune(text, start);
    if (!IsSpaceRune(d.Rune)) break;
    start += d.Size;
  }
  text.remove_prefix(start);
  // Walk forwards to find where the last non-space rune ends.
  size_t end = 0;
  // Spaces inside the text are skipped over until a later non-space rune moves end past them; "a b
  // " ends at 3.
  for (size_t pos = 0; pos < text.size();) {
    DecodedRune d = DecodeRune(text, pos);
    pos += d.Size;
    if (!IsSpaceRune(d.Rune)) end = pos;
  }
  return text.substr(0, end);
}

std::string ValidUTF8(std::string_view text) {
  // GLib replaces embedded NULs as well, so building the string from a C string does not cut it
  // short. The buffer is GLib's and goes back through g_free.
  gchar* valid = g_utf8_make_valid(text.data(), gssize(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

}  // namespace tendra
