#include "video/encoders.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "video/avcodec_encoder.h"

namespace tendra {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::vector<VideoEncoderFactory> VideoEncoders(FetchFunc fetch, Context life) {
  std::vector<VideoEncoderFactory> list;
  list.push_back({kHardwareEncoderName, newHardwareEncoder});
  if (env(kNoOpenH264Env) != "1") {
    list.push_back({kOpenH264EncoderName, [fetch, life](const VideoConfig& c) -> Result<std::unique_ptr<VideoEncoder>> {
                      // The download runs in the pacer's background search, which
                      // has no context of its own: the owner's life and the
                      // download's time limit bound it.
                      CodecSource src;
                      src.Fetch = fetch;
                      auto lib = loadOpenH264(life, src, CodecDir().string());
                      if (!lib.ok()) return lib.error();
                      return newOpenH264(*lib, c);
                    }});
  }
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
