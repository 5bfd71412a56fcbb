// Time helpers: wall-clock times, durations, RFC 3339 and duration texts.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tendra {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;
using Duration = std::chrono::nanoseconds;
using NowFunc = std::function<Time()>;

using namespace std::chrono_literals;

// t + d, held at the clock's ends instead of wrapping around. Durations that
// come from outside (a CRM's expiry, a command line) can be as long as the
// type allows, and adding them to a time must never overflow.
template <typename C>
std::chrono::time_point<C, Duration> AddSaturating(std::chrono::time_point<C, Duration> t, Duration d) {
  using Point = std::chrono::time_point<C, Duration>;
  const Duration since = t.time_since_epoch();
  if (d > Duration::zero() && since > Duration::max() - d) return Point::max();
  if (d < Duration::zero() && since < Duration::min() - d) return Point::min();
  return t + d;
}

// RFC 3339 in UTC with whole seconds and a Z: 2026-12-15T07:30:00Z.
std::string FormatRFC3339(Time t);
// The same for seconds since 1970, which reach far beyond a Time (whose
// nanoseconds end in 1677 and 2262): a file's date can be any of them. Empty
// for a year the calendar functions cannot hold.
std::string FormatRFC3339Seconds(int64_t secs);

// A duration like 90s, 2m, 1h30m, 1.5h or 250ms (units ns, us, µs, ms, s, m, h).
Result<Duration> ParseDuration(std::string_view text);

// Seconds as a duration, fractions kept to the nanosecond, rounded toward zero;
// held at the ends of the type, and zero for NaN.
Duration SecondsToDuration(double seconds);

}  // namespace tendra
