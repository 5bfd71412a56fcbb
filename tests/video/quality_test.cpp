/*
 * Pins down how quality settings are forced into range and how a bitrate is picked from them. The
 * clamp cases each spoil one field of a built-in quality, then check both the repaired value and
 * that the other fields stayed put. That relies on the built-in quality being in range itself,
 * which a separate test confirms.
 */
#include "video/quality.h"

#include <gtest/gtest.h>

#include <functional>

namespace tendra {
namespace {

TEST(Quality, ClampForcesEachFieldIntoItsRange) {
  struct Case {
    const char* name;
    // Must assign a constant, because it is applied twice per case and has to give the same value
    // both times.
    std::function<void(Quality&)> set;
    std::function<bool(const Quality&)> want;
  };
  // Numbers outside a range move to the nearest bound, while an unknown codec becomes empty. Codec
  // names match exactly, so other case or a trailing space is enough to be dropped.
  const Case cases[] = {
      {"fps 0", [](Quality& q) { q.FPS = 0; }, [](const Quality& q) { return q.FPS == 1; }},
      {"fps -3", [](Quality& q) { q.FPS = -3; }, [](const Quality& q) { return q.FPS == 1; }},
      {"fps 120", [](Quality& q) { q.FPS = 120; }, [](const Quality& q) { return q.FPS == 60; }},
      {"jpeg 10", [](Quality& q) { q.JPEG = 10; }, [](const Quality& q) { return q.JPEG == 20; }},
      {"jpeg 100", [](Quality& q) { q.JPEG = 100; }, [](const Quality& q) { return q.JPEG == 95; }},
      {"scale 0", [](Quality& q) { q.Scale = 0; }, [](const Quality& q) { return q.Scale == 0.2; }},
      {"scale 0.2", [](Quality& q) { q.Scale = 0.2; }, [](const Quality& q) { return q.Scale == 0.2; }},
      {"scale 0.5", [](Quality& q) { q.Scale = 0.5; }, [](const Quality& q) { return q.Scale == 0.5; }},
      {"scale 1.5", [](Quality& q) { q.Scale = 1.5; }, [](const Quality& q) { return q.Scale == 1.0; }},
      {"keyint 0", [](Quality& q) { q.Keyint = 0; }, [](const Quality& q) { return q.Keyint == 1; }},
      {"keyint 3600", [](Quality& q) { q.Keyint = 3600; }, [](const Quality& q) { return q.Keyint == 3600; }},
      {"maxKbps -5", [](Quality& q) { q.MaxKbps = -5; }, [](const Quality& q) { return q.MaxKbps == 0; }},
      {"maxKbps 80000", [](Quality& q) { q.MaxKbps = 80000; }, [](const Quality& q) { return q.MaxKbps == 50000; }},
      {"kbps -1", [](Quality& q) { q.Kbps = -1; }, [](const Quality& q) { return q.Kbps == 0; }},
      {"kbps 50001", [](Quality& q) { q.Kbps = 50001; }, [](const Quality& q) { return q.Kbps == 50000; }},
      {"codec H264", [](Quality& q) { q.Codec = "H264"; }, [](const Quality& q) { return q.Codec.empty(); }},
      {"codec vp8", [](Quality& q) { q.Codec = "vp8"; }, [](const Quality& q) { return q.Codec.empty(); }},
      {"codec h264 ", [](Quality& q) { q.Codec = "h264 "; }, [](const Quality& q) { return q.Codec.empty(); }},
      {"codec h264", [](Quality& q) { q.Codec = "h264"; }, [](const Quality& q) { return q.Codec == "h264"; }},
      {"congested kept", [](Quality& q) { q.Congested = true; }, [](const Quality& q) { return q.Congested; }},
  };
  for (const auto& c : cases) {
    Quality q = DefaultVideoQuality;
    c.set(q);
    Quality got = Clamp(q);
    EXPECT_TRUE(c.want(got)) << c.name;
    // Nothing but the field in question moves.
    Quality rest = got;
    // Putting the bad value back into the clamped result must restore the input: FPS 120 is
    // clamped to 60, set to 120 again, and then equals q unless some other field moved.
    c.set(rest);
    EXPECT_EQ(rest, q) << c.name << ": another field changed";
  }
}

TEST(Quality, BuiltInQualitiesAreInRange) {
  EXPECT_EQ(Clamp(DefaultQuality), DefaultQuality);
  EXPECT_EQ(Clamp(DefaultVideoQuality), DefaultVideoQuality);
}

TEST(Quality, Kbps) {
  struct Case {
    int kbps, max, want;
  };
  // A positive Kbps is used even when there is no maximum; otherwise a positive MaxKbps is used,
  // and with neither the result is 4000.
  const Case cases[] = {{0, 2500, 2500}, {0, 0, 4000}, {1200, 2500, 1200}, {1200, 0, 1200}, {-3, -1, 4000}};
  for (const auto& c : cases) {
    Quality q;
    // The fields are set without Clamp, so the negative values reach kbps() as they are.
    q.Kbps = c.kbps;
    q.MaxKbps = c.max;
    EXPECT_EQ(kbps(q), c.want) << c.kbps << " " << c.max;
  }
}

}  // namespace
}  // namespace tendra
