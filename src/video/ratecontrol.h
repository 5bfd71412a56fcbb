// The H.264 bitrate controller: cuts quickly on loss, climbs slowly and
// cautiously afterwards, follows the viewer's bandwidth estimate, and derives
// a frame-rate ceiling from the bitrate.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"

namespace tendra {

using SteadyNowFunc = std::function<SteadyTime()>;

inline constexpr int kRateFloorKbps = 800;
inline constexpr int kRateDefaultMaxKbps = 6000;
inline constexpr int kRateStartKbps = 3000;

struct RateTarget {
  int Kbps = 0;
  int FPS = 0;
};

struct RateSnapshot {
  int Target = 0;  // the effective target
  int MaxKbps = 0;
  int REMB = 0;  // the viewer's latest estimate in kbit/s; 0 while none
  int Cuts = 0;
  double LossPercent = 0;
};

class RateController {
 public:
  // A controller for a session whose viewer asked for maxKbps (0: the
  // default), with the floor of 800 and a start target of at most 3000.
  // now defaults to the steady clock.
  explicit RateController(int maxKbps, SteadyNowFunc now = nullptr);

  // Receives the periodic log line; set before the controller is shared.
  std::function<void(const std::string&)> Log;

  // The ceiling: 0 or less means 6000, below the floor means the floor, above
  // kMaxKbpsLimit (the most any encoder is driven at) means that limit.
  void SetMax(int kbps);
  // The bitrate the encoder produced in the latest statistics period.
  void OnSent(double kbps);
  // A viewer estimate (RTCP REMB) in bit/s.
  void OnREMB(double bitsPerSec);
  // The loss fraction, in 256ths, of one receiver report about the video.
  void OnLoss(uint8_t fraction);
  // The bitrate to use now and the frame-rate ceiling that goes with it.
  RateTarget Target(int fps);
  bool Congested();
  RateSnapshot Snapshot();
  // Writes the log line, at most every 10 s.
  void Report();

 private:
  SteadyTime nowLocked() const { return now_(); }
  int capLocked() const;
  bool underUsingLocked() const;
  void stepUpLocked(int ceiling, SteadyTime now);
  bool congestedLocked(SteadyTime now) const;

  std::mutex mu_;
  int maxKbps_ = kRateDefaultMaxKbps;
  int minKbps_ = kRateFloorKbps;
  int target_ = kRateStartKbps;
  int remb_ = 0;
  double sent_ = 0;
  std::optional<SteadyTime> lastDown_;
  std::optional<SteadyTime> lastUp_;
  std::optional<SteadyTime> lastLog_;
  SteadyNowFunc now_;
  int knee_ = 0;
  int cuts_ = 0;
  uint8_t lastLoss_ = 0;
};

}  // namespace tendra
