/*
 * Runs the session runner from start to end over a fake transport, desktop and peer, and checks
 * why it stopped, what it answered and which events it reported. The runner works on its own
 * thread while the test changes the fakes and polls for the effects. A connected run takes a fixed
 * path: wait for the answer, set the peer to Connected, wait for the first event, then open "ctl".
 * After that the test causes an end, or lets a limit or a beat reply cause it, and collects the
 * result with finish().
 */
#include "session/runner.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "rtc/sdp_text.h"
#include "session/fakes.h"

namespace tendra {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Polls about once a millisecond and asks one last time after the deadline, so a condition that
// came true during the final sleep still counts. A timeout is only returned as false; the caller
// has to assert on it.
bool waitFor(const std::function<bool()>& pred, Duration timeout = 5s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// A runner wired to fakes, run on a thread of its own.
struct session {
  fakeTransport crm;
  std::shared_ptr<fakeDesktop> desk = std::make_shared<fakeDesktop>();
  std::shared_ptr<fakePeer> peer = std::make_shared<fakePeer>();
  std::shared_ptr<fakeStack> stack = std::make_shared<fakeStack>(peer);
  Runner runner;
  // With these values the desktop is asked for consent, which the refusal test relies on. Tests
  // change single fields before the run starts.
  Spec spec{"s1", kFingerprint, "Dana", "Velto Networks", true, 0, 0};
  // Left empty, NewDesktop hands out the fake; once set, it fails with this error instead.
  Error desktopError;
  std::future<RunResult> result;
  std::pair<Context, CancelFunc> ctx = WithCancel(Context::Background());

  session() {
    runner.Transport = &crm;
    runner.NewDesktop = [this](const Context&) -> Result<std::shared_ptr<Desktop>> {
      if (desktopError) return desktopError;
      return std::shared_ptr<Desktop>(desk);
    };
    // Beats are frequent so that an end carried by a beat reply comes within milliseconds. Tests
    // that depend on a timeout override these values before starting.
    runner.BeatEvery = 20ms;
    runner.ConnectTimeout = 2s;
    runner.GatherTimeout = 1s;
    runner.Version = "tendra/1.0.0";
    // Puts the fake peer's stack in place of a real one, so the settings and the pacer passed in
    // are ignored.
    runner.testStack = [this](const SettingEngine*, std::shared_ptr<videoPacer>) {
      return Result<std::shared_ptr<rtcStack>>(std::shared_ptr<rtcStack>(stack));
    };
  }
  // Cancels a run that a failed assertion may have left behind. The future of std::async blocks in
  // its destructor until the task returns, so without the cancel the test could hang here.
  ~session() { ctx.second(); }

  void start() {
    // The async policy is needed: a deferred task would not start until get(), and the tests wait
    // for effects of the run before that.
    result = std::async(std::launch::async, [this] { return runner.Run(ctx.first, spec); });
  }
  // Call it once per run, since get() empties the future. The desktop's counter is read only after
  // the run has returned, so calls made during the shutdown are included.
  RunResult finish() {
    EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
    RunResult r = result.get();
    EXPECT_EQ(desk->callsAfterClose, 0) << "the desktop was used after it was closed";
    return r;
  }
  // Runs to the point where the peer is connected and "ctl" is open.
  std::shared_ptr<fakeChannel> connect() {
    start();
    // The peer may only turn Connected after the answer was posted, as in a real negotiation.
    // Waiting for the first event afterwards shows that the runner has taken in the new state
    // before "ctl" opens.
    EXPECT_TRUE(waitFor([&] { return !crm.answersSeen().empty(); }));
    peer->setState(PeerConnectionState::Connected);
    EXPECT_TRUE(waitFor([&] { return !crm.eventsSeen().empty(); }));
    return peer->openChannel("ctl");
  }
  std::vector<std::string> eventTypes() {
    std::vector<std::string> out;
    for (auto& e : crm.eventsSeen()) out.push_back(e.Type);
    return out;
  }
};

// Covers the ways a run stops before it connects. Without a usable offer nothing is answered; a
// wrong fingerprint or a failing desktop is answered once, with the error text and an empty SDP.
// The "crm ended" case carries a valid offer, so the ended flag alone must stop the run, while an
// empty offer without that flag ends the same way. No events are reported in these cases.
TEST(Runner, RefusesBeforeConnecting) {
  struct {
    const char* name;
    std::function<void(session&)> setup;
    const char* reason;
    const char* failed;  // the answer's "failed", or null when nothing is answered
  } cases[] = {
      {"offer error", [](session& s) { s.crm.offer = NewError("down"); }, "failed-to-start", nullptr},
      {"crm ended", [](session& s) { s.crm.offer = RemoteOfferReply{true, true, "", offerSDP(kFingerprint), {}}; },
       "crm-ended", nullptr},
      {"no offer", [](session& s) { s.crm.offer = RemoteOfferReply{true, false, "", "", {}}; }, "crm-ended", nullptr},
      {"other fingerprint", [](session& s) { s.spec.Fingerprint = std::string(95, 'A'); }, "failed-to-start",
       "viewer fingerprint mismatch"},
      {"no fingerprint",
       [](session& s) { s.crm.offer = RemoteOfferReply{true, false, "", "v=0\r\nm=video 9 X 1\r\n", {}}; },
       "failed-to-start", "viewer fingerprint mismatch"},
      {"desktop fails", [](session& s) { s.desktopError = NewError("no display"); }, "failed-to-start",
       "could not reach the screen: no display"},
  };
  for (auto& c : cases) {
    session s;
    c.setup(s);
    s.start();
    RunResult r = s.finish();
    EXPECT_EQ(r.Reason, c.reason) << c.name;
    EXPECT_FALSE(r.Connected) << c.name;
    auto answers = s.crm.answersSeen();
    // A null here means that no answer at all may have been posted, which differs from an answer
    // with an empty text.
    if (c.failed) {
      ASSERT_EQ(answers.size(), 1u) << c.name;
      EXPECT_EQ(answers[0].Failed, c.failed) << c.name;
      EXPECT_TRUE(answers[0].Answer.empty()) << c.name;
    } else {
      EXPECT_TRUE(answers.empty()) << c.name;
    }
    EXPECT_TRUE(s.crm.eventsSeen().empty()) << c.name;
  }
}

TEST(Runner, FingerprintMatchIgnoresLetterCase) {
  session s;
  std::string lower = kFingerprint;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
  // Only the spec is lowered; the offer keeps the fingerprint as the constant spells it.
  s.spec.Fingerprint = lower;
  auto ctl = s.connect();
  ctl->deliver(R"({"t":"bye"})");
  EXPECT_EQ(s.finish().Reason, "viewer-ended");
}

// The desktop's reply to the consent question is passed on word for word: as the reason, as the
// result's consent and in the posted answer, whose SDP stays empty. The user is asked once, with
// the viewer's name, and the desktop is closed once.
TEST(Runner, ConsentRefusalIsAnsweredAndEndsTheRun) {
  for (const char* answer : {"denied", "no-answer"}) {
    session s;
    s.desk->askAnswer = answer;
    s.start();
    RunResult r = s.finish();
    EXPECT_EQ(r.Reason, answer);
    EXPECT_EQ(r.Consent, answer);
    auto answers = s.crm.answersSeen();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].Consent, answer);
    EXPECT_TRUE(answers[0].Answer.empty());
    EXPECT_EQ(s.desk->asked, std::vector<std::string>{"Dana"});
    EXPECT_EQ(s.desk->closed, 1);
  }
}

