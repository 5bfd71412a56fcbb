// The start-up sequence of the program.
#pragma once

#include <string>
#include <vector>

#include "app/build_info.h"
#include "core/timeutil.h"

namespace tendra {

inline constexpr const char* kDebugLogEnv = "TENDRA_DEBUG_LOG";  // "1": log to stderr (test builds)
inline constexpr Duration kCRMRequestTimeout = 45s;
// Test builds read these durations ("3s", "500ms") to shorten waits for tests.
inline constexpr const char* kConsentTimeoutEnv = "TENDRA_CONSENT_TIMEOUT";
inline constexpr const char* kBeatEveryEnv = "TENDRA_BEAT_EVERY";

// Runs the program with the arguments after its name and returns the exit code
// once all clean-up has run.
int RunEntry(const std::vector<std::string>& args, const BuildInfo& build);

}  // namespace tendra
