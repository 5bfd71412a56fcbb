/*
 * Checks the helpers that make a test run's desktop visible on the console. TestMonitors turns a
 * size text into a monitor layout, InputLine and ClipboardLine write one event as a single line,
 * and ConsoleDesktop wraps another desktop, printing those lines while it passes the calls on. The
 * last test reads the wrapped synthetic desktop directly to see what reached it.
 */
#include "app/test_desktop.h"

#include <gtest/gtest.h>

#include "desktop/synthetic_desktop.h"

namespace tendra {
namespace {

TEST(TestMonitors, SizesThePrimaryAndMovesTheOthersRight) {
  auto mons = TestMonitors("1920x1080");
  ASSERT_TRUE(mons.ok()) << mons.error().Message();
  ASSERT_EQ(mons->size(), 2u);
  EXPECT_EQ((*mons)[0].W, 1920);
  EXPECT_EQ((*mons)[0].H, 1080);
  EXPECT_TRUE((*mons)[0].Primary);
  // The second monitor starts where the first ends, so the two neither overlap nor leave a gap.
  EXPECT_EQ((*mons)[1].X, 1920);
  EXPECT_EQ((*mons)[1].W, 1024);
}

TEST(TestMonitors, RefusesWhatIsNoSize) {
  for (const char* bad : {"", "1920", "1920x", "x1080", "0x10", "10x0", "-5x10", "+5x10", "1920x1080x2", "19a0x1080",
                          "8193x100", "1920 x1080"}) {
    EXPECT_FALSE(TestMonitors(bad).ok()) << bad;
  }
  // Both limits at once: 8192 is the longest side allowed and 1 the shortest.
  EXPECT_TRUE(TestMonitors("8192x1").ok());
}

Input makeInput(std::string kind, auto fill) {
  Input in;
  in.Kind = std::move(kind);
  fill(in);
  return in;
}

TEST(ConsoleLines, InputsAndClipboardAsOneLineOfJSON) {
  Input click = makeInput("button", [](Input& in) { in.Down = true, in.Button = 2; });
  Input text = makeInput("text", [](Input& in) { in.Text = "a\nb\xC3\xA9"; });
  Input key = makeInput("key", [](Input& in) { in.Code = "KeyA"; });
  Input move = makeInput("move", [](Input& in) { in.X = 0.5, in.Y = 0.5; });
  EXPECT_EQ(InputLine(click), R"(input: {"button":2,"down":true,"kind":"button"})");
  EXPECT_EQ(InputLine(text), R"(input: {"kind":"text","text":"a\nb\u00e9"})");
  EXPECT_EQ(InputLine(key), R"(input: {"code":"KeyA","kind":"key"})");
  // An empty result means that nothing is printed, which keeps pointer moves from flooding the
  // console.
  EXPECT_EQ(InputLine(move), "");
  // The count is of the raw text, without the escapes: h, i, a space, a quote, x and a quote make
  // 6.
  EXPECT_EQ(ClipboardLine("hi \"x\""), R"(clipboard: 6 bytes "hi \"x\"")");
  // A long text is cut to its first bytes, even inside a character.
  std::string long_text = "\xC3\xA9" + std::string(kMaxClipboardEcho, 'z');
  std::string line = ClipboardLine(long_text);
  EXPECT_TRUE(line.starts_with(fmt::format("clipboard: {} bytes \"\\u00e9zz", long_text.size()))) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(ConsoleDesktop, PrintsWhatTheTechnicianSentAndPassesItOn) {
  SyntheticOptions opts;
  auto inner = NewSyntheticDesktop(opts);
  ASSERT_TRUE(inner.ok());
  // Borrowed, not owned: the pointer is good only while the wrapped desktop lives.
  auto* synth = dynamic_cast<SyntheticDesktop*>(inner->get());
  std::vector<std::string> printed;
  ConsoleDesktop desk(*inner, [&](const std::string& line) { printed.push_back(line); });
  EXPECT_FALSE(desk.Input(makeInput("move", [](Input& in) { in.X = 0.2, in.Y = 0.3; })));
  EXPECT_FALSE(desk.Input(makeInput("key", [](Input& in) { in.Code = "Enter", in.Down = true; })));
  EXPECT_FALSE(desk.SetClipboard("from the technician"));
  EXPECT_EQ(printed, (std::vector<std::string>{R"(input: {"code":"Enter","down":true,"kind":"key"})",
                                               R"(clipboard: 19 bytes "from the technician")"}));
  // Both inputs arrived, including the move that was not printed.
  EXPECT_EQ(synth->Inputs().size(), 2u);
  EXPECT_EQ(synth->Clipboard(), "from the technician");
  // The synthetic desktop's cursor shapes come through.
  auto shape = desk.CursorChanges().TryRecv();
  ASSERT_TRUE(shape.has_value());
  EXPECT_EQ(*shape, "default");
  EXPECT_FALSE(desk.Close());
}

}  // namespace
}  // namespace tendra
