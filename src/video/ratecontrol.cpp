/*
 * Keeps one target bitrate and moves it on feedback: heavy loss cuts it, light loss and viewer
 * estimates let it climb in small timed steps, and a usable estimate below it pulls it down at
 * once. Target() turns the result into a bitrate and a frame-rate ceiling. The public methods take
 * the one mutex, and the private helpers ending in Locked expect it to be held. OnSent steers the
 * rest too, because the viewer's estimate counts only while the encoder sends at least 60% of the
 * target.
 */
#include "video/ratecontrol.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "video/quality.h"

namespace tendra {

namespace {
constexpr int kEstimatePercent = 85;
constexpr double kEstimateTrustedUse = 0.6;  // of the target
constexpr uint8_t kLossRaise = 5;            // below: may step up
constexpr uint8_t kLossCut = 12;             // above: cut
constexpr uint8_t kLossHeavy = 25;           // above: cut harder
constexpr int kCutPercent = 85;
constexpr int kHeavyCutPercent = 75;
constexpr int kKneePercent = 90;
constexpr auto kKneeHold = std::chrono::seconds(90);
constexpr auto kBetweenCuts = std::chrono::seconds(1);
constexpr auto kCutToStepUp = std::chrono::seconds(3);
constexpr auto kBetweenStepsUp = std::chrono::seconds(1);
constexpr int kStepUpPercent = 110;
constexpr int kStepUpKbps = 40;
constexpr auto kCongestionWindow = std::chrono::seconds(5);
constexpr auto kLogEvery = std::chrono::seconds(10);
constexpr int kDefaultFPS = 30;

// percent of kbps, rounded down, worked out where the product cannot overflow.
int percentOf(int kbps, int percent) {
  int64_t v = static_cast<int64_t>(kbps) * percent / 100;
  return static_cast<int>(std::min<int64_t>(v, std::numeric_limits<int>::max()));
}

// False while since is unset, so the first cut, step or log line is not held back.
bool within(const std::optional<SteadyTime>& since, SteadyTime now, std::chrono::nanoseconds d) {
  return since && now - *since < d;
}
}  // namespace

RateController::RateController(int maxKbps, SteadyNowFunc now)
    : now_(now ? std::move(now) : SteadyNowFunc(std::chrono::steady_clock::now)) {
  SetMax(maxKbps);
  target_ = std::min(maxKbps_, kRateStartKbps);
}

void RateController::SetMax(int kbps) {
  std::lock_guard lock(mu_);
  if (kbps <= 0) kbps = kRateDefaultMaxKbps;
  // No encoder is driven above the quality limit, so neither is the target.
  maxKbps_ = std::clamp(kbps, minKbps_, kMaxKbpsLimit);
  target_ = std::min(target_, maxKbps_);
}

void RateController::OnSent(double kbps) {
  std::lock_guard lock(mu_);
  sent_ = kbps;
}

// A sender well below its target gives the viewer little to measure, so the estimate would
// understate the link. At a target of 3000, less than 1800 sent counts as under-using.
bool RateController::underUsingLocked() const { return sent_ < kEstimateTrustedUse * target_; }

int RateController::capLocked() const {
  if (remb_ > 0 && !underUsingLocked()) {
    // With a higher maximum, an estimate of 4000 caps the target at 3400; one of 500 gives 425 and
    // is lifted to the floor.
    return std::min(maxKbps_, std::max(minKbps_, percentOf(remb_, kEstimatePercent)));
  }
  return maxKbps_;
}

void RateController::stepUpLocked(int ceiling, SteadyTime now) {
  if (target_ >= ceiling) return;
  if (within(lastDown_, now, kCutToStepUp)) return;
  // For 90 s after a cut the climb stops at knee_, just under the rate that met loss, so the
  // target does not run straight back into it.
  if (knee_ > 0 && within(lastDown_, now, kKneeHold)) {
    ceiling = std::min(ceiling, knee_);
    if (target_ >= ceiling) return;
  }
  if (within(lastUp_, now, kBetweenStepsUp)) return;
  // From 3000 one step leads to 3340, if the ceiling allows.
  target_ = std::min(ceiling, percentOf(target_, kStepUpPercent) + kStepUpKbps);
  lastUp_ = now;
}

void RateController::OnREMB(double bitsPerSec) {
  std::lock_guard lock(mu_);
  // Clamped before the cast so that a wild estimate cannot overflow.
  remb_ = static_cast<int>(std::clamp(bitsPerSec / 1000, 0.0, 1e9));
  int ceiling = capLocked();
  if (ceiling < target_) {
    // Leaves lastDown_ and knee_ alone, so following the estimate counts neither as a cut nor as
    // congestion.
    target_ = ceiling;
  } else {
    stepUpLocked(ceiling, nowLocked());
  }
}

void RateController::OnLoss(uint8_t fraction) {
  std::lock_guard lock(mu_);
  lastLoss_ = fraction;
  const SteadyTime now = nowLocked();
  // Fractions from 5 to 12 match neither branch and leave the target where it is.
  if (fraction > kLossCut) {
    if (within(lastDown_, now, kBetweenCuts)) return;
    // Must be taken before target_ is lowered: at 4000 the knee becomes 3600, while the target
    // falls to 3400, or to 3000 on heavy loss.
    knee_ = std::max(minKbps_, percentOf(target_, kKneePercent));
    int percent = fraction <= kLossHeavy ? kCutPercent : kHeavyCutPercent;
    target_ = std::max(minKbps_, percentOf(target_, percent));
    lastDown_ = now;
    cuts_++;
  } else if (fraction < kLossRaise) {
    stepUpLocked(capLocked(), now);
  }
}

RateTarget RateController::Target(int fps) {
  std::lock_guard lock(mu_);
  if (fps <= 0) fps = kDefaultFPS;
  // The cap is applied again because OnSent can bring a stored estimate back into use without
  // lowering target_.
  int kbps = std::max(minKbps_, std::min(target_, capLocked()));
  if (kbps < 500) {
    fps = std::min(fps, 8);
  } else if (kbps < 800) {
    fps = std::min(fps, 20);
  } else if (kbps < 1500) {
    fps = std::min(fps, 25);
  }
  return RateTarget{kbps, fps};
}

bool RateController::congestedLocked(SteadyTime now) const {
  return within(lastDown_, now, kCongestionWindow);
}

bool RateController::Congested() {
  std::lock_guard lock(mu_);
  return congestedLocked(nowLocked());
}

RateSnapshot RateController::Snapshot() {
  std::lock_guard lock(mu_);
  return RateSnapshot{std::min(target_, capLocked()), maxKbps_, remb_, cuts_, lastLoss_ * 100.0 / 256};
}

void RateController::Report() {
  std::string line;
  {
    std::lock_guard lock(mu_);
    const SteadyTime now = nowLocked();
    if (!Log || within(lastLog_, now, kLogEvery)) return;
    lastLog_ = now;
    line = fmt::format(
        "remote rate: target {} kbps (max {}, floor {}, loss point {}), viewer estimate {} kbps, "
        "encoder sent {:.0f} kbps, last loss {:.1f}%, cuts {}, estimate used: {}, congested: {}",
        std::min(target_, capLocked()), maxKbps_, minKbps_, knee_, remb_, sent_, lastLoss_ * 100.0 / 256,
        cuts_, !underUsingLocked(), congestedLocked(now));
  }
  // Called after the lock is released, so a slow receiver does not stall the controller and may
  // itself call into it.
  Log(line);
}

}  // namespace tendra
