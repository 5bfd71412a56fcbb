/*
 * Runs a LocalDesktop over a simulated display and checks how its worker follows the desktop,
 * captures, injects input and reports clipboard and cursor changes. The test, the platform and the
 * capturers share one fakeDisplay: the test changes it under its mutex, and the worker meets the
 * change on its next check. Tests then wait with eventually for something that must happen, or
 * sleep through several checks to show that nothing does. Later tests add a pipe that wakes the
 * worker and an encoder that can be held in mid-picture.
 */
#include "desktop/local_desktop.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <set>
#include <thread>

#include "desktop/clipboard_cursor.h"
#include "video/quality.h"

// Inputs are written with designated initializers that leave the other keys empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tendra {
namespace {

using namespace std::chrono_literals;

// What the fake display holds; the test changes it while the worker runs.
struct fakeDisplay {
  // Guards the fields below once a desktop is running. Before newDesk there is no worker yet, so
  // tests set them without it.
  std::mutex mu;
  Result<std::string> desk = std::string("default");
  std::vector<Monitor> monitors{{0, "A", 64, 32, 0, 0, true}};
  bool relaid = false;  // the monitor layout changed since the last check
  bool fastWorks = true;
  int fastFailsAfter = -1;  // grabs before the fast capturer starts failing; -1: never
  // Starts true so that the first fast grab has a picture to give.
  bool changed = true;      // the screen changed since the last fast grab
  uint8_t red = 10;
  // fastGrabs counts grabs that did not fail, including those that found no change. fastMade
  // counts requests for a fast capturer, including refused ones.
  int fastGrabs = 0, plainGrabs = 0, fastMade = 0;
  DesktopPlatform::ClipboardState clip;
  std::optional<std::string> clipText;
  std::string written;
  std::optional<std::string> cursor;
  int newsFD = -1;        // readable when the display has news; -1: none
  bool byEvents = false;  // cursor changes come as news
  int cursorPolls = 0;
  std::vector<std::string> events;  // what reached the input sink
  std::chrono::microseconds moveTakes{0};
  std::thread::id last;
  // The threads that called the platform through on(), which lets a test prove that there was just
  // one.
  std::set<std::thread::id> threads;
};

// Allocates only when the size differs, so repeated grabs of one monitor reuse the same memory.
// Only red varies, which lets a test recognise a picture by its first byte.
void fill(RGBAImage& pic, const Monitor& m, uint8_t red) {
  if (pic.Width() != m.W || pic.Height() != m.H) pic = RGBAImage(m.W, m.H);
  for (int y = 0; y < m.H; y++) {
    for (int x = 0; x < m.W; x++) {
      uint8_t* p = pic.Row(y) + 4 * x;
      p[0] = red, p[1] = 0, p[2] = 0, p[3] = 255;
    }
  }
}

// Owns the pixels and row stamps and hands out views into them, so a view holds good only until
// the next Grab or Close. It locks the display itself and does not pass through on(), so its
// thread is not recorded.
class fakeCapturer : public Capturer {
 public:
  fakeCapturer(std::shared_ptr<fakeDisplay> d, bool fast) : d_(std::move(d)), fast_(fast) {}
  // Like a real capturer, whose pixels go with it.
  void Close() override {
    // Zeroing the pixels makes a use after Close visible: a reader would see 0 where the red value
    // was. A capturer that never grabbed has no rows to clear.
    if (pic_.Width() > 0) std::fill(pic_.Row(0), pic_.Row(0) + pic_.Stride() * pic_.Height(), 0);
  }
  Result<std::optional<RGBAView>> Grab(const Monitor& m) override {
    std::lock_guard lock(d_->mu);
    if (fast_) {
      // Counts down to failure: with 2, two grabs pass and the third fails, and every later one
      // too.
      if (d_->fastFailsAfter == 0) return NewError("lost the segment");
      if (d_->fastFailsAfter > 0) d_->fastFailsAfter--;
      d_->fastGrabs++;
      // An empty optional is a success without a new picture, unlike the error above. The plain
      // capturer has no such answer and delivers a picture each time.
      if (!d_->changed) return std::optional<RGBAView>();
      d_->changed = false;
    } else {
      d_->plainGrabs++;
      if (m.W <= 0) return NewError("bad monitor size");
    }
    fill(pic_, m, d_->red);
    stamps_.Reset(m.H);
    RGBAView v = pic_.View();
    // The view borrows the stamps as it does the pixels, so both must be members and not locals.
    v.Stamps = stamps_.Data();
    return std::optional<RGBAView>(v);
  }
  std::string Name() const override { return fast_ ? kCaptureFast : kCapturePlain; }