TEST(Runner, ViewerByeEndsAConnectedSessionWithGoodbyeAndDiagnostics) {
  session s;
  s.spec.Ask = false;
  auto ctl = s.connect();
  // The hello comes from the runner's side after the channel opens, so it has to be waited for
  // before the first message is read.
  ASSERT_TRUE(waitFor([&] { return !ctl->sent().empty(); }));
  Json hello = ctl->sent()[0];
  EXPECT_EQ(hello["t"], "hello");
  EXPECT_EQ(hello["user"], "ann");
  EXPECT_TRUE(hello["monitors"].is_array());
  ctl->deliver(R"({"t":"bye"})");
  RunResult r = s.finish();
  EXPECT_EQ(r.Reason, "viewer-ended");
  EXPECT_EQ(r.Consent, "not-asked");
  EXPECT_TRUE(r.Connected);
  EXPECT_TRUE(s.desk->asked.empty());

  auto answers = s.crm.answersSeen();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Consent, "not-asked");
  EXPECT_EQ(answers[0].Answer, "v=0 answer with candidates");

  auto events = s.crm.eventsSeen();
  // Other events may lie between the first and the last, so only the two ends of the list are
  // checked.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().Type, "connected");
  EXPECT_EQ(events.front().Route, "direct");
  EXPECT_EQ(events.back().Type, "ended");
  EXPECT_EQ(events.back().Reason, "viewer-ended");
  EXPECT_EQ(events.back().Diag["agentVersion"], "tendra/1.0.0");
  EXPECT_EQ(ctl->sent().back(), (Json{{"t", "bye"}, {"reason", "viewer-ended"}}));

  // The banner is set once on connecting and taken down with an empty text at the end.
  EXPECT_EQ(s.desk->banners,
            (std::vector<std::string>{"Velto Networks is connected to this computer (Dana)", ""}));
  EXPECT_TRUE(s.peer->closed);
  EXPECT_EQ(s.desk->closed, 1);
}

