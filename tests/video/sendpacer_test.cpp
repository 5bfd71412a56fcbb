/*
 * Checks how a video frame's packets are spread over time, on a clock that the pacer's own sleeps
 * push forward. The arithmetic is tested through wait, which returns a delay without sleeping, and
 * the whole path through pace, which sleeps. Bytes are counted per frame, and a new timestamp
 * starts the count again.
 */
#include "video/sendpacer.h"

#include <gtest/gtest.h>

namespace tendra {
namespace {

using std::chrono::duration;
using std::chrono::milliseconds;

// A pacer whose sleeps move a fake clock forward and are written down.
struct fixture {
  SteadyTime t = SteadyTime{} + std::chrono::hours(1);
  std::vector<Duration> sleeps;
  // Uses t and sleeps, so it is declared after them. Advancing t makes the next packet see the
  // time already slept.
  videoPacer p{[this] { return t; }, [this](Duration d) {
                 sleeps.push_back(d);
                 t += d;
               }};
};

TEST(VideoPacer, Rate) {
  struct Case {
    int kbps;
    double want;
  };
  // The rate is three times the target with a floor of 1.5 MB/s: 5000 kbit/s is 625000 bytes/s,
  // tripled 1875000, while 4000 gives just the floor.
  const Case cases[] = {{3000, 1500000}, {5000, 1875000}, {0, 1500000}, {4000, 1500000}, {10000, 3750000}};
  for (const auto& c : cases) {
    fixture f;
    f.p.SetRate(c.kbps);
    EXPECT_DOUBLE_EQ(f.p.bytesPerSec(), c.want) << c.kbps;
  }
  fixture f;
  EXPECT_DOUBLE_EQ(f.p.bytesPerSec(), 1500000) << "starts at 3000 kbit/s";
}

TEST(VideoPacer, WaitArithmetic) {
  fixture f;
  frameState s;
  const SteadyTime t0 = f.t;
  struct Step {
    milliseconds at;
    uint32_t ts;
    int64_t n;
    double wantSeconds;
    int64_t wantPaced;
  };
  // A delay covers the bytes counted before the packet, less the 24576 allowance, less the time
  // since the frame began. At 1 ms, 4500 bytes are past it: 3 ms minus 1 ms leaves 2 ms.
  const Step steps[] = {
      {milliseconds(0), 90, 20000, 0, 0},
      {milliseconds(0), 90, 4576, 0, 0},      // exactly at the allowance: not paced
      {milliseconds(0), 90, 1500, 0, 1},      // crosses it: counted, still no delay
      {milliseconds(0), 90, 1500, 1500 / 1.5e6, 1},
      {milliseconds(0), 90, 1500, 3000 / 1.5e6, 1},
      {milliseconds(1), 90, 1500, 4500 / 1.5e6 - 0.001, 1},
      {milliseconds(10), 90, 1500, 0, 1},     // its moment has passed
      {milliseconds(10), 180, 30000, 0, 2},   // a new frame starts over
      {milliseconds(10), 180, 10, 5424 / 1.5e6, 2},
  };
  for (const auto& st : steps) {
    f.t = t0 + st.at;
    double got = duration<double>(f.p.wait(s, st.ts, st.n)).count();
    EXPECT_NEAR(got, st.wantSeconds, 1e-9) << "ts " << st.ts << " n " << st.n;
    EXPECT_EQ(f.p.paced.load(), st.wantPaced) << "ts " << st.ts << " n " << st.n;
  }
}

TEST(VideoPacer, ALargeFrameIsSpreadOverAboutFiftyMilliseconds) {
  fixture f;
  pacedStream stream;
  const SteadyTime t0 = f.t;
  int64_t counted = 0;
  size_t firstSleep = 0;
  for (int64_t left = 100 * 1024; left > 0;) {
    size_t payload = static_cast<size_t>(std::min<int64_t>(left, 1188));
    // Stops updating after the first sleep, so it keeps the bytes counted before the packet that
    // slept.
    if (f.sleeps.empty()) firstSleep = static_cast<size_t>(counted);
    f.p.pace(stream, 3000, payload);
    counted += static_cast<int64_t>(payload) + kRTPHeaderBytes;
    left -= static_cast<int64_t>(payload);
  }
  EXPECT_GT(firstSleep, 24576u) << "the first 24 KiB go out at once";
  double spread = duration<double>(f.t - t0).count();
  EXPECT_GT(spread, 0.049);
  EXPECT_LT(spread, 0.053);  // 78,624 counted bytes past the allowance at 1.5 MB/s
  for (Duration d : f.sleeps) EXPECT_GT(d, milliseconds(1)) << "short delays are not slept";
  EXPECT_EQ(f.p.paced.load(), 1);
}

TEST(VideoPacer, SmallFramesNeverSleep) {
  fixture f;
  pacedStream stream;
  for (uint32_t frame = 0; frame < 5; ++frame) {
    // Both packets together land exactly on the allowance. The clock stands still, so a count
    // carried into the next frame would show as pacing.
    for (int i = 0; i < 2; ++i) f.p.pace(stream, frame * 3000, 12288 - kRTPHeaderBytes);  // 24576 in all
  }
  EXPECT_TRUE(f.sleeps.empty());
  EXPECT_EQ(f.p.paced.load(), 0);
}

}  // namespace
}  // namespace tendra
