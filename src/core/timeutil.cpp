/*
 * Converts between numbers, texts and nanosecond durations, and formats times as UTC. Conversions
 * from floating point check the range before casting to int64_t, because casting a value that does
 * not fit is undefined.
 */
#include "core/timeutil.h"

#include <fmt/chrono.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>

#include "core/quote.h"

namespace tendra {

std::string FormatRFC3339(Time t) {
  // Whole seconds, rounded down also before 1970.
  return FormatRFC3339Seconds(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

std::string FormatRFC3339Seconds(int64_t secs) {
  // fmt formats a system_clock time in local time, so the UTC calendar time
  // is formatted instead.
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // gmtime_r fails when the year does not fit the int in std::tm; the caller then gets an empty
  // text.
  if (::gmtime_r(&t, &tm) == nullptr) return {};
  return fmt::format("{:%FT%TZ}", tm);
}

Duration SecondsToDuration(double seconds) {
  // NaN compares false with both limits below and would otherwise reach the cast.
  if (std::isnan(seconds)) return Duration::zero();
  double ns = std::trunc(seconds * 1e9);
  // As a double the int64_t maximum rounds up to 2^63, so >= is needed to catch that value too.
  if (ns >= static_cast<double>(std::numeric_limits<int64_t>::max())) return Duration::max();
  if (ns <= static_cast<double>(std::numeric_limits<int64_t>::min())) return Duration::min();
  return Duration(static_cast<int64_t>(ns));
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string original(text);
  auto invalid = [&] { return NewError("invalid duration " + QuoteText(original)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    // The sign covers the whole text and is applied at the end: -1h30m is minus 90 minutes.
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, also as +0 or -0.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    bool digits = false;
    long double value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    // Digits may stand on either side of the point, so "1.s" and ".5s" pass, but ".s" does not.
    if (!digits) return invalid();
    s.remove_prefix(i);
    // The unit runs up to the next digit or point, so a space or a second sign lands in it and is
    // refused.
    size_t u = 0;
    while (u < s.size() && !(s[u] == '.' || (s[u] >= '0' && s[u] <= '9'))) ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double ns;
    if (unit == "ns") ns = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") ns = 1e3L;
    else if (unit == "ms") ns = 1e6L;
    else if (unit == "s") ns = 1e9L;
    else if (unit == "m") ns = 60e9L;
    else if (unit == "h") ns = 3600e9L;
    else return invalid();
    // For 1h30m the rounds add 3600e9 and 1800e9, giving 5400e9 ns. Units may repeat and come in
    // any order.
    total += value * ns;
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
  }
  auto n = static_cast<int64_t>(total);
  return Duration(negative ? -n : n);
}

}  // namespace tendra
