// The frame pump, the RTCP reader and the rate loop.
#include <fmt/format.h>

#include "session/live.h"
#include "video/chunk.h"

namespace tendra {

namespace {
inline constexpr Duration kRetryAfterCaptureError = std::chrono::milliseconds(200);
inline constexpr uint64_t kScreenHighWater = 1048576;
inline constexpr Duration kDefaultSampleDuration = std::chrono::nanoseconds(33333333);
inline constexpr Duration kLongestSampleDuration = std::chrono::seconds(1);
inline constexpr Duration kKeyframeRequestGap = std::chrono::milliseconds(300);
// In 256ths, as RTCP receiver reports give the fraction lost: 20 is about 7.8 percent, and only a
// value above it counts.
inline constexpr uint8_t kLossKeyframeThreshold = 20;
inline constexpr Duration kLossKeyframeGap = std::chrono::seconds(3);
inline constexpr Duration kRateLoopEvery = std::chrono::milliseconds(500);
}  // namespace

// Runs until ctx is done, taking frames from desk_ and sending H.264 on the track and any other
// codec in chunks over the screen_ channel. A capture error is logged and retried after a pause,
// so it does not end the stream.
void live::pumpFrames(const Context& ctx) {
  std::shared_ptr<rtcTrack> track;
  {
    std::lock_guard lock(mu_);
    track = track_;  // set before the loops start
  }
  while (!ctx.Done()) {
    auto next = desk_->NextFrame(ctx);
    if (!next.ok()) {
      if (ctx.Done()) return;
      log(fmt::format("capture: {}", next.error()));
      ctx.SleepFor(kRetryAfterCaptureError);
      continue;
    }
    if (!next->has_value()) continue;
    const Frame& f = **next;
    noteCodec(f.Codec);

    if (f.Codec != kCodecH264) {
      std::shared_ptr<rtcChannel> ch;
      {
        // screen_ is read anew for each frame; the copied pointer keeps the channel alive once the
        // lock is released.
        std::lock_guard lock(mu_);
        ch = screen_;
      }
      if (!ch || !ch->IsOpen()) continue;
      if (ch->BufferedAmount() > kScreenHighWater) {
        desk_->RequestKeyframe();  // a fresh picture follows once the queue drained
        continue;
      }
      uint32_t id;
      {
        std::lock_guard lock(mu_);
        id = ++frameID_;
      }
      for (const auto& chunk : ChunkFrame(f, id, kChunkSize)) {
        if (ch->Send(chunk)) break;
      }
      countSent(f.Data.size());
      continue;
    }

    if (!track) continue;
    Duration duration;
    {
      std::lock_guard lock(mu_);
      auto now = steadyNow();
      Duration since = lastVideo_ ? now - *lastVideo_ : Duration::zero();
      lastVideo_ = now;
      // The gap since the previous video frame becomes the sample's duration: 40 ms stays 40 ms.
      // The first frame, and one after more than a second's pause, get the default of about 33.3
      // ms.
      duration = since > Duration::zero() && since <= kLongestSampleDuration ? since : kDefaultSampleDuration;
    }
    (void)track->WriteSample(f.Data, duration);
    countSent(f.Data.size());
  }
}

void live::countSent(size_t n) {
  frames_.fetch_add(1);
  bytes_.fetch_add(static_cast<int64_t>(n));
}

liveCounters live::counters() const {
  return {frames_.load(), bytes_.load(), plis_.load(), lossKF_.load()};
}

// The codec is swapped under the lock, but the message goes out after it is released and only on a
// change.
void live::noteCodec(uint8_t codec) {
  uint8_t old;
  {
    std::lock_guard lock(mu_);
    old = lastCodec_;
    lastCodec_ = codec;
  }
  if (old == codec) return;
  sendCtl(codecMessage(codec));
}

Json live::codecMessage(uint8_t codec) {
  return Json{{"t", "codec"}, {"codec", codec == kCodecH264 ? "h264" : "jpeg"}, {"encoder", desk_->Info().Encoder}};
}

// Ends at the first read error. Without a rate controller, bitrate and loss reports do not affect
// the rate, yet loss and picture requests still ask for keyframes.
void live::readRTCP(const Context& ctx) {
  std::shared_ptr<rtcTrack> track;
  std::shared_ptr<RateController> rc;
  {
    std::lock_guard lock(mu_);
    track = track_;
    rc = rc_;
  }
  if (!track) return;
  const uint32_t ssrc = track->SSRC();
  while (!ctx.Done()) {
    auto batch = track->ReadRTCP(ctx);
    if (!batch.ok()) return;
    for (const RTCPPacket& p : *batch) {
      switch (p.Kind) {
        case RTCPKind::REMB:
          if (rc) rc->OnREMB(p.Bitrate);
          break;
        case RTCPKind::ReceiverReport:
          for (const auto& rr : p.Reports) {
            // An SSRC of 0 turns the filter off, so every report counts.
            if (ssrc != 0 && rr.SSRC != ssrc) continue;
            if (rc) rc->OnLoss(rr.FractionLost);
            keyframeOnLoss(rr.FractionLost);
          }
          break;
        case RTCPKind::PLI:
        case RTCPKind::FIR: {
          bool honour = false;
          {
            std::lock_guard lock(mu_);
            plis_.fetch_add(1);
            auto now = steadyNow();
            // Requests at 0, 100 and 301 ms give keyframes for the first and last only; plis_
            // counts all three.
            if (!lastPLI_ || now - *lastPLI_ > kKeyframeRequestGap) {
              lastPLI_ = now;
              honour = true;
            }
          }
          if (honour) desk_->RequestKeyframe();
          break;
        }
        case RTCPKind::Other:
          break;
      }
    }
  }
}

void live::keyframeOnLoss(uint8_t fractionLost) {
  if (fractionLost <= kLossKeyframeThreshold) return;
  bool force = false;
  {
    std::lock_guard lock(mu_);
    auto now = steadyNow();
    // This gap is timed apart from lastPLI_, so a loss keyframe does not delay one asked for by
    // PLI or FIR.
    if (!lastLossKF_ || now - *lastLossKF_ >= kLossKeyframeGap) {
      lastLossKF_ = now;
      force = true;
    }
  }
  if (!force) return;
  lossKF_.fetch_add(1);
  desk_->RequestKeyframe();
}

// Waits before each applyQuality, also the first, and ends once SleepFor returns true.
void live::rateLoop(const Context& ctx) {
  while (!ctx.SleepFor(kRateLoopEvery)) applyQuality();
}

}  // namespace tendra