 private:
  std::shared_ptr<fakeDisplay> d_;
  bool fast_;
  RGBAImage pic_;
  RowStamps stamps_;
};

class fakePlatform : public DesktopPlatform {
 public:
  explicit fakePlatform(std::shared_ptr<fakeDisplay> d) : d_(std::move(d)) {}
  // Runs f under the display's lock and notes the calling thread. The mutex is not recursive, so f
  // must not call on() again.
  template <typename F>
  auto on(F f) -> decltype(f()) {
    std::lock_guard lock(d_->mu);
    d_->threads.insert(std::this_thread::get_id());
    return f();
  }
  Result<std::string> InputDesktop() override { return on([&] { return d_->desk; }); }
  // Reads and clears the flag in one step, so each layout change is reported to one check only.
  bool LayoutChanged() override { return on([&] { return std::exchange(d_->relaid, false); }); }
  std::vector<Monitor> Monitors() override { return on([&] { return d_->monitors; }); }
  Result<std::unique_ptr<Capturer>> NewFastCapturer(const Monitor&) override {
    // Counts the attempt even when it is refused. The lock is released before the capturer is
    // built.
    bool works = on([&] { return d_->fastMade++, d_->fastWorks; });
    if (!works) return NewError("no shared memory");
    return std::unique_ptr<Capturer>(std::make_unique<fakeCapturer>(d_, true));
  }
  std::unique_ptr<Capturer> NewPlainCapturer() override { return std::make_unique<fakeCapturer>(d_, false); }
  ClipboardState Clipboard() override { return on([&] { return d_->clip; }); }
  std::optional<std::string> ReadClipboard() override { return on([&] { return d_->clipText; }); }
  Error WriteClipboard(const std::string& text) override {
    return on([&] {
      d_->written = text;
      // A higher Seq with the flag set is how the display shows that the clipboard changed through
      // this program's own write.
      d_->clip = {d_->clip.Seq + 1, true};
      return Error();
    });
  }
  std::optional<std::string> CursorName() override {
    return on([&] {
      d_->cursorPolls++;
      char news[16];
      // Drains the pipe, which would otherwise stay readable and wake the worker again for the
      // same news. The tests' pipe is non-blocking, so a read without news returns at once.
      if (d_->newsFD >= 0) (void)!::read(d_->newsFD, news, sizeof news);
      return d_->cursor;
    });
  }
  int EventFD() override { return on([&] { return d_->newsFD; }); }
  bool ChangesByNews() override { return on([&] { return d_->byEvents; }); }
  void Key(int k, bool down) override { record(fmt::format("key {} {}", k, down)); }
  void Button(int b, bool down) override { record(fmt::format("button {} {}", b, down)); }
  void MoveTo(int x, int y) override {
    record(fmt::format("move {} {}", x, y));
    // The duration is fetched under the lock but slept outside it, so a slow move does not keep
    // the test from changing the display.
    std::this_thread::sleep_for(on([&] { return d_->moveTakes; }));
  }
  void Char(char32_t c) override { record(fmt::format("char {:x}", static_cast<uint32_t>(c))); }

 private:
  void record(std::string e) {
    on([&] {
      d_->events.push_back(std::move(e));
      return 0;
    });
  }
  std::shared_ptr<fakeDisplay> d_;
};

// Short periods let a sleep of 15 to 30 ms span several checks: 20 ms is about four attachment
// checks or ten cursor looks.
LocalOptions fastOptions() {
  LocalOptions o;
  o.AttachEvery = 5ms;
  o.CursorEvery = 2ms;
  o.Video = std::vector<VideoEncoderFactory>{};  // JPEG only
  o.OS = "Test OS";
  return o;
}

// The platform shares d, so the test can go on changing the display after construction. A failure
// is recorded and gives null.
std::shared_ptr<LocalDesktop> newDesk(std::shared_ptr<fakeDisplay> d, LocalOptions o = fastOptions()) {
  auto made = NewLocalDesktop(std::make_unique<fakePlatform>(d), std::move(o));
  EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().Message());
  return made.ok() ? std::dynamic_pointer_cast<LocalDesktop>(*made) : nullptr;
}