// "before" prepares the fakes ahead of the run, "trigger" acts once the session is connected, and
// either may be null. The CRM cases need no trigger because the next beat reply carries the end. A
// reason made only of spaces, Unicode ones included, counts as none and becomes "crm-ended"; other
// text is passed on as it is.
TEST(Runner, EndReasonsOfAConnectedSession) {
  struct {
    const char* name;
    std::function<void(session&)> before;
    std::function<void(session&, fakeChannel&)> trigger;
    const char* reason;
  } cases[] = {
      {"user disconnect", nullptr, [](session& s, fakeChannel&) { s.desk->disconnect.TrySend(true); }, "user-ended"},
      {"connection failed", nullptr,
       [](session& s, fakeChannel&) { s.peer->setState(PeerConnectionState::Failed); }, "connection-lost"},
      {"connection closed", nullptr,
       [](session& s, fakeChannel&) { s.peer->setState(PeerConnectionState::Closed); }, "connection-lost"},
      {"crm end, blank reason", [](session& s) { s.crm.beatReply = RemoteReply{true, true, "   "}; }, nullptr,
       "crm-ended"},
      {"crm end with a reason", [](session& s) { s.crm.beatReply = RemoteReply{true, true, "ticket closed"}; },
       nullptr, "ticket closed"},
      {"crm end, a reason of Unicode spaces",
       [](session& s) { s.crm.beatReply = RemoteReply{true, true, "\u00a0\u3000\t\u2003"}; }, nullptr, "crm-ended"},
      {"program closing", nullptr, [](session& s, fakeChannel&) { s.ctx.second(); }, "agent-ended"},
  };
  for (auto& c : cases) {
    session s;
    if (c.before) c.before(s);
    auto ctl = s.connect();
    if (c.trigger) c.trigger(s, *ctl);
    RunResult r = s.finish();
    EXPECT_EQ(r.Reason, c.reason) << c.name;
    EXPECT_TRUE(r.Connected) << c.name;
    auto events = s.crm.eventsSeen();
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(events.back().Type, "ended") << c.name;
    EXPECT_EQ(events.back().Reason, c.reason) << c.name;
  }
}

