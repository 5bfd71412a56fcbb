/*
 * Drives a synthetic desktop through its public calls and checks frames, timing, input, streams
 * and shutdown. Most tests build a fixture, whose injected clock and sleep let each tick wait move
 * fake time on at once, so seconds of picture time pass quickly. Settings and input go in through
 * SetQuality, SetMonitor and Input; frames come out of next(), and JPEG ones are decoded again to
 * look at pixels or at the time stamp painted in them. Background encoder opening and the
 * interruption of a waiting NextFrame are checked on the real clock instead.
 */
#include "desktop/synthetic_desktop.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "video/encoders.h"
#include "video/jpeg.h"
#include "video/quality.h"
#include "video/stamp.h"

namespace tendra {
namespace {

// A clock that moves only when told or when a tick is waited for, and a tick
// wait that records what it was asked to wait.
struct fakeTime {
  // Guards the clock and the recorded waits: in the concurrent test one thread advances the time
  // while Diagnostics reads it on another.
  std::mutex mu;
  // A fixed start gives the same stamps and expected times on each run.
  Time now = Time(std::chrono::seconds(1'700'000'000));
  std::vector<Duration> waits;
  std::function<void()> duringWait;  // runs inside each tick wait

  void Advance(Duration d) {
    std::lock_guard lock(mu);
    now += d;
  }
  std::vector<Duration> Waits() {
    std::lock_guard lock(mu);
    return waits;
  }
};

struct fixture {
  explicit fixture(SyntheticOptions opts = {}) {
    // Filled in only if the caller left it empty. The lambda holds the shared fakeTime by value,
    // so the time lives as long as the desktop keeps the callback.
    if (!opts.Now) opts.Now = [t = time] {
      std::lock_guard lock(t->mu);
      return t->now;
    };
    // Takes the place of a blocking wait. The clock jumps by exactly the requested duration, so
    // the awaited tick is due when this returns.
    if (!opts.Sleep) opts.Sleep = [t = time](const Context& ctx, Duration d) {
      std::function<void()> during;
      {
        std::lock_guard lock(t->mu);
        t->waits.push_back(d);
        t->now += d;
        // The hook is copied under the lock but run after its release. std::mutex is not
        // recursive, so a hook or desktop call that reads the clock would deadlock if the lock
        // were still held.
        during = t->duringWait;
      }
      if (during) during();
      // True means the wait ran its full length, false that the context ended.
      return !ctx.Done();
    };
    auto made = NewSyntheticDesktop(std::move(opts));
    EXPECT_TRUE(made.ok()) << made.error().Message();
    desk = std::dynamic_pointer_cast<SyntheticDesktop>(made.value());
  }

  // Gives nullopt when the desktop is closed or the context has ended. An error also becomes
  // nullopt, but fails the test as well.
  std::optional<Frame> next() {
    // The fake clock runs as fast as the pacer asks; the real deadline only
    // ends a test that would otherwise wait for ever.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    CancelGuard guard(cancel);
    auto r = desk->NextFrame(ctx);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? r.value() : std::nullopt;
  }

  // The default initializer runs before the constructor body, where the lambdas copy this pointer.
  std::shared_ptr<fakeTime> time = std::make_shared<fakeTime>();
  std::shared_ptr<SyntheticDesktop> desk;
};

// Input events of each kind, the other fields left empty.
::tendra::Input ev(std::string kind) {
  ::tendra::Input in;
  in.Kind = std::move(kind);
  return in;
}
::tendra::Input key(std::string code) {
  auto in = ev("key");
  in.Code = std::move(code);
  // Keys are made as presses; the typing test clears Down to get a release.
  in.Down = true;
  return in;
}
::tendra::Input button(int b) {
  auto in = ev("button");
  // Down stays at its default, and the typing test sends the result as the second half of a click,
  // after a press.
  in.Button = b;
  return in;
}
::tendra::Input wheel(int dx, int dy) {
  auto in = ev("wheel");
  in.DX = dx;
  in.DY = dy;
  return in;
}
::tendra::Input move(double x, double y) {
  auto in = ev("move");
  in.X = x;
  in.Y = y;
  return in;
}
::tendra::Input text(size_t bytes) {
  auto in = ev("text");
  in.Text.assign(bytes, 'a');
  return in;
}

// Small monitors keep the encoding cheap where the size does not matter.
SyntheticOptions small() {
  SyntheticOptions o;
  // Both monitors carry index 0 because the desktop numbers them by position itself. B starts at x
  // 160, where A ends.
  o.Monitors = {Monitor{0, "A", 160, 120, 0, 0, true}, Monitor{0, "B", 128, 96, 160, 0, false}};
  return o;
}

// With a still scene a frame needs a cause: the first picture, input that changes it, a key frame
// request, a monitor switch or the periodic refresh.
SyntheticOptions still() {
  SyntheticOptions o = small();
  o.Still = true;
  return o;
}

// Rows are packed without padding, three bytes a pixel, so pixel (x, y) starts at (y * w + x) * 3.
// An empty rgb means that decoding failed.
struct decoded {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
};

decoded decode(const std::vector<uint8_t>& jpeg) {
  decoded d;
  tjhandle h = tjInitDecompress();
  int subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &d.w, &d.h, &subsamp, &colorspace) == 0) {
    d.rgb.resize(static_cast<size_t>(d.w) * d.h * 3);
    // Pitch 0 tells the library that rows are tightly packed, which matches the w * h * 3 bytes
    // reserved above. A failure clears the buffer, so callers need to check only rgb.
    if (tjDecompress2(h, jpeg.data(), jpeg.size(), d.rgb.data(), d.w, 0, d.h, TJPF_RGB, 0) != 0) d.rgb.clear();
  }
  tjDestroy(h);
  return d;
}

// The default quality with another JPEG level and scale.
Quality jpegAt(int level, double scale) {
  Quality q = DefaultQuality;
  q.JPEG = level;
  q.Scale = scale;
  return q;
}

TEST(SyntheticDesktop, FramesAreJPEGOfTheMonitorTimesTheScale) {
  struct Case {
    int monitor;
    double scale;
    int w, h;
  };
  const Case cases[] = {
      {0, 0.8, 1024, 576},  // the default quality
      {0, 1.0, 1280, 720},
      {1, 0.8, 819, 614},  // 1024 x 768 scaled, truncated
      {1, 0.5, 512, 384},
  };
  for (const auto& c : cases) {
    // A new desktop for each case, so that the frame checked is the first one and already has the
    // scale and monitor of the case.
    fixture f;
    Quality q = DefaultQuality;
    q.Scale = c.scale;
    f.desk->SetQuality(q);
    ASSERT_FALSE(f.desk->SetMonitor(c.monitor));
    auto frame = f.next();
    ASSERT_TRUE(frame) << c.monitor << " " << c.scale;
    EXPECT_EQ(frame->Codec, kCodecJPEG);
    EXPECT_TRUE(frame->Key);
    // The first tick involves no wait, so the fake clock still shows the moment of capture.
    EXPECT_EQ(frame->At, f.time->now);
    EXPECT_EQ(frame->Width, c.w);
    EXPECT_EQ(frame->Height, c.h);
    decoded d = decode(frame->Data);
    ASSERT_FALSE(d.rgb.empty());
    EXPECT_EQ(d.w, c.w);
    EXPECT_EQ(d.h, c.h);
  }
}

TEST(SyntheticDesktop, PictureShowsTheButtonWhereItBelongs) {
  fixture f;
  // At scale 1.0 picture pixels are monitor pixels: 0.7 * 1280 = 896, and 0.74 * 720 = 532.8,
  // taken as row 533. The high JPEG level keeps the decoded colours within the tolerance of 8.
  f.desk->SetQuality(jpegAt(95, 1.0));
  auto frame = f.next();
  ASSERT_TRUE(frame);
  decoded d = decode(frame->Data);
  ASSERT_FALSE(d.rgb.empty());
  // The middle of the button: x 0.7, y 0.74 of 1280 x 720.
  const uint8_t* p = &d.rgb[(static_cast<size_t>(533) * d.w + 896) * 3];
  EXPECT_NEAR(p[0], 40, 8);
  EXPECT_NEAR(p[1], 110, 8);
  EXPECT_NEAR(p[2], 220, 8);
}

TEST(SyntheticDesktop, TypingAndClickingTheButtonShowInThePicture) {
  SyntheticOptions o;
  // Without motion, differences between the steps come from the input alone.
  o.Still = true;
  fixture f(o);
  f.desk->SetQuality(jpegAt(95, 1.0));
  // Mean of green over a 5 x 5 patch at a fraction of the 1280 x 720 picture.
  auto greenAt = [](const decoded& d, double fx, double fy) {
    int cx = static_cast<int>(fx * d.w), cy = static_cast<int>(fy * d.h), sum = 0;
    for (int y = cy - 2; y <= cy + 2; y++) {
      // The + 1 picks green out of the RGB triple. The patch is 5 x 5, hence the division by 25
      // below.
      for (int x = cx - 2; x <= cx + 2; x++) sum += d.rgb[(static_cast<size_t>(y) * d.w + x) * 3 + 1];
    }
    return sum / 25;
  };
  auto markIsDark = [&](const decoded& d, int i) {
    // Side is a fraction of the width, so half of it must be multiplied by 16 / 9 to become a
    // fraction of the height. At 1280 x 720 a half side of 0.01 is 12.8 pixels across, and 0.01 *
    // 16 / 9 * 720 is 12.8 pixels down.
    double half = TypedMarks::Side / 2;
    return greenAt(d, TypedMarks::Left + i * TypedMarks::Pitch + half, TypedMarks::Top + half * 16 / 9) < 100;
  };
  // The sample point shares neither row nor column with the clicks at 0.65, 0.75, so lines of the
  // pointer's cross through that spot miss the patch.
  auto buttonIsOn = [&](const decoded& d) { return greenAt(d, 0.75, 0.72) > 150; };  // blue has 110
  auto press = [](int b) {
    auto in = button(b);
    in.Down = true;
    return in;
  };
  auto release = [](std::string code) {
    auto in = key(std::move(code));
    in.Down = false;
    return in;
  };
  // Sends the inputs in order and decodes one picture taken after them. Without the request, a
  // step that changes nothing would get its frame only at the refresh.
  auto afterInput = [&](std::vector<::tendra::Input> inputs) {
    for (const auto& in : inputs) EXPECT_FALSE(f.desk->Input(in));
    f.desk->RequestKeyframe();  // the picture of now, changed or not
    auto frame = f.next();
    EXPECT_TRUE(frame);
    return frame ? decode(frame->Data) : decoded{};
  };

  // The expected values are totals after the step, not changes: one desktop runs through the whole
  // list, so the order of the steps matters.
  struct step {
    const char* what;
    std::vector<::tendra::Input> inputs;
    int darkMarks;
    bool buttonOn;
  };
  ::tendra::Input typed = ev("text");
  typed.Text = "\u00e9a";  // two characters, three bytes
  // Marks count characters, not bytes: the text gives 2, KeyC makes 3, and Backspace brings it
  // back to 2. The button toggles on a left click inside it, so the first turns it on, the right
  // click and the click elsewhere leave it on, and the last turns it off.
  std::vector<step> steps = {
      {"nothing yet", {}, 0, false},
      {"text", {typed}, 2, false},
      {"a letter key", {key("KeyC")}, 3, false},
      {"keys that type nothing", {key("ShiftLeft"), key("Enter")}, 3, false},
      {"a key's release", {release("KeyD")}, 3, false},
      {"backspace", {key("Backspace")}, 2, false},
      {"left click on the button", {move(0.65, 0.75), press(0), button(0)}, 2, true},
      {"right click on the button", {press(2), button(2)}, 2, true},
      {"left click elsewhere", {move(0.3, 0.3), press(0), button(0)}, 2, true},
      {"left click on the button again", {move(0.65, 0.75), press(0), button(0)}, 2, false},
  };
  for (const auto& st : steps) {
    decoded d = afterInput(st.inputs);
    ASSERT_FALSE(d.rgb.empty()) << st.what;
    // Four marks are looked at although at most three are expected, so one mark too many would be
    // noticed.
    for (int i = 0; i < 4; i++) EXPECT_EQ(markIsDark(d, i), i < st.darkMarks) << st.what << ", mark " << i;
    EXPECT_EQ(buttonIsOn(d), st.buttonOn) << st.what;
  }

  // Two characters are already in the field. If the surplus were counted, 2 + Fit + 5 - 1 = Fit +
  // 6 would remain after one Backspace and the last mark would stay dark.
  std::vector<::tendra::Input> many(TypedMarks::Fit + 5, key("KeyX"));
  decoded full = afterInput(many);
  EXPECT_TRUE(markIsDark(full, TypedMarks::Fit - 1));
  EXPECT_FALSE(f.desk->Input(key("Backspace")));
  decoded less = afterInput({});
  EXPECT_FALSE(markIsDark(less, TypedMarks::Fit - 1)) << "characters beyond the field are not counted";
}

TEST(SyntheticDesktop, StillScreenIsSentAgainOnlyAtTheRefresh) {
  fixture f(still());
  auto first = f.next();
  ASSERT_TRUE(first) << "the first picture always goes out";
  // This one call passes through many ticks: each captures an unchanged picture and sends nothing,
  // and each wait moves the fake clock, until the refresh is due.
  auto refresh = f.next();
  ASSERT_TRUE(refresh);
  EXPECT_GE(refresh->At - first->At, std::chrono::seconds(1)) << "Keyint of the default quality";
  EXPECT_EQ(refresh->Data, first->Data) << "same scene, same stamp, same picture";
  // The baseline for the two checks below, each of which allows just one more capture before its
  // frame.
  int64_t captured = f.desk->Diagnostics().Frames;
  EXPECT_GT(captured, 2) << "every tick captures, sent or not";

  f.desk->RequestKeyframe();
  ASSERT_TRUE(f.next());
  EXPECT_EQ(f.desk->Diagnostics().Frames, captured + 1) << "a requested key frame goes out on the next tick";

  ASSERT_FALSE(f.desk->Input(move(0.5, 0.5)));
  auto moved = f.next();
  ASSERT_TRUE(moved);
  EXPECT_EQ(f.desk->Diagnostics().Frames, captured + 2) << "the pointer's cross changed the picture";
  EXPECT_NE(moved->Data, first->Data);
}

TEST(SyntheticDesktop, MovingPictureIsSentOnEveryTick) {
  // Still is left unset here, so the scene changes with the clock.
  fixture f(small());
  ASSERT_TRUE(f.next());
  for (int i = 0; i < 3; i++) {
    // Slightly longer than a tick at 15 frames a second, 66.67 ms, so time has moved on between
    // the frames.
    f.time->Advance(std::chrono::milliseconds(67));
    EXPECT_TRUE(f.next()) << i;
  }
}

TEST(SyntheticDesktop, QualityChangedDuringTheWaitShapesTheForcedFrame) {
  fixture f(still());
  ASSERT_TRUE(f.next());
  // The hook changes the quality while NextFrame is already inside its tick wait. The frame must
  // then measure 160 * 0.5 = 80 by 120 * 0.5 = 60, which works only if the quality is read after
  // the wait.
  f.time->duringWait = [&] {
    Quality q = DefaultQuality;
    q.Scale = 0.5;
    f.desk->SetQuality(q);
  };
  auto frame = f.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->Width, 80);
  EXPECT_EQ(frame->Height, 60);
}

TEST(SyntheticDesktop, TicksFollowTheQualitysFrameRate) {
  fixture f(still());
  (void)f.next();
  EXPECT_TRUE(f.time->Waits().empty()) << "the first tick comes at once";

  struct Case {
    int fps;
    Duration wait;
  };
  // Waits are in nanoseconds with the remainder dropped: a second divided by 15 gives 66'666'666,
  // by 30 gives 33'333'333.
  const Case cases[] = {
      {15, Duration(66'666'666)},
      {30, Duration(33'333'333)},
      {0, std::chrono::seconds(1)},  // clamped to 1
      {120, Duration(33'333'333)},   // clamped to 60, and JPEG runs at 30 at most
  };
  for (const auto& c : cases) {
    Quality q = DefaultQuality;
    q.FPS = c.fps;
    f.desk->SetQuality(q);
    (void)f.next();
    ASSERT_FALSE(f.time->Waits().empty());
    // Waits pile up over the cases, and one call may wait more than once, so the last entry is the
    // one compared with the rate just set.
    EXPECT_EQ(f.time->Waits().back(), c.wait) << c.fps;
  }
}

TEST(SyntheticDesktop, SetMonitorSwitchesAndAnnounces) {
  fixture f;
  DeskInfo info = f.desk->Info();
  ASSERT_EQ(info.Monitors.size(), 2u);
  EXPECT_EQ(info.Monitor, 0);

  // With two monitors the valid indexes are 0 and 1; these lie just below, just above and far
  // above.
  for (int bad : {-1, 2, 100}) {
    Error err = f.desk->SetMonitor(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Message(), "no such screen");
  }
  EXPECT_EQ(f.desk->Info().Monitor, 0);
  EXPECT_EQ(f.desk->Events().Size(), 0u) << "a refused switch announces nothing";

  ASSERT_FALSE(f.desk->SetMonitor(1));
  // The event is already queued when SetMonitor returns, so the test need not wait for it.
  auto event = f.desk->Events().TryRecv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Monitor, 1);
  EXPECT_EQ(f.desk->Info().Monitor, 1);
  auto frame = f.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->Width, 819);
  EXPECT_EQ(frame->Height, 614);
}

