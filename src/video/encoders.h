// The H.264 encoder candidates of this platform, in order of preference, and
// the folder where downloaded codec libraries are kept.
#pragma once

#include <filesystem>
#include <vector>

#include "video/encoder.h"
#include "video/openh264.h"

namespace tendra {

inline constexpr const char* kHardwareEncoderName = "hardware";
inline constexpr const char* kOpenH264EncoderName = "openh264";
inline constexpr const char* kSoftwareEncoderName = "software";
inline constexpr const char* kProgramDataEnv = "ProgramData";
inline constexpr const char* kAgentDataFolder = "OstrelAgent";
inline constexpr const char* kCodecFolder = "codecs";

// "hardware" (VA-API, NVENC or QSV through libavcodec), "openh264" (unless
// VELTO_REMOTE_NO_OPENH264 is exactly "1"; fetched from Cisco with fetch on
// first use, into CodecDir()), "software" (libx264). Without fetch the
// OpenH264 download fails, and with it that candidate unless the verified
// library is already in the codec folder. life bounds that download: its
// owner (a desktop) ends it when it closes, so that an encoder still being
// fetched never holds up the end of a session.
std::vector<VideoEncoderFactory> VideoEncoders(FetchFunc fetch = {}, Context life = Context::Background());

// "codecs" inside "OstrelAgent" inside $ProgramData, or inside the system's
// temporary folder when ProgramData is empty.
std::filesystem::path CodecDir();

}  // namespace tendra
