/*
 * Puts support codes and durations into display form; FormatCode leaves stripping and judging to
 * NormalizeCode, and both time functions take a negative duration as zero.
 */
#include "records/text.h"

#include <fmt/format.h>

namespace tendra {

std::pair<std::string, bool> NormalizeCode(std::string_view s) {
  std::string digits;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '-') continue;
    if (c >= '0' && c <= '9') {
      digits.push_back(static_cast<char>(c));
      continue;
    }
    // U+00A0 is the two bytes C2 A0 in UTF-8.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xA0) {
      // Steps over the second byte, A0, which the next round would otherwise reject.
      ++i;
      continue;
    }
    return {"", false};
  }
  // A wrong count still returns the digits, with false.
  bool valid = digits.size() == 9;
  return {digits, valid};
}

std::string FormatCode(std::string_view s) {
  auto [digits, ok] = NormalizeCode(s);
  if (!ok) return std::string(s);
  return digits.substr(0, 3) + " " + digits.substr(3, 3) + " " + digits.substr(6, 3);
}

std::string Countdown(Duration d) {
  if (d < Duration::zero()) d = Duration::zero();
  // 61.2 seconds left gives 62, shown as 1:02, so 0:00 appears only once nothing is left.
  auto secs = std::chrono::ceil<std::chrono::seconds>(d).count();
  return fmt::format("{}:{:02d}", secs / 60, secs % 60);
}

std::string Elapsed(Duration d) {
  if (d < Duration::zero()) d = Duration::zero();
  auto secs = std::chrono::floor<std::chrono::seconds>(d).count();
  // 3599 seconds gives 59:59 and 3600 gives 1:00:00.
  if (secs < 3600) return fmt::format("{:02d}:{:02d}", secs / 60, secs % 60);
  return fmt::format("{}:{:02d}:{:02d}", secs / 3600, (secs / 60) % 60, secs % 60);
}

}  // namespace tendra