TEST(SyntheticDesktop, SwitchingMonitorForcesAFrameEvenWhenStill) {
  SyntheticOptions o = still();
  // Equal sizes leave the switch itself as the reason to send. A total of two captures shows that
  // the frame came on the next tick and not at the refresh.
  o.Monitors = {Monitor{0, "A", 64, 48, 0, 0, true}, Monitor{0, "B", 64, 48, 64, 0, false}};
  fixture f(o);
  auto first = f.next();
  ASSERT_TRUE(first);
  ASSERT_FALSE(f.desk->SetMonitor(1));
  auto other = f.next();
  ASSERT_TRUE(other);
  EXPECT_EQ(f.desk->Diagnostics().Frames, 2) << "same picture on the other monitor, but the viewer needs a full one";
}

TEST(SyntheticDesktop, InfoAndDiagnosticsDescribeTheDesktop) {
  SyntheticOptions o;
  o.OS = "Debian GNU/Linux 12 (bookworm)";
  // The indexes 7 and 3 must be replaced by 0 and 1. The primary monitor comes second, so starting
  // on it can be told from starting on the first.
  o.Monitors = {Monitor{7, "Left", 640, 480, 0, 0, false}, Monitor{3, "Right", 800, 600, 640, 0, true}};
  fixture f(o);
  DeskInfo info = f.desk->Info();
  EXPECT_EQ(info.Desktop, "default");
  EXPECT_EQ(info.OS, o.OS);
  EXPECT_EQ(info.Encoder, kJPEGEncoderName);
  ASSERT_EQ(info.Monitors.size(), 2u);
  EXPECT_EQ(info.Monitors[0].I, 0) << "indexes follow the order";
  EXPECT_EQ(info.Monitors[1].I, 1);
  EXPECT_EQ(info.Monitor, 1) << "capture starts on the primary monitor";

  Diag d = f.desk->Diagnostics();
  EXPECT_EQ(d.Capture, "synthetic");
  EXPECT_EQ(d.Frames, 0);
  EXPECT_EQ(d.Time, FormatRFC3339(f.time->now));
  (void)f.next();
  d = f.desk->Diagnostics();
  EXPECT_EQ(d.Frames, 1);
  EXPECT_EQ(d.OS, o.OS);
  EXPECT_EQ(d.Desktop, "default");
  EXPECT_EQ(d.User, info.User);
  EXPECT_EQ(d.Encoder, kJPEGEncoderName);
  EXPECT_TRUE(d.EncoderAttempts.empty()) << "JPEG was asked for: no H.264 encoder was tried";
  EXPECT_EQ(d.MFSoftware, std::vector<std::string>{"libx264"});
  // The state depends on the machine that runs the test, so one of several texts is accepted.
  const std::string openh264[] = {"not downloaded yet (fetched from Cisco on first use)",
                                  "ready: libopenh264-2.7.0-linux64.8.so",
                                  "present but does not match the pinned hash (will be re-fetched)",
                                  "turned off on this computer (VELTO_REMOTE_NO_OPENH264=1)"};
  EXPECT_NE(std::find(std::begin(openh264), std::end(openh264), d.OpenH264), std::end(openh264)) << d.OpenH264;
  ASSERT_EQ(d.Monitors.size(), 2u);
  EXPECT_EQ(d.Monitors[1].Name, "Right");
}

