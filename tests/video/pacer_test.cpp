#include "video/pacer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "video/encoders.h"
#include "video/jpeg.h"
#include "video/pictures.h"
#include "video/quality.h"

namespace tendra {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A steady clock that moves only when something waits or the test says so.
struct fakeClock {
  std::mutex mu;
  // Starts away from zero, so a real tick cannot be confused with a default time point.
  SteadyTime now = SteadyTime(seconds(1000));
  std::vector<Duration> waits;

  SteadyTime Now() {
    std::lock_guard lock(mu);
    return now;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu);
    now += d;
  }
  std::vector<Duration> Waits() {
    std::lock_guard lock(mu);
    return waits;
  }
};

// The real JPEG encoder, counted.
struct countingJPEG : Encoder {
  explicit countingJPEG(NowFunc now) : real(std::move(now)) {}
  JPEGEncoder real;
  std::atomic<int> calls{0};
  // Keeps the quality as the pacer passed it on, after defaults were filled in, and then does the
  // real encoding, so frame sizes in the tests are genuine.
  Result<Frame> Encode(const RGBAView& pic, const Quality& q, bool key) override {
    calls++;
    lastQ = q;
    return real.Encode(pic, q, key);
  }
  std::string Name() const override { return real.Name(); }
  Quality lastQ;
};

// What the fake H.264 encoders saw, shared by every encoder of one test.
struct videoLog {
  std::mutex mu;
  std::vector<VideoConfig> opened;
  struct call {
    std::string enc;
    int w, h;
    VideoParams p;
  };
  std::vector<call> calls;
  std::vector<std::string> closed;
  // Counts each attempt to open, including those that fail; opened lists the successful ones
  // alone.
  int news = 0;

  size_t Calls() {
    std::lock_guard lock(mu);
    return calls.size();
  }
  call Last() {
    std::lock_guard lock(mu);
    return calls.back();
  }
};

struct fakeVideo : VideoEncoder {
  fakeVideo(std::string n, std::shared_ptr<videoLog> l, int failFrom) : name(std::move(n)), log(std::move(l)), failFrom(failFrom) {}
  Result<VideoOutput> Encode(const RGBAView& pic, const VideoParams& p) override {
    std::lock_guard lock(log->mu);
    // Logged before the failure check, so a call that fails is in the record too.
    log->calls.push_back({name, pic.Width(), pic.Height(), p});
    // With failFrom at 2 the first call succeeds, and the second and all later ones fail. With 0
    // the count is not even advanced.
    if (failFrom > 0 && ++encoded >= failFrom) return NewError("device lost");
    // A start code and one NAL header byte. The low five bits give the type: 0x65 is 5, an IDR
    // slice, and 0x41 is 1, an ordinary one.
    return VideoOutput{{0, 0, 0, 1, static_cast<uint8_t>(p.Key ? 0x65 : 0x41)}, p.Key};
  }
  std::string Name() const override { return "fake " + name; }
  void Close() override {
    std::lock_guard lock(log->mu);
    // One entry per call, so an encoder closed twice would show up twice.
    log->closed.push_back(name);
  }
  std::string name;
  std::shared_ptr<videoLog> log;
  int failFrom;  // 0: never fails
  int encoded = 0;
};

VideoEncoderFactory working(std::string name, std::shared_ptr<videoLog> log, int failFrom = 0) {
  return {name, [name, log, failFrom](const VideoConfig& c) -> Result<std::unique_ptr<VideoEncoder>> {
            {
              std::lock_guard lock(log->mu);
              log->opened.push_back(c);
              log->news++;
            }
            return std::unique_ptr<VideoEncoder>(new fakeVideo(name, log, failFrom));
          }};
}

// A candidate that cannot be opened: it raises news but adds nothing to opened, and its reason
// should turn up in the pacer's Attempts.
VideoEncoderFactory failing(std::string name, std::string why, std::shared_ptr<videoLog> log) {
  return {name, [why, log](const VideoConfig&) -> Result<std::unique_ptr<VideoEncoder>> {
            std::lock_guard lock(log->mu);
            log->news++;
            return NewError(why);
          }};
}