// Tries f about once a millisecond for at least 2 s and returns as soon as it holds. f takes the
// locks it needs itself, so the caller must not hold them.
template <typename F>
bool eventually(F f) {
  for (int i = 0; i < 2000; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

// Callers that keep the worker's queue full do not keep it from following
// a change of desktop.
TEST(LocalDesktop, ABusyWorkerStillFollowsTheDesktop) {
  auto d = std::make_shared<fakeDisplay>();
  // Makes each move slow enough for four callers to add moves faster than the worker finishes
  // them.
  d->moveTakes = 200us;
  auto desk = newDesk(d);
  std::atomic<bool> stop{false};
  std::vector<std::jthread> callers;
  for (int i = 0; i < 4; i++) {
    callers.emplace_back([&] {
      while (!stop) (void)desk->Input(Input{.Kind = "move", .X = 0.5, .Y = 0.5});
    });
  }
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(d->mu);
    d->desk = std::string("screensaver");
  }
  const bool followed = eventually([&] { return desk->Info().Desktop == "screensaver"; });
  // Must come before clear(), which joins the threads: their loops watch only this flag and would
  // otherwise run for ever. The result is checked afterwards, so a failure still ends them
  // properly.
  stop = true;
  callers.clear();
  EXPECT_TRUE(followed);
  desk->Close();
}

TEST(LocalDesktop, FirstAttachmentFailureFailsConstruction) {
  auto d = std::make_shared<fakeDisplay>();
  d->desk = NewError("no display");
  auto made = NewLocalDesktop(std::make_unique<fakePlatform>(d), fastOptions());
  // The first attachment happens inside construction, so its error comes back to the caller with
  // the failed step put in front.
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().Message(), "open input desktop: no display");
}

TEST(LocalDesktop, DesktopChangesSendOneEventEachAndLaterFailuresKeepTheDesktop) {
  auto d = std::make_shared<fakeDisplay>();
  auto desk = newDesk(d);
  EXPECT_EQ(desk->Info().Desktop, "default");
  EXPECT_EQ(desk->Info().OS, "Test OS");
  std::this_thread::sleep_for(20ms);  // several checks of an unchanged display
  EXPECT_FALSE(desk->Events().TryRecv()) << "the first attachment and unchanged checks send nothing";
  {
    std::lock_guard lock(d->mu);
    d->desk = std::string("screensaver");
  }
  // Waiting for the size first makes sure that the TryRecv below has an event to dereference.
  ASSERT_TRUE(eventually([&] { return desk->Events().Size() == 1; }));
  EXPECT_EQ(desk->Events().TryRecv()->Desktop, "screensaver");
  {
    // The flag and the new list change under one lock. Otherwise a check in between could use up
    // the flag and read the old list.
    std::lock_guard lock(d->mu);
    d->relaid = true;
    d->monitors.push_back({1, "B", 64, 32, 64, 0, false});
  }
  ASSERT_TRUE(eventually([&] { return desk->Events().Size() == 1; }));
  EXPECT_EQ(desk->Events().TryRecv()->Monitors.size(), 2u);
  // A switch of desktop and a new layout seen by the same check: one event.
  {
    std::lock_guard lock(d->mu);
    d->desk = std::string("default");
    d->relaid = true;
    d->monitors.pop_back();
  }
  ASSERT_TRUE(eventually([&] { return desk->Events().Size() == 1; }));
  std::this_thread::sleep_for(20ms);  // several more checks
  ASSERT_EQ(desk->Events().Size(), 1u);
  auto both = desk->Events().TryRecv();
  EXPECT_EQ(std::make_pair(both->Desktop, both->Monitors.size()), std::make_pair(std::string("default"), size_t(1)));
  {
    std::lock_guard lock(d->mu);
    // Several checks now fail in a row; the last good desktop must stay in Info and no event may
    // be sent.
    d->desk = NewError("gone");
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(desk->Info().Desktop, "default");
  EXPECT_FALSE(desk->Events().TryRecv());
  desk->Close();
}

TEST(LocalDesktop, ReportedDesktopNames) {
  // Known names are brought to one spelling, without capitals or hyphen, and an empty one becomes
  // "none". An unknown name passes through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"", "none"}, {"Default", "default"}, {"Winlogon", "winlogon"},
      {"Screen-saver", "screensaver"}, {"screensaver", "screensaver"}, {"Other", "Other"},
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(ReportedDesktopName(raw), shown) << raw;
}

TEST(LocalDesktop, SetMonitorBoundsAndFewerMonitorsAfterASwitch) {
  auto d = std::make_shared<fakeDisplay>();
  d->monitors = {{0, "L", 30, 20, -30, 0, false}, {0, "P", 40, 20, 0, 0, true}, {0, "R", 50, 20, 40, 0, false}};
  auto desk = newDesk(d);
  // Three monitors make 0 to 2 valid, so these are the nearest values outside the range.
  for (int bad : {-1, 3}) {
    Error err = desk->SetMonitor(bad);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "no such screen");
  }
  // An Error tests true when it holds a failure, so ASSERT_FALSE on a call means that it
  // succeeded.
  ASSERT_FALSE(desk->SetMonitor(2));
  EXPECT_EQ(desk->Info().Monitor, 2);
  EXPECT_EQ(desk->Info().Monitors[2].Name, "R");
  {
    std::lock_guard lock(d->mu);
    // Choice 2 does not exist in a list of one, so the desktop must go back to 0. Changing the
    // list and the name together means that the wait below covers both.
    d->monitors = {{0, "P", 40, 20, 0, 0, true}};
    d->desk = std::string("screensaver");
  }
  ASSERT_TRUE(eventually([&] { return desk->Info().Desktop == "screensaver"; }));
  EXPECT_EQ(desk->Info().Monitor, 0);
  desk->Close();
}