// Stamps hold whole milliseconds, so a frame's time is cut to the same unit before the two are
// compared.
uint64_t unixMillis(Time t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// The viewer's side of a JPEG frame: RGBA pixels of the decoded picture.
RGBAImage decodeRGBA(const std::vector<uint8_t>& jpeg) {
  decoded d = decode(jpeg);
  RGBAImage img(d.w, d.h);
  // Pixel i moves from byte 3 * i to byte 4 * i, and the added alpha byte is opaque.
  for (size_t i = 0; i < static_cast<size_t>(d.w) * d.h; i++) {
    std::copy_n(&d.rgb[i * 3], 3, img.Data() + i * 4);
    img.Data()[i * 4 + 3] = 255;
  }
  return img;
}

TEST(SyntheticDesktop, FramesCarryTheCaptureTimeStamp) {
  fixture f;
  // A low JPEG level together with a reduced scale: the stamp must stay readable after both
  // losses.
  f.desk->SetQuality(jpegAt(30, 0.8));
  for (const auto& m : DefaultSyntheticMonitors()) {
    ASSERT_FALSE(f.desk->SetMonitor(m.I));
    // The clock starts on a whole second, so a stamp cut to seconds, or one left from the previous
    // frame, would not match.
    f.time->Advance(std::chrono::milliseconds(123));
    auto frame = f.next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(ReadStamp(decodeRGBA(frame->Data)), unixMillis(frame->At)) << m.Name;
  }
}

TEST(SyntheticDesktop, StillSceneKeepsTheStampOfItsLatestChange) {
  SyntheticOptions o;  // the default monitors: the small ones are too narrow for the stamp
  o.Still = true;
  fixture f(o);
  f.desk->SetQuality(jpegAt(95, 1.0));
  auto first = f.next();
  ASSERT_TRUE(first);
  const uint64_t painted = unixMillis(first->At);
  // The refresh is captured later but shows the scene as painted before, so its stamp must differ
  // from its own At.
  auto refresh = f.next();
  ASSERT_TRUE(refresh);
  EXPECT_GT(unixMillis(refresh->At), painted);
  EXPECT_EQ(ReadStamp(decodeRGBA(refresh->Data)), painted);

  ASSERT_FALSE(f.desk->Input(move(0.5, 0.5)));
  auto moved = f.next();
  ASSERT_TRUE(moved);
  EXPECT_EQ(ReadStamp(decodeRGBA(moved->Data)), unixMillis(moved->At)) << "a changed scene is stamped anew";
}

// An H.264 encoder that encodes nothing worth decoding.
struct nullVideo : VideoEncoder {
  explicit nullVideo(std::shared_ptr<std::atomic<int>> c) : closes(std::move(c)) {}
  Result<VideoOutput> Encode(const RGBAView&, const VideoParams& p) override {
    // The bytes are the same for each frame. Only the key flag varies, and it repeats what was
    // asked for, so the test sees the pacer's own request for a key frame.
    return VideoOutput{{0, 0, 0, 1, 0x65}, p.Key};
  }
  std::string Name() const override { return "null h264"; }
  void Close() override { (*closes)++; }
  // Shared with the test, so the count can still be read once the encoder is gone.
  std::shared_ptr<std::atomic<int>> closes;
};

// Waits (on the real clock, bounded) until the pacer's background search has
// left a line for every candidate.
std::vector<std::string> attemptsOnceSettled(SyntheticDesktop& desk, size_t lines) {
  // The search runs in the background, where fake time cannot hurry it. After the ten seconds the
  // lines found so far are returned, and the caller's comparison fails.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::string> got;
  while ((got = desk.Diagnostics().EncoderAttempts).size() < lines && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return got;
}

TEST(SyntheticDesktop, EncoderChangeIsAnnouncedOnceAndDiagnosed) {
  SyntheticOptions o = small();
  auto closes = std::make_shared<std::atomic<int>>(0);
  // A single candidate that opens at once makes the expected report one line, whatever encoders
  // the machine has.
  o.Video = std::vector<VideoEncoderFactory>{
      {"fake", [closes](const VideoConfig&) -> Result<std::unique_ptr<VideoEncoder>> {
         return std::unique_ptr<VideoEncoder>(std::make_unique<nullVideo>(closes));
       }}};
  fixture f(o);
  f.desk->SetQuality(DefaultVideoQuality);
  auto first = f.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Codec, kCodecJPEG) << "JPEG while the encoder opens";
  EXPECT_FALSE(f.desk->Events().TryRecv()) << "the encoder's name did not change";
  // Waiting here also orders the test: until the search has finished, the next frame could still
  // be JPEG.
  EXPECT_EQ(attemptsOnceSettled(*f.desk, 1), (std::vector<std::string>{"fake: ok (null h264)"}));

  auto h264 = f.next();
  ASSERT_TRUE(h264);
  EXPECT_EQ(h264->Codec, kCodecH264);
  EXPECT_TRUE(h264->Key);
  auto event = f.desk->Events().TryRecv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Encoder, "null h264");
  EXPECT_EQ(f.desk->Info().Encoder, "null h264");
  EXPECT_EQ(f.desk->Diagnostics().Encoder, "null h264");
  ASSERT_TRUE(f.next());
  EXPECT_FALSE(f.desk->Events().TryRecv()) << "the same name again is no news";

  // Zero at this point shows that the encoder was in use until Close, which then accounts for the
  // one close.
  EXPECT_EQ(*closes, 0);
  EXPECT_FALSE(f.desk->Close());
  EXPECT_EQ(*closes, 1) << "closing the desktop closes its encoder";
}

