/*
 * Drives a live session through fakes of its desktop, peer connection and tracks, and checks what
 * comes out at each end. A message goes in straight through onCtl, or through a fake channel,
 * whose deliver calls the handler on the test's thread and whose arrive queues it on the channel's
 * worker. Effects are then read from the lists the fake desktop keeps, the texts sent on a
 * channel, or the session's counters. The session's steady time moves only where a test adds to
 * it. Loops such as watch and pumpFrames run on a second thread and are ended before the fixture
 * goes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "session/fakes.h"
#include "session/live.h"
#include "video/chunk.h"
#include "video/quality.h"

namespace tendra {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// A live session over fakes, with hand-driven clocks.
struct fixture {
  // The config takes only its address, so it stands before l: members go in reverse order, and the
  // fixture lets go of the session first.
  fakeTransport crm;
  std::shared_ptr<fakeDesktop> desk = std::make_shared<fakeDesktop>();
  std::shared_ptr<fakePeer> peer = std::make_shared<fakePeer>();
  std::shared_ptr<videoPacer> pacer = std::make_shared<videoPacer>();
  std::pair<Context, CancelFunc> ctx = WithCancel(Context::Background());
  std::shared_ptr<live> l;
  SteadyTime steady = SteadyTime(std::chrono::hours(1));
  std::vector<std::string> logs;

  fixture() {
    liveConfig config;
    config.Transport = &crm;
    // This callback and SteadyNow both hold this, so a fixture must stay at the address where it
    // was built.
    config.Log = [this](const std::string& line) { logs.push_back(line); };
    config.Version = "tendra/1.0.0";
    config.SteadyNow = [this] { return steady; };
    l = std::make_shared<live>(std::move(config), Spec{}, desk, peer, pacer, ctx.second);
    // Channels the fake peer announces go through the session's own onChannel, so openChannel
    // gives a test a channel that already has the session's handlers.
    peer->OnDataChannel([this](std::shared_ptr<rtcChannel> ch) { l->onChannel(ch); });
  }
  // The channels' workers run handlers that read this fixture: stop them,
  // as the connection's close does, before its members go.
  ~fixture() {
    peer->Close();
    l->joinHelpers();
    ctx.second();
  }
  // Returns a copy taken under the desktop's lock. A caller that holds desk->mu must not call it,
  // since the mutex is not recursive.
  std::vector<Input> inputs() {
    std::lock_guard lock(desk->mu);
    return desk->inputs;
  }
};

// Builds the expected Input for a table row; dx and dy are the values after the limits, not those
// in the message.
Input input(std::string kind, std::string code, bool down, int button = 0, int dx = 0, int dy = 0) {
  Input in;
  in.Kind = std::move(kind);
  in.Code = std::move(code);
  in.Down = down;
  in.Button = button;
  in.DX = dx;
  in.DY = dy;
  return in;
}

RTCPPacket packet(RTCPKind kind) {
  RTCPPacket p;
  p.Kind = kind;
  return p;
}

// A message can be refused as input and still count as activity: button 3 does not reach the
// desktop but postpones the idle end, while 1.5 as a button does neither. The rows around 2^32
// catch a value cut to 32 bits: 4294967296 would become button 0 and 4294967297 button 1, and both
// would pass. Wheel amounts are rounded and then held within 2400 either way, so 1.5 becomes 2 and
// -10000 becomes -2400.
TEST(Control, InputMessagesAreLimitedAndCountAsInput) {
  struct {
    const char* msg;
    bool input;          // reaches the desktop
    bool touches;        // postpones the idle end
    Input want;
  } cases[] = {
      {R"({"t":"k","code":"KeyA","down":true})", true, true, input("key", "KeyA", true)},
      {R"({"t":"mb","b":2,"down":true})", true, true, input("button", "", true, 2)},
      {R"({"t":"mb","b":3,"down":true})", false, true, {}},
      {R"({"t":"mb","b":-1})", false, true, {}},
      // Numbers beyond int keep their side of the limits; a button is a whole number.
      {R"({"t":"mb","b":2.0})", true, true, input("button", "", false, 2)},
      {R"({"t":"mb","b":4294967296})", false, true, {}},
      {R"({"t":"mb","b":4294967297})", false, true, {}},
      {R"({"t":"mb","b":-4294967296})", false, true, {}},
      {R"({"t":"mb","b":18446744073709551615})", false, true, {}},
      {R"({"t":"mb","b":1e300})", false, true, {}},
      {R"({"t":"mb","b":1.5})", false, false, {}},
      {R"({"t":"mb","b":true})", false, false, {}},
      {R"({"t":"mb","b":"1"})", false, false, {}},
      {R"({"t":"wh","dx":-10000,"dy":10000})", true, true, input("wheel", "", false, 0, -2400, 2400)},
      {R"({"t":"wh","dx":-2400,"dy":2400})", true, true, input("wheel", "", false, 0, -2400, 2400)},
      {R"({"t":"wh","dx":-2401,"dy":2401})", true, true, input("wheel", "", false, 0, -2400, 2400)},
      {R"({"t":"wh","dy":3000000000})", true, true, input("wheel", "", false, 0, 0, 2400)},
      {R"({"t":"wh","dy":-3000000000})", true, true, input("wheel", "", false, 0, 0, -2400)},
      {R"({"t":"wh","dx":4294967296})", true, true, input("wheel", "", false, 0, 2400, 0)},
      {R"({"t":"wh","dx":-1e300,"dy":1e300})", true, true, input("wheel", "", false, 0, -2400, 2400)},
      {R"({"t":"wh","dx":1.5,"dy":-1.5})", true, true, input("wheel", "", false, 0, 2, -2)},
      {R"({"t":"wh","dy":119.4})", true, true, input("wheel", "", false, 0, 0, 119)},
      {R"({"t":"wh","dy":true})", false, false, {}},
      {R"({"t":"clip","text":"hello"})", false, false, {}},
      {R"({"t":"chat","text":"hello"})", false, false, {}},
      {R"({"t":5})", false, false, {}},
  };
  for (auto& c : cases) {
    fixture f;
    // The session is now 5 s past its start, so idleLongerThan(4s) below is true unless the
    // message itself counted as activity.
    f.steady += 5s;
    f.l->onCtl(Json::parse(c.msg));
    auto inputs = f.inputs();
    ASSERT_EQ(inputs.size(), c.input ? 1u : 0u) << c.msg;
    if (c.input) {
      EXPECT_EQ(inputs[0].Kind, c.want.Kind) << c.msg;
      EXPECT_EQ(inputs[0].Code, c.want.Code) << c.msg;
      EXPECT_EQ(inputs[0].Down, c.want.Down) << c.msg;
      EXPECT_EQ(inputs[0].Button, c.want.Button) << c.msg;
      EXPECT_EQ(inputs[0].DX, c.want.DX) << c.msg;
      EXPECT_EQ(inputs[0].DY, c.want.DY) << c.msg;
    }
    EXPECT_EQ(f.l->idleLongerThan(4s), !c.touches) << c.msg;
  }
}

// The idle limit is measured on the monotonic clock alone: a wall clock that
// is set forward or back (which the fixture's clocks leave still) changes nothing.
TEST(Control, IdleTimeIsMeasuredOnTheMonotonicClock) {
  // The limit is exclusive: exactly 30 minutes is not yet idle, one second more is.
  struct {
    Duration since;
    bool idle;
  } cases[] = {{10s, false}, {30min, false}, {30min + 1s, true}, {2h, true}};
  for (auto& c : cases) {
    fixture f;
    f.l->touch();
    f.steady += c.since;
    EXPECT_EQ(f.l->idleLongerThan(30min), c.idle) << std::chrono::duration_cast<std::chrono::seconds>(c.since).count() << " s";
  }
}

TEST(Control, TextsAreCutToTheirLimits) {
  fixture f;
  f.l->onCtl(Json{{"t", "type"}, {"text", std::string(3000, 'x')}});
  // One byte over the clipboard limit of 1000000, where the typed text above is 1000 over its
  // limit of 2000. Both arrive cut, not refused.
  f.l->onCtl(Json{{"t", "clip"}, {"text", std::string(1000001, 'y')}});
  ASSERT_EQ(f.inputs().size(), 1u);
  EXPECT_EQ(f.inputs()[0].Text.size(), 2000u);
  // Locked only now, because inputs() above takes the same mutex.
  std::lock_guard lock(f.desk->mu);
  ASSERT_EQ(f.desk->clips.size(), 1u);
  EXPECT_EQ(f.desk->clips[0].size(), 1000000u);
}

// Both edges belong to the screen: x = 1.0 and y = 0 are taken, 1.01 is not. -1e-300 is so close
// to zero that rounding it first would let it in, so it has to be compared as it came. A refused
// move does not count as activity either.
TEST(Control, PointerMovesOutsideTheScreenAreIgnored) {
  struct {
    const char* msg;
    bool taken;
  } cases[] = {{R"({"x":1.0,"y":0})", true}, {R"({"x":0.5,"y":0.25})", true}, {R"({"x":1.01,"y":0.5})", false},
               {R"({"x":0.5,"y":-0.1})", false}, {"not json", false}, {R"({"x":"a"})", false},
               {R"({"x":1,"y":0})", true}, {R"({"x":true,"y":0})", false}, {R"({"x":1e300,"y":0})", false},
               {R"({"x":0.5,"y":-1e-300})", false}};
  for (auto& c : cases) {
    fixture f;
    auto mv = f.peer->openChannel("mv");
    f.steady += 5s;
    // deliver runs the handler on this thread, so the result can be read on the next line.
    mv->deliver(c.msg);
    EXPECT_EQ(f.inputs().size(), c.taken ? 1u : 0u) << c.msg;
    EXPECT_EQ(f.l->idleLongerThan(4s), !c.taken) << c.msg;
    if (c.taken) {
      EXPECT_EQ(f.inputs()[0].Kind, "move");
    }
  }
}

// Numbers from the viewer are read wide and narrowed with a check: a value
// beyond the integer range keeps its side of every limit, a fraction is
// rounded where it is an amount and refused where it names something.
TEST(Control, MonitorIndexIsAWholeNumber) {
  // Truncation to 32 bits would turn 4294967297 into monitor 1 and -4294967296 into monitor 0. The
  // session passes on the nearest int instead. 0.5 and false name no monitor, so the desktop is
  // not asked at all.
  struct {
    const char* msg;
    std::vector<int> set;  // the indexes the desktop was asked for
  } cases[] = {
      {R"({"t":"mon","i":1})", {1}},
      {R"({"t":"mon","i":1.0})", {1}},
      {R"({"t":"mon","i":4294967297})", {std::numeric_limits<int>::max()}},
      {R"({"t":"mon","i":-4294967296})", {std::numeric_limits<int>::min()}},
      {R"({"t":"mon","i":0.5})", {}},
      {R"({"t":"mon","i":false})", {}},
  };
  for (auto& c : cases) {
    fixture f;
    auto ctl = f.peer->openChannel("ctl");
    ctl->deliver(c.msg);
    std::lock_guard lock(f.desk->mu);
    EXPECT_EQ(f.desk->monitorsSet, c.set) << c.msg;
  }
}

// Amounts are rounded, then limited: 2.6 fps becomes 3, quality 64.5 becomes 65 and 2500.5 kbit/s
// becomes 2501. A ceiling above 50000 is held at 50000. One that rounds to zero or less, such as
// 0.4, leaves the default of 6000 in place. When fps and quality are missing or far below zero,
// they come out of the clamp as 30 and 20.
TEST(Control, QualityNumbersAtAndBeyondTheirLimits) {
  struct {
    const char* msg;
    int maxKbps;   // the ceiling that reaches the desktop (the video default 6000 is kept)
    int ceiling;   // the rate controller's
    int fps, jpeg;  // what the desktop encodes with, after its clamp
  } cases[] = {
      {R"({"t":"q","fps":15,"quality":65,"maxKbps":2500})", 2500, 2500, 15, 65},
      {R"({"t":"q","fps":2.6,"quality":64.5,"maxKbps":2500.5})", 2501, 2501, 3, 65},
      {R"({"t":"q","fps":1e300,"quality":4294967296})", 6000, 6000, 60, 95},
      {R"({"t":"q","fps":-1e300,"quality":-4294967296})", 6000, 6000, 30, 20},
      {R"({"t":"q","maxKbps":50000})", 50000, 50000, 30, 20},
      {R"({"t":"q","maxKbps":50001})", 50000, 50000, 30, 20},
      {R"({"t":"q","maxKbps":2000000000})", 50000, 50000, 30, 20},
      {R"({"t":"q","maxKbps":4294967296})", 50000, 50000, 30, 20},
      {R"({"t":"q","maxKbps":1e12})", 50000, 50000, 30, 20},
      {R"({"t":"q","maxKbps":-1e300})", 6000, 6000, 30, 20},
      {R"({"t":"q","maxKbps":0.4})", 6000, 6000, 30, 20},
  };
  for (auto& c : cases) {
    fixture f;
    // Gives the session a video track and with it the rate controller whose ceiling is checked
    // below.
    f.l->useVideo(std::make_shared<fakeTrack>());
    {
      std::lock_guard lock(f.desk->mu);
      f.desk->qualities.clear();  // the video quality that useVideo applied
    }
    auto ctl = f.peer->openChannel("ctl");
    ctl->deliver(c.msg);
    std::lock_guard lock(f.desk->mu);
    ASSERT_EQ(f.desk->qualities.size(), 1u) << c.msg;
    const Quality& q = f.desk->qualities[0];
    EXPECT_EQ(q.MaxKbps, c.maxKbps) << c.msg;
    EXPECT_EQ(f.l->rateController()->Snapshot().MaxKbps, c.ceiling) << c.msg;
    // The fake desktop stores the quality as it was passed, so the test applies Clamp itself to
    // get the values used for encoding.
    EXPECT_EQ(Clamp(q).FPS, c.fps) << c.msg;
    EXPECT_EQ(Clamp(q).JPEG, c.jpeg) << c.msg;
  }
}

// A ceiling stays in force until another one arrives: neither leaving maxKbps out nor sending 0
// lifts the 2000 set first. Both later messages therefore describe the quality already in use, and
// the desktop is not told again.
TEST(Control, QualityCeilingAndUnchangedQualities) {
  fixture f;
  f.l->useVideo(std::make_shared<fakeTrack>());
  f.pacer->SetRate(10000);  // far from where the ceiling takes it
  f.l->onCtl(Json::parse(R"({"t":"q","fps":20,"quality":50,"scale":0.5,"maxKbps":2000})"));
  f.l->onCtl(Json::parse(R"({"t":"q","fps":20,"quality":50,"scale":0.5})"));   // keeps 2000, no change
  f.l->onCtl(Json::parse(R"({"t":"q","fps":20,"quality":50,"scale":0.5,"maxKbps":0})"));
  std::lock_guard lock(f.desk->mu);
  ASSERT_EQ(f.desk->qualities.size(), 2u) << "the video quality, then one change; an unchanged quality is not passed on";
  EXPECT_EQ(f.desk->qualities[0].Kbps, 3000) << "the controller's start target";
  const Quality& q = f.desk->qualities[1];
  EXPECT_EQ(q.JPEG, 50);
  EXPECT_EQ(q.Scale, 0.5);
  EXPECT_EQ(q.Keyint, 1);
  EXPECT_EQ(q.Kbps, 2000) << "the ceiling limits the controller's target";
  // 2000 kbit/s is only 250000 bytes per second, so the floor applies instead: 12000000 / 8 =
  // 1500000.
  EXPECT_EQ(f.pacer->bytesPerSec(), 1500000) << "the pacer follows the rate down to its 12 Mbit/s floor";
}

// A "diag" request that arrives while the session is torn down must not start
// a reply: that thread could end up holding the last reference, and the
// session's destructor would then try to join the thread it runs on.
TEST(Control, NoDiagnosticsReplyStartsAfterTeardown) {
  fixture f;
  auto ctl = f.peer->openChannel("ctl");
  f.l->stop();  // the runner's teardown
  f.l->joinHelpers();
  ctl->deliver(R"({"t":"diag"})");
  f.l->joinHelpers();  // whatever started has finished
  // The greeting from opening the channel is all that was sent; a reply would have added "diag".
  EXPECT_EQ(ctl->sentTypes(), std::vector<std::string>{"hello"});
}

// A channel with a label the session does not serve is closed by it. Opening ctl sends hello and
// asks the desktop for one key frame.
TEST(Control, ChannelsByLabel) {
  fixture f;
  auto chat = f.peer->openChannel("chat");
  EXPECT_TRUE(chat->closedByUs);
  auto ctl = f.peer->openChannel("ctl");
  EXPECT_FALSE(ctl->closedByUs);
  EXPECT_EQ(ctl->sentTypes(), std::vector<std::string>{"hello"});
  EXPECT_EQ(f.desk->keyframes, 1);
}

// A flood of "diag" requests starts one reply at a time; those that come
// while it is being made get one more reply after it.
TEST(Control, OneDiagnosticsReplyAtATimeAndOneMoreForRequestsMeanwhile) {
  fixture f;
  auto ctl = f.peer->openChannel("ctl");
  auto replies = [&] {
    auto types = ctl->sentTypes();
    return std::count(types.begin(), types.end(), "diag");
  };
  // Has to come before the first request, or its reply could get through Diagnostics before there
  // is a gate.
  f.desk->holdDiagnostics();
  // The fake counts a call before it waits at the gate, so the loop below ends once the first
  // reply is held inside Diagnostics.
  f.l->onCtl(Json{{"t", "diag"}});
  while (f.desk->diagnosticsCalls == 0) std::this_thread::sleep_for(1ms);
  // They may have come after the first reply's picture was taken.
  for (int i = 0; i < 200; i++) f.l->onCtl(Json{{"t", "diag"}});
  // The gate stays open from here on, so the follow-up reply and the later one pass it without
  // waiting.
  f.desk->releaseDiagnostics();
  f.l->joinHelpers();
  // 201 requests make two calls: one for the first request and one shared by the 200 that came
  // while it was held.
  EXPECT_EQ(f.desk->diagnosticsCalls, 2);
  EXPECT_EQ(replies(), 2);
  Json reply = ctl->sent().back();
  EXPECT_EQ(reply["diag"]["agentVersion"], "tendra/1.0.0");
  f.l->onCtl(Json{{"t", "diag"}});  // once the replies went, a new request gets its own
  f.l->joinHelpers();
  EXPECT_EQ(f.desk->diagnosticsCalls, 3);
  EXPECT_EQ(replies(), 3);
}

// While the handlers are behind, moves are dropped first; control messages
// are dropped beyond a larger bound, except the release of a key or button
// whose press got in.
TEST(Control, QueuedInputIsBoundedAndKeepsReleases) {
  fixture f;
  auto ctl = f.peer->openChannel("ctl");
  auto mv = f.peer->openChannel("mv");
  // With both workers held nothing leaves the queues, so each arrive meets the load left by the
  // ones before it.
  ctl->hold();
  mv->hold();
  const int limit = 100000;  // far beyond any bound
  ASSERT_TRUE(ctl->arrive(R"({"t":"k","code":"KeyA","down":true})"));
  ASSERT_TRUE(ctl->arrive(R"({"t":"mb","b":0,"down":true})"));
  // Counts the two presses above, which wait in the same queue.
  int ctlTaken = 2;
  while (ctlTaken < limit && ctl->arrive(R"({"t":"clip","text":"x"})")) ctlTaken++;
  ASSERT_LT(ctlTaken, limit) << "control messages are bounded";
  // The queue is full from here on, and what still gets in depends on what came before. KeyA and
  // button 0 were pressed, so the release of each passes once; the press of KeyB was refused, so
  // its release is refused as well.
  EXPECT_FALSE(ctl->arrive(R"({"t":"k","code":"KeyB","down":true})")) << "a press beyond the bound";
  EXPECT_FALSE(ctl->arrive(R"({"t":"k","code":"KeyB"})")) << "the release of a key that was not let in";
  EXPECT_TRUE(ctl->arrive(R"({"t":"k","code":"KeyA","down":false})")) << "the release of a held key";
  EXPECT_TRUE(ctl->arrive(R"({"t":"mb","b":0})")) << "a button release ('down' absent)";
  EXPECT_FALSE(ctl->arrive(R"({"t":"k","code":"KeyA","down":false})")) << "released already";
  EXPECT_TRUE(ctl->arrive(R"({"t":"bye"})")) << "the goodbye";
  EXPECT_FALSE(ctl->arrive(R"({"t":"bye"})")) << "one goodbye is enough";
  // The admission is given the load of the channel's own worker, so the count of moves starts from
  // an empty queue although ctl is full.
  int moves = 0;
  while (moves < limit && mv->arrive(R"({"x":0.5,"y":0.5})")) moves++;
  EXPECT_LT(moves, ctlTaken) << "moves are dropped first";
  // Both gates must open before settle, which queues its marker behind the held task and would
  // otherwise wait forever.
  ctl->release();
  mv->release();
  ctl->settle();
  mv->settle();
  // Collects presses and releases in the order the desktop got them. Moves are skipped here, and
  // clipboard texts go to a list of their own.
  std::vector<std::string> keys;
  for (auto& in : f.inputs()) {
    if (in.Kind == "key") keys.push_back(in.Code + (in.Down ? " down" : " up"));
    if (in.Kind == "button") keys.push_back("button " + std::to_string(in.Button) + (in.Down ? " down" : " up"));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"KeyA down", "button 0 down", "KeyA up", "button 0 up"}));
  // The goodbye waited in the queue like the rest and set this reason when it was handled; an
  // empty result would mean that no reason was set.
  EXPECT_EQ(f.l->reasonOr(""), "viewer-ended");
  // Once the queue drained, everything is taken again.
  EXPECT_TRUE(ctl->arrive(R"({"t":"k","code":"KeyB","down":true})"));
}

// Moves dropped behind a busy handler still leave the pointer where the
// technician left it: the newest one is made once the queue has drained.
TEST(Control, TheNewestMoveWinsOverAFullQueue) {
  fixture f;
  auto mv = f.peer->openChannel("mv");
  auto lastMove = [&] {
    // -1 lies outside the screen, so it can only mean that no move reached the desktop.
    double x = -1;
    for (const auto& in : f.inputs()) {
      if (in.Kind == "move") x = in.X;
    }
    return x;
  };
  mv->hold();
  int admitted = 0;
  // x runs from 0.01 to 1.0, so the moves can be told apart. The doubled braces are fmt's way of
  // writing a literal one.
  for (int i = 1; i <= 100; i++) admitted += mv->arrive(fmt::format(R"({{"x":{},"y":0.5}})", i / 100.0));
  ASSERT_LT(admitted, 100) << "the queue is bounded";
  mv->release();
  mv->settle();
  // The later moves found the queue full and were refused, yet the desktop has to end at the
  // position of move 100.
  EXPECT_EQ(lastMove(), 1.0);
}

// The second line comes 5 s after the first and is dropped; the third comes 11 s after the first
// and is logged. The control character and each byte outside ASCII become one space, so the
// two-byte letter at the end leaves two spaces. The long text is cut to 300 characters.
TEST(Control, ViewerLogIsRateLimitedAndSanitised) {
  fixture f;
  f.l->onCtl(Json{{"t", "vlog"}, {"text", "first\x01line\xc3\xa9"}});
  f.steady += 5s;
  f.l->onCtl(Json{{"t", "vlog"}, {"text", "second"}});
  f.steady += 6s;
  f.l->onCtl(Json{{"t", "vlog"}, {"text", std::string(400, 'z')}});
  ASSERT_EQ(f.logs.size(), 2u);
  EXPECT_EQ(f.logs[0], "remote: remote viewer: first line  ");
  EXPECT_EQ(f.logs[1], "remote: remote viewer: " + std::string(300, 'z'));
}

TEST(Control, WatcherForwardsDesktopChangesAndKnownCursors) {
  fixture f;
  auto ctl = f.peer->openChannel("ctl");
  // watch keeps running until the desktop's events are closed below, so it needs a thread of its
  // own.
  std::jthread watcher([&] { f.l->watch(f.ctx.first); });
  f.desk->cursors.TrySend("grab");
  f.desk->cursors.TrySend("text");
  f.desk->clipboard.TrySend("copied");
  DeskInfo info;
  info.Desktop = "screensaver";
  f.desk->events.TrySend(info);
  // Polls for about two seconds until five messages are there: hello from opening the channel, one
  // cursor, one clip, and both desk and mons from the single event.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 2000; ++i) {
      if (ctl->sentTypes().size() >= 5) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }());
  auto sent = ctl->sent();
  std::vector<std::string> types;
  // Keeps the order of sent, so a position found in types can be used to look up the whole
  // message.
  for (auto& m : sent) types.push_back(m["t"]);
  EXPECT_EQ(std::count(types.begin(), types.end(), "cursor"), 1) << "grab is dropped";
  EXPECT_NE(std::find(sent.begin(), sent.end(), Json{{"t", "cursor"}, {"c", "text"}}), sent.end());
  EXPECT_NE(std::find(sent.begin(), sent.end(), Json{{"t", "clip"}, {"text", "copied"}}), sent.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "desk"), types.end());
  auto mons = std::find(types.begin(), types.end(), "mons");
  ASSERT_NE(mons, types.end());
  EXPECT_TRUE(sent[mons - types.begin()]["monitors"].is_null()) << "an empty list is null in mons";
  f.desk->events.Close();  // the watcher stops, the session goes on
  watcher.join();
  EXPECT_FALSE(f.ctx.first.Done());
}

// A copy longer than the channel takes arrives cut to fit, escapes counted.
TEST(Control, ALongClipboardTextIsCutToWhatTheChannelTakes) {
  // limit is the size above which the fake channel refuses a text; fits is the size the encoded
  // message must keep within. A channel that takes 100000 bytes is given at most 65536.
  struct {
    size_t limit, fits;
  } cases[] = {{262144, 262144}, {100000, 65536}};
  for (const auto& c : cases) {
    fixture f;
    auto ctl = f.peer->openChannel("ctl");
    ctl->maxText = c.limit;
    std::jthread watcher([&] { f.l->watch(f.ctx.first); });
    // 400000 bytes are more than either limit. Each quote, tab and newline takes two characters
    // once encoded as JSON, so a cut that counted raw bytes alone would come out too long.
    std::string text;
    while (text.size() < 400000) text += "line \"quoted\"\t\u00e9\n";
    f.desk->clipboard.TrySend(text);
    // Stays null until a clip shows up, which ends the polling; after a timeout it is still null
    // and the check below fails.
    Json clip;
    for (int i = 0; i < 2000 && clip.is_null(); ++i) {
      for (const auto& m : ctl->sent()) {
        if (m["t"] == "clip") clip = m;
      }
      std::this_thread::sleep_for(1ms);
    }
    f.desk->events.Close();
    watcher.join();
    ASSERT_FALSE(clip.is_null()) << c.limit << ": no clip arrived";
    const std::string got = clip["text"];
    EXPECT_LE(DumpJSON(clip).size(), c.fits);
    EXPECT_GT(DumpJSON(clip).size(), c.fits * 9 / 10) << "about as much as fits";
    // What arrived must be the beginning of the copied text, unchanged.
    EXPECT_EQ(text.substr(0, got.size()), got);
  }
}

TEST(Control, FirstStatisticsAfterTheSecondHeartbeat) {
  fixture f;
  auto ctl = f.peer->openChannel("ctl");
  for (int i = 0; i < 5; i++) f.l->countSent(1000);
  // The first call only starts the measuring period: it sends nothing and clears the five frames
  // counted so far.
  f.l->sendStats();
  EXPECT_EQ(ctl->sentTypes(), std::vector<std::string>{"hello"});
  EXPECT_EQ(f.l->counters().Frames, 0) << "the first call resets the counters";
  // 20 frames of 6250 bytes in 10 s make 2 frames per second, and 20 * 6250 * 8 / 10 = 100000
  // bit/s, which is 100 kbit/s.
  for (int i = 0; i < 20; i++) f.l->countSent(6250);
  f.steady += 10s;
  f.l->sendStats();
  Json stats = ctl->sent().back();
  EXPECT_EQ(stats["t"], "stats");
  EXPECT_EQ(stats["fps"], 2);
  EXPECT_DOUBLE_EQ(stats["kbps"].get<double>(), 100.0);
  EXPECT_EQ(stats["codec"], "jpeg");
  EXPECT_TRUE(stats.contains("paced"));
  EXPECT_FALSE(stats.contains("cuts")) << "no rate controller";
  EXPECT_EQ(f.l->counters().Frames, 0);
}

TEST(Streaming, JPEGFramesAreNumberedAndDroppedWhenTheChannelCannotTakeThem) {
  fixture f;
  auto ctl = f.peer->openChannel("ctl");
  auto screen = std::make_shared<fakeChannel>("screen");
  f.peer->announce(screen);  // announced, not yet open
  std::jthread pump([&] { f.l->pumpFrames(f.ctx.first); });
  // 40000 bytes need two chunks, so the two frames that get through make the four binaries checked
  // at the end.
  Frame jpeg{kCodecJPEG, true, 4, 4, std::vector<uint8_t>(40000, 7), {}};
  // Opening ctl has asked for a key frame already, so the checks below count from this value.
  int keyframesBefore = f.desk->keyframes;
  f.desk->frames.TrySend(jpeg);  // dropped: not open, no key-frame request
  // An empty queue only shows that the pump has taken the frame; the extra 20 ms give it time to
  // send or drop it.
  auto drained = [&] {
    for (int i = 0; i < 2000 && f.desk->frames.Size() > 0; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
  };
  drained();
  EXPECT_EQ(f.desk->keyframes, keyframesBefore);
  screen->open = true;
  f.desk->frames.TrySend(jpeg);
  f.desk->frames.TrySend(jpeg);
  drained();
  // One byte over 1 MiB (1048576). The fake does not raise this figure when data is sent, so the
  // two frames before met an empty buffer.
  screen->buffered = 1048577;
  f.desk->frames.TrySend(jpeg);  // dropped with a key-frame request
  drained();
  EXPECT_EQ(f.desk->keyframes, keyframesBefore + 1);
  // Cancelling the context makes NextFrame come back empty, which ends the pump so that join can
  // return.
  f.ctx.second();
  pump.join();
  std::lock_guard lock(screen->mu);
  ASSERT_EQ(screen->binaries.size(), 4u) << "two frames of two chunks";
  // Numbers 1 and 2 belong to the frames that were sent; the one dropped before the channel opened
  // used up none.
  EXPECT_EQ(screen->binaries[0], ChunkFrame(jpeg, 1)[0]);
  EXPECT_EQ(screen->binaries[2], ChunkFrame(jpeg, 2)[0]);
  EXPECT_EQ(f.l->counters().Frames, 2);
}

TEST(Streaming, CodecChangesAreAnnouncedOncePerSwitch) {
  fixture f;
  auto ctl = f.peer->openChannel("ctl");
  // Four frames but three announcements: the second JPEG in a row is no change and sends nothing.
  for (uint8_t c : {kCodecJPEG, kCodecJPEG, kCodecH264, kCodecJPEG}) f.l->noteCodec(c);
  std::vector<std::string> codecs;
  for (auto& m : ctl->sent()) {
    if (m["t"] == "codec") codecs.push_back(m["codec"]);
  }
  EXPECT_EQ(codecs, (std::vector<std::string>{"jpeg", "h264", "jpeg"}));
}

TEST(Streaming, CodecOfFramesSentBeforeTheControlChannelIsToldAfterHello) {
  fixture f;
  f.l->noteCodec(kCodecJPEG);  // nowhere to say it yet
  auto ctl = f.peer->openChannel("ctl");
  auto types = ctl->sentTypes();
  auto hello = std::find(types.begin(), types.end(), "hello");
  ASSERT_NE(hello, types.end());
  // The search starts at hello, so a codec message that came before it would not be found and the
  // test would fail.
  auto codec = std::find(hello, types.end(), "codec");
  ASSERT_NE(codec, types.end());
  EXPECT_EQ(ctl->sent()[static_cast<size_t>(codec - types.begin())]["codec"], "jpeg");
}

TEST(Control, AClipboardTextFromBeforeTheControlChannelComesAfterHello) {
  fixture f;
  f.l->sendClip("first");  // the text the user had copied before the session
  f.l->sendClip("there when the session began");
  auto ctl = f.peer->openChannel("ctl");
  auto sent = ctl->sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0]["t"], "hello");
  auto clips = std::count_if(sent.begin(), sent.end(), [](const Json& m) { return m["t"] == "clip"; });
  EXPECT_EQ(clips, 1) << "only the newest";
  EXPECT_NE(std::find(sent.begin(), sent.end(), Json{{"t", "clip"}, {"text", "there when the session began"}}),
            sent.end());
  auto again = f.peer->openChannel("ctl");  // a viewer that opens its channel anew
  auto types = again->sentTypes();
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(std::count(types.begin(), types.end(), "clip"), 0) << "told once";
}

TEST(Streaming, NoCodecIsToldBeforeTheFirstFrame) {
  fixture f;
  auto ctl = f.peer->openChannel("ctl");
  auto types = ctl->sentTypes();
  EXPECT_NE(std::find(types.begin(), types.end(), "hello"), types.end());
  EXPECT_EQ(std::find(types.begin(), types.end(), "codec"), types.end());
}

TEST(Streaming, SampleDurationsFollowTheFrameSpacing) {
  fixture f;
  auto track = std::make_shared<fakeTrack>();
  f.l->useVideo(track);
  std::jthread pump([&] { f.l->pumpFrames(f.ctx.first); });
  Frame h264{kCodecH264, true, 4, 4, {0, 0, 0, 1, 0x65}, {}};
  // n is the total number of samples expected after this frame. The wait matters: the clock is
  // moved right after the call, and a frame still on its way through the pump would be given the
  // later time.
  auto sendAndWait = [&](size_t n) {
    f.desk->frames.TrySend(h264);
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(track->mu);
        if (track->samples.size() >= n) return;
      }
      std::this_thread::sleep_for(1ms);
    }
  };
  sendAndWait(1);
  f.steady += 40ms;
  sendAndWait(2);
  f.steady += 1500ms;
  sendAndWait(3);
  f.ctx.second();
  pump.join();
  std::lock_guard lock(track->mu);
  ASSERT_EQ(track->samples.size(), 3u);
  // The first frame has no earlier one to measure from and gets 1/30 s. The second gets the 40 ms
  // that passed. A gap of 1500 ms is not used as a duration, and the third falls back to 1/30 s.
  EXPECT_EQ(track->samples[0].second, 33333333ns);
  EXPECT_EQ(track->samples[1].second, 40ms);
  EXPECT_EQ(track->samples[2].second, 33333333ns);
}

TEST(Streaming, KeyFrameRequestsAreRateLimited) {
  fixture f;
  auto track = std::make_shared<fakeTrack>();
  f.l->useVideo(track);
  std::vector<RTCPPacket> burst;
  // Ten requests in one batch are all counted in PLIs but lead to a single key frame.
  for (int i = 0; i < 10; ++i) burst.push_back(packet(RTCPKind::PLI));
  track->rtcp.TrySend(burst);
  RTCPPacket rr = packet(RTCPKind::ReceiverReport);
  // 1234 is the SSRC the fake track reports, so this report concerns that track. Its loss value of
  // 20 brings no key frame, while 21 does below.
  rr.Reports = {ReceptionReport{1234, 20}};
  track->rtcp.TrySend({rr});
  // Closed before reading starts: the two batches already queued are still read, then the end of
  // the stream makes readRTCP return on this thread.
  track->rtcp.Close();
  f.l->readRTCP(f.ctx.first);  // returns when the reader's stream ends
  EXPECT_EQ(f.desk->keyframes, 1);
  EXPECT_EQ(f.l->counters().PLIs, 10);

  // The clock has not moved since the burst, so key frames made because of loss are limited apart
  // from those the viewer requests.
  f.l->keyframeOnLoss(21);
  EXPECT_EQ(f.desk->keyframes, 2);
  f.steady += 1s;
  f.l->keyframeOnLoss(21);
  EXPECT_EQ(f.desk->keyframes, 2);
  // Three seconds after the last key frame for loss the next one is allowed; one second was too
  // soon.
  f.steady += 2s;
  f.l->keyframeOnLoss(21);
  EXPECT_EQ(f.desk->keyframes, 3);
  EXPECT_EQ(f.l->counters().LossKF, 2);
}

}  // namespace
}  // namespace tendra