// The screen: a picture the test sets, counted captures, an optional slow capture.
struct fakeScreen {
  RGBAImage pic = testpic::Filled(64, 48, 10, 20, 30);
  int captures = 0;
  bool moving = false;  // every capture shows a new picture
  Duration slow{};      // each capture takes this long on the fake clock
  std::vector<SteadyTime> at;
};

// Wires a pacer to the fake clock, screen and encoders. The hooks hold this, so a fixture must not
// be copied or moved.
struct fixture {
  fixture() {
    p.Capture = [this](const Context&) -> Result<std::optional<RGBAView>> {
      screen.captures++;
      // Noted before the slow capture moves the clock, so these are the times at which captures
      // start.
      screen.at.push_back(clock->Now());
      // The red value is the capture count. It wraps after 255 but still differs from the picture
      // before, which is what makes the screen count as changed.
      if (screen.moving) screen.pic = testpic::Filled(64, 48, static_cast<uint8_t>(screen.captures), 20, 30);
      clock->Advance(screen.slow);
      return std::optional<RGBAView>(screen.pic.View());
    };
    p.Enc = jpeg;
    p.OnEncoder = [this](const std::string& name) { named.push_back(name); };
    p.Mono = [c = clock] { return c->Now(); };
    // Wall time comes from the same counter as the steady time, so the At of a frame can be
    // compared with the tick schedule.
    p.Now = [c = clock] { return Time(c->Now().time_since_epoch()); };
    // Moves the clock instead of sleeping and records the length asked for. It returns false once
    // the context is cancelled, which tells the pacer to stop before capturing.
    p.Wait = [c = clock](const Context& ctx, Duration d) {
      {
        std::lock_guard lock(c->mu);
        c->waits.push_back(d);
        c->now += d;
      }
      return !ctx.Done();
    };
    p.Go = [](std::function<void()> task) { task(); };  // the search finishes before the frame is encoded
  }

  Frame next() {
    auto r = p.Next(Context::Background());
    EXPECT_TRUE(r.ok()) << r.error().Message();
    // A failed frame is recorded and replaced by an empty one, so the calling test can go on.
    return r.ok() ? std::move(r).value() : Frame{};
  }
  // Captures that the next frame took.
  int capturesFor(Frame* out = nullptr) {
    int before = screen.captures;
    Frame f = next();
    if (out) *out = std::move(f);
    // One capture means that the frame went out on the very next tick. A higher number means that
    // ticks with an unchanged picture passed first.
    return screen.captures - before;
  }

  std::shared_ptr<fakeClock> clock = std::make_shared<fakeClock>();
  std::shared_ptr<countingJPEG> jpeg =
      std::make_shared<countingJPEG>([c = clock] { return Time(c->Now().time_since_epoch()); });
  std::shared_ptr<videoLog> log = std::make_shared<videoLog>();
  fakeScreen screen;
  std::vector<std::string> named;
  // Declared last and so destroyed first, while the screen and the list of names that its hooks
  // use still exist.
  Pacer p;
};

Quality video(int fps = 30) {
  Quality q = DefaultVideoQuality;
  q.FPS = fps;
  return q;
}

TEST(Pacer, UnsetQualityIsTheDefault) {
  fixture f;
  Frame first = f.next();
  EXPECT_EQ(first.Codec, kCodecJPEG);
  // 64 x 0.8 is 51.2 and 48 x 0.8 is 38.4; both are expected without the fraction.
  EXPECT_EQ(first.Width, 51) << "64 x 48 at scale 0.8";
  EXPECT_EQ(first.Height, 38);
  EXPECT_EQ(f.jpeg->lastQ.JPEG, 65);
  EXPECT_EQ(f.jpeg->lastQ.FPS, 15);
  EXPECT_TRUE(f.clock->Waits().empty()) << "the first tick comes at once";

  // The unchanged screen is refreshed once a second, on the first 15-fps tick after it.
  const Duration interval = Duration(seconds(1)) / 15;
  // Division rounded up. Fifteen intervals of 66,666,666 ns end 10 ns short of a second, so the
  // refresh falls on the sixteenth tick.
  const int ticksPerRefresh = static_cast<int>((Duration(seconds(1)) + interval - Duration(1)) / interval);
  Time prev = first.At;
  for (int i = 0; i < 3; i++) {
    Frame f2;
    EXPECT_EQ(f.capturesFor(&f2), ticksPerRefresh) << i;
    EXPECT_GE(f2.At - prev, seconds(1));
    EXPECT_LT(f2.At - prev, seconds(1) + interval);
    prev = f2.At;
  }
  for (Duration w : f.clock->Waits()) EXPECT_EQ(w, Duration(66'666'666));
  EXPECT_EQ(f.jpeg->calls, 4) << "only the first picture and the refreshes are encoded";
}