// This build's own candidates: no GPU here, OpenH264 switched off (its
// download would leave the machine), so libx264 takes over from JPEG.
TEST(SyntheticDesktop, ThisBuildsCandidatesMoveOnToLibx264) {
  if (std::filesystem::exists("/dev/dri")) GTEST_SKIP() << "this machine has a graphics device";
  const char* saved = std::getenv(kNoOpenH264Env);
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  std::string keep = saved ? saved : "";
  // Set before the desktop is built, so its encoder search finds OpenH264 turned off.
  setenv(kNoOpenH264Env, "1", 1);
  fixture f(small());
  f.desk->SetQuality(DefaultVideoQuality);
  auto first = f.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Codec, kCodecJPEG) << "JPEG while the encoder opens";
  // One line for each candidate, in the order tried: hardware fails without a graphics device,
  // then software opens.
  auto attempts = attemptsOnceSettled(*f.desk, 2);
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0], "hardware: no hardware H.264 encoder (no GPU, or a remote/basic display driver)");
  EXPECT_EQ(attempts[1], "software: ok (h264 software (libx264))");
  f.time->Advance(std::chrono::milliseconds(100));
  auto frame = f.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->Codec, kCodecH264);
  EXPECT_TRUE(frame->Key);
  auto event = f.desk->Events().TryRecv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Encoder, "h264 software (libx264)");
  EXPECT_EQ(f.desk->Info().Encoder, "h264 software (libx264)");
  EXPECT_FALSE(f.desk->Close());
  // The variable is put back after the desktop is closed, and removed if it was not set before, so
  // later tests in this process find the environment as it was.
  if (saved) setenv(kNoOpenH264Env, keep.c_str(), 1);
  else unsetenv(kNoOpenH264Env);
}

