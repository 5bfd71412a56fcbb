// Small text functions for showing codes and times.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/timeutil.h"

namespace tendra {

// The digits of a support code and whether it is a valid nine-digit code.
// Spaces, hyphens and no-break spaces are skipped; anything else invalidates.
std::pair<std::string, bool> NormalizeCode(std::string_view s);

// "123 456 789" for a valid code; anything else unchanged.
std::string FormatCode(std::string_view s);

// Time left, rounded up: "%d:%02d" minutes and seconds (61:00 for 61 minutes).
std::string Countdown(Duration d);

// Time connected, rounded down: "04:12", or "1:00:00" from one hour on.
std::string Elapsed(Duration d);

}  // namespace tendra