// A reason longer than any message the viewer takes still says goodbye,
// with as much of it as fits; the CRM hears it whole.
TEST(Runner, ALongCRMReasonStillReachesTheViewer) {
  // In UTF-8 the first letter takes two bytes, so the reason is 300002 bytes long and its byte and
  // character counts differ.
  const std::string reason = "\u00e9" + std::string(300000, 'x');
  session s;
  s.crm.beatReply = RemoteReply{true, true, reason};
  auto ctl = s.connect();
  {
    std::lock_guard lock(ctl->mu);  // the session runs already
    // From here on the fake channel applies the viewer's message limit to text.
    ctl->maxText = kMaxMessageSize;
  }
  RunResult r = s.finish();
  EXPECT_EQ(r.Reason, reason);
  std::string bye;
  for (const auto& m : ctl->sent()) {
    if (m.value("t", "") == "bye") bye = m.value("reason", "");
  }
  // This check must come first: an empty string is a beginning of any reason and would pass the
  // next one.
  ASSERT_FALSE(bye.empty()) << "no goodbye";
  // rfind with position 0 can only match at the very start, so it tests for a prefix.
  EXPECT_EQ(reason.rfind(bye, 0), 0u) << "not the reason's beginning";
}

// The viewer keeps sending while the session ends, the way it ends from
// either side. Once Run returned nothing of the session runs any more (its
// runner is gone by then, as in the support application) and the desktop is
// not touched after its close.
TEST(Runner, ABurstOfMessagesWhileTheSessionEnds) {
  struct {
    const char* name;
    std::function<void(session&, fakeChannel&)> end;
  } cases[] = {
      {"viewer-ended", [](session&, fakeChannel& ctl) { EXPECT_TRUE(ctl.arrive(R"({"t":"bye"})")); }},
      {"user-ended", [](session& s, fakeChannel&) { s.desk->disconnect.TrySend(true); }},
  };
  for (auto& c : cases) {
    session s;
    // Takes the place of start(): the runner is a local copy destroyed as soon as Run returns, so
    // anything of the session still running would be using a dead object.
    s.result = std::async(std::launch::async, [&s] {
      Runner runner = s.runner;  // gone when Run returns
      return runner.Run(s.ctx.first, s.spec);
    });
    ASSERT_TRUE(waitFor([&] { return !s.crm.answersSeen().empty(); }));
    s.peer->setState(PeerConnectionState::Connected);
    ASSERT_TRUE(waitFor([&] { return !s.crm.eventsSeen().empty(); }));
    auto ctl = s.peer->openChannel("ctl");
    auto mv = s.peer->openChannel("mv");
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    // Repeats its messages in turn until told to stop. The result of arrive() is ignored because a
    // full channel may refuse some, so "sent" counts attempts.
    auto burst = [&](fakeChannel& ch, std::vector<std::string> msgs) {
      for (size_t i = 0; !done; i++) {
        ch.arrive(msgs[i % msgs.size()]);
        sent++;
      }
    };
    std::jthread ctlBurst(burst, std::ref(*ctl),
                          std::vector<std::string>{R"({"t":"diag"})", R"({"t":"k","code":"KeyA","down":true})",
                                                   R"({"t":"k","code":"KeyA","down":false})", R"({"t":"diag"})",
                                                   R"({"t":"mb","b":1,"down":true})", R"({"t":"mb","b":1})",
                                                   R"({"t":"wh","dy":120})", R"({"t":"q","fps":15})"});
    std::jthread mvBurst(burst, std::ref(*mv), std::vector<std::string>{R"({"x":0.25,"y":0.5})"});
    // Ends the session only when the flood is well under way and at least one message has got
    // through to the desktop.
    ASSERT_TRUE(waitFor([&] { return sent > 2000 && s.desk->diagnosticsCalls > 0; }));
    c.end(s, *ctl);
    RunResult r = s.finish();
    // Set only after the run has returned, so messages keep arriving through the whole shutdown
    // and a little beyond it.
    done = true;
    ctlBurst.join();
    mvBurst.join();
    EXPECT_EQ(r.Reason, c.name);
    // finish() checked this as the run returned; by now the bursts are over too, so a late message
    // that still reached the desktop would show.
    EXPECT_EQ(s.desk->callsAfterClose, 0) << c.name;
  }
}