TEST(SyntheticDesktop, RejectsUnusableOptions) {
  struct Case {
    const char* name;
    SyntheticOptions opts;
  };
  std::vector<Case> cases;
  // Each case takes default options and spoils one field, so a refusal can be traced to that
  // field.
  cases.push_back({"zero width", {}});
  cases.back().opts.Monitors = {Monitor{0, "A", 0, 480, 0, 0, true}};
  cases.push_back({"too tall", {}});
  cases.back().opts.Monitors = {Monitor{0, "A", 640, kMaxSyntheticSide + 1, 0, 0, true}};
  cases.push_back({"odd answer", {}});
  cases.back().opts.AskAnswer = "maybe";
  // The reference is not const because the options are moved into the call.
  for (auto& c : cases) EXPECT_FALSE(NewSyntheticDesktop(std::move(c.opts)).ok()) << c.name;
}

TEST(SyntheticDesktop, InputIsCheckedAndRecorded) {
  struct Case {
    ::tendra::Input in;
    bool ok;
  };
  // Values sit on both sides of the limits: buttons end at 2, wheel steps at 2400, positions at
  // 1.0 and text at 2000 bytes. NaN needs its own case, because comparisons such as x < 0 and x >
  // 1 are both false for it.
  const Case cases[] = {
      {key("KeyA"), true},
      {key(""), false},
      {button(2), true},
      {button(3), false},
      {button(-1), false},
      {wheel(-2400, 2400), true},
      {wheel(0, 2401), false},
      {move(1.0, 0.0), true},
      {move(1.01, 0.5), false},
      {move(0.5, std::nan("")), false},
      {text(2000), true},
      {text(2001), false},
      {ev("scroll"), false},
  };
  fixture f(small());
  size_t accepted = 0;
  for (const auto& c : cases) {
    Error err = f.desk->Input(c.in);
    EXPECT_EQ(!err, c.ok) << c.in.Kind << " " << err.Message();
    if (c.ok) accepted++;
  }
  auto got = f.desk->Inputs();
  // Refused input must leave no trace. The accepted five are KeyA, button 2, the wheel, the move
  // and the text, so index 2 is the wheel and the last is the text.
  ASSERT_EQ(got.size(), accepted);
  EXPECT_EQ(got[0].Code, "KeyA");
  EXPECT_EQ(got[2].DX, -2400);
  EXPECT_EQ(got.back().Text.size(), 2000u);
}

