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

// RFC 3339 in UTC with whole seconds and a Z: 2026-12-15T07:30:00Z.
std::string FormatRFC3339(Time t);

// A duration like 90s, 2m, 1h30m, 1.5h or 250ms (units ns, us, µs, ms, s, m, h).
Result<Duration> ParseDuration(std::string_view text);

// Seconds as a duration, fractions kept to the nanosecond, rounded toward zero.
Duration SecondsToDuration(double seconds);

}  // namespace tendra
