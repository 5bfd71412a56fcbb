// The frame pacer: waits for the next tick of the frame rate, captures,
// skips unchanged pictures and encodes what must be sent, as H.264 from the
// first candidate encoder that works or as JPEG meanwhile and after all failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "core/timeutil.h"
#include "records/desktop.h"
#include "video/encoder.h"
#include "video/picture.h"

namespace tendra {

// H.264 key frames come at least this often while an encoder runs.
inline constexpr std::chrono::seconds kH264KeyInterval{20};
// Unchanged pictures encoded after a change, so the encoder's output settles
// to full quality.
inline constexpr int kSettleFrames = 4;
// Above this frame rate only the hardware encoder keeps up.
inline constexpr int kMaxSoftwareFPS = 30;

inline constexpr const char* kAllEncodersFailed = "no H.264 encoder works here; using JPEG";
inline constexpr const char* kNoVideoEncoders = "no video encoders on this platform";

// Grabs the screen. The picture stays valid until the next call; none (and
// no error) means there is nothing to show this tick.
using CaptureFunc = std::function<Result<std::optional<RGBAView>>(const Context& ctx)>;
using SteadyNowFunc = std::function<SteadyTime()>;
// Waits d unless ctx (or the owner) ends it first; false when it was ended.
using WaitFunc = std::function<bool(const Context& ctx, Duration d)>;
// Starts a background task.
using GoFunc = std::function<void(std::function<void()> task)>;

class Pacer {
 public:
  // Set by the owner before the first use and not changed afterwards.
  CaptureFunc Capture;
  std::shared_ptr<Encoder> Enc;
  std::vector<VideoEncoderFactory> Video;
  std::function<void(const std::string& name)> OnEncoder;

  // Clocks, the tick timer and the start of the encoder search; empty means
  // the steady clock, the system clock, a timer racing the context, and a
  // thread owned by the pacer.
  SteadyNowFunc Mono;
  NowFunc Now;
  WaitFunc Wait;
  GoFunc Go;

  Pacer() = default;
  ~Pacer();
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // Clamps q and stores it; a new Codec, Scale or JPEG asks for a key frame.
  void SetQuality(const Quality& q);
  void RequestKeyframe();
  // Told by Capture, before it returns, that its picture is the one it
  // returned last time, unchanged; the picture is then not read again to
  // find out.
  void Unchanged();
  // Blocks until a frame is produced, capture or JPEG encoding fails, or the
  // wait for a tick is ended (then the context's error, if it has one).
  Result<Frame> Next(const Context& ctx);
  std::string EncoderName();
  std::vector<std::string> Attempts();
  // Closes the open H.264 encoder and stops every further H.264 attempt.
  void Close();

 private:
  enum : int { kVideoNone = 0, kVideoStarting = 1, kVideoRunning = 2, kVideoGivenUp = 3 };

  // What encodeOne decided; nothing means go on with the next tick.
  Result<std::optional<Frame>> encodeOne(const RGBAView& pic, const Quality& q);
  Result<std::optional<Frame>> encodeVideo(const RGBAView& pic, const Quality& q, uint32_t sum, bool same,
                                           bool key, uint64_t keyGen, bool* useJPEG);
  void startVideo(int w, int h, const Quality& q);
  void search(std::vector<VideoEncoderFactory> video, std::set<std::string> failed, int w, int h, Quality q);
  void setName(const std::string& name);
  void keyServed(uint64_t keyGen);  // under mu_
  SteadyTime mono() const { return Mono ? Mono() : std::chrono::steady_clock::now(); }
  Time now() const { return Now ? Now() : Clock::now(); }

  std::mutex encMu_;  // held around every use of venc_; taken before mu_
  std::mutex mu_;     // guards every field below
  Quality q_{};
  SteadyTime last_{};     // scheduled time of the latest tick; zero before the first
  SteadyTime lastKey_{};  // when the latest key frame or refresh was produced; zero before the first
  uint32_t lastSum_ = 0;
  uint32_t seenSum_ = 0;   // fingerprint of the latest captured picture
  bool haveSeen_ = false;
  bool unchanged_ = false;  // set by Unchanged for the picture being captured
  bool forceKF_ = false;
  uint64_t keyGen_ = 0;  // counts key requests, so one made during an encoding is kept
  int settle_ = 0;
  std::shared_ptr<VideoEncoder> venc_;
  std::string vencName_;
  int vencW_ = 0;
  int vencH_ = 0;
  int vstate_ = kVideoNone;
  std::set<std::string> vfailed_;
  std::vector<std::string> attempts_;
  std::string encName_;
  bool vfresh_ = false;

  // Touched by Next only; both redo only the rows that changed.
  Fingerprinter fingerprint_;
  Downscaler videoScale_;

  std::jthread searchThread_;  // the latest search when Go is not given; touched by Next and ~Pacer only
};

}  // namespace tendra
