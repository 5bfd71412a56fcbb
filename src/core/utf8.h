// UTF-8 walking with the rules that text layout needs: an undecodable byte
// counts as one U+FFFD, so every byte sequence has a width and a length.
#pragma once

#include <string>
#include <string_view>

namespace tendra {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t Rune;  // kReplacementChar for an undecodable byte
  size_t Size;    // bytes consumed, at least 1 when pos is inside text
};

// The code point that starts at pos. Overlong forms, surrogates and values
// above U+10FFFF are undecodable and consume one byte.
DecodedRune DecodeRune(std::string_view text, size_t pos);

// The number of code points, undecodable bytes counting one each.
size_t RuneCount(std::string_view text);

std::string EncodeRune(char32_t r);

// text with U+FFFD for what is not UTF-8 (a byte of another encoding, a
// sequence cut short, a NUL).
std::string ValidUTF8(std::string_view text);

// White space as Unicode defines it (tabs, line breaks, U+00A0, U+2000..U+200A, ...).
bool IsSpaceRune(char32_t r);

// text without leading and trailing white space.
std::string_view TrimSpace(std::string_view text);

}  // namespace tendra
