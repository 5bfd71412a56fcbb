// The system's own H.264 encoders, through libavcodec: hardware encoders
// (VA-API, then NVENC, then QSV, as present) and the libx264 software encoder.
// All of them run with key frames on request only, no B-frames, low-latency
// settings, constrained baseline, and bitrate mode with a VBV buffer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "video/encoder.h"

namespace tendra {

// What opening a hardware encoder says when no device for one could be made.
inline constexpr char NoHardwareEncoder[] = "no hardware H.264 encoder (no GPU, or a remote/basic display driver)";

// Opens the first hardware encoder that works. Its frame rate is always 60.
Result<std::unique_ptr<VideoEncoder>> newHardwareEncoder(const VideoConfig& c);

// libx264's finest quantiser. In bitrate mode x264 spends the budget of an
// unchanged screen's settle frames on ever finer copies of the same picture;
// this floor keeps a desktop at rest (a blinking caret) under 100 kbit/s
// while text stays sharp.
inline constexpr int X264MinQP = 24;

// libx264's speed preset. "superfast" costs about two thirds of "veryfast"
// per 1080p desktop frame and keeps a desktop at rest under 100 kbit/s;
// "ultrafast" is cheaper still but leaves out adaptive quantisation and
// intra partitions, and a desktop at rest then costs about 125 kbit/s.
inline constexpr const char* X264Preset = "superfast";

// libx264's settings on top of the preset: IDR frames on request only, and
// two cuts that cost a desktop nothing. Motion on a screen moves whole
// pixels (scrolling, dragging), so sub-pixel motion search (subme) buys
// little; the deblocking filter blurs the edges of text. Without both a
// desktop frame costs about a quarter less, and a desktop at rest stays at
// the same bitrate.
inline constexpr const char* X264Params = "keyint=infinite:scenecut=0:bframes=0:subme=0:no-deblock=1";

// Opens libx264 through libavcodec.
Result<std::unique_ptr<VideoEncoder>> newSoftwareEncoder(const VideoConfig& c);

// The encoders of this machine for the diagnostics report: hardware
// encoders whose device opens, and the software encoders libavcodec has.
struct EncoderListing {
  std::vector<std::string> Hardware;
  std::vector<std::string> Software;
};
EncoderListing ListSystemEncoders();

}  // namespace tendra