TEST(Pacer, AboveThirtyFramesOnlyOnTheHardwareEncoder) {
  struct Case {
    const char* encoder;
    const char* codec;
    int fps;
    Duration tick;
  };
  // Sixty frames stay sixty only for H.264 on the hardware encoder. The other requests for 60 are
  // held at 30, a tick of 33.3 ms, while 25 is under that limit and keeps its 40 ms.
  const Case cases[] = {
      {kHardwareEncoderName, kCodecNameH264, 60, Duration(16'666'666)},
      {kOpenH264EncoderName, kCodecNameH264, 60, Duration(33'333'333)},
      {kSoftwareEncoderName, kCodecNameH264, 60, Duration(33'333'333)},
      {kHardwareEncoderName, "", 60, Duration(33'333'333)},  // JPEG
      {kSoftwareEncoderName, kCodecNameH264, 25, Duration(40'000'000)},
  };
  for (const auto& c : cases) {
    fixture f;
    f.screen.moving = true;
    f.p.Video = {working(c.encoder, f.log)};
    Quality q = video(c.fps);
    q.Codec = c.codec;
    f.p.SetQuality(q);
    (void)f.next();  // JPEG while the encoder opens
    (void)f.next();
    (void)f.next();
    ASSERT_FALSE(f.clock->Waits().empty());
    // The last wait is the one that counts: the encoder was still being opened during the first
    // frame, so an earlier wait may follow a different limit.
    EXPECT_EQ(f.clock->Waits().back(), c.tick) << c.encoder << " " << c.codec;
    // The JPEG case makes no H.264 call, so Last() would read from an empty list.
    if (*c.codec) {
      EXPECT_EQ(f.log->Last().p.FPS, Duration(seconds(1)) / c.tick) << c.encoder << ": encoders are told the effective rate";
    }
  }
}

TEST(Pacer, ScheduleKeepsCadenceAndRestartsWhenAWholeIntervalBehind) {
  fixture f;
  f.screen.moving = true;
  Quality q = DefaultQuality;
  q.FPS = 10;  // 100 ms ticks
  f.p.SetQuality(q);
  const SteadyTime t0 = f.clock->Now();
  (void)f.next();
  // The capture at 100 ms ends at 130, and the wait shrinks to 70 so that the next one still
  // starts at 200. Delays below one interval do not add up.
  f.screen.slow = milliseconds(30);  // late, but within the interval
  (void)f.next();
  (void)f.next();
  f.screen.slow = milliseconds(250);  // ends two and a half intervals after its tick
  (void)f.next();
  f.screen.slow = {};
  (void)f.next();
  (void)f.next();
  // The slow capture runs from 300 to 550. The tick due at 400 is then 150 ms late, more than one
  // interval, so the next capture starts at once and later ticks count from there.
  const std::vector<SteadyTime> want = {t0, t0 + milliseconds(100), t0 + milliseconds(200), t0 + milliseconds(300),
                                        // no catch-up ticks at 400 and 500: the schedule starts again at 550
                                        t0 + milliseconds(550), t0 + milliseconds(650)};
  EXPECT_EQ(f.screen.at, want);
}