TEST(LocalDesktop, CaptureUsesTheFastCapturerAndCountsOnlyNewPictures) {
  auto d = std::make_shared<fakeDisplay>();
  auto desk = newDesk(d);
  EXPECT_EQ(desk->Diagnostics().Capture, "not started");
  EXPECT_EQ(desk->Diagnostics().Frames, 0);
  Context ctx = Context::Background();
  auto f = desk->NextFrame(ctx);
  ASSERT_TRUE(f.ok() && f->has_value());
  EXPECT_TRUE((*f)->Key);
  Diag diag = desk->Diagnostics();
  EXPECT_EQ(diag.Capture, kCaptureFast);
  EXPECT_EQ(diag.Frames, 1);
  EXPECT_EQ(diag.CaptureError, "");
  // The unchanged screen: the fast capturer is asked, nothing new is counted.
  auto [soon, cancel] = WithTimeout(ctx, 300ms);
  auto none = desk->NextFrame(soon);
  cancel();
  EXPECT_TRUE(none.ok() && !none->has_value());
  EXPECT_EQ(desk->Diagnostics().Frames, 1);
  // Declared last so that it is released before desk is destroyed, which joins a worker that may
  // need the same mutex.
  std::lock_guard lock(d->mu);
  EXPECT_GT(d->fastGrabs, 1);
}

TEST(LocalDesktop, FailingFastGrabFallsBackInTheSameCallAndKeepsTheError) {
  auto d = std::make_shared<fakeDisplay>();
  // The first fast grab already fails, so the frame below must come from the plain capturer within
  // one NextFrame.
  d->fastFailsAfter = 0;
  auto desk = newDesk(d);
  auto f = desk->NextFrame(Context::Background());
  ASSERT_TRUE(f.ok() && f->has_value());
  Diag diag = desk->Diagnostics();
  EXPECT_EQ(diag.Capture, kCapturePlain);
  EXPECT_EQ(diag.CaptureError, "lost the segment");
  EXPECT_EQ(diag.Frames, 1);
  std::lock_guard lock(d->mu);
  EXPECT_EQ(d->plainGrabs, 1);
}

TEST(LocalDesktop, NoFastCapturerMeansPlainFromTheFirstFrameAndAgainAfterAMonitorChange) {
  auto d = std::make_shared<fakeDisplay>();
  d->fastWorks = false;
  d->monitors.push_back({0, "B", 16, 16, 64, 0, false});
  auto desk = newDesk(d);
  Quality full = DefaultQuality;
  // Without scaling, the frame is as wide as the monitor, so a width of 16 proves that monitor B
  // was captured.
  full.Scale = 1;
  desk->SetQuality(full);
  ASSERT_TRUE(desk->NextFrame(Context::Background()).ok());
  EXPECT_EQ(desk->Diagnostics().Capture, kCapturePlain);
  ASSERT_FALSE(desk->SetMonitor(1));
  auto f = desk->NextFrame(Context::Background());
  ASSERT_TRUE(f.ok() && f->has_value());
  EXPECT_EQ((*f)->Width, 16);
  std::lock_guard lock(d->mu);
  EXPECT_EQ(d->fastMade, 2) << "a monitor change drops the capturer, so the fast one is tried again";
}

