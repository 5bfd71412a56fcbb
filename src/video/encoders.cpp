#include "video/encoders.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace tendra {

namespace {

// Each candidate is opened by one function, so a real encoder replaces it
// in one place.
Result<std::unique_ptr<VideoEncoder>> newHardwareEncoder(const VideoConfig&) {
  return NewError("hardware H.264 encoding is not available in this build");
}

Result<std::unique_ptr<VideoEncoder>> newOpenH264Encoder(const VideoConfig&) {
  return NewError("the OpenH264 library is not available in this build");
}

Result<std::unique_ptr<VideoEncoder>> newSoftwareEncoder(const VideoConfig&) {
  return NewError("software H.264 encoding (libx264) is not available in this build");
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::vector<VideoEncoderFactory> VideoEncoders() {
  std::vector<VideoEncoderFactory> list;
  list.push_back({kHardwareEncoderName, newHardwareEncoder});
  if (env(kNoOpenH264Env) != "1") list.push_back({kOpenH264EncoderName, newOpenH264Encoder});
  list.push_back({kSoftwareEncoderName, newSoftwareEncoder});
  return list;
}

std::filesystem::path CodecDir() {
  std::filesystem::path base = env(kProgramDataEnv);
  if (base.empty()) {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";  // TMPDIR names no folder; the system default then
  }
  return base / kAgentDataFolder / kCodecFolder;
}

}  // namespace tendra