TEST(Pacer, KeyFrameForcedByScaleJPEGAndCodecOnly) {
  struct Case {
    const char* name;
    void (*change)(Quality&);
    bool forced;
  };
  const Case cases[] = {
      {"scale", [](Quality& q) { q.Scale = 0.5; }, true},
      {"jpeg", [](Quality& q) { q.JPEG = 80; }, true},
      {"codec", [](Quality& q) { q.Codec = kCodecNameH264; }, true},
      {"fps", [](Quality& q) { q.FPS = 20; }, false},
      {"kbps", [](Quality& q) { q.Kbps = 900; }, false},
      {"maxKbps", [](Quality& q) { q.MaxKbps = 900; }, false},
      {"keyint", [](Quality& q) { q.Keyint = 3; }, false},
      {"congested", [](Quality& q) { q.Congested = true; }, false},
      {"same after clamping", [](Quality& q) { q.JPEG = 10; }, false},
  };
  for (const auto& c : cases) {
    fixture f;  // no H.264 candidates: the codec change is sent as JPEG
    Quality q = DefaultQuality;
    // The starting value equals what the last case is clamped to: asking for 10 gives 20 again,
    // which is no change and must not force a frame.
    q.JPEG = 20;
    // The screen does not change in this test. Without a forced key frame the next picture waits
    // for this refresh interval and takes many captures, which sets it clearly apart from the
    // single capture of a forced one.
    q.Keyint = 2;
    f.p.SetQuality(q);
    (void)f.next();
    c.change(q);
    f.p.SetQuality(q);
    int captures = f.capturesFor();
    EXPECT_EQ(captures == 1, c.forced) << c.name << ": " << captures << " captures";
  }
}

TEST(Pacer, RequestedKeyFrameIsServedOnce) {
  fixture f;
  (void)f.next();
  f.p.RequestKeyframe();
  EXPECT_EQ(f.capturesFor(), 1);
  // The frame before used up the request. If it stayed set, every tick would send a picture.
  EXPECT_GT(f.capturesFor(), 1) << "the next one waits for the refresh";
}

TEST(Pacer, H264EncodesTheChangeAndFourSettleFramesThenWaitsForTheKeyClock) {
  fixture f;
  f.p.Video = {working(kHardwareEncoderName, f.log)};
  f.p.SetQuality(video());
  Frame first = f.next();
  EXPECT_EQ(first.Codec, kCodecJPEG) << "the search has not finished when the first picture is encoded";

  // The first H.264 frame after the opening is a key frame, then the settle
  // frames of the first picture follow.
  Frame h = f.next();
  EXPECT_EQ(h.Codec, kCodecH264);
  EXPECT_TRUE(h.Key);
  EXPECT_EQ(h.Width, 64);
  EXPECT_EQ(h.Height, 48);
  ASSERT_EQ(f.log->Calls(), 1u);
  EXPECT_TRUE(f.log->Last().p.Key);
  EXPECT_EQ(f.log->Last().p.Kbps, kbps(video()));
  // The hook reports each change of encoder once: JPEG for the bridging frame, then the opened
  // encoder under its own name.
  EXPECT_EQ(f.named, (std::vector<std::string>{kJPEGEncoderName, "fake hardware"}));
  EXPECT_EQ(f.p.EncoderName(), "fake hardware");

  // Let the first picture settle; the frame that ends the quiet is the 20 s key frame.
  Frame keyFrame;
  // Counts frames sent on consecutive ticks. The loop ends at the first frame that needed more
  // than one capture, and keyFrame then holds that frame.
  int quick = 0;
  while (f.capturesFor(&keyFrame) == 1) quick++;
  EXPECT_EQ(quick, 3) << "with the opening's key frame, four H.264 frames of the unchanged picture";
  EXPECT_TRUE(keyFrame.Key);
  const size_t settled = f.log->Calls();
  const int jpegs = f.jpeg->calls;

  f.screen.pic = testpic::Filled(64, 48, 200, 20, 30);  // one change
  // The changed picture itself and four more encodings of it. None of them may be a key frame,
  // since a change of content does not restart the encoder.
  const int changeAndSettle = 1 + 4;
  for (int i = 0; i < changeAndSettle; i++) {
    Frame fr;
    EXPECT_EQ(f.capturesFor(&fr), 1) << i;
    EXPECT_EQ(fr.Codec, kCodecH264);
    EXPECT_FALSE(fr.Key) << i;
  }
  EXPECT_EQ(f.log->Calls(), settled + changeAndSettle);

  // Nothing more until 20 s after the latest key frame; every tick in between
  // costs a capture and no encoding.
  Frame next;
  const int idle = f.capturesFor(&next);
  EXPECT_TRUE(next.Key);
  EXPECT_EQ(f.log->Calls(), settled + changeAndSettle + 1) << "one encoding for " << idle << " captures";
  EXPECT_EQ(f.jpeg->calls, jpegs);
  EXPECT_GE(next.At - keyFrame.At, seconds(20));
  EXPECT_LT(next.At - keyFrame.At, seconds(20) + Duration(33'333'334));
  // The five frames above used 5 ticks of the 20 s, which leaves 19,833,333,335 ns. Divided by
  // 33,333,333 ns and rounded up, that makes 596 captures for a single encoding.
  EXPECT_EQ(idle, (seconds(20) - changeAndSettle * Duration(33'333'333) + Duration(33'333'332)) / Duration(33'333'333));
}

