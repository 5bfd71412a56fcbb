// The allowed ranges of stream settings and the two built-in qualities.
#pragma once

#include "records/desktop.h"

namespace tendra {

inline constexpr int kMaxFPS = 60;
inline constexpr int kMinJPEGQuality = 20;
inline constexpr int kMaxJPEGQuality = 95;
inline constexpr double kMinScale = 0.2;
inline constexpr int kMaxKbpsLimit = 50000;
inline constexpr int kDefaultKbps = 4000;
inline constexpr const char* kCodecNameH264 = "h264";

// For picture streaming.
inline const Quality DefaultQuality{15, 65, 0.8, 1, 0, "", 0, false};
// For a session with an H.264 video track.
inline const Quality DefaultVideoQuality{30, 65, 1.0, 1, 6000, kCodecNameH264, 0, false};

// q with every field forced into its range.
Quality Clamp(Quality q);

// The bitrate an H.264 encoder runs at: Kbps, else MaxKbps, else 4000.
int kbps(const Quality& q);

}  // namespace tendra
