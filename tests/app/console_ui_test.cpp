/*
 * Checks how a View becomes one console line, and how ConsoleUI turns typed lines, preset answers
 * and timers into event words. The fixture gives the UI the read end of a pipe, a frozen clock and
 * a Print callback that collects lines under a mutex. Tests write to the other end of the pipe or
 * call Show, then take words from Events(). start() has to run first, because it creates the UI
 * that nextEvent() reads from.
 */
#include "app/console_ui.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tendra {
namespace {

// This is 2027-01-15T08:00:00Z. The expected texts depend on it: 252 s earlier is 07:55:48Z, shown
// as 04:12 elapsed, and 581 s later leaves 9:41.
const Time kNow = Clock::from_time_t(1'800'000'000);

View makeView(std::string screen) {
  View v;
  v.Screen = std::move(screen);
  return v;
}

TEST(ConsoleLine, OneReadableLinePerScreen) {
  struct Case {
    View view;
    std::string want;
  };
  auto with = [](std::string screen, auto fill) {
    View v = makeView(std::move(screen));
    fill(v);
    return v;
  };
  const Case cases[] = {
      {makeView("starting"), "starting"},
      {with("starting", [](View& v) { v.Viewer = "Dana", v.Title = "Dana is connecting\u2026"; }),
       "starting: Dana is connecting\u2026"},
      {with("code", [](View& v) { v.Code = "123456789", v.ExpiresAt = kNow + 581s; }),
       "code: 123 456 789 (expires in 9:41)"},
      {with("code", [](View& v) { v.Code = "123456789", v.ExpiresAt = kNow - 3s; }),
       "code: 123 456 789 (expires in 0:00)"},
      {with("problem", [](View& v) { v.Title = "Can't get a support code", v.Message = "We can't reach X."; }),
       "problem: Can't get a support code \u2014 We can't reach X."},
      {with("consent", [](View& v) { v.Viewer = "Dana"; }), "consent: Dana wants to connect"},
      {with("connected", [](View& v) { v.Viewer = "Dana", v.Since = kNow - 252s; }),
       "connected: Dana since 2027-01-15T07:55:48Z (04:12)"},
      {with("ended", [](View& v) { v.Title = "Session ended", v.Message = "Bye."; }), "ended: Session ended \u2014 Bye."},
      // Texts from the CRM cannot break the line or reach the terminal as controls.
      {with("consent", [](View& v) { v.Viewer = "Da\nna\x1b[2J\xc2\x9b"; }), "consent: Da na [2J  wants to connect"},
      {with("code", [](View& v) { v.Code = "12\x1b" "3", v.ExpiresAt = kNow; }), "code: 12 3 (expires in 0:00)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConsoleLine(c.view, kNow), c.want);
}

// A console UI whose printed lines and input are in the test's hands.
class ConsoleFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe(in_), 0); }
  // The UI goes first because it was given in_[0] to read from; closing the descriptor under it
  // could leave it on a dead or reused number. An end already closed by endInput() is -1 and is
  // skipped.
  void TearDown() override {
    ui_.reset();
    for (int fd : in_) {
      if (fd >= 0) close(fd);
    }
  }
  // Overwrites InputFD, Print and Now and keeps the other options as the test set them. A second
  // call replaces the UI on the same pipe; the new one is built before the old one is destroyed.
  void start(ConsoleUIOptions opts) {
    opts.InputFD = in_[0];
    opts.Print = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
    opts.Now = [] { return kNow; };
    ui_ = std::make_unique<ConsoleUI>(std::move(opts));
  }
  // The assertion leaves only this helper, not the test. A text larger than the pipe's buffer
  // blocks here until the UI has read enough of it.
  void type(const std::string& text) { ASSERT_EQ(write(in_[1], text.data(), text.size()), ssize_t(text.size())); }
  // Closing the only write end gives the reader an end of file. The -1 keeps TearDown from closing
  // the number twice.
  void endInput() {
    close(in_[1]);
    in_[1] = -1;
  }
  // The next event word, or "" when none arrives within the wait.
  std::string nextEvent(Duration wait = 2s) {
    std::string got;
    // A closed channel yields "<closed>", so it cannot be mistaken for the "" of a time-out.
    Select(Context::Background())
        .Recv<std::string>(ui_->Events(), [&](std::optional<std::string> w) { got = w.value_or("<closed>"); })
        .Timeout(wait)
        .Wait();
    return got;
  }
  // Returns a copy made under the lock, so the caller can compare it while Print may still add
  // lines.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  int in_[2] = {-1, -1};
  std::unique_ptr<ConsoleUI> ui_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(ConsoleFixture, ReadsEventWordsLineByLine) {
  start({});
  // Covers trimming ("  deny \r" becomes "deny"), an empty line that yields no event, and a word
  // split over two writes: "clo" is held until "se\n" completes it.
  type("allow\n  deny \r\n\nend\nclo");
  EXPECT_EQ(nextEvent(), "allow");
  EXPECT_EQ(nextEvent(), "deny");
  EXPECT_EQ(nextEvent(), "end");
  EXPECT_EQ(nextEvent(50ms), "");  // "clo" has no line end yet
  type("se\n");
  EXPECT_EQ(nextEvent(), "close");
}

// A line too long to be an event word is dropped whole, however the reads cut
// it: its tail is never taken for a word of its own.
TEST_F(ConsoleFixture, AnOverLongLineIsDroppedWhole) {
  start({});
  const std::string longPart(2 * kMaxConsoleLine, 'x');
  // The third line puts "close" right after exactly kMaxConsoleLine characters, where a reader
  // that only empties its full buffer would take the tail as a word. The second hides a valid
  // "end" behind an over-long line.
  for (const std::string& line : {longPart + "close", longPart + "\nend", std::string(kMaxConsoleLine, 'x') + "close"}) {
    type(line + "\n");
  }
  type("deny\n");
  EXPECT_EQ(nextEvent(), "end") << "the line after an over-long one is read again";
  EXPECT_EQ(nextEvent(), "deny");
  EXPECT_EQ(nextEvent(50ms), "");
}

// Lines that the command hook takes never become event words; the others still do.
TEST_F(ConsoleFixture, CommandLinesAreNotEventWords) {
  std::vector<std::string> taken;
  std::mutex mu;
  ConsoleUIOptions opts;
  opts.Command = [&](const std::string& line) {
    if (!line.starts_with("copy ")) return false;
    std::lock_guard lock(mu);
    taken.push_back(line);
    return true;
  };
  opts.CommandPrefix = "copy ";
  start(std::move(opts));
  // A copied text may be far longer than an event word.
  const std::string longText(100000, 'c');
  // The hook gets its line already trimmed, so the two spaces after "there" are gone in the
  // expected text. "end" lacks the prefix, the hook returns false, and it becomes an event.
  type("copy hello there  \ncopy " + longText + "\nend\n");
  EXPECT_EQ(nextEvent(), "end");
  EXPECT_EQ(nextEvent(50ms), "");
  std::lock_guard lock(mu);
  EXPECT_EQ(taken, (std::vector<std::string>{"copy hello there", "copy " + longText}));
}

TEST_F(ConsoleFixture, EndOfInputIsNotAClose) {
  start({});
  endInput();
  EXPECT_EQ(nextEvent(100ms), "");
}

TEST_F(ConsoleFixture, AnswersTheConsentQuestion) {
  struct Case {
    const char* answer;
    // An empty want means that no event may come; the wait for that row is then cut to 100 ms.
    const char* want;
  } cases[] = {{"allow", "allow"}, {"deny", "deny"}, {"none", ""}};
  for (const auto& c : cases) {
    ConsoleUIOptions opts;
    opts.Answer = c.answer;
    start(opts);
    ui_->Show(makeView("code"));
    EXPECT_EQ(nextEvent(50ms), "") << c.answer << ": answered before any question";
    View consent = makeView("consent");
    consent.Viewer = "Dana";
    ui_->Show(consent);
    EXPECT_EQ(nextEvent(c.want[0] ? 2s : 100ms), c.want) << c.answer;
  }
}

TEST_F(ConsoleFixture, EndAfterConnected) {
  ConsoleUIOptions opts;
  opts.Answer = "none";
  opts.EndAfter = 30ms;
  start(opts);
  ui_->Show(makeView("consent"));
  EXPECT_EQ(nextEvent(100ms), "");
  // Taken before the view is shown, so the measured time cannot come out shorter than the real
  // delay.
  auto shownAt = std::chrono::steady_clock::now();
  ui_->Show(makeView("connected"));
  ui_->Show(makeView("connected"));  // a second connected view arms no second timer
  EXPECT_EQ(nextEvent(), "end");
  EXPECT_GE(std::chrono::steady_clock::now() - shownAt, 30ms);
  // 150 ms is five times EndAfter, enough for a wrongly armed second timer to show itself.
  EXPECT_EQ(nextEvent(150ms), "");
}

TEST_F(ConsoleFixture, CloseStopsAPendingEnd) {
  ConsoleUIOptions opts;
  // Far longer than the limit of 5 s below, so a Close that waited for the timer would fail the
  // test.
  opts.EndAfter = 10min;
  start(opts);
  ui_->Show(makeView("connected"));
  auto t0 = std::chrono::steady_clock::now();
  ui_->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(ui_->Events().Size(), 0u);
}

TEST_F(ConsoleFixture, WritesEveryShownViewAsNumberedSVG) {
  auto dir = std::filesystem::temp_directory_path() / ("tendra-console-svg-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  ConsoleUIOptions opts;
  opts.SVGDir = dir.string();
  opts.SVG = [](const View& v, Time now) -> Result<std::string> {
    // The failed drawing still uses up number 3: there is no 03 file and the next view is written
    // as 04.
    if (v.Screen == "problem") return NewError("cannot draw");
    return "<svg>" + v.Screen + " " + FormatRFC3339(now) + "</svg>";
  };
  start(opts);
  for (const char* s : {"starting", "code", "problem", "code"}) ui_->Show(makeView(s));

  // Read straight after Show without waiting, so Show must have printed before it returns. The
  // view that could not be drawn is still printed.
  EXPECT_EQ(lines(), (std::vector<std::string>{"starting", "code:  (expires in 0:00)", "problem:  \u2014 ",
                                               "code:  (expires in 0:00)"}));
  auto read = [&](const char* name) {
    std::ifstream in(dir / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  EXPECT_EQ(read("01-starting.svg"), "<svg>starting 2027-01-15T08:00:00Z</svg>");
  EXPECT_EQ(read("02-code.svg"), "<svg>code 2027-01-15T08:00:00Z</svg>");
  EXPECT_FALSE(std::filesystem::exists(dir / "03-problem.svg"));
  EXPECT_EQ(read("04-code.svg"), "<svg>code 2027-01-15T08:00:00Z</svg>");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tendra