TEST(SyntheticDesktop, RecordOfInputsKeepsTheNewest) {
  fixture f(small());
  const size_t total = kMaxRecordedInputs + 10;
  // DY serves as a serial number, and the modulo keeps it under the wheel limit of 2400. With ten
  // inputs too many, numbers 0 to 9 drop out and 10 becomes the oldest.
  for (size_t i = 0; i < total; i++) ASSERT_FALSE(f.desk->Input(wheel(0, static_cast<int>(i % 2000))));
  auto got = f.desk->Inputs();
  ASSERT_EQ(got.size(), kMaxRecordedInputs);
  EXPECT_EQ(got.front().DY, 10) << "the oldest ten are gone";
  EXPECT_EQ(got.back().DY, static_cast<int>((total - 1) % 2000));
}

TEST(SyntheticDesktop, CursorShapeFollowsThePointer) {
  fixture f(small());
  auto cursors = f.desk->CursorChanges();
  // The current shape is waiting for the reader before any move is made.
  EXPECT_EQ(cursors.TryRecv(), "default");
  for (auto [x, y] : {std::pair{0.3, 0.74}, {0.35, 0.75} /* still the text field */, {0.7, 0.74}, {0.1, 0.1}}) {
    ASSERT_FALSE(f.desk->Input(move(x, y)));
  }
  EXPECT_EQ(cursors.TryRecv(), "text");
  EXPECT_EQ(cursors.TryRecv(), "pointer");
  EXPECT_EQ(cursors.TryRecv(), "default");
  // Four moves give three messages, since the second did not change the shape.
  EXPECT_FALSE(cursors.TryRecv());
}

