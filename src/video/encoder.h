// The encoder contracts: a still-picture encoder, and H.264 encoders opened
// by named factories.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "records/desktop.h"
#include "video/picture.h"

namespace tendra {

// Encodes whole pictures into frames (the JPEG encoder).
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual Result<Frame> Encode(const RGBAView& pic, const Quality& q, bool key) = 0;
  virtual std::string Name() const = 0;
};

// What an H.264 encoder is opened with.
struct VideoConfig {
  int Width = 0;  // even
  int Height = 0; // even
  int FPS = 0;
  int Kbps = 0;
};

// The request that goes with each picture.
struct VideoParams {
  bool Key = false;  // the next output must be an IDR frame
  int FPS = 0;
  int Kbps = 0;
  bool Congested = false;
};

// One access unit in Annex B form (may be empty) and whether it is an IDR frame.
struct VideoOutput {
  std::vector<uint8_t> Data;
  bool Key = false;
};

// An open H.264 encoder for one picture size.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  virtual Result<VideoOutput> Encode(const RGBAView& pic, const VideoParams& params) = 0;
  virtual std::string Name() const = 0;
  // Called exactly once, never while an Encode is running.
  virtual void Close() = 0;
};

// A named way to open an H.264 encoder. New may take long.
struct VideoEncoderFactory {
  std::string Name;
  std::function<Result<std::unique_ptr<VideoEncoder>>(const VideoConfig&)> New;
};

}  // namespace tendra