TEST(Pacer, JPEGRefreshFollowsKeyint) {
  fixture f;
  Quality q = DefaultQuality;
  q.Keyint = 5;
  f.p.SetQuality(q);
  Frame prev = f.next();
  for (int i = 0; i < 3; i++) {
    int before = f.jpeg->calls;
    Frame fr;
    const int captures = f.capturesFor(&fr);
    // Only the refresh is encoded. The ticks in between compare the picture and drop it, however
    // long keyint is.
    EXPECT_EQ(f.jpeg->calls, before + 1) << "one encoding for " << captures << " captures";
    EXPECT_GE(fr.At - prev.At, seconds(5));
    EXPECT_LT(fr.At - prev.At, seconds(5) + Duration(66'666'667));
    prev = fr;
  }
}

TEST(Pacer, SizeChangeReopensTheEncoderWithJPEGBridgingTheGap) {
  fixture f;
  f.p.Video = {working(kSoftwareEncoderName, f.log)};
  f.p.SetQuality(video());
  EXPECT_EQ(f.next().Codec, kCodecJPEG);
  EXPECT_EQ(f.next().Codec, kCodecH264);

  f.screen.pic = testpic::Filled(96, 64, 1, 2, 3);
  // An encoder is opened for one size. The new size starts a search, and this picture goes out as
  // JPEG so that the viewer does not have to wait for it.
  Frame bridge = f.next();
  EXPECT_EQ(bridge.Codec, kCodecJPEG);
  EXPECT_EQ(bridge.Width, 96);
  Frame reopened = f.next();
  EXPECT_EQ(reopened.Codec, kCodecH264);
  EXPECT_TRUE(reopened.Key) << "a new encoder starts with a key frame";
  EXPECT_EQ(reopened.Width, 96);
  EXPECT_EQ(reopened.Height, 64);

  // The fake encoders lock this same mutex in Encode and Close, so no frame may be requested while
  // it is held. It is released before the fixture and its pacer are destroyed.
  std::lock_guard lock(f.log->mu);
  ASSERT_EQ(f.log->opened.size(), 2u);
  EXPECT_EQ(f.log->opened[0].Width, 64);
  EXPECT_EQ(f.log->opened[1].Width, 96);
  EXPECT_EQ(f.log->opened[1].Height, 64);
  EXPECT_EQ(f.log->closed, (std::vector<std::string>{kSoftwareEncoderName}));
  // Attempts grow over the life of the pacer: opening again after a size change adds a line and
  // does not replace the first.
  EXPECT_EQ(f.p.Attempts(), (std::vector<std::string>{"software: ok (fake software)", "software: ok (fake software)"}));
}