TEST(SyntheticDesktop, ClipboardFromTheViewerIsNotEchoed) {
  fixture f(small());
  auto changes = f.desk->ClipboardChanges();
  ASSERT_FALSE(f.desk->SetClipboard("from the technician"));
  EXPECT_EQ(f.desk->Clipboard(), "from the technician");
  // If the viewer's own text came back as a local change, both sides could keep sending it to each
  // other.
  EXPECT_FALSE(changes.TryRecv());

  EXPECT_TRUE(f.desk->PushLocalClipboard("copied here"));
  EXPECT_EQ(changes.TryRecv(), "copied here");
  EXPECT_EQ(f.desk->Clipboard(), "copied here");
}

TEST(SyntheticDesktop, AskBannerAndSecureAttention) {
  fixture allowed(small());
  // The answer comes from the options, not from a person, so the 55 seconds are not waited out.
  EXPECT_EQ(allowed.desk->Ask(Context::Background(), "Ann", std::chrono::seconds(55)), kAskAllowed);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context has ended before the question is put, so the result is no answer although this
  // desktop would allow. Bob is recorded as having asked all the same.
  cancel();
  EXPECT_EQ(allowed.desk->Ask(ctx, "Bob", std::chrono::seconds(55)), kAskNoAnswer);
  EXPECT_EQ(allowed.desk->AskedViewers(), (std::vector<std::string>{"Ann", "Bob"}));

  SyntheticOptions o;
  o.AskAnswer = kAskDenied;
  fixture denied(o);
  EXPECT_EQ(denied.desk->Ask(Context::Background(), "Ann", std::chrono::seconds(55)), kAskDenied);

  allowed.desk->Banner("Ann is connected");
  // An empty banner is recorded like the others.
  allowed.desk->Banner("");
  EXPECT_EQ(allowed.desk->Banners(), (std::vector<std::string>{"Ann is connected", ""}));

  Error err = allowed.desk->SecureAttention();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "not available in test mode");
  EXPECT_FALSE(allowed.desk->UserDisconnect().TryRecv()) << "nothing here asks to end the session";
}

