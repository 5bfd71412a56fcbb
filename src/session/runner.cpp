/*
 * Takes a support session from the CRM's offer through consent, WebRTC set-up and the connection
 * to the final report. Run passes one attempt through the steps; each fills in what later ones
 * need or yields the result that ends the run, and the attempt's destructor undoes whatever was
 * reached. From setUpWebRTC on, a live object shares the work: the connection's handlers call into
 * it, and it records the end reason. Its end() cancels the attempt's context, which wakes the
 * waits and stops the loops.
 */
#include "session/runner.h"

#include <fmt/format.h>
#include <pthread.h>

#include <thread>
#include <vector>

#include "core/utf8.h"
#include "rtc/sdp_text.h"
#include "session/sdp.h"

namespace tendra {

namespace {

inline constexpr int kStartKbps = 3000;
inline constexpr const char* kDefaultBrandText = "Your IT provider";
inline constexpr const char* kDefaultViewerText = "remote support";

// Zero and negative both count as unset: a BeatEvery of 0 becomes 10 s, one of 3 s stays.
Duration orDefault(Duration d, Duration fallback) { return d > Duration::zero() ? d : fallback; }

// Empty or only white space, Unicode's included.
bool isBlank(const std::string& s) { return TrimSpace(s).empty(); }

// Works byte by byte. The cast to unsigned char is needed because toupper is undefined for
// negative values other than EOF.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Answers the CRM with a failure; the reply does not matter.
void answerFailed(Transport& crm, const Context& ctx, const std::string& session, const std::string& why) {
  RemoteAnswer answer;
  answer.Failed = why;
  (void)crm.Answer(ctx, session, answer);
}

}  // namespace

struct Runner::attempt {
  // WithCancel returns the context and its cancel function as a pair; delegating lets both members
  // come from a single call.
  attempt(const Context& parent, Spec s) : attempt(WithCancel(parent), std::move(s)) {}
  attempt(std::pair<Context, CancelFunc> c, Spec s)
      : spec(std::move(s)), ctx(std::move(c.first)), cancel(std::move(c.second)) {}
  // A copy would run the teardown a second time on the same desktop and connection.
  attempt(const attempt&) = delete;
  attempt& operator=(const attempt&) = delete;

  // Clean-up on every way out, in this order. The session's handlers run
  // on the connection's threads: they start nothing new from the stop on and
  // have all returned once the connection is closed; only then is the
  // desktop closed.
  ~attempt() {
    // Needs no null check on desk: connect sets the flag, long after openDesktop stored the
    // desktop.
    if (bannerShown) desk->Banner("");
    if (l) l->stop();
    if (pc) pc->Close();
    if (l) l->joinHelpers();
    if (desk) (void)desk->Close();
    // After an early return this may be the first cancel; after live::end it is a repeat.
    cancel();
  }

  // Takes consent as it stands at the call: empty from fetchOffer, later "not-asked" or the answer
  // of Ask.
  RunResult result(const std::string& reason, bool isConnected = false) const {
    return {reason, consent, isConnected};
  }

