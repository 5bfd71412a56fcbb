// JPEG frames through libjpeg-turbo's TurboJPEG API.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/timeutil.h"
#include "video/encoder.h"

namespace tendra {

inline constexpr const char* kJPEGEncoderName = "jpeg (software)";
// Pictures are scaled only below this factor.
inline constexpr double kNoScaleAbove = 0.999;

// Encodes pictures as baseline JPEG, 4:2:0, at the quality's JPEG level and
// scale. Safe for concurrent calls: one compressor and its output buffer are
// kept across frames, and a call that finds them busy uses a fresh pair.
// A picture with row stamps that are all the ones of the previous picture,
// at the same level and scale, is not encoded again: the previous bytes are
// the same (the periodic refresh of an unchanged screen).
class JPEGEncoder : public Encoder {
 public:
  explicit JPEGEncoder(NowFunc now = nullptr);
  ~JPEGEncoder() override;
  JPEGEncoder(const JPEGEncoder&) = delete;
  JPEGEncoder& operator=(const JPEGEncoder&) = delete;

  // key is accepted and ignored: every JPEG frame is a key frame.
  Result<Frame> Encode(const RGBAView& pic, const Quality& q, bool key) override;
  std::string Name() const override { return kJPEGEncoderName; }

 private:
  struct compressor;
  // The latest picture encoded with kept_, by its stamps, and its encoding.
  struct encoded {
    std::vector<RowStamp> stamps;
    int width = 0;
    int jpeg = 0;
    double scale = 0;
    Frame frame;
  };
  NowFunc now_;
  std::mutex mu_;  // guards kept_ and last_
  std::unique_ptr<compressor> kept_;
  encoded last_;
};

}  // namespace tendra
