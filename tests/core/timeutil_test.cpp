/*
 * Covers the time helpers at ordinary values and at the limits of 64-bit nanosecond counts.
 * Formatting must ignore the local zone, parsing must demand a unit, and conversion and addition
 * must stop at the smallest or largest value instead of wrapping. Each test is a table of inputs
 * and expected results run through one function.
 */
#include "core/timeutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "core/context.h"  // SteadyTime

namespace tendra {
namespace {

TEST(Time, FormatRFC3339InUTCWholeSeconds) {
  // This is 07:30:00 UTC on 15 June 2026; New York is four hours behind then, so a local-time slip
  // would print 03:30.
  const Time t = Time(std::chrono::seconds(1781508600));
  struct {
    Time t;
    const char* want;
  } cases[] = {
      {t + 999ms, "2026-06-15T07:30:00Z"},
      {Time{}, "1970-01-01T00:00:00Z"},
      {Time{} - 1ns, "1969-12-31T23:59:59Z"},  // rounded down, not toward zero
      {Time::max(), "2262-04-11T23:47:16Z"},
      {Time::min(), "1677-09-21T00:12:43Z"},
  };
  // UTC whatever the local zone is.
  setenv("TZ", "America/New_York", 1);
  // The C library takes up the changed TZ here. The second call below restores the zone for the
  // tests that follow in this process.
  tzset();
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(c.t), c.want) << c.t.time_since_epoch().count();
  unsetenv("TZ");
  tzset();
}

TEST(Time, ParseDuration) {
  struct {
    const char* text;
    Duration want;
  } ok[] = {{"90s", 90s}, {"2m", 2min}, {"1h30m", 90min}, {"0", 0s}, {"1.5h", 90min},
            {"250ms", 250ms}, {"1m0.5s", 60500ms}, {"-3s", -3s}, {"10us", 10us}, {"7ns", 7ns}};
  for (const auto& c : ok) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << c.text;
    EXPECT_EQ(*d, c.want) << c.text;
  }
  // Every number needs a unit, so "1h30" fails on its tail; a plain "0" is the exception accepted
  // above.
  for (const char* bad : {"", "5", "s", "1x", "1h30", "abc", ".s", "1.2.3s"}) {
    EXPECT_FALSE(ParseDuration(bad).ok()) << bad;
  }
}

TEST(Time, SecondsToDurationTruncatesToNanoseconds) {
  // 0.0000000019 s is 1.9 ns and is cut to 1 ns. Values beyond the range go to the nearest end,
  // and a NaN, which has no nearest end, gives zero.
  struct {
    double seconds;
    Duration want;
  } cases[] = {
      {1.5, 1500ms},
      {0.0000000019, 1ns},
      {600, 600s},
      {1e300, Duration::max()},
      {-1e300, Duration::min()},
      {std::numeric_limits<double>::quiet_NaN(), 0ns},
  };
  for (const auto& c : cases) EXPECT_EQ(SecondsToDuration(c.seconds), c.want) << c.seconds;
}

TEST(Time, AddSaturatingHoldsAtTheEnds) {
  const Time now = Clock::from_time_t(1'800'000'000);
  // The rows probe both sides of each limit: Time::max() - 1s plus 1s lands exactly on the
  // maximum, plus 2s would pass it and is held there. The epoch plus Duration::max() still fits
  // and must come out exact.
  struct {
    Time t;
    Duration d;
    Time want;
  } cases[] = {
      {now, 600s, now + 600s},
      {now, -600s, now - 600s},
      {now, Duration::max(), Time::max()},
      {Time{} - 1s, Duration::min(), Time::min()},
      {Time::max() - 1s, 1s, Time::max()},
      {Time::max() - 1s, 2s, Time::max()},
      {Time::min() + 1s, -2s, Time::min()},
      {Time{}, Duration::max(), Time{} + Duration::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddSaturating(c.t, c.d), c.want) << c.t.time_since_epoch().count() << " + " << c.d.count();
  }
  // Uses the steady clock's time type, so the helper is shown not to be tied to Time.
  const SteadyTime boot{};
  EXPECT_EQ(AddSaturating(boot + 1h, Duration::max()), SteadyTime::max()) << "any clock";
}

}  // namespace
}  // namespace tendra