TEST(Runner, DisconnectedAloneDoesNotEndTheSession) {
  session s;
  auto ctl = s.connect();
  s.peer->setState(PeerConnectionState::Disconnected);
  // Five beat periods of 20 ms pass, enough for a wrong end to show. In WebRTC a disconnected peer
  // can recover by itself, unlike a failed one.
  std::this_thread::sleep_for(100ms);
  // A wait of zero only looks at the future and does not block.
  EXPECT_EQ(s.result.wait_for(0s), std::future_status::timeout);
  ctl->deliver(R"({"t":"bye"})");
  EXPECT_EQ(s.finish().Reason, "viewer-ended");
}

TEST(Runner, IdleAndMaxSayGoodbyeBeforeTheEndedEvent) {
  // Nothing is sent by the viewer, so the one-second limit alone ends the run. In the idle case
  // about five beats of 200 ms go by in that second and must not count as activity. The same word
  // appears in the result, the goodbye and the last event.
  for (const char* which : {"idle", "max"}) {
    session s;
    if (std::string(which) == "idle") {
      s.spec.IdleSeconds = 1;
      s.runner.BeatEvery = 200ms;
    } else {
      s.spec.MaxSeconds = 1;
    }
    auto ctl = s.connect();
    RunResult r = s.finish();
    EXPECT_EQ(r.Reason, which);
    EXPECT_EQ(ctl->sent().back(), (Json{{"t", "bye"}, {"reason", which}}));
    EXPECT_EQ(s.crm.eventsSeen().back().Reason, which);
  }
}

// The peer never leaves its first state, so the 50 ms limit ends the run. An "ended" event with
// diagnostics is still reported, although no "connected" came before it.
TEST(Runner, NoConnectionInTimeIsReported) {
  session s;
  s.runner.ConnectTimeout = 50ms;
  s.start();
  RunResult r = s.finish();
  EXPECT_EQ(r.Reason, "no-connection");
  EXPECT_FALSE(r.Connected);
  auto events = s.crm.eventsSeen();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "ended");
  EXPECT_EQ(events[0].Reason, "no-connection");
  EXPECT_FALSE(events[0].Diag.is_null());
}

// A track needs both an offer with H.264 and video left switched on; the last case shows that
// NoVideo wins over a fitting offer.
TEST(Runner, VideoTrackOnlyWhenTheOfferWantsH264) {
  struct {
    bool h264;
    bool noVideo;
    bool track;
  } cases[] = {{true, false, true}, {false, false, false}, {true, true, false}};
  for (auto& c : cases) {
    session s;
    s.crm.offer = RemoteOfferReply{true, false, "", offerSDP(kFingerprint, c.h264), {}};
    s.runner.NoVideo = c.noVideo;
    auto ctl = s.connect();
    ctl->deliver(R"({"t":"bye"})");
    // The result is of no interest here, but waiting for the end is: the track and the qualities
    // are read once the run is over.
    s.finish();
    EXPECT_EQ(s.peer->track != nullptr, c.track);
    // With video, the desktop is switched to the video quality with the controller's rate.
    std::lock_guard lock(s.desk->mu);
    if (c.track) {
      ASSERT_FALSE(s.desk->qualities.empty());
      EXPECT_EQ(s.desk->qualities[0].Codec, "h264");
      EXPECT_EQ(s.desk->qualities[0].Kbps, 3000);
    } else {
      EXPECT_TRUE(s.desk->qualities.empty());
    }
  }
}

TEST(Runner, RouteIsRelayWhenEitherCandidateIsARelay) {
  session s;
  s.peer->relay = true;
  auto ctl = s.connect();
  ctl->deliver(R"({"t":"bye"})");
  s.finish();
  // The route is part of the "connected" event, which is the first one.
  EXPECT_EQ(s.crm.eventsSeen().front().Route, "relay");
}

}  // namespace
}  // namespace tendra
