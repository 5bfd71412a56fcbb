#include "core/timeutil.h"

#include <gtest/gtest.h>

namespace tendra {
namespace {

TEST(Time, FormatRFC3339InUTCWholeSeconds) {
  Time t = Time(std::chrono::seconds(1781508600)) + std::chrono::milliseconds(999);
  EXPECT_EQ(FormatRFC3339(t), "2026-06-15T07:30:00Z");
  EXPECT_EQ(FormatRFC3339(Time{}), "1970-01-01T00:00:00Z");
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
  for (const char* bad : {"", "5", "s", "1x", "1h30", "abc", ".s", "1.2.3s"}) {
    EXPECT_FALSE(ParseDuration(bad).ok()) << bad;
  }
}

TEST(Time, SecondsToDurationTruncatesToNanoseconds) {
  EXPECT_EQ(SecondsToDuration(1.5), 1500ms);
  EXPECT_EQ(SecondsToDuration(0.0000000019), 1ns);
  EXPECT_EQ(SecondsToDuration(600), 600s);
}

}  // namespace
}  // namespace tendra
