#include "session/runner.h"

#include <fmt/format.h>

#include "rtc/sdp_text.h"
#include "session/sdp.h"
#include "video/quality.h"

namespace tendra {

namespace {

inline constexpr int kStartKbps = 3000;
inline constexpr const char* kDefaultBrandText = "Your IT provider";
inline constexpr const char* kDefaultViewerText = "remote support";

Duration orDefault(Duration d, Duration fallback) { return d > Duration::zero() ? d : fallback; }

bool isBlank(const std::string& s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Runs the registered clean-up steps last-arranged first.
class cleanup {
 public:
  void add(std::function<void()> fn) { steps_.push_back(std::move(fn)); }
  ~cleanup() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace

RunResult Runner::Run(const Context& parent, const Spec& spec) {
  auto log = [this](const std::string& line) {
    if (Logf) Logf("remote: " + line);
  };
  auto [ctx, cancel] = WithCancel(parent);
  cleanup done;
  done.add(cancel);

  auto fail = [&](const std::string& why) {
    RemoteAnswer a;
    a.Failed = why;
    (void)Transport->Answer(ctx, spec.SessionID, a);
  };

  // The offer and its fingerprint.
  auto offer = Transport->Offer(ctx, spec.SessionID);
  if (!offer.ok()) {
    log(fmt::format("could not fetch the offer: {}", offer.error()));
    return {kEndFailedToStart, "", false};
  }
  if (offer->End || offer->Offer.empty()) return {kEndCRM, "", false};
  std::string fingerprint = SDPFingerprint(offer->Offer);
  if (fingerprint.empty() || fingerprint != upper(spec.Fingerprint)) {
    log("offer fingerprint does not match the signed command; refusing");
    fail("viewer fingerprint mismatch");
    return {kEndFailedToStart, "", false};
  }

  // The desktop, and the user's consent.
  auto desk = NewDesktop(ctx);
  if (!desk.ok()) {
    log(fmt::format("could not reach the screen: {}", desk.error()));
    fail("could not reach the screen: " + desk.error().Message());
    return {kEndFailedToStart, "", false};
  }
  std::shared_ptr<Desktop> desktop = *desk;
  done.add([desktop] { (void)desktop->Close(); });

  std::string consent = kConsentNotAsked;
  if (spec.Ask) {
    consent = desktop->Ask(ctx, spec.Viewer, orDefault(ConsentTimeout, kDefaultConsentTimeout));
    if (consent == kAskDenied || consent == kAskNoAnswer) {
      RemoteAnswer a;
      a.Consent = consent;
      (void)Transport->Answer(ctx, spec.SessionID, a);
      return {consent, consent, false};
    }
  }

  // The peer connection.
  Configuration config;
  for (const auto& s : offer->ICEServers) config.ICEServers.push_back({s.URLs, s.Username, s.Credential});
  config.Bundle = BundlePolicy::MaxBundle;
  config.Log = Logf;
  auto pacer = std::make_shared<videoPacer>();
  pacer->SetRate(kStartKbps);
  auto stack = testStack ? testStack(SettingEngine, pacer) : newStack(SettingEngine, pacer);
  if (!stack.ok()) {
    fail("webrtc: " + stack.error().Message());
    return {kEndFailedToStart, consent, false};
  }
  auto pcResult = (*stack)->NewPeerConnection(config);
  if (!pcResult.ok()) {
    fail("webrtc: " + pcResult.error().Message());
    return {kEndFailedToStart, consent, false};
  }
  std::shared_ptr<rtcPeer> pc = *pcResult;
  done.add([pc] { pc->Close(); });

  auto l = std::make_shared<live>(*this, spec, desktop, pc, pacer, cancel);
  done.add([l] { l->joinHelpers(); });
  Chan<bool> connected(1);
  std::weak_ptr<live> weak = l;
  pc->OnDataChannel([weak](std::shared_ptr<rtcChannel> ch) {
    if (auto s = weak.lock()) {
      s->onChannel(ch);
    } else {
      ch->Close();
    }
  });
  pc->OnConnectionStateChange([weak, connected](PeerConnectionState st) {
    if (st == PeerConnectionState::Connected) {
      connected.Close();  // closing signals every waiter, once
    } else if (st == PeerConnectionState::Failed || st == PeerConnectionState::Closed) {
      if (auto s = weak.lock()) s->end(kEndConnectionLost);
    }
  });

  if (Error err = pc->SetRemoteDescription({"offer", offer->Offer})) {
    fail("bad offer: " + err.Message());
    return {kEndFailedToStart, consent, false};
  }

  if (!NoVideo && offerWantsH264(offer->Offer)) {
    auto track = pc->AddVideoTrack(TrackInit{});
    if (track.ok()) {
      l->track = *track;
      {
        std::lock_guard lock(l->mu_);
        l->q_ = DefaultVideoQuality;
      }
      l->rc = std::make_shared<RateController>(DefaultVideoQuality.MaxKbps);
      l->rc->Log = [logf = Logf](const std::string& line) {
        if (logf) logf("remote: " + line);
      };
      l->applyQuality();
    }
  }

  auto answer = pc->CreateAnswer();
  if (!answer.ok()) {
    fail("answer: " + answer.error().Message());
    return {kEndFailedToStart, consent, false};
  }
  Chan<bool> gathered = pc->GatheringCompletePromise();
  if (Error err = pc->SetLocalDescription(*answer)) {
    fail("answer: " + err.Message());
    return {kEndFailedToStart, consent, false};
  }

  auto endedEvent = [&](const std::string& reason) {
    RemoteEvent ev;
    ev.Type = "ended";
    ev.Reason = reason;
    ev.Diag = l->diagnostics();
    l->report(ev);
  };

  Select gather(ctx);
  gather.Recv<bool>(gathered, nullptr);
  gather.Timeout(orDefault(GatherTimeout, kDefaultGatherTimeout));
  if (gather.Wait() == Select::kDone) {
    endedEvent(kEndAgent);
    return {kEndAgent, consent, false};
  }

  RemoteAnswer posted;
  auto local = pc->CurrentLocalDescription();
  posted.Answer = local ? local->SDP : answer->SDP;
  posted.Consent = consent;
  auto reply = Transport->Answer(ctx, spec.SessionID, posted);
  if (!reply.ok()) {
    log(fmt::format("could not post the answer: {}", reply.error()));
    return {kEndFailedToStart, consent, false};
  }
  if (reply->End) return {kEndCRM, consent, false};

  Select connect(ctx);
  connect.Recv<bool>(connected, nullptr);
  connect.Timeout(orDefault(ConnectTimeout, kDefaultConnectTimeout));
  int got = connect.Wait();
  if (got == Select::kDone) {
    std::string reason = l->reasonOr(kEndAgent);
    endedEvent(reason);
    return {reason, consent, false};
  }
  if (got == Select::kTimeout) {
    endedEvent(kEndNoConnection);
    return {kEndNoConnection, consent, false};
  }

  // Connected.
  std::string route = l->route();
  {
    RemoteEvent ev;
    ev.Type = "connected";
    ev.Route = route;
    l->report(ev);
  }
  log(fmt::format("session {} connected ({})", spec.SessionID, route));
  desktop->Banner(fmt::format("{} is connected to this computer ({})",
                              spec.Brand.empty() ? kDefaultBrandText : spec.Brand,
                              isBlank(spec.Viewer) ? kDefaultViewerText : spec.Viewer));
  done.add([desktop] { desktop->Banner(""); });

  {
    std::vector<std::jthread> loops;
    loops.emplace_back([l, ctx] { l->pumpFrames(ctx); });
    loops.emplace_back([l, ctx] { l->watch(ctx); });
    if (l->track) {
      loops.emplace_back([l, ctx] { l->readRTCP(ctx); });
      loops.emplace_back([l, ctx] { l->rateLoop(ctx); });
    }

    const Duration beatEvery = orDefault(BeatEvery, kDefaultBeatEvery);
    const SteadyTime maxAt = std::chrono::steady_clock::now() + MaxLimit(spec);
    SteadyTime nextBeat = std::chrono::steady_clock::now() + beatEvery;
    while (!ctx.Done()) {
      Select wait(ctx);
      wait.Until(std::min(nextBeat, maxAt));
      if (wait.Wait() == Select::kDone) break;
      auto nowSteady = std::chrono::steady_clock::now();
      if (nowSteady >= maxAt) {
        l->end(kEndMax);
        break;
      }
      if (nowSteady < nextBeat) continue;
      nextBeat += beatEvery;
      if (nextBeat <= nowSteady) nextBeat = nowSteady + beatEvery;
      if (Clock::now() - l->lastInputAt() > IdleLimit(spec)) {
        l->end(kEndIdle);
        break;
      }
      RemoteEvent beat;
      beat.Type = "beat";
      auto beatReply = l->report(beat);
      if (beatReply && beatReply->End) l->end(isBlank(beatReply->Reason) ? kEndCRM : beatReply->Reason);
      l->sendStats();
    }
    // The loops stop with the session context; wait for them before teardown.
  }

  std::string reason = l->reasonOr(kEndAgent);
  l->sayBye(reason);
  endedEvent(reason);
  return {reason, consent, true};
}

}  // namespace tendra