TEST(LocalDesktop, InputRunsOnTheWorkerInOrderAndClosedDesktopReturnsAtOnce) {
  auto d = std::make_shared<fakeDisplay>();
  d->monitors = {{0, "P", 1920, 1080, 0, 0, true}, {0, "L", 1280, 1024, -1280, 0, false}};
  auto desk = newDesk(d);
  ASSERT_FALSE(desk->SetMonitor(1));
  // On the left monitor X = 1 is -1280 + 1279 = -1, so the chosen monitor's origin is what counts.
  EXPECT_FALSE(desk->Input(Input{.Kind = "move", .X = 1, .Y = 0}));
  EXPECT_FALSE(desk->Input(Input{.Kind = "key", .Code = "KeyA", .Down = true}));
  // An unknown key and an unknown kind are ignored without an error, so the list below holds two
  // events only.
  EXPECT_FALSE(desk->Input(Input{.Kind = "key", .Code = "NoSuchKey", .Down = true}));
  EXPECT_FALSE(desk->Input(Input{.Kind = "gesture"}));
  {
    std::lock_guard lock(d->mu);
    EXPECT_EQ(d->events, (std::vector<std::string>{"move -1 0", "key 38 true"}));
    EXPECT_EQ(d->threads.size(), 1u) << "every display call comes from the one worker";
  }
  desk->Close();
  // A second Close must do no harm.
  desk->Close();
  // After Close these calls report no error but change nothing, as the counts below show.
  EXPECT_FALSE(desk->Input(Input{.Kind = "key", .Code = "KeyB", .Down = true}));
  EXPECT_FALSE(desk->SetClipboard("late"));
  std::lock_guard lock(d->mu);
  EXPECT_EQ(d->events.size(), 2u);
  EXPECT_EQ(d->written, "");
}