TEST(Pacer, EncodingSizeIsRoundedDownToEven) {
  struct Case {
    int w, h;
    double scale;
    int ew, eh;
  };
  // An odd width or height loses its last column or row, as 1365 x 767 does; even sizes pass
  // unchanged. With scaling, the rounding comes after it: 767 x 0.8 gives 613, and then 612.
  const Case cases[] = {
      {1365, 767, 1.0, 1364, 766},
      {1365, 767, 0.8, 1092, 612},  // 1092 x 613 scaled
      {640, 480, 1.0, 640, 480},
  };
  for (const auto& c : cases) {
    fixture f;
    f.screen.pic = testpic::Filled(c.w, c.h, 9, 9, 9);
    f.p.Video = {working(kHardwareEncoderName, f.log)};
    Quality q = video();
    q.Scale = c.scale;
    f.p.SetQuality(q);
    (void)f.next();
    Frame fr = f.next();
    EXPECT_EQ(fr.Codec, kCodecH264);
    EXPECT_EQ(fr.Width, c.ew) << c.w << " at " << c.scale;
    EXPECT_EQ(fr.Height, c.eh);
    std::lock_guard lock(f.log->mu);
    ASSERT_EQ(f.log->opened.size(), 1u);
    EXPECT_EQ(f.log->opened[0].Width, c.ew);
    EXPECT_EQ(f.log->opened[0].Height, c.eh);
    EXPECT_EQ(f.log->calls.back().w, c.ew) << "the encoder gets the even picture";
    EXPECT_EQ(f.log->calls.back().h, c.eh);
  }
}

TEST(Pacer, EveryCandidateFailingLeavesJPEGForGood) {
  fixture f;
  f.screen.moving = true;
  f.p.Video = {failing("first", "no device", f.log), failing("second", "library missing", f.log)};
  f.p.SetQuality(video());
  for (int i = 0; i < 5; i++) EXPECT_EQ(f.next().Codec, kCodecJPEG) << i;
  EXPECT_EQ(f.p.Attempts(), (std::vector<std::string>{"first: no device", "second: library missing", kAllEncodersFailed}));
  // Two openings for five pictures: a search in which every candidate failed is final, so a
  // machine without H.264 does not pay for it again.
  EXPECT_EQ(f.log->news, 2) << "one search, never repeated";
  EXPECT_EQ(f.p.EncoderName(), kJPEGEncoderName);
}

TEST(Pacer, EncoderThatFailsLaterIsReplacedByTheNextCandidate) {
  fixture f;
  f.screen.moving = true;
  // The 2 lets flaky encode its first picture and fail from the second on, so it fails in use and
  // not while it is opened.
  f.p.Video = {working("flaky", f.log, 2), working("steady", f.log)};
  f.p.SetQuality(video());
  EXPECT_EQ(f.next().Codec, kCodecJPEG);
  EXPECT_EQ(f.next().Codec, kCodecH264) << "flaky's first frame";
  // flaky fails on the next picture, which goes nowhere; the picture after
  // that starts a search that skips flaky and is bridged by JPEG.
  Frame bridged;
  EXPECT_EQ(f.capturesFor(&bridged), 2);
  EXPECT_EQ(bridged.Codec, kCodecJPEG);
  Frame steady = f.next();
  EXPECT_EQ(steady.Codec, kCodecH264);
  EXPECT_TRUE(steady.Key);
  EXPECT_EQ(f.p.Attempts(), (std::vector<std::string>{"flaky: ok (fake flaky)", "flaky: stopped: device lost",
                                                      "steady: ok (fake steady)"}));
  std::lock_guard lock(f.log->mu);
  // The steady encoder is absent because its pacer is still alive at this point.
  EXPECT_EQ(f.log->closed, (std::vector<std::string>{"flaky"})) << "closed once";
}

// A candidate whose opening blocks until the test lets it go.
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  // Runs on the search thread: it reports that the opening has begun, then blocks until Open. Both
  // flags stay set once raised, so neither side can miss a signal that came early.
  void Enter() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  // Returns once the candidate is inside its opening, which lets the test act at exactly that
  // moment.
  void WaitEntered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(Pacer, CloseDuringTheSearchDiscardsTheLateEncoder) {
  fixture f;
  auto g = std::make_shared<gate>();
  auto late = working("late", f.log);
  // The original function is kept under another name before late.New is replaced; otherwise the
  // wrapper would end up calling itself.
  auto open = late.New;
  late.New = [g, open](const VideoConfig& c) {
    g->Enter();
    return open(c);
  };
  f.p.Video = {late, working("after", f.log)};
  std::vector<std::jthread> tasks;
  // A real thread in place of the inline run. The search blocks in the gate, so an inline one
  // would keep Next from returning.
  f.p.Go = [&tasks](std::function<void()> task) { tasks.emplace_back(std::move(task)); };
  f.p.SetQuality(video());

  EXPECT_EQ(f.next().Codec, kCodecJPEG);
  g->WaitEntered();
  // Close comes after the opening has begun and before it ends, so the encoder is delivered to a
  // pacer that is already closed.
  f.p.Close();
  g->Open();
  // The checks below need the search to be over; joining makes sure that the late encoder has been
  // delivered and dealt with.
  for (auto& t : tasks) t.join();

  {
    std::lock_guard lock(f.log->mu);
    EXPECT_EQ(f.log->closed, (std::vector<std::string>{"late"})) << "closed at once";
    EXPECT_EQ(f.log->news, 1) << "no further candidate is tried";
  }
  // The opening succeeded, but after Close it is not recorded as an attempt.
  EXPECT_TRUE(f.p.Attempts().empty());
  // The changing picture makes the next frame due at once. JPEG still works after Close, while the
  // candidates that are still set must not start another search.
  f.screen.moving = true;
  EXPECT_EQ(f.next().Codec, kCodecJPEG);
  EXPECT_EQ(f.log->Calls(), 0u);
  EXPECT_TRUE(tasks.size() == 1) << "no new search after Close";
}

