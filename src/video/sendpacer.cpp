/*
 * Delays the later packets of a large frame so that they leave at a steady rate. pace() gets the
 * delay from wait() under the stream's lock and sleeps after releasing it; delays are measured
 * from the frame's start, so sleep errors do not add up.
 */
#include "video/sendpacer.h"

#include <algorithm>
#include <thread>

namespace tendra {

videoPacer::videoPacer(std::function<SteadyTime()> now, SleepFunc sleep)
    : now_(now ? std::move(now) : std::function<SteadyTime()>(std::chrono::steady_clock::now)),
      sleep_(sleep ? std::move(sleep) : SleepFunc([](Duration d) { std::this_thread::sleep_for(d); })) {}

void videoPacer::SetRate(int kbps) {
  std::lock_guard lock(mu_);
  kbps_ = kbps;
}

double videoPacer::bytesPerSec() {
  int kbps;
  {
    std::lock_guard lock(mu_);
    kbps = kbps_;
  }
  return std::max(3.0 * kbps, static_cast<double>(kPacingMinKbps)) * 1000 / 8;
}

Duration videoPacer::wait(frameState& s, uint32_t ts, int64_t n) {
  const SteadyTime now = now_();
  if (!s.any || ts != s.ts) {
    s = frameState{ts, now, 0, true};
  }
  Duration delay{0};
  // The packet that crosses the allowance still goes at once. At 1500000 bytes per second, 15000
  // bytes beyond it make the next packet due 10 ms after the start.
  if (s.sent > kPacingBurstBytes) {
    auto due = s.start + std::chrono::duration_cast<Duration>(
                             std::chrono::duration<double>((s.sent - kPacingBurstBytes) / bytesPerSec()));
    if (due > now) delay = due - now;
  } else if (s.sent + n > kPacingBurstBytes) {
    // Reached once per frame, at the crossing.
    paced++;
  }
  s.sent += n;
  return delay;
}

void videoPacer::pace(pacedStream& stream, uint32_t ts, size_t payloadBytes) {
  packets++;
  Duration delay;
  {
    std::lock_guard lock(stream.mu);
    delay = wait(stream.state, ts, static_cast<int64_t>(payloadBytes) + kRTPHeaderBytes);
  }
  if (delay > kPacingMinSleep) sleep_(delay);
}

}  // namespace tendra