TEST(LocalDesktop, ClipboardIsReportedOnceAndOwnWritesNever) {
  auto d = std::make_shared<fakeDisplay>();
  // Seq 1 without the own-write flag stands for text copied before the desktop started, which is
  // still reported once.
  d->clip = {1, false};
  d->clipText = "there before";
  auto desk = newDesk(d);
  ASSERT_TRUE(eventually([&] { return desk->ClipboardChanges().Size() == 1; }));
  EXPECT_EQ(*desk->ClipboardChanges().TryRecv(), "there before");
  ASSERT_FALSE(desk->SetClipboard("from the viewer"));
  {
    std::lock_guard lock(d->mu);
    EXPECT_EQ(d->written, "from the viewer");
  }
  // The write raised Seq to 2 with the flag set, so the worker sees a change and has to recognise
  // it as its own.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(desk->ClipboardChanges().TryRecv()) << "our own write came back";
  // Empty text and no text are not reported; the next real copy is.
  for (std::optional<std::string> text : {std::optional<std::string>(""), std::optional<std::string>(),
                                          std::optional<std::string>("copied")}) {
    {
      std::lock_guard lock(d->mu);
      // Seq and the text change under one lock, so a check never pairs the new number with the old
      // text.
      d->clip = {d->clip.Seq + 1, false};
      d->clipText = text;
    }
    // Gives each state time to be seen on its own; without it the next one would replace it
    // unread.
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_TRUE(eventually([&] { return desk->ClipboardChanges().Size() == 1; }));
  EXPECT_EQ(*desk->ClipboardChanges().TryRecv(), "copied");
  desk->Close();
}

TEST(LocalDesktop, CursorKeepsOnlyTheNewestNameForASlowReader) {
  auto d = std::make_shared<fakeDisplay>();
  auto desk = newDesk(d);
  for (const char* name : {"text", "pointer", "wait"}) {
    {
      std::lock_guard lock(d->mu);
      d->cursor = name;
    }
    // Several times the 2 ms cursor period, so each name is seen while nobody reads. "text" and
    // "pointer" must give way to "wait" and not queue up before it.
    std::this_thread::sleep_for(15ms);
  }
  ASSERT_TRUE(eventually([&] { return desk->CursorChanges().Size() == 1; }));
  EXPECT_EQ(*desk->CursorChanges().TryRecv(), "wait");
  std::this_thread::sleep_for(15ms);
  EXPECT_FALSE(desk->CursorChanges().TryRecv()) << "an unchanged name is sent once";
  desk->Close();
}

// A fake display that tells its changes by news through a pipe, and a
// desktop over it that nothing else (no attachment check) wakes.
struct newsDisplay {
  std::shared_ptr<fakeDisplay> d = std::make_shared<fakeDisplay>();
  int pipe[2] = {-1, -1};
  newsDisplay() {
    // Non-blocking because CursorName reads the pipe even when no byte is waiting, as it does on
    // the timer.
    EXPECT_EQ(::pipe2(pipe, O_NONBLOCK | O_CLOEXEC), 0);
    d->newsFD = pipe[0];
    d->byEvents = true;
  }
  // Tests declare this before the desktop, so the worker is gone by the time its descriptor is
  // closed.
  ~newsDisplay() {
    ::close(pipe[0]);
    ::close(pipe[1]);
  }
  // A copy would close the same two descriptors again.
  newsDisplay(const newsDisplay&) = delete;
  newsDisplay& operator=(const newsDisplay&) = delete;
  bool tell() { return ::write(pipe[1], "x", 1) == 1; }
  std::shared_ptr<LocalDesktop> open() {
    LocalOptions o = fastOptions();
    // Far longer than a test runs, so a wake-up must come from news, a step or Close.
    o.AttachEvery = 1h;
    return newDesk(d, o);
  }
};

// A display that tells of cursor changes lets the idle worker sleep: the
// cursor is looked at on news, steps and Close still wake the worker, and
// the timer takes over again while the display cannot tell.
TEST(LocalDesktop, WorkerSleepsUntilTheDisplayTellsOfACursorChange) {
  newsDisplay news;
  auto& d = news.d;
  auto desk = news.open();
  // Fifty cursor periods on the timer, so a worker that still polled would show up in the count.
  std::this_thread::sleep_for(100ms);
  auto polls = [&] {
    std::lock_guard lock(d->mu);
    return d->cursorPolls;
  };
  EXPECT_EQ(polls(), 0) << "no news, no look at the cursor";
  {
    std::lock_guard lock(d->mu);
    // Set before the news is told; a worker woken earlier would read the old name and then sleep
    // on.
    d->cursor = "text";
  }
  ASSERT_TRUE(news.tell());
  ASSERT_TRUE(eventually([&] { return desk->CursorChanges().Size() == 1; }));
  EXPECT_EQ(*desk->CursorChanges().TryRecv(), "text");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(polls(), 1) << "one look for one piece of news";
  ASSERT_FALSE(desk->Input({.Kind = "key", .Code = "KeyA", .Down = true}));
  {
    std::lock_guard lock(d->mu);
    EXPECT_EQ(d->events, std::vector<std::string>{"key 38 true"}) << "a step wakes the sleeping worker";
    d->byEvents = false;
  }
  // The worker's next wake-up (a step) puts it back on the timer.
  ASSERT_FALSE(desk->Input({.Kind = "key", .Code = "KeyA", .Down = false}));
  EXPECT_TRUE(eventually([&] { return polls() > 10; })) << "polled on the timer";
  {
    std::lock_guard lock(d->mu);
    d->byEvents = true;
  }
  // Lets the polling worker notice the switch and go back to sleep, so that Close meets it asleep.
  std::this_thread::sleep_for(20ms);
  auto start = std::chrono::steady_clock::now();
  desk->Close();
  desk.reset();  // joins the worker
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "Close wakes the sleeping worker";
}

// While the display tells its changes by news, a capture after one that
// found nothing is skipped until news comes or the worker does anything else.
TEST(LocalDesktop, QuietDisplayIsNotCapturedAgainUntilNews) {
  newsDisplay news;
  auto& d = news.d;
  auto desk = news.open();
  auto grabs = [&] {
    std::lock_guard lock(d->mu);
    return d->fastGrabs;
  };
  // True only if a frame arrived; a time-out without a frame and an error both give false.
  auto frameWithin = [&](Duration limit) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    auto f = desk->NextFrame(ctx);
    cancel();
    return f.ok() && f->has_value();
  };
  ASSERT_TRUE(frameWithin(2s));
  EXPECT_FALSE(frameWithin(400ms)) << "an unchanged screen";
  // The first grab delivered the picture and the second found no change, which starts the quiet.
  EXPECT_EQ(grabs(), 2) << "one capture found nothing, the ticks after it were skipped";
  {
    std::lock_guard lock(d->mu);
    d->changed = true;
  }
  ASSERT_TRUE(news.tell());
  EXPECT_TRUE(frameWithin(2s)) << "news: the next tick captures the change";
  // Uses up the grab that finds nothing, so the display is quiet again and the count taken next
  // stands still.
  EXPECT_FALSE(frameWithin(200ms));
  int before = grabs();
  // Monitor 0 is already the chosen one, yet choosing it again is enough to end the quiet.
  ASSERT_FALSE(desk->SetMonitor(0));
  (void)frameWithin(200ms);
  EXPECT_GT(grabs(), before) << "a monitor choice ends the quiet";
  desk->Close();
}

