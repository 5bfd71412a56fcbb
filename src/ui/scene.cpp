/*
 * Estimates the width of a line of text by adding up a rough factor per character and scaling the
 * sum by the font size, so that layout needs no font.
 */
#include "ui/scene.h"

#include "core/utf8.h"

namespace tendra {

namespace {

// Per-character width factors of the estimate, relative to the font size.
constexpr double kMonoFactor = 0.62;
constexpr double kSpaceFactor = 0.28;
constexpr double kNarrowFactor = 0.27;
constexpr double kSlimFactor = 0.36;
constexpr double kWideFactor = 0.86;
constexpr double kCapitalFactor = 0.64;
constexpr double kOtherFactor = 0.54;
constexpr int kBoldWeight = 600;
constexpr double kBoldFactor = 1.05;

bool isOneOf(char32_t r, std::u32string_view set) { return set.find(r) != std::u32string_view::npos; }

double widthFactor(char32_t r) {
  if (r == U' ') return kSpaceFactor;
  if (isOneOf(r, U"il.,:;'|!\u00B7")) return kNarrowFactor;
  if (isOneOf(r, U"fjrt()")) return kSlimFactor;
  if (isOneOf(r, U"mwMW")) return kWideFactor;
  if ((r >= U'A' && r <= U'Z') || (r >= U'0' && r <= U'9')) return kCapitalFactor;
  return kOtherFactor;
}

}  // namespace

double TextWidth(std::string_view text, int weight, bool mono, double size) {
  // Fixed pitch: 11 characters at size 44 give 11 * 44 * 0.62 = 300.08.
  if (mono) return static_cast<double>(RuneCount(text)) * size * kMonoFactor;
  double sum = 0;
  for (size_t pos = 0; pos < text.size();) {
    DecodedRune d = DecodeRune(text, pos);
    sum += widthFactor(d.Rune);
    // Advances by the bytes of the decoded character, so multi-byte ones count once.
    pos += d.Size;
  }
  double width = sum * size;
  // "Wi" at size 10 is (0.86 + 0.27) * 10 = 11.3, in bold 11.865.
  if (weight >= kBoldWeight) width *= kBoldFactor;
  return width;
}

}  // namespace tendra
