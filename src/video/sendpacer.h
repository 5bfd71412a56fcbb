// Spreads the RTP packets of large video frames over time: the first 24 KiB
// of every frame go out at once, the rest at three times the target bitrate
// (at least 12 Mbit/s), so a key frame does not leave in one burst.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "core/context.h"
#include "core/timeutil.h"

namespace tendra {

inline constexpr int kPacingBurstBytes = 24576;
inline constexpr int kRTPHeaderBytes = 12;
inline constexpr int kPacingMinKbps = 12000;
inline constexpr int kPacingStartKbps = 3000;
inline constexpr Duration kPacingMinSleep = std::chrono::milliseconds(1);

// The pacing state of one outgoing stream: the frame being sent.
struct frameState {
  uint32_t ts = 0;  // RTP timestamp of the frame
  SteadyTime start{};  // when its first packet was seen
  int64_t sent = 0;  // bytes counted for it so far
  bool any = false;  // a frame has been seen
};

// A frameState with the mutex that guards it; one per video stream binding.
struct pacedStream {
  std::mutex mu;
  frameState state;
};

class videoPacer {
 public:
  using SleepFunc = std::function<void(Duration)>;

  // now defaults to the steady clock, sleep to the calling thread's sleep.
  explicit videoPacer(std::function<SteadyTime()> now = nullptr, SleepFunc sleep = nullptr);

  void SetRate(int kbps);
  // The pacing rate in bytes per second.
  double bytesPerSec();
  // The delay before a packet of a frame with RTP timestamp ts may go; n is
  // its payload length plus the 12-byte RTP header.
  Duration wait(frameState& s, uint32_t ts, int64_t n);
  // The whole step for one outgoing packet of a stream: the delay under the
  // stream's lock, then the sleep outside it when it is above 1 ms.
  void pace(pacedStream& stream, uint32_t ts, size_t payloadBytes);

  // Packets that passed pace(), and frames that went beyond the burst allowance.
  std::atomic<int64_t> packets{0};
  std::atomic<int64_t> paced{0};

 private:
  std::mutex mu_;  // guards kbps_
  int kbps_ = kPacingStartKbps;
  std::function<SteadyTime()> now_;
  SleepFunc sleep_;
};

}  // namespace tendra