// An H.264 encoder that can be held inside Encode; it notes the first byte
// of each picture it encodes.
struct encoderGate {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false, inside = false, go = false;
  std::vector<int> seen;
};

class heldVideo : public VideoEncoder {
 public:
  explicit heldVideo(std::shared_ptr<encoderGate> g) : g_(std::move(g)) {}
  Result<VideoOutput> Encode(const RGBAView& pic, const VideoParams&) override {
    std::unique_lock lock(g_->mu);
    if (g_->armed) {
      g_->inside = true;
      g_->cv.notify_all();
      // The wait gives up mu, so the test can set go meanwhile. The predicate also covers a go
      // that was set before the wait began.
      g_->cv.wait(lock, [&] { return g_->go; });
      // Disarmed after one hold, so later pictures pass straight through.
      g_->armed = false;
    }
    // Read only after the hold, so it records what the picture contains once the desktop and
    // monitor have changed. A capturer closed in between would have left 0 here.
    g_->seen.push_back(pic.Row(0)[0]);
    return VideoOutput{{0, 0, 0, 1, 0x65}, true};
  }
  std::string Name() const override { return "held"; }
  void Close() override {}

 private:
  std::shared_ptr<encoderGate> g_;
};

// The pacer encodes the latest picture outside the worker. A desktop switch
// and a monitor choice meanwhile take the capturer out of use, but its
// picture stays intact under the encoder; the next capture closes it and
// makes a new one.
TEST(LocalDesktop, PictureOutlivesItsCapturerUntilTheNextCapture) {
  auto d = std::make_shared<fakeDisplay>();
  auto g = std::make_shared<encoderGate>();
  LocalOptions o = fastOptions();
  o.Video = std::vector<VideoEncoderFactory>{{"held", [g](const VideoConfig&) -> Result<std::unique_ptr<VideoEncoder>> {
                                                return std::unique_ptr<VideoEncoder>(std::make_unique<heldVideo>(g));
                                              }}};
  auto desk = newDesk(d, o);
  desk->SetQuality(DefaultVideoQuality);
  // Changes the screen to the given red and returns the codec of the frame that follows, or -1 if
  // none came within 2 s.
  auto next = [&](uint8_t red) {
    {
      std::lock_guard lock(d->mu);
      d->changed = true;
      d->red = red;
    }
    auto [ctx, cancel] = WithTimeout(Context::Background(), 2s);
    auto f = desk->NextFrame(ctx);
    cancel();
    return f.ok() && f->has_value() ? (*f)->Codec : -1;
  };
  // Earlier frames may come in another codec, so new pictures are sent until the video encoder
  // delivers one.
  ASSERT_TRUE(eventually([&] { return next(10) == kCodecH264; })) << "the encoder runs";
  int made;
  {
    std::lock_guard lock(d->mu);
    // Taken once the video is running, so that only capturers made from here on count.
    made = d->fastMade;
  }
  {
    std::lock_guard lock(g->mu);
    g->armed = true;
  }
  int codec = -1;
  // A thread of its own, because this call waits for the held encoder while the test changes the
  // display.
  std::thread pump([&] { codec = next(77); });
  {
    std::unique_lock lock(g->mu);
    // Nothing is changed until the encoder really holds the picture; otherwise the changes could
    // come before the capture.
    ASSERT_TRUE(g->cv.wait_for(lock, 5s, [&] { return g->inside; }));
  }
  {
    std::lock_guard lock(d->mu);
    d->desk = std::string("Winlogon");
  }
  // Also shows that the worker goes on checking while the encoder is held.
  ASSERT_TRUE(eventually([&] { return desk->Info().Desktop == "winlogon"; }));
  ASSERT_FALSE(desk->SetMonitor(0));
  std::this_thread::sleep_for(20ms);  // the posted step runs
  {
    std::lock_guard lock(g->mu);
    g->go = true;
  }
  g->cv.notify_all();
  // codec is a plain int written by the other thread; only the join makes it right to read.
  pump.join();
  EXPECT_EQ(codec, kCodecH264);
  // The next capture closes the old capturer and makes one for the new desktop, so fastMade grows
  // by exactly one.
  EXPECT_EQ(next(78), kCodecH264);
  desk->Close();
  std::lock_guard lock(g->mu);
  // Guards the index below: with fewer than two entries, size() - 2 would wrap round.
  ASSERT_GE(g->seen.size(), 2u);
  EXPECT_EQ(g->seen[g->seen.size() - 2], 77) << "the picture under the encoder was left alone";
  EXPECT_EQ(g->seen.back(), 78);
  std::lock_guard dlock(d->mu);
  EXPECT_EQ(d->fastMade, made + 1) << "a new capturer for the next capture";
}

