/*
 * Pins down the text measures behind the layout: estimated widths, decoding of UTF-8 into code
 * points, trimming and line breaking. A width is the sum of per-character factors times the font
 * size, so expected values can be worked out by hand. The wrap tests rest on the same factors:
 * most of their limits lie just above or below such a sum.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/scene.h"
#include "ui/scenes.h"
#include "core/utf8.h"

namespace tendra {
namespace {

TEST(TextWidthTest, Estimates) {
  struct Case {
    const char* name;
    std::string text;
    int weight;
    bool mono;
    double size;
    double want;
  };
  // The factors add up per code point: W 0.86 and i 0.27 give 1.13, times size 10 is 11.3. At
  // weight 600 the sum grows by 5 percent, to 11.865, while 599 gets none of it. Monospace text
  // takes 0.62 a code point whatever the weight.
  const Case cases[] = {
      {"empty", "", 400, false, 14, 0},
      {"empty mono", "", 400, true, 14, 0},
      {"Wi regular", "Wi", 400, false, 10, 11.3},
      {"Wi semibold", "Wi", 600, false, 10, 11.865},
      {"weight just under bold", "Wi", 599, false, 10, 11.3},
      {"Wi mono ignores weight", "Wi", 900, true, 10, 12.4},
      {"space", " ", 400, false, 10, 2.8},
      {"narrow set", "il.,:;'|!\u00B7", 400, false, 1, 10 * 0.27},
      {"slim set", "fjrt()", 400, false, 1, 6 * 0.36},
      {"wide set", "mwMW", 400, false, 1, 4 * 0.86},
      {"capitals and digits", "AZ09", 400, false, 1, 4 * 0.64},
      {"lower case and others", "aez?", 400, false, 1, 4 * 0.54},
      {"ellipsis is one code point", "\u2026", 400, false, 10, 5.4},
      {"non-ASCII capital is other", "\u00C9", 400, false, 10, 5.4},
      {"mono counts code points", "\u00E9\u2026x", 400, true, 10, 3 * 6.2},
      {"invalid bytes count one each", "\xFF\xFE", 400, false, 10, 2 * 5.4},
      {"truncated sequence is per byte", "\xE2\x80", 400, true, 10, 2 * 6.2},
      {"overlong slash is per byte", "\xC0\xAF", 400, false, 10, 2 * 5.4},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(TextWidth(c.text, c.weight, c.mono, c.size), c.want, 1e-9) << c.name;
  }
}

TEST(DecodeRuneTest, DecodesOrReplacesOneByte) {
  struct Case {
    std::string text;
    char32_t rune;
    size_t size;
  };
  // A failed decode reports size 1 even when the bad sequence is longer, so a caller stepping by
  // Size meets the next byte again: after the bad continuation, 0x28 can still be read as '('.
  const Case cases[] = {
      {"a", U'a', 1},
      {"\u00B7", 0xB7, 2},
      {"\u2026", 0x2026, 3},
      {"\U0001F600", 0x1F600, 4},
      {"\x80", kReplacementChar, 1},
      {"\xED\xA0\x80", kReplacementChar, 1},      // a surrogate
      {"\xF4\x90\x80\x80", kReplacementChar, 1},  // above U+10FFFF
      {"\xE0\x80\xAF", kReplacementChar, 1},      // overlong
      {"\xE2\x28\xA1", kReplacementChar, 1},      // bad continuation
  };
  for (const Case& c : cases) {
    DecodedRune d = DecodeRune(c.text, 0);
    EXPECT_EQ(d.Rune, c.rune) << c.text;
    EXPECT_EQ(d.Size, c.size) << c.text;
  }
}

TEST(TrimSpaceTest, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t\u00A0 dana \u2003\n"), "dana");
  EXPECT_EQ(TrimSpace("\u3000"), "");
  EXPECT_EQ(TrimSpace("a b"), "a b");
  EXPECT_EQ(TrimSpace(""), "");
}

TEST(WrapTest, BreaksGreedilyAtWhiteSpace) {
  using ::testing::ElementsAre;
  using ::testing::IsEmpty;
  // "aa" is 1.08 wide at size 1 and "aa aa" 2.44; "aa aa aa" 3.8.
  EXPECT_THAT(wrap("aa aa aa", 400, 1, 2.45), ElementsAre("aa aa", "aa"));
  EXPECT_THAT(wrap("aa aa aa", 400, 1, 2.43), ElementsAre("aa", "aa", "aa"));
  EXPECT_THAT(wrap("aa aa aa", 400, 1, 3.81), ElementsAre("aa aa aa"));
  // Runs of white space, leading and trailing space vanish.
  EXPECT_THAT(wrap("  aa \t\n aa\u00A0 ", 400, 1, 100), ElementsAre("aa aa"));
  // A word wider than the limit stands alone and is not broken.
  EXPECT_THAT(wrap("a mmmmmmmm b", 400, 1, 2), ElementsAre("a", "mmmmmmmm", "b"));
  EXPECT_THAT(wrap("", 400, 14, 100), IsEmpty());
  // White space alone gives no line at all, rather than one empty line.
  EXPECT_THAT(wrap(" \t ", 400, 14, 100), IsEmpty());
}

TEST(WrapTest, WeightWidensTheEstimate) {
  using ::testing::ElementsAre;
  // 2.44 fits at regular weight but not at 600 (2.562).
  EXPECT_THAT(wrap("aa aa", 400, 1, 2.5), ElementsAre("aa aa"));
  EXPECT_THAT(wrap("aa aa", 600, 1, 2.5), ElementsAre("aa", "aa"));
}

}  // namespace
}  // namespace tendra
