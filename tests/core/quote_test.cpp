#include "core/quote.h"

#include <gtest/gtest.h>

namespace tendra {
namespace {

TEST(QuoteText, EscapesWhatDoesNotPrintAndKeepsEveryScript) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain name.txt", R"("plain name.txt")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"a\tb\nc\rd\ae\bf\fg\vh", R"("a\tb\nc\rd\ae\bf\fg\vh")"},
      {std::string("nul\0x", 5) + "\x01\x1f\x7f", R"("nul\x00x\x01\x1f\x7f")"},
      {"café 日本 😀 €", R"("café 日本 😀 €")"},
      // Spaces other than U+0020, next line, format characters, separators,
      // private use.
      {"a\u00a0b\u0085c\u00add\u200be\u3000f\u2028g\ue000", R"("a\u00a0b\u0085c\u00add\u200be\u3000f\u2028g\ue000")"},
      {"\U000F0000", R"("\U000f0000")"},
      // Bytes that are not UTF-8, each on its own.
      {"a\xff\xc3z", R"("a\xff\xc3z")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteText(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace tendra