// The real timer: one tick a second, so a frame before the cancel or close
// would show that the wait ignored it.
SyntheticOptions slowRealTicks() {
  SyntheticOptions o;
  o.Monitors = {Monitor{0, "A", 64, 48, 0, 0, true}};
  return o;
}

TEST(SyntheticDesktop, NextFrameReturnsNothingWhenCancelledOrClosed) {
  for (bool byClose : {false, true}) {
    auto made = NewSyntheticDesktop(slowRealTicks());
    ASSERT_TRUE(made.ok());
    auto desk = made.value();
    Quality q = DefaultQuality;
    // Set before the first frame, so the tick after it is a full second away.
    q.FPS = 1;
    desk->SetQuality(q);
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto first = desk->NextFrame(ctx);
    ASSERT_TRUE(first.ok() && first.value()) << "the first tick comes at once";

    // The context is copied by an init capture because C++17 lambdas cannot capture a structured
    // binding directly.
    auto second = std::async(std::launch::async, [&, ctx = ctx] { return desk->NextFrame(ctx); });
    // Gives the other thread time to enter its wait, so the wait itself is interrupted and not
    // just the start of the call.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (byClose) {
      EXPECT_FALSE(desk->Close());
    } else {
      cancel();
    }
    // Well before the tick: a wait that ignored the close would still end
    // with nothing, but only at the tick.
    ASSERT_EQ(second.wait_for(std::chrono::milliseconds(800)), std::future_status::ready);
    auto r = second.get();
    EXPECT_TRUE(r.ok()) << r.error().Message();
    EXPECT_FALSE(r.value()) << (byClose ? "close" : "cancel");
  }

  auto made = NewSyntheticDesktop(slowRealTicks());
  ASSERT_TRUE(made.ok());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = made.value()->NextFrame(ctx);
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(r.value()) << "an ended context gets nothing, not even the first tick";
}

TEST(SyntheticDesktop, CloseIsIdempotentAndEndsTheStreams) {
  fixture f(small());
  EXPECT_FALSE(f.desk->Close());
  EXPECT_FALSE(f.desk->Close());

  bool closed = false;
  // TryRecv returns nothing for an empty stream as well as for a closed one; the flag tells them
  // apart.
  EXPECT_FALSE(f.desk->Events().TryRecv(&closed));
  EXPECT_TRUE(closed) << "the watcher stops on a closed Events";
  (void)f.desk->ClipboardChanges().TryRecv(&closed);
  EXPECT_TRUE(closed);
  (void)f.desk->UserDisconnect().TryRecv(&closed);
  EXPECT_TRUE(closed);

  EXPECT_FALSE(f.next());
  // Input after Close reports no error, so the empty record below is what shows that it was
  // dropped.
  EXPECT_FALSE(f.desk->Input(key("KeyA")));
  EXPECT_TRUE(f.desk->Inputs().empty()) << "nothing is performed after Close";
  EXPECT_FALSE(f.desk->PushLocalClipboard("late"));
}

TEST(SyntheticDesktop, ConcurrentCallsAreSafe) {
  fixture f(small());
  auto [ctx, cancel] = WithCancel(Context::Background());
  // One thread pulls frames while the other changes monitor, scale and pointer and reads the
  // state, so the calls overlap.
  std::thread pump([&, ctx = ctx] {
    for (int i = 0; i < 20 && !ctx.Done(); i++) {
      // Moves the clock between calls; the count of 20 at the end expects one capture for each
      // call.
      f.time->Advance(std::chrono::milliseconds(70));
      EXPECT_TRUE(f.desk->NextFrame(ctx).ok());
    }
  });
  // Results are ignored, since they depend on how the threads interleave. The totals checked after
  // the join do not.
  for (int i = 0; i < 200; i++) {
    (void)f.desk->Input(move((i % 10) / 10.0, 0.74));
    (void)f.desk->SetMonitor(i % 2);
    Quality q = DefaultQuality;
    q.Scale = (i % 3) ? 0.5 : 0.8;
    f.desk->SetQuality(q);
    (void)f.desk->Info();
    (void)f.desk->Diagnostics();
    (void)f.desk->Events().TryRecv();
    (void)f.desk->CursorChanges().TryRecv();
  }
  pump.join();
  // Positions run from 0.0 to 0.9, all within range, so each of the 200 moves is accepted and
  // recorded.
  EXPECT_EQ(f.desk->Inputs().size(), 200u);
  EXPECT_EQ(f.desk->Diagnostics().Frames, 20);
}

}  // namespace
}  // namespace tendra