TEST(LocalDesktop, SecureAttentionAndDiagnosticsFacts) {
  auto d = std::make_shared<fakeDisplay>();
  auto listings = std::make_shared<std::atomic<int>>(0);
  // Shared and empty at first, so the hook can be filled in after the lambda that calls it has
  // been copied into the options.
  auto whileListing = std::make_shared<std::function<void()>>();
  LocalOptions o = fastOptions();
  o.ListEncoders = [listings, whileListing] {
    ++*listings;
    if (*whileListing) (*whileListing)();
    return EncoderListing{{"h264_vaapi"}, {"libx264"}};
  };
  auto desk = newDesk(d, o);
  Error err = desk->SecureAttention();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "sent by the service");
  Diag diag = desk->Diagnostics();
  // The conversion is checked by key, because these names are what a reader of the JSON depends
  // on.
  Json j = diag;
  EXPECT_EQ(j["consoleSession"], 0);
  EXPECT_EQ(j["helperLaunches"], 0);
  EXPECT_EQ(j["capture"], "not started");
  EXPECT_EQ(j["framesCaptured"], 0);
  EXPECT_EQ(diag.Desktop, "default");
  EXPECT_EQ(diag.Monitors.size(), 1u);
  EXPECT_NE(diag.SASPolicy.find("X11"), std::string::npos);
  // The encoders are listed by the first diagnostics only.
  EXPECT_EQ(diag.MFHardware, std::vector<std::string>{"h264_vaapi"});
  Diag again = desk->Diagnostics();
  EXPECT_EQ(again.MFHardware, std::vector<std::string>{"h264_vaapi"});
  EXPECT_EQ(again.MFSoftware, std::vector<std::string>{"libx264"});
  EXPECT_EQ(*listings, 1);
  desk->Close();

  // A capture made while the encoders are listed is in that snapshot, and
  // the snapshot's time is after the listing.
  auto next = newDesk(d, o);
  // The hook below captures a plain pointer: a shared one would make the desktop own itself
  // through the options that hold the hook.
  std::string listingEnded;
  *whileListing = [desk = next.get(), &listingEnded] {
    ASSERT_TRUE(desk->NextFrame(Context::Background()).ok());
    // The times have whole seconds. Without this wait, a time taken before the listing could show
    // the same second and pass the check below.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past a whole second
    listingEnded = FormatRFC3339(std::chrono::system_clock::now());
  };
  Json listed = next->Diagnostics();
  // The single frame is the one the hook captured, so the counts must be read after the listing
  // and not before.
  EXPECT_EQ(listed["framesCaptured"], 1);
  EXPECT_NE(listed["capture"], "not started");
  // Times in one format and zone sort as text in the order of time, so comparing the strings is
  // enough.
  EXPECT_GE(listed["time"].get<std::string>(), listingEnded);
  next->Close();
}

}  // namespace
}  // namespace tendra
