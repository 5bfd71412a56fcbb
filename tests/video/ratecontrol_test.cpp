/*
 * Drives a RateController through a clock that moves when a test sets it, so limits in
 * milliseconds and seconds are hit exactly. Loss reports, viewer estimates and sent rates go in;
 * the target, the cut count and the log text are read back. Most expected numbers come from
 * integer arithmetic that truncates, and they depend on the order of the calls, because the
 * controller carries its last cut and last step up from one report to the next.
 */
#include "video/ratecontrol.h"

#include <gtest/gtest.h>

#include <limits>

namespace tendra {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A controller on a hand-driven clock.
struct fixture {
  // Starts an hour past the epoch, so the first time differs from a default-constructed
  // SteadyTime.
  SteadyTime t = SteadyTime{} + std::chrono::hours(1);
  RateController rc;
  // The clock closure holds this, so a fixture must stay where it was built. t is declared before
  // rc and is therefore set before the controller can read it.
  explicit fixture(int maxKbps = 6000) : rc(maxKbps, [this] { return t; }) {}
  int target() { return rc.Snapshot().Target; }
  void at(SteadyTime when) { t = when; }
};

TEST(RateController, CeilingAndStartTarget) {
  struct Case {
    int max, wantMax, wantTarget;
  };
  // Zero or a negative ceiling means the default of 6000, and 500 is raised to the floor of 800.
  // The target starts at 3000 or at the ceiling if that is lower, hence 2000 for a ceiling of
  // 2000.
  const Case cases[] = {{0, 6000, 3000}, {-1, 6000, 3000}, {6000, 6000, 3000}, {2000, 2000, 2000}, {500, 800, 800}};
  for (const auto& c : cases) {
    fixture f(c.max);
    EXPECT_EQ(f.rc.Snapshot().MaxKbps, c.wantMax) << c.max;
    EXPECT_EQ(f.target(), c.wantTarget) << c.max;
  }
  fixture f;
  f.rc.SetMax(1000);
  EXPECT_EQ(f.target(), 1000) << "a lower ceiling lowers the target at once";
  f.rc.SetMax(5000);
  EXPECT_EQ(f.target(), 1000) << "a higher ceiling does not raise it";
}

// The viewer's ceiling is taken from the wire; a wild one must neither pass
// through nor let the target climb to where the cut arithmetic overflows.
TEST(RateController, WildCeilingIsHeldToTheQualityLimit) {
  const int wild[] = {50001, 2000000000, std::numeric_limits<int>::max()};
  for (int max : wild) {
    fixture f;
    f.rc.SetMax(max);
    EXPECT_EQ(f.rc.Snapshot().MaxKbps, 50000) << max;
    // Clean reports once a second: the target climbs to the ceiling and stays.
    for (int i = 1; i <= 120; ++i) {
      // A step adds 10% and 40 kbps, so going from 3000 to 50000 takes about 29 clean seconds; 120
      // leave plenty at the ceiling.
      f.at(f.t + seconds(1));
      f.rc.OnLoss(0);
    }
    EXPECT_EQ(f.target(), 50000) << max;
    f.at(f.t + seconds(1));
    // 50000 * 85 / 100 is 42500. The next cut comes exactly one second later, which is late enough
    // to count: 42500 * 75 / 100 is 31875.
    f.rc.OnLoss(13);
    EXPECT_EQ(f.target(), 42500) << max;
    f.at(f.t + seconds(1));
    f.rc.OnLoss(26);
    EXPECT_EQ(f.target(), 31875) << max;
  }
}

TEST(RateController, LossCuts) {
  struct Case {
    uint8_t loss;
    int want;
  };
  // Loss is in 256ths. From 13 (5.1%) a report takes 15% off, 3000 to 2550; from 26 (10.2%) it
  // takes 25% off, 3000 to 2250. 5 and 12 leave the target alone.
  const Case cases[] = {{13, 2550}, {25, 2550}, {26, 2250}, {255, 2250}, {12, 3000}, {5, 3000}};
  for (const auto& c : cases) {
    fixture f;
    f.rc.OnLoss(c.loss);
    EXPECT_EQ(f.target(), c.want) << int(c.loss);
    EXPECT_EQ(f.rc.Snapshot().Cuts, c.want < 3000 ? 1 : 0) << int(c.loss);
  }

  fixture f;
  const SteadyTime t0 = f.t;
  f.rc.OnLoss(200);
  f.at(t0 + milliseconds(999));
  f.rc.OnLoss(200);
  EXPECT_EQ(f.target(), 2250) << "a second cut within the same second does nothing";
  f.at(t0 + seconds(1));
  f.rc.OnLoss(200);
  // 2250 * 75 / 100 is 1687.5, cut down to 1687. The loop below goes on to 1265 and 948, and the
  // next cut would give 711, so the floor of 800 takes over.
  EXPECT_EQ(f.target(), 1687);
  for (int i = 2; i < 20; ++i) {
    f.at(t0 + seconds(i));
    f.rc.OnLoss(255);
  }
  EXPECT_EQ(f.target(), 800) << "never below the floor";
}

TEST(RateController, StepsUpSlowlyAfterACutAndStaysUnderTheKnee) {
  fixture f;
  const SteadyTime t0 = f.t;
  f.rc.OnLoss(26);  // 3000 -> 2250, knee 2700
  struct Step {
    milliseconds after;
    uint8_t loss;
    int want;
  };
  // The knee is 90% of the target before the cut and holds for 90 s. The reports at 4500 and 4600
  // ms do not restart the one-second wait, nor does the one at 89999 ms that leaves 2700 in place,
  // or the step at 90000 ms would not come.
  const Step steps[] = {
      {milliseconds(1000), 0, 2250},   // within 3 s of the cut
      {milliseconds(2999), 4, 2250},
      {milliseconds(3000), 0, 2515},   // 2250 * 110 / 100 + 40
      {milliseconds(3500), 0, 2515},   // within 1 s of the step up
      {milliseconds(4500), 5, 2515},   // 5 to 12 holds
      {milliseconds(4600), 12, 2515},
      {milliseconds(4700), 0, 2700},   // 2806, but not above the knee
      {milliseconds(60000), 0, 2700},
      {milliseconds(89999), 0, 2700},
      {milliseconds(90000), 0, 3010},  // the knee no longer holds
      {milliseconds(90500), 0, 3010},
      {milliseconds(91000), 0, 3351},
  };
  for (const auto& s : steps) {
    f.at(t0 + s.after);
    f.rc.OnLoss(s.loss);
    EXPECT_EQ(f.target(), s.want) << "after " << s.after.count() << " ms with loss " << int(s.loss);
  }
  for (int i = 0; i < 30; ++i) {
    f.at(f.t + seconds(1));
    f.rc.OnLoss(0);
  }
  EXPECT_EQ(f.target(), 6000) << "up to the ceiling and no further";
}

TEST(RateController, ViewerEstimate) {
  fixture f;
  // The sent rate goes in first because the estimate is judged against it: 2000 is above 60% of
  // 3000, which is 1800. OnREMB takes bits per second, while the snapshot shows kbps.
  f.rc.OnSent(2000);
  f.rc.OnREMB(2000000);
  EXPECT_EQ(f.target(), 1700) << "85% of the estimate, at once";
  EXPECT_EQ(f.rc.Snapshot().REMB, 2000);

  fixture idle;
  idle.rc.OnSent(1000);  // under 60% of 3000: the estimate is not trusted
  idle.rc.OnREMB(2000000);
  EXPECT_EQ(idle.target(), 3340) << "steps up toward the ceiling instead";

  fixture low;
  low.rc.OnSent(3000);
  low.rc.OnREMB(100000);
  EXPECT_EQ(low.target(), 800) << "an estimate below the floor gives the floor";

  fixture wild;
  wild.rc.OnSent(3000);
  // Far outside the range of int, where a plain conversion from double is undefined in C++.
  wild.rc.OnREMB(1e30);
  EXPECT_EQ(wild.target(), 3340) << "a huge estimate is just a high ceiling";
}

TEST(RateController, TargetAndFrameRateCeiling) {
  struct Case {
    int max, fps, wantKbps, wantFPS;
  };
  // Below 1500 kbps the frame rate is held to 25, and 1499 against 1500 pins that edge. A rate of
  // zero or less counts as 30, and a request already under the limit, such as 10, passes
  // unchanged.
  const Case cases[] = {
      {1000, 30, 1000, 25}, {1600, 30, 1600, 30}, {1600, 0, 1600, 30}, {1600, -2, 1600, 30},
      {1499, 60, 1499, 25}, {1500, 60, 1500, 60}, {800, 30, 800, 25},  {900, 10, 900, 10},
  };
  for (const auto& c : cases) {
    fixture f(c.max);
    RateTarget got = f.rc.Target(c.fps);
    EXPECT_EQ(got.Kbps, c.wantKbps) << c.max << " kbps, " << c.fps << " fps";
    EXPECT_EQ(got.FPS, c.wantFPS) << c.max << " kbps, " << c.fps << " fps";
  }
}

TEST(RateController, CongestedForFiveSecondsAfterACut) {
  fixture f;
  const SteadyTime t0 = f.t;
  EXPECT_FALSE(f.rc.Congested()) << "before any cut";
  f.rc.OnLoss(50);
  struct Case {
    milliseconds after;
    bool want;
  };
  // The window includes its start and excludes its end. Nothing is reported between the checks, so
  // the clock alone ends it.
  const Case cases[] = {{milliseconds(0), true}, {milliseconds(4999), true}, {milliseconds(5000), false}};
  for (const auto& c : cases) {
    f.at(t0 + c.after);
    EXPECT_EQ(f.rc.Congested(), c.want) << c.after.count() << " ms";
  }
}

TEST(RateController, SnapshotAndReport) {
  fixture f;
  std::vector<std::string> lines;
  f.rc.Log = [&](const std::string& s) { lines.push_back(s); };
  f.rc.OnSent(2000);
  f.rc.OnLoss(13);
  f.rc.OnREMB(4000000);  // a ceiling of 3400, but too soon after the cut to climb
  RateSnapshot s = f.rc.Snapshot();
  EXPECT_EQ(s.Target, 2550);
  EXPECT_EQ(s.MaxKbps, 6000);
  EXPECT_EQ(s.REMB, 4000);
  EXPECT_EQ(s.Cuts, 1);
  EXPECT_DOUBLE_EQ(s.LossPercent, 13 * 100.0 / 256);

  f.rc.Report();
  f.at(f.t + seconds(9));
  f.rc.Report();
  ASSERT_EQ(lines.size(), 1u) << "at most one line in 10 s";
  EXPECT_EQ(lines[0],
            "remote rate: target 2550 kbps (max 6000, floor 800, loss point 2700), viewer estimate 4000 kbps, "
            "encoder sent 2000 kbps, last loss 5.1%, cuts 1, estimate used: true, congested: true");
  // Ten seconds after the first line a new one is due. Now 100 sent is under 60% of 2550, so the
  // estimate is unused, and the cut is more than five seconds old.
  f.at(f.t + seconds(1));
  f.rc.OnSent(100);
  f.rc.Report();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("encoder sent 100 kbps"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("estimate used: false, congested: false"), std::string::npos) << lines[1];

  fixture quiet;
  quiet.rc.Report();  // no Log set: nothing happens
}

}  // namespace
}  // namespace tendra