TEST(Pacer, CaptureOutcomesAndCancellation) {
  fixture f;
  int calls = 0;
  f.p.Capture = [&](const Context&) -> Result<std::optional<RGBAView>> {
    calls++;
    // An empty capture is not an error: Next goes on to the following tick within the same call.
    // The error of the second capture ends the call.
    if (calls == 1) return std::optional<RGBAView>();  // nothing this tick
    if (calls == 2) return NewError("screen is gone");
    return std::optional<RGBAView>(f.screen.pic.View());
  };
  auto r = f.p.Next(Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "screen is gone");
  EXPECT_EQ(calls, 2) << "an empty capture is skipped";
  // A failed capture does not stop the pacer for good; the next call captures again.
  EXPECT_TRUE(f.p.Next(Context::Background()).ok());

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  r = f.p.Next(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_EQ(calls, 3) << "no capture after the wait was cancelled";
}

TEST(VideoEncoders, OpenH264SwitchIsExactlyOne) {
  const char* saved = std::getenv(kNoOpenH264Env);
  // Copied because setenv may invalidate the pointer from getenv. After that, saved only tells
  // whether the variable was set at all.
  std::string keep = saved ? saved : "";
  struct Case {
    const char* value;  // null: unset
    std::vector<std::string> names;
  };
  const std::vector<std::string> all = {kHardwareEncoderName, kOpenH264EncoderName, kSoftwareEncoderName};
  const Case cases[] = {
      {nullptr, all},
      {"1", {kHardwareEncoderName, kSoftwareEncoderName}},
      {"true", all},
      {"0", all},
      {" 1", all},
  };
  for (const auto& c : cases) {
    if (c.value) setenv(kNoOpenH264Env, c.value, 1);
    else unsetenv(kNoOpenH264Env);
    std::vector<std::string> names;
    // Building the list opens no encoder, so this compares the names and their order: hardware
    // first, software last, with OpenH264 in between unless it is switched off.
    for (const auto& f : VideoEncoders()) names.push_back(f.Name);
    EXPECT_EQ(names, c.names) << (c.value ? c.value : "unset");
  }
  if (saved) setenv(kNoOpenH264Env, keep.c_str(), 1);
  else unsetenv(kNoOpenH264Env);
}

TEST(VideoEncoders, CodecDirFollowsProgramData) {
  const char* saved = std::getenv(kProgramDataEnv);
  // The value is copied before the variable changes, so the end of the test can put it back, or
  // unset it if it was not there.
  std::string keep = saved ? saved : "";
  setenv(kProgramDataEnv, "/srv/agent-data", 1);
  EXPECT_EQ(CodecDir(), std::filesystem::path("/srv/agent-data/OstrelAgent/codecs"));
  setenv(kProgramDataEnv, "", 1);
  EXPECT_EQ(CodecDir(), std::filesystem::temp_directory_path() / "OstrelAgent" / "codecs");
  if (saved) setenv(kProgramDataEnv, keep.c_str(), 1);
  else unsetenv(kProgramDataEnv);
}

}  // namespace
}  // namespace tendra
