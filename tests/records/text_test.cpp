/*
 * Checks the helpers that clean and group nine-digit codes and that print durations as clock text.
 * Each test calls plain functions with fixed input and shares nothing with the others.
 */
#include "records/text.h"

#include <gtest/gtest.h>

namespace tendra {
namespace {

TEST(Text, NormalizeCode) {
  struct {
    const char* in;
    const char* digits;
    bool valid;
  } cases[] = {
      {"123-456 789", "123456789", true},
      {"123\xc2\xa0" "456\xc2\xa0" "789", "123456789", true},
      {" 1-2-3 4 5 6 7 8 9 ", "123456789", true},
      {"12345678", "12345678", false},
      {"1234567890", "1234567890", false},
      {"12345678a", "", false},
      {"123456789\xff", "", false},
      {"123\xc2", "", false},
      {"\xef\xbc\x91" "23456789", "", false},  // a full-width digit is not a digit
      {"", "", false},
  };
  for (const auto& c : cases) {
    // Digits come back even when their number is wrong, but one foreign character empties them:
    // "12345678" keeps its eight digits, "12345678a" gives none.
    auto [digits, valid] = NormalizeCode(c.in);
    EXPECT_EQ(digits, c.digits) << c.in;
    EXPECT_EQ(valid, c.valid) << c.in;
  }
}

TEST(Text, FormatCode) {
  EXPECT_EQ(FormatCode("123456789"), "123 456 789");
  EXPECT_EQ(FormatCode("123-456-789"), "123 456 789");
  EXPECT_EQ(FormatCode("12345678a"), "12345678a");
  EXPECT_EQ(FormatCode("1234"), "1234");
}

TEST(Text, CountdownAndElapsed) {
  using namespace std::chrono;
  // Countdown rounds part of a second up, so 1ns still shows 0:01, while Elapsed cuts it off:
  // 4:12.999 shows 04:12. Both stop at zero for negative input.
  EXPECT_EQ(Countdown(1ns), "0:01");
  EXPECT_EQ(Countdown(0s), "0:00");
  EXPECT_EQ(Countdown(-5s), "0:00");
  EXPECT_EQ(Countdown(61min), "61:00");
  EXPECT_EQ(Countdown(59s + 1ms), "1:00");
  EXPECT_EQ(Countdown(9min + 59s), "9:59");
  EXPECT_EQ(Elapsed(4min + 12s + 999ms), "04:12");
  EXPECT_EQ(Elapsed(-1s), "00:00");
  EXPECT_EQ(Elapsed(3599s), "59:59");
  EXPECT_EQ(Elapsed(3600s), "1:00:00");
  EXPECT_EQ(Elapsed(100h + 2min + 3s), "100:02:03");
}

}  // namespace
}  // namespace tendra