  const Spec spec;
  Context ctx;
  CancelFunc cancel;
  RemoteOfferReply offer;
  std::shared_ptr<Desktop> desk;
  std::string consent;  // empty until the question stage
  std::shared_ptr<rtcPeer> pc;
  std::shared_ptr<live> l;
  Chan<bool> connected{1};  // closed once the peer connection is connected
  bool bannerShown = false;
};

void Runner::log(const std::string& line) const {
  if (Logf) Logf("remote: " + line);
}

// The result is complete before the attempt is destroyed, so reportEnd says goodbye before the
// connection is torn down.
RunResult Runner::Run(const Context& ctx, const Spec& spec) {
  attempt a(ctx, spec);
  if (auto end = fetchOffer(a)) return *end;
  if (auto end = openDesktop(a)) return *end;
  if (auto end = setUpWebRTC(a)) return *end;
  if (auto end = gatherAndAnswer(a)) return *end;
  if (auto end = connect(a)) return *end;
  runUntilEnd(a);
  return reportEnd(a);
}

std::optional<RunResult> Runner::fetchOffer(attempt& a) {
  auto offer = Transport->Offer(a.ctx, a.spec.SessionID);
  if (!offer.ok()) {
    log(fmt::format("could not fetch the offer: {}", offer.error()));
    return a.result(kEndFailedToStart);
  }
  if (offer->End || offer->Offer.empty()) return a.result(kEndCRM);
  std::string fingerprint = SDPFingerprint(offer->Offer);
  // The empty test matters: without it, an offer lacking a fingerprint would match a command
  // lacking one. Only the command's side is upper-cased, so "ab:cd" there matches "AB:CD" from the
  // offer.
  if (fingerprint.empty() || fingerprint != upper(a.spec.Fingerprint)) {
    log("offer fingerprint does not match the signed command; refusing");
    answerFailed(*Transport, a.ctx, a.spec.SessionID, "viewer fingerprint mismatch");
    return a.result(kEndFailedToStart);
  }
  a.offer = std::move(*offer);
  return std::nullopt;
}

std::optional<RunResult> Runner::openDesktop(attempt& a) {
  auto desk = NewDesktop(a.ctx);
  if (!desk.ok()) {
    log(fmt::format("could not reach the screen: {}", desk.error()));
    answerFailed(*Transport, a.ctx, a.spec.SessionID, "could not reach the screen: " + desk.error().Message());
    return a.result(kEndFailedToStart);
  }
  a.desk = *desk;

  // Set before the question, so that a run without one still posts a consent value.
  a.consent = kConsentNotAsked;
  if (!a.spec.Ask) return std::nullopt;
  a.consent = a.desk->Ask(a.ctx, a.spec.Viewer, orDefault(ConsentTimeout, kDefaultConsentTimeout));
  if (a.consent == kAskDenied || a.consent == kAskNoAnswer) {
    RemoteAnswer answer;
    answer.Consent = a.consent;
    (void)Transport->Answer(a.ctx, a.spec.SessionID, answer);
    // The refusal doubles as the end reason.
    return a.result(a.consent);
  }
  return std::nullopt;
}

std::optional<RunResult> Runner::setUpWebRTC(attempt& a) {
  Configuration config;
  for (const auto& s : a.offer.ICEServers) config.ICEServers.push_back({s.URLs, s.Username, s.Credential});
  config.Bundle = BundlePolicy::MaxBundle;
  config.Log = Logf;
  auto pacer = std::make_shared<videoPacer>();
  // Set before the stack exists, so no packet meets a pacer without a rate.
  pacer->SetRate(kStartKbps);
  auto stack = testStack ? testStack(SettingEngine, pacer) : newStack(SettingEngine, pacer);
  if (!stack.ok()) {
    answerFailed(*Transport, a.ctx, a.spec.SessionID, "webrtc: " + stack.error().Message());
    return a.result(kEndFailedToStart);
  }
  auto pc = (*stack)->NewPeerConnection(config);
  if (!pc.ok()) {
    answerFailed(*Transport, a.ctx, a.spec.SessionID, "webrtc: " + pc.error().Message());
    return a.result(kEndFailedToStart);
  }
  a.pc = *pc;

  liveConfig lc;
  lc.Transport = Transport;
  lc.Log = Logf;
  lc.Version = Version;
  lc.Roots = Roots;
  lc.Places = Places;
  lc.TestFiles = testFiles;
  a.l = std::make_shared<live>(std::move(lc), a.spec, a.desk, a.pc, pacer, a.cancel);
  // live owns the connection, so a handler owning live would close a ring of references.
  std::weak_ptr<live> weak = a.l;
  a.pc->OnDataChannel([weak](std::shared_ptr<rtcChannel> ch) {
    if (auto s = weak.lock()) {
      s->onChannel(ch);
    } else {
      ch->Close();
    }
  });
  // Captures the channel by value, so the handler never reaches into the attempt. Both handlers
  // are in place before the remote description is set and can miss no event.
  a.pc->OnConnectionStateChange([weak, connected = a.connected](PeerConnectionState st) {
    if (st == PeerConnectionState::Connected) {
      connected.Close();  // closing signals every waiter, once
    } else if (st == PeerConnectionState::Failed || st == PeerConnectionState::Closed) {
      // end() keeps the first reason, so a close after "idle" does not turn it into
      // "connection-lost". A mere disconnect is not handled here, as WebRTC can recover from it.
      if (auto s = weak.lock()) s->end(kEndConnectionLost);
    }
  });

  if (Error err = a.pc->SetRemoteDescription({"offer", a.offer.Offer})) {
    answerFailed(*Transport, a.ctx, a.spec.SessionID, "bad offer: " + err.Message());
    return a.result(kEndFailedToStart);
  }
  // Has to come between the offer and CreateAnswer, so that the answer covers the track.
  if (!NoVideo && offerWantsH264(a.offer.Offer)) {
    auto track = a.pc->AddVideoTrack(TrackInit{});
    if (track.ok()) a.l->useVideo(*track);  // otherwise the session goes on without video
  }
  return std::nullopt;
}

std::optional<RunResult> Runner::gatherAndAnswer(attempt& a) {
  auto answer = a.pc->CreateAnswer();
  if (!answer.ok()) {
    answerFailed(*Transport, a.ctx, a.spec.SessionID, "answer: " + answer.error().Message());
    return a.result(kEndFailedToStart);
  }
  // Fetched first, because setting the local description starts the gathering.
  Chan<bool> gathered = a.pc->GatheringCompletePromise();
  if (Error err = a.pc->SetLocalDescription(*answer)) {
    answerFailed(*Transport, a.ctx, a.spec.SessionID, "answer: " + err.Message());
    return a.result(kEndFailedToStart);
  }

  Select gather(a.ctx);
  gather.Recv<bool>(gathered, nullptr);
  gather.Timeout(orDefault(GatherTimeout, kDefaultGatherTimeout));
  // Only cancellation ends the run here. On a time-out the answer goes out with the candidates
  // found so far.
  if (gather.Wait() == Select::kDone) {
    a.l->reportEnded(kEndAgent);
    return a.result(kEndAgent);
  }

  RemoteAnswer posted;
  auto local = a.pc->CurrentLocalDescription();
  // The current local description includes gathered candidates; the one from CreateAnswer predates
  // them.
  posted.Answer = local ? local->SDP : answer->SDP;
  posted.Consent = a.consent;
  auto reply = Transport->Answer(a.ctx, a.spec.SessionID, posted);
  if (!reply.ok()) {
    log(fmt::format("could not post the answer: {}", reply.error()));
    return a.result(kEndFailedToStart);
  }
  if (reply->End) return a.result(kEndCRM);
  return std::nullopt;
}

std::optional<RunResult> Runner::connect(attempt& a) {
  Select connect(a.ctx);
  connect.Recv<bool>(a.connected, nullptr);
  connect.Timeout(orDefault(ConnectTimeout, kDefaultConnectTimeout));
  int got = connect.Wait();
  // If the connection failed, live holds "connection-lost"; if the caller cancelled, no reason is
  // set and "agent-ended" is used.
  if (got == Select::kDone) {
    std::string reason = a.l->reasonOr(kEndAgent);
    a.l->reportEnded(reason);
    return a.result(reason);
  }
  if (got == Select::kTimeout) {
    a.l->reportEnded(kEndNoConnection);
    return a.result(kEndNoConnection);
  }

  std::string route = a.l->route();
  RemoteEvent connected;
  connected.Type = "connected";
  connected.Route = route;
  a.l->report(connected);
  log(fmt::format("session {} connected ({})", a.spec.SessionID, route));
  a.desk->Banner(fmt::format("{} is connected to this computer ({})",
                             a.spec.Brand.empty() ? kDefaultBrandText : a.spec.Brand,
                             isBlank(a.spec.Viewer) ? kDefaultViewerText : a.spec.Viewer));
  a.bannerShown = true;
  return std::nullopt;
}

void Runner::runUntilEnd(attempt& a) {
  const std::shared_ptr<live> l = a.l;
  const Context ctx = a.ctx;
  // The loops stop with the session context; they are joined before teardown.
  std::vector<std::jthread> loops;
  // Named, so that a look at the process's threads tells them apart.
  auto loop = [&](const char* name, void (live::*fn)(const Context&)) {
    // The loop gets its own share of live and the context. The name is kept as a bare pointer, so
    // pass literals; Linux allows 15 characters.
    loops.emplace_back([l, ctx, name, fn] {
      pthread_setname_np(pthread_self(), name);
      (l.get()->*fn)(ctx);
    });
  };
  loop("frames", &live::pumpFrames);
  loop("watch", &live::watch);
  if (l->hasVideo()) {
    loop("rtcp", &live::readRTCP);
    loop("rates", &live::rateLoop);
  }

  const Duration beatEvery = orDefault(BeatEvery, kDefaultBeatEvery);
  // Counted from here, so time spent on consent and connecting is not deducted.
  const SteadyTime maxAt = std::chrono::steady_clock::now() + MaxLimit(a.spec);
  SteadyTime nextBeat = std::chrono::steady_clock::now() + beatEvery;
  while (!ctx.Done()) {
    Select wait(ctx);
    wait.Until(std::min(nextBeat, maxAt));
    if (wait.Wait() == Select::kDone) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= maxAt) {
      // The cancel inside end() is essential: leaving the function joins the loops, which run
      // until the context is done.
      l->end(kEndMax);
      break;
    }
    if (now < nextBeat) continue;
    nextBeat += beatEvery;
    // Keeps the rhythm after a short delay but skips missed beats. With 10 s beats and one due at
    // 100, waking at 103 sets 110; waking at 125 finds 110 past and sets 135.
    if (nextBeat <= now) nextBeat = now + beatEvery;
    // Checked on beats only, so an idle session can outlast its limit by about one beat.
    if (l->idleLongerThan(IdleLimit(a.spec))) {
      l->end(kEndIdle);
      break;
    }
    RemoteEvent beat;
    beat.Type = "beat";
    auto reply = l->report(beat);
    // A failed report gives no reply and the session carries on; the next beat tries again.
    if (reply && reply->End) l->end(isBlank(reply->Reason) ? kEndCRM : reply->Reason);
    l->sendStats();
  }
}

RunResult Runner::reportEnd(attempt& a) {
  std::string reason = a.l->reasonOr(kEndAgent);
  // Goes before the report, which may block for its whole time-out while the viewer waits.
  a.l->sayBye(reason);
  a.l->reportEnded(reason);
  return a.result(reason, true);
}

}  // namespace tendra
